// Finishing one pending read of the storage thread's runs in flight:
// awaiting its bytes, checking their digests and any retry, on a fetch
// worker (streaming/transport/fetch_workers.h) while the fetching thread
// asks for the next run; or on the thread that awaits it, when no worker
// has taken it up by then.
//
// Thread safety: Submit and Await may be called from any thread; the job is
// run once, by whoever claims it first.
#pragma once

#include "streaming/storage/storage_entry.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace Valdrex {
namespace Storage {

class FetchJob : public std::enable_shared_from_this<FetchJob> {
public:
    // The read must outlive the job.
    explicit FetchJob(PendingRead* read) : m_read(read) {}
    FetchJob(const FetchJob&) = delete;
    FetchJob& operator=(const FetchJob&) = delete;

    // Hands the job to the fetch workers (it stays here when there are none).
    void Submit();
    // The read's outcome, once finished (run here when no worker took it).
    bool Await();

private:
    // Runs the job unless somebody claimed it before.
    void RunIfUnclaimed();

    PendingRead* const m_read;
    std::mutex m_mutex;
    std::condition_variable m_doneSignal;
    bool m_claimed = false;
    bool m_done = false;
    bool m_ok = false;
};

}  // namespace Storage
}  // namespace Valdrex
