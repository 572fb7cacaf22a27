// The key of an encrypted stored file: hash type 3 of the file's base name
// (after its last "/" or "\"); with the position-adjusted flag (block flag
// 0x00020000) it becomes (key + block position - header offset) XOR file
// size in 32-bit arithmetic. Sector i is enciphered with key + i, the
// sector offset table with key - 1.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

// The part of a stored name after its last separator.
const char* BaseName(const char* name);

uint32_t FileKey(const char* storedName, uint32_t blockFlags, uint64_t blockPosition,
                 uint64_t headerOffset, uint64_t fileSize);

}  // namespace Vellio
}  // namespace Valdrex
