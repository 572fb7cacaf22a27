// MetadataLayer (stack flag 0x200): the top of a delta file's stack until
// its patch information is read. A delta file (block flag 0x100000) is
// stored as a patch against an older version of itself:
//
//   rel 0   patch information, 28 bytes: u32 header size (28), u32 flags
//           (0x80000000), u32 patch data size, 16-byte MD5 of the patch data
//   rel 28  the patch data ("PTCH" format)
//
// The block entry gives the size and MD5 after patching; its stored size
// includes the 28 bytes. At the first Read (or at Open with open flag
// 0x2000 or in a raw patch archive) the header is read and checked, and
// the file moves to the same stack without this layer and with the delta
// layer (delta_layer.h), which serves the patched result.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

struct ArchiveFile;

constexpr uint32_t kPatchInfoBytes = 28;
constexpr uint32_t kPatchInfoFlags = 0x80000000u;
// Archive flag: delta files are served as their raw patch data.
constexpr uint32_t kRawPatchArchive = 0x2000;

const IOLayerTable& MetadataLayerTable();

// Reads the patch information and switches the file to the delta stack;
// true at once when the file is no longer on the metadata stack. Errors
// 104 (read) and 131 (corrupted, or stored size below the 28 bytes).
bool ReadAndInitializeMetadata(ArchiveFile* file);

}  // namespace Vellio
}  // namespace Valdrex
