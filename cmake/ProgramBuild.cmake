# The source that gives an executable its build number (core/build/program_build.h).
#
#   hcy_program_build_source(<build> <out variable>)
#     Writes generated/program_build_<build>.cpp and names it in the
#     variable. The core library holds the one of HCY_PROGRAM_BUILD; an
#     executable built as another build lists its own among its sources,
#     and the linker then takes no definition from the library.

function(hcy_program_build_source build out)
  set(HCY_GENERATED_BUILD "${build}")
  set(HCY_GENERATED_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${build}")
  set(_file "${PROJECT_BINARY_DIR}/generated/program_build_${build}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/program_build.cpp.in" "${_file}" @ONLY)
  set(${out} "${_file}" PARENT_SCOPE)
endfunction()
