/*
 * Skips white space and reads digits into a 64-bit number, answering all ones for a text it cannot
 * read or hold.
 */
#include "analytics/report/session_text.h"

#include <cctype>
#include <limits>

namespace hcq {
namespace analytics {

uint64_t ParseSessionText(const std::string& text) {
    constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return kAllOnes;
    uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, which would wrap: with 1844674407370955161 read so far, the
        // digit 5 still fits and 6 does not.
        if (value > (kAllOnes - digit) / 10) return kAllOnes;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace analytics
}  // namespace hcq
