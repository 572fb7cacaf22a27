# The analytics module's build pieces: the report schemas
# (analytics/schema/*.proto) compiled by protoc into the library
# analytics_schema.

find_package(Protobuf REQUIRED)

file(GLOB _hcy_schemas CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/analytics/schema/*.proto")
set(_hcy_schema_out "${PROJECT_BINARY_DIR}/schema")
file(MAKE_DIRECTORY "${_hcy_schema_out}")
add_library(analytics_schema STATIC)
protobuf_generate(TARGET analytics_schema LANGUAGE cpp
  PROTOS ${_hcy_schemas}
  IMPORT_DIRS "${PROJECT_SOURCE_DIR}"
  PROTOC_OUT_DIR "${_hcy_schema_out}")
# Generated code is not ours to keep warning-free: included as a system header.
target_include_directories(analytics_schema SYSTEM PUBLIC "${_hcy_schema_out}")
target_link_libraries(analytics_schema PUBLIC protobuf::libprotobuf)

