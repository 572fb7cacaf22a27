/*
 * Thin wrappers over the C heap and the C memory functions. The allocators all end in malloc,
 * calloc or realloc, so either Free may release a block from any of them.
 */
#include "core/memory/memory.h"

#include "core/using/core_init.h"
#include "core/string/format.h"
#include "core/using/using.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Valdrex {
namespace Memory {

void* Allocate(std::size_t size, uint32_t flags) {
    return (flags & kZeroFill) != 0 ? std::calloc(1, size) : std::malloc(size);
}

void* AllocateIn(int32_t, std::size_t size, uint32_t flags) { return Allocate(size, flags); }

// When realloc fails it returns null and leaves the old block allocated, so the caller must keep
// the old pointer until the result is checked. Bytes gained by growing are not zeroed.
void* Reallocate(void* memory, std::size_t size) { return std::realloc(memory, size); }

void* Reallocate(int32_t, void* memory, std::size_t size) { return Reallocate(memory, size); }

void Free(int32_t, void* memory) {
    if (memory != nullptr) std::free(memory);
}

bool Register() { return Using::GetEntry(CoreInit::kMemory) != nullptr; }

void Report(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    String::VPrintf(text, sizeof text, format, args);
    va_end(args);
    // fputs, not fprintf, so a percent sign in the finished text is not read as a format again.
    std::fputs(text, stderr);
}

void CopyOverlapSafe(void* destination, const void* source, std::size_t length) {
    if (length == 0 || destination == nullptr || source == nullptr) return;
    std::memmove(destination, source, length);
}

void Fill(void* buffer, std::size_t length, int byte) {
    if (length == 0 || buffer == nullptr) return;
    std::memset(buffer, byte, length);
}

void* Alloc(std::size_t size) { return std::malloc(size); }

void Free(void* pointer) {
    if (pointer != nullptr) std::free(pointer);
}

}  // namespace Memory
}  // namespace Valdrex
