// The core library's allocation entry points, so that every module
// allocates through one place (the named subsystem "Valdrex::Memory"), and
// the raw memory helpers: moves that tolerate overlap, fills and the plain
// heap pair Alloc/Free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Memory {

// Bit of the allocation flags: the block is zeroed.
constexpr uint32_t kZeroFill = 0x1;

// calloc with kZeroFill, else malloc. The category changes nothing.
void* Allocate(std::size_t size, uint32_t flags);
void* AllocateIn(int32_t category, std::size_t size, uint32_t flags);
void* Reallocate(void* memory, std::size_t size);
void* Reallocate(int32_t category, void* memory, std::size_t size);
// Frees unless null.
void Free(int32_t category, void* memory);

// Makes sure the "Valdrex::Memory" entry exists in the use registry; the
// core's static initialiser holds its registration. Its shutdown is empty.
bool Register();

// Formats into 4,096 bytes and writes the text to standard error.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// memmove; nothing for a null pointer or length 0.
void CopyOverlapSafe(void* destination, const void* source, std::size_t length);
// memset. Note the order: the length comes before the fill byte.
void Fill(void* buffer, std::size_t length, int byte);

// Plain malloc, and its free unless null.
void* Alloc(std::size_t size);
void Free(void* pointer);

}  // namespace Memory
}  // namespace Valdrex
