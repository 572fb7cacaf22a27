// DownloadURL and the two loops that drive transfers: a private multi handle
// on the caller's thread for synchronous requests, and the request threads,
// each with a multi handle of its own, for asynchronous ones. Both watch each
// transfer's idle time-out with millisecond precision, which libcurl's own
// low-speed limit (whole seconds) cannot give.
#include "core/url/url_download.h"

#include "core/thread/thread.h"
#include "core/url/url_transfer.h"
#include "core/util/run_control.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Valdrex {
namespace URL {
namespace {

using Detail::Clock;
using Detail::Transfer;

constexpr int kMaxPollMs = 1000;
// How late a loop sees a cancellation that its callback answers by
// itself (an abandoned fetch, a full range): libcurl asks a silent
// transfer only once a second. A quit does not wait for it: it wakes
// every loop (QuitWake), which then finds its transfers cancelled.
constexpr int kCancelSliceMs = 100;

void WakeMulti(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

int PollMs(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, kMaxPollMs));
}

// Hands every finished handle of `multi` to the transfer `find` names for
// it (null: none).
template <typename Find>
void CollectFinished(CURLM* multi, Find find) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        if (Transfer* transfer = find(message->easy_handle)) transfer->Finish(message->data.result);
    }
}

}  // namespace

namespace Detail {

// A private multi handle on the calling thread for one transfer.
class ThreadLoop {
public:
    explicit ThreadLoop(Transfer& transfer) : m_transfer(transfer), m_multi(curl_multi_init()) {
        if (!m_multi || curl_multi_add_handle(m_multi, transfer.Easy()) != CURLM_OK) {
            transfer.Finish(CURLE_FAILED_INIT);
            if (m_multi) curl_multi_cleanup(m_multi);
            m_multi = nullptr;
            return;
        }
        m_quitWake = std::make_unique<RunControl::QuitWake>(&WakeMulti, m_multi);
    }
    ~ThreadLoop() {
        if (!m_multi) return;
        m_quitWake.reset();  // before the handle it wakes goes
        curl_multi_remove_handle(m_multi, m_transfer.Easy());
        curl_multi_cleanup(m_multi);
    }
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    void Perform() {
        if (m_transfer.Completed()) return;
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            m_transfer.Finish(CURLE_FAILED_INIT);
            return;
        }
        CollectFinished(m_multi, [this](CURL* easy) { return easy == m_transfer.Easy() ? &m_transfer : nullptr; });
        Check();
    }
    void Wait(int milliseconds) {
        if (m_transfer.Completed()) return;
        // In slices, so that a cancellation ends a request to a silent or
        // trickling server within a slice; a quit wakes the poll at once.
        const int wait = std::min({milliseconds, PollMs(m_transfer.IdleDeadline(), Clock::now()), kCancelSliceMs});
        curl_multi_poll(m_multi, nullptr, 0, wait, nullptr);
        Check();
    }

private:
    void Check() {
        if (!m_transfer.Completed() && !m_transfer.CheckIdle(Clock::now())) m_transfer.CheckCancelled();
    }

    Transfer& m_transfer;
    CURLM* m_multi;
    std::unique_ptr<RunControl::QuitWake> m_quitWake;
};

}  // namespace Detail

namespace {

void RunSynchronous(Transfer& transfer) {
    Detail::ThreadLoop loop(transfer);
    while (!transfer.Completed()) {
        loop.Perform();
        loop.Wait(kMaxPollMs);
    }
}

// The request threads, each with a multi handle of its own. A new request
// goes to the thread with the fewest under way; another thread is started
// while every one has some, up to one per four cores, but two from two
// cores on (at most kMaxRequestThreads). One thread keeps up with any
// remote server, but on a local network the copying out of the sockets of
// transfers run side by side (a reader's ranges fetched ahead) is more
// than one core does, and a machine of four cores has the second core to
// spare for it. Started as requests need them, they live until the
// process ends.
constexpr size_t kMaxRequestThreads = 4;

size_t RequestThreadLimit() {
    const size_t cores = static_cast<size_t>(std::max(Thread::GetCpuCount(), 1));
    return std::min({cores, std::max<size_t>(cores / 4, 2), kMaxRequestThreads});
}

class RequestThread {
public:
    static RequestThread* Pick() {
        static std::mutex mutex;
        // Never destroyed: a completion on a request thread may submit the
        // next request while the process exits.
        static std::vector<RequestThread*>& threads = *new std::vector<RequestThread*>;
        static const size_t limit = RequestThreadLimit();
        static size_t next = 0;  // ties go round, so that short requests spread too
        std::lock_guard<std::mutex> lock(mutex);
        RequestThread* best = nullptr;
        size_t chosen = 0;
        for (size_t i = 0; i < threads.size(); ++i) {
            const size_t at = (next + i) % threads.size();
            if (!best || threads[at]->Load() < best->Load()) {
                best = threads[at];
                chosen = at;
            }
        }
        if ((!best || best->Load() > 0) && threads.size() < limit) {
            if (CURLM* multi = curl_multi_init()) {
                auto* made = new RequestThread(multi);
                if (Thread::StartDetached(&RunInstance, made, "URL Request Thread")) {
                    threads.push_back(made);
                    best = made;
                    chosen = threads.size() - 1;
                } else {
                    delete made;
                }
            }
        }
        next = chosen + 1;
        return best;
    }

    void Submit(std::unique_ptr<Transfer> transfer) {
        m_load.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_incoming.push_back(std::move(transfer));
        }
        curl_multi_wakeup(m_multi);
    }

private:
    // Woken at every quit for as long as it lives (to the process's end).
    explicit RequestThread(CURLM* multi)
        : m_multi(multi), m_quitWake(std::make_unique<RunControl::QuitWake>(&WakeMulti, multi)) {}
    // Transfers submitted and not yet removed from the handle.
    int Load() const { return m_load.load(std::memory_order_relaxed); }
    void Done() { m_load.fetch_sub(1, std::memory_order_relaxed); }
    ~RequestThread() {
        m_quitWake.reset();
        curl_multi_cleanup(m_multi);
    }

    static int32_t RunInstance(void* self) {
        static_cast<RequestThread*>(self)->Run();
        return 0;
    }

    void Run() {
        std::map<CURL*, Transfer*> active;
        std::vector<std::unique_ptr<Transfer>> owned;
        for (;;) {
            // Taken out under the lock, started outside it: a failed start
            // completes at once, and a completion that submits the next
            // request must not find the lock held.
            std::vector<std::unique_ptr<Transfer>> incoming;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                incoming.swap(m_incoming);
            }
            for (auto& transfer : incoming) {
                if (curl_multi_add_handle(m_multi, transfer->Easy()) != CURLM_OK) {
                    transfer->Finish(CURLE_FAILED_INIT);
                    Done();
                    continue;
                }
                active[transfer->Easy()] = transfer.get();
                owned.push_back(std::move(transfer));
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            CollectFinished(m_multi, [&active](CURL* easy) {
                auto it = active.find(easy);
                return it == active.end() ? nullptr : it->second;
            });

            const Clock::time_point now = Clock::now();
            Clock::time_point wake = now + std::chrono::milliseconds(kMaxPollMs);
            for (auto it = owned.begin(); it != owned.end();) {
                Transfer& transfer = **it;
                if (transfer.Completed() || transfer.CheckIdle(now) || transfer.CheckCancelled()) {
                    curl_multi_remove_handle(m_multi, transfer.Easy());
                    active.erase(transfer.Easy());
                    it = owned.erase(it);
                    Done();
                    continue;
                }
                // In slices while requests run: libcurl asks a silent
                // transfer about its cancellation only once a second (a
                // quit wakes the poll at once).
                wake = std::min({wake, transfer.IdleDeadline(), now + std::chrono::milliseconds(kCancelSliceMs)});
                ++it;
            }
            curl_multi_poll(m_multi, nullptr, 0, PollMs(wake, Clock::now()), nullptr);
        }
    }

    CURLM* m_multi;
    std::unique_ptr<RunControl::QuitWake> m_quitWake;
    std::atomic<int> m_load{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Transfer>> m_incoming;
};

// libcurl's global state must exist before any thread starts.
struct CurlStartup {
    CurlStartup() { Initialize(); }
} g_curlStartup;

}  // namespace

void Initialize() {
    static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)started;
}

ThreadTransfer::ThreadTransfer(std::unique_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer)), m_loop(std::make_unique<Detail::ThreadLoop>(*m_transfer)) {}

ThreadTransfer::~ThreadTransfer() {
    m_transfer->Cancel();
    m_loop.reset();  // the handle leaves its multi before it is freed
}

std::unique_ptr<ThreadTransfer> ThreadTransfer::Start(const char* url, DownloadCallback* callback) {
    Initialize();
    if (!callback || callback->IsSynchronous()) return nullptr;
    std::unique_ptr<Transfer> transfer = Transfer::Create(url, callback);
    if (!transfer) return nullptr;
    return std::unique_ptr<ThreadTransfer>(new ThreadTransfer(std::move(transfer)));
}

void ThreadTransfer::Resume() { m_transfer->Resume(); }
void ThreadTransfer::Perform() { m_loop->Perform(); }
void ThreadTransfer::Wait(int milliseconds) { m_loop->Wait(milliseconds); }
bool ThreadTransfer::Completed() const { return m_transfer->Completed(); }

bool DownloadURL(const char* url, DownloadCallback* callback) {
    Initialize();
    std::unique_ptr<Transfer> transfer = Transfer::Create(url, callback);
    if (!transfer) return false;
    if (!transfer->Synchronous()) {
        RequestThread* thread = RequestThread::Pick();
        if (!thread) return false;
        thread->Submit(std::move(transfer));
        return true;
    }
    RunSynchronous(*transfer);
    callback->Wait();
    return transfer->Succeeded();
}

}  // namespace URL
}  // namespace Valdrex
