// The built-in public key that authenticates downloaded packages: the
// setting "PackageVerificationKey" (build default in cmake/Settings.cmake,
// overridden by the bundle's Info.plist), written as
//
//     <modulus>:<exponent>
//
// both in hexadecimal, most significant digit first (as `openssl rsa -text`
// prints them, without the colons), e.g. "c0ffee...0b:10001".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

struct VerificationKey {
    std::vector<uint8_t> modulus;   // little-endian, no most significant zero bytes
    std::vector<uint8_t> exponent;  // little-endian
};

// False for anything but two non-empty hex numbers around one ':' (or a
// zero modulus).
bool ParseVerificationKey(const std::string& text, VerificationKey* out);

// The key of the "PackageVerificationKey" setting; false when the setting
// does not hold a key.
bool GetBuiltInVerificationKey(VerificationKey* out);

}  // namespace Vellio
}  // namespace Valdrex
