/*
 * Reads the time through an atomic function pointer, so the clock can be swapped while other
 * threads read it.
 */
#include "log/utc_clock.h"

#include <atomic>
#include <chrono>

namespace hcy {
namespace log {

namespace {

int64_t SystemMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<UtcClock> g_clock{&SystemMicroseconds};

}  // namespace

int64_t UtcMicroseconds() {
    return g_clock.load()();
}

void SetUtcClockForTesting(UtcClock clock) {
    // Null is never stored, so UtcMicroseconds can call the pointer unchecked.
    g_clock.store(clock != nullptr ? clock : &SystemMicroseconds);
}

}  // namespace log
}  // namespace hcy
