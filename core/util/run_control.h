// What the retries, back-offs and fail-over waits of the network code read
// instead of the real clock: the time, a sleep, random numbers, a scale for
// every wait and request time-out, and the program's quit.
//
// The program runs with the real clock, std::rand, scale 1 and the quit
// flag it installs with SetQuitFlag. Tests install a seam so that a
// one-second fail-over or a ten-second time-out takes milliseconds, sleeps
// are recorded rather than slept, and random choices are scripted.
//
// The quit is a notification, not only a flag: setting a QuitFlag wakes
// every wait that sleeps through this unit (WaitForEvent, WaitUntil,
// SleepMs) and calls every QuitWake, so a quit ends every wait at once and
// no wait looks at the flag in steps. A wait woken by a flag that is not
// the installed one looks at its own `stop` and sleeps on. Waits measure
// their bound on NowNs; a real sleep is never longer than what is left.
//
// Thread safety: every value is read atomically; install a seam before the
// threads that use it start, and reset it after they end.
#pragma once

#include "core/lock/event.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Valdrex {
namespace RunControl {

struct Seam {
    uint64_t (*nowNs)() = nullptr;        // null: Time::NowNanoseconds
    void (*sleepMs)(uint32_t) = nullptr;  // null: a real sleep that a quit ends
    int (*random)() = nullptr;            // null: std::rand; never negative
    double timeoutScale = 1.0;            // applied by ScaleMs
};

void SetSeamForTesting(const Seam& seam);
void ResetSeamForTesting();

uint64_t NowNs();
// Sleeps through the seam; a real sleep ends at once when quit is asked.
void SleepMs(uint32_t milliseconds);
// A real sleep whatever the seam (for code with a clock of its own), which
// a quit ends at once.
void RealSleepMs(uint32_t milliseconds);
int Random();
// A wait or time-out of `milliseconds` under the seam's scale; never 0 for
// a non-zero input, so a scaled wait still waits.
uint32_t ScaleMs(uint32_t milliseconds);

// A quit flag that reads like std::atomic<bool>; setting it true wakes
// every wait of this unit and calls every QuitWake, whether or not the
// flag is the installed one (the owner of another flag checks its own).
class QuitFlag {
public:
    QuitFlag() = default;
    QuitFlag(const QuitFlag&) = delete;
    QuitFlag& operator=(const QuitFlag&) = delete;

    bool load() const { return m_set.load(); }
    operator bool() const { return load(); }  // NOLINT: reads as the flag
    void store(bool value);
    bool exchange(bool value);
    QuitFlag& operator=(bool value) {
        store(value);
        return *this;
    }

private:
    std::atomic<bool> m_set{false};
};

// The flag that asks every network operation to end (the UI's quit flag);
// null: nobody asks. The flag must outlive its installation; once another
// is installed (or null), no thread reads it any more.
void SetQuitFlag(const QuitFlag* flag);
bool QuitRequested();

// How a wait ended. kQuit: the program's quit (the installed flag), or,
// for a wait given one, the caller's own `stop`.
enum class WaitEnd { kDone, kTimedOut, kQuit };

// A bound of no length: the wait ends on its condition or a quit only.
constexpr uint64_t kNoDeadline = UINT64_MAX;

// The deadline `milliseconds` from now on NowNs.
uint64_t DeadlineIn(uint32_t milliseconds);

// Sleeps on `changed` under `hold` (locked, and locked again on return)
// until `done()`, the deadline on NowNs, or a quit. A caller that gives
// `stop` decides itself what a quit is: `stop()` is asked at every quit
// notification (and when the wait starts) in place of the installed flag,
// for a controller's own QuitFlag, or for a wait that outlives a quit.
// `hold` is let go briefly before the sleep, so `done` must be read under it.
WaitEnd WaitUntil(std::unique_lock<std::mutex>& hold, std::condition_variable& changed, uint64_t deadlineNs,
                  const std::function<bool()>& done, const std::function<bool()>& stop = nullptr);
// Waits at most `milliseconds` of NowNs for `event` and takes it (kDone),
// or ends at a quit (`stop`, as above); an event that is not created (or
// closed meanwhile) ends the wait at once with kTimedOut.
WaitEnd WaitForEvent(Lock::Event& event, uint32_t milliseconds, const std::function<bool()>& stop = nullptr);
WaitEnd WaitForEventUntil(Lock::Event& event, uint64_t deadlineNs, const std::function<bool()>& stop = nullptr);

// For a thread that sleeps where no condition variable is (poll(2), a
// libcurl multi handle): while a QuitWake lives, every quit calls `wake`
// with `context` on the quitting thread, under the wake list's lock: it
// must not wait for anything the sleeping thread holds, and must not set
// a quit flag itself.
class QuitWake {
public:
    QuitWake(void (*wake)(void*), void* context);
    ~QuitWake();
    QuitWake(const QuitWake&) = delete;
    QuitWake& operator=(const QuitWake&) = delete;

private:
    friend void NotifyQuit();
    void (*m_wake)(void*);
    void* m_context;
    QuitWake* m_next = nullptr;
    QuitWake* m_previous = nullptr;
};

// What setting a quit flag does: wakes every wait and calls every QuitWake.
void NotifyQuit();

}  // namespace RunControl
}  // namespace Valdrex
