/*
 * Reads the trailer of a partial file through the lower stack and, to register the file, builds a
 * manifest entry from it under the path's id. The trailer is read first and the manifest touched
 * last, so a file without a valid trailer leaves the manifest unchanged. The handle test at the
 * end looks at the storage entry instead and reads no trailer.
 */
#include "streaming/bridge/old_version_base.h"

#include "core/file/file_api.h"
#include "streaming/layer/path_id.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"
#include "streaming/storage/storage_registry.h"

#include <algorithm>

namespace Valdrex {
namespace Streaming {

namespace {

bool ReadTrailer(const char* path, int32_t* chunkSize, uint64_t* size, uint32_t* fileVersion) {
    if (!path) return false;
    Storage::LowerStack stack;
    File::FileHandle* handle = Storage::StackOpen(stack.get(), path, File::OPEN_READ | File::OPEN_EXISTING, 0);
    // Read-only access is tried first; the second try adds write access but still asks for an
    // existing file.
    if (!handle) handle = Storage::StackOpen(stack.get(), path, File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, 0);
    if (!handle) return false;
    const bool ok = Storage::ReadPartialFileTrailer(stack.get(), handle, nullptr, chunkSize, size, fileVersion);
    Storage::StackClose(stack.get(), handle);
    return ok;
}

}  // namespace

bool RegisterPartialFileAsOldVersionBase(const char* path, int32_t* chunkSize, uint64_t* size, uint32_t* fileVersion) {
    int32_t storedChunk = 0;
    uint64_t storedSize = 0;
    uint32_t storedVersion = 0;
    if (!ReadTrailer(path, &storedChunk, &storedSize, &storedVersion)) return false;
    // The outputs are filled before the path is made absolute, so they can hold the trailer's
    // values even when the call then returns false.
    if (chunkSize) *chunkSize = storedChunk;
    if (size) *size = storedSize;
    if (fileVersion) *fileVersion = storedVersion;
    char full[1024];
    if (!File::GetFullPath(path, full, sizeof full, false)) return false;
    std::string local = full;
    std::replace(local.begin(), local.end(), '\\', '/');
    Manifests::FileItem item(path);
    item.displayName = path;
    item.pathName = "old-version1-base";
    item.transportName = path;
    item.localPath = local;
    item.size = static_cast<int64_t>(storedSize);
    item.fileversion = static_cast<int32_t>(storedVersion);
    item.flags = 0;
    item.priority = -1;
    // GetPathId normalises the path, so opening the file later under another spelling of case or
    // separators finds this same entry.
    GetManifestInfo()->AddFile(GetPathId(path), item);
    return true;
}

bool RegisterOldVersionBase(const char* path) {
    return RegisterPartialFileAsOldVersionBase(path, nullptr, nullptr, nullptr);
}

bool IsTrailedPartialFile(const char* path) { return ReadTrailer(path, nullptr, nullptr, nullptr); }

bool LacksPartialFile(File::FileHandle* handle) {
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, PathIdOfHandle(handle), true);
    return !entry || !entry->partialFile;
}

}  // namespace Streaming
}  // namespace Valdrex
