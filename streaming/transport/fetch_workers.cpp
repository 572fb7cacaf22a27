#include "streaming/transport/fetch_workers.h"

#include "core/thread/thread.h"

#include <unistd.h>

#include <algorithm>

namespace Valdrex {
namespace Streaming {
namespace Transport {

FetchWorkers& FetchWorkers::Instance() {
    static FetchWorkers* workers = new FetchWorkers;  // used until the process ends
    return *workers;
}

FetchWorkers::FetchWorkers() : m_process(static_cast<int>(getpid())) {
    // Two cores stay for receiving and for the fetching thread; a machine
    // with two still gets one worker, so that checks overlap the transfer.
    const int32_t cores = Thread::GetCpuCount();
    const int32_t wanted = cores < 2 ? 0 : std::clamp(cores - 2, 1, kMaxWorkers);
    for (int32_t i = 0; i < wanted; ++i)
        if (Thread::StartDetached(&WorkerMain, this, "Streaming Fetch Worker")) ++m_count;
}

bool FetchWorkers::Submit(std::function<void()> task) {
    if (!Running()) return false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_work.notify_one();
    return true;
}

int32_t FetchWorkers::WorkerMain(void* self) {
    auto* workers = static_cast<FetchWorkers*>(self);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> hold(workers->m_mutex);
            workers->m_work.wait(hold, [workers] { return !workers->m_tasks.empty(); });
            task = std::move(workers->m_tasks.front());
            workers->m_tasks.pop_front();
        }
        task();
    }
    return 0;
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
