// The threads ("Streaming Fetch Worker") that check downloaded bytes off the
// threads that receive and ask for them: the digest of each block of a
// checked transfer as soon as the block is in (block_checks.h), and the
// storage's runs in flight, awaited and checked while the fetching thread
// asks for the next run. One per core the process has to spare (one core
// stays for receiving, one for the fetching thread), made on first use and
// kept until the process ends. Without them (one core, or a forked child,
// which has none of the threads) every task runs on the thread that awaits
// it.
//
// A task is claimed once, by a worker or by the thread that awaits it,
// whichever comes first, so an awaiter never waits for a task that no
// worker has taken up yet: that is what keeps a task that awaits others
// (a run awaiting its blocks) from waiting on workers it occupies itself.
//
// Thread safety: Submit may be called from any thread, the receiving URL
// thread included; it never blocks for longer than a queue lock.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class FetchWorkers {
public:
    // At most this many workers, whatever the core count.
    static constexpr int32_t kMaxWorkers = 16;

    static FetchWorkers& Instance();
    // Queues the task for a worker; false when there are none (the caller
    // runs it). A task claims its work itself, so one that finds it taken
    // or dropped returns at once.
    bool Submit(std::function<void()> task);
    int32_t Count() const { return m_count; }
    // There are workers in this process (a forked child has none of them),
    // so Submit will queue.
    bool Running() const { return m_count > 0 && static_cast<int>(getpid()) == m_process; }

private:
    FetchWorkers();
    static int32_t WorkerMain(void* self);

    int32_t m_count = 0;
    int m_process = 0;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::function<void()>> m_tasks;
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
