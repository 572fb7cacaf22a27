#include "archive/api/safe_name.h"

#include <cstring>

namespace Valdrex {
namespace Vellio {

bool IsSafeRelativeName(const char* name, std::size_t length) {
    if (name == nullptr || length == 0 || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] == 0) {
            return false;
        }
        if (i == length || name[i] == '/' || name[i] == '\\') {
            const std::size_t n = i - start;
            if (n == 0 || (n == 1 && name[start] == '.') || (n == 2 && name[start] == '.' && name[start + 1] == '.')) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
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
