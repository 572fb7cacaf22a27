// The program's command line, captured once in main so that code without
// access to argv can read it.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// Keeps argv (the program path first) for Arguments(); main calls it
// before anything asks for the arguments.
void CaptureArguments(int argc, const char* const* argv);

// The captured arguments in order, without the process-serial-number
// arguments ("-psn_...") that a desktop launcher may add.
std::vector<std::string> Arguments();

}  // namespace Platform
