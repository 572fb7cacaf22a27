/*
 * Copies, appends, duplicates and repeats C text, and answers one question about the process's
 * user. The bounded writers reserve a byte for the terminator and cut what does not fit, whereas
 * FillPattern writes raw bytes and adds no terminator.
 */
#include "core/string/string.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace Valdrex {
namespace String {

std::size_t Copy(char* destination, const char* source, std::size_t capacity) {
    if (destination == nullptr || capacity == 0) return 0;
    if (source == nullptr) {
        destination[0] = '\0';
        return 0;
    }
    std::size_t n = 0;
    // The capacity test comes first, so the source is never read beyond the part that can be
    // copied. "hello" into 4 bytes gives "hel" and returns 3.
    while (n + 1 < capacity && source[n] != '\0') {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
    return n;
}

std::size_t Copy(char* destination, std::size_t capacity, const char* source) {
    return Copy(destination, source, capacity);
}

std::size_t Append(char* destination, const char* source, std::size_t capacity) {
    if (destination == nullptr || capacity == 0) return 0;
    // The search stops at the capacity, so an unterminated destination is not read past its end.
    const void* end = std::memchr(destination, '\0', capacity);
    if (end == nullptr) return capacity;
    std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - destination);
    if (source != nullptr) {
        while (length + 1 < capacity && *source != '\0') destination[length++] = *source++;
    }
    // The first appended character replaced the old terminator, so a new one is due. With capacity
    // 8, "abc" plus "defgh" becomes "abcdefg" and 7 is returned.
    destination[length] = '\0';
    return length;
}

std::size_t Length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

char* Duplicate(const char* text) {
    if (text == nullptr) return nullptr;
    std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    // A failed malloc also returns null, so a null result does not prove that the input was null.
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

char* FillPattern(char* buffer, std::ptrdiff_t length, const void* pattern, std::size_t patternLength) {
    if (buffer == nullptr || length <= 0) return buffer;
    // An empty pattern has nothing to repeat; leave the buffer as it is.
    if (pattern == nullptr || patternLength == 0) return buffer + length;
    const char* bytes = static_cast<const char*>(pattern);
    std::size_t total = static_cast<std::size_t>(length);
    for (std::size_t done = 0; done < total;) {
        // The last chunk is cut to what remains: 7 bytes of "abc" are written as 3, 3 and 1,
        // giving "abcabca".
        std::size_t chunk = total - done < patternLength ? total - done : patternLength;
        std::memcpy(buffer + done, bytes, chunk);
        done += chunk;
    }
    return buffer + length;
}

void ToUpperInPlace(char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) *text = ToUpperAscii(*text);
}

bool IsRunningAsRoot() { return ::geteuid() == 0; }

}  // namespace String
}  // namespace Valdrex
