/*
 * Builds, splits and rewrites path texts in caller buffers without asking the file system. The
 * lookups return pointers into the caller's text (or a static "" for null), so a result lives only
 * as long as that text. LastComponent decides where a name starts for Split, GetFileName and the
 * extension lookups. Join relies on EnsureTrailingSeparator and then UnifySeparators, in that
 * order, so that the added separator and those of the tail end up as one kind.
 */
#include "core/file/path.h"

#include "core/string/string.h"

#include <cstring>

namespace Valdrex {
namespace File {
namespace {

const char* LastComponent(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        // A trailing separator leaves `name` on the terminator: "a/b/" has an empty name, "a/b"
        // has "b", and a text without separators is a name as a whole.
        if (IsSeparator(*p)) name = p + 1;
    }
    return name;
}

}  // namespace

char* Join(char* destination, std::size_t capacity, const char* base, const char* tail) {
    if (destination == nullptr) return nullptr;
    if (capacity == 0) return destination;
    String::Copy(destination, base, capacity);
    // An empty base gets no separator, which would turn a relative tail into an absolute path.
    if (destination[0] != '\0') EnsureTrailingSeparator(destination, capacity, 0);
    if (tail != nullptr) {
        while (IsSeparator(*tail)) ++tail;
    }
    String::Append(destination, tail, capacity);
    // Works in place: base "a\b" and tail "c/d" have given "a\b\c/d" so far, which becomes
    // "a\b\c\d".
    UnifySeparators(destination, destination, capacity);
    return destination;
}

std::size_t Split(const char* path, char* directory, std::size_t directoryCapacity, char* name,
                  std::size_t nameCapacity) {
    if (path == nullptr) {
        String::Copy(directory, "", directoryCapacity);
        String::Copy(name, "", nameCapacity);
        return 0;
    }
    const char* nameStart = LastComponent(path);
    std::size_t dirLength = static_cast<std::size_t>(nameStart - path);
    if (directory != nullptr && directoryCapacity > 0) {
        // The limit is the directory's length plus a terminator, so the copy stops before the
        // name: "a/b.txt" has dirLength 2 and limit 3, which leaves "a/".
        String::Copy(directory, path, dirLength + 1 < directoryCapacity ? dirLength + 1 : directoryCapacity);
    }
    if (name == nullptr) return 0;
    return String::Copy(name, nameStart, nameCapacity);
}

void EnsureTrailingSeparator(char* path, std::size_t capacity, char separator) {
    if (path == nullptr || capacity < 2) return;
    // The search stays within the capacity. A buffer without a terminator is cut to capacity - 1
    // characters and terminated before GetSeparator, which scans without a limit, reads it.
    const void* end = std::memchr(path, '\0', capacity);
    std::size_t length = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - path)
                                        : capacity - 1;
    path[length] = '\0';
    if (separator == 0) separator = GetSeparator(path);
    if (length > 0 && path[length - 1] == separator) return;
    std::size_t at = (length > 0 && IsSeparator(path[length - 1])) ? length - 1 : length;
    // Keeps room for separator and terminator: in 4 bytes "abc" has `at` 3, lowered to 2, and
    // becomes "ab/".
    if (at > capacity - 2) at = capacity - 2;
    path[at] = separator;
    path[at + 1] = '\0';
}

void StripTrailingSeparator(char* path) {
    if (path == nullptr || path[0] == '\0') return;
    std::size_t length = std::strlen(path);
    if (IsSeparator(path[length - 1])) path[length - 1] = '\0';
}

char* NormalizeSeparators(const char* source, char* destination, std::size_t capacity) {
    if (destination == nullptr || capacity == 0) return destination;
    std::size_t n = String::Copy(destination, source, capacity);
    for (std::size_t i = 0; i < n; ++i) {
        if (destination[i] == '\\') destination[i] = '/';
    }
    return destination;
}

char* UnifySeparators(const char* source, char* destination, std::size_t capacity) {
    if (destination == nullptr || capacity == 0) return nullptr;
    if (source == nullptr) {
        destination[0] = '\0';
        return destination;
    }
    char kind = 0;
    std::size_t n = 0;
    for (; n + 1 < capacity && source[n] != '\0'; ++n) {
        // Each character is read before its own slot is written, which lets source and destination
        // be the same buffer.
        char c = source[n];
        if (IsSeparator(c)) {
            if (kind == 0) kind = c;
            c = kind;
        }
        destination[n] = c;
    }
    destination[n] = '\0';
    return destination;
}

const char* GetFileName(const char* path) { return path == nullptr ? "" : LastComponent(path); }

const char* FindExtension(const char* path) {
    if (path == nullptr) return "";
    const char* name = LastComponent(path);
    // Only the last component is searched, so "v1.2/readme" has no extension, while ".profile" is
    // all extension.
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot : name + std::strlen(name);
}

const char* GetExtensionNoDot(const char* path) { return ExtensionOffset(path, 1); }

const char* ExtensionOffset(const char* path, std::size_t k) {
    if (path == nullptr) return "";
    const char* at = FindExtension(path);
    if (*at == '\0') return at;
    // For "a.tar.gz", k = 1 gives "gz" and k = 9 stops at the terminator.
    for (; k > 0 && *at != '\0'; --k) ++at;
    return at;
}

char GetSeparator(const char* path) {
    const char* found = FindFirstSeparator(path, String::kNoLimit);
    return found != nullptr ? *found : '/';
}

const char* FindFirstSeparator(const char* path, std::size_t n) {
    if (path == nullptr) return nullptr;
    for (std::size_t i = 0; i < n && path[i] != '\0'; ++i) {
        if (IsSeparator(path[i])) return path + i;
    }
    return nullptr;
}

const char* FindLastSeparator(const char* path, std::size_t n) {
    if (path == nullptr) return nullptr;
    const char* last = nullptr;
    for (std::size_t i = 0; i < n && path[i] != '\0'; ++i) {
        if (IsSeparator(path[i])) last = path + i;
    }
    return last;
}

bool HasInvalidNameChars(const char* text) {
    if (text == nullptr) return false;
    return std::strpbrk(text, "*/:><|?\"") != nullptr;
}

}  // namespace File
}  // namespace Valdrex
