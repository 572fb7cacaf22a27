// Bounded searches in C strings (patterns, whole words, single characters,
// character sets) and the bounded replace-all built on them.
//
// A null text or pattern finds nothing. "Within n" means the match lies
// wholly in the first n characters; every search also stops at the
// terminator, so n may exceed the text (kNoLimit searches the whole text).
#pragma once

#include "core/string/string.h"

#include <cstddef>

namespace Valdrex {
namespace String {

// First occurrence; an empty pattern matches at the start.
const char* Find(const char* text, const char* pattern, std::size_t n = kNoLimit);
const char* FindNoCase(const char* text, const char* pattern, std::size_t n = kNoLimit);

// Last occurrence, searching backwards from the last possible start.
const char* FindLast(const char* text, const char* pattern, std::size_t n = kNoLimit);
const char* FindLastNoCase(const char* text, const char* pattern, std::size_t n = kNoLimit);

// First occurrence whose neighbours are neither letters, digits nor '_'.
// The bound counts as a word break: a match that ends at character n is
// free there, and the character after it is not read.
const char* FindWord(const char* text, const char* pattern, std::size_t n = kNoLimit);
const char* FindWordNoCase(const char* text, const char* pattern, std::size_t n = kNoLimit);

// Single characters; the character 0 never matches.
const char* FindCharN(const char* text, char c, std::size_t n);
const char* FindCharNoCaseN(const char* text, char c, std::size_t n);
const char* FindLastCharN(const char* text, char c, std::size_t n);
const char* FindLastCharNoCaseN(const char* text, char c, std::size_t n);
// As FindCharN; *rest receives how many of the n characters follow the match.
const char* FindCharNRest(const char* text, char c, std::size_t n, std::size_t* rest);

// First character within n that belongs to the set; null for an empty set.
const char* FindAnyOf(const char* text, const char* set, std::size_t n);
// First character within n outside the set; the start of the text when
// there is none (also for an empty text, an empty set or n == 0).
const char* SkipAnyOf(const char* text, const char* set, std::size_t n);

// Copies source into destination (capacity bytes) replacing every
// occurrence of find by replace. Output that does not fit is cut and
// terminated. Returns destination when something was replaced, else source
// (destination then holds a copy). An empty find text replaces nothing.
const char* ReplaceAll(const char* source, char* destination, std::size_t capacity, const char* find,
                       const char* replace, bool caseSensitive, bool wholeWord);

}  // namespace String
}  // namespace Valdrex
