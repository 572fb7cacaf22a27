/*
 * Shuffles a byte permutation by the key, then draws the key stream from it; RC4Init must come
 * first, and data must pass through RC4Crypt in order, since each byte changes the state.
 */
#include "core/hash/rc4.h"

#include <utility>

namespace Valdrex {
namespace Cipher {

void RC4Init(RC4State* state, const void* key, std::size_t keyLength) {
    for (int n = 0; n < 256; ++n) state->permutation[n] = static_cast<uint8_t>(n);
    state->i = 0;
    state->j = 0;
    // Also keeps n % keyLength below from dividing by zero.
    if (key == nullptr || keyLength == 0) return;
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint8_t j = 0;
    for (std::size_t n = 0; n < 256; ++n) {
        j = static_cast<uint8_t>(j + state->permutation[n] + k[n % keyLength]);
        std::swap(state->permutation[n], state->permutation[j]);
    }
}

void RC4Crypt(RC4State* state, void* buffer, std::size_t length) {
    if (buffer == nullptr) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint8_t i = state->i, j = state->j;
    for (std::size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state->permutation[i]);
        std::swap(state->permutation[i], state->permutation[j]);
        // The cast wraps the index into the table: 200 + 100 reads entry 44.
        p[n] ^= state->permutation[static_cast<uint8_t>(state->permutation[i] + state->permutation[j])];
    }
    state->i = i;
    state->j = j;
}

}  // namespace Cipher
}  // namespace Valdrex
