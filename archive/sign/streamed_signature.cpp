/*
 * Hashes an archive's bytes while they arrive and, once the file is complete, turns that digest
 * into a signature verdict. The digest pointer doubles as the state: it is null when the setting
 * held no key or when a verdict was already asked for.
 */
#include "archive/sign/streamed_signature.h"

#include "archive/handle/archive_lock.h"
#include "archive/handle/vellio_archive.h"
#include "archive/sign/archive_authenticate.h"
#include "archive/sign/signature_block.h"

namespace Valdrex {
namespace Vellio {

StreamedSignature::StreamedSignature() {
    if (GetBuiltInVerificationKey(&key_)) digest_ = std::make_unique<HoldbackDigest>(key_.modulus.size());
}

void StreamedSignature::Feed(const void* data, std::size_t length) {
    if (digest_ == nullptr) return;
    digest_->Feed(data, length);
    fed_ += length;
}

bool StreamedSignature::Authenticate(HVARCHIVE handle, uint64_t fileSize, uint32_t* result) {
    if (result != nullptr) *result = AUTH_NO_VERDICT;
    if (digest_ == nullptr) return false;
    // Moving the digest out spends the feed even when the layout check below fails, so a second
    // call gives no verdict.
    std::unique_ptr<HoldbackDigest> digest = std::move(digest_);
    {
        // The inner scope ends the lock before the RSA check, which needs only the digest and the
        // key.
        ArchiveLock archive(handle);
        if (!archive || archive->file == nullptr || archive->closeHook != nullptr) return false;
        // What the reading check hashes, from the header to the block's
        // end, must be the whole file the feed saw.
        const uint64_t blockBytes = static_cast<uint64_t>(key_.modulus.size()) + kSignatureTagSize;
        if (archive->headerOffset != 0 || archive->archiveEnd == 0 || fed_ != fileSize ||
            archive->archiveEnd + blockBytes != fileSize) {
            return false;
        }
    }
    return CheckSignatureDigest(digest.get(), key_, result);
}

}  // namespace Vellio
}  // namespace Valdrex
