// The archive signature's check fed while the archive arrives: the bytes of
// a file holding one signed archive are fed in order from the file's start
// to its end (the signature block, which closes the file, stays held), so
// that once the file is complete its authentication costs the RSA check
// alone, not a second read of the archive.
//
// The feed is the SHA-1 that VFileAuthenticateArchive computes (with the
// built-in key and no text) only when the archive starts at the file's
// start and its signature block ends at the file's end; for any other
// layout, or when the feed did not see every byte, Authenticate gives no
// verdict and the caller authenticates by reading.
//
// Thread safety: one thread feeds at a time; Authenticate takes the
// archive's lock as VFileAuthenticateArchive does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/handle/archive_handle.h"
#include "archive/sign/holdback_digest.h"
#include "archive/sign/verification_key.h"

namespace Valdrex {
namespace Vellio {

class StreamedSignature {
public:
    // With the built-in key; Usable() is false when the setting holds none.
    StreamedSignature();
    bool Usable() const { return digest_ != nullptr; }

    void Feed(const void* data, std::size_t length);
    uint64_t Fed() const { return fed_; }

    // The verdict for `archive`, whose file the feed saw whole from its
    // start (`fileSize` bytes): true with result AUTH_AUTHENTICATED, false
    // with AUTH_NOT_AUTHENTICATED (last error 1244) when the signature does
    // not match, false with AUTH_NO_VERDICT when this feed cannot tell.
    // Finishes the digest: one verdict per feed.
    bool Authenticate(HVARCHIVE archive, uint64_t fileSize, uint32_t* result);

private:
    VerificationKey key_;
    std::unique_ptr<HoldbackDigest> digest_;
    uint64_t fed_ = 0;
};

}  // namespace Vellio
}  // namespace Valdrex
