/*
 * Reads two kernel clocks and folds each timespec into one nanosecond count: 2 seconds and 5
 * nanoseconds become 2000000005.
 */
#include "platform/clock.h"

#include <time.h>

namespace Platform {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
}

uint64_t MonotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t WallNanosecondsSince1970() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

}  // namespace Platform
