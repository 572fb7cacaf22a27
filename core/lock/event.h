// The core auto-reset event: one pending signal at most, and each signal
// wakes exactly one waiter. Events never leave the process, so they are a
// mutex, a condition variable and a flag rather than a named semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Valdrex {
namespace Lock {

// Owned by whoever embeds it; must not move between CreateEvent and
// CloseEvent. Signals and waits on an event that is not created (or already
// closed) fail at once: a wait returns, a timed wait reports false.
struct Event {
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    std::mutex mutex;
    std::condition_variable signalled;
    bool set = false;
    bool created = false;
};

// Makes the event usable, unset.
void CreateEvent(Event& event);
// Sets the event; signals with nobody waiting leave it set once.
void SignalEvent(Event& event);
// Waits until the event is set and takes it (unsets it).
void WaitEvent(Event& event);
// True when the event was set within `timeoutMs` (and is now taken); 0 tries
// once without waiting. Measured on the monotonic clock.
bool TimedWaitEvent(uint32_t timeoutMs, Event& event);
// Ends the event; a thread still waiting returns without it.
void CloseEvent(Event& event);

}  // namespace Lock
}  // namespace Valdrex
