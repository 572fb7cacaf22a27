// The directory that holds the program's directory (the folder above the
// one the application bundle sits in), for callers that look for files
// placed beside a whole installation. Computed once per process.
#pragma once

#include <string>

namespace Agent {

// The parent of the program directory of Valdrex::App::GetProgramDirectory,
// with "/" separators and no trailing separator ("/" when that parent is
// the root); empty when the program directory is unknown or has no parent.
// The first call decides the value for the rest of the process.
const std::string& GetProgramParentDirectory();

// The rule behind it: one trailing separator of programDirectory removed,
// the text cut at its last "/" or "\", separators turned into "/".
std::string ParentOfProgramDirectory(const std::string& programDirectory);

}  // namespace Agent
