// SHA-1 over a stream minus its tail: the digest hashes everything fed to it
// except the most recent holdback-size bytes (modulus length + 4, the size
// of a signature block), which it keeps. So an archive and the block behind
// it can be fed in one pass, and the block is what remains held.
//
// Thread safety: an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hash/sha1.h"

namespace Valdrex {
namespace Vellio {

class HoldbackDigest {
public:
    explicit HoldbackDigest(std::size_t modulusLength);

    // Hashes whatever no longer fits the holdback and keeps the last bytes.
    void Feed(const void* data, std::size_t length);

    // The held bytes, oldest first.
    const uint8_t* Held() const { return held_.data(); }
    std::size_t HeldSize() const { return heldCount_; }
    std::size_t HoldbackSize() const { return holdbackSize_; }

    // The SHA-1 of everything hashed; false (digest untouched) unless the
    // holdback is full, i.e. a whole block is held.
    bool Finish(uint8_t digest[20]);

private:
    std::size_t heldCount_ = 0;
    std::size_t holdbackSize_;
    std::vector<uint8_t> held_;
    Hash::SHA1Context sha_;
};

}  // namespace Vellio
}  // namespace Valdrex
