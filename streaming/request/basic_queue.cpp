#include "streaming/request/basic_queue.h"

#include "core/util/run_control.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_fetch.h"

namespace Valdrex {
namespace Streaming {

BasicQueue& BasicQueue::Default() {
    static BasicQueue queue;
    return queue;
}

BasicQueue::~BasicQueue() {
    Stop();
    if (m_state) Lock::CloseEvent(m_state->wake);
}

bool BasicQueue::Start(bool paused) {
    Lock::AutoLock hold(m_mutex);
    if (!m_state) {
        m_state = std::make_unique<QueueState>();
        Lock::CreateEvent(m_state->wake);
    }
    if (!m_state->thread || !Thread::IsRunning(m_state->thread)) {
        if (m_state->thread) {
            Thread::Join(m_state->thread);
            Thread::Release(m_state->thread);
            m_state->thread = nullptr;
        }
        m_state->stop.store(false);
        if (!Thread::Create(&ThreadMain, this, &m_state->thread, "StreamingProcessThread")) {
            Lock::CloseEvent(m_state->wake);
            m_state.reset();
            return false;
        }
    }
    m_state->paused.store(paused);
    if (!paused) Lock::SignalEvent(m_state->wake);
    return true;
}

void BasicQueue::Stop() {
    Lock::AutoLock hold(m_mutex);
    if (!m_state) return;
    m_state->stop.store(true);
    Lock::SignalEvent(m_state->wake);
    if (m_state->thread) {
        Thread::Join(m_state->thread);
        Thread::Release(m_state->thread);
        m_state->thread = nullptr;
    }
    std::deque<StreamingRequest*> dropped;
    {
        std::lock_guard<std::mutex> state(m_state->mutex);
        dropped.swap(m_state->requests);
    }
    for (StreamingRequest* request : dropped) {
        request->Cancel();
        request->Release();
    }
}

void BasicQueue::Pause() {
    if (m_state) m_state->paused.store(true);
}

void BasicQueue::Resume() {
    if (!m_state) return;
    m_state->paused.store(false);
    Lock::SignalEvent(m_state->wake);
}

void BasicQueue::Drain() {
    if (!m_state) return;
    while (!IsEmpty() && !RunControl::QuitRequested()) {
        if (!ProcessFront()) RunControl::SleepMs(RunControl::ScaleMs(kRetryPauseMs));
    }
    Storage::AbandonFetches();
}

void BasicQueue::Enqueue(StreamingRequest* request) {
    if (!m_state || !request) return;
    request->AddRef();
    {
        std::lock_guard<std::mutex> state(m_state->mutex);
        m_state->requests.push_back(request);
    }
    if (!m_state->paused.load()) Lock::SignalEvent(m_state->wake);
}

void BasicQueue::OnLocalRequest(StreamingRequest* request) {
    request->AddRef();
    request->Release();
}

void BasicQueue::OnUnservedRequest(StreamingRequest* request) {
    request->AddRef();
    request->Release();
}

bool BasicQueue::IsEmpty() {
    if (!m_state) return true;
    std::lock_guard<std::mutex> state(m_state->mutex);
    return m_state->requests.empty();
}

StreamingRequest* BasicQueue::Front() {
    std::lock_guard<std::mutex> state(m_state->mutex);
    if (m_state->requests.empty()) return nullptr;
    StreamingRequest* front = m_state->requests.front();
    front->AddRef();
    return front;
}

bool BasicQueue::PopFront(StreamingRequest* request) {
    std::lock_guard<std::mutex> state(m_state->mutex);
    if (m_state->requests.empty() || m_state->requests.front() != request) return false;
    m_state->requests.pop_front();
    return true;
}

bool BasicQueue::ProcessFront() {
    StreamingRequest* front = m_state ? Front() : nullptr;
    if (!front) return true;
    bool result = true;
    if (front->Cancelled()) {
        Storage::AbandonFetches();
        if (PopFront(front)) front->Release();
    } else {
        switch (Storage::FetchForRequest(front->Entry(), front)) {
        case Storage::FETCH_FAILED:
            if (front->CountFetchFailure() >= kMaxFetchFailures) {
                // Given up: a waiter wakes with state 3 and the callback learns of failure.
                Storage::AbandonFetches();
                front->Cancel();
                if (PopFront(front)) front->Release();
                break;
            }
            front->SetState(REQUEST_FETCH_FAILED);
            front->Signal();
            result = false;
            break;
        case Storage::FETCH_MORE:
            break;
        default:
            // The queue's reference goes with the fetching's pending write;
            // only whoever pops the request completes it.
            if (PopFront(front)) front->CompleteWrite(false);
            break;
        }
    }
    front->Release();
    return result;
}

bool BasicQueue::WaitForWork() {
    QueueState& s = *m_state;
    if (s.stop.load()) return false;
    if (!s.paused.load() && !IsEmpty()) return true;
    for (;;) {
        const bool came = Lock::TimedWaitEvent(100, s.wake);
        if (s.stop.load()) return false;
        if (came && !s.paused.load()) break;
        if (!s.paused.load() && !IsEmpty()) break;
    }
    return !IsEmpty();
}

int32_t BasicQueue::ThreadMain(void* self) {
    auto* queue = static_cast<BasicQueue*>(self);
    QueueState& s = *queue->m_state;
    while (!s.stop.load()) {
        if (!queue->WaitForWork()) continue;
        if (!queue->ProcessFront()) {
            // A failing request is tried again, but not in a tight loop.
            for (uint32_t waited = 0; waited < kRetryPauseMs && !s.stop.load(); waited += 10)
                Lock::TimedWaitEvent(10, s.wake);
        }
    }
    Storage::AbandonFetches();
    return 0;
}

}  // namespace Streaming
}  // namespace Valdrex

