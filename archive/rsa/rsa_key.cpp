/*
 * Ties a modulus and an exponent to one object's lifetime and applies them to byte buffers;
 * loading a nonzero modulus must come before transforming.
 */
#include "archive/rsa/rsa_key.h"

namespace Valdrex {
namespace Vellio {

RsaKey::RsaKey() : modulus(BigIntegerCreate()), exponent(BigIntegerCreate()) {}

RsaKey::~RsaKey() {
    BigIntegerFree(modulus);
    BigIntegerFree(exponent);
}

void RsaLoadKey(RsaKey* key, const uint8_t* modulus, std::size_t modulusLength, const uint8_t* exponent,
                std::size_t exponentLength) {
    BigIntegerFromBytes(key->modulus, modulus, modulusLength);
    BigIntegerFromBytes(key->exponent, exponent, exponentLength);
}

void RsaTransform(RsaKey* key, uint8_t* buffer, std::size_t length) {
    BigInteger* x = BigIntegerCreate();
    BigIntegerFromBytes(x, buffer, length);
    // x may be both base and result. The remainder is below the modulus, so a buffer as long as
    // the modulus loses nothing.
    BigIntegerPowMod(x, x, key->exponent, key->modulus);
    BigIntegerToBytesFixed(x, buffer, length);
    BigIntegerFree(x);
}

}  // namespace Vellio
}  // namespace Valdrex
