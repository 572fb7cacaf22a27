/*
 * Gives reports their tick and timestamp, each from an installed function when there is one and
 * from the system otherwise, with the override kept behind a mutex.
 */
#include "analytics/report/report_clock.h"

#include "core/time/time.h"
#include "platform/clock.h"

#include <mutex>

namespace hcq {
namespace analytics {

namespace {

std::mutex& ClockMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

ReportClock& Override() {
    static ReportClock* clock = new ReportClock;
    return *clock;
}

// Returns a copy, so the callers run the installed functions after the mutex is released.
ReportClock Current() {
    std::lock_guard<std::mutex> lock(ClockMutex());
    return Override();
}

}  // namespace

uint32_t BenchmarkTick() {
    const ReportClock clock = Current();
    const uint64_t ms = clock.tickMs ? clock.tickMs() : Valdrex::Time::NowMilliseconds();
    // A reading of 4294967301 ms is kept as 5.
    return static_cast<uint32_t>(ms);
}

uint64_t ReportTimestamp() {
    const ReportClock clock = Current();
    const int64_t micros = clock.microsSince1970 ? clock.microsSince1970() : Platform::WallNanosecondsSince1970() / 1000;
    return micros > 0 ? static_cast<uint64_t>(micros) : 0;
}

void SetReportClockForTesting(const ReportClock& clock) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    Override() = clock;
}

}  // namespace analytics
}  // namespace hcq
