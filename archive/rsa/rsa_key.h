// RSA public or private operation over little-endian byte buffers: the key
// is a {modulus, exponent} pair of big integers, and the transform raises a
// buffer's number to the exponent modulo the modulus in place.
//
// Thread safety: a key belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/rsa/big_integer.h"

namespace Valdrex {
namespace Vellio {

struct RsaKey {
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    BigInteger* modulus;
    BigInteger* exponent;
};

// Imports both numbers little-endian.
void RsaLoadKey(RsaKey* key, const uint8_t* modulus, std::size_t modulusLength, const uint8_t* exponent,
                std::size_t exponentLength);

// buffer (length bytes, little-endian) becomes x^exponent mod modulus,
// written back as exactly `length` bytes. The modulus must not be zero.
void RsaTransform(RsaKey* key, uint8_t* buffer, std::size_t length);

}  // namespace Vellio
}  // namespace Valdrex
