// 16-byte digests to and from their 32-character hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Hex {

// 32 upper-case digits (high half of each byte first) and a terminator.
// False, with nothing written, when the capacity is 32 or less.
bool FromDigest(const uint8_t digest[16], char* buffer, std::size_t capacity);

// Reads 32 hexadecimal digits of either case from the first length bytes
// of text into digest. Null, with digest untouched, for a null text, fewer
// than 32 characters or a character that is not a digit.
uint8_t* ToDigest(uint8_t digest[16], const char* text, std::size_t length);

}  // namespace Hex
}  // namespace Valdrex
