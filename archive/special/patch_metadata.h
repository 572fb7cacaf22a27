// "(patch_metadata)": a text of an archive read whole on first use and kept,
// handed to callers unchanged (nothing in the library interprets it).
//
// Thread safety: loading runs under the archive's patch-metadata mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/handle/archive_handle.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// True when the text is loaded (now or before).
bool LoadPatchMetadata(VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex

// The text with its terminating 0.
bool VFileGetPatchMetadata(HVARCHIVE archive, std::vector<uint8_t>* out);
// The lookup result of the name in the archive with 4 turned into 0.
int FindFileBlock(HVARCHIVE archive, const char* name, uint32_t flags, uint32_t* outBlock);
