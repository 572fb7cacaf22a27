/*
 * Turns a range of stored bytes into core-file ranges and passes them to RequestCoreRanges, which
 * from then on answers for the callback. Failures found before that point go through Fail, so an
 * asynchronous caller hears of them too.
 */
#include "streaming/bridge/file_range_requests.h"

#include "streaming/bridge/archive_file_locality.h"
#include "streaming/bridge/core_range_requests.h"

#include <algorithm>

namespace Valdrex {
namespace Streaming {

namespace {

// A synchronous caller learns of the failure from the return value, and its callback is left
// alone.
bool Fail(bool synchronous, CompletionCallback* callback) {
    if (!synchronous) TellCallback(callback, false);
    return false;
}

}  // namespace

bool MakeOpenFileRangeLocal(HVFILE file, uint64_t offset, uint64_t length, bool synchronous,
                            StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue) {
    FileLocation location;
    const bool inArchive = GetOpenFileLocation(file, &location);
    if (!file || !file->file || location.block.storedSize == 0) return Fail(synchronous, callback);
    const uint64_t stored = location.block.storedSize;
    CoreRanges ranges;
    if (offset < stored && length > 0) {
        // A file opened from disk is its own core file, from position 0.
        const uint64_t base = inArchive ? StoredBase(location) : 0;
        // With 1000 stored bytes, offset 900 and length 500, this asks for min(500, 100) = 100
        // bytes at base + 900. Subtracting avoids the sum offset + length, which could overflow.
        ranges.range[ranges.count++] = {base + offset, std::min(length, stored - offset)};
    }
    return RequestCoreRanges(location.archiveFile, ranges, synchronous, status, callback, userValue);
}

bool MakeArchiveFileRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length,
                               bool synchronous, StreamingRequestStatus* status, CompletionCallback* callback,
                               int32_t userValue) {
    FileLocation location;
    if (!GetFileLocation(archive, name, nullptr, 0, &location)) return Fail(synchronous, callback);
    // Offset and length play no part for a delta. MakeLocationLocal tells the callback itself, so
    // its result must not go through Fail.
    if (location.block.deltaFlag)
        return MakeLocationLocal(location, synchronous, name, status, callback, userValue, &NextDeltaBase);
    CoreRanges ranges;
    if (!StoredRangeToCore(location, offset, length, &ranges)) return Fail(synchronous, callback);
    return RequestCoreRanges(location.archiveFile, ranges, synchronous, status, callback, userValue);
}

}  // namespace Streaming
}  // namespace Valdrex
