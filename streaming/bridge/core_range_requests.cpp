/*
 * Turns a list of core-file ranges into streaming requests, or into answers about how much of them
 * is local. The asynchronous forms share one callback among their ranges: they hold a reference
 * around the loop and mark the callback failed before letting go when a request is refused. The
 * synchronous form and the local test stop at the first range that fails.
 */
#include "streaming/bridge/core_range_requests.h"

#include "streaming/bridge/old_version_base.h"

namespace Valdrex {
namespace Streaming {

void TellCallback(CompletionCallback* callback, bool success) {
    if (!callback) return;
    // Taking and dropping a reference completes a callback that nobody else holds. MarkFailed has
    // to come before the Release, which may be the last one.
    callback->AddRef();
    if (!success) callback->MarkFailed();
    callback->Release();
}

bool RequestCoreRanges(File::FileHandle* core, const CoreRanges& ranges, bool synchronous,
                       StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue) {
    if (synchronous) {
        // With no ranges the loop makes no request that could write the status, so it is cleared
        // first.
        if (status) status->status = 0;
        for (int i = 0; i < ranges.count; ++i) {
            if (!RequestStreamingData(core, ranges.range[i].offset, ranges.range[i].length, status, userValue))
                return false;
        }
        return true;
    }
    // Held, so that the callback cannot complete between two requests.
    if (callback) callback->AddRef();
    bool accepted = true;
    // Requests accepted before a refusal may still hold the callback, so it can complete later
    // than this return, marked failed.
    for (int i = 0; i < ranges.count && accepted; ++i)
        accepted = RequestStreamingDataAsync(core, ranges.range[i].offset, ranges.range[i].length, callback, userValue);
    if (callback) {
        if (!accepted) callback->MarkFailed();
        callback->Release();
    }
    return accepted;
}

bool RequestCoreRangesForPath(uint32_t pathId, const CoreRanges& ranges, CompletionCallback* callback,
                              int32_t userValue) {
    if (callback) callback->AddRef();
    bool accepted = true;
    for (int i = 0; i < ranges.count && accepted; ++i)
        accepted = RequestStreamingDataAsyncForPath(pathId, ranges.range[i].offset, ranges.range[i].length, callback,
                                                    userValue);
    if (callback) {
        if (!accepted) callback->MarkFailed();
        callback->Release();
    }
    return accepted;
}

bool AreCoreRangesLocal(File::FileHandle* core, const CoreRanges& ranges) {
    for (int i = 0; i < ranges.count; ++i) {
        if (IsFileRangeLocal(core, ranges.range[i].offset, ranges.range[i].length) != 1) return false;
    }
    return true;
}

void CountCoreRanges(File::FileHandle* core, const CoreRanges& ranges, uint64_t* local, uint64_t* total) {
    const bool whole = LacksPartialFile(core);
    for (int i = 0; i < ranges.count; ++i) {
        const CoreRange& r = ranges.range[i];
        // Both sums are added to and not reset, so the caller sets their start values.
        if (local) *local += whole ? r.length : GetFileRangeLocalAmount(core, r.offset, r.length);
        if (total) *total += r.length;
    }
}

}  // namespace Streaming
}  // namespace Valdrex
