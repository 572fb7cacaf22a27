// Building and taking apart path texts in caller buffers. Both "/" and "\"
// are separators; every operation keeps the kind a path already uses,
// except NormalizeSeparators, which turns every "\" into "/".
//
// Capacities count bytes including the terminator; every operation that
// writes keeps its output within the capacity and terminated.
#pragma once

#include <cstddef>

namespace Valdrex {
namespace File {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// base + separator + tail without its leading separators, every separator
// then written as the first one of the result. Null for a null destination.
char* Join(char* destination, std::size_t capacity, const char* base, const char* tail);

// Directory part (up to and including the last separator) and name part,
// each copied when its buffer is given. Returns the name characters copied.
std::size_t Split(const char* path, char* directory, std::size_t directoryCapacity, char* name,
                  std::size_t nameCapacity);

// Makes the path end with the separator (0: the path's first separator, or
// "/"). A trailing separator of the other kind is replaced; a path that
// fills the buffer gives up its last character to the separator.
void EnsureTrailingSeparator(char* path, std::size_t capacity, char separator);

// Removes one trailing "/" or "\".
void StripTrailingSeparator(char* path);

// Copy with every "\" turned into "/". Nothing for a null destination or
// capacity 0; "" for a null source.
char* NormalizeSeparators(const char* source, char* destination, std::size_t capacity);

// Copy whose separators all take the kind of the first one met. May work in
// place. Null for a null destination or capacity 0.
char* UnifySeparators(const char* source, char* destination, std::size_t capacity);

// Start of the last component; "" for null.
const char* GetFileName(const char* path);
// The last "." of the last component, or the terminator; "" for null.
const char* FindExtension(const char* path);
// The character after that ".", or the terminator; "" for null.
const char* GetExtensionNoDot(const char* path);
// k characters past that ".", never past the terminator; "" for null.
const char* ExtensionOffset(const char* path, std::size_t k);

// The first separator of the path; '/' when it has none.
char GetSeparator(const char* path);
const char* FindFirstSeparator(const char* path, std::size_t n);
const char* FindLastSeparator(const char* path, std::size_t n);

// True when the text holds one of * / : > < | ? or a double quote.
bool HasInvalidNameChars(const char* text);

}  // namespace File
}  // namespace Valdrex
