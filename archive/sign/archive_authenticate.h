// Authentication of an archive by the signature block behind its end
// (signature_block.h): an RSA signature over the SHA-1 of the archive's
// bytes from its header to its end, followed by an optional text.
//
// Result codes: 0 no verdict (no archive, an archive open for writing, a
// missing or short block, no usable key), 1 not authenticated, 5
// authenticated. Only a comparison that was made and failed records an
// error: last error 1244 (VFILE_ERROR_NOT_AUTHENTICATED).
//
// Thread safety: each call holds the archive's lock while it reads.
#pragma once

#include <cstdint>

#include "archive/handle/archive_handle.h"

namespace Valdrex {
namespace Vellio {

enum AuthenticationResult : uint32_t {
    AUTH_NO_VERDICT = 0,
    AUTH_NOT_AUTHENTICATED = 1,
    AUTH_AUTHENTICATED = 5,
};

class HoldbackDigest;
struct VerificationKey;

// The verdict on a digest fed with an archive and its signature block (the
// block held): result 5 and true, or result 1 and false (a signature that
// does not match also records last error 1244). Finishes the digest.
bool CheckSignatureDigest(HoldbackDigest* digest, const VerificationKey& key, uint32_t* result);

}  // namespace Vellio
}  // namespace Valdrex

// With the caller's public key when a modulus is given; with the built-in
// key (the "PackageVerificationKey" setting) when neither modulus nor
// exponent is; an exponent without a modulus answers false with result 0.
// `result` may be null; `text` may be null or empty.
bool VFileAuthenticateArchiveEx(HVARCHIVE handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* text);

// Checks nothing: result 0, last error 1244, false.
bool VFileAuthenticateArchiveCrypto(HVARCHIVE handle, uint32_t unused, uint32_t* result);

// The built-in key and no text; on failure the result ends as 0.
bool VFileAuthenticateArchive(HVARCHIVE handle, uint32_t* result);
