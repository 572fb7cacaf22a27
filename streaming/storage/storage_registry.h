// The storage registry: the process-wide map from path id to StorageEntry,
// its recursive lock, and the "Streaming Storage Thread" that writes queued
// chunks into the partial files in batches of about 1 MiB, lowest path id
// first. Downloads never write themselves: they queue pool buffers here.
//
// Thread safety: the registry lock guards the map, every entry's write
// queue and every write to a partial file (the storage thread holds it for
// a whole batch; direct writes take it too). StartStorageThread and
// StopStorageThread are called from one thread.
#pragma once

#include "core/lock/mutex.h"
#include "streaming/storage/storage_entry.h"

#include <cstdint>

namespace Valdrex {
namespace Storage {

constexpr uint64_t kStorageBatchBytes = 1u << 20;
constexpr uint64_t kFlushBatchBytes = 10u << 20;

// Always true; starts the thread unless it runs.
bool StartStorageThread();
// Stops and awaits the thread; queued writes are dropped (their requests
// learn of a failed write). Entries still referenced leave the registry and
// go with their last release. Clears the saved partial-chunk counts.
void StopStorageThread();
bool IsStorageRunning();
bool StorageStopRequested();

Lock::RMutex& RegistryLock();

// The entry for `pathId` in `ref` (a held one is released first); with
// lookupOnly none is made. Null for id 0 or while storage is not running.
StorageEntry* AcquireStorageEntry(StorageEntryRef* ref, uint32_t pathId, bool lookupOnly);
// Drops one reference; the last removes the entry and destroys it.
void ReleaseStorageEntry(StorageEntry* entry);
bool IsPathIdStreamed(uint32_t pathId);

// The streaming layer's changes of an entry (under the registry lock).
void SetPartialFile(StorageEntry* entry, PartialFileBase* file, uint64_t size);
void ResetCacheSource(StorageEntry* entry);
void ResetHttpSource(StorageEntry* entry, uint32_t pathId, uint64_t fileSize);

// Forwarders: 0 or false without a partial file.
bool EntryIsRangeLocal(StorageEntry* entry, uint64_t offset, uint64_t length);
uint64_t EntryGetLocalAmount(StorageEntry* entry, uint64_t offset, uint64_t length);
bool EntrySetRangeRemote(StorageEntry* entry, uint64_t offset, uint64_t length);
bool IsWholeFileLocal(StorageEntry* entry);

// A pending counter: one up, or one down with `decrement`, under the
// registry lock; reaching 0 wakes the storage thread.
void AdjustPendingCount(int32_t* counter, bool decrement);
// Read under the registry lock, so it pairs with AdjustPendingCount.
bool IsPendingCountZero(const int32_t* counter);

void GetStorageTotals(uint64_t* local, uint64_t* total);
// Writes the entry's whole queue, then flushes its bitfield. True.
bool FlushStorageEntry(StorageEntry* entry);

// Queues `length` bytes from the run's buffers for writing at `offset`; the
// item holds its own use of the slots and a reference and pending write of
// the request (when there is one). True.
bool QueueWrite(StorageEntry* entry, Streaming::StreamingRequest* request, uint64_t offset, int32_t length,
                SlotRun slots);
// The same after counting the bytes in the download statistics.
bool QueueWriteWithStatistics(StorageEntry* entry, Streaming::StreamingRequest* request, SlotRun slots,
                              uint64_t offset, int32_t length);
// Writes queued items until the batch passes `limit` bytes; true when the
// queue is empty afterwards. Under the registry lock.
bool WriteBatch(StorageEntry* entry, uint64_t limit);

}  // namespace Storage
}  // namespace Valdrex
