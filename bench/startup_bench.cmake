target_link_libraries(startup_bench PRIVATE platform PkgConfig::X11)
target_compile_definitions(startup_bench PRIVATE
  HCY_PROGRAM_BUNDLE="${PROJECT_BINARY_DIR}/Cardhaven Setup.app"
  HCY_UI_DEMO="$<TARGET_FILE:ui_demo>"
  HCY_UI_RESOURCES="${PROJECT_SOURCE_DIR}/ui/resources")
add_dependencies(startup_bench cardhaven_setup ui_demo)
