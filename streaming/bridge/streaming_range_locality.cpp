/*
 * Answers the archive library's locality questions about a core file by way of the path id of its
 * handle, and installs one static object as the process's implementation. The object has no state
 * of its own; the storage entries hold what is local.
 */
#include "streaming/bridge/streaming_range_locality.h"

#include "streaming/api/streaming_api.h"
#include "streaming/bridge/archive_file_locality.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/storage/storage_registry.h"

namespace Valdrex {
namespace Streaming {

bool StreamingRangeLocality::IsStreamed(File::FileHandle* coreFile) {
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, PathIdOfHandle(coreFile), true);
    // An entry alone is not enough: without a partial file there are no chunks to ask about.
    return entry && entry->partialFile;
}

bool StreamingRangeLocality::IsRangePresent(File::FileHandle* coreFile, uint64_t offset, uint64_t length) {
    // Any result other than 1 counts as not present.
    return IsFileRangeLocal(coreFile, offset, length) == 1;
}

bool StreamingRangeLocality::MarkRangeMissing(File::FileHandle* coreFile, uint64_t offset, uint64_t length) {
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, PathIdOfHandle(coreFile), true);
    return Storage::EntrySetRangeRemote(entry, offset, length);
}

int StreamingRangeLocality::IsDeltaChainPresent(HVARCHIVE archive, const char* name) {
    return IsArchiveFileLocal(archive, name);
}

namespace {
StreamingRangeLocality g_locality;
}

void InstallStreamingRangeLocality() { Vellio::SetRangeLocality(&g_locality); }

void RemoveStreamingRangeLocality() {
    // Setting null hands back the implementation that was installed, which is how this learns
    // whose it was; a foreign one is put back at once.
    Vellio::RangeLocality* current = Vellio::SetRangeLocality(nullptr);
    // Someone else's implementation stays.
    if (current != &g_locality) Vellio::SetRangeLocality(current);
}

}  // namespace Streaming
}  // namespace Valdrex
