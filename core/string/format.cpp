/*
 * Formats printf-style text into caller buffers. Printf packs its variadic arguments into a
 * va_list and passes them to VPrintf, which rewrites the format into a stack buffer first and then
 * lets vsnprintf produce the text.
 */
#include "core/string/format.h"

#include "core/string/string_search.h"

#include <cstdio>

namespace Valdrex {
namespace String {

int VPrintf(char* buffer, std::size_t capacity, const char* format, va_list args) {
    if (buffer == nullptr || capacity == 0) return 0;
    if (format == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    char rewritten[2048];
    const char* actual = ReplaceAll(format, rewritten, sizeof rewritten, "%I64", "%ll", true, false);
    // The caller's format, with only its "%I64" prefixes rewritten.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int result = std::vsnprintf(buffer, capacity, actual, args);
#pragma GCC diagnostic pop
    buffer[capacity - 1] = '\0';
    // A negative result means an encoding error, after which the buffer's content is unspecified;
    // the caller gets "" together with that negative value.
    if (result < 0) buffer[0] = '\0';
    return result;
}

int Printf(char* buffer, std::size_t capacity, const char* format, ...) {
    if (buffer == nullptr || capacity == 0) return 0;
    if (format == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    int result = VPrintf(buffer, capacity, format, args);
    va_end(args);
    return result;
}

}  // namespace String
}  // namespace Valdrex
