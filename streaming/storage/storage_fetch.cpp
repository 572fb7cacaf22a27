#include "streaming/storage/storage_fetch.h"

#include "core/util/run_control.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/fetch_job.h"
#include "streaming/storage/storage_registry.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

namespace Valdrex {
namespace Storage {

namespace {

constexpr int32_t kShortRunWaits = 4;
constexpr uint32_t kReleaseWaitMs = 50;

// A run of up to n buffers, waiting while the pool is exhausted; none once
// storage stops or the program quits. A run shorter than `useful` slots is
// taken only after a bounded wait for one that long: a run that ends inside
// a digest block pays for the whole block and keeps a piece of it.
SlotRun TakeBuffers(int32_t n, int32_t useful) {
    ChunkBufferPool& pool = ChunkBufferPool::Instance();
    useful = std::max(1, std::min(n, useful));
    for (int32_t waits = 0;; ++waits) {
        const int32_t least = waits < kShortRunWaits ? useful : 1;
        if (pool.WaitForFreeRun(least, kReleaseWaitMs)) {
            const SlotRun run = pool.AllocateBestRun(n);
            if (!run.Empty()) return run;
        }
        if (StorageStopRequested() || !IsStorageRunning() || RunControl::QuitRequested()) return {};
    }
}

// The digest block size of the entry's remote copy when runs can be cut on
// its boundaries (a whole number of chunks), else 0.
uint64_t DigestBlockBytes(StorageEntry* entry) {
    const Streaming::Manifests::TransportItem* transport =
        Streaming::GetManifestInfo()->GetFileTransport(entry->pathId);
    if (!transport || !entry->partialFile || transport->md5size <= 0 ||
        static_cast<uint64_t>(transport->md5size) % static_cast<uint64_t>(entry->chunkSize) != 0)
        return 0;
    return static_cast<uint64_t>(transport->md5size);
}

// The transport fetches and checks whole digest blocks of the remote copy,
// so a run of at most `maxChunks` chunks is made to end on a block
// boundary: grown over the missing chunks up to the end of its block (what
// the fetch pays for anyway is stored too), or, when that does not fit,
// cut back to the last boundary so that no block is fetched twice. A run
// with no boundary inside the limit keeps the limit.
void AlignRunToDigestBlocks(StorageEntry* entry, ChunkRange* cursor, int32_t maxChunks) {
    const uint64_t block = DigestBlockBytes(entry);
    const uint64_t cs = static_cast<uint64_t>(entry->chunkSize);
    if (block == 0 || cursor->length == 0 || maxChunks <= 0) return;
    PartialFileBase* file = entry->partialFile.get();
    const uint64_t limit = cursor->offset + static_cast<uint64_t>(maxChunks) * cs;
    const uint64_t end = cursor->offset + cursor->length;
    if (end <= limit) {
        const uint64_t blockEnd = std::min((end + block - 1) / block * block, entry->size);
        uint64_t grown = end;
        while (grown < blockEnd && grown < limit && !file->IsChunkPresent(static_cast<int64_t>(grown / cs)))
            grown = std::min(grown + cs, blockEnd);
        if (grown == blockEnd) {
            cursor->length = grown - cursor->offset;
        } else {
            const uint64_t cut = end / block * block;
            if (cut <= cursor->offset || cut >= end) return;
            cursor->length = cut - cursor->offset;
            cursor->done = false;
        }
    } else {
        const uint64_t cut = limit / block * block;
        cursor->length = (cut > cursor->offset ? cut : limit) - cursor->offset;
        cursor->done = false;
    }
    cursor->count = static_cast<int32_t>((cursor->length + cs - 1) / cs);
}

// Chunks from the cursor's start to the end of its first digest block: a
// shorter run would pay for a block it cannot keep.
int32_t UsefulRunChunks(StorageEntry* entry, const ChunkRange& cursor) {
    const uint64_t block = DigestBlockBytes(entry);
    if (block == 0) return 1;
    const uint64_t cs = static_cast<uint64_t>(entry->chunkSize);
    const uint64_t blockEnd = std::min((cursor.offset / block + 1) * block, entry->size);
    return static_cast<int32_t>((blockEnd - cursor.offset + cs - 1) / cs);
}

}  // namespace

bool FindMissingRun(StorageEntry* entry, uint64_t offset, uint64_t length, FetchCursor* cursor, uint64_t maxRun) {
    *cursor = FetchCursor{offset, length, 0, false};
    PartialFileBase* file = entry->partialFile.get();
    if (!file) return false;
    file->SkipLocalChunks(cursor);
    if (entry->cacheSource) entry->cacheSource->SkipLocalChunks(cursor);
    cursor->length = std::min(cursor->length, std::max<uint64_t>(maxRun, 1));
    file->MeasureMissingRun(cursor);
    if (entry->cacheSource) entry->cacheSource->MeasureMissingRun(cursor);
    file->AlignToChunks(cursor);
    cursor->done = cursor->offset + cursor->length >= offset + length || cursor->length == 0;
    return cursor->done;
}

namespace {

// A run of a request whose bytes are on their way into its pool buffers;
// without a request, a run read ahead of a sequential reader, kept for the
// next request whose range holds it.
struct RunInFlight {
    Streaming::StreamingRequest* request = nullptr;  // one reference held, or null
    uint32_t pathId = 0;
    ChunkRange cursor;
    SlotRun slots;
    std::unique_ptr<PendingRead> read;
    std::shared_ptr<FetchJob> job;  // awaits and checks the read
};

// The runs this thread has in flight, oldest first (a request's own and
// those read ahead of a reader): while the oldest is checked the younger
// ones arrive, and the fetch workers check the blocks of several at once.
// A digest block's hash takes longer than its transfer on loopback, so
// six runs (of one block each, with 1 MiB blocks: 6 of the pool's 8 MiB,
// the rest for the writes queued) keep the connection busy while the last
// ones are hashed; a run read ahead that finds no buffers at once is not
// started.
constexpr size_t kRunsInFlight = 6;
thread_local std::deque<RunInFlight> t_inFlight;

// Where this thread's search for the request's next run starts: before it
// every chunk of the range is local, queued for the request or in flight.
// Without it every step would walk the bitfield from the range's start,
// which for a large request costs more than the download. A run that fails
// moves it back; the last look of a request walks the whole range.
struct SearchStart {
    uint64_t request = 0;  // its serial
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t from = 0;
};
thread_local SearchStart t_search;

// A reader that asks for its file piece after piece (the update handler
// in 16 KiB steps) would wait for every run and leave the connection idle
// in between: when a request starts inside the stretch fetched for the
// previous request of its file, the runs after its range are asked for
// ahead (never more than the flight holds) and the next request takes
// them over. Answers whether the request goes on so; its later steps keep
// the answer of its first.
bool Continues(StorageEntry* entry, const Streaming::StreamingRequest* request) {
    Lock::AutoLock hold(RegistryLock());
    StorageEntry::Sequence& sequence = entry->sequence;
    if (sequence.request == request->Serial()) return sequence.continues;
    const uint64_t offset = request->Offset();
    sequence.continues = sequence.request != 0 && offset >= sequence.lastOffset && offset <= sequence.fetchedEnd;
    sequence.request = request->Serial();
    sequence.lastOffset = offset;
    return sequence.continues;
}

void NoteFetched(StorageEntry* entry, uint64_t end) {
    Lock::AutoLock hold(RegistryLock());
    entry->sequence.fetchedEnd = std::max(entry->sequence.fetchedEnd, end);
}

uint64_t SearchFrom(const Streaming::StreamingRequest* request) {
    if (t_search.request != request->Serial() || t_search.offset != request->Offset() ||
        t_search.length != request->Length())
        t_search = {request->Serial(), request->Offset(), request->Length(), request->Offset()};
    return t_search.from;
}

// Stops the run's transfer (waiting for its end), gives its buffers back
// and drops its reference of the request.
void DropRun(RunInFlight* run) {
    if (run->job) {
        run->read->Abandon();
        run->job->Await();
        run->job.reset();
    }
    run->read.reset();
    ChunkBufferPool::Instance().ReleaseSlots(run->slots);
    run->slots = {};
    if (run->request) run->request->Release();
    run->request = nullptr;
}

// The claimed stretch of the request that holds `position`: one of its
// queued writes or of its runs in flight; its end, or 0.
uint64_t ClaimedEndAt(const StorageEntry* entry, const Streaming::StreamingRequest* request, uint64_t position) {
    for (const WriteItem& item : entry->writeQueue)
        if (item.request == request && item.length > 0 && position >= item.offset &&
            position - item.offset < static_cast<uint64_t>(item.length))
            return item.offset + static_cast<uint64_t>(item.length);
    for (const RunInFlight& run : t_inFlight)
        if (run.request == request && run.cursor.length > 0 && position >= run.cursor.offset &&
            position - run.cursor.offset < run.cursor.length)
            return run.cursor.offset + run.cursor.length;
    return 0;
}

// Cuts the cursor before the first claimed stretch that starts inside it.
void CutBeforeClaimed(uint64_t claimed, StorageEntry* entry, ChunkRange* cursor) {
    if (claimed <= cursor->offset || claimed >= cursor->offset + cursor->length) return;
    cursor->length = claimed - cursor->offset;
    cursor->count = static_cast<int32_t>((cursor->length + entry->chunkSize - 1) / entry->chunkSize);
    cursor->done = false;
}

// Like FindMissingRun, but chunks waiting in the write queue for this same
// request, and the request's runs in flight, count as present: the
// request's next step starts while its last runs are still on their way,
// and fetching them again would pay for them twice. The request completes
// only after those writes (each holds a pending write of it); one that
// fails leaves its chunks missing and the request failed, as before; a run
// in flight that fails is looked for again once it has left the flight.
// Writes queued for others do not count, since nothing would tell this
// request when they land. Holds the registry lock, so that no item leaves
// the queue between the two looks.
void FindRunToFetch(StorageEntry* entry, const Streaming::StreamingRequest* request, uint64_t offset,
                    uint64_t length, uint64_t from, ChunkRange* cursor) {
    Lock::AutoLock hold(RegistryLock());
    const uint64_t end = offset + length;
    if (from >= end) {
        *cursor = ChunkRange{end, 0, 0, true};
        return;
    }
    // No run in flight is longer than a pool run.
    const uint64_t maxRun = static_cast<uint64_t>(ChunkBufferPool::kMaxRun) * static_cast<uint64_t>(entry->chunkSize);
    for (;;) {
        FindMissingRun(entry, from, end - from, cursor, maxRun);
        if (cursor->length == 0) return;
        const uint64_t claimedEnd = ClaimedEndAt(entry, request, cursor->offset);
        if (claimedEnd == 0) break;
        if (claimedEnd >= end) {
            *cursor = ChunkRange{end, 0, 0, true};
            return;
        }
        from = claimedEnd;
    }
    for (const WriteItem& item : entry->writeQueue)
        if (item.request == request) CutBeforeClaimed(item.offset, entry, cursor);
    for (const RunInFlight& run : t_inFlight)
        if (run.request == request) CutBeforeClaimed(run.cursor.offset, entry, cursor);
}

// The first missing run after the request's range and after every run in
// flight, cut to one digest block (one chunk without blocks, or `step`
// bytes when the reader's steps are longer), so that nothing becomes
// local long before a request asks for it; empty when there is none.
void FindRunAhead(StorageEntry* entry, uint64_t end, uint64_t step, ChunkRange* cursor) {
    const uint64_t cs = static_cast<uint64_t>(entry->chunkSize);
    for (const RunInFlight& run : t_inFlight)
        if (run.pathId == entry->pathId) end = std::max(end, run.cursor.offset + run.cursor.length);
    end = (end + cs - 1) / cs * cs;
    Lock::AutoLock hold(RegistryLock());
    if (end >= entry->size) {
        *cursor = ChunkRange{entry->size, 0, 0, true};
        return;
    }
    const uint64_t block = DigestBlockBytes(entry);
    const uint64_t unit = std::max(block != 0 ? block : cs, (step + cs - 1) / cs * cs);
    FindMissingRun(entry, end, entry->size - end, cursor, unit);
    if (cursor->length == 0) return;
    const uint64_t unitEnd = std::min((cursor->offset / unit + 1) * unit, entry->size);
    if (cursor->offset + cursor->length > unitEnd) {
        cursor->length = unitEnd - cursor->offset;
        cursor->count = static_cast<int32_t>((cursor->length + cs - 1) / cs);
        cursor->done = false;
    }
}

// Takes buffers for the cursor's chunks (shortened to what the pool has,
// on digest-block boundaries) and starts their download. Only the first
// run in flight waits for buffers; a later one is not started when they
// are not there at once.
bool StartRun(StorageEntry* entry, ChunkRange* cursor, bool mayWait, RunInFlight* out) {
    if (!entry->httpSource) return false;
    AlignRunToDigestBlocks(entry, cursor, ChunkBufferPool::kMaxRun);
    const int32_t useful = std::max(1, std::min(cursor->count, UsefulRunChunks(entry, *cursor)));
    SlotRun run;
    if (mayWait) {
        run = TakeBuffers(cursor->count, useful);
    } else {
        run = ChunkBufferPool::Instance().AllocateBestRun(cursor->count);
        if (!run.Empty() && run.Count() < useful) {
            ChunkBufferPool::Instance().ReleaseSlots(run);
            run = {};
        }
    }
    if (run.Empty()) return false;
    if (run.Count() < cursor->count) {
        cursor->count = run.Count();
        cursor->length = std::min<uint64_t>(cursor->length, static_cast<uint64_t>(run.Count()) * entry->chunkSize);
        cursor->done = false;
        AlignRunToDigestBlocks(entry, cursor, run.Count());
        if (cursor->count < run.Count()) {
            ChunkBufferPool::Instance().ReleaseSlots(
                SlotRun::Make(run.First() + cursor->count, run.Count() - cursor->count));
            run = SlotRun::Make(run.First(), cursor->count);
        }
    }
    out->cursor = *cursor;
    out->slots = run;
    out->read = entry->httpSource->StartScratchRead(ChunkBufferPool::Instance().SlotBuffer(run), cursor->offset,
                                                     cursor->length);
    out->job = std::make_shared<FetchJob>(out->read.get());
    out->job->Submit();
    return true;
}

}  // namespace

void AbandonFetches() {
    while (!t_inFlight.empty()) {
        DropRun(&t_inFlight.front());
        t_inFlight.pop_front();
    }
    t_search = {};
}

void DropRequestRuns(const Streaming::StreamingRequest* request) {
    bool dropped = false;
    for (auto it = t_inFlight.begin(); it != t_inFlight.end();) {
        if (!it->request || (request && it->request != request)) {
            ++it;
            continue;
        }
        DropRun(&*it);
        it = t_inFlight.erase(it);
        dropped = true;
    }
    if (dropped) t_search = {};
}

bool DownloadRun(StorageEntry* entry, FetchCursor* cursor, SlotRun* out) {
    RunInFlight run;
    if (!StartRun(entry, cursor, true, &run)) return false;
    if (!run.job->Await()) {
        DropRun(&run);
        return false;
    }
    run.job.reset();
    run.read.reset();
    *out = run.slots;
    return true;
}

namespace {

// The runs in flight for others: one read ahead that lies in the request's
// range is taken over by it, one read ahead after its start stays for the
// next requests, every other one goes.
void AdoptOrDrop(StorageEntry* entry, Streaming::StreamingRequest* request) {
    const uint64_t offset = request->Offset();
    const uint64_t end = offset + request->Length();
    for (auto it = t_inFlight.begin(); it != t_inFlight.end();) {
        if (it->request == request) {
            ++it;
            continue;
        }
        const ChunkRange& c = it->cursor;
        if (!it->request && entry && it->pathId == entry->pathId && c.offset < end && c.offset + c.length > offset) {
            request->AddRef();
            it->request = request;
            ++it;
            continue;
        }
        if (!it->request && entry && it->pathId == entry->pathId && c.offset >= offset) {
            ++it;
            continue;
        }
        DropRun(&*it);
        it = t_inFlight.erase(it);
    }
}

bool HasOwnRun(const Streaming::StreamingRequest* request) {
    for (const RunInFlight& run : t_inFlight)
        if (run.request == request) return true;
    return false;
}

// Drops the youngest run in flight that is not the request's; false when
// there is none.
bool DropYoungestOther(const Streaming::StreamingRequest* request) {
    for (auto it = t_inFlight.rbegin(); it != t_inFlight.rend(); ++it) {
        if (it->request == request) continue;
        DropRun(&*it);
        t_inFlight.erase(std::next(it).base());
        return true;
    }
    return false;
}

// Fills the flight with runs read ahead of a reader that goes on: after
// `end` and every run in flight, cut to `step`'s unit; none waits for
// buffers.
void ReadAhead(StorageEntry* entry, uint64_t end, uint64_t step) {
    while (t_inFlight.size() < kRunsInFlight) {
        ChunkRange cursor;
        FindRunAhead(entry, end, step, &cursor);
        RunInFlight run;
        if (cursor.length == 0 || !StartRun(entry, &cursor, false, &run)) return;
        run.pathId = entry->pathId;
        NoteFetched(entry, cursor.offset + cursor.length);
        t_inFlight.push_back(std::move(run));
    }
}

}  // namespace

int32_t FetchForRequest(StorageEntry* entry, Streaming::StreamingRequest* request) {
    AdoptOrDrop(entry, request);
    const uint64_t offset = request->Offset();
    const uint64_t length = request->Length();
    if (!entry || !entry->partialFile || offset > entry->size || length > entry->size - offset) {
        AbandonFetches();
        return FETCH_FAILED;
    }
    const bool continues = Continues(entry, request);
    // Fill the flight: the next runs' bytes come while the oldest is
    // checked; past the range's end, for a reader that goes on.
    for (;;) {
        ChunkRange cursor;
        FindRunToFetch(entry, request, offset, length, SearchFrom(request), &cursor);
        if (cursor.length == 0) {
            if (continues) ReadAhead(entry, offset + length, length);
            break;
        }
        const bool first = !HasOwnRun(request);
        // Runs read ahead of another stretch give way to the request's own
        // first one: a flight full of them would leave it nothing to await.
        if (t_inFlight.size() >= kRunsInFlight && (!first || !DropYoungestOther(request))) break;
        RunInFlight run;
        if (!StartRun(entry, &cursor, first, &run)) {
            if (first) return FETCH_FAILED;
            break;
        }
        t_search.from = cursor.offset + cursor.length;
        request->AddRef();
        run.request = request;
        run.pathId = entry->pathId;
        NoteFetched(entry, cursor.offset + cursor.length);
        t_inFlight.push_back(std::move(run));
    }
    auto own = std::find_if(t_inFlight.begin(), t_inFlight.end(),
                            [request](const RunInFlight& run) { return run.request == request; });
    if (own == t_inFlight.end()) {
        t_search = {};
        return FETCH_DONE;
    }
    // The oldest run is kept only when every one of its blocks matched.
    RunInFlight oldest = std::move(*own);
    t_inFlight.erase(own);
    const bool ok = oldest.job->Await();
    if (ok) {
        QueueWriteWithStatistics(entry, request, oldest.slots, oldest.cursor.offset,
                                 static_cast<int32_t>(oldest.cursor.length));
    } else {
        t_search.from = std::min(t_search.from, oldest.cursor.offset);
    }
    DropRun(&oldest);
    if (!ok) return FETCH_FAILED;
    if (HasOwnRun(request)) return FETCH_MORE;
    ChunkRange rest;
    FindRunToFetch(entry, request, offset, length, SearchFrom(request), &rest);
    if (rest.length == 0) FindRunToFetch(entry, request, offset, length, offset, &rest);
    if (rest.length == 0) {
        t_search = {};
        return FETCH_DONE;
    }
    t_search.from = std::min(t_search.from, rest.offset);
    return FETCH_MORE;
}

void ReadAheadAfter(StorageEntry* entry, const Streaming::StreamingRequest* request) {
    if (!entry || !entry->partialFile) return;
    uint64_t end = request->Offset() + request->Length();
    {
        Lock::AutoLock hold(RegistryLock());
        if (entry->sequence.request != request->Serial() || !entry->sequence.continues) return;
        // Its last run may reach past its range and still wait for the
        // disk: the search starts after everything fetched for the reader.
        end = std::max(end, entry->sequence.fetchedEnd);
    }
    ReadAhead(entry, end, request->Length());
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
    const SlotRun run = TakeBuffers(aligned.count, aligned.count);
    if (run.Empty()) return false;
    ChunkBufferPool& pool = ChunkBufferPool::Instance();
    if (run.Count() < aligned.count ||
        !entry->httpSource->ReadIntoScratch(pool.SlotBuffer(run), aligned.offset, aligned.length)) {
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
