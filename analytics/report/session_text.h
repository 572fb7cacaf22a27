// Reading the session text of the command line or the session hash: an
// unsigned decimal number after leading white space, up to the first
// character that is not a digit. A text that does not begin with a digit,
// or whose number does not fit in 64 bits, gives all ones (which is not the
// unset session 4294967295).
#pragma once

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

uint64_t ParseSessionText(const std::string& text);

}  // namespace analytics
}  // namespace hcq
