#include "core/util/run_control.h"

#include "core/time/time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace Valdrex {
namespace RunControl {
namespace {

std::atomic<uint64_t (*)()> g_nowNs{nullptr};
std::atomic<void (*)(uint32_t)> g_sleepMs{nullptr};
std::atomic<int (*)()> g_random{nullptr};
std::atomic<double> g_scale{1.0};
std::atomic<const QuitFlag*> g_quit{nullptr};

// The QuitWakes alive, in a list whose lock every quit holds while it
// calls them, so that none goes away while it is called.
std::mutex& WakeMutex() {
    static std::mutex* mutex = new std::mutex;  // used until the process ends
    return *mutex;
}
QuitWake* g_wakes = nullptr;  // under WakeMutex

struct Sleeper {
    std::mutex* mutex;
    std::condition_variable* changed;
};

// Called by a quit, whose flag is set already: the sleeper either has not
// yet looked at the flags under its mutex (and will see it) or sleeps, and
// is woken.
void WakeSleeper(void* context) {
    auto* sleeper = static_cast<Sleeper*>(context);
    std::lock_guard<std::mutex> hold(*sleeper->mutex);
    sleeper->changed->notify_all();
}

// The wait of WaitUntil, its bound measured on `now`.
WaitEnd Wait(std::unique_lock<std::mutex>& hold, std::condition_variable& changed, uint64_t (*now)(),
             uint64_t deadlineNs, const std::function<bool()>& done, const std::function<bool()>& stop);

}  // namespace

void SetSeamForTesting(const Seam& seam) {
    g_nowNs = seam.nowNs;
    g_sleepMs = seam.sleepMs;
    g_random = seam.random;
    g_scale = seam.timeoutScale > 0 ? seam.timeoutScale : 1.0;
}

void ResetSeamForTesting() { SetSeamForTesting(Seam()); }

uint64_t NowNs() {
    if (auto now = g_nowNs.load()) return now();
    return Time::NowNanoseconds();
}

uint64_t DeadlineIn(uint32_t milliseconds) {
    const uint64_t now = NowNs();
    const uint64_t span = static_cast<uint64_t>(milliseconds) * 1000000u;
    return now > kNoDeadline - span - 1 ? kNoDeadline - 1 : now + span;
}

void SleepMs(uint32_t milliseconds) {
    if (auto sleep = g_sleepMs.load()) {
        sleep(milliseconds);
        return;
    }
    RealSleepMs(milliseconds);
}

void RealSleepMs(uint32_t milliseconds) {
    if (milliseconds == 0) return;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock<std::mutex> hold(mutex);
    const uint64_t deadline = Time::NowNanoseconds() + static_cast<uint64_t>(milliseconds) * 1000000u;
    Wait(hold, changed, &Time::NowNanoseconds, deadline, [] { return false; }, nullptr);
}

int Random() {
    if (auto random = g_random.load()) return std::abs(random());
    return std::rand();
}

uint32_t ScaleMs(uint32_t milliseconds) {
    if (milliseconds == 0) return 0;
    const double scaled = std::ceil(static_cast<double>(milliseconds) * g_scale.load());
    if (scaled >= 4294967295.0) return UINT32_MAX;
    return std::max<uint32_t>(1, static_cast<uint32_t>(scaled));
}

void QuitFlag::store(bool value) {
    m_set.store(value);
    if (value) NotifyQuit();
}

bool QuitFlag::exchange(bool value) {
    const bool was = m_set.exchange(value);
    if (value) NotifyQuit();
    return was;
}

namespace {

// Threads that may be reading the installed flag: one that let it go
// waits until none does, so that its flag can go at once.
std::atomic<uint32_t> g_quitReaders{0};

}  // namespace

void SetQuitFlag(const QuitFlag* flag) {
    g_quit = flag;
    // A reader that came before the store may still read the old flag;
    // one that comes after sees the new one. A read is a few instructions.
    while (g_quitReaders.load() != 0) std::this_thread::yield();
}

bool QuitRequested() {
    g_quitReaders.fetch_add(1);
    const QuitFlag* flag = g_quit.load();
    const bool set = flag && flag->load();
    g_quitReaders.fetch_sub(1);
    return set;
}

void NotifyQuit() {
    std::lock_guard<std::mutex> hold(WakeMutex());
    for (QuitWake* wake = g_wakes; wake; wake = wake->m_next) wake->m_wake(wake->m_context);
}

QuitWake::QuitWake(void (*wake)(void*), void* context) : m_wake(wake), m_context(context) {
    std::lock_guard<std::mutex> hold(WakeMutex());
    m_next = g_wakes;
    if (g_wakes) g_wakes->m_previous = this;
    g_wakes = this;
}

QuitWake::~QuitWake() {
    std::lock_guard<std::mutex> hold(WakeMutex());
    if (m_previous) m_previous->m_next = m_next;
    else g_wakes = m_next;
    if (m_next) m_next->m_previous = m_previous;
}

WaitEnd WaitUntil(std::unique_lock<std::mutex>& hold, std::condition_variable& changed, uint64_t deadlineNs,
                  const std::function<bool()>& done, const std::function<bool()>& stop) {
    return Wait(hold, changed, &NowNs, deadlineNs, done, stop);
}

namespace {

WaitEnd Wait(std::unique_lock<std::mutex>& hold, std::condition_variable& changed, uint64_t (*now)(),
             uint64_t deadlineNs, const std::function<bool()>& done, const std::function<bool()>& stop) {
    Sleeper sleeper{hold.mutex(), &changed};
    // The wake list is never entered or left with the sleeper's mutex held:
    // a quit holds the list's lock while it takes that mutex.
    hold.unlock();
    WaitEnd end = WaitEnd::kTimedOut;
    {
        const QuitWake wake(&WakeSleeper, &sleeper);
        hold.lock();
        for (;;) {
            if (done()) {
                end = WaitEnd::kDone;
                break;
            }
            if (stop ? stop() : QuitRequested()) {
                end = WaitEnd::kQuit;
                break;
            }
            if (deadlineNs == kNoDeadline) {
                changed.wait(hold);
                continue;
            }
            const uint64_t at = now();
            if (at >= deadlineNs) break;
            // What is left on the wait's clock, slept on the real one; a
            // test clock that stands still is looked at again after as long.
            changed.wait_for(hold, std::chrono::nanoseconds(deadlineNs - at));
        }
        hold.unlock();
    }
    hold.lock();
    return end;
}

}  // namespace

WaitEnd WaitForEventUntil(Lock::Event& event, uint64_t deadlineNs, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> hold(event.mutex);
    const WaitEnd end = WaitUntil(
        hold, event.signalled, deadlineNs, [&event] { return event.set || !event.created; }, stop);
    if (end != WaitEnd::kDone) return end;
    const bool taken = event.created && event.set;
    event.set = false;
    return taken ? WaitEnd::kDone : WaitEnd::kTimedOut;
}

WaitEnd WaitForEvent(Lock::Event& event, uint32_t milliseconds, const std::function<bool()>& stop) {
    return WaitForEventUntil(event, DeadlineIn(milliseconds), stop);
}

}  // namespace RunControl
}  // namespace Valdrex
