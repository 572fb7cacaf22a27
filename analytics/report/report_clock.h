// The clocks of the reports: the millisecond tick that benchmarks time with
// (only its low 32 bits are kept, so durations are taken modulo 2^32) and
// the UTC time in microseconds since 1970 that every report carries. Tests
// install their own readings.
#pragma once

#include <boost/function.hpp>

#include <cstdint>

namespace hcq {
namespace analytics {

// The low 32 bits of the monotonic millisecond clock.
uint32_t BenchmarkTick();
// Microseconds since 1970-01-01 00:00:00 UTC by the system clock; 0 for a
// time before 1970.
uint64_t ReportTimestamp();

struct ReportClock {
    boost::function<uint64_t()> tickMs;           // the monotonic milliseconds
    boost::function<int64_t()> microsSince1970;   // the UTC time
};
// Empty members restore the real clocks.
void SetReportClockForTesting(const ReportClock& clock);

}  // namespace analytics
}  // namespace hcq
