/*
 * Compares C strings, either for equality, where a null on either side means false, or as a
 * three-way order, where CompareNulls settles null and identical pointers before any character is
 * read. The unbounded case-sensitive forms use strcmp; the others rest on CompareBytes.
 */
#include "core/string/string_compare.h"

#include "core/string/string.h"

#include <cstring>

namespace Valdrex {
namespace String {
namespace {

// strcmp promises only the sign of its result, so this brings it to -1, 0 or 1 like the other
// comparisons.
int Sign(int v) { return (v > 0) - (v < 0); }

// Byte-wise comparison of at most n characters, optionally case-folded.
int CompareBytes(const char* a, const char* b, std::size_t n, bool noCase) {
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned bytes put values from 128 up after ASCII, as strcmp does. Folding to upper case
        // also places "_" (95) after the letters, which end at "Z" (90).
        unsigned char ca = static_cast<unsigned char>(noCase ? ToUpperAscii(a[i]) : a[i]);
        unsigned char cb = static_cast<unsigned char>(noCase ? ToUpperAscii(b[i]) : b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both bytes are equal here, so a zero means both texts end together; this is what stops a
        // comparison with kNoLimit.
        if (ca == 0) return 0;
    }
    return 0;
}

// A return of 0 is a verdict only when decided is true; otherwise both pointers are non-null and
// the characters must still be compared.
int CompareNulls(const char* a, const char* b, bool* decided) {
    *decided = true;
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    *decided = false;
    return 0;
}

}  // namespace

bool EqualsNullSafe(const char* a, const char* b) {
    // Two nulls are not equal here, although CompareNullSafe returns 0 for them.
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool EqualsNoCaseNullSafe(const char* a, const char* b) {
    return a != nullptr && b != nullptr && CompareBytes(a, b, kNoLimit, true) == 0;
}

bool EqualsN(const char* a, const char* b, std::size_t n) {
    return a != nullptr && b != nullptr && CompareBytes(a, b, n, false) == 0;
}

bool EqualsNoCaseN(const char* a, const char* b, std::size_t n) {
    return a != nullptr && b != nullptr && CompareBytes(a, b, n, true) == 0;
}

int CompareNullSafe(const char* a, const char* b) {
    bool decided;
    int r = CompareNulls(a, b, &decided);
    return decided ? r : Sign(std::strcmp(a, b));
}

int CompareNoCaseNullSafe(const char* a, const char* b) {
    bool decided;
    int r = CompareNulls(a, b, &decided);
    return decided ? r : CompareBytes(a, b, kNoLimit, true);
}

int CompareN(const char* a, const char* b, std::size_t n) {
    bool decided;
    int r = CompareNulls(a, b, &decided);
    return decided ? r : CompareBytes(a, b, n, false);
}

int CompareNoCaseN(const char* a, const char* b, std::size_t n) {
    bool decided;
    int r = CompareNulls(a, b, &decided);
    return decided ? r : CompareBytes(a, b, n, true);
}

int CollateNoCase(const char* a, const char* b, std::size_t n) {
    bool decided;
    int r = CompareNulls(a, b, &decided);
    if (decided) return r;
    r = CompareBytes(a, b, n, true);
    if (r != 0) return r;
    // The texts match apart from case, so they end at the same index and testing a alone is
    // enough. The first differing byte decides: for "aB" and "Ab", 97 against 65 gives -1.
    for (std::size_t i = 0; i < n && a[i] != '\0'; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca > cb ? -1 : 1;
    }
    return 0;
}

}  // namespace String
}  // namespace Valdrex
