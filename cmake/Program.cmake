# The program, built as the application bundle
#   Cardhaven Setup.app/Contents/{Info.plist, MacOS/Cardhaven Setup, Resources/<layouts and images>}
# in the build folder. The error-message tables are compiled into the
# program. The start-up line and the bundle's versions come from the
# project version.

set(HCY_BUNDLE_NAME "Cardhaven Setup")
set(HCY_BUNDLE_DIR "${PROJECT_BINARY_DIR}/${HCY_BUNDLE_NAME}.app")
set(HCY_BUNDLE_IDENTIFIER "net.halcyra.cardhaven.setup")
set(HCY_BUNDLE_SHORT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

set_property(SOURCE "${PROJECT_SOURCE_DIR}/bootstrapper/entry/bootstrap_owner.cpp"
  APPEND PROPERTY COMPILE_DEFINITIONS HCY_PROGRAM_VERSION="${PROJECT_VERSION}")

add_executable(cardhaven_setup "${PROJECT_SOURCE_DIR}/app/main.cpp")
target_link_libraries(cardhaven_setup PRIVATE ui bootstrapper hcy_warnings)
set_target_properties(cardhaven_setup PROPERTIES
  OUTPUT_NAME "${HCY_BUNDLE_NAME}"
  RUNTIME_OUTPUT_DIRECTORY "${HCY_BUNDLE_DIR}/Contents/MacOS"
  # Crash reports name our functions through the dynamic symbol table.
  ENABLE_EXPORTS ON)

configure_file("${CMAKE_CURRENT_LIST_DIR}/Info.plist.in" "${HCY_BUNDLE_DIR}/Contents/Info.plist" @ONLY)
add_custom_command(TARGET cardhaven_setup POST_BUILD
  # The UI looks its layouts and images up by name in the one folder, as a
  # bundle's resources are.
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${HCY_BUNDLE_DIR}/Contents/Resources"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/ui/resources/layouts"
          "${HCY_BUNDLE_DIR}/Contents/Resources"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/ui/resources/images"
          "${HCY_BUNDLE_DIR}/Contents/Resources"
  COMMENT "Filling the resources of ${HCY_BUNDLE_NAME}.app"
  VERBATIM)

if(HCY_BUILD_TESTS)
  # The real bundle under Xvfb against the stand-ins (tests/app/).
  file(GLOB_RECURSE _app_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/app/*.cpp")
  add_executable(app_tests ${_app_tests})
  target_include_directories(app_tests PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(app_tests PRIVATE standins_analytics platform json hcy_test_support PkgConfig::X11 PkgConfig::XTST
    GTest::gtest GTest::gtest_main hcy_warnings)
  target_compile_definitions(app_tests PRIVATE HCY_PROGRAM_BUNDLE="${HCY_BUNDLE_DIR}"
    HCY_STANDIN_PLATFORM="$<TARGET_FILE:standin_platform>")
  # The local platform packs the fake agent into a package with vlq.
  add_dependencies(app_tests cardhaven_setup standin_platform vlq standin_fake_agent standin_app)
  gtest_discover_tests(app_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS app TIMEOUT 240)
endif()
