// Making an archive file non-local again: its physical span (the stored
// bytes and their MD5s) is marked missing in the partial file under the
// archive, so that the next read fetches it anew. A delta's patch bases
// stay as they are.
#pragma once

#include "archive/handle/archive_handle.h"

namespace Valdrex {
namespace Streaming {

// False when the name is not in an archive or the archive's core file is
// not streamed.
bool SetArchiveFileRemote(HVARCHIVE archive, const char* name);
// The name looked up in every open archive.
bool SetFileRemote(const char* name);

}  // namespace Streaming
}  // namespace Valdrex
