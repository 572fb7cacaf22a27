// Files of the open archive with a given path (compared as the archive
// library names its open archives, without regard to case; views are not
// meant): whether one is local, and asking for it.
#pragma once

#include "streaming/api/streaming_api.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// 1 while streaming is not initialised and when no open archive has the
// path; else IsArchiveFileLocal in that archive (-1 when the name is not
// in it).
int IsNamedFileLocalInArchive(const char* name, const char* archivePath);

// MakeArchiveFileLocal in the archive of that path; false when none is
// open or the name is not in it (an asynchronous callback is told so).
bool MakeFileLocalInArchive(const char* name, const char* archivePath, bool synchronous,
                            StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue);

}  // namespace Streaming
}  // namespace Valdrex
