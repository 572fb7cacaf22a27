// Bounded C-string toolkit of the core library: copy, append and compare
// texts held in fixed caller buffers without ever writing past them.
//
// Every bounded operation takes the destination's capacity in bytes,
// terminator included. A null string counts as "" unless said otherwise.
// Case folding is ASCII only, so results never depend on the process locale.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace String {

// "No limit" for the searches and bounded comparisons that take a count.
inline constexpr std::size_t kNoLimit = SIZE_MAX;

inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Copies at most capacity - 1 characters and terminates; returns the number
// copied. Capacity 0 or a null destination writes nothing; a null source
// gives "".
std::size_t Copy(char* destination, const char* source, std::size_t capacity);
std::size_t Copy(char* destination, std::size_t capacity, const char* source);

// Appends so that the whole stays within capacity - 1 characters; returns
// the new length. A destination without a terminator inside the capacity is
// left alone and the capacity is returned.
std::size_t Append(char* destination, const char* source, std::size_t capacity);

std::size_t Length(const char* text);

// A malloc'ed copy (free it with Valdrex::Memory::Free); null for null.
char* Duplicate(const char* text);

// Fills length bytes by repeating the pattern; returns buffer + length.
char* FillPattern(char* buffer, std::ptrdiff_t length, const void* pattern, std::size_t patternLength);

// Upper-cases every byte; nothing for null.
void ToUpperInPlace(char* text);

// True when the process runs with effective user id 0.
bool IsRunningAsRoot();

}  // namespace String
}  // namespace Valdrex
