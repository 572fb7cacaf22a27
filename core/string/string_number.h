// Number <-> text conversions of the core library. Always the "C" rules,
// whatever locale the process has set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Valdrex {
namespace String {

// Leading blanks, an optional sign, decimal digits; 0 when there are none.
// Values beyond the type's range saturate.
int32_t ToInt(const char* text);
int32_t ToIntStd(const std::string& text);
int64_t ToInt64(const char* text);
int64_t ToInt64Std(const std::string& text);

// Hexadecimal digits (no prefix), the last one the lowest four bits; 0 for
// "". Reading stops at the first character that is not a digit.
uint64_t HexToUInt64(const char* text);
uint64_t HexToUInt64Std(const std::string& text);

// 0-15 for 0-9, A-F, a-f; negative for anything else.
int HexDigitValue(char c);
// "0123456789ABCDEF"[value & 15].
char HexDigitChar(unsigned value);

// "%lld", "%llx" and "%0.2f" into buffer: the buffer when the text and its
// terminator fit, else null (nothing useful written).
char* FormatInt64(int64_t value, char* buffer, std::size_t capacity);
char* FormatHex64(uint64_t value, char* buffer, std::size_t capacity);
char* FormatFixed2(double value, char* buffer, std::size_t capacity);
std::string FormatInt64(int64_t value);
std::string FormatHex64(uint64_t value);
std::string FormatFixed2(double value);

// "%lld" with "," between groups of three digits: -1234 -> "-1,234".
std::string FormatInt64Grouped(int64_t value);

}  // namespace String
}  // namespace Valdrex
