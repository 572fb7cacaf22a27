// The "Analytics" worker: runs the jobs that sinks queue (each one sends a
// request), one at a time in queue order, so that no reporting thread waits
// for the network. It lives as long as the analytics manager.
//
// Ending it: the destructor lets the worker run what is still queued, but
// waits at most the drain bound of its limits; after that the jobs still
// queued are dropped and the transfer in flight is cut short, so the
// destructor returns soon after the bound even when the intake never
// answers.
#pragma once

#include "analytics/request/request_processor.h"
#include "analytics/request/transfer_canceller.h"
#include "analytics/request/transfer_limits.h"
#include "core/thread/thread.h"
#include "core/util/queue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace hcq {
namespace analytics {

class AnalyticsEventProcessor : public RequestProcessor {
public:
    // Starts the worker thread. When the thread cannot be made, jobs are
    // queued but never run.
    explicit AnalyticsEventProcessor(const TransferLimits& limits = {});
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Enqueue(const Job& job) override;
    // A request bound by the limits and cut short by the shutdown.
    boost::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override;

    bool HasWorker() const { return m_thread != nullptr; }

private:
    static int32_t WorkerMain(void* self);
    void Run();

    TransferLimits m_limits;
    Valdrex::Util::BlockingQueue<Job> m_queue;
    Valdrex::Thread::ThreadHandle* m_thread = nullptr;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_abandoned{false};
    std::atomic<size_t> m_dropped{0};
    boost::shared_ptr<TransferCanceller> m_canceller;
    std::mutex m_doneMutex;
    std::condition_variable m_doneSignal;
    bool m_done = false;
};

}  // namespace analytics
}  // namespace hcq
