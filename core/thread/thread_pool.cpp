#include "core/thread/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace Valdrex {
namespace Thread {

namespace {

constexpr const char* kWorkerName = "Valdrex Thread Pool Worker";

// Pool links of unfinished pooled jobs. An entry lives from the hand-over
// to the worker until the job has finished, while the worker still holds
// its reference, so an address found here is a live record.
std::mutex g_linkMutex;
std::condition_variable g_jobFinished;
std::unordered_map<const ThreadHandle*, ThreadPool::Worker*>* g_links = nullptr;

void Link(const ThreadHandle* job, ThreadPool::Worker* worker) {
    std::lock_guard<std::mutex> hold(g_linkMutex);
    if (g_links == nullptr) g_links = new std::unordered_map<const ThreadHandle*, ThreadPool::Worker*>;
    (*g_links)[job] = worker;
}

// Marks the job finished and wakes its joiners.
void Finish(ThreadHandle* job) {
    {
        std::lock_guard<std::mutex> hold(g_linkMutex);
        job->state.store(kStateFinished, std::memory_order_release);
        if (g_links != nullptr) {
            g_links->erase(job);
            if (g_links->empty()) {
                delete g_links;
                g_links = nullptr;
            }
        }
    }
    g_jobFinished.notify_all();
}

ThreadPool::Worker* LinkedWorker(const ThreadHandle* job) {
    if (g_links == nullptr) return nullptr;
    auto found = g_links->find(job);
    return found != g_links->end() ? found->second : nullptr;
}

std::mutex g_defaultMutex;
ThreadPool* g_defaultPool = nullptr;

// The pools' answers to the thread module for pooled job records.
class Host final : public PoolHost {
public:
    bool JoinJob(ThreadHandle* job) override { return PoolLink::Join(job); }
    void ResumeJob(ThreadHandle* job) override { PoolLink::Resume(job); }
    bool CancelJob(ThreadHandle* job) override { return PoolLink::Cancel(job); }
    void Shutdown() override { ThreadPool::DestroyDefault(); }
};

// Trivially destructible: the thread module may call it until the process ends.
void InstallHost() {
    static Host host;
    Detail::InstallPoolHost(&host);
}

}  // namespace

int32_t ThreadPool::Worker::Main(void* argument) {
    Worker* self = static_cast<Worker*>(argument);
    for (;;) {
        Lock::SignalEvent(self->done);
        Lock::WaitEvent(self->wake);
        ThreadHandle* job = nullptr;
        EntryFunction function = nullptr;
        void* jobArgument = nullptr;
        bool run = false;
        {
            Lock::AutoLock hold(self->pool->m_mutex);
            job = self->job;
            function = self->function;
            jobArgument = self->argument;
            if (function == nullptr) break;
            // Only a started or resumed job runs. A held one woke us because
            // it was cancelled or the pool is going: it finishes unrun.
            run = job->state.load(std::memory_order_acquire) == kStateRunning;
            if (!run) self->GoIdle();
        }
        if (run) {
            Detail::SetCurrentJob(job);
            const int32_t result = function(jobArgument);
            Detail::SetCurrentJob(nullptr);
            job->result.store(result, std::memory_order_relaxed);
            // Idle again before the job counts as finished, so that a caller
            // who joined it and runs the next job finds this worker. A Run
            // that takes it now still waits for `done` at the loop's top.
            Lock::AutoLock hold(self->pool->m_mutex);
            self->GoIdle();
        }
        Finish(job);
        Release(job);
    }
    Lock::SignalEvent(self->done);
    return 0;
}

void ThreadPool::Worker::GoIdle() {
    job = nullptr;
    function = nullptr;
    argument = nullptr;
    pool->m_idle.push_back(this);
}

bool ThreadPool::Worker::WakeIfHeld(ThreadHandle* record, int32_t newState) {
    // Under the pool's mutex the job the worker holds cannot change, and the
    // worker decides under it whether the job runs.
    Lock::AutoLock hold(pool->m_mutex);
    int32_t held = kStateHeld;
    if (job != record || !record->state.compare_exchange_strong(held, newState, std::memory_order_acq_rel)) {
        return false;
    }
    Lock::SignalEvent(wake);
    return true;
}

ThreadPool::~ThreadPool() {
    if (m_made) Destroy();
}

ThreadPool::Worker* ThreadPool::StartWorker(size_t stackBytes) {
    Worker* worker = new Worker;
    worker->pool = this;
    Lock::CreateEvent(worker->wake);
    Lock::CreateEvent(worker->done);
    if (!Create(&Worker::Main, worker, &worker->thread, kWorkerName, false, stackBytes)) {
        Lock::CloseEvent(worker->wake);
        Lock::CloseEvent(worker->done);
        delete worker;
        return nullptr;
    }
    return worker;
}

void ThreadPool::DestroyWorker(Worker* worker) {
    // No job is set, so the wake-up makes it leave its loop; a running job
    // finishes first, then the pending wake-up ends the worker.
    Lock::SignalEvent(worker->wake);
    Lock::WaitEvent(worker->done);
    Lock::SignalEvent(worker->wake);
    Join(worker->thread);
    Release(worker->thread);
    Lock::CloseEvent(worker->wake);
    Lock::CloseEvent(worker->done);
    delete worker;
}

void ThreadPool::Init(int32_t initialCount, int32_t maxCount) {
    Lock::AutoLock hold(m_mutex);
    m_made = true;
    m_initialCount = std::max(initialCount, 0);
    m_maxCount = std::max(maxCount, 0);
    for (int32_t i = 0; i < m_initialCount; ++i) {
        Worker* worker = StartWorker(0);
        if (worker == nullptr) continue;
        m_idle.push_back(worker);
        m_all.push_back(worker);
    }
}

void ThreadPool::Destroy() {
    std::vector<Worker*> all;
    {
        std::unique_lock<Lock::RMutex> hold(m_mutex);
        if (!m_made) return;
        m_made = false;
        m_idle.clear();
        m_initialCount = 0;
        m_handedOver.wait(hold, [this] { return m_handing == 0; });
        all.swap(m_all);
    }
    // Not under the mutex: a finishing job's worker takes it to go idle.
    for (Worker* worker : all) DestroyWorker(worker);
    Lock::AutoLock hold(m_mutex);
    m_idle.clear();
}

size_t ThreadPool::WorkerCount() {
    Lock::AutoLock hold(m_mutex);
    return m_all.size();
}

size_t ThreadPool::IdleCount() {
    Lock::AutoLock hold(m_mutex);
    return m_idle.size();
}

bool ThreadPool::Run(ThreadPool* pool, EntryFunction entry, void* argument, ThreadHandle** out, bool startHeld,
                     size_t stackBytes) {
    if (pool == nullptr) pool = Default();
    if (entry == nullptr) return false;
    InstallHost();
    Worker* worker = nullptr;
    {
        Lock::AutoLock hold(pool->m_mutex);
        if (pool->m_initialCount == 0) return false;
        if (!pool->m_idle.empty()) {
            worker = pool->m_idle.back();
            pool->m_idle.pop_back();
        } else if (pool->m_maxCount == 0 || pool->m_all.size() < static_cast<size_t>(pool->m_maxCount)) {
            worker = pool->StartWorker(stackBytes);
            if (worker != nullptr) pool->m_all.push_back(worker);
        }
        if (worker != nullptr) ++pool->m_handing;
    }
    if (worker == nullptr) return false;

    Lock::WaitEvent(worker->done);  // the worker is between jobs

    ThreadHandle* job = new ThreadHandle;  // references: the caller's and the worker's
    job->pooled = true;
    job->entry = entry;
    job->argument = argument;
    job->state.store(startHeld ? kStateHeld : kStateRunning, std::memory_order_release);
    Link(job, worker);
    if (out != nullptr) *out = job;
    {
        Lock::AutoLock hold(pool->m_mutex);
        worker->job = job;
        worker->function = entry;
        worker->argument = argument;
        if (!startHeld) Lock::SignalEvent(worker->wake);
        // From here on Destroy may end the worker; it runs the job first.
        --pool->m_handing;
    }
    pool->m_handedOver.notify_all();
    if (out == nullptr) Release(job);
    return true;
}

ThreadPool* ThreadPool::Default() {
    std::lock_guard<std::mutex> hold(g_defaultMutex);
    if (g_defaultPool == nullptr) {
        g_defaultPool = new ThreadPool;
        g_defaultPool->Init(1, 0);
    }
    return g_defaultPool;
}

void ThreadPool::DestroyDefault() {
    ThreadPool* pool = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_defaultMutex);
        std::swap(pool, g_defaultPool);
    }
    delete pool;
}

bool RunPooled(EntryFunction entry, void* argument, ThreadHandle** out, bool startHeld, size_t stackBytes) {
    return ThreadPool::Run(nullptr, entry, argument, out, startHeld, stackBytes);
}

namespace PoolLink {

bool IsPooledJob(const ThreadHandle* record) {
    std::lock_guard<std::mutex> hold(g_linkMutex);
    return record != nullptr && LinkedWorker(record) != nullptr;
}

bool Join(ThreadHandle* record) {
    if (record == nullptr || !record->pooled) return Thread::Join(record);
    // Waits for this job's own end rather than taking the worker's done
    // event, which the next Run consumes as well. A cancelled job reads as
    // finished at once, but ends here only once its worker has let it go.
    std::unique_lock<std::mutex> hold(g_linkMutex);
    g_jobFinished.wait(hold, [&] { return LinkedWorker(record) == nullptr; });
    return true;
}

bool Resume(ThreadHandle* record) {
    if (record == nullptr || !record->pooled) return Thread::Resume(record);
    std::lock_guard<std::mutex> hold(g_linkMutex);
    // The worker cannot end while the link exists.
    if (ThreadPool::Worker* worker = LinkedWorker(record)) worker->WakeIfHeld(record, kStateRunning);
    return true;
}

bool Cancel(ThreadHandle* record) {
    if (record == nullptr || !record->pooled) return Thread::Cancel(record);
    std::lock_guard<std::mutex> hold(g_linkMutex);
    ThreadPool::Worker* worker = LinkedWorker(record);
    return worker != nullptr && worker->WakeIfHeld(record, kStateFinished);
}

ThreadHandle* Current() { return Thread::Current(); }

ThreadHandle* CurrentJob() { return Detail::CurrentJob(); }

}  // namespace PoolLink

// ---------------------------------------------------------------------------

int32_t EventThreadPool::Worker::Main(void* argument) {
    Worker* self = static_cast<Worker*>(argument);
    for (;;) {
        Lock::WaitEvent(self->m_go);
        Function function = nullptr;
        void* functionArgument = nullptr;
        {
            Lock::AutoLock hold(self->m_mutex);
            function = self->m_function;
            functionArgument = self->m_argument;
        }
        if (function == nullptr) break;
        function(functionArgument);
        {
            Lock::AutoLock hold(self->m_mutex);
            self->m_function = nullptr;
            self->m_argument = nullptr;
        }
        Lock::SignalEvent(self->m_done);
    }
    return 0;
}

bool EventThreadPool::Worker::Post(Function function, void* argument) {
    if (function == nullptr) return false;
    {
        Lock::AutoLock hold(m_mutex);
        if (m_function != nullptr) return false;
        m_function = function;
        m_argument = argument;
    }
    Lock::SignalEvent(m_go);
    return true;
}

bool EventThreadPool::Worker::IsIdle() {
    Lock::AutoLock hold(m_mutex);
    return m_function == nullptr;
}

bool EventThreadPool::Worker::WaitDone() {
    Lock::WaitEvent(m_done);
    return true;
}

bool EventThreadPool::Worker::TimedWaitDone(uint32_t timeoutMs) { return Lock::TimedWaitEvent(timeoutMs, m_done); }

EventThreadPool::~EventThreadPool() {
    if (m_made) Destroy();
}

void EventThreadPool::Init() {
    Lock::AutoLock hold(m_mutex);
    m_made = true;
    m_free.clear();
    m_handedOut = 0;
    m_capacity = GetCpuCount();
}

EventThreadPool::Worker* EventThreadPool::StartWorker() {
    Worker* worker = new Worker;
    Lock::CreateEvent(worker->m_go);
    Lock::CreateEvent(worker->m_done);
    if (!Create(&Worker::Main, worker, &worker->m_thread, "", false, kWorkerStackBytes)) {
        Lock::CloseEvent(worker->m_go);
        Lock::CloseEvent(worker->m_done);
        delete worker;
        return nullptr;
    }
    return worker;
}

int EventThreadPool::AcquireWorkers(int count, Worker** out) {
    Lock::AutoLock hold(m_mutex);
    if (!m_made || out == nullptr) return 0;
    count = std::min(count, m_capacity - m_handedOut);
    int given = 0;
    while (given < count) {
        Worker* worker = nullptr;
        if (!m_free.empty()) {
            worker = m_free.back();
            m_free.pop_back();
        } else {
            worker = StartWorker();
            if (worker == nullptr) break;
            m_all.push_back(worker);
        }
        out[given++] = worker;
    }
    m_handedOut += given;
    return given;
}

void EventThreadPool::ReturnWorkers(int count, Worker** workers) {
    Lock::AutoLock hold(m_mutex);
    if (workers == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (workers[i] == nullptr) continue;
        m_free.push_back(workers[i]);
        --m_handedOut;
    }
}

void EventThreadPool::Destroy() {
    std::vector<Worker*> all;
    {
        Lock::AutoLock hold(m_mutex);
        if (!m_made) return;
        m_made = false;
        all.swap(m_all);
        m_free.clear();
        m_handedOut = 0;
    }
    for (Worker* worker : all) {
        {
            Lock::AutoLock hold(worker->m_mutex);
            worker->m_function = nullptr;
            worker->m_argument = nullptr;
        }
        // A worker still running its function finishes it, then takes
        // this go and leaves.
        Lock::SignalEvent(worker->m_go);
        Join(worker->m_thread);
        Release(worker->m_thread);
        Lock::CloseEvent(worker->m_go);
        Lock::CloseEvent(worker->m_done);
        delete worker;
    }
}

}  // namespace Thread
}  // namespace Valdrex
