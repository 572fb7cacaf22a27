/*
 * Scans C strings for patterns, whole words, single characters and character sets, and builds a
 * bounded replace on the pattern scan. The pattern and character searches are thin fronts that
 * pass flags for case and whole words to shared scanners, which stop at the bound or the
 * terminator and return a pointer into the caller's text. ReplaceAll runs the forward scanner
 * repeatedly on what is left of the source and copies the pieces between hits. Nothing is kept
 * between calls.
 */
#include "core/string/string_search.h"

#include <cstring>

namespace Valdrex {
namespace String {
namespace {

bool SameChar(char a, char b, bool noCase) { return noCase ? ToUpperAscii(a) == ToUpperAscii(b) : a == b; }

// Plain range tests, independent of the locale. Bytes of 0x80 and above are not word characters,
// so a non-ASCII letter next to a match counts as a word break.
bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t BoundedLength(const char* text, std::size_t n) {
    std::size_t len = 0;
    while (len < n && text[len] != '\0') ++len;
    return len;
}

// Pattern matches at text (the text may be shorter: its terminator differs
// from every pattern character, so the loop stops there).
bool MatchesAt(const char* text, const char* pattern, bool noCase) {
    for (std::size_t j = 0; pattern[j] != '\0'; ++j) {
        if (!SameChar(text[j], pattern[j], noCase)) return false;
    }
    return true;
}

// origin is where the whole text starts, for the character before a match.
const char* FindImpl(const char* text, const char* pattern, std::size_t n, bool noCase, bool wholeWord,
                     const char* origin = nullptr) {
    if (origin == nullptr) origin = text;
    if (text == nullptr || pattern == nullptr) return nullptr;
    std::size_t plen = std::strlen(pattern);
    for (std::size_t i = 0;; ++i) {
        // The bound first: text[i] may lie past a buffer of n characters.
        if (plen > n || i > n - plen) return nullptr;
        // The terminator ends the search, except for an empty pattern at offset 0, which must
        // match even in an empty text. An empty pattern never gets past that first offset.
        if (!(plen == 0 && i == 0) && text[i] == '\0') return nullptr;
        if (!MatchesAt(text + i, pattern, noCase)) continue;
        if (!wholeWord) return text + i;
        // When ReplaceAll searches on from the middle of its source, the character before text
        // still counts. Replacing the whole word ".a" in ".a.a" takes only the first hit: the
        // second begins exactly at the new text pointer, but the 'a' before it is a word
        // character.
        bool freeBefore = text + i == origin || !IsWordChar(text[i - 1]);
        // A match that ends at the bound ends at a word break: the character
        // after it may lie past the caller's buffer.
        bool freeAfter = i + plen == n || !IsWordChar(text[i + plen]);
        if (freeBefore && freeAfter) return text + i;
        if (plen == 0) return nullptr;
    }
    return nullptr;
}

const char* FindLastImpl(const char* text, const char* pattern, std::size_t n, bool noCase) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    std::size_t len = BoundedLength(text, n);
    std::size_t plen = std::strlen(pattern);
    if (plen > len) return nullptr;
    // The decrement sits in the test because start is unsigned and offset 0 must still be tried.
    // With len 5 and plen 2 the starts are 3, 2, 1, 0. An empty pattern matches at once at offset
    // len.
    for (std::size_t start = len - plen + 1; start-- > 0;) {
        if (MatchesAt(text + start, pattern, noCase)) return text + start;
    }
    return nullptr;
}

const char* FindCharImpl(const char* text, char c, std::size_t n, bool noCase) {
    if (text == nullptr || c == '\0') return nullptr;
    for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
        if (SameChar(text[i], c, noCase)) return text + i;
    }
    return nullptr;
}

const char* FindLastCharImpl(const char* text, char c, std::size_t n, bool noCase) {
    if (text == nullptr || c == '\0') return nullptr;
    const char* last = nullptr;
    for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
        if (SameChar(text[i], c, noCase)) last = text + i;
    }
    return last;
}

// strchr also finds the set's own terminator, so the character 0 has to be ruled out.
bool InSet(const char* set, char c) { return std::strchr(set, c) != nullptr && c != '\0'; }

}  // namespace

const char* Find(const char* text, const char* pattern, std::size_t n) {
    return FindImpl(text, pattern, n, false, false);
}
const char* FindNoCase(const char* text, const char* pattern, std::size_t n) {
    return FindImpl(text, pattern, n, true, false);
}
const char* FindLast(const char* text, const char* pattern, std::size_t n) {
    return FindLastImpl(text, pattern, n, false);
}
const char* FindLastNoCase(const char* text, const char* pattern, std::size_t n) {
    return FindLastImpl(text, pattern, n, true);
}
const char* FindWord(const char* text, const char* pattern, std::size_t n) {
    return FindImpl(text, pattern, n, false, true);
}
const char* FindWordNoCase(const char* text, const char* pattern, std::size_t n) {
    return FindImpl(text, pattern, n, true, true);
}

const char* FindCharN(const char* text, char c, std::size_t n) { return FindCharImpl(text, c, n, false); }
const char* FindCharNoCaseN(const char* text, char c, std::size_t n) { return FindCharImpl(text, c, n, true); }
const char* FindLastCharN(const char* text, char c, std::size_t n) { return FindLastCharImpl(text, c, n, false); }
const char* FindLastCharNoCaseN(const char* text, char c, std::size_t n) {
    return FindLastCharImpl(text, c, n, true);
}

const char* FindCharNRest(const char* text, char c, std::size_t n, std::size_t* rest) {
    const char* found = FindCharImpl(text, c, n, false);
    // Counted against n, not the text's length: with n 10 and a match at offset 3 it is 6, even if
    // the text ends sooner. A match on the last of the n characters gives 0, just as no match
    // does.
    if (rest != nullptr) *rest = found != nullptr ? n - static_cast<std::size_t>(found - text) - 1 : 0;
    return found;
}

const char* FindAnyOf(const char* text, const char* set, std::size_t n) {
    if (text == nullptr || set == nullptr || set[0] == '\0') return nullptr;
    for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
        if (InSet(set, text[i])) return text + i;
    }
    return nullptr;
}

const char* SkipAnyOf(const char* text, const char* set, std::size_t n) {
    if (text == nullptr) return nullptr;
    if (set == nullptr || set[0] == '\0') return text;
    for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
        if (!InSet(set, text[i])) return text + i;
    }
    return text;
}

const char* ReplaceAll(const char* source, char* destination, std::size_t capacity, const char* find,
                       const char* replace, bool caseSensitive, bool wholeWord) {
    if (source == nullptr || destination == nullptr || capacity == 0) return source;
    if (find == nullptr) find = "";
    if (replace == nullptr) replace = "";
    std::size_t findLen = std::strlen(find);
    std::size_t replaceLen = std::strlen(replace);
    std::size_t out = 0;
    bool replaced = false;
    // Appends up to len bytes, keeping room for the terminator; false when cut.
    auto put = [&](const char* bytes, std::size_t len) {
        std::size_t room = capacity - 1 - out;
        std::size_t take = len < room ? len : room;
        std::memcpy(destination + out, bytes, take);
        out += take;
        return take == len;
    };
    const char* rest = source;
    while (findLen > 0) {
        const char* hit = FindImpl(rest, find, kNoLimit, !caseSensitive, wholeWord, source);
        if (hit == nullptr) break;
        replaced = true;
        // With capacity 6, replacing "X" by "123" in "aXbX" writes "a", "123" and "b", finds no
        // room for the second "123" and returns "a123b".
        if (!put(rest, static_cast<std::size_t>(hit - rest)) || !put(replace, replaceLen)) {
            destination[out] = '\0';
            return destination;
        }
        // Goes on behind the hit in the source, so inserted text is not searched again and a
        // replacement that contains the find text cannot loop.
        rest = hit + findLen;
    }
    put(rest, std::strlen(rest));
    destination[out] = '\0';
    return replaced ? destination : source;
}

}  // namespace String
}  // namespace Valdrex
