/*
 * Converts between 16 bytes and 32 hexadecimal digits, two digits per byte with the high half
 * first.
 */
#include "core/hash/hash_hex.h"

#include "core/string/string_number.h"

namespace Valdrex {
namespace Hex {

bool FromDigest(const uint8_t digest[16], char* buffer, std::size_t capacity) {
    if (digest == nullptr || buffer == nullptr || capacity <= 32) return false;
    for (int i = 0; i < 16; ++i) {
        buffer[2 * i] = String::HexDigitChar(digest[i] >> 4);
        // The whole byte is passed unmasked, so HexDigitChar has to use just its low four bits.
        buffer[2 * i + 1] = String::HexDigitChar(digest[i]);
    }
    buffer[32] = '\0';
    return true;
}

uint8_t* ToDigest(uint8_t digest[16], const char* text, std::size_t length) {
    if (digest == nullptr || text == nullptr || length < 32) return nullptr;
    // Digits are decoded into a local copy first, so a bad one found late cannot leave digest half
    // written.
    uint8_t value[16];
    for (int i = 0; i < 16; ++i) {
        int high = String::HexDigitValue(text[2 * i]);
        int low = String::HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return nullptr;
        value[i] = static_cast<uint8_t>((high << 4) | low);
    }
    for (int i = 0; i < 16; ++i) digest[i] = value[i];
    return digest;
}

}  // namespace Hex
}  // namespace Valdrex
