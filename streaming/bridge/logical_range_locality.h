// Logical byte ranges of archive files: whether [offset, offset + length)
// of a file's contents is local, how many of the bytes it needs are, and
// asking for them. A name is looked up in `archive` (0: every open
// archive); an open file is asked about as it is. The bytes a range needs
// are the stored bytes behind it (for a compressed file, its sectors) and
// the MD5s that cover them; a delta needs its chain of patch bases. A range
// that starts past the end is local and needs nothing.
//
// Asynchronous requests tell `callback` once how they ended, also when they
// fail at once; synchronous ones wait, and a request given up is a failure
// (`status` 1).
#pragma once

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"
#include "streaming/api/streaming_api.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// False also when the name is not in an archive, or when a compressed
// file's sector table is not local yet (so its sectors cannot be known).
bool IsLogicalRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length);

// Adds the range's needed bytes to `total` and the local ones to `local`;
// false (nothing added) when the file is not found or its sector table is
// not local yet.
bool GetLogicalLocalAmount(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length, uint64_t* local,
                           uint64_t* total);
bool GetOpenFileLogicalLocalAmount(HVFILE file, uint64_t offset, uint64_t length, uint64_t* local, uint64_t* total);

// False when the name is not in an archive, a request failed or (for an
// asynchronous call) was not accepted.
bool MakeLogicalRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length, bool synchronous,
                           StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue);
bool MakeOpenFileLogicalRangeLocal(HVFILE file, uint64_t offset, uint64_t length, bool synchronous,
                                   StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue);

}  // namespace Streaming
}  // namespace Valdrex
