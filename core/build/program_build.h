// The build this executable was compiled as: the fourth part of the
// program's version ("1.10.2.<build>"), which the bundle's Info.plist
// carries too. The number is set at configure time (the CMake option
// HCY_PROGRAM_BUILD); the definition lives in a generated source of the
// core library (cmake/program_build.cpp.in), and an executable built as
// another build compiles its own copy of that source, whose definitions
// then stand in place of the library's.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Build {

int32_t ProgramBuild();
// "1.10.2.<build>".
const char* ProgramVersion();

}  // namespace Build
}  // namespace Valdrex
