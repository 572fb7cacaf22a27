// Reading this process's memory where a plain load could fault: the words of
// another thread's stack, a frame pointer that may be garbage, code bytes at
// an address taken from a stack. process_vm_readv answers an error for an
// unmapped or unreadable range instead of raising SIGSEGV, and is safe to
// call from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Debug {

// Copies `size` bytes at `address` into `out`; false, with `out` unchanged
// in meaning, when any of them cannot be read.
bool ReadMemory(uint64_t address, void* out, size_t size);

// Whether `size` bytes at `address` can be read.
bool IsReadable(uint64_t address, size_t size);

// One 64-bit word; false when it cannot be read.
bool ReadWord(uint64_t address, uint64_t* out);

}  // namespace Debug
}  // namespace Valdrex
