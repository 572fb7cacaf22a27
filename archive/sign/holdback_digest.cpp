/*
 * Runs SHA-1 over a stream while keeping its newest bytes in a fixed buffer. Bytes reach the hash
 * only when later input displaces them, oldest first, so the way a stream is split into feeds does
 * not change the digest.
 */
#include "archive/sign/holdback_digest.h"

#include <cstring>

namespace Valdrex {
namespace Vellio {

HoldbackDigest::HoldbackDigest(std::size_t modulusLength)
    : holdbackSize_(modulusLength + 4), held_(modulusLength + 4) {
    Hash::SHA1Init(&sha_);
}

void HoldbackDigest::Feed(const void* data, std::size_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (length == 0) return;
    if (length >= holdbackSize_) {
        // Held bytes are older than the input, so they are hashed first.
        Hash::SHA1Update(&sha_, held_.data(), heldCount_);
        Hash::SHA1Update(&sha_, in, length - holdbackSize_);
        std::memcpy(held_.data(), in + length - holdbackSize_, holdbackSize_);
        heldCount_ = holdbackSize_;
        return;
    }
    const std::size_t total = heldCount_ + length;
    if (total > holdbackSize_) {
        // With a holdback of 132, 132 held and 100 fed, the oldest 100 are hashed, 32 move to the
        // front and the new 100 follow.
        const std::size_t drop = total - holdbackSize_;
        Hash::SHA1Update(&sha_, held_.data(), drop);
        std::memmove(held_.data(), held_.data() + drop, heldCount_ - drop);
        heldCount_ -= drop;
    }
    std::memcpy(held_.data() + heldCount_, in, length);
    heldCount_ += length;
}

bool HoldbackDigest::Finish(uint8_t digest[20]) {
    if (heldCount_ != holdbackSize_) return false;
    Hash::SHA1Final(&sha_, digest);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
