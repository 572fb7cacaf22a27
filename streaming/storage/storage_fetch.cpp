#include "streaming/storage/storage_fetch.h"

#include "core/util/run_control.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_registry.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Storage {

namespace {

// A run of up to n buffers, waiting while the pool is exhausted; none once
// storage stops or the program quits.
SlotRun TakeBuffers(int32_t n) {
    ChunkBufferPool& pool = ChunkBufferPool::Instance();
    for (;;) {
        const SlotRun run = pool.AllocateBestRun(n);
        if (!run.Empty()) return run;
        if (StorageStopRequested() || !IsStorageRunning() || RunControl::QuitRequested()) return {};
        pool.WaitForRelease(50);
    }
}

// The transport fetches and checks whole digest blocks of the remote copy,
// so a run is made to end on a block boundary: grown over the missing
// chunks up to the end of its block (what the fetch pays for anyway is
// stored too), or, when that does not fit one pool run, cut back to the
// last boundary so that no block is fetched twice.
void AlignRunToDigestBlocks(StorageEntry* entry, ChunkRange* cursor) {
    const Streaming::Manifests::TransportItem* transport =
        Streaming::GetManifestInfo()->GetFileTransport(entry->pathId);
    const uint64_t cs = static_cast<uint64_t>(entry->chunkSize);
    PartialFileBase* file = entry->partialFile.get();
    if (!transport || !file || transport->md5size <= 0 || static_cast<uint64_t>(transport->md5size) % cs != 0) return;
    const uint64_t block = static_cast<uint64_t>(transport->md5size);
    const uint64_t end = cursor->offset + cursor->length;
    const uint64_t blockEnd = std::min((end + block - 1) / block * block, entry->size);
    uint64_t grown = end;
    while (grown < blockEnd && !file->IsChunkPresent(static_cast<int64_t>(grown / cs)) &&
           (grown - cursor->offset) / cs < static_cast<uint64_t>(ChunkBufferPool::kMaxRun))
        grown = std::min(grown + cs, blockEnd);
    if (grown == blockEnd && (grown - cursor->offset + cs - 1) / cs <= static_cast<uint64_t>(ChunkBufferPool::kMaxRun)) {
        cursor->length = grown - cursor->offset;
    } else {
        const uint64_t cut = end / block * block;
        if (cut <= cursor->offset || cut >= end) return;
        cursor->length = cut - cursor->offset;
        cursor->done = false;
    }
    cursor->count = static_cast<int32_t>((cursor->length + cs - 1) / cs);
}

}  // namespace

bool FindMissingRun(StorageEntry* entry, uint64_t offset, uint64_t length, ChunkRange* cursor) {
    *cursor = ChunkRange{offset, length, 0, false};
    PartialFileBase* file = entry->partialFile.get();
    if (!file) return false;
    file->SkipLocalChunks(cursor);
    if (entry->cacheSource) entry->cacheSource->SkipLocalChunks(cursor);
    file->MeasureMissingRun(cursor);
    if (entry->cacheSource) entry->cacheSource->MeasureMissingRun(cursor);
    file->AlignToChunks(cursor);
    cursor->done = cursor->offset + cursor->length >= offset + length || cursor->length == 0;
    return cursor->done;
}

bool DownloadRun(StorageEntry* entry, ChunkRange* cursor, SlotRun* out) {
    if (!entry->httpSource) return false;
    AlignRunToDigestBlocks(entry, cursor);
    const SlotRun run = TakeBuffers(cursor->count);
    if (run.Empty()) return false;
    if (run.Count() < cursor->count) {
        cursor->count = run.Count();
        cursor->length = std::min<uint64_t>(cursor->length, static_cast<uint64_t>(run.Count()) * entry->chunkSize);
        cursor->done = false;
    }
    if (!entry->httpSource->Read(ChunkBufferPool::Instance().SlotBuffer(run), cursor->offset, cursor->length)) {
        ChunkBufferPool::Instance().ReleaseSlots(run);
        return false;
    }
    *out = run;
    return true;
}

int32_t FetchForRequest(StorageEntry* entry, Streaming::StreamingRequest* request) {
    const uint64_t offset = request->Offset();
    const uint64_t length = request->Length();
    if (!entry || !entry->partialFile || offset > entry->size || length > entry->size - offset) return FETCH_FAILED;
    ChunkRange cursor;
    FindMissingRun(entry, offset, length, &cursor);
    if (cursor.length != 0) {
        SlotRun run;
        if (!DownloadRun(entry, &cursor, &run)) return FETCH_FAILED;
        QueueWriteWithStatistics(entry, request, run, cursor.offset, static_cast<int32_t>(cursor.length));
        ChunkBufferPool::Instance().ReleaseSlots(run);
    }
    return cursor.length == 0 || cursor.offset + cursor.length >= offset + length ? FETCH_DONE : FETCH_MORE;
}

ReadPiece ClassifyReadPiece(uint64_t offset, uint64_t length, const ChunkRange& missing, int32_t chunkSize) {
    ReadPiece piece{offset, length, PIECE_LOCAL};
    const uint64_t cs = static_cast<uint64_t>(chunkSize);
    if (missing.length == 0 || missing.offset + missing.length <= offset) return piece;
    if (missing.offset > offset) {
        piece.length = std::min(length, missing.offset - offset);
        return piece;
    }
    piece.length = std::min(length, missing.offset + missing.length - offset);
    if (offset % cs == 0 && piece.length >= cs) {
        piece.kind = PIECE_REMOTE_ALIGNED;
        piece.length = piece.length / cs * cs;
    } else {
        piece.kind = PIECE_REMOTE_UNALIGNED;
        piece.length = std::min(piece.length, (offset / cs + 1) * cs - offset);
    }
    return piece;
}

bool FetchAlignedPiece(StorageEntry* entry, void* destination, uint64_t offset, int32_t length) {
    if (!entry->httpSource || length <= 0) return false;
    if (!entry->httpSource->Read(destination, offset, static_cast<uint64_t>(length))) return false;
    ChunkBufferPool& pool = ChunkBufferPool::Instance();
    const int32_t chunks = (length + entry->chunkSize - 1) / entry->chunkSize;
    const SlotRun run = pool.AllocateRun(chunks);
    if (run.Empty()) {
        // No buffers: stored at once, under the lock every write takes.
        Lock::AutoLock hold(RegistryLock());
        if (entry->partialFile) entry->partialFile->WriteChunks(destination, offset, length);
        return true;
    }
    std::memcpy(pool.SlotBuffer(run), destination, static_cast<size_t>(length));
    QueueWrite(entry, nullptr, offset, length, run);
    pool.ReleaseSlots(run);
    return true;
}

bool FetchUnalignedPiece(StorageEntry* entry, void* destination, uint64_t offset, int32_t length) {
    if (!entry->httpSource || !entry->partialFile || length <= 0) return false;
    ChunkRange aligned{offset, static_cast<uint64_t>(length), 0, false};
    entry->partialFile->AlignToChunks(&aligned);
    if (offset + static_cast<uint64_t>(length) > aligned.offset + aligned.length) return false;
    const SlotRun run = TakeBuffers(aligned.count);
    if (run.Empty()) return false;
    ChunkBufferPool& pool = ChunkBufferPool::Instance();
    if (run.Count() < aligned.count ||
        !entry->httpSource->Read(pool.SlotBuffer(run), aligned.offset, aligned.length)) {
        pool.ReleaseSlots(run);
        return false;
    }
    std::memcpy(destination, pool.SlotBuffer(run) + (offset - aligned.offset), static_cast<size_t>(length));
    QueueWriteWithStatistics(entry, nullptr, run, aligned.offset, static_cast<int32_t>(aligned.length));
    pool.ReleaseSlots(run);
    return true;
}

}  // namespace Storage
}  // namespace Valdrex
