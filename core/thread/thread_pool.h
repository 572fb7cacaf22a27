// Pools of reusable threads on the core thread records.
//
// ThreadPool runs entry functions on "Valdrex Thread Pool Worker" threads
// and hands back a ThreadHandle per job that can be joined like a thread;
// the job system runs its worker pools on it, and a default pool serves
// callers that name none. EventThreadPool keeps up to one worker per CPU,
// each driven by a go event and a done event.
#pragma once

#include "core/lock/event.h"
#include "core/lock/mutex.h"
#include "core/thread/thread.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Thread {

class ThreadPool {
public:
    // A worker thread and the job it holds. It meets the thread that hands
    // it a job only through its two events: `done` is set whenever it is
    // between jobs, `wake` starts the job.
    struct Worker {
        ThreadHandle* thread = nullptr;
        ThreadPool* pool = nullptr;
        Lock::Event wake;
        Lock::Event done;
        // The job fields are guarded by the pool's mutex; null when idle.
        ThreadHandle* job = nullptr;
        EntryFunction function = nullptr;
        void* argument = nullptr;

        static int32_t Main(void* worker);
        // When `record` is the held job this worker holds: gives it
        // `newState` (running: it runs; finished: it is dropped unrun) and
        // wakes the worker. False for any other record or state.
        bool WakeIfHeld(ThreadHandle* record, int32_t newState);

    private:
        // Clears the job fields and rejoins the idle list (pool mutex held).
        void GoIdle();
    };

    ThreadPool() = default;
    // Destroys the pool when Init made it and Destroy was not called.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts `initialCount` workers; `maxCount` 0 = no limit. A pool made
    // with 0 workers accepts no work (the count doubles as the flag).
    void Init(int32_t initialCount, int32_t maxCount);
    // Stops accepting work, waits for every worker to be between jobs and
    // ends them. Running jobs finish first; held jobs finish without running.
    void Destroy();

    // Runs `entry(argument)` on a worker of `pool` (null = the default pool).
    // The job's record goes to `*out`; the caller owns one reference to it
    // and releases it (with `out` null it is released at once). A held job
    // waits for Resume (or is taken back by Thread::Cancel, and then never
    // runs). False when no worker can be had.
    static bool Run(ThreadPool* pool, EntryFunction entry, void* argument, ThreadHandle** out,
                    bool startHeld = false, size_t stackBytes = 0);

    // Process-wide default pool: one initial worker, no maximum, made on
    // first use. DestroyDefault ends it (thread-module shutdown).
    static ThreadPool* Default();
    static void DestroyDefault();

    size_t WorkerCount();
    size_t IdleCount();

private:
    Worker* StartWorker(size_t stackBytes);
    static void DestroyWorker(Worker* worker);

    int32_t m_initialCount = 0;  // 0 once Destroy began: accepts no work
    int32_t m_maxCount = 0;
    bool m_made = false;
    Lock::RMutex m_mutex;
    // Runs between taking a worker and handing it its job; Destroy waits
    // for them, since it ends every worker it finds.
    int32_t m_handing = 0;
    std::condition_variable_any m_handedOver;
    std::vector<Worker*> m_idle;  // most recently idled last
    std::vector<Worker*> m_all;
};

// ThreadPool::Run on the default pool.
bool RunPooled(EntryFunction entry, void* argument, ThreadHandle** out, bool startHeld = false,
               size_t stackBytes = 0);

// The pool link of job records. A pooled job's record has no OS thread of
// its own, so joining, resuming, cancelling and the current-thread lookup
// take the rules below for it (the thread module's functions come here for
// such records); other records go to the thread module unchanged.
namespace PoolLink {
// True while `record` is a pooled job that has not finished.
bool IsPooledJob(const ThreadHandle* record);
// A pooled job: returns once it has finished and its worker has let it go
// (at once when it already has; any number of joiners). Others: Thread::Join.
bool Join(ThreadHandle* record);
// A pooled job still held by its worker gets state 1 and wakes the worker;
// a pooled record in any other state is left alone. Others: Thread::Resume.
bool Resume(ThreadHandle* record);
// A pooled job still held by its worker is marked finished and never runs;
// the worker returns to the pool. False for a pooled job that runs or has
// finished. Others: Thread::Cancel.
bool Cancel(ThreadHandle* record);
// Thread::Current, which on a pool worker running a job is the job's
// record.
ThreadHandle* Current();
// The job the calling pool worker runs; null on any other thread.
ThreadHandle* CurrentJob();
}  // namespace PoolLink

class EventThreadPool {
public:
    class Worker {
    public:
        using Function = void (*)(void* argument);

        // False while a function is posted and not yet done.
        bool Post(Function function, void* argument);
        bool IsIdle();
        // Waits for (or up to `timeoutMs` for) the done event.
        bool WaitDone();
        bool TimedWaitDone(uint32_t timeoutMs);

    private:
        friend class EventThreadPool;
        static int32_t Main(void* worker);

        ThreadHandle* m_thread = nullptr;
        Lock::Event m_go;
        Lock::Event m_done;
        Lock::RMutex m_mutex;  // guards the posted function
        Function m_function = nullptr;
        void* m_argument = nullptr;
    };

    EventThreadPool() = default;
    ~EventThreadPool();
    EventThreadPool(const EventThreadPool&) = delete;
    EventThreadPool& operator=(const EventThreadPool&) = delete;

    // Capacity = the CPU count.
    void Init();
    // Ends every worker the pool made, handed out or not.
    void Destroy();

    // Hands out up to `count` workers (fewer when the capacity is used up);
    // returns how many were written to `out`.
    int AcquireWorkers(int count, Worker** out);
    void ReturnWorkers(int count, Worker** workers);

    int Capacity() const { return m_capacity; }
    int HandedOut() const { return m_handedOut; }

    static constexpr size_t kWorkerStackBytes = 262144;

private:
    Worker* StartWorker();

    Lock::RMutex m_mutex;
    std::vector<Worker*> m_free;
    std::vector<Worker*> m_all;
    int m_handedOut = 0;
    int m_capacity = 0;
    bool m_made = false;
};

}  // namespace Thread
}  // namespace Valdrex
