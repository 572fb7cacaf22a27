// zlib's Adler-32 and CRC-32 behind the core library's names, and the RC4
// stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Checksum {

// Continue a running checksum over the bytes (start with adler32's 1 or
// crc32's 0).
uint32_t Adler32(const void* data, std::size_t length, uint32_t running);
uint32_t Crc32(const void* data, std::size_t length, uint32_t running);
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t secondLength);

}  // namespace Checksum

namespace Cipher {

struct RC4State {
    uint8_t permutation[256];
    uint8_t i;
    uint8_t j;
};

// The key schedule, using the key bytes cyclically. An empty key leaves
// the identity permutation.
void RC4Init(RC4State* state, const void* key, std::size_t keyLength);
// XORs the key stream into the buffer in place.
void RC4Crypt(RC4State* state, void* buffer, std::size_t length);

}  // namespace Cipher
}  // namespace Valdrex
