// Asking for, and counting, the core-file ranges of a stored range
// (stored_range_spans.h). Every asynchronous caller's callback is told
// exactly once how the call ended: by the requests it was handed to, or,
// when none was made, at once (it completes when its last reference goes,
// as with RequestStreamingDataAsync).
#pragma once

#include "core/file/file_types.h"
#include "streaming/api/streaming_api.h"
#include "streaming/bridge/stored_range_spans.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// Completes a callback that no request took: `success` false marks it failed.
void TellCallback(CompletionCallback* callback, bool success);

// Synchronous: each range in turn, false at the first that does not end
// local (a request given up included); `status` is the last one's.
// Asynchronous: each range with `callback`, held across all of them so that
// it completes once, after the last; false when one was not accepted (the
// rest are not asked). No range: true, and the callback is told of success.
bool RequestCoreRanges(File::FileHandle* core, const CoreRanges& ranges, bool synchronous,
                       StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue);

// The asynchronous form by the core file's streamed path id, for a request
// made after the caller's handles may have been closed.
bool RequestCoreRangesForPath(uint32_t pathId, const CoreRanges& ranges, CompletionCallback* callback,
                              int32_t userValue);

// Every range local (1), also with none.
bool AreCoreRangesLocal(File::FileHandle* core, const CoreRanges& ranges);

// total += each range's length, local += its local bytes (all of them when
// the core file has no partial file). Null outputs are skipped.
void CountCoreRanges(File::FileHandle* core, const CoreRanges& ranges, uint64_t* local, uint64_t* total);

}  // namespace Streaming
}  // namespace Valdrex
