# One static library per module folder, with its tests in tests/<module>/.
#
#   hcy_module(<name> DEPS <targets...>)
#     Builds every .cpp/.c in <name>/ into the static library <name>.
#     Headers are included as "<name>/file.h" from the repository root.
#
#   hcy_module_tests(<name> [DEPS <extra targets...>])
#     Builds every .cpp in tests/<name>/ into <name>_tests, linked with the
#     shared helpers of tests/support/, and registers each test case with
#     CTest, so that `ctest -j` runs them in parallel.

function(hcy_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/${name}/*.cpp" "${PROJECT_SOURCE_DIR}/${name}/*.c")
  if(NOT _srcs)
    # A module whose sources have not landed yet still gives a library.
    set(_srcs "${PROJECT_BINARY_DIR}/generated/empty_${name}.cpp")
    file(WRITE "${_srcs}" "// ${name}: no sources yet\n")
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE hcy_warnings)
endfunction()

function(hcy_module_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} hcy_test_support
    GTest::gtest GTest::gmock GTest::gtest_main hcy_warnings)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${name} TIMEOUT 120)
endfunction()
