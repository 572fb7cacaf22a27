/*
 * Ties the manifest, the storage registry, the request queue and the file layers together behind
 * one set of calls. Start-up brings these parts up in order and sets the initialized flag near its
 * end; shut-down takes the queue away first. A data request turns a handle or path id into a
 * counted request, whose state decides whether it is reported as local, queued or turned down. The
 * range queries bypass the queue and ask the storage entry of the path directly.
 */
#include "streaming/api/streaming_api.h"

#include "archive/handle/archive_settings.h"
#include "archive/verify/checksum_layer.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/util/run_control.h"
#include "streaming/api/download_statistics.h"
#include "streaming/bridge/streaming_range_locality.h"
#include "streaming/layer/path_id.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/layer/streaming_layer.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/partial/chunk_size.h"
#include "streaming/request/basic_queue.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_registry.h"
#include "streaming/transport/transport_settings.h"

#include <strings.h>

#include <algorithm>

#include <atomic>
#include <string>

namespace Valdrex {
namespace Streaming {

namespace {

std::atomic<bool> g_initialized{false};
// Points to the caller's queue or the default one and owns neither. Null means that requests
// cannot be taken, and the request calls test this pointer, not the flag above.
std::atomic<IQueue*> g_queue{nullptr};

bool IsHttp(const char* text) { return text && strncasecmp(text, "http://", 7) == 0; }

// A null path and one that GetFullPath turns down both give an empty string, which callers test
// for.
std::string FullPath(const char* path) {
    char full[1024];
    if (!path || !File::GetFullPath(path, full, sizeof full, false)) return {};
    return full;
}

// Where relative names resolve: the base directory when it exists, else the
// local manifest's own directory; "" with neither (fine for a URL).
bool ResolveBase(const char* manifest, const char* baseDirectory, std::string* base) {
    const std::string full = FullPath(baseDirectory);
    if (!full.empty() && File::GetPathType(full.c_str()) == File::PATH_DIRECTORY) {
        *base = full;
        return true;
    }
    if (!manifest || IsHttp(manifest)) {
        base->clear();
        return true;
    }
    const std::string path = FullPath(manifest);
    const size_t slash = path.find_last_of('/');
    // A failed FullPath leaves an empty string without a slash and ends here. Otherwise
    // "/data/app/list" gives "/data/app", and "/list" gives "/".
    if (slash == std::string::npos) return false;
    *base = slash == 0 ? "/" : path.substr(0, slash);
    return File::GetPathType(base->c_str()) == File::PATH_DIRECTORY;
}

// The caller supplies `ref` and keeps it in scope for as long as it uses the returned entry. Null
// means that the handle has no entry.
Storage::StorageEntry* EntryOfHandle(Storage::StorageEntryRef* ref, File::FileHandle* handle) {
    return Storage::AcquireStorageEntry(ref, PathIdOfHandle(handle), true);
}

}  // namespace

bool IsStreamingInitialized() { return g_initialized.load(); }

// A call while streaming is initialized returns true and ignores its arguments, so a new manifest
// needs a shut-down first. Calls must not overlap, because the flag is tested at the start and set
// near the end.
bool InitializeStreaming(const char* manifest, const char* baseDirectory, IQueue* queue, const char* cachePath) {
    if (g_initialized.load()) return true;
    std::string base;
    if (!ResolveBase(manifest, baseDirectory, &base)) {
        RecordError(0, "InitializeStreaming - Failed to change working directory", ERROR_SOURCE_POSIX);
        return false;
    }
    // A relative manifest path is relative to the base, as is every name in it.
    std::string manifestPath = manifest ? manifest : "";
    if (manifest && !IsHttp(manifest) && !File::IsAbsolute(manifest) && !base.empty()) {
        char joined[1024];
        File::Join(joined, sizeof joined, base.c_str(), manifest);
        manifestPath = joined;
    }
    // The base is empty only for a URL or a null manifest without a usable base directory;
    // `baseDirectory` is then handed on as it was given.
    if (!LoadManifest(manifest ? manifestPath.c_str() : nullptr, base.empty() ? baseDirectory : base.c_str(),
                      cachePath)) {
        RecordError(0, "InitializeStreaming - Could not load manifest", ERROR_SOURCE_MANIFEST);
        return false;
    }
    // The checked steps are all above this point, so a false return leaves no storage thread,
    // queue or layer to take down.
    Storage::StartStorageThread();
    if (queue) {
        // A queue from the caller is used as it is; starting it is left to the caller, whereas the
        // default queue is started here.
        g_queue.store(queue);
    } else {
        BasicQueue::Default().Start(false);
        g_queue.store(&BasicQueue::Default());
    }
    if (URL::ServerList* servers = GetManifestInfo()->Servers()) servers->SortByScore();
    // Pushed after the manifest, the storage thread and the queue, so that these are in place when
    // file calls begin to pass through the layer.
    PushStreamingLayer();
    ::VFileEnableFallbackRead(false);
    InstallStreamingRangeLocality();
    // Set after the parts are up, because queries such as IsFileRangeLocal go to the storage
    // registry as soon as they see it.
    g_initialized.store(true);
    Vellio::SetStreamingInitializedFlag(true);  // the archive library's copy, for its reports
    return true;
}

void ShutdownStreaming() {
    if (!g_initialized.load()) return;
    // The exchange makes new requests find no queue before the old one is stopped, and the stop
    // comes before the storage thread and the manifest go. A second shut-down returns at the flag
    // test above.
    if (IQueue* queue = g_queue.exchange(nullptr)) queue->Stop();
    // Cleared before storage and manifest are taken down, so that queries testing the flag answer
    // without them from here on.
    g_initialized.store(false);
    Vellio::SetStreamingInitializedFlag(false);
    RemoveStreamingRangeLocality();
    Storage::StopStorageThread();
    FreeManifestInfo();
    PopStreamingLayer();
    ResetStreamingPathIds();
}

int32_t GetStreamingChunkSize() { return Storage::GetStreamingChunkSize(); }
void SetStreamingChunkSize(int32_t size) { Storage::SetStreamingChunkSize(size); }

// Blocks until the range is local, the request fails or the waiting time is used up. Without a
// queue it returns false and leaves `status` unwritten; otherwise `status` receives 0 for success,
// 1 for cancelled or 2 for a failed write.
bool RequestStreamingData(File::FileHandle* handle, uint64_t offset, uint64_t length,
                          StreamingRequestStatus* status, int32_t userValue) {
    IQueue* queue = g_queue.load();
    if (!queue) return false;
    StreamingRequest* request = StreamingRequest::Make(PathIdOfHandle(handle), offset, length);
    request->userValue = userValue;
    bool result = true;
    int32_t answer = 0;
    switch (request->State()) {
    case REQUEST_LOCAL:
        queue->OnLocalRequest(request);
        break;
    case REQUEST_NEEDS_DOWNLOAD: {
        queue->Enqueue(request);
        const uint32_t waitMs = RunControl::ScaleMs(kRequestWaitMs);
        int32_t state = request->State();
        // The wait lasts at most kRequestWaits rounds of `waitMs` each, and the state is read
        // again after each round.
        for (int wait = 0; wait < kRequestWaits; ++wait) {
            // A quit ends the wait at once.
            const bool came = WaitRequest(request, static_cast<int32_t>(waitMs)) != 0;
            state = request->State();
            // Cancelled and write-failed end the loop even when the wait timed out, while local
            // does so only if the wait reported it.
            if (state == REQUEST_CANCELLED || state == REQUEST_WRITE_FAILED || (came && state == REQUEST_LOCAL)) break;
            if (RunControl::QuitRequested()) break;
        }
        // Reached with an unfinished state after the last round or a quit. A range that turned
        // local without its wait reporting it is not cancelled and counts as a success. The local
        // copy is set by hand, so the answer is 1 whatever state the request itself shows by then.
        if (state != REQUEST_LOCAL && state != REQUEST_CANCELLED && state != REQUEST_WRITE_FAILED) {
            CancelRequest(request);
            state = REQUEST_CANCELLED;
        }
        // A request given up is no success: its range is not local.
        result = state == REQUEST_LOCAL;
        answer = state == REQUEST_LOCAL ? 0 : state == REQUEST_CANCELLED ? 1 : 2;
        break;
    }
    // `result` stays true and `answer` 0, so a request that is not served is no failure here. The
    // asynchronous form differs: there a nonzero path id fails.
    default:
        queue->OnUnservedRequest(request);
        break;
    }
    if (status) status->status = answer;
    request->Release();
    return result;
}

bool RequestStreamingDataAsync(File::FileHandle* handle, uint64_t offset, uint64_t length,
                               CompletionCallback* callback, int32_t userValue) {
    return RequestStreamingDataAsyncForPath(PathIdOfHandle(handle), offset, length, callback, userValue);
}

// True means that the range is local, queued or not streamed, not that queued data has arrived;
// the callback tells of that later.
bool RequestStreamingDataAsyncForPath(uint32_t pathId, uint64_t offset, uint64_t length,
                                      CompletionCallback* callback, int32_t userValue) {
    // Holds the callback for the length of this call. A queued request may finish and let go of it
    // on another thread, while the code below may still mark it failed.
    if (callback) callback->AddRef();
    IQueue* queue = g_queue.load();
    bool result = false;
    if (queue) {
        StreamingRequest* request = StreamingRequest::Make(pathId, offset, length);
        request->userValue = userValue;
        // Set before the request is queued, since another thread may complete it as soon as
        // Enqueue has it.
        request->SetCallback(callback);
        switch (request->State()) {
        case REQUEST_LOCAL:
            queue->OnLocalRequest(request);
            result = true;
            break;
        case REQUEST_NEEDS_DOWNLOAD:
            queue->Enqueue(request);
            result = true;
            break;
        default:
            queue->OnUnservedRequest(request);
            // Not streamed: nothing to do, and that is a success.
            result = pathId == 0;
            // Path id 0 turns the request local, so that its state agrees with the returned
            // success. Any other id keeps its state, and its callback is marked failed below.
            if (result) request->SetState(REQUEST_LOCAL);
            break;
        }
        if (!result && callback) callback->MarkFailed();
        request->Release();
    } else if (callback) {
        // No request was made to carry the callback, so the failure is reported to it directly.
        callback->MarkFailed();
    }
    if (callback) callback->Release();
    return result;
}

// Answers 1 wherever streaming has no say: before start-up, for an empty range and for a handle
// without an entry. A caller can thus read on without telling these cases apart.
int IsFileRangeLocal(File::FileHandle* handle, uint64_t offset, uint64_t length) {
    if (!g_initialized.load() || length == 0) return 1;
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = EntryOfHandle(&ref, handle);
    if (!entry) return 1;
    return Storage::EntryIsRangeLocal(entry, offset, length) ? 1 : 0;
}

// `size` is zeroed first, so each false return leaves 0 in it. The manifest alone decides, whether
// or not any bytes are local, and an entry of size 0 counts as not streamed.
bool IsStreamedFile(const char* path, uint64_t* size) {
    if (size) *size = 0;
    if (!g_initialized.load() || !path) return false;
    const Manifests::FileItem* file = GetManifestInfo()->GetFileEntry(GetPathId(path));
    if (!file || file->size <= 0) return false;
    if (size) *size = static_cast<uint64_t>(file->size);
    return true;
}

bool IsPathRangeLocal(const char* path, uint64_t offset, uint64_t length) {
    if (!g_initialized.load() || !path || length == 0) return true;
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, GetPathId(path), true);
    if (!entry) return true;
    return Storage::EntryIsRangeLocal(entry, offset, length);
}

// Depends on running storage, not on the initialized flag. Without it the whole range counts as
// local: a request for 4096 bytes answers 4096.
uint64_t GetPathRangeLocalAmount(const char* path, uint64_t offset, uint64_t length) {
    if (!path || !Storage::IsStorageRunning()) return length;
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, GetPathId(path), false);
    return Storage::EntryGetLocalAmount(entry, offset, length);
}

bool SetPathRangeRemote(const char* path, uint64_t offset, uint64_t length) {
    if (!path) return false;
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, GetPathId(path), false);
    return Storage::EntrySetRangeRemote(entry, offset, length);
}

// -1 means that the handle has no entry, which differs from 0, an entry that has no partial file
// or one with nothing local.
int64_t GetFileLocalAmount(File::FileHandle* handle) {
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = EntryOfHandle(&ref, handle);
    if (!entry) return -1;
    return entry->partialFile ? static_cast<int64_t>(entry->partialFile->GetLocalSize()) : 0;
}

// A handle without an entry gives the largest 64-bit value, not `length` as the path form does
// without storage, so callers must test for it before they add or compare.
uint64_t GetFileRangeLocalAmount(File::FileHandle* handle, uint64_t offset, uint64_t length) {
    Storage::StorageEntryRef ref;
    Storage::StorageEntry* entry = EntryOfHandle(&ref, handle);
    if (!entry) return ~0ull;
    return Storage::EntryGetLocalAmount(entry, offset, length);
}

void AcquireLowerStack(File::Layer** out) { File::AcquireLowerStack(out); }

namespace {
// Asks the stack that AcquireLowerStack yields, not the one GetPathType uses. The layer acquired
// for the lookup is released before the type is returned, which keeps the calls paired.
int32_t PhysicalType(const char* path) {
    File::Layer* lower = nullptr;
    File::AcquireLowerStack(&lower);
    const int32_t type = File::GetPathTypeOnStack(&lower, path);
    File::ReleaseLayer(lower);
    return type;
}
}  // namespace

bool IsPhysicalFile(const char* path) { return PhysicalType(path) == File::PATH_FILE; }
bool IsPhysicalDirectory(const char* path) { return PhysicalType(path) == File::PATH_DIRECTORY; }
// Anything but PATH_NONE counts, so a path that is neither file nor directory exists too.
bool PhysicalPathExists(const char* path) { return PhysicalType(path) != File::PATH_NONE; }

// Like resume and drain below, this does nothing when no queue is set, as before start-up or after
// shut-down.
void PauseStreaming() {
    if (IQueue* queue = g_queue.load()) queue->Pause();
}
void ResumeStreaming() {
    if (IQueue* queue = g_queue.load()) queue->Resume();
}
void DrainStreaming() {
    if (IQueue* queue = g_queue.load()) queue->Drain();
}

void DisableStreamingDownloads() { Transport::SetDownloadsDisabled(true); }
void EnableStreamingDownloads() { Transport::SetDownloadsDisabled(false); }
void CancelManifestDownloads() { GetManifestInfo()->CancelManifestDownload(); }
bool IsStreamingOffline() { return GetManifestInfo()->Offline(); }
std::string GetStreamingStatusText() { return GetManifestInfo()->GetStatusText(GetDownloadRate()); }
void SetStreamingCookie(const char* name, const char* value) { Transport::SetTransportCookie(name, value); }
void SetStreamingSynchronousRequests(bool synchronous) { Transport::SetTransportSynchronous(synchronous); }
void SetStreamingRequestTimeout(int32_t milliseconds) {
    // Zero and negative values leave the former timeout in place; the cast would turn -1 into
    // 4294967295 ms.
    if (milliseconds > 0) Transport::SetTransportRequestTimeout(static_cast<uint32_t>(milliseconds));
}

// The shut-down comes first, so that the defaults are restored with no queue attached. Resetting
// the statistics clears counters and ring but not the callback or the throttle, which are
// therefore put back one by one.
void ResetStreamingForTesting() {
    ShutdownStreaming();
    Storage::SetStreamingChunkSize(Storage::kDefaultChunkSize);
    SetStreamingFlushOnClose(true);
    Transport::SetDownloadsDisabled(false);
    StopDownloadStatistics(true);
    SetDownloadStatisticsCallback(nullptr);
    SetDownloadStatisticsThrottle(true);
}

}  // namespace Streaming
}  // namespace Valdrex
