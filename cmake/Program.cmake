# The program, built as the application bundle
#   Cardhaven Setup.app/Contents/{Info.plist, MacOS/Cardhaven Setup, Resources/<layouts and images>}
# in the build folder. The error-message tables are compiled into the
# program. The start-up line and the bundle's versions come from the
# project version, whose build is the option HCY_PROGRAM_BUILD.

set(HCY_BUNDLE_NAME "Cardhaven Setup")
set(HCY_BUNDLE_DIR "${PROJECT_BINARY_DIR}/${HCY_BUNDLE_NAME}.app")
set(HCY_BUNDLE_IDENTIFIER "net.halcyra.cardhaven.setup")
set(HCY_BUNDLE_SHORT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

# hcy_program_bundle(<target> <bundle folder> <build>): the program as the
# bundle <bundle folder>, compiled and labelled as <build>.
function(hcy_program_bundle target bundle build)
  set(_sources "${PROJECT_SOURCE_DIR}/app/main.cpp")
  if(NOT build STREQUAL PROJECT_VERSION_TWEAK)
    hcy_program_build_source(${build} _build_source)
    list(APPEND _sources "${_build_source}")
  endif()
  add_executable(${target} ${_sources})
  target_link_libraries(${target} PRIVATE ui bootstrapper hcy_warnings)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${HCY_BUNDLE_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${bundle}/Contents/MacOS"
    # Crash reports name our functions through the dynamic symbol table.
    ENABLE_EXPORTS ON)
  # The bundle's versions say the build the executable was compiled as.
  set(HCY_BUNDLE_VERSION "${HCY_BUNDLE_SHORT_VERSION}.${build}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/Info.plist.in" "${bundle}/Contents/Info.plist" @ONLY)
  add_custom_command(TARGET ${target} POST_BUILD
    # The UI looks its layouts and images up by name in the one folder, as a
    # bundle's resources are.
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${bundle}/Contents/Resources"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/ui/resources/layouts"
            "${bundle}/Contents/Resources"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/ui/resources/images"
            "${bundle}/Contents/Resources"
    COMMENT "Filling the resources of ${bundle}"
    VERBATIM)
endfunction()

hcy_program_bundle(cardhaven_setup "${HCY_BUNDLE_DIR}" ${PROJECT_VERSION_TWEAK})

# The same program as a newer build, from the same libraries: the setup
# that the self-update road of the road test and of the demo installs.
# Built only when one of them asks for it.
math(EXPR HCY_NEWER_PROGRAM_BUILD "${PROJECT_VERSION_TWEAK} + 46")
set(HCY_NEWER_BUNDLE_DIR "${PROJECT_BINARY_DIR}/newer/${HCY_BUNDLE_NAME}.app")
hcy_program_bundle(cardhaven_setup_newer "${HCY_NEWER_BUNDLE_DIR}" ${HCY_NEWER_PROGRAM_BUILD})
set_target_properties(cardhaven_setup_newer PROPERTIES EXCLUDE_FROM_ALL ON)

if(HCY_BUILD_TESTS)
  # The real bundle under Xvfb against the stand-ins (tests/app/).
  file(GLOB_RECURSE _app_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/app/*.cpp")
  add_executable(app_tests ${_app_tests})
  target_include_directories(app_tests PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(app_tests PRIVATE standins_analytics platform json hcy_test_support PkgConfig::X11 PkgConfig::XTST
    GTest::gtest GTest::gtest_main hcy_warnings)
  target_compile_definitions(app_tests PRIVATE HCY_PROGRAM_BUNDLE="${HCY_BUNDLE_DIR}"
    HCY_STANDIN_PLATFORM="$<TARGET_FILE:standin_platform>"
    HCY_NEWER_PROGRAM_BUNDLE="${HCY_NEWER_BUNDLE_DIR}" HCY_NEWER_PROGRAM_BUILD=${HCY_NEWER_PROGRAM_BUILD}
    HCY_POLKIT_GRANT_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/polkit-grant.sh")
  # The local platform packs the fake agent into a package with vlq.
  add_dependencies(app_tests cardhaven_setup cardhaven_setup_newer standin_platform vlq standin_fake_agent standin_app)
  # The large-package road makes and checks 300 MB: some minutes under the sanitizers.
  gtest_discover_tests(app_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS app TIMEOUT 420)
endif()
