/*
 * Queues downloaded chunks per path id and writes them into partial files on one detached thread.
 * QueueWrite reserves the pool slots, takes a reference on the request and signals the event; the
 * woken thread calls WriteBatch, which writes, releases the slots and completes the request. Start
 * and stop are serialised by a mutex of their own, while the recursive registry lock covers the
 * map and the queues, so functions that hold it can call each other. An entry lives until its last
 * reference is released, even after StopStorageThread has emptied the map.
 */
#include "streaming/storage/storage_registry.h"

#include "core/lock/event.h"
#include "core/thread/thread.h"
#include "streaming/api/download_statistics.h"
#include "streaming/partial/chunk_size.h"
#include "streaming/partial/partial_chunk_tracker.h"
#include "streaming/request/streaming_request.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace Valdrex {
namespace Storage {

namespace {

// startGuard is separate from lock because StopStorageThread holds it while it waits for the
// thread, and the thread may need lock to finish its round. threadExited starts out true since no
// thread runs yet.
struct Registry {
    Lock::RMutex lock;
    std::map<uint32_t, StorageEntry*> entries;
    Lock::Event event;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> threadExited{true};
    std::mutex startGuard;
    std::atomic<bool> started{false};
};

// Allocated once and never freed, so the detached thread and late releases can still use it while
// static objects are destroyed.
Registry& R() {
    static Registry* registry = new Registry;
    return *registry;
}

// Flushes the bitfields whose bits are due; answers in how many ms the next
// ones will be (kNoFlushDue: none wait).
uint32_t FlushDueBitfields() {
    Registry& r = R();
    Lock::AutoLock hold(r.lock);
    uint32_t next = PartialFileBase::kNoFlushDue;
    for (auto& [id, entry] : r.entries)
        if (entry->partialFile) next = std::min(next, entry->partialFile->FlushBitfieldWhenDue());
    return next;
}

int32_t StorageThreadMain(void*) {
    Registry& r = R();
    // While bits wait for their flush, the thread wakes for it although no
    // chunk comes (a stalled download, a reader that went away).
    uint32_t flushInMs = PartialFileBase::kNoFlushDue;
    while (!r.stopRequested.load()) {
        if (flushInMs == PartialFileBase::kNoFlushDue) Lock::WaitEvent(r.event);
        else Lock::TimedWaitEvent(flushInMs, r.event);
        if (r.stopRequested.load()) break;
        bool found;
        do {
            found = false;
            Lock::AutoLock hold(r.lock);
            if (r.stopRequested.load()) break;
            for (auto& [id, entry] : r.entries) {
                if (entry->writeQueue.empty()) continue;
                WriteBatch(entry, kStorageBatchBytes);
                found = true;
                // The batch may have released the entry and erased it from the map, so the
                // iterator is not advanced; the search starts over from the lowest id.
                break;
            }
        } while (found && !r.stopRequested.load());
        flushInMs = FlushDueBitfields();
    }
    // Must stay the thread's last use of the registry: StopStorageThread closes the event once it
    // sees this.
    r.threadExited.store(true);
    return 0;
}

}  // namespace

Lock::RMutex& RegistryLock() { return R().lock; }

bool StartStorageThread() {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.startGuard);
    if (r.started.load()) return true;
    Lock::CreateEvent(r.event);
    r.stopRequested.store(false);
    // Cleared before the start, since the new thread sets it itself when it ends; a later store
    // could hide that and leave StopStorageThread waiting forever.
    r.threadExited.store(false);
    if (!Thread::StartDetached(&StorageThreadMain, nullptr, "Streaming Storage Thread")) {
        r.threadExited.store(true);
        Lock::CloseEvent(r.event);
        return false;
    }
    r.started.store(true);
    return true;
}

void StopStorageThread() {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.startGuard);
    if (!r.started.load()) return;
    r.stopRequested.store(true);
    Lock::SignalEvent(r.event);
    while (!r.threadExited.load()) Thread::Sleep(1);
    Lock::CloseEvent(r.event);
    ClearSavedChunkCounts();
    std::map<uint32_t, StorageEntry*> orphans;
    {
        Lock::AutoLock hold(r.lock);
        orphans.swap(r.entries);
        // Queued chunks are not written: drop them now, so their slots and
        // requests are free although the entries live on in their holders.
        for (auto& [id, entry] : orphans) {
            // Moved out first: CompleteWrite may drop the entry's last reference and destroy it,
            // and the loop must not walk a queue inside it.
            std::deque<WriteItem> dropped;
            dropped.swap(entry->writeQueue);
            for (WriteItem& item : dropped) {
                ChunkBufferPool::Instance().ReleaseSlots(item.slots);
                if (item.request) item.request->CompleteWrite(true);
            }
        }
    }
    r.started.store(false);
}

bool IsStorageRunning() { return R().started.load(); }
bool StorageStopRequested() { return R().stopRequested.load(); }

StorageEntry* AcquireStorageEntry(StorageEntryRef* ref, uint32_t pathId, bool lookupOnly) {
    Registry& r = R();
    StorageEntry* entry = nullptr;
    if (pathId != 0 && IsStorageRunning() && !r.stopRequested.load()) {
        Lock::AutoLock hold(r.lock);
        // Checked again under the lock: StopStorageThread sets the flag before it swaps the map
        // out under this lock, so no entry joins a map already emptied.
        if (IsStorageRunning() && !r.stopRequested.load()) {
            auto found = r.entries.find(pathId);
            if (found != r.entries.end()) {
                entry = found->second;
                ++entry->refCount;
            } else if (!lookupOnly) {
                entry = new StorageEntry(pathId, GetStreamingChunkSize());
                r.entries[pathId] = entry;
            }
        }
    }
    // Comes after the new reference is counted: if ref already holds this entry, its count goes 1,
    // 2, 1 instead of reaching 0, which would destroy it.
    ref->Reset();
    ref->m_entry = entry;
    ref->m_pathId = entry ? pathId : 0;
    return entry;
}

void ReleaseStorageEntry(StorageEntry* entry) {
    if (!entry) return;
    Registry& r = R();
    Lock::AutoLock hold(r.lock);
    if (--entry->refCount != 0) return;
    auto found = r.entries.find(entry->pathId);
    // After a stop and restart the map may hold a newer entry under this id, or none; only this
    // very entry is erased.
    if (found != r.entries.end() && found->second == entry) r.entries.erase(found);
    delete entry;
}

bool IsPathIdStreamed(uint32_t pathId) {
    if (!IsStorageRunning()) return false;
    Lock::AutoLock hold(R().lock);
    return R().entries.count(pathId) != 0;
}

void SetPartialFile(StorageEntry* entry, PartialFileBase* file, uint64_t size) {
    Lock::AutoLock hold(R().lock);
    entry->size = size;
    // The entry owns the file. Resetting to the pointer it already holds would destroy the file
    // still in use, so only the size changes then.
    if (entry->partialFile.get() != file) entry->partialFile.reset(file);
}

void ResetCacheSource(StorageEntry* entry) {
    Lock::AutoLock hold(R().lock);
    entry->cacheSource = std::make_unique<CacheSource>();
}

void ResetHttpSource(StorageEntry* entry, uint32_t pathId, uint64_t fileSize) {
    Lock::AutoLock hold(R().lock);
    entry->httpSource = std::make_unique<HttpSource>(pathId, fileSize);
}

bool EntryIsRangeLocal(StorageEntry* entry, uint64_t offset, uint64_t length) {
    return entry && entry->partialFile && entry->partialFile->IsRangeLocal(offset, length);
}

uint64_t EntryGetLocalAmount(StorageEntry* entry, uint64_t offset, uint64_t length) {
    return entry && entry->partialFile ? entry->partialFile->GetLocalAmount(offset, length) : 0;
}

bool EntrySetRangeRemote(StorageEntry* entry, uint64_t offset, uint64_t length) {
    if (!entry || !entry->partialFile) return false;
    Lock::AutoLock hold(R().lock);
    return entry->partialFile->SetRangeRemote(offset, length);
}

bool IsWholeFileLocal(StorageEntry* entry) { return entry && EntryIsRangeLocal(entry, 0, entry->size); }

void AdjustPendingCount(int32_t* counter, bool decrement) {
    Registry& r = R();
    Lock::AutoLock hold(r.lock);
    *counter += decrement ? -1 : 1;
    if (*counter == 0) Lock::SignalEvent(r.event);
}

bool IsPendingCountZero(const int32_t* counter) {
    Lock::AutoLock hold(R().lock);
    return *counter == 0;
}

// Adds to the caller's values without clearing them, so they need a start value; either pointer
// may be null. Entries without a partial file count in neither sum.
void GetStorageTotals(uint64_t* local, uint64_t* total) {
    Lock::AutoLock hold(R().lock);
    for (auto& [id, entry] : R().entries) {
        if (!entry->partialFile) continue;
        if (total) *total += entry->size;
        if (local) *local += entry->partialFile->GetLocalSize();
    }
}

bool FlushStorageEntry(StorageEntry* entry) {
    Lock::AutoLock hold(R().lock);
    // The lock is held throughout, so no other thread can queue in between. 25 MiB in items of 1
    // MiB go out as 11, 11 and 3 MiB, because a batch stops only once it exceeds its limit.
    while (!WriteBatch(entry, kFlushBatchBytes)) {
    }
    if (entry->partialFile) entry->partialFile->FlushBitfield();
    return true;
}

bool QueueWrite(StorageEntry* entry, Streaming::StreamingRequest* request, uint64_t offset, int32_t length,
                SlotRun slots) {
    Registry& r = R();
    Lock::AutoLock hold(r.lock);
    if (request) {
        request->AddRef();
        request->AddPendingWrite();
    }
    WriteItem item;
    item.request = request;
    // WriteBatch or StopStorageThread gives this reservation back, whatever becomes of the write.
    item.slots = ChunkBufferPool::Instance().ReserveSlots(slots, length);
    item.offset = offset;
    item.length = length;
    entry->writeQueue.push_back(item);
    Lock::SignalEvent(r.event);
    return true;
}

bool QueueWriteWithStatistics(StorageEntry* entry, Streaming::StreamingRequest* request, SlotRun slots,
                              uint64_t offset, int32_t length) {
    Lock::AutoLock hold(R().lock);
    Streaming::RecordDownloadedBytes(static_cast<uint64_t>(length));
    return QueueWrite(entry, request, offset, length, slots);
}

bool WriteBatch(StorageEntry* entry, uint64_t limit) {
    Lock::AutoLock hold(R().lock);
    // A completed request may drop the entry's last other reference.
    ++entry->refCount;
    ChunkBufferPool& pool = ChunkBufferPool::Instance();
    uint64_t total = 0;
    while (!entry->writeQueue.empty()) {
        WriteItem item = entry->writeQueue.front();
        entry->writeQueue.pop_front();
        // Without a partial file the write counts as failed, yet the slots are released and the
        // request completed all the same.
        const bool ok =
            entry->partialFile && entry->partialFile->WriteChunks(pool.SlotBuffer(item.slots), item.offset, item.length);
        total += static_cast<uint64_t>(item.length);
        pool.ReleaseSlots(item.slots);
        if (item.request) item.request->CompleteWrite(!ok);
        if (total > limit) break;
    }
    // Read before the release, which may destroy the entry.
    const bool empty = entry->writeQueue.empty();
    ReleaseStorageEntry(entry);
    return empty;
}

}  // namespace Storage
}  // namespace Valdrex
