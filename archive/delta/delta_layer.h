// DeltaLayer (stack flag 0x400): serves a delta file as its patched result.
// At Open it takes the patch information the metadata layer read, moves the
// file's start past the 28-byte header (so the layers below see exactly the
// patch data) and opens the base file: the same name, with the "MD5_"
// chunk's md5 before as the expected MD5, in the archives after the delta
// file's own. At the first read the whole chain of bases is checked (a
// base may itself be a delta file), then the chain is applied from the
// oldest level up into a buffer of the target size; each level's patch
// data, the oldest source and each result are checked against their MD5s,
// and a patch or source that fails is repaired once (repair_preparation.h)
// before the read fails. A broken chain clears the file's patch chain
// complete flag. In a raw patch archive the file reads as its patch data.
//
// Writing (a file created with block flag 0x100000): the first write must
// begin with the "PTCH" and "MD5_" chunks; a file without a place gets room
// for the declared patch and its 28-byte header; Close writes the patch
// information in front of the data and gives the entry the patched size
// and MD5.
//
// Errors (component 4): 87, 104, 131, 1006 as the operations name them.
//
// Thread safety: the delta state is per file and not locked; concurrent
// readers need the serialising bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/io/archive_file.h"
#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

const IOLayerTable& DeltaLayerTable();

// The replaceable application of one patch level; ApplyPatchBlob by
// default (null restores it). The last argument is the base's CRC32.
using PatchHook = bool (*)(const uint8_t* patch, std::size_t patchLength, uint8_t* output, std::size_t outputLength,
                           const uint8_t* source, std::size_t sourceLength, uint32_t sourceCrc);
void SetPatchHook(PatchHook hook);

// Called after each successful application with the result, its size, the
// file and its MD5; null removes it.
using PatchAppliedCallback = void (*)(const uint8_t* result, uint64_t size, ArchiveFile* file, const uint8_t md5[16]);
void SetPatchAppliedCallback(PatchAppliedCallback callback);

// md5 before and md5 after of an open delta file; false without a delta state.
bool GetDeltaMD5s(HVFILE file, uint8_t sourceMD5[16], uint8_t targetMD5[16]);

}  // namespace Vellio
}  // namespace Valdrex
