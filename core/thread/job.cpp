/*
 * Moves jobs through a cycle of submit, run, collect and hand on. Submit puts a complete job in
 * its pool's ready queue, Dispatch starts it, and TaskBody executes it and pushes it to the
 * finished queue together with one reference. Update collects it, lets it fill its dependent's
 * slot and submits the dependent once that has all its inputs, so a chain advances only while
 * Update keeps being called. The controller's lock guards the pools' counts and flags and must be
 * recursive, because Update calls Submit while holding it.
 */
#include "core/thread/job.h"

#include <algorithm>
#include <thread>

namespace Valdrex {
namespace Jobs {

// ---------------------------------------------------------------------------
// Job

Job::Job(int32_t dependencyCount) : m_dependencyCount(std::min(dependencyCount, static_cast<int32_t>(kMaxSlots))) {}

Job::~Job() = default;

bool Job::HasAllDependencies() {
    for (int i = 0; i < m_dependencyCount; ++i) {
        if (!m_slots[i]) return false;
    }
    return true;
}

bool Job::IsSlotFilled(int index) const {
    return index >= 0 && index < m_dependencyCount && static_cast<bool>(m_slots[index]);
}

RefPtr<Lock::RefCounted> Job::GetSlot(int index) const {
    // The limit is kMaxSlots, not the dependency count: a job with two inputs can still hold an
    // object in slot 3, which the base HasAllDependencies ignores.
    if (index < 0 || index >= kMaxSlots) return {};
    return m_slots[index];
}

void Job::SetSlot(int index, Lock::RefCounted* object) {
    if (index < 0 || index >= kMaxSlots) return;
    m_slots[index] = RefPtr<Lock::RefCounted>(object);
}

void Job::SetDependent(Job* dependent, int slot) {
    m_dependent = RefPtr<Job>(dependent);
    m_dependentSlot = slot;
}

bool Job::Execute() {
    m_succeeded = m_cancelled ? false : Run();
    return m_succeeded;
}

RefPtr<Job> Job::PassResult() {
    // A slot outside the four is treated as no dependent at all.
    if (!m_dependent || m_dependentSlot < 0 || m_dependentSlot >= kMaxSlots) return {};
    // Success without result data takes the failure path too, so a job with a dependent must call
    // SetResultData. In a chain A, B, C a failing A cancels B; once submitted, B is finished
    // without running, and its own PassResult cancels C.
    if (m_succeeded && m_resultData) {
        m_dependent->SetSlot(m_dependentSlot, m_resultData.Get());
        m_resultData.Reset();
    } else {
        // The consumer still gets its slot filled, so that it completes and
        // passes the failure on without running.
        m_dependent->SetSlot(m_dependentSlot, new JobData);
        m_dependent->m_cancelled = true;
    }
    return m_dependent;
}

// ---------------------------------------------------------------------------
// WorkerPool

namespace {

struct Task {
    RefPtr<Job> job;
    Util::ThreadSafeQueue<Job*>* finished;
};

}  // namespace

WorkerPool::WorkerPool(int32_t workerThreads) : m_workerThreads(workerThreads) {
    m_threadPool.Init(workerThreads, workerThreads);
}

WorkerPool::~WorkerPool() {
    m_threadPool.Destroy();  // tasks refer to the finished queue: end them first
    DiscardFinished();
    Queue<RefPtr<Job>>::Items dropped;
    m_ready.TakeAll(dropped);
}

bool WorkerPool::RunOnThread(Thread::EntryFunction entry, void* argument) {
    return Thread::ThreadPool::Run(&m_threadPool, entry, argument, nullptr, false, 0);
}

int32_t WorkerPool::TaskBody(void* argument) {
    Task* task = static_cast<Task*>(argument);
    task->job->Execute();
    task->finished->Push(task->job.Detach());  // the task's reference passes to the queue
    std::this_thread::yield();
    // Detach left task->job empty, so this does not release the reference the queue now holds. The
    // job itself may already be gone, collected by the owner thread.
    delete task;
    return 0;
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
    if (!job->IsCancelled()) {
        m_ready.Push(job);
        return;
    }
    // Its work is skipped: it counts as failed and is finished at once.
    job->m_succeeded = false;
    // The temporary copy adds the reference that the queue keeps. The count goes up as for a
    // started job, because TakeFinished lowers it for each job it pops.
    m_finished.Push(RefPtr<Job>(job).Detach());
    ++m_outstanding;
}

bool WorkerPool::Start(const RefPtr<Job>& job) {
    if (m_stopping) return false;
    Task* task = new Task{job, &m_finished};
    // An inline job runs right here, on the thread that called Update and with the controller's
    // lock held.
    if (job->RunsInline()) {
        TaskBody(task);
    } else if (!RunOnThread(&TaskBody, task)) {
        delete task;
        return false;
    }
    // The job may already be in m_finished, but the count cannot be lowered first: collecting
    // needs the controller's lock, which is held during Dispatch.
    ++m_outstanding;
    return true;
}

RefPtr<Job> WorkerPool::TakeFinished() {
    Job* raw = nullptr;
    if (!m_finished.TryPop(raw)) return {};
    --m_outstanding;
    RefPtr<Job> job = RefPtr<Job>::Adopt(raw);
    // While stopping, the popped job is released here. The empty return also ends Update's
    // collecting loop, and Dispatch discards whatever is left.
    if (m_stopping) return {};
    return job;
}

void WorkerPool::DiscardFinished() {
    Job* raw = nullptr;
    while (m_finished.TryPop(raw)) {
        --m_outstanding;
        raw->Release();
    }
}

bool WorkerPool::Dispatch() {
    if (m_stopping) DiscardFinished();
    for (int32_t i = 0; i < m_workerThreads; ++i) {
        // A job that cannot be started stays first in line.
        RefPtr<Job> front;
        if (!m_ready.PeekFront(front)) break;
        // A failed start uses up one of this call's attempts and tries the same job again. The
        // limit counts attempts in this call, not jobs still running from earlier ones.
        if (!Start(front)) continue;
        m_ready.Pop();
    }
    return m_outstanding != 0 || m_ready.Size() != 0 || m_finished.Size() != 0;
}

// ---------------------------------------------------------------------------
// JobController

JobController::~JobController() {
    Lock::AutoLock hold(m_lock);
    for (WorkerPool* pool : m_pools) delete pool;
    m_pools.clear();
    m_typeToPool.clear();
}

WorkerPool* JobController::NewWorkerPool(int32_t workerThreads) { return new WorkerPool(workerThreads); }

int JobController::AddPool(int32_t workerThreads) {
    Lock::AutoLock hold(m_lock);
    m_pools.push_back(NewWorkerPool(workerThreads));
    return static_cast<int>(m_pools.size()) - 1;
}

void JobController::MapType(int32_t type, int poolIndex) {
    Lock::AutoLock hold(m_lock);
    // The index is not checked here, so a type can be mapped before its pool is added; PoolFor
    // checks it when a job is submitted.
    m_typeToPool[type] = poolIndex;
}

WorkerPool* JobController::PoolFor(Job* job) {
    int index = 0;
    auto mapped = m_typeToPool.find(job->GetType());
    if (mapped != m_typeToPool.end()) index = mapped->second;
    if (index < 0 || static_cast<size_t>(index) >= m_pools.size()) return nullptr;
    return m_pools[index];
}

bool JobController::Submit(const RefPtr<Job>& job) {
    Lock::AutoLock hold(m_lock);
    if (!job || !job->HasAllDependencies()) return false;
    WorkerPool* pool = PoolFor(job.Get());
    if (pool == nullptr) return false;
    pool->Enqueue(job);
    return true;
}

bool JobController::Update() {
    Lock::AutoLock hold(m_lock);
    for (WorkerPool* pool : m_pools) {
        for (RefPtr<Job> job = pool->TakeFinished(); job; job = pool->TakeFinished()) {
            // A dependent fed by two producers comes back from PassResult twice, but only the
            // second time are its slots complete, so it is submitted once. This holds for a
            // cancelled dependent as well: it still waits for its other inputs.
            RefPtr<Job> dependent = job->PassResult();
            if (dependent && dependent->HasAllDependencies()) Submit(dependent);
        }
    }
    bool busy = false;
    // Dispatch runs after all collecting, so dependents submitted above can start in this same
    // call. The |= does not short-circuit, so each pool gets its turn.
    for (WorkerPool* pool : m_pools) busy |= pool->Dispatch();
    return busy;
}

size_t JobController::ReadyCount() {
    Lock::AutoLock hold(m_lock);
    size_t count = 0;
    for (WorkerPool* pool : m_pools) count += pool->ReadyCount();
    return count;
}

size_t JobController::ReadyCount(int poolIndex) {
    Lock::AutoLock hold(m_lock);
    WorkerPool* pool = GetPool(poolIndex);
    return pool != nullptr ? pool->ReadyCount() : 0;
}

void JobController::Stop() {
    Lock::AutoLock hold(m_lock);
    for (WorkerPool* pool : m_pools) {
        WorkerPool::Queue<RefPtr<Job>>::Items dropped;
        pool->m_ready.TakeAll(dropped);
        pool->m_stopping = true;
        pool->DiscardFinished();
    }
}

void JobController::Resume() {
    Lock::AutoLock hold(m_lock);
    for (WorkerPool* pool : m_pools) pool->m_stopping = false;
}

void JobController::Resume(int poolIndex) {
    Lock::AutoLock hold(m_lock);
    WorkerPool* pool = GetPool(poolIndex);
    if (pool != nullptr) pool->m_stopping = false;
}

void JobController::Shutdown() {
    Stop();
    for (;;) {
        bool running = false;
        {
            Lock::AutoLock hold(m_lock);
            for (WorkerPool* pool : m_pools) {
                // Outstanding jobs include finished ones not yet collected: 3 outstanding with 1
                // in the queue means 2 are still to finish. Dispatch then discards the finished
                // ones, and the lock is released before the sleep.
                if (pool->m_outstanding - static_cast<int32_t>(pool->m_finished.Size()) > 0) running = true;
                pool->Dispatch();
            }
        }
        if (!running) return;
        Thread::Sleep(kShutdownPollMs);
    }
}

size_t JobController::PoolCount() {
    Lock::AutoLock hold(m_lock);
    return m_pools.size();
}

WorkerPool* JobController::GetPool(int poolIndex) {
    Lock::AutoLock hold(m_lock);
    if (poolIndex < 0 || static_cast<size_t>(poolIndex) >= m_pools.size()) return nullptr;
    return m_pools[poolIndex];
}

// ---------------------------------------------------------------------------
// JobGraph

int JobGraph::AddJob(const RefPtr<Job>& job) {
    m_jobs.push_back(job);
    return static_cast<int>(m_jobs.size()) - 1;
}

RefPtr<Job> JobGraph::GetJob(int index) const {
    if (!ValidIndex(index)) return {};
    return m_jobs[index];
}

bool JobGraph::AddEdge(int source, int target, int slot) {
    if (!ValidIndex(source) || !ValidIndex(target)) return false;
    const RefPtr<Job>& into = m_jobs[target];
    if (!into || slot < 0 || slot >= into->GetDependencyCount()) return false;
    if (FindEdgeTarget(source) != -1) return false;
    if (HasEdgeInto(target, slot)) return false;
    if (into->IsSlotFilled(slot)) return false;
    m_edges.push_back(Edge{source, target, slot});
    return true;
}

int JobGraph::FindEdgeTarget(int source) const {
    for (const Edge& edge : m_edges) {
        if (edge.source == source) return edge.target;
    }
    return -1;
}

bool JobGraph::HasEdgeInto(int target, int slot) const {
    for (const Edge& edge : m_edges) {
        if (edge.target == target && edge.slot == slot) return true;
    }
    return false;
}

bool JobGraph::HasCycle(int start) const {
    std::vector<bool> visited(m_jobs.size(), false);
    // A job has at most one outgoing edge, so this follows a single chain until FindEdgeTarget
    // gives -1. With edges 0 to 1, 1 to 2 and 2 to 1, starting at 0 visits 0, 1, 2 and meets 1
    // again.
    for (int at = start; ValidIndex(at); at = FindEdgeTarget(at)) {
        if (visited[at]) return true;
        visited[at] = true;
    }
    return false;
}

bool JobGraph::Validate() const {
    for (size_t i = 0; i < m_jobs.size(); ++i) {
        const int index = static_cast<int>(i);
        if (!m_jobs[i] || HasCycle(index)) return false;
        for (int slot = 0; slot < m_jobs[i]->GetDependencyCount(); ++slot) {
            // Equal answers mean the slot is both filled and fed, or neither. The first can arise
            // although AddEdge refuses it, when a slot is filled after its edge was added.
            if (m_jobs[i]->IsSlotFilled(slot) == HasEdgeInto(index, slot)) return false;
        }
    }
    return true;
}

void JobGraph::Link() {
    for (const Edge& edge : m_edges) m_jobs[edge.source]->SetDependent(m_jobs[edge.target].Get(), edge.slot);
}

bool JobGraph::SubmitAll(JobController& controller) {
    if (!Validate()) return false;
    // Dependents must be set before the first submit, since a job that finishes without one passes
    // its result to nobody.
    Link();
    for (const Edge& edge : m_edges) {
        const RefPtr<Job>& source = m_jobs[edge.source];
        if (source->HasAllDependencies()) controller.Submit(source);
    }
    return true;
}

bool CreateThreadPool(Thread::ThreadPool** out, int32_t workers, int32_t maximum, uint32_t reserved0,
                      uint32_t reserved1) {
    // A refusal leaves *out untouched; on success the caller owns the new pool.
    if (out == nullptr || reserved0 != 0 || reserved1 != 0) return false;
    Thread::ThreadPool* pool = new Thread::ThreadPool;
    pool->Init(workers, maximum);
    *out = pool;
    return true;
}

}  // namespace Jobs
}  // namespace Valdrex
