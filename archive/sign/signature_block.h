// The archive signature block and its RSA check.
//
// The block stands directly behind an archive's end:
//
//   offset  size  field
//   0       4     "NGIS"
//   4       k     signature: a little-endian number, k = modulus length
//
// The signature is the private-key RSA transform of the padded digest: a
// little-endian number of k bytes holding the 20-byte SHA-1 digest (as SHA-1
// outputs it) in its first 20 bytes, then kSignatureFiller repeated, and
// kSignatureMarker as its last, most significant byte. A block is valid when
// the public transform of its signature gives exactly that padded digest.
//
// The library itself only verifies; signing is for tools and tests, which
// hold the private key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Vellio {

constexpr uint8_t kSignatureTag[4] = {'N', 'G', 'I', 'S'};
constexpr std::size_t kSignatureTagSize = 4;
constexpr uint8_t kSignatureFiller = 0x3D;
constexpr uint8_t kSignatureMarker = 0x4E;
// A modulus must hold the digest, one filler byte and the marker.
constexpr std::size_t kSignatureMinModulus = 22;

// The padded digest of k bytes; false when k is below kSignatureMinModulus.
bool BuildPaddedDigest(const uint8_t digest[20], std::size_t k, std::vector<uint8_t>* out);

// Writes "NGIS" and the signature (k + 4 bytes) for `digest` with the private
// key {modulus, private exponent}, k = modulusLength. False, with `out`
// empty, when the modulus is too short or not above the padded digest (its
// top byte zero or below the marker), since such a block could not verify.
bool RsaSignBlock(const uint8_t digest[20], const uint8_t* modulus, std::size_t modulusLength,
                  const uint8_t* exponent, std::size_t exponentLength, std::vector<uint8_t>* out);

// Whether `block` (k + 4 bytes, k = modulusLength) is a valid signature
// block for `digest` under the public key {modulus, exponent}.
bool VerifySignatureBlock(const uint8_t digest[20], const uint8_t* block, std::size_t blockLength,
                          const uint8_t* modulus, std::size_t modulusLength, const uint8_t* exponent,
                          std::size_t exponentLength);

// Hashes data except its last k + 4 bytes and checks those bytes as the
// signature block of that digest.
bool RsaVerifyBuffer(const uint8_t* data, std::size_t length, const uint8_t* modulus, std::size_t modulusLength,
                     const uint8_t* exponent, std::size_t exponentLength);

}  // namespace Vellio
}  // namespace Valdrex
