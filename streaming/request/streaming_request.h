// A request that a byte range of a streamed file become local, served by a
// request queue (basic_queue.h). Counted: held by its maker, by the queue
// while queued and by every chunk write queued for it.
//
// States: 1 local, 2 needs download, 3 cancelled or given up, 4 the last
// fetch failed (retried), 5 a storage write failed. A request whose range is
// present when its last pending write completes ends in state 1.
//
// Thread safety: counts and state are atomic; the event wakes a waiter.
#pragma once

#include "core/lock/event.h"
#include "streaming/partial/storage_source.h"
#include "streaming/request/completion_callback.h"
#include "streaming/storage/storage_entry.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Valdrex {
namespace Streaming {

enum RequestState : int32_t {
    REQUEST_NEW = 0,
    REQUEST_LOCAL = 1,
    REQUEST_NEEDS_DOWNLOAD = 2,
    REQUEST_CANCELLED = 3,
    REQUEST_FETCH_FAILED = 4,
    REQUEST_WRITE_FAILED = 5,
};

class StreamingRequest {
public:
    // The entry is looked up (never made) for `pathId`; state 4 without one,
    // 2 without a partial file or with part of the range missing, else 1.
    // The maker holds the one reference.
    static StreamingRequest* Make(uint32_t pathId, uint64_t offset, uint64_t length);

    void AddRef() { ++m_refCount; }
    // The last release destroys the request and tells its callback whether
    // it ended in state 1.
    void Release();

    // A callback already attached is told of failure and released.
    void SetCallback(CompletionCallback* callback);
    void SetSource(Storage::StorageSource* source);
    // One pending write done (the fetching counts as one); at none left the
    // state becomes 1 when the range is present and the event is signalled.
    // Gives back one reference.
    void CompleteWrite(bool failed);
    void AddPendingWrite() { ++pendingWrites; }
    // The state when the event came within `timeoutMs`, else 0 (also at
    // once at a quit).
    int32_t Wait(uint32_t timeoutMs);
    void Signal() { Lock::SignalEvent(m_event); }
    void Cancel();

    int32_t State() const { return m_state.load(); }
    void SetState(int32_t state) { m_state.store(state); }
    bool Cancelled() const { return m_cancelled.load(); }
    // Counts one failed fetch step; answers how many have failed so far.
    int32_t CountFetchFailure() { return ++m_fetchFailures; }
    Storage::StorageEntry* Entry() const { return m_entry.get(); }
    // Unique for the process's life: unlike the address, never shared with
    // a request made after this one is gone.
    uint64_t Serial() const { return m_serial; }
    uint64_t Offset() const { return m_offset; }
    uint64_t Length() const { return m_length; }
    int32_t userValue = 0;

private:
    StreamingRequest(uint64_t offset, uint64_t length);
    ~StreamingRequest();

    Storage::StorageEntryRef m_entry;
    const uint64_t m_serial;
    const uint64_t m_offset;
    const uint64_t m_length;
    Lock::Event m_event;
    std::atomic<int32_t> m_state{REQUEST_NEW};
    std::atomic<bool> m_cancelled{false};
    std::atomic<CompletionCallback*> m_callback{nullptr};
    std::unique_ptr<Storage::StorageSource> m_source;
    std::atomic<int32_t> m_refCount{1};
    std::atomic<int32_t> pendingWrites{0};
    std::atomic<int32_t> m_fetchFailures{0};
};

// The request's state when its event came within `milliseconds` (a negative
// time-out waits not at all), else 0.
inline int32_t WaitRequest(StreamingRequest* request, int32_t milliseconds) {
    return request->Wait(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0);
}
// Marks the request cancelled (state 3) and wakes its waiter.
inline void CancelRequest(StreamingRequest* request) { request->Cancel(); }

}  // namespace Streaming
}  // namespace Valdrex
