/*
 * Exercises two kinds of worker pool through their public calls: one takes jobs that return a
 * result and hands back a handle to join and release, the other lends out workers to which the
 * caller posts work. The jobs are small functions that count, block at a gate or report their own
 * handle, so a test can keep a worker busy and let it go at a chosen moment. Results are read
 * after a join, which orders the worker's writes before the test's reads. The run counter g_runs
 * is shared between tests, and those that check it set it to 0 first.
 */
#include "core/thread/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Valdrex::Thread::EventThreadPool;
using Valdrex::Thread::ThreadHandle;
using Valdrex::Thread::ThreadPool;
namespace PoolLink = Valdrex::Thread::PoolLink;

// A gate a job waits behind until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    // Guarded by mutex. Nothing sets it back to false, so a gate serves one opening and a Wait
    // after Open returns at once.
    bool open = false;
    void Open() {
        {
            // The flag changes under the mutex; otherwise a waiter could read false, miss the
            // notification and then sleep for good.
            std::lock_guard<std::mutex> hold(mutex);
            open = true;
        }
        // Every waiter is woken, since the flag stays true and lets them all through.
        opened.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(mutex);
        // The predicate is tested before the first sleep and after each wakeup, which covers a
        // gate that is already open as well as spurious wakeups.
        opened.wait(hold, [&] { return open; });
    }
};

// Atomic because Count runs on several workers at once.
std::atomic<int> g_runs{0};

// Carries a small integer through the pointer argument and back out as the job's result: an
// argument of 5 gives the result 5, null gives 0.
int32_t Count(void* argument) {
    g_runs.fetch_add(1);
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
}

// The gate must outlive the job. The result 7 differs from the 0 of a job that returns nothing
// special, so a test can see that this job's value arrived.
int32_t WaitAtGate(void* gate) {
    static_cast<Gate*>(gate)->Wait();
    return 7;
}

// Writes the handle the worker sees as its own into the caller's variable, which must stay alive
// until the job has been joined.
int32_t ReportCurrent(void* out) {
    *static_cast<ThreadHandle**>(out) = Valdrex::Thread::Current();
    return 0;
}

TEST(ThreadPool, RefusesWorkWithoutWorkersAfterDestroyAndAtItsMaximum) {
    ThreadPool empty;
    empty.Init(0, 0);
    ThreadHandle* job = nullptr;
    // The handle has to be null after a refusal, so the caller has nothing to join or release.
    EXPECT_FALSE(ThreadPool::Run(&empty, &Count, nullptr, &job));
    EXPECT_EQ(job, nullptr);

    ThreadPool destroyed;
    destroyed.Init(2, 0);
    destroyed.Destroy();
    EXPECT_FALSE(ThreadPool::Run(&destroyed, &Count, nullptr, &job));
    EXPECT_EQ(destroyed.WorkerCount(), 0u);

    ThreadPool capped;
    // With 1 for both arguments the pool is expected to stay at a single worker, so one blocked
    // job leaves nothing for a second Run.
    capped.Init(1, 1);
    Gate gate;
    ASSERT_TRUE(ThreadPool::Run(&capped, &WaitAtGate, &gate, &job));
    ThreadHandle* second = nullptr;
    EXPECT_FALSE(ThreadPool::Run(&capped, &Count, nullptr, &second));  // the one worker is busy
    // The gate must open before the join: the job is blocked on it, and joining first would wait
    // forever.
    gate.Open();
    EXPECT_TRUE(Valdrex::Thread::Join(job));
    Valdrex::Thread::Release(job);
}

TEST(ThreadPool, JobsRunJoinTwiceAndReuseIdleWorkers) {
    ThreadPool pool;
    pool.Init(1, 0);
    g_runs = 0;
    std::vector<ThreadHandle*> jobs;
    // Each index travels out as the argument and comes back as the result, so jobs[5] must end
    // with 5 and a mix-up between job records would show.
    for (intptr_t i = 0; i < 8; ++i) {
        ThreadHandle* job = nullptr;
        ASSERT_TRUE(ThreadPool::Run(&pool, &Count, reinterpret_cast<void*>(i), &job));
        jobs.push_back(job);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_TRUE(Valdrex::Thread::Join(jobs[i]));
        EXPECT_TRUE(Valdrex::Thread::Join(jobs[i]));  // a finished job joins at once
        EXPECT_EQ(jobs[i]->result.load(), static_cast<int32_t>(i));
        EXPECT_FALSE(Valdrex::Thread::IsRunning(jobs[i]));
        Valdrex::Thread::Release(jobs[i]);
    }
    EXPECT_EQ(g_runs.load(), 8);

    // Sequential jobs find the idle worker again instead of starting more.
    const size_t workers = pool.WorkerCount();
    // Each job is joined before the next is started, so no two of them need a worker at the same
    // time.
    for (int i = 0; i < 3; ++i) {
        ThreadHandle* job = nullptr;
        ASSERT_TRUE(ThreadPool::Run(&pool, &Count, nullptr, &job));
        Valdrex::Thread::Join(job);
        Valdrex::Thread::Release(job);
    }
    EXPECT_EQ(pool.WorkerCount(), workers);
}

// Two threads join one handle while a third opens the gate. The order is left to the scheduler, so
// a joiner may arrive before or after the job ends, and both must see the result 7.
TEST(ThreadPool, JoinOfARunningJobWaitsForItsEndWithSeveralJoiners) {
    ThreadPool pool;
    pool.Init(2, 0);
    Gate gate;
    ThreadHandle* job = nullptr;
    ASSERT_TRUE(ThreadPool::Run(&pool, &WaitAtGate, &gate, &job));
    // Checked while the gate is still shut, so the job cannot have finished. After the joins the
    // same call must give false.
    EXPECT_TRUE(PoolLink::IsPooledJob(job));

    std::atomic<int> joined{0};
    std::thread other([&] {
        Valdrex::Thread::Join(job);
        EXPECT_EQ(job->result.load(), 7);
        joined.fetch_add(1);
    });
    std::thread opener([&] { gate.Open(); });
    EXPECT_TRUE(Valdrex::Thread::Join(job));
    EXPECT_EQ(job->result.load(), 7);
    EXPECT_EQ(job->state.load(), Valdrex::Thread::kStateFinished);
    // The other joiner still reads the record through job, so it has to end before the handle is
    // released and the variable is used again.
    other.join();
    opener.join();
    EXPECT_EQ(joined.load(), 1);
    EXPECT_FALSE(PoolLink::IsPooledJob(job));
    Valdrex::Thread::Release(job);

    // A later job on the same workers is not disturbed by the joins above.
    ASSERT_TRUE(ThreadPool::Run(&pool, &Count, reinterpret_cast<void*>(3), &job));
    EXPECT_TRUE(Valdrex::Thread::Join(job));
    EXPECT_EQ(job->result.load(), 3);
    Valdrex::Thread::Release(job);
}

TEST(ThreadPool, HeldJobRunsOnlyAfterResumeAndSeesItsOwnRecordAsCurrent) {
    ThreadPool pool;
    pool.Init(1, 0);
    ThreadHandle* seen = nullptr;
    ThreadHandle* job = nullptr;
    ASSERT_TRUE(ThreadPool::Run(&pool, &ReportCurrent, &seen, &job, /*startHeld=*/true));
    EXPECT_EQ(job->state.load(), Valdrex::Thread::kStateHeld);
    EXPECT_TRUE(Valdrex::Thread::IsRunning(job));
    // The job is still held, so no worker can be writing seen while it is read here.
    EXPECT_EQ(seen, nullptr);

    EXPECT_TRUE(Valdrex::Thread::Resume(job));
    EXPECT_TRUE(Valdrex::Thread::Join(job));
    // Current() inside a pooled job gives the handle that Run returned for that job.
    EXPECT_EQ(seen, job);
    EXPECT_TRUE(Valdrex::Thread::Resume(job));  // finished: nothing happens
    Valdrex::Thread::Release(job);
}

TEST(ThreadPool, CancelledOrNeverResumedHeldJobsNeverRun) {
    std::atomic<int> runs{0};
    // The lambda captures nothing, so it converts to the plain function pointer Run takes; the
    // counter comes in through the argument instead.
    auto countRun = [](void* counter) -> int32_t {
        static_cast<std::atomic<int>*>(counter)->fetch_add(1);
        return 5;
    };

    // Cancel takes a held job back; its worker serves the next job.
    ThreadPool pool;
    // One worker at most, so each later Run in this test succeeds only if the job before it gave
    // the worker back.
    pool.Init(1, 1);
    ThreadHandle* held = nullptr;
    ASSERT_TRUE(ThreadPool::Run(&pool, countRun, &runs, &held, /*startHeld=*/true));
    ASSERT_TRUE(Valdrex::Thread::Cancel(held));
    EXPECT_FALSE(Valdrex::Thread::IsRunning(held));
    EXPECT_TRUE(Valdrex::Thread::Join(held));
    EXPECT_FALSE(Valdrex::Thread::Cancel(held)) << "nothing left to cancel";
    EXPECT_TRUE(Valdrex::Thread::Resume(held));  // too late: nothing happens
    ThreadHandle* next = nullptr;
    ASSERT_TRUE(ThreadPool::Run(&pool, countRun, &runs, &next)) << "the one worker came back";
    EXPECT_TRUE(Valdrex::Thread::Join(next));
    EXPECT_EQ(next->result.load(), 5);
    EXPECT_EQ(runs.load(), 1) << "only the second job ran";
    Valdrex::Thread::Release(next);
    Valdrex::Thread::Release(held);

    // A running job cannot be cancelled: it would take its worker along.
    Gate gate;
    ThreadHandle* running = nullptr;
    ASSERT_TRUE(ThreadPool::Run(&pool, &WaitAtGate, &gate, &running));
    EXPECT_FALSE(Valdrex::Thread::Cancel(running));
    EXPECT_TRUE(Valdrex::Thread::IsRunning(running));
    gate.Open();
    EXPECT_TRUE(Valdrex::Thread::Join(running));
    EXPECT_EQ(running->result.load(), 7);
    Valdrex::Thread::Release(running);

    // Destroying the pool finishes a held job that was never resumed unrun.
    ASSERT_TRUE(ThreadPool::Run(&pool, countRun, &runs, &held, /*startHeld=*/true));
    // Destroy has to mark the held job finished as well as skip it, or the Join below would wait
    // for a job that nobody resumes.
    pool.Destroy();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(Valdrex::Thread::IsRunning(held));
    EXPECT_TRUE(Valdrex::Thread::Join(held));
    Valdrex::Thread::Release(held);
}

// Resume and Cancel compete for the same held job, and exactly one may win: either the job runs
// once or it is cancelled and does not run at all.
TEST(ThreadPool, CancelRacingResumeRunsTheJobOnceOrNever) {
    std::atomic<int> runs{0};
    auto countRun = [](void* counter) -> int32_t {
        static_cast<std::atomic<int>*>(counter)->fetch_add(1);
        return 0;
    };
    ThreadPool pool;
    pool.Init(1, 1);
    // Which call wins depends on timing, so many rounds give both orders a chance. Each round also
    // needs the single worker back from the round before.
    for (int round = 0; round < 200; ++round) {
        runs = 0;
        ThreadHandle* job = nullptr;
        ASSERT_TRUE(ThreadPool::Run(&pool, countRun, &runs, &job, /*startHeld=*/true)) << "round " << round;
        // A plain bool is enough: the canceller thread alone writes it, and it is read after that
        // thread is joined.
        bool cancelled = false;
        std::thread resumer([&] { Valdrex::Thread::Resume(job); });
        std::thread canceller([&] { cancelled = Valdrex::Thread::Cancel(job); });
        resumer.join();
        canceller.join();
        EXPECT_TRUE(Valdrex::Thread::Join(job));
        ASSERT_EQ(runs.load(), cancelled ? 0 : 1) << "round " << round;
        Valdrex::Thread::Release(job);
    }
}

TEST(ThreadPool, DefaultPoolRunsDetachedJobs) {
    g_runs = 0;
    ThreadHandle* job = nullptr;
    ASSERT_TRUE(Valdrex::Thread::RunPooled(&Count, nullptr, &job));
    Valdrex::Thread::Join(job);
    Valdrex::Thread::Release(job);
    EXPECT_EQ(g_runs.load(), 1);
    // RunPooled names no pool; the worker it used must show up in the default one.
    EXPECT_GE(ThreadPool::Default()->WorkerCount(), 1u);
    // The default pool is no local variable that ends with the test, so its workers are ended
    // here.
    ThreadPool::DestroyDefault();
}

// Work for EventThreadPool returns nothing, unlike the jobs above, so completion is observed
// through WaitDone instead of a result.
void Bump(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }
void BlockAtGate(void* gate) { static_cast<Gate*>(gate)->Wait(); }

// Destroy racing a Run that already took a worker must neither free the
// worker under it nor drop the job it accepted.
TEST(ThreadPool, DestroyDuringRunsKeepsEveryAcceptedJob) {
    std::atomic<int> ran{0};
    auto countRun = [](void* counter) -> int32_t {
        static_cast<std::atomic<int>*>(counter)->fetch_add(1);
        return 0;
    };
    for (int round = 0; round < 200; ++round) {
        ran = 0;
        ThreadPool pool;
        pool.Init(2, 0);
        // Written by the runner thread alone and read after it is joined, so it needs no atomic.
        int accepted = 0;
        std::atomic<bool> started{false};
        std::thread runner([&] {
            // Lets the test wait until the runner is under way, so that Destroy has a chance to
            // land between or inside its Run calls.
            started = true;
            while (ThreadPool::Run(&pool, countRun, &ran, nullptr)) ++accepted;
        });
        while (!started) std::this_thread::yield();
        // Destroy is also what ends the runner's loop, because Run then returns false; without
        // that refusal the join below would hang.
        pool.Destroy();
        runner.join();
        // If 30 calls to Run returned true, exactly 30 jobs must have run by now, although no
        // handle was kept to join them.
        ASSERT_EQ(ran.load(), accepted) << "round " << round;
    }
}

TEST(EventThreadPool, HandsOutAtMostItsCapacity) {
    EventThreadPool pool;
    pool.Init();
    const int capacity = pool.Capacity();
    ASSERT_GE(capacity, 1);
    // Three slots more than the pool can fill. With a capacity of 4, seven workers are asked for,
    // four are given, and slot 4 is free for the later calls.
    std::vector<EventThreadPool::Worker*> workers(capacity + 3, nullptr);
    EXPECT_EQ(pool.AcquireWorkers(capacity + 3, workers.data()), capacity);
    EXPECT_EQ(pool.AcquireWorkers(1, workers.data() + capacity), 0);
    pool.ReturnWorkers(1, workers.data());
    // Two are asked for while one is free: the pool gives what it has and reports the number
    // instead of refusing.
    EXPECT_EQ(pool.AcquireWorkers(2, workers.data() + capacity), 1);
    EXPECT_EQ(workers[capacity], workers[0]);  // the returned worker is handed out again
    // Slots 0 and capacity now hold the same worker. It goes back once, through the last slot, so
    // this call starts at slot 1.
    pool.ReturnWorkers(capacity - 1, workers.data() + 1);
    pool.ReturnWorkers(1, workers.data() + capacity);
    EXPECT_EQ(pool.HandedOut(), 0);
    pool.Destroy();
}

TEST(EventThreadPool, PostRunsOnceAndRefusesABusyWorker) {
    EventThreadPool pool;
    pool.Init();
    EventThreadPool::Worker* worker = nullptr;
    ASSERT_EQ(pool.AcquireWorkers(1, &worker), 1);
    EXPECT_TRUE(worker->IsIdle());

    Gate gate;
    ASSERT_TRUE(worker->Post(&BlockAtGate, &gate));
    std::atomic<int> counter{0};
    // A refused Post must not be queued either: the counter ends at 1, from the later Post alone.
    EXPECT_FALSE(worker->Post(&Bump, &counter));
    EXPECT_FALSE(worker->IsIdle());
    gate.Open();
    // Waits for the gate job and uses up its completion, after which the worker accepts work
    // again.
    EXPECT_TRUE(worker->WaitDone());
    EXPECT_TRUE(worker->IsIdle());

    ASSERT_TRUE(worker->Post(&Bump, &counter));
    EXPECT_TRUE(worker->WaitDone());
    EXPECT_EQ(counter.load(), 1);
    EXPECT_FALSE(worker->TimedWaitDone(0));  // nothing more was posted
    pool.ReturnWorkers(1, &worker);
    pool.Destroy();
}

}  // namespace
