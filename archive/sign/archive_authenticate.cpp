/*
 * Decides whether an archive matches the signature block stored behind its end. The archive's
 * bytes, the optional text and the block pass in that order through one digest that withholds the
 * last bytes fed, so the block stays unhashed and what precedes it is hashed. The final check then
 * compares the tag and runs the RSA verification. The result starts as no verdict and changes only
 * once a whole block has been read, so earlier exits leave it at that.
 */
#include "archive/sign/archive_authenticate.h"

#include <cstring>
#include <vector>

#include "archive/handle/archive_lock.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/sign/holdback_digest.h"
#include "archive/sign/signature_block.h"
#include "archive/sign/verification_key.h"

using namespace Valdrex::Vellio;

namespace {

constexpr uint32_t kPieceBytes = 0x10000;

void SetResult(uint32_t* result, uint32_t value) {
    if (result != nullptr) *result = value;
}

}  // namespace

bool VFileAuthenticateArchiveEx(HVARCHIVE handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* text) {
    SetResult(result, AUTH_NO_VERDICT);
    VerificationKey key;
    if (modulus != nullptr && modulusLength != 0) {
        key.modulus.assign(modulus, modulus + modulusLength);
        if (exponent != nullptr) key.exponent.assign(exponent, exponent + exponentLength);
    } else if (exponent == nullptr || exponentLength == 0) {
        // Reached only when neither a modulus nor an exponent was given, so a caller's exponent is
        // never paired with the built-in modulus.
        if (!GetBuiltInVerificationKey(&key)) {
            RecordArchiveError(static_cast<int32_t>(VFILE_ERROR_NOT_AUTHENTICATED),
                               "VFileAuthenticateArchiveEx - the PackageVerificationKey setting holds no key");
            return false;
        }
    } else {
        return false;
    }
    // The byte length as given, zero bytes included, fixes both the holdback and the block size: k
    // = 128 means 132 bytes.
    const std::size_t k = key.modulus.size();

    ArchiveLock archive(handle);
    // An archive open for writing has a close hook and gets no verdict.
    if (!archive || archive->file == nullptr || archive->closeHook != nullptr) return false;

    HoldbackDigest digest(k);
    // Counted from the header, as the file's stack reads: archiveEnd is a
    // file position, and behind user data the two differ.
    const uint64_t end =
        archive->archiveEnd > archive->headerOffset ? archive->archiveEnd - archive->headerOffset : 0;
    std::vector<uint8_t> piece(kPieceBytes);
    for (uint64_t at = 0; at < end;) {
        // An end of 0x18000 gives pieces of 0x10000 and 0x8000 bytes.
        const uint32_t n = static_cast<uint32_t>(end - at < kPieceBytes ? end - at : kPieceBytes);
        if (!ReadRegionExact(nullptr, archive->file, piece.data(), static_cast<int64_t>(at), n)) break;
        digest.Feed(piece.data(), n);
        at += n;
    }
    // Must come between archive and block: fed later, the text would push signature bytes into the
    // hash.
    if (text != nullptr) digest.Feed(text, std::strlen(text));

    const uint64_t blockBytes = static_cast<uint64_t>(k) + kSignatureTagSize;
    // The read below casts the size to 32 bits.
    if (blockBytes > 0xFFFFFFFFu) return false;
    std::vector<uint8_t> block(static_cast<std::size_t>(blockBytes));
    if (!ReadRegionExact(nullptr, archive->file, block.data(), static_cast<int64_t>(end),
                         static_cast<uint32_t>(blockBytes))) {
        return false;
    }
    digest.Feed(block.data(), block.size());

    return CheckSignatureDigest(&digest, key, result);
}

namespace Valdrex {
namespace Vellio {

bool CheckSignatureDigest(HoldbackDigest* digest, const VerificationKey& key, uint32_t* result) {
    uint8_t sha[20];
    // Finish must come first: it confirms a full holdback, so the four tag bytes compared next
    // were really fed.
    if (!digest->Finish(sha) || std::memcmp(digest->Held(), kSignatureTag, kSignatureTagSize) != 0) {
        SetResult(result, AUTH_NOT_AUTHENTICATED);
        return false;
    }
    if (VerifySignatureBlock(sha, digest->Held(), digest->HeldSize(), key.modulus.data(), key.modulus.size(),
                             key.exponent.data(), key.exponent.size())) {
        SetResult(result, AUTH_AUTHENTICATED);
        return true;
    }
    SetResult(result, AUTH_NOT_AUTHENTICATED);
    FailArchive(VFILE_ERROR_NOT_AUTHENTICATED, "VFileAuthenticateArchiveEx - VFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

}  // namespace Vellio
}  // namespace Valdrex

bool VFileAuthenticateArchiveCrypto(HVARCHIVE, uint32_t, uint32_t* result) {
    SetResult(result, AUTH_NO_VERDICT);
    FailArchive(VFILE_ERROR_NOT_AUTHENTICATED, "VFileAuthenticateArchiveCrypto - VFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

bool VFileAuthenticateArchive(HVARCHIVE handle, uint32_t* result) {
    if (VFileAuthenticateArchiveEx(handle, result, nullptr, 0, nullptr, 0, "")) return true;
    // Overwrites a result of 1 with 0 and records error 1244, whichever way the first call failed.
    VFileAuthenticateArchiveCrypto(handle, 0, result);
    return false;
}
