#include "streaming/storage/fetch_job.h"

#include "streaming/transport/fetch_workers.h"

namespace Valdrex {
namespace Storage {

void FetchJob::Submit() {
    // The worker's reference keeps the job while it sits in the queue,
    // after its owner may have awaited it here and let it go.
    std::shared_ptr<FetchJob> self = shared_from_this();
    Streaming::Transport::FetchWorkers::Instance().Submit([self] { self->RunIfUnclaimed(); });
}

void FetchJob::RunIfUnclaimed() {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_claimed) return;
        m_claimed = true;
    }
    const bool ok = m_read->Finish();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_ok = ok;
    m_done = true;
    m_doneSignal.notify_all();
}

bool FetchJob::Await() {
    RunIfUnclaimed();
    std::unique_lock<std::mutex> hold(m_mutex);
    m_doneSignal.wait(hold, [this] { return m_done; });
    return m_ok;
}

}  // namespace Storage
}  // namespace Valdrex
