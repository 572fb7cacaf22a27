// The program version that reports carry: the text "1.10.2.2254" and its
// build number, sent as an int32.
#pragma once

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

const std::string& ProgramVersionText();
int32_t ProgramBuildNumber();

}  // namespace analytics
}  // namespace hcq
