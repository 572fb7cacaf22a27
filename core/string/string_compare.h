// Null-safe comparisons of C strings and the comparison functors that the
// string-keyed containers use. None of them dereferences a null string.
#pragma once

#include <cstddef>

namespace Valdrex {
namespace String {

// True only when both strings are non-null and equal.
bool EqualsNullSafe(const char* a, const char* b);
bool EqualsNoCaseNullSafe(const char* a, const char* b);

// True only when both are non-null and their first n characters are equal.
bool EqualsN(const char* a, const char* b, std::size_t n);
bool EqualsNoCaseN(const char* a, const char* b, std::size_t n);

// Three-way: equal pointers 0, null first -1, null second 1, else the C
// comparison's sign.
int CompareNullSafe(const char* a, const char* b);
int CompareNoCaseNullSafe(const char* a, const char* b);
int CompareN(const char* a, const char* b, std::size_t n);
int CompareNoCaseN(const char* a, const char* b, std::size_t n);

// Case-insensitive order over the first n characters; texts that differ
// only in case put the higher character code first ("a" before "A").
int CollateNoCase(const char* a, const char* b, std::size_t n);

struct EqualTo {
    bool operator()(const char* a, const char* b) const { return EqualsNullSafe(a, b); }
    bool operator()(const char* const* a, const char* const* b) const {
        return a != nullptr && b != nullptr && EqualsNullSafe(*a, *b);
    }
};

struct EqualToNoCase {
    bool operator()(const char* a, const char* b) const { return EqualsNoCaseNullSafe(a, b); }
    bool operator()(const char* const* a, const char* const* b) const {
        return a != nullptr && b != nullptr && EqualsNoCaseNullSafe(*a, *b);
    }
};

// Strict weak orders: a null string sorts before every other one.
struct Less {
    bool operator()(const char* a, const char* b) const { return CompareNullSafe(a, b) < 0; }
    bool operator()(const char* const* a, const char* const* b) const {
        return (*this)(a != nullptr ? *a : nullptr, b != nullptr ? *b : nullptr);
    }
};

struct LessNoCase {
    bool operator()(const char* a, const char* b) const { return CompareNoCaseNullSafe(a, b) < 0; }
    bool operator()(const char* const* a, const char* const* b) const {
        return (*this)(a != nullptr ? *a : nullptr, b != nullptr ? *b : nullptr);
    }
};

}  // namespace String
}  // namespace Valdrex
