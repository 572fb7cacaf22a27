// The RC4 stream cipher in its usual form: a key schedule over a 256-byte
// permutation, then a key stream XORed into the data in place. Encrypting
// and decrypting are the same operation. A state belongs to one caller at
// a time; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Cipher {

struct RC4State {
    uint8_t permutation[256];
    uint8_t i;
    uint8_t j;
};

// The key schedule, using the key bytes cyclically; i and j start at 0. An
// empty key leaves the identity permutation.
void RC4Init(RC4State* state, const void* key, std::size_t keyLength);
// XORs the key stream into the buffer in place, continuing where the last
// call on the state stopped.
void RC4Crypt(RC4State* state, void* buffer, std::size_t length);

}  // namespace Cipher
}  // namespace Valdrex
