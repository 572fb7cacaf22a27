# The bootstrapper's error-message tables: bootstrapper/errors/messages/*.txt are
# compiled at build time by the host tool msgtable_gen into C++ sources that
# the bootstrapper library builds.

add_library(msgtable_builder STATIC "${PROJECT_SOURCE_DIR}/tools/msgtable/message_table_builder.cpp")
target_include_directories(msgtable_builder PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(msgtable_builder PRIVATE hcy_warnings)

add_executable(msgtable_gen "${PROJECT_SOURCE_DIR}/tools/msgtable/msgtable_gen.cpp")
target_link_libraries(msgtable_gen PRIVATE msgtable_builder hcy_warnings)

foreach(_table IN ITEMS bts agt)
  string(TOUPPER "${_table}" _tag)
  string(SUBSTRING "${_tag}" 0 1 _first)
  string(SUBSTRING "${_table}" 1 -1 _rest)
  set(_symbol "k${_first}${_rest}MessageTable")
  set(_in "${PROJECT_SOURCE_DIR}/bootstrapper/errors/messages/${_table}_messages.txt")
  set(_out "${PROJECT_BINARY_DIR}/generated/${_table}_message_table.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND msgtable_gen "${_in}" "${_out}" Bootstrapper "${_symbol}"
    DEPENDS msgtable_gen "${_in}"
    COMMENT "Compiling the ${_tag} message table"
    VERBATIM)
  target_sources(bootstrapper PRIVATE "${_out}")
endforeach()
