/*
 * Stores caller-supplied key arrays and a name in a record attached to an archive, under the
 * archive's lock. The record is created on the first call and refilled by later ones; old key
 * bytes are zeroed before they are replaced or freed. The archive receives the record as an
 * untyped pointer along with the function that destroys it.
 */
#include "archive/sign/signing_key.h"

#include <cstring>

#include "archive/handle/archive_lock.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"

namespace Valdrex {
namespace Vellio {
namespace {

// Zeroes through a volatile pointer so that the wipe is not dropped as a
// dead store before the free.
void Wipe(uint8_t* bytes, std::size_t length) {
    volatile uint8_t* p = bytes;
    for (std::size_t i = 0; i < length; ++i) p[i] = 0;
}

// The caller must have checked that length fits the place. Wiping the old length first leaves no
// tail: 40 bytes stored over 100 leave bytes 40 to 99 zero. Null bytes are stored as empty,
// whatever the length says.
void Store(uint8_t* place, uint32_t* placeLength, const uint8_t* bytes, uint32_t length) {
    Wipe(place, *placeLength);
    if (length > 0 && bytes != nullptr) std::memcpy(place, bytes, length);
    *placeLength = bytes != nullptr ? length : 0;
}

}  // namespace

void DestroySigningKeyRecord(void* record) {
    SigningKeyRecord* key = static_cast<SigningKeyRecord*>(record);
    if (key == nullptr) return;
    // The full capacity is wiped, not just the recorded length, and before the memory is freed.
    Wipe(key->first, sizeof key->first);
    if (key->second != nullptr) Wipe(key->second, SigningKeyRecord::kArrayBytes);
    if (key->third != nullptr) Wipe(key->third, SigningKeyRecord::kArrayBytes);
    delete[] key->second;
    delete[] key->third;
    delete key;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex::Vellio;

bool VFileSetArchiveSigningKey(HVARCHIVE handle, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                               uint32_t secondLength, const uint8_t* third, uint32_t thirdLength, const char* name) {
    ArchiveLock archive(handle);
    if (!archive) {
        FailArchive(VFILE_ERROR_INVALID_HANDLE, "VFileSetArchiveSigningKey - VFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    // Checked before the record is touched, so a refused call leaves an earlier key as it was.
    if (firstLength > SigningKeyRecord::kInlineBytes || secondLength > SigningKeyRecord::kArrayBytes ||
        thirdLength > SigningKeyRecord::kArrayBytes) {
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "VFileSetArchiveSigningKey - VFILE_ERROR_INVALID_PARAMETER - %s",
                    "a key array is longer than its place");
        return false;
    }
    SigningKeyRecord* key = static_cast<SigningKeyRecord*>(archive->signingKey);
    if (key == nullptr) {
        key = new SigningKeyRecord();
        key->second = new uint8_t[SigningKeyRecord::kArrayBytes]();
        key->third = new uint8_t[SigningKeyRecord::kArrayBytes]();
        archive->signingKey = key;
        archive->signingKeyDestructor = DestroySigningKeyRecord;
    }
    Store(key->first, &key->firstLength, first, firstLength);
    Store(key->second, &key->secondLength, second, secondLength);
    Store(key->third, &key->thirdLength, third, thirdLength);
    key->name = name != nullptr ? name : "";
    return true;
}
