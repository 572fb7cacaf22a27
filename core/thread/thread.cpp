/*
 * Starts POSIX threads and keeps a reference-counted record for each until its last release.
 * Create registers a record with two references and passes it to Trampoline, which waits while the
 * record is held, runs the entry and drops the thread's own reference. Join, Resume and Cancel
 * work on that record, or go to the pool host when it is a pooled job. The registry lets the
 * watchdog visit live records, while a timer thread runs due callbacks from a list guarded by its
 * own lock.
 */
#include "core/thread/thread.h"

#include "core/using/core_init.h"
#include "core/error/error.h"
#include "core/lock/mutex.h"
#include "platform/cpu.h"
#include "platform/thread_name.h"
#include "platform/thread_start.h"

#include <errno.h>
#include <limits.h>
#include <time.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace Valdrex {
namespace Thread {

namespace {

std::once_flag g_initOnce;
std::atomic<ThreadHandle*> g_main{nullptr};
std::atomic<size_t> g_defaultStackBytes{0};

// The calling thread's record. Set by the trampoline (and for the first
// thread by Initialize), cleared before the record can go away.
thread_local ThreadHandle* t_current = nullptr;
// On a pool worker, the job it runs.
thread_local ThreadHandle* t_currentJob = nullptr;

std::atomic<const ThreadStartHook*> g_startHook{nullptr};

// The thread pools' side of pooled job records; null until a pool is used.
std::atomic<PoolHost*> g_poolHost{nullptr};

// Registry of live records; the set exists while it holds a record.
std::mutex g_registryMutex;
std::set<ThreadHandle*>* g_registry = nullptr;

void Register(ThreadHandle* record) {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    if (g_registry == nullptr) g_registry = new std::set<ThreadHandle*>;
    g_registry->insert(record);
}

void Unregister(ThreadHandle* record) {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    if (g_registry == nullptr) return;
    g_registry->erase(record);
    if (g_registry->empty()) {
        delete g_registry;
        g_registry = nullptr;
    }
}

// A reference for a record that may be on its way out: succeeds only while
// somebody else still holds one.
bool TryAddReference(ThreadHandle* record) {
    int32_t count = record->refCount.load(std::memory_order_acquire);
    // A plain increment could raise 0 to 1 on a record whose last Release is already under way. A
    // failed exchange reloads count, so the zero test is repeated.
    while (count > 0) {
        if (record->refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

// Counted references to every live record.
std::vector<ThreadHandle*> Snapshot() {
    std::vector<ThreadHandle*> records;
    // Release unregisters under this mutex before it deletes, so a record found here is still
    // valid memory even when its count is already 0.
    std::lock_guard<std::mutex> hold(g_registryMutex);
    if (g_registry == nullptr) return records;
    for (ThreadHandle* record : *g_registry) {
        if (TryAddReference(record)) records.push_back(record);
    }
    return records;
}

void SleepMilliseconds(uint32_t ms, void*) {
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into rest, so a signal does not shorten the sleep.
    // 2500 ms starts as 2 s and 500000000 ns.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void* Trampoline(void* argument) {
    ThreadHandle* record = static_cast<ThreadHandle*>(argument);
    t_current = record;
    Platform::SetCurrentThreadName(record->name.c_str());
    // Loaded once, so start and end come from the same hook even if SetThreadStartHook installs
    // another meanwhile.
    const ThreadStartHook* hook = g_startHook.load(std::memory_order_acquire);
    void* hookToken = hook != nullptr && hook->start != nullptr ? hook->start() : nullptr;

    // Also runs when the thread is cancelled (the unwind passes through here).
    struct Finish {
        ThreadHandle* record;
        const ThreadStartHook* hook;
        void* hookToken;
        ~Finish() {
            if (hook != nullptr && hook->end != nullptr) hook->end(hookToken);
            // The release store lets a reader that sees the finished state also see the result.
            // Release comes last because it may delete the record.
            record->state.store(kStateFinished, std::memory_order_release);
            t_current = nullptr;
            Release(record);
        }
    } finish{record, hook, hookToken};

    const timespec step{0, 1000000};
    while (record->state.load(std::memory_order_acquire) == kStateHeld) nanosleep(&step, nullptr);
    int32_t result = 0;
    // Cancel may have moved a held record straight to finished; the entry is then skipped.
    if (record->state.load(std::memory_order_acquire) == kStateRunning) {
        result = record->entry(record->argument);
        record->result.store(result, std::memory_order_relaxed);
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// Hang watchdog and timer thread (started on demand, run until exit).
std::atomic<bool> g_watchdogRunning{false};
std::atomic<HangHandler> g_hangHandler{nullptr};

int32_t WatchdogMain(void*) {
    for (;;) {
        const Time::Timestamp now = Time::Now();
        const HangHandler handler = g_hangHandler.load();
        // The snapshot's references keep the records alive while the handler runs without the
        // registry mutex, which Release needs when it drops a last reference.
        for (ThreadHandle* record : Snapshot()) {
            const int64_t timeout = record->hangTimeout.load();
            // With a time-out of 5000000000 ns and a heartbeat at 10 s, reports begin at 15 s.
            if (timeout != 0 && handler != nullptr && now - record->heartbeat.load() >= timeout) {
                handler(record, &now);
            }
            Release(record);
        }
        Sleep(250);
    }
}

struct TimerEntry {
    Time::Timestamp due;
    void* argument;
    TimerCallback callback;
};

std::atomic<bool> g_timerRunning{false};

Lock::RMutex& TimerLock() {
    static Lock::RMutex* lock = new Lock::RMutex;  // lives until exit, as the timer thread does
    return *lock;
}
std::list<TimerEntry>& Timers() {
    static std::list<TimerEntry>* timers = new std::list<TimerEntry>;
    return *timers;
}

int32_t TimerMain(void*) {
    for (;;) {
        // Sleep until the earliest due time, at most about 100 ms.
        Time::Timestamp next = INT64_MAX;
        {
            Lock::AutoLock hold(TimerLock());
            for (TimerEntry& entry : Timers()) {
                if (entry.due <= Time::Now()) {
                    // The callback runs with TimerLock held, so other threads adding timers wait
                    // for the pass to end. A 0 result leaves the due time in the past, and the
                    // entry runs again on the next pass.
                    const Time::Timestamp again = entry.callback(entry.argument);
                    if (again != 0) entry.due = again;
                }
                next = std::min(next, entry.due);
            }
        }
        const int64_t wait = next - Time::Now();
        // The division rounds down: 42700000 ns sleeps 42 ms, and the bound 100999999 still gives
        // 100. An overdue entry, or an empty list with next at INT64_MAX, takes the 100 ms branch.
        Sleep(wait >= 0 && wait <= 100999999 ? static_cast<uint32_t>(wait / 1000000) : 100);
    }
}

}  // namespace

namespace {

struct PlatformStart {
    void (*entry)(void*);
    void* argument;
};

int32_t PlatformThreadEntry(void* raw) {
    const PlatformStart start = *static_cast<PlatformStart*>(raw);
    delete static_cast<PlatformStart*>(raw);
    start.entry(start.argument);
    return 0;
}

bool StartPlatformThread(void (*entry)(void*), void* argument, const char* name) {
    auto* start = new PlatformStart{entry, argument};
    if (StartDetached(&PlatformThreadEntry, start, name)) return true;
    delete start;
    return false;
}

}  // namespace

void Initialize() {
    std::call_once(g_initOnce, [] {
        CoreInit::Linked();
        // The platform layer's own threads start through this module too.
        Platform::SetDetachedThreadStarter(&StartPlatformThread);
        ThreadHandle* main = new ThreadHandle;
        main->native = pthread_self();
        main->name = "Main";
        main->state.store(kStateRunning);
        // The first thread has no trampoline to drop a second reference, so the default of 2
        // becomes 1. nativeValid stays false, which keeps Join and Cancel off the native thread.
        main->refCount.store(1);
        Register(main);
        g_main.store(main);
        t_current = main;
    });
}

void Shutdown() {
    if (PoolHost* host = g_poolHost.load()) host->Shutdown();
    ThreadHandle* main = g_main.exchange(nullptr);
    if (main == nullptr) return;
    if (t_current == main) t_current = nullptr;
    Unregister(main);
    delete main;
}

bool Create(EntryFunction entry, void* argument, ThreadHandle** out, const char* name, bool startHeld,
            size_t stackBytes) {
    Initialize();
    if (entry == nullptr || out == nullptr) {
        // Without the slot nobody could release the creator's reference.
        ErrorState::Current().systemError = EINVAL;
        if (out != nullptr) *out = nullptr;
        return false;
    }
    ThreadHandle* record = new ThreadHandle;
    record->argument = argument;
    record->entry = entry;
    record->name = name != nullptr ? name : "";
    Register(record);
    *out = record;
    record->state.store(startHeld ? kStateHeld : kStateRunning, std::memory_order_release);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    size_t stack = stackBytes != 0 ? stackBytes : g_defaultStackBytes.load();
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so small requests are
    // raised: with a minimum of 16384, 4096 becomes 16384. When both sizes are 0 the attribute
    // keeps its default.
    if (stack > 0) pthread_attr_setstacksize(&attributes, std::max<size_t>(stack, PTHREAD_STACK_MIN));
    const int rc = pthread_create(&record->native, &attributes, &Trampoline, record);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        ErrorState::Current().systemError = rc;
        // No thread exists to drop its reference, so the record is deleted directly; Release would
        // only lower the count from 2 to 1.
        Unregister(record);
        delete record;
        *out = nullptr;
        return false;
    }
    record->nativeValid = true;
    return true;
}

bool StartDetached(EntryFunction entry, void* argument, const char* name) {
    ThreadHandle* record = nullptr;
    if (!Create(entry, argument, &record, name, false, 0)) return false;
    // Whichever side releases last, this call or the thread's Finish, detaches the OS thread and
    // deletes the record.
    Release(record);
    return true;
}

bool Join(ThreadHandle* thread) {
    if (thread == nullptr) return true;
    // A pooled job has no OS thread of its own: its pool knows when it ends.
    if (thread->pooled) {
        PoolHost* host = g_poolHost.load();
        return host == nullptr || host->JoinJob(thread);
    }
    // A thread of its own is joined even when it already reads as finished,
    // so that its exit, thread-local clean-ups included, is complete on return.
    if (thread->nativeValid) return JoinNative(thread);
    return thread->state.load(std::memory_order_acquire) == kStateFinished;
}

bool JoinNative(ThreadHandle* thread) {
    if (thread == nullptr || !thread->nativeValid) return false;
    bool expected = false;
    // A pthread may be joined once, so the exchange lets a single caller through to pthread_join
    // and also tells DetachNative to leave the thread alone.
    if (!thread->joined.compare_exchange_strong(expected, true)) return true;  // joined before
    if (pthread_join(thread->native, nullptr) != 0) {
        thread->joined.store(false);
        return false;
    }
    return true;
}

void DetachNative(ThreadHandle* thread) {
    if (thread != nullptr && thread->nativeValid && !thread->joined.load()) pthread_detach(thread->native);
}

bool Release(ThreadHandle* thread) {
    if (thread == nullptr) return true;
    // fetch_sub returns the count before the drop: 2 means one reference remains, 1 means this was
    // the last.
    if (thread->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return true;
    DetachNative(thread);
    // Must come before the delete, so Snapshot cannot find a freed record.
    Unregister(thread);
    if (g_main.load() == thread) g_main.store(nullptr);
    delete thread;
    return true;
}

bool IsRunning(const ThreadHandle* thread) {
    return thread != nullptr && thread->state.load(std::memory_order_acquire) != kStateFinished;
}

ThreadHandle* Current() {
    Initialize();
    // On a pool worker, the record of the job it runs.
    if (t_currentJob != nullptr) return t_currentJob;
    return t_current;
}

bool IsMainThread() {
    ThreadHandle* current = Current();
    // After Shutdown g_main is null; without the null test, a thread that has no record would then
    // count as the main thread.
    return current != nullptr && current == g_main.load();
}

const char* GetName(const ThreadHandle* thread) {
    if (thread == nullptr) thread = Current();
    return thread != nullptr ? thread->name.c_str() : "";
}

bool Resume(ThreadHandle* thread) {
    if (thread != nullptr && thread->pooled) {
        if (PoolHost* host = g_poolHost.load()) host->ResumeJob(thread);
        return true;
    }
    if (thread != nullptr) {
        int32_t held = kStateHeld;
        // Only held changes to running: a repeated Resume does nothing, and a thread cancelled
        // while held is not revived.
        thread->state.compare_exchange_strong(held, kStateRunning, std::memory_order_acq_rel);
    }
    return true;
}

bool Cancel(ThreadHandle* thread) {
    if (thread == nullptr) return false;
    if (thread->pooled) {
        PoolHost* host = g_poolHost.load();
        return host != nullptr && host->CancelJob(thread);
    }
    // Set before pthread_cancel, so a held thread that wakes in between skips its entry. IsRunning
    // turns false at once, though the thread may still be unwinding.
    thread->state.store(kStateFinished, std::memory_order_release);
    return thread->nativeValid && pthread_cancel(thread->native) == 0;
}

pthread_t GetNativeHandle(const ThreadHandle* thread) { return thread != nullptr ? thread->native : pthread_t{}; }

int32_t GetReferenceCount(const ThreadHandle* thread) { return thread != nullptr ? thread->refCount.load() : 0; }

void SetDefaultStackSize(size_t bytes) { g_defaultStackBytes.store(bytes); }

void SetThreadStartHook(const ThreadStartHook* hook) { g_startHook.store(hook, std::memory_order_release); }

namespace Detail {
void InstallPoolHost(PoolHost* host) { g_poolHost.store(host); }
void SetCurrentJob(ThreadHandle* job) { t_currentJob = job; }
ThreadHandle* CurrentJob() { return t_currentJob; }

void SleepInPieces(uint32_t milliseconds, void (*sleepPiece)(uint32_t, void*), void* context) {
    while (milliseconds > 0) {
        // 9000000 ms becomes pieces of 4000000, 4000000 and 1000000. The min also keeps the
        // unsigned subtraction from wrapping below 0.
        const uint32_t piece = std::min(milliseconds, kSleepPieceMs);
        sleepPiece(piece, context);
        milliseconds -= piece;
    }
}
}  // namespace Detail

bool Sleep(uint32_t milliseconds) {
    Detail::SleepInPieces(milliseconds, &SleepMilliseconds, nullptr);
    return true;
}

int GetCpuCount() {
    static const int count = Platform::UsableCpuCount();
    return count;
}

void Heartbeat(ThreadHandle* thread) {
    if (thread == nullptr) thread = Current();
    if (thread != nullptr) thread->heartbeat.store(Time::Now());
}

void SetHangTimeout(ThreadHandle* thread, int64_t timeoutNs) {
    if (thread == nullptr) return;
    thread->hangTimeout.store(timeoutNs);
    if (timeoutNs == 0) return;
    thread->heartbeat.store(Time::Now());
    // exchange returns the old value, so of several concurrent callers just the one that sees
    // false starts the thread.
    if (!g_watchdogRunning.exchange(true)) StartDetached(&WatchdogMain, nullptr, nullptr);
}

void SetHangHandler(HangHandler handler) { g_hangHandler.store(handler); }

void AddTimerAt(TimerCallback callback, void* argument, Time::Timestamp due) {
    Lock::AutoLock hold(TimerLock());
    // This only queues the entry: its callback waits until AddTimer has started the timer thread.
    // If that thread is asleep, it notices the entry after its current sleep.
    Timers().push_back(TimerEntry{due, argument, callback});
}

void AddTimer(TimerCallback callback, void* argument) {
    Initialize();
    AddTimerAt(callback, argument, Time::Now());
    if (!g_timerRunning.exchange(true)) StartDetached(&TimerMain, nullptr, nullptr);
}

}  // namespace Thread
}  // namespace Valdrex
