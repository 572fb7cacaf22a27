// UTF-8 / UTF-16 conversions and code-point helpers.
//
// Lengths are in bytes (UTF-8) or 16-bit units (UTF-16); a negative source
// length means the source is zero-terminated. Decoding checks every
// continuation byte: a malformed or overlong sequence reads as U+FFFD and
// decoding resumes at the first byte that does not belong to it, so it
// never steps over a terminator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Unicode {

inline constexpr uint32_t kReplacement = 0xFFFD;

// Status: 0 terminator written; 1 no room for the terminator; 1-4 the next
// character needs that many bytes and does not fit; -1 the source ended
// without a terminator. Outputs (may be null) receive the bytes written
// and units consumed.
int UTF16ToUTF8(char* destination, std::size_t capacity, const char16_t* source, std::ptrdiff_t sourceLength,
                std::size_t* bytesWritten, std::size_t* unitsConsumed);

// Status: 0 terminator written; 1 destination full; -n the source ends
// inside an n-byte sequence; -1 the source ended without a terminator.
int UTF8ToUTF16(char16_t* destination, std::size_t capacity, const char* source, std::ptrdiff_t sourceLength,
                std::size_t* unitsWritten, std::size_t* bytesConsumed);

// Bytes needed including the terminator; -1 when the source ends without one.
std::ptrdiff_t UTF16ToUTF8Length(const char16_t* source, std::ptrdiff_t length, std::size_t* unitsConsumed);
// Units needed including the terminator; -n when a sequence is cut, -1 when
// the source ends without a terminator.
std::ptrdiff_t UTF8ToUTF16Length(const char* source, std::ptrdiff_t length, std::size_t* bytesConsumed);

// 1 below 128 (0 for the terminator), 2, 3 or 4 by the lead byte, else 0.
int SequenceLength(unsigned char lead);

// Counts code points; false when a sequence is malformed or cut.
bool CountCodePoints(const char* text, std::ptrdiff_t length, std::size_t* count);

// The code point at cursor; the cursor moves past it. At the terminator the
// result is 0 and the cursor stays.
uint32_t DecodeNext(const char*& cursor);

// Writes 1-6 bytes and a terminator (buffer of at least 7); returns the
// bytes before the terminator. A value with the top bit set is U+FFFD.
std::size_t EncodeCodePoint(char* buffer, int32_t codePoint);

// The text, or its first and last code points around "..." so that it has
// at most maximum code points; within capacity bytes. Null for a null text
// or buffer, capacity 0, a maximum below 3 or a capacity below it.
char* TruncateMiddle(const char* text, char* buffer, std::size_t capacity, std::size_t maximum);

}  // namespace Unicode
}  // namespace Valdrex
