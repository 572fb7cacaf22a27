/*
 * Runs queued jobs one by one on a worker thread and winds that thread up at destruction. Enqueue
 * only pushes, Run pops and executes, and the destructor steers Run through two flags: m_running
 * off means finish the queue, m_abandoned on means drop it. Each flag is set before the queue's
 * event is signalled, so the woken worker sees it.
 */
#include "analytics/request/event_processor.h"

#include "analytics/request/analytics_request.h"
#include "analytics/request/processor_log.h"
#include "log/log_statement.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <exception>

namespace hcq {
namespace analytics {

AnalyticsEventProcessor::AnalyticsEventProcessor(const TransferLimits& limits)
    : m_limits(limits), m_canceller(boost::make_shared<TransferCanceller>()) {
    if (!Valdrex::Thread::Create(&AnalyticsEventProcessor::WorkerMain, this, &m_thread, "Analytics")) {
        m_thread = nullptr;
    }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (m_thread == nullptr) return;
    m_running.exchange(false);
    Valdrex::Lock::SignalEvent(m_queue.GetEvent());
    bool drained = false;
    {
        std::unique_lock<std::mutex> lock(m_doneMutex);
        drained = m_doneSignal.wait_for(lock, std::chrono::milliseconds(m_limits.shutdownDrainMs),
                                        [this] { return m_done; });
    }
    if (!drained) {
        // The intake is too slow or silent: what is left is dropped.
        m_abandoned.store(true);
        // The flag above comes first, so that a worker released from the cut-short transfer does
        // not start the next job.
        m_canceller->Cancel();
        Valdrex::Lock::SignalEvent(m_queue.GetEvent());
    }
    Valdrex::Thread::Join(m_thread);
    Valdrex::Thread::Release(m_thread);
    m_thread = nullptr;
    if (m_dropped.load() != 0) {
        HCY_LOG(ProcessorLog(), hcy::log::LEVEL_WARNING)
            << "Analytics shutdown dropped " << m_dropped.load() << " queued reports";
    }
}

void AnalyticsEventProcessor::Enqueue(const Job& job) { m_queue.Push(job); }

// The requests made here share one canceller, so a single Cancel reaches the transfer in flight.
boost::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, int32_t method) {
    return boost::make_shared<http::AnalyticsRequest>(url, method, m_limits, m_canceller);
}

int32_t AnalyticsEventProcessor::WorkerMain(void* self) {
    static_cast<AnalyticsEventProcessor*>(self)->Run();
    return 0;
}

void AnalyticsEventProcessor::Run() {
    while (true) {
        Job job;
        if (m_abandoned.load()) {
            while (m_queue.TryPop(job)) m_dropped.fetch_add(1);
            break;
        }
        // Taking a job comes before looking at m_running, so after a stop the queue is still
        // worked off.
        if (!m_queue.TryPop(job)) {
            if (!m_running.load()) break;
            // Returns without a job when woken to an empty queue.
            if (!m_queue.BlockingPop(job)) continue;
        }
        // Looked at again because the shutdown may have given up while BlockingPop waited; the job
        // in hand then counts as dropped.
        if (m_abandoned.load()) {
            m_dropped.fetch_add(1);
            continue;
        }
        try {
            job();
        } catch (const std::exception& e) {
            HCY_LOG(ProcessorLog(), hcy::log::LEVEL_ERROR) << "Analytics job failed - " << e.what();
        } catch (...) {
            HCY_LOG(ProcessorLog(), hcy::log::LEVEL_ERROR) << "Analytics job failed";
        }
    }
    {
        // Set under the mutex, so the destructor cannot miss the signal between testing m_done and
        // going to sleep.
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_done = true;
    }
    m_doneSignal.notify_all();
}

}  // namespace analytics
}  // namespace hcq
