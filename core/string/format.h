// printf into fixed buffers. Formats may use the "%I64" length prefix of
// 64-bit integers, which is read as "%ll"; the output is always terminated
// and never longer than the buffer.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Valdrex {
namespace String {

// Capacity must be at least 1. Returns the C formatter's result: the length
// the whole output would have had. A null format gives "" and 0.
int VPrintf(char* buffer, std::size_t capacity, const char* format, va_list args);

// Nothing and 0 for a null buffer or capacity 0; "" and 0 for a null format.
int Printf(char* buffer, std::size_t capacity, const char* format, ...);

// The fixed-array form every core message buffer uses.
template <std::size_t N>
int PrintfArray(char (&array)[N], const char* format, ...) {
    static_assert(N > 0, "an array of at least one character");
    va_list args;
    va_start(args, format);
    int result = VPrintf(array, N, format, args);
    va_end(args);
    return result;
}

}  // namespace String
}  // namespace Valdrex
