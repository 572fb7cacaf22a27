// The core library's clocks and its one time type: nanoseconds since
// 2000-01-01 UTC, its UTC calendar split, the monotonic clocks every
// time-out and poll uses, file-time and time_t conversions, and HTTP dates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Time {

// Signed nanoseconds since 2000-01-01 00:00:00 UTC; negative before 2000.
using Timestamp = int64_t;

struct CalendarTime {
    int32_t year = 0;        // full year, e.g. 2013
    int32_t month = 0;       // 1-12
    int32_t day = 0;         // 1-31
    int32_t hour = 0;        // 0-23
    int32_t minute = 0;
    int32_t second = 0;
    int32_t nanosecond = 0;  // 0-999,999,999
    int32_t weekday = 0;     // 0 = Sunday
    int32_t yearDay = 0;     // 0 = 1 January
};

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Seconds from 1970-01-01 to 2000-01-01.
constexpr int64_t kUnixEpochTo2000Seconds = 946684800;
// 100-ns units from 1601-01-01 to 2000-01-01.
constexpr int64_t kFileTimeTo2000 = 125911584000000000;

// Fixes the clock base (start tick, wall time at start). Every clock does
// this on first use; calling it again changes nothing.
void InitClock();

// Wall time: the wall clock at start plus the monotonic time since, so it
// does not follow later changes of the system clock.
Timestamp Now();

// Monotonic time since a fixed point in the past.
uint64_t NowNanoseconds();
uint64_t NowMicroseconds();
uint64_t NowMilliseconds();  // the time-out and polling clock

uint64_t GetTicks();
uint64_t TicksPerSecond();
uint64_t TicksToNanoseconds(uint64_t ticks);

// UTC split and join. FromCalendar ignores weekday and yearDay and
// normalises fields out of range (month 13 is January of the next year).
CalendarTime ToCalendar(Timestamp timestamp);
Timestamp FromCalendar(const CalendarTime& calendar);
bool CalendarEquals(const CalendarTime& a, const CalendarTime& b);

// The current UTC hour and minute placed on 2000-01-01.
Timestamp TimeOfDay();

// Local time minus UTC now, in nanoseconds (daylight saving included).
int64_t LocalOffset();
Timestamp UtcToLocal(Timestamp timestamp);
Timestamp LocalToUtc(Timestamp timestamp);

// 100-ns units since 1601-01-01; FromFileTime saturates.
int64_t ToFileTime(Timestamp timestamp);
Timestamp FromFileTime(int64_t fileTime);

// Seconds since 1970-01-01; FromTimeT saturates.
int64_t ToTimeT(Timestamp timestamp);
Timestamp FromTimeT(int64_t seconds);

// Writes "Sat, 01 Jan 2000 00:00:00 GMT" into `buffer` (always terminated
// when capacity > 0). False when the text did not fit.
constexpr size_t kHttpDateCapacity = 32;
bool FormatHttpDate(Timestamp timestamp, char* buffer, size_t capacity);

// Reads the RFC 1123, RFC 850 and asctime forms; 0 for text it cannot
// place (null, too short, unknown month, missing numbers).
Timestamp ParseHttpDate(const char* text);

}  // namespace Time
}  // namespace Valdrex
