// Percent-encoding of values pasted into the pixel's query: every byte but
// the letters, the digits and "-", ".", "_", "~" becomes "%" and two
// upper-case hexadecimal digits.
#pragma once

#include <string>

namespace hcq {
namespace analytics {

std::string PercentEncode(const std::string& text);

}  // namespace analytics
}  // namespace hcq
