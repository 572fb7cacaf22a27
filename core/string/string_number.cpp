/*
 * Converts between numbers and text without using the locale. Decimal parsing goes through
 * ParseDecimal, which clamps to the limits it is given, while hexadecimal parsing keeps the low 64
 * bits. The buffer formatters share FormatInto, and the std::string forms call them with a local
 * buffer large enough for the longest result.
 */
#include "core/string/string_number.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace Valdrex {
namespace String {
namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips blanks, takes at most one sign and stops at the first character that is not a digit, so "
// -12ab" gives -12, and "+-5" or a text without digits gives 0.
int64_t ParseDecimal(const char* text, int64_t low, int64_t high) {
    if (text == nullptr) return 0;
    while (IsBlank(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Accumulate towards the sign so that the lowest value is reachable.
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        int digit = *text - '0';
        if (negative) {
            // The limit is tested by division before multiplying, so the product cannot overflow.
            // For 32 bits and digit 8 the bound is -214748364, which still allows -2147483648;
            // digit 9 moves it to -214748363 and the value sticks at low.
            value = value < (low + digit) / 10 ? low : value * 10 - digit;
        } else {
            value = value > (high - digit) / 10 ? high : value * 10 + digit;
        }
    }
    return value < low ? low : (value > high ? high : value);
}

template <typename Write>
char* FormatInto(char* buffer, std::size_t capacity, Write write) {
    char local[400];  // fixed notation of a large double runs to over 300 digits
    std::to_chars_result r = write(local, local + sizeof local);
    std::size_t length = static_cast<std::size_t>(r.ptr - local);
    // Everything is written to the local array first, so a buffer that is too small stays
    // untouched and the caller gets null. The value -5 needs a capacity of 3.
    if (buffer == nullptr || r.ec != std::errc() || length + 1 > capacity) return nullptr;
    std::memcpy(buffer, local, length);
    buffer[length] = '\0';
    return buffer;
}

}  // namespace

int32_t ToInt(const char* text) {
    // The value is already clamped to the 32-bit range, so the cast loses nothing: "3000000000"
    // gives 2147483647.
    return static_cast<int32_t>(
        ParseDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
int32_t ToIntStd(const std::string& text) { return ToInt(text.c_str()); }

int64_t ToInt64(const char* text) {
    return ParseDecimal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
int64_t ToInt64Std(const std::string& text) { return ToInt64(text.c_str()); }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Only the low four bits count, so 31 gives 'F'.
char HexDigitChar(unsigned value) { return "0123456789ABCDEF"[value & 15u]; }

uint64_t HexToUInt64(const char* text) {
    if (text == nullptr) return 0;
    uint64_t value = 0;
    // The terminator is no hex digit and ends the loop, as does the x of "0x1F", which therefore
    // reads as 0. Past 16 digits the earliest ones are shifted out.
    for (int digit; (digit = HexDigitValue(*text)) >= 0; ++text) {
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}
uint64_t HexToUInt64Std(const std::string& text) { return HexToUInt64(text.c_str()); }

char* FormatInt64(int64_t value, char* buffer, std::size_t capacity) {
    return FormatInto(buffer, capacity, [value](char* f, char* l) { return std::to_chars(f, l, value); });
}

// The digits are lower case without prefix or padding: 255 gives "ff", unlike the upper-case
// HexDigitChar.
char* FormatHex64(uint64_t value, char* buffer, std::size_t capacity) {
    return FormatInto(buffer, capacity, [value](char* f, char* l) { return std::to_chars(f, l, value, 16); });
}

char* FormatFixed2(double value, char* buffer, std::size_t capacity) {
    return FormatInto(buffer, capacity, [value](char* f, char* l) {
        return std::to_chars(f, l, value, std::chars_format::fixed, 2);
    });
}

std::string FormatInt64(int64_t value) {
    char buffer[32];
    // The longest value has 20 characters including its sign, so 32 bytes suffice and no null
    // reaches the std::string constructor.
    return FormatInt64(value, buffer, sizeof buffer);
}

std::string FormatHex64(uint64_t value) {
    char buffer[32];
    return FormatHex64(value, buffer, sizeof buffer);
}

std::string FormatFixed2(double value) {
    // Fixed notation of a large double can run to over 300 digits.
    char buffer[400];
    const char* text = FormatFixed2(value, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
}

std::string FormatInt64Grouped(int64_t value) {
    std::string digits = FormatInt64(value);
    std::string out;
    std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    std::size_t count = digits.size() - start;
    out.append(digits, 0, start);
    for (std::size_t i = 0; i < count; ++i) {
        // A comma goes in where the digits left form whole groups of three. For -1234567 the count
        // is 7, so commas precede indexes 1 and 4, giving -1,234,567; i > 0 prevents a leading
        // comma in 123,456.
        if (i > 0 && (count - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[start + i]);
    }
    return out;
}

}  // namespace String
}  // namespace Valdrex
