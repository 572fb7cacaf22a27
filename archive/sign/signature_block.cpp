/*
 * Builds the padded form of a SHA-1 digest and uses it on both sides: signing transforms it with
 * the private exponent, while verifying transforms the signature with the public one and expects
 * the same bytes back. Whole-buffer verification first splits the data into a hashed part and a
 * held block, then goes through the same check.
 */
#include "archive/sign/signature_block.h"

#include <cstring>

#include "archive/rsa/rsa_key.h"
#include "archive/sign/holdback_digest.h"

namespace Valdrex {
namespace Vellio {

bool BuildPaddedDigest(const uint8_t digest[20], std::size_t k, std::vector<uint8_t>* out) {
    out->clear();
    if (k < kSignatureMinModulus) return false;
    // Filler goes everywhere first, then both ends are overwritten: for k = 128 the digest takes
    // bytes 0 to 19, filler 20 to 126 and the marker 127.
    out->assign(k, kSignatureFiller);
    std::memcpy(out->data(), digest, 20);
    out->back() = kSignatureMarker;
    return true;
}

bool RsaSignBlock(const uint8_t digest[20], const uint8_t* modulus, std::size_t modulusLength,
                  const uint8_t* exponent, std::size_t exponentLength, std::vector<uint8_t>* out) {
    out->clear();
    std::vector<uint8_t> padded;
    if (!BuildPaddedDigest(digest, modulusLength, &padded)) return false;
    RsaKey key;
    RsaLoadKey(&key, modulus, modulusLength, exponent, exponentLength);
    BigInteger* value = BigIntegerCreate();
    BigIntegerFromBytes(value, padded.data(), padded.size());
    // A transform yields only numbers below the modulus. The padded value's top byte is 0x4E, so a
    // modulus with top byte 0x4D is refused and one with 0x4F passes.
    const bool fits = BigIntegerCompare(value, key.modulus) < 0;
    BigIntegerFree(value);
    if (!fits) return false;
    out->assign(kSignatureTag, kSignatureTag + kSignatureTagSize);
    out->insert(out->end(), padded.begin(), padded.end());
    RsaTransform(&key, out->data() + kSignatureTagSize, modulusLength);
    return true;
}

bool VerifySignatureBlock(const uint8_t digest[20], const uint8_t* block, std::size_t blockLength,
                          const uint8_t* modulus, std::size_t modulusLength, const uint8_t* exponent,
                          std::size_t exponentLength) {
    std::vector<uint8_t> expected;
    if (!BuildPaddedDigest(digest, modulusLength, &expected)) return false;
    if (blockLength != modulusLength + kSignatureTagSize) return false;
    if (std::memcmp(block, kSignatureTag, kSignatureTagSize) != 0) return false;
    RsaKey key;
    RsaLoadKey(&key, modulus, modulusLength, exponent, exponentLength);
    // Guards the reduction, whose divisor must not be zero.
    if (BigIntegerIsZero(key.modulus)) return false;
    std::vector<uint8_t> signature(block + kSignatureTagSize, block + blockLength);
    RsaTransform(&key, signature.data(), signature.size());
    // Compares all k bytes, filler and marker included, not just the digest.
    return signature == expected;
}

bool RsaVerifyBuffer(const uint8_t* data, std::size_t length, const uint8_t* modulus, std::size_t modulusLength,
                     const uint8_t* exponent, std::size_t exponentLength) {
    HoldbackDigest digest(modulusLength);
    digest.Feed(data, length);
    uint8_t sha[20];
    if (!digest.Finish(sha)) return false;
    return VerifySignatureBlock(sha, digest.Held(), digest.HeldSize(), modulus, modulusLength, exponent,
                                exponentLength);
}

}  // namespace Vellio
}  // namespace Valdrex
