/*
 * Serves the files listed in the manifest through the file stack and passes other operations down.
 * Opening maps the path to its id, shares one handle per id and gives the storage entry a partial
 * file; reading finds that entry again and lets FetchData copy local pieces and fetch missing
 * ones. Operations on a handle recognise it by its record, those on a path by the manifest. The
 * registry mutex guards the handle map and the open counts. Popping takes the layer off the stack
 * first and then runs the shutdown on a detached one.
 */
#include "streaming/layer/streaming_layer.h"

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/posix_layer.h"
#include "streaming/api/streaming_api.h"
#include "streaming/layer/path_id.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/split_partial_file.h"
#include "streaming/storage/file_source.h"
#include "streaming/storage/storage_fetch.h"
#include "streaming/storage/storage_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Valdrex {
namespace Streaming {

namespace {

using File::Layer;
using File::OperationBlock;

std::atomic<bool> g_flushOnClose{true};

// Holds at most one handle per path id. The mutex also covers the openCount of the records, since
// opens of one path share a handle.
struct HandleRegistry {
    std::mutex mutex;
    std::map<uint32_t, File::FileHandle*> handles;
};

HandleRegistry& Handles() {
    // Never deleted, so that a handle closed late, during process exit, still finds the mutex.
    static HandleRegistry* registry = new HandleRegistry;
    return *registry;
}

const Manifests::FileItem* ManifestFile(const char* path, uint32_t* pathId = nullptr) {
    if (!path) return nullptr;
    const uint32_t id = GetPathId(path);
    // The id is handed out even when the manifest has no entry for it.
    if (pathId) *pathId = id;
    return id ? GetManifestInfo()->GetFileEntry(id) : nullptr;
}

void FreeHandle(File::FileHandle* handle) {
    // Deleted as a StreamingRecord so that its path string and entry reference go too. The
    // handle's path points into that string and must not be used afterwards.
    delete static_cast<StreamingRecord*>(handle->extension);
    delete handle;
}

// The close of a handle still held when the layer was detached: the handle
// is inert (no storage, path id 0) and its last close frees it.
void CloseOrphan(File::FileHandle* handle) {
    HandleRegistry& registry = Handles();
    std::lock_guard<std::mutex> hold(registry.mutex);
    if (--static_cast<StreamingRecord*>(handle->extension)->openCount > 0) return;
    FreeHandle(handle);
}

void RecordFetchFailure(const char* what, uint64_t offset, uint64_t length) {
    char message[256];
    std::snprintf(message, sizeof message, "FetchData - %s: offset %lld amount %lld", what,
                  static_cast<long long>(offset), static_cast<long long>(length));
    RecordError(104, message, ERROR_SOURCE_ARCHIVE);
}

void FillManifestInfo(File::FileInfo* info, const char* path, int64_t size) {
    *info = File::FileInfo{};
    info->name = path;
    info->size = size;
    info->attributes = File::ATTRIBUTE_FILE;
    // An entry without bytes is reported as a directory.
    info->type = size > 0 ? File::PATH_FILE : File::PATH_DIRECTORY;
    info->reserved = 1;
}

bool OpClose(Layer** self, OperationBlock* b) {
    StreamingRecord* record = StreamingRecordOf(b->handle);
    // Only streamed files are flushed on close: a plain file closed while a
    // download runs (an extracted one) is not forced to the disk.
    if (!record) return File::DispatchNext(self, b);
    // Flushed before the registry mutex is taken, so that disk work does not hold up other opens
    // and closes. This happens on each close, also when the handle stays open for others.
    if (g_flushOnClose.load()) File::Flush(b->handle);
    HandleRegistry& registry = Handles();
    std::lock_guard<std::mutex> hold(registry.mutex);
    // With a file opened twice the count is 2: the first close leaves 1 and ends here, the second
    // reaches 0 and frees the handle.
    if (--record->openCount > 0) return true;
    auto found = registry.handles.find(record->pathId);
    // A handle made inert by the shutdown has path id 0, which is no key of the map, so if it is
    // closed here it is freed without removing the entry of a newer handle.
    if (found != registry.handles.end() && found->second == b->handle) registry.handles.erase(found);
    record->entry.Reset();
    FreeHandle(b->handle);
    return true;
}

bool OpPathType(Layer** self, OperationBlock* b) {
    File::FileInfo* info = b->info ? b->info : &b->infoBuffer;
    if (!b->path) {
        info->type = File::PATH_NONE;
        return true;
    }
    // The manifest is asked before the disk, so a listed file exists for callers even when none of
    // its bytes have been fetched.
    if (const Manifests::FileItem* file = ManifestFile(b->path)) {
        b->info = info;
        info->type = file->size != 0 ? File::PATH_FILE : File::PATH_DIRECTORY;
        return true;
    }
    return File::DispatchNext(self, b);
}

bool OpFlush(Layer** self, OperationBlock* b) {
    StreamingRecord* record = StreamingRecordOf(b->handle);
    // Flushing no handle at all counts as done and is not passed down.
    if (!record) return b->handle ? File::DispatchNext(self, b) : true;
    if (record->entry) Storage::FlushStorageEntry(record->entry.get());
    return true;
}

bool OpGetInfo(Layer** self, OperationBlock* b) {
    // A question by path is answered from the manifest and then the disk; one by handle uses the
    // info kept in the handle.
    if (b->path) {
        const Manifests::FileItem* file = ManifestFile(b->path);
        if (!file) return File::DispatchNext(self, b);
        File::FileInfo* info = b->info ? b->info : &b->infoBuffer;
        FillManifestInfo(info, b->path, file->size);
        b->info = info;
        // A file that lies on disk answers with what the disk says.
        OperationBlock below = *b;
        // The layers below write into a buffer of their own, so the manifest's answer survives
        // when they fail or find nothing.
        below.info = &below.infoBuffer;
        if (File::DispatchNext(self, &below) && below.info && below.info->type != File::PATH_NONE) *info = *below.info;
        return true;
    }
    StreamingRecord* record = StreamingRecordOf(b->handle);
    if (!record) return File::DispatchNext(self, b);
    // The size is taken from the manifest again, as the entry may have changed since the open;
    // without an entry the size from the open stands.
    if (const Manifests::FileItem* file = GetManifestInfo()->GetFileEntry(record->pathId)) {
        b->handle->info.size = file->size;
        b->handle->info.size2 = file->size;
    }
    b->info = &b->handle->info;
    return true;
}

bool OpOpen(Layer** self, OperationBlock* b) {
    uint32_t pathId = 0;
    const Manifests::FileItem* file = ManifestFile(b->path, &pathId);
    if (!file) return File::DispatchNext(self, b);
    HandleRegistry& registry = Handles();
    // Held from the lookup to the insertion, so that two threads opening one path cannot both
    // create a handle and set up its storage.
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto found = registry.handles.find(pathId);
    if (found != registry.handles.end()) {
        // A further open gets the existing handle with the flags of the first open; only the count
        // changes.
        ++StreamingRecordOf(found->second)->openCount;
        b->handle = found->second;
        return true;
    }
    auto* record = new StreamingRecord;
    record->active = 1;
    record->pathId = pathId;
    record->path = b->path;
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&record->entry, pathId, false);
    // The bytes are kept at the manifest's local path if it names one, otherwise at the opened
    // path itself.
    const std::string storagePath = file->localPath.empty() ? std::string(b->path) : file->localPath;
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(file->size, 0));
    const uint32_t version = static_cast<uint32_t>(file->fileversion);
    bool ok = entry != nullptr;
    // A partial file that already matches path, size and version is kept; otherwise the entry gets
    // a new one, and its cache and HTTP sources are reset to go with it.
    if (ok && !(entry->partialFile && entry->partialFile->Matches(storagePath.c_str(), size, version))) {
        Layer* lower = nullptr;
        // The storage file is opened below this layer. Through the full stack it could be found in
        // the manifest and come back into this function, which would block on the mutex already
        // held.
        File::AssignLayer(&lower, (*self)->next);
        Storage::PartialFileBase* partial = nullptr;
        if (b->flags & kOpenSplitPartialFile) {
            partial = Storage::OpenSplitPartialFile(&lower, storagePath.c_str(), size, version, nullptr);
        } else {
            // A stored file is resumed only from the source the manifest
            // names now.
            const Storage::PartialSource source = Storage::FileSourceOf(*GetManifestInfo(), *file);
            Storage::OpenOptions options;
            options.source = &source;
            partial = Storage::OpenPartialFile(&lower, storagePath.c_str(), size, version, &options);
        }
        File::ReleaseLayer(lower);
        ok = partial != nullptr;
        if (ok) {
            Storage::SetPartialFile(entry, partial, size);
            Storage::ResetCacheSource(entry);
            Storage::ResetHttpSource(entry, pathId, size);
        }
    }
    if (!ok) {
        RecordError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file", ERROR_SOURCE_MANIFEST);
        // Nothing has been registered yet, so deleting the record, and with it the entry
        // reference, undoes the open.
        delete record;
        return false;
    }
    record->openCount = 1;
    FillManifestInfo(&record->info, nullptr, static_cast<int64_t>(size));
    auto* handle = new File::FileHandle;
    handle->openFlags = b->flags;
    handle->extension = record;
    // Points into the record's own string, so the record must live as long as the handle and its
    // path must not be changed.
    handle->path = record->path.data();
    FillManifestInfo(&handle->info, handle->path, static_cast<int64_t>(size));
    record->info.name = handle->path;
    handle->infoValid = 1;
    registry.handles[pathId] = handle;
    b->handle = handle;
    return true;
}

bool OpReadSequential(Layer** self, OperationBlock* b) {
    // Streaming handles keep no read position, so a sequential read is refused with a count of 0;
    // reads must name their offset.
    if (StreamingRecordOf(b->handle)) {
        b->count = 0;
        return false;
    }
    return File::DispatchNext(self, b);
}

bool OpRead(Layer** self, OperationBlock* b) {
    StreamingRecord* record = StreamingRecordOf(b->handle);
    if (!record) return File::DispatchNext(self, b);
    Storage::StorageEntryRef ref;
    // The read takes a reference of its own instead of using the record's, which a close or the
    // shutdown may reset meanwhile.
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&ref, record->pathId, true);
    uint64_t count = b->count;
    // The offset is signed in the block, so a negative one is refused before the cast would turn
    // it into a huge position. On success the count may be smaller than asked for.
    if (!entry || b->value < 0 || !FetchData(entry, static_cast<uint64_t>(b->value), &count, b->buffer)) {
        b->count = 0;
        return false;
    }
    b->count = static_cast<uint32_t>(count);
    return true;
}

bool OpDelete(Layer** self, OperationBlock* b) {
    // Deleting a listed file reports success and removes nothing; the call is not passed down.
    if (IsStreamingInitialized() && ManifestFile(b->path)) return true;
    return File::DispatchNext(self, b);
}

bool OpWrite(Layer** self, OperationBlock* b) {
    // Streamed files are read-only for callers.
    if (StreamingRecordOf(b->handle)) return false;
    return File::DispatchNext(self, b);
}

struct Collected {
    std::map<std::string, bool> names;
    std::string directory;
};

bool Collect(const File::EnumerateEntry* entry) {
    auto* collected = static_cast<Collected*>(entry->userData);
    if (collected->directory.empty() && entry->directory) collected->directory = entry->directory;
    // The first entry for a name wins. The layers below are collected before the manifest, so
    // their word on whether it is a directory stands.
    collected->names.emplace(entry->name, entry->isDirectory != 0);
    return true;
}

bool OpEnumerate(Layer** self, OperationBlock* b) {
    Collected collected;
    OperationBlock below = *b;
    below.callback = &Collect;
    below.userData = &collected;
    // The result is ignored, since a directory may be known to the manifest without existing on
    // disk.
    File::DispatchNext(self, &below);
    ManifestInfo* manifest = GetManifestInfo();
    for (const std::string& name : manifest->ListDirectoryFiles(b->path)) collected.names.emplace(name, false);
    for (std::string sub : manifest->ListSubdirectories(b->path)) {
        // Drops the last character, so that "maps/" from the manifest merges with "maps" from
        // below instead of being listed twice.
        if (!sub.empty()) sub.pop_back();
        if (!sub.empty()) collected.names.emplace(sub, true);
    }
    if (collected.directory.empty() && b->path) collected.directory = b->path;
    if (!b->callback) return true;
    for (const auto& [name, isDirectory] : collected.names) {
        char buffer[1024];
        std::snprintf(buffer, sizeof buffer, "%s", name.c_str());
        const File::EnumerateEntry entry{collected.directory.c_str(), buffer, b->userData,
                                         static_cast<uint8_t>(isDirectory ? 1 : 0)};
        // Names come in sorted order, each once. A callback that returns false ends the listing
        // and makes the whole operation fail.
        if (!b->callback(&entry)) return false;
    }
    return true;
}

bool OpShutdown(Layer** self, OperationBlock* b) {
    // Runs before the registry mutex is taken, so a close made on the way can still lock it.
    ShutdownStreaming();
    HandleRegistry& registry = Handles();
    {
        std::lock_guard<std::mutex> hold(registry.mutex);
        // A handle an open archive still holds is not freed under it: it
        // becomes inert, and its last close (through whatever stack there is
        // then) frees it.
        for (auto& [id, handle] : registry.handles) {
            StreamingRecord* record = StreamingRecordOf(handle);
            record->entry.Reset();
            // Id 0 makes the handle count as not streamed, while its record and magic stay, so a
            // close can still recognise it.
            record->pathId = 0;
            record->orphanClose = &CloseOrphan;
        }
        registry.handles.clear();
    }
    return File::DispatchNext(self, b);
}

bool Down(Layer** self, OperationBlock* b) { return File::DispatchNext(self, b); }

File::OperationTable MakeTable() {
    File::OperationTable t{};
    // Operations without a handler here are forwarded. The operation codes are divided by 4 to
    // give the slot.
    for (auto& slot : t) slot = &Down;
    t[File::FILEOP_CLOSE / 4] = &OpClose;
    t[File::FILEOP_ENUMERATE_DIRECTORY / 4] = &OpEnumerate;
    t[File::FILEOP_GET_PATH_TYPE / 4] = &OpPathType;
    t[File::FILEOP_FLUSH / 4] = &OpFlush;
    t[File::FILEOP_GET_INFO / 4] = &OpGetInfo;
    t[File::FILEOP_OPEN / 4] = &OpOpen;
    t[File::FILEOP_READ_SEQUENTIAL / 4] = &OpReadSequential;
    t[File::FILEOP_READ / 4] = &OpRead;
    t[File::FILEOP_DELETE / 4] = &OpDelete;
    t[File::FILEOP_WRITE / 4] = &OpWrite;
    t[File::FILEOP_SHUTDOWN / 4] = &OpShutdown;
    return t;
}

void ProvideLowerStack(Layer** out) {
    Layer* mine = File::FindGlobalLayer(StreamingLayerOps());
    if (!mine) {
        // Without this layer in the stack there is nothing to step below, so the whole stack
        // serves as the lower one.
        File::AcquireStack(out);
        return;
    }
    *out = File::AcquireLayer(&mine->next);
    // Released only after the layer below has been acquired, since this may be the last reference
    // that keeps the link to it.
    File::ReleaseLayer(mine);
}

}  // namespace

StreamingRecord* StreamingRecordOf(File::FileHandle* handle) {
    if (!handle || !handle->extension) return nullptr;
    auto* record = static_cast<StreamingRecord*>(handle->extension);
    // Tells this layer's handles from those whose extension belongs to another layer.
    return record->magic == StreamingRecord::kMagic ? record : nullptr;
}

uint32_t PathIdOfHandle(File::FileHandle* handle) {
    StreamingRecord* record = StreamingRecordOf(handle);
    return record ? record->pathId : 0;
}

bool IsStreamedHandle(File::FileHandle* handle) { return PathIdOfHandle(handle) != 0; }

const File::OperationTable* StreamingLayerOps() {
    // Built once. Its address is the layer's identity: finding and popping the layer both compare
    // by it, so there must be one table.
    static const File::OperationTable table = MakeTable();
    return &table;
}

void PushStreamingLayer() {
    File::PushLayer(File::GetStackTop(), StreamingLayerOps());
    File::SetLowerStackProvider(&ProvideLowerStack);
}

void PopStreamingLayer() {
    // When the layer is not in the stack this returns, so a second call does not shut streaming
    // down again.
    if (!File::PopLayer(File::GetStackTop(), StreamingLayerOps())) return;
    File::SetLowerStackProvider(nullptr);
    Layer* detached = nullptr;
    // The shutdown operation needs a layer to run on, and the real stack no longer has this one. A
    // private stack holding just this layer takes it, so the layers still in use are not shut
    // down.
    File::PushLayer(&detached, StreamingLayerOps());
    OperationBlock b;
    b.op = File::FILEOP_SHUTDOWN;
    File::Dispatch(&detached, &b);
    File::AssignLayer(&detached, nullptr);
}

bool IsStreamingLayerPushed() {
    Layer* mine = File::FindGlobalLayer(StreamingLayerOps());
    File::ReleaseLayer(mine);
    return mine != nullptr;
}

void SetStreamingFlushOnClose(bool on) { g_flushOnClose.store(on); }
bool GetStreamingFlushOnClose() { return g_flushOnClose.load(); }

// On entry count is the size of the buffer, on return the bytes the range really has. After a
// failure the buffer may be partly filled, and count does not tell how far it got.
bool FetchData(Storage::StorageEntry* entry, uint64_t offset, uint64_t* count, void* buffer) {
    // An offset at the end of the file fails rather than reading nothing. Within the file the
    // count is cut: with size 1000, 300 bytes at 900 become 100.
    if (!buffer || !entry || offset >= entry->size) return false;
    *count = std::min(*count, entry->size - offset);
    if (*count == 0) return true;
    auto* bytes = static_cast<uint8_t*>(buffer);
    Storage::PartialFileBase* partial = entry->partialFile.get();
    // Without a partial file there is nowhere to keep chunks, so the bytes come straight from the
    // HTTP source, if there is one.
    if (!partial) return entry->httpSource && entry->httpSource->Read(buffer, offset, *count);
    const uint64_t end = offset + *count;
    const uint64_t cs = static_cast<uint64_t>(entry->chunkSize);
    // An aligned piece is fetched by one request into the caller's buffer;
    // it is kept to one pool run, so that it is queued rather than written here.
    const uint64_t maxAligned = static_cast<uint64_t>(Storage::ChunkBufferPool::kMaxRun) * cs;
    Storage::ChunkRange missing;
    bool haveMissing = false;
    uint64_t position = offset;
    while (position < end) {
        // One missing run is remembered and serves the pieces before and inside it; the search is
        // repeated only once the position has passed its end.
        if (!haveMissing || position >= missing.offset + missing.length) {
            Storage::FindMissingRun(entry, position, end - position, &missing);
            haveMissing = true;
        }
        Storage::ReadPiece piece = Storage::ClassifyReadPiece(position, end - position, missing, entry->chunkSize);
        uint8_t* destination = bytes + (position - offset);
        bool ok = false;
        switch (piece.kind) {
        case Storage::PIECE_LOCAL:
            ok = partial->Read(destination, position, piece.length);
            if (!ok) RecordFetchFailure("fail to fetch local data", position, piece.length);
            break;
        case Storage::PIECE_REMOTE_ALIGNED:
            // If the limit were 4 chunks, an aligned piece of 10 would take three turns of the
            // loop: 4, 4 and 2.
            piece.length = std::min(piece.length, maxAligned);
            ok = Storage::FetchAlignedPiece(entry, destination, position, static_cast<int32_t>(piece.length));
            if (!ok) RecordFetchFailure("fail to fetch remote aligned data", position, piece.length);
            break;
        case Storage::PIECE_REMOTE_UNALIGNED:
            ok = Storage::FetchUnalignedPiece(entry, destination, position, static_cast<int32_t>(piece.length));
            if (!ok) RecordFetchFailure("fail to fetch remote unaligned data", position, piece.length);
            break;
        default:
            RecordFetchFailure("invalid chunk state", position, piece.length);
            break;
        }
        // An empty piece would leave the position where it is and the loop would never end, so it
        // counts as a failure.
        if (!ok || piece.length == 0) return false;
        position += piece.length;
    }
    (void)cs;
    return true;
}

}  // namespace Streaming
}  // namespace Valdrex
