// The default request queue: requests are served strictly oldest first on
// one thread, the "StreamingProcessThread", each run by run until its range
// is covered; a step asks for the next run before it awaits and checks the
// last one, so two runs of the front request are in flight. A failed step signals the waiter
// (state 4) and the request stays at the front to be tried again after a
// short pause; after kMaxFetchFailures failed steps it is given up
// (cancelled and dropped, its callback told of failure), as a synchronous
// caller gives up after as many wake-ups, so that a request nobody waits
// for cannot block the queue for ever.
//
// Thread safety: the queue's mutex serialises Start, Stop and destruction;
// the state's mutex guards the deque only and is never held during a fetch.
// Drain may run fetch steps while the thread serves the same request; each
// request is popped once.
#pragma once

#include "core/lock/event.h"
#include "core/lock/mutex.h"
#include "core/thread/thread.h"
#include "streaming/request/request_queue.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace Valdrex {
namespace Streaming {

class BasicQueue : public IQueue {
public:
    // Pause after a failed fetch step before the same request is tried again.
    static constexpr uint32_t kRetryPauseMs = 100;
    // Failed fetch steps after which a request is given up.
    static constexpr int32_t kMaxFetchFailures = 4;

    BasicQueue() = default;
    ~BasicQueue() override;

    void Enqueue(StreamingRequest* request) override;
    void OnLocalRequest(StreamingRequest* request) override;
    void OnUnservedRequest(StreamingRequest* request) override;
    bool Start(bool paused) override;
    // Joins the thread and drops every queued request; a request dropped so
    // is cancelled, so that a waiter wakes and its callback learns of failure.
    void Stop() override;
    void Pause() override;
    void Resume() override;
    void Drain() override;

    bool IsEmpty();
    // True when the front request was finished or dropped (also when it was
    // given up), false when its fetch step failed.
    bool ProcessFront();

    // The process-wide default instance.
    static BasicQueue& Default();

private:
    struct QueueState {
        std::atomic<bool> stop{false};
        std::deque<StreamingRequest*> requests;
        std::atomic<bool> paused{false};
        Lock::Event wake;
        Thread::ThreadHandle* thread = nullptr;
        std::mutex mutex;
    };

    static int32_t ThreadMain(void* self);
    bool WaitForWork();
    StreamingRequest* Front();  // with a reference, or null
    bool IsFront(const StreamingRequest* request);
    bool PopFront(StreamingRequest* request);

    Lock::RMutex m_mutex;
    std::unique_ptr<QueueState> queueState;
};

}  // namespace Streaming
}  // namespace Valdrex
