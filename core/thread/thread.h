// The core thread module: the one way the system starts its own threads.
// Each thread has a reference-counted record (`ThreadHandle`) kept in a
// registry of live records; the first thread gets the record "Main".
#pragma once

#include "core/time/time.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Valdrex {
namespace Thread {

using EntryFunction = int32_t (*)(void* argument);

enum ThreadState : int32_t {
    kStateHeld = 0,       // created, waiting for Resume
    kStateRunning = 1,
    kStateFinished = -1,  // returned or cancelled
};

// One record per thread. Fields are touched only through the functions
// below; the record is freed when its last reference is released.
struct ThreadHandle {
    pthread_t native{};
    bool nativeValid = false;        // the OS thread exists (not the "Main" record)
    bool pooled = false;             // a thread pool's job: no OS thread of its own
    std::atomic<bool> joined{false};  // joined threads are never detached
    void* argument = nullptr;
    EntryFunction entry = nullptr;
    std::atomic<int32_t> state{kStateHeld};
    std::atomic<int32_t> refCount{2};  // the creator's and the thread's own
    std::atomic<int32_t> result{0};
    std::atomic<Time::Timestamp> heartbeat{0};
    std::atomic<int64_t> hangTimeout{0};  // ns; 0 = the watchdog ignores it
    std::string name;                     // the whole name; the kernel gets 15 bytes
};

// Makes the module's state and the calling thread's "Main" record. Every
// entry point does this first; the core static initialiser does it before main.
void Initialize();
// Frees the "Main" record (at exit, from the use registry).
void Shutdown();

// Starts a thread running `entry(argument)`. The record is stored in `*out`
// before the thread starts; the caller owns one reference to it. A held
// thread waits for Resume. `stackBytes` 0 takes the default stack size.
// False (and *out null) when the OS refuses the thread; false with the
// system error EINVAL, and nothing made, without an entry or an out slot.
bool Create(EntryFunction entry, void* argument, ThreadHandle** out, const char* name = nullptr,
            bool startHeld = false, size_t stackBytes = 0);
// Create, then release the creator's reference: the record goes when the
// entry function returns.
bool StartDetached(EntryFunction entry, void* argument, const char* name = nullptr);
// Waits until the thread has ended, its thread-local clean-ups included;
// true for null. A pooled job is waited for through its pool.
bool Join(ThreadHandle* thread);
// Drops one reference; the last frees the record (detaching the OS thread
// when nobody joined it). Always true.
bool Release(ThreadHandle* thread);
// The record exists and has not finished (a held thread counts as running).
bool IsRunning(const ThreadHandle* thread);
// The calling thread's record; null for a thread this module did not start.
ThreadHandle* Current();
bool IsMainThread();
// The record's name; null means the calling thread. "" without a record.
const char* GetName(const ThreadHandle* thread = nullptr);
// Lets a held thread run. Always true.
bool Resume(ThreadHandle* thread);
// Marks the thread finished and asks the OS to cancel it; true when the OS
// accepted. A pooled job is only taken back while it is held (it then never
// runs, and its worker stays with the pool); a running one cannot be
// cancelled, since that would end its worker: false.
bool Cancel(ThreadHandle* thread);
pthread_t GetNativeHandle(const ThreadHandle* thread);
int32_t GetReferenceCount(const ThreadHandle* thread);
void SetDefaultStackSize(size_t bytes);
bool JoinNative(ThreadHandle* thread);
void DetachNative(ThreadHandle* thread);

// Sleeps the calling thread for exactly `milliseconds` in total, in pieces
// of at most kSleepPieceMs. Always true.
constexpr uint32_t kSleepPieceMs = 4000000;
bool Sleep(uint32_t milliseconds);

// The CPUs this process may use (Platform::UsableCpuCount: physical cores,
// affinity mask and cgroup quota), read once; every thread count follows it.
int GetCpuCount();

// Hang watchdog: a thread with a non-zero hang time-out whose heartbeat is
// older than the time-out is reported to the hang handler on every pass
// (every 250 ms) while it stays overdue.
using HangHandler = void (*)(ThreadHandle* thread, const Time::Timestamp* now);
void Heartbeat(ThreadHandle* thread = nullptr);
void SetHangTimeout(ThreadHandle* thread, int64_t timeoutNs);
void SetHangHandler(HangHandler handler);

// Timer thread: each entry's callback runs when its due time has come; a
// non-zero result is the entry's next due time, 0 keeps the old one.
using TimerCallback = Time::Timestamp (*)(void* argument);
void AddTimer(TimerCallback callback, void* argument);  // due now; starts the timer thread
void AddTimerAt(TimerCallback callback, void* argument, Time::Timestamp due);

// Work done in every thread this module starts (pool workers included):
// `start` runs first, before the entry function (and before a held thread
// waits), `end` gets start's result once the entry function has returned
// or the thread was cancelled. The crash handler sets it to give each
// thread its alternate signal stack. It applies to threads that start after
// it is set; the hook must live until the process ends; null removes it.
struct ThreadStartHook {
    void* (*start)();
    void (*end)(void* token);
};
void SetThreadStartHook(const ThreadStartHook* hook);

// What this module asks of the thread pools (core/thread/thread_pool.h),
// which build on it: a pooled job's record has no OS thread of its own, so
// joins, resumes and cancels of it go to the pools, and this module's
// shutdown ends the default pool. The pools install their one PoolHost
// before they make a job record; it lives until the process ends.
class PoolHost {
public:
    // Returns once the job has finished (at once when it has).
    virtual bool JoinJob(ThreadHandle* job) = 0;
    // Lets a job that its worker holds run.
    virtual void ResumeJob(ThreadHandle* job) = 0;
    // Takes back a held job; false for one that runs or has finished.
    virtual bool CancelJob(ThreadHandle* job) = 0;
    // Ends the default pool.
    virtual void Shutdown() = 0;

protected:
    ~PoolHost() = default;
};

namespace Detail {
void InstallPoolHost(PoolHost* host);
// The job the calling pool worker runs (null between jobs); Current
// answers it while it is set.
void SetCurrentJob(ThreadHandle* job);
ThreadHandle* CurrentJob();

// Splits a sleep into pieces of at most kSleepPieceMs and hands each to
// `sleepPiece`; Sleep uses it with the real sleep.
void SleepInPieces(uint32_t milliseconds, void (*sleepPiece)(uint32_t pieceMs, void* context), void* context);
}  // namespace Detail

}  // namespace Thread
}  // namespace Valdrex
