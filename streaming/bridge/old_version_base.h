// A local partial file taken into the manifest as a patch base ("old
// version" of a file): its trailer gives size, chunk size and file version,
// and the manifest gains a file entry for its path tagged
// "old-version1-base", so that the streaming layer serves it.
#pragma once

#include "core/file/file_types.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// False when the file cannot be opened or has no valid "ptv3" trailer.
bool RegisterPartialFileAsOldVersionBase(const char* path, int32_t* chunkSize, uint64_t* size, uint32_t* fileVersion);
bool RegisterOldVersionBase(const char* path);
// The file opens for reading and ends in a valid trailer.
bool IsTrailedPartialFile(const char* path);
// True unless the handle's storage entry has a partial file.
bool LacksPartialFile(File::FileHandle* handle);

}  // namespace Streaming
}  // namespace Valdrex
