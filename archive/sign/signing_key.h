// The signing key record an archive can carry (VFileSetArchiveSigningKey):
// three byte arrays, the first kept inline up to 4 bytes and the others up
// to 256 bytes each, and a name. Nothing in the program signs with it; the
// record is wiped (arrays overwritten with zeros) before it is freed, and
// its presence makes the archive's final release report false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/handle/archive_handle.h"

namespace Valdrex {
namespace Vellio {

struct SigningKeyRecord {
    static constexpr std::size_t kInlineBytes = 4;
    static constexpr std::size_t kArrayBytes = 256;

    uint8_t first[kInlineBytes] = {};
    uint32_t firstLength = 0;
    uint8_t* second = nullptr;  // kArrayBytes, owned
    uint32_t secondLength = 0;
    uint8_t* third = nullptr;   // kArrayBytes, owned
    uint32_t thirdLength = 0;
    std::string name;
};

// Wipes and frees a record (the archive's key destructor).
void DestroySigningKeyRecord(void* record);

}  // namespace Vellio
}  // namespace Valdrex

// Stores the arrays and name in the archive's record, made when it has
// none. False for an invalid handle, or (nothing stored) for an array
// longer than its place: 4 bytes for the first, 256 for the others.
bool VFileSetArchiveSigningKey(HVARCHIVE handle, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                               uint32_t secondLength, const uint8_t* third, uint32_t thirdLength, const char* name);
