// The core job system: reference-counted jobs with up to four input slots,
// worker pools that run them on thread-pool threads (or inline), a
// controller that routes jobs to pools by type and hands each finished
// job's result to the job that consumes it, and a graph that wires jobs
// together and checks the wiring before submitting.
//
// One owner thread drives the controller by calling Update repeatedly.
#pragma once

#include "core/lock/mutex.h"
#include "core/util/queue.h"
#include "core/lock/ref_counted.h"
#include "core/thread/thread_pool.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace Valdrex {
namespace Jobs {

// Intrusive holder: adds a reference on copy, releases on reset/destruction.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* object) : m_object(object) {  // NOLINT: implicit, like a pointer
        if (m_object != nullptr) m_object->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_object) {}
    RefPtr(RefPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    template <class U>
    RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}  // NOLINT
    ~RefPtr() { Reset(); }

    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }

    void Reset() {
        T* object = m_object;
        m_object = nullptr;
        if (object != nullptr) object->Release();
    }
    // Gives up the reference without releasing it.
    T* Detach() {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }
    // Takes over a reference the caller already owns.
    static RefPtr Adopt(T* object) {
        RefPtr holder;
        holder.m_object = object;
        return holder;
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// Put into a consumer's slot in place of a result when its producer failed.
class JobData : public Lock::RefCounted {};

class Job : public Lock::RefCounted {
public:
    static constexpr int kMaxSlots = 4;

    // Counts of 5 and more become 4; 0 or less needs no inputs.
    explicit Job(int32_t dependencyCount);
    ~Job() override;

    // The job's work: true on success.
    virtual bool Run() = 0;
    // Selects the worker pool.
    virtual int32_t GetType() = 0;
    // Each of the first dependency-count slots is filled.
    virtual bool HasAllDependencies();

    int32_t GetDependencyCount() const { return m_dependencyCount; }
    const RefPtr<Lock::RefCounted>& GetResultData() const { return m_resultData; }
    bool IsCancelled() const { return m_cancelled; }
    bool Failed() const { return !m_succeeded; }
    bool RunsInline() const { return m_runInline; }
    void SetRunInline(bool runInline) { m_runInline = runInline; }

    // Index within [0, dependency count) and that slot filled.
    bool IsSlotFilled(int index) const;
    // The input in a slot (empty outside [0, 4)).
    RefPtr<Lock::RefCounted> GetSlot(int index) const;
    // Stores `object` (with a reference) in slot `index` of [0, 4).
    void SetSlot(int index, Lock::RefCounted* object);
    // The job that consumes this one's result, and the slot it goes to.
    void SetDependent(Job* dependent, int slot);
    const RefPtr<Job>& GetDependent() const { return m_dependent; }

    // succeeded := !cancelled && Run(); returns it.
    bool Execute();
    // Hands the result (or, after a failure, an empty JobData and a cancel)
    // to the dependent; returns the dependent, or empty when there is none.
    RefPtr<Job> PassResult();

protected:
    // For Run: the result handed to the dependent on success.
    void SetResultData(Lock::RefCounted* data) { m_resultData = RefPtr<Lock::RefCounted>(data); }

private:
    friend class WorkerPool;
    friend class JobController;

    int32_t m_dependencyCount;
    RefPtr<Lock::RefCounted> m_slots[kMaxSlots];
    RefPtr<Lock::RefCounted> m_resultData;
    RefPtr<Job> m_dependent;
    int32_t m_dependentSlot = 0;
    bool m_runInline = false;
    bool m_succeeded = true;
    bool m_cancelled = false;
};

// Runs jobs of the types routed to it on its own thread pool, made with the
// worker-thread count as both initial and maximum worker count. Its state
// is changed only under the controller's lock, except the finished queue,
// which pool threads push to.
class WorkerPool {
public:
    explicit WorkerPool(int32_t workerThreads);
    // Ends the thread pool (running jobs finish), then discards finished jobs.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `entry(argument)` on a pool thread, not held, default stack.
    virtual bool RunOnThread(Thread::EntryFunction entry, void* argument);

    int32_t GetWorkerThreadCount() const { return m_workerThreads; }
    size_t ReadyCount() { return m_ready.Size(); }
    bool IsStopping() const { return m_stopping; }

private:
    friend class JobController;

    void Enqueue(const RefPtr<Job>& job);
    bool Start(const RefPtr<Job>& job);
    RefPtr<Job> TakeFinished();
    void DiscardFinished();
    bool Dispatch();
    static int32_t TaskBody(void* task);

    int32_t m_workerThreads;
    int32_t m_outstanding = 0;  // handed out or finished, not yet collected
    bool m_stopping = false;
    Thread::ThreadPool m_threadPool;
    // The core queue with a size read under its lock.
    template <class T>
    class Queue : public Util::ThreadSafeQueue<T> {
    public:
        size_t Size() {
            Lock::AutoLock hold(this->m_lock);
            return this->m_items.size();
        }
        // A copy of the front item, which stays in the queue.
        bool PeekFront(T& out) {
            Lock::AutoLock hold(this->m_lock);
            if (this->m_items.empty()) return false;
            out = this->m_items.front();
            return true;
        }
    };

    Queue<RefPtr<Job>> m_ready;
    Queue<Job*> m_finished;  // each holds one reference
};

class JobController {
public:
    JobController() = default;
    // Deletes every pool (waiting for their running jobs).
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    virtual WorkerPool* NewWorkerPool(int32_t workerThreads);

    // Appends a pool; returns its index.
    int AddPool(int32_t workerThreads);
    // Routes jobs of `type` to pool `poolIndex`; unmapped types go to pool 0.
    void MapType(int32_t type, int poolIndex);
    // False, changing nothing, when the job's inputs are not all there or
    // there is no pool for it.
    bool Submit(const RefPtr<Job>& job);
    // Collects finished jobs (passing results on and submitting dependents
    // that became complete), then starts ready jobs, at most the pool's
    // worker-thread count per pool. True while anything is left to do.
    bool Update();
    size_t ReadyCount();
    size_t ReadyCount(int poolIndex);
    // Empties the ready queues, stops the pools and discards finished jobs.
    void Stop();
    void Resume();
    void Resume(int poolIndex);
    // Stop, then wait (polling every 10 ms) until no pool runs a job.
    void Shutdown();

    size_t PoolCount();
    WorkerPool* GetPool(int poolIndex);

    static constexpr uint32_t kShutdownPollMs = 10;

private:
    WorkerPool* PoolFor(Job* job);

    std::vector<WorkerPool*> m_pools;
    std::map<int32_t, int> m_typeToPool;
    Lock::RMutex m_lock;
};

// A set of jobs and the edges that pass one job's result into another's
// slot. A job's index is its position; a job is the source of at most one
// edge.
class JobGraph {
public:
    struct Edge {
        int32_t source;
        int32_t target;
        int32_t slot;
    };

    int AddJob(const RefPtr<Job>& job);
    RefPtr<Job> GetJob(int index) const;
    size_t JobCount() const { return m_jobs.size(); }

    // Refused for indices outside the list, a slot outside the target's
    // dependency count, a source that already has an edge, a slot already
    // fed by an edge or already filled.
    bool AddEdge(int source, int target, int slot);
    int FindEdgeTarget(int source) const;
    bool HasEdgeInto(int target, int slot) const;
    // Following edges from `start` reaches a job twice.
    bool HasCycle(int start) const;
    // No cycles, and every input slot either filled or fed by exactly one
    // edge, never both.
    bool Validate() const;
    // Makes each edge's target the dependent of its source.
    void Link();
    // Validate, Link, then submit each edge source whose inputs are all
    // there. Jobs that feed nothing (final and isolated jobs) are not
    // submitted here: a final job follows once its inputs arrive, an
    // isolated job is the caller's to submit.
    bool SubmitAll(JobController& controller);

private:
    bool ValidIndex(int index) const { return index >= 0 && static_cast<size_t>(index) < m_jobs.size(); }

    std::vector<RefPtr<Job>> m_jobs;
    std::vector<Edge> m_edges;
};

// Makes a thread pool with `workers` initial and `maximum` workers. The two
// reserved words must be 0; false (nothing made) otherwise.
bool CreateThreadPool(Thread::ThreadPool** out, int32_t workers, int32_t maximum, uint32_t reserved0 = 0,
                      uint32_t reserved1 = 0);

}  // namespace Jobs
}  // namespace Valdrex
