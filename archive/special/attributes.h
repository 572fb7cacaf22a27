// "(attributes)": per-block CRC32s, file times, MD5s and delta bits, for an
// archive of n blocks (the attributes file's own block included),
// little-endian:
//
//   offset size           field
//   0      4              version: 100 when written, ignored when read
//   4      4              kinds present: 1 CRC32, 2 file time, 4 MD5, 8 delta
//   8      4 n            CRC32 of each block's file (kind 1)
//   then   8 n            file time, Windows FILETIME form (kind 2)
//   then   16 n           MD5 (kind 4)
//   then   (n - 1 + 7) / 8 delta bits of blocks 0 to n - 2, bit i in bit
//                          (i & 7) of byte i / 8 (kind 8)
//
// Absent kinds are left out; entries are in block order.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

enum AttributeKinds : uint32_t {
    ATTRIBUTE_CRC32 = 1,
    ATTRIBUTE_FILE_TIME = 2,
    ATTRIBUTE_MD5 = 4,
    ATTRIBUTE_DELTA = 8,
};

// Loads the archive's "(attributes)" into its block entries (or the BET's
// attribute arrays). True when there is none; false for one that is
// damaged, too large, or (with `askLocality`) not local yet.
bool LoadAttributes(VellioArchive* archive, bool askLocality);

}  // namespace Vellio
}  // namespace Valdrex
