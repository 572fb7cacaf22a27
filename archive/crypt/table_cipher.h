// The word-wise stream cipher of the archive tables and encrypted files.
// Only the first length / 4 whole little-endian 32-bit words of a buffer
// are processed; a tail of 1 to 3 bytes stays as it is. Any 32-bit key
// (0 included) is valid; DecipherBlock with the key EncipherBlock used
// restores the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Vellio {

void DecipherBlock(void* buffer, std::size_t length, uint32_t key);
void EncipherBlock(void* buffer, std::size_t length, uint32_t key);

// The key that follows `key` in the cipher's key schedule.
uint32_t NextCipherKey(uint32_t key);

}  // namespace Vellio
}  // namespace Valdrex
