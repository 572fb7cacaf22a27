// Platform clocks: the host's monotonic tick and the wall clock, the two
// readings the core time module builds every other clock from.
#pragma once

#include <cstdint>

namespace Platform {

// Nanoseconds of CLOCK_MONOTONIC: steady, counts from an arbitrary start.
uint64_t MonotonicNanoseconds();

// Nanoseconds since 1970-01-01 00:00:00 UTC from CLOCK_REALTIME.
int64_t WallNanosecondsSince1970();

}  // namespace Platform
