// The stand-in platform's package signing key pair: a 2048-bit RSA key
// that the stand-ins sign their setup and agent packages with, and that
// test bundles name in their "PackageVerificationKey" setting. Test-only:
// never a default of the program, never linked into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Standins {

struct PackageSigningKey {
    std::vector<uint8_t> modulus;          // little-endian
    std::vector<uint8_t> publicExponent;   // little-endian
    std::vector<uint8_t> privateExponent;  // little-endian
};

const PackageSigningKey& StandinPackageSigningKey();

// The public half in the setting's text form, "<modulus hex>:<exponent hex>".
std::string StandinPackageVerificationKey();

// The private half in the same form, "<modulus hex>:<private exponent hex>",
// as `vlq sign` reads it from a key file.
std::string StandinPackageSigningKeyText();

}  // namespace Standins
