/*
 * Carries a request from the first check of its range to the callback that learns the outcome.
 * Make sets the starting state and the pending count; CompleteWrite lowers that count, and the
 * call that reaches zero checks the range again and wakes the waiter. The attached callback is
 * released later, with the request's last reference.
 */
#include "streaming/request/streaming_request.h"

#include "core/util/run_control.h"
#include "streaming/storage/storage_registry.h"

namespace Valdrex {
namespace Streaming {

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}

StreamingRequest::StreamingRequest(uint64_t offset, uint64_t length)
    : m_serial(g_nextSerial.fetch_add(1)), m_offset(offset), m_length(length) {
    Lock::CreateEvent(m_event);
}

StreamingRequest::~StreamingRequest() {
    if (CompletionCallback* callback = m_callback.exchange(nullptr)) {
        // The mark must come before the release, which may run OnComplete and so delete the
        // callback.
        if (m_state.load() != REQUEST_LOCAL) callback->MarkFailed();
        callback->Release();
    }
    m_source.reset();
    Lock::CloseEvent(m_event);
}

StreamingRequest* StreamingRequest::Make(uint32_t pathId, uint64_t offset, uint64_t length) {
    auto* request = new StreamingRequest(offset, length);
    Storage::StorageEntry* entry = Storage::AcquireStorageEntry(&request->m_entry, pathId, true);
    int32_t state;
    if (!entry) {
        state = REQUEST_FETCH_FAILED;
    } else if (!entry->partialFile) {
        state = REQUEST_NEEDS_DOWNLOAD;
    } else {
        state = entry->partialFile->IsRangeLocal(offset, length) ? REQUEST_LOCAL : REQUEST_NEEDS_DOWNLOAD;
    }
    request->m_state.store(state);
    // The 1 stands for the fetching itself, so that writes finishing early cannot signal before
    // the fetch has ended.
    request->pendingWrites.store(state == REQUEST_NEEDS_DOWNLOAD ? 1 : 0);
    return request;
}

void StreamingRequest::Release() {
    if (--m_refCount == 0) delete this;
}

void StreamingRequest::SetCallback(CompletionCallback* callback) {
    // Counted before the exchange, so that attaching the same callback again cannot bring its
    // count to zero.
    if (callback) callback->AddRef();
    if (CompletionCallback* previous = m_callback.exchange(callback)) {
        previous->MarkFailed();
        previous->Release();
    }
}

void StreamingRequest::SetSource(Storage::StorageSource* source) { m_source.reset(source); }

void StreamingRequest::CompleteWrite(bool failed) {
    if (failed) m_state.store(REQUEST_WRITE_FAILED);
    if (--pendingWrites == 0) {
        Storage::StorageEntry* entry = m_entry.get();
        // A failed write does not settle the outcome: when the range is present all the same,
        // state 5 becomes 1 here.
        if (entry && entry->partialFile && entry->partialFile->IsRangeLocal(m_offset, m_length) &&
            m_state.load() != REQUEST_CANCELLED)
            m_state.store(REQUEST_LOCAL);
        Lock::SignalEvent(m_event);
    }
    // May delete the request, so no member may be touched after it.
    Release();
}

int32_t StreamingRequest::Wait(uint32_t timeoutMs) {
    return RunControl::WaitForEvent(m_event, timeoutMs) == RunControl::WaitEnd::kDone ? m_state.load() : 0;
}

void StreamingRequest::Cancel() {
    m_cancelled.store(true);
    m_state.store(REQUEST_CANCELLED);
    Lock::SignalEvent(m_event);
}

}  // namespace Streaming
}  // namespace Valdrex
