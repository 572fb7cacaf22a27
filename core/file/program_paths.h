// Path operations that depend on the running program: the program
// directory and the registered source-path prefixes.
//
// They take the full path of a path from the file API and the main bundle's
// path from the application environment; tests may put their own functions
// in place of either.
#pragma once

#include <cstddef>

namespace Valdrex {
namespace File {

// Absolute, normalised form of path into buffer; false on failure.
using FullPathProvider = bool (*)(const char* path, char* buffer, std::size_t capacity, bool resolveLinks);

// Replaces the file API's full path (null restores it); returns the
// previous replacement.
FullPathProvider SetFullPathProvider(FullPathProvider provider);

// When the full path of path ends with tail (ignoring case, "\" read as
// "/"), remembers the part before the tail as a prefix that source paths
// are printed without. Prefixes that do not fit the 1,024-byte pool are
// dropped. Meant for start-up: the pool has no lock.
void RegisterPathPrefix(const char* tail, const char* path);

// The path past the first registered prefix that starts it (ignoring case),
// or the path itself when none does.
const char* SkipRegisteredPrefix(const char* path);

// Forgets every registered prefix (for tests).
void ClearPathPrefixes();

}  // namespace File

namespace App {

// The main bundle's path into buffer; false when it is not known.
using BundlePathProvider = bool (*)(char* buffer, std::size_t capacity);

// Replaces the application environment's bundle path (null restores it);
// returns the previous replacement.
BundlePathProvider SetBundlePathProvider(BundlePathProvider provider);

// The directory that holds the running application bundle, with its
// trailing separator. False when the bundle path is unknown or the
// directory does not fit the buffer.
bool GetProgramDirectory(char* buffer, std::size_t capacity);

}  // namespace App
}  // namespace Valdrex
