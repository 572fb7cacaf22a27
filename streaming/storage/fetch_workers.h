// The threads that await and check the runs in flight of the fetching
// threads, so that the blocks of several runs are hashed at once and none
// of that waits for the thread that asks for the next run. One or two
// ("Streaming Fetch Worker"), made on first use when the CPU has a core to
// spare, kept until the process ends; without them a job runs on the
// thread that awaits it.
//
// Thread safety: Submit and Await may be called from any thread; a job is
// run by one worker, or by its awaiter when it was never submitted.
#pragma once

#include "streaming/storage/storage_entry.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace Valdrex {
namespace Storage {

// Finishing one pending read: awaiting its bytes, checking their digests
// and any retry. The read must outlive the job.
class FetchJob {
public:
    explicit FetchJob(PendingRead* read) : m_read(read) {}
    FetchJob(const FetchJob&) = delete;
    FetchJob& operator=(const FetchJob&) = delete;

    // The read's outcome, once finished (run here when no worker took it).
    bool Await();

private:
    friend class FetchWorkers;
    void Run();

    PendingRead* const m_read;
    std::mutex m_mutex;
    std::condition_variable m_doneSignal;
    bool m_submitted = false;
    bool m_done = false;
    bool m_ok = false;
};

class FetchWorkers {
public:
    static FetchWorkers& Instance();
    // Queues the job for a worker; false when there are none.
    bool Submit(const std::shared_ptr<FetchJob>& job);
    int32_t Count() const { return m_count; }

private:
    FetchWorkers();
    static int32_t WorkerMain(void* self);

    int32_t m_count = 0;
    int m_process = 0;  // a forked child has none of the workers
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::shared_ptr<FetchJob>> m_jobs;
};

}  // namespace Storage
}  // namespace Valdrex
