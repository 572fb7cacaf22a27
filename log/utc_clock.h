// The UTC wall clock that names log files and judges their age, with a
// seam so that tests can fix the time.
#pragma once

#include <cstdint>

namespace hcy {
namespace log {

// Microseconds since 1970-01-01 00:00:00 UTC.
using UtcClock = int64_t (*)();

int64_t UtcMicroseconds();

// Replaces the clock; nullptr restores the system clock.
void SetUtcClockForTesting(UtcClock clock);

}  // namespace log
}  // namespace hcy
