/*
 * Turns the text of the key setting into little-endian byte arrays. The text is split at its only
 * colon, each half is read as a hexadecimal number, and the output is written only when both
 * halves parse and the modulus is not zero.
 */
#include "archive/sign/verification_key.h"

#include "platform/settings.h"

namespace Valdrex {
namespace Vellio {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHexNumber(const std::string& hex, std::vector<uint8_t>* out) {
    out->clear();
    if (hex.empty()) return false;
    // Pairs are taken from the end, so the least significant byte comes first and an odd count
    // leaves one leading digit alone: "10001" gives 01, 00, 01.
    for (std::size_t end = hex.size(); end > 0;) {
        const std::size_t start = end >= 2 ? end - 2 : 0;
        int value = 0;
        for (std::size_t i = start; i < end; ++i) {
            const int d = HexDigit(hex[i]);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        out->push_back(static_cast<uint8_t>(value));
        end = start;
    }
    while (!out->empty() && out->back() == 0) out->pop_back();
    return true;
}

}  // namespace

bool ParseVerificationKey(const std::string& text, VerificationKey* out) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    VerificationKey key;
    if (!ParseHexNumber(text.substr(0, colon), &key.modulus) || !ParseHexNumber(text.substr(colon + 1), &key.exponent)) {
        return false;
    }
    // A modulus written as zeros parses well but is stripped to an empty array.
    if (key.modulus.empty()) return false;
    *out = std::move(key);
    return true;
}

bool GetBuiltInVerificationKey(VerificationKey* out) {
    return ParseVerificationKey(Platform::GetSetting("PackageVerificationKey"), out);
}

}  // namespace Vellio
}  // namespace Valdrex
