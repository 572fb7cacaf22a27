// Asking for a range of one archive file's stored bytes: of an open file
// (the bytes alone, as they lie in the owning archive's core file) or of a
// named file (the bytes and the MD5s that cover them; a delta file asks
// for its whole chain of patch bases instead). Offsets and lengths count
// stored bytes; a range is cut to the stored size, and one that starts at
// or past it asks for nothing and succeeds.
//
// Asynchronous calls tell `callback` once how they ended, also when they
// make no request; a synchronous request given up is a failure (`status`
// 1).
#pragma once

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"
#include "streaming/api/streaming_api.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// False for a file that stores nothing (or is not open).
bool MakeOpenFileRangeLocal(HVFILE file, uint64_t offset, uint64_t length, bool synchronous,
                            StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue);

// False when the name is not in an archive.
bool MakeArchiveFileRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length,
                               bool synchronous, StreamingRequestStatus* status, CompletionCallback* callback,
                               int32_t userValue);

}  // namespace Streaming
}  // namespace Valdrex
