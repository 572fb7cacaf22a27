/*
 * Marks the span of a named archive file as missing in the storage entry of the archive's core
 * file, found by path id.
 */
#include "streaming/bridge/archive_file_remote.h"

#include "streaming/bridge/archive_file_locality.h"
#include "streaming/bridge/stored_range_spans.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/storage/storage_registry.h"

namespace Valdrex {
namespace Streaming {

bool SetArchiveFileRemote(HVARCHIVE archive, const char* name) {
    FileLocation location;
    CoreRanges ranges;
    if (!GetFileLocation(archive, name, nullptr, 0, &location) || !WholeSpanToCore(location, &ranges)) return false;
    // A file that stores nothing succeeds here, before it matters whether the core file is
    // streamed.
    if (ranges.count == 0) return true;
    // The entry of the core file itself, whatever path the archive was opened by.
    Storage::StorageEntryRef ref;
    // `ref` is declared outside the call so that it outlives the use of the entry below.
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, PathIdOfHandle(location.archiveFile), true);
    return entry && Storage::EntrySetRangeRemote(entry, ranges.range[0].offset, ranges.range[0].length);
}

bool SetFileRemote(const char* name) { return SetArchiveFileRemote(0, name); }

}  // namespace Streaming
}  // namespace Valdrex
