#include "core/string/wildcard.h"

#include "core/string/string.h"

namespace Valdrex {
namespace String {

bool WildcardMatch(const char* text, const char* pattern) {
    if (!text || !pattern) return false;
    // Where the rest of the pattern after the last star was tried, so a
    // mismatch retries it one character further on instead of recursing
    // into every earlier star again: a later star can absorb whatever an
    // earlier one would have.
    const char* afterStar = nullptr;
    const char* retryText = nullptr;
    for (;;) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (*pattern == '\0') return true;
            afterStar = pattern;
            retryText = text;
            continue;
        }
        bool matched = false;
        const char* next = pattern + 1;
        if (*pattern == '\0') {
            if (*text == '\0') return true;
        } else if (*pattern == '?') {
            matched = *text != '\0';
        } else {
            char literal = *pattern;
            if (literal == '\\' && pattern[1] != '\0') {
                literal = pattern[1];
                next = pattern + 2;
            }
            matched = *text != '\0' && ToLowerAscii(literal) == ToLowerAscii(*text);
        }
        if (matched) {
            pattern = next;
            ++text;
            continue;
        }
        if (!afterStar || *retryText == '\0') return false;
        text = ++retryText;
        pattern = afterStar;
    }
}

}  // namespace String
}  // namespace Valdrex
