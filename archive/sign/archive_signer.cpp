/*
 * Hashes an archive in 64 KiB pieces together with an optional text, signs the digest and writes
 * the resulting block at the archive's end. The block is built completely in memory before the
 * single write, so a failed read or an unusable key leaves the file as it was. The text is hashed
 * after the archive, the order in which authentication feeds it, and must be the same there for
 * the signature to match.
 */
#include "archive/sign/archive_signer.h"

#include <cstring>
#include <vector>

#include "archive/io/io_layer.h"
#include "archive/sign/signature_block.h"
#include "core/hash/sha1.h"

namespace Valdrex {
namespace Vellio {

bool ComputeArchiveDigest(HVFILE file, uint64_t archiveEnd, const char* text, uint8_t digest[20]) {
    constexpr uint32_t kPieceBytes = 0x10000;
    if (file == nullptr || file->file == nullptr) return false;
    Hash::SHA1Context sha;
    Hash::SHA1Init(&sha);
    std::vector<uint8_t> piece(kPieceBytes);
    for (uint64_t at = 0; at < archiveEnd;) {
        const uint32_t n = static_cast<uint32_t>(archiveEnd - at < kPieceBytes ? archiveEnd - at : kPieceBytes);
        if (!ReadRegionExact(nullptr, file, piece.data(), static_cast<int64_t>(at), n)) return false;
        Hash::SHA1Update(&sha, piece.data(), n);
        at += n;
    }
    if (text != nullptr) Hash::SHA1Update(&sha, text, std::strlen(text));
    Hash::SHA1Final(&sha, digest);
    return true;
}

bool SignArchiveFile(HVFILE file, uint64_t archiveEnd, const uint8_t* modulus, std::size_t modulusLength,
                     const uint8_t* privateExponent, std::size_t privateExponentLength, const char* text) {
    uint8_t digest[20];
    if (!ComputeArchiveDigest(file, archiveEnd, text, digest)) return false;
    std::vector<uint8_t> block;
    if (!RsaSignBlock(digest, modulus, modulusLength, privateExponent, privateExponentLength, &block)) return false;
    // The cast below would cut a larger size to its low 32 bits.
    if (block.size() > 0xFFFFFFFFu) return false;
    IORequest write;
    write.code = IO_WRITE;
    write.buffer = block.data();
    write.offset = static_cast<int64_t>(archiveEnd);
    write.length = static_cast<uint32_t>(block.size());
    if (!InvokeIO(file->file, &write)) return false;
    IORequest flush;
    flush.code = IO_FLUSH;
    return InvokeIO(file->file, &flush);
}

}  // namespace Vellio
}  // namespace Valdrex
