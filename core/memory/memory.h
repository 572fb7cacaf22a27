// The core library's allocation entry points, so that every module
// allocates through one place (the named subsystem "Valdrex::Memory").
// The plain pair Alloc/Free lives with the string toolkit.
#pragma once

#include "core/string/string_memory.h"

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

}  // namespace Memory
}  // namespace Valdrex
