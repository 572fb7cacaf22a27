#include "core/lock/call_once.h"

#include <time.h>

namespace Valdrex {
namespace Thread {

void CallOnce(OnceGuard& guard, OnceFunction init, void* argument) {
    if (guard.done.load(std::memory_order_acquire)) return;
    if (guard.callers.fetch_add(1, std::memory_order_acq_rel) == 0) {
        init(argument);
        guard.done.store(true, std::memory_order_release);
        return;
    }
    // Late callers wait for the first one; this only happens while static
    // state is being made, so a 1 ms poll costs nothing measurable.
    const timespec step{0, 1000000};
    while (!guard.done.load(std::memory_order_acquire)) nanosleep(&step, nullptr);
}

}  // namespace Thread
}  // namespace Valdrex
