#include "core/lock/event.h"

#include <chrono>

namespace Valdrex {
namespace Lock {

void CreateEvent(Event& event) {
    std::lock_guard<std::mutex> hold(event.mutex);
    event.set = false;
    event.created = true;
}

void SignalEvent(Event& event) {
    // Setting under the lock makes a second signal a no-op, never a second
    // pending wake-up. Notifying under it too: the woken waiter may close and
    // free the event as soon as it can take the lock.
    std::lock_guard<std::mutex> hold(event.mutex);
    if (!event.created) return;
    event.set = true;
    event.signalled.notify_one();
}

void WaitEvent(Event& event) {
    std::unique_lock<std::mutex> hold(event.mutex);
    event.signalled.wait(hold, [&] { return event.set || !event.created; });
    event.set = false;
}

bool TimedWaitEvent(uint32_t timeoutMs, Event& event) {
    std::unique_lock<std::mutex> hold(event.mutex);
    if (timeoutMs > 0) {
        event.signalled.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [&] { return event.set || !event.created; });
    }
    const bool taken = event.created && event.set;
    event.set = false;
    return taken;
}

void CloseEvent(Event& event) {
    {
        std::lock_guard<std::mutex> hold(event.mutex);
        event.created = false;
        event.set = false;
    }
    event.signalled.notify_all();
}

}  // namespace Lock
}  // namespace Valdrex
