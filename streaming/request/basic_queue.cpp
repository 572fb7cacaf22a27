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
    if (queueState) Lock::CloseEvent(queueState->wake);
}

bool BasicQueue::Start(bool paused) {
    Lock::AutoLock hold(m_mutex);
    if (!queueState) {
        queueState = std::make_unique<QueueState>();
        Lock::CreateEvent(queueState->wake);
    }
    if (!queueState->thread || !Thread::IsRunning(queueState->thread)) {
        if (queueState->thread) {
            Thread::Join(queueState->thread);
            Thread::Release(queueState->thread);
            queueState->thread = nullptr;
        }
        queueState->stop.store(false);
        if (!Thread::Create(&ThreadMain, this, &queueState->thread, "StreamingProcessThread")) {
            Lock::CloseEvent(queueState->wake);
            queueState.reset();
            return false;
        }
    }
    queueState->paused.store(paused);
    if (!paused) Lock::SignalEvent(queueState->wake);
    return true;
}

void BasicQueue::Stop() {
    Lock::AutoLock hold(m_mutex);
    if (!queueState) return;
    queueState->stop.store(true);
    Lock::SignalEvent(queueState->wake);
    if (queueState->thread) {
        Thread::Join(queueState->thread);
        Thread::Release(queueState->thread);
        queueState->thread = nullptr;
    }
    std::deque<StreamingRequest*> dropped;
    {
        std::lock_guard<std::mutex> state(queueState->mutex);
        dropped.swap(queueState->requests);
    }
    for (StreamingRequest* request : dropped) {
        CancelRequest(request);
        request->Release();
    }
}

void BasicQueue::Pause() {
    if (queueState) queueState->paused.store(true);
}

void BasicQueue::Resume() {
    if (!queueState) return;
    queueState->paused.store(false);
    Lock::SignalEvent(queueState->wake);
}

void BasicQueue::Drain() {
    if (!queueState) return;
    while (!IsEmpty() && !RunControl::QuitRequested()) {
        if (!ProcessFront()) RunControl::SleepMs(RunControl::ScaleMs(kRetryPauseMs));
    }
    Storage::AbandonFetches();
}

void BasicQueue::Enqueue(StreamingRequest* request) {
    if (!queueState || !request) return;
    request->AddRef();
    {
        std::lock_guard<std::mutex> state(queueState->mutex);
        queueState->requests.push_back(request);
    }
    if (!queueState->paused.load()) Lock::SignalEvent(queueState->wake);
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
    if (!queueState) return true;
    std::lock_guard<std::mutex> state(queueState->mutex);
    return queueState->requests.empty();
}

StreamingRequest* BasicQueue::Front() {
    std::lock_guard<std::mutex> state(queueState->mutex);
    if (queueState->requests.empty()) return nullptr;
    StreamingRequest* front = queueState->requests.front();
    front->AddRef();
    return front;
}

bool BasicQueue::IsFront(const StreamingRequest* request) {
    std::lock_guard<std::mutex> state(queueState->mutex);
    return !queueState->requests.empty() && queueState->requests.front() == request;
}

bool BasicQueue::PopFront(StreamingRequest* request) {
    std::lock_guard<std::mutex> state(queueState->mutex);
    if (queueState->requests.empty() || queueState->requests.front() != request) return false;
    queueState->requests.pop_front();
    return true;
}

bool BasicQueue::ProcessFront() {
    StreamingRequest* front = queueState ? Front() : nullptr;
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
                CancelRequest(front);
                if (PopFront(front)) front->Release();
                break;
            }
            front->SetState(REQUEST_FETCH_FAILED);
            front->Signal();
            result = false;
            break;
        case Storage::FETCH_MORE:
            // Drain finished it meanwhile: the runs this thread still has
            // of it would hold it (and its callback) until the thread
            // serves again.
            if (!IsFront(front)) Storage::DropRequestRuns(front);
            break;
        default:
            // The queue's reference goes with the fetching's pending write;
            // only whoever pops the request completes it. The runs after it
            // are asked for once its caller can go on.
            if (PopFront(front)) {
                front->CompleteWrite(false);
                Storage::ReadAheadAfter(front->Entry(), front);
            }
            break;
        }
    }
    front->Release();
    return result;
}

bool BasicQueue::WaitForWork() {
    QueueState& s = *queueState;
    if (s.stop.load()) return false;
    if (!s.paused.load() && !IsEmpty()) return true;
    // Nothing queued: runs still in flight for a request are of one that
    // Drain finished, which they keep from completing while this waits.
    if (IsEmpty()) Storage::DropRequestRuns(nullptr);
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
    QueueState& s = *queue->queueState;
    while (!s.stop.load()) {
        if (!queue->WaitForWork()) continue;
        if (!queue->ProcessFront()) {
            // A failing request is tried again, but not in a tight loop,
            // after a quit too; Stop (which signals the event, left for
            // WaitForWork) ends the pause.
            const auto stopped = [&s] { return s.stop.load(); };
            std::unique_lock<std::mutex> hold(s.wake.mutex);
            RunControl::WaitUntil(hold, s.wake.signalled, RunControl::DeadlineIn(kRetryPauseMs), stopped, stopped);
        }
    }
    Storage::AbandonFetches();
    return 0;
}

}  // namespace Streaming
}  // namespace Valdrex

