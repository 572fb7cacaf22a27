/*
 * Checks names before they reach the disk by walking the components between separators, and turns
 * backslashes into slashes for the disk. The conversion checks nothing itself, so a caller has to
 * test the name as well.
 */
#include "archive/api/safe_name.h"

#include <cstring>

namespace Valdrex {
namespace Vellio {

bool IsSafeRelativeName(const char* name, std::size_t length) {
    if (name == nullptr || length == 0 || std::memchr(name, 0, length) != nullptr) {
        return false;
    }
    // One component at a time: none may be empty, "." or "..".
    const char* p = name;
    const char* const end = name + length;
    while (true) {
        const char* q = p;
        while (q != end && *q != '/' && *q != '\\') {
            ++q;
        }
        const std::size_t n = static_cast<std::size_t>(q - p);
        // An empty component also covers a leading, trailing or doubled separator, as in "/a",
        // "a/" and "a//b". A component of three dots passes.
        if (n == 0 || (p[0] == '.' && (n == 1 || (n == 2 && p[1] == '.')))) {
            return false;
        }
        if (q == end) {
            return true;
        }
        p = q + 1;
    }
}

bool IsSafeRelativeName(const char* name) {
    return name != nullptr && IsSafeRelativeName(name, std::strlen(name));
}

std::string DiskFormOfName(const char* name) {
    std::string out = name != nullptr ? name : "";
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

}  // namespace Vellio
}  // namespace Valdrex
