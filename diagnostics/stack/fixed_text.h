// A text built in a fixed buffer without allocating, for code that runs
// while a crash is handled (signal handlers, other threads held still):
// appends cut at the buffer's end, and numbers are formatted by hand since
// the printf family may allocate or take locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Valdrex {
namespace Debug {

class FixedTextBase {
public:
    const char* c_str() const { return m_buffer; }
    size_t size() const { return m_length; }
    bool empty() const { return m_length == 0; }
    size_t capacity() const { return m_capacity; }

    void Clear() {
        m_length = 0;
        m_buffer[0] = '\0';
    }

    FixedTextBase& Append(const char* text) {
        if (text == nullptr) return *this;
        while (*text != '\0' && m_length + 1 < m_capacity) m_buffer[m_length++] = *text++;
        m_buffer[m_length] = '\0';
        return *this;
    }

    FixedTextBase& Append(const char* text, size_t count) {
        for (size_t i = 0; i < count && text[i] != '\0' && m_length + 1 < m_capacity; ++i)
            m_buffer[m_length++] = text[i];
        m_buffer[m_length] = '\0';
        return *this;
    }

    FixedTextBase& AppendChar(char c, size_t count = 1) {
        for (size_t i = 0; i < count && m_length + 1 < m_capacity; ++i) m_buffer[m_length++] = c;
        m_buffer[m_length] = '\0';
        return *this;
    }

    // At least `minDigits` hexadecimal digits, more when the value needs them.
    FixedTextBase& AppendHex(uint64_t value, int minDigits, bool upper = true) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char scratch[16];
        int n = 0;
        do {
            scratch[n++] = digits[value & 0xF];
            value >>= 4;
        } while (value != 0 && n < 16);
        while (n < minDigits && n < 16) scratch[n++] = '0';
        while (n > 0) AppendChar(scratch[--n]);
        return *this;
    }

    // Decimal, right-aligned in `width` characters (0: no padding).
    FixedTextBase& AppendUnsigned(uint64_t value, int width = 0) {
        char scratch[20];
        int n = 0;
        do {
            scratch[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int pad = width - n; pad > 0; --pad) AppendChar(' ');
        while (n > 0) AppendChar(scratch[--n]);
        return *this;
    }

    FixedTextBase& AppendSigned(int64_t value) {
        if (value < 0) {
            AppendChar('-');
            return AppendUnsigned(static_cast<uint64_t>(-(value + 1)) + 1);
        }
        return AppendUnsigned(static_cast<uint64_t>(value));
    }

    // `text` right-aligned in `width` characters.
    FixedTextBase& AppendRight(const char* text, size_t width) {
        const size_t length = std::strlen(text);
        if (length < width) AppendChar(' ', width - length);
        return Append(text);
    }

    // Two-digit zero-padded decimal (dates and times), or more digits.
    FixedTextBase& AppendZeroPadded(uint64_t value, int width) {
        char scratch[20];
        int n = 0;
        do {
            scratch[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < width && n < 20) scratch[n++] = '0';
        while (n > 0) AppendChar(scratch[--n]);
        return *this;
    }

protected:
    FixedTextBase(char* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {
        m_buffer[0] = '\0';
    }
    FixedTextBase(const FixedTextBase&) = delete;
    FixedTextBase& operator=(const FixedTextBase&) = delete;

private:
    char* m_buffer;
    size_t m_capacity;
    size_t m_length = 0;
};

template <size_t N>
class FixedText : public FixedTextBase {
    static_assert(N >= 2, "room for one character and the terminator");

public:
    FixedText() : FixedTextBase(m_storage, N) {}

private:
    char m_storage[N];
};

}  // namespace Debug
}  // namespace Valdrex
