/*
 * Passes a job from the fetching thread to a worker and its outcome back. Submit marks and queues
 * the job, a worker takes the oldest one and runs it, and Await sleeps until it is done. The queue
 * and the job have a lock each, and neither is held while a read finishes.
 */
#include "streaming/storage/fetch_workers.h"

#include "core/thread/thread.h"

#include <unistd.h>

#include <algorithm>

namespace Valdrex {
namespace Storage {

bool FetchJob::Await() {
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        if (m_done) return m_ok;
        if (m_submitted) {
            m_doneSignal.wait(hold, [this] { return m_done; });
            return m_ok;
        }
    }
    Run();
    return m_ok;
}

void FetchJob::Run() {
    const bool ok = m_read->Finish();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_ok = ok;
    m_done = true;
    m_doneSignal.notify_all();
}

FetchWorkers& FetchWorkers::Instance() {
    static FetchWorkers* workers = new FetchWorkers;  // used until the process ends
    return *workers;
}

FetchWorkers::FetchWorkers() : m_process(static_cast<int>(getpid())) {
    // One core stays for receiving and one for the fetching thread's work.
    const int32_t wanted = std::clamp(Thread::GetCpuCount() - 1, 0, 2);
    // One CPU gives no worker, two give one, three or more give two; only threads that started are
    // counted.
    for (int32_t i = 0; i < wanted; ++i)
        if (Thread::StartDetached(&WorkerMain, this, "Streaming Fetch Worker")) ++m_count;
}

bool FetchWorkers::Submit(const std::shared_ptr<FetchJob>& job) {
    // Threads do not survive a fork, so a job queued in the child would never run; false leaves it
    // to Await.
    if (m_count == 0 || static_cast<int>(getpid()) != m_process) return false;
    {
        std::lock_guard<std::mutex> hold(job->m_mutex);
        // Marked before it is queued, or an awaiter could run the job alongside a worker.
        job->m_submitted = true;
    }
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_jobs.push_back(job);
    }
    m_work.notify_one();
    return true;
}

int32_t FetchWorkers::WorkerMain(void* self) {
    auto* workers = static_cast<FetchWorkers*>(self);
    for (;;) {
        std::shared_ptr<FetchJob> job;
        {
            std::unique_lock<std::mutex> hold(workers->m_mutex);
            workers->m_work.wait(hold, [workers] { return !workers->m_jobs.empty(); });
            job = std::move(workers->m_jobs.front());
            workers->m_jobs.pop_front();
        }
        job->Run();
    }
    return 0;
}

}  // namespace Storage
}  // namespace Valdrex
