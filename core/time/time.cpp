/*
 * Keeps wall and monotonic time on one nanosecond scale and converts it to calendar fields, file
 * time, time_t and HTTP date text. The only shared state is the clock base, fixed once by
 * whichever clock is read first; wall time is then derived from it and the monotonic clock.
 * Conversions divide with rounding down, so moments before 2000 fall in the right unit, and
 * results beyond the 64-bit range are pinned to its ends. Formatting a date goes through the
 * calendar split, and parsing one goes back through the calendar join.
 */
#include "core/time/time.h"

#include "platform/clock.h"
#include "platform/local_time.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Valdrex {
namespace Time {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The platform's monotonic clock already counts nanoseconds, so a tick is
// one nanosecond and every conversion is exact integer arithmetic.
struct ClockBase {
    uint64_t startTicks;
    Timestamp startWall;
};

const ClockBase& Base() {
    // A function-local static is initialised once even when two threads
    // read the clock for the first time together.
    static const ClockBase base = [] {
        ClockBase b{};
        b.startTicks = Platform::MonotonicNanoseconds();
        // Moves the wall reading from the 1970 epoch to the 2000 epoch, so adding elapsed ticks
        // gives a Timestamp directly.
        b.startWall = Platform::WallNanosecondsSince1970() - kUnixEpochTo2000Seconds * kNanosecondsPerSecond;
        return b;
    }();
    return base;
}

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 100 gives 0 with a
// remainder, so the result becomes -1. Holds for positive divisors only.
int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t q = value / divisor;
    if ((value % divisor) != 0 && (value < 0)) --q;
    return q;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    // A sum can overflow only when both operands have the same sign, so the sign of `b` tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void InitClock() { (void)Base(); }

Timestamp Now() {
    const ClockBase& b = Base();
    return b.startWall + static_cast<int64_t>(Platform::MonotonicNanoseconds() - b.startTicks);
}

// Touches the base first, so that a program that starts by reading ticks has also fixed the wall
// time Now counts from.
uint64_t GetTicks() {
    (void)Base();
    return Platform::MonotonicNanoseconds();
}
uint64_t TicksPerSecond() { return static_cast<uint64_t>(kNanosecondsPerSecond); }
uint64_t TicksToNanoseconds(uint64_t ticks) { return ticks; }
uint64_t NowNanoseconds() { return GetTicks(); }
uint64_t NowMicroseconds() { return GetTicks() / 1000; }
uint64_t NowMilliseconds() { return GetTicks() / 1000000; }

CalendarTime ToCalendar(Timestamp timestamp) {
    CalendarTime c;
    int64_t ns = timestamp % kNanosecondsPerSecond;
    // The remainder takes the timestamp's sign, so it is lifted into 0-999,999,999 to match the
    // floored seconds. Timestamp -1 becomes 999,999,999 ns within 1999-12-31 23:59:59.
    if (ns < 0) ns += kNanosecondsPerSecond;
    // Floor division keeps moments before 1970 on the right second, and the
    // 64-bit time_t splits every Timestamp, so nothing is clamped to 2038.
    const time_t seconds = static_cast<time_t>(FloorDiv(timestamp, kNanosecondsPerSecond) + kUnixEpochTo2000Seconds);
    tm parts{};
    // On failure the caller gets an all-zero record, whose month 0 and day 0 are no real date.
    if (gmtime_r(&seconds, &parts) == nullptr) return c;
    c.year = parts.tm_year + 1900;
    c.month = parts.tm_mon + 1;
    c.day = parts.tm_mday;
    c.hour = parts.tm_hour;
    c.minute = parts.tm_min;
    c.second = parts.tm_sec;
    c.nanosecond = static_cast<int32_t>(ns);
    c.weekday = parts.tm_wday;
    c.yearDay = parts.tm_yday;
    return c;
}

Timestamp FromCalendar(const CalendarTime& c) {
    tm parts{};
    parts.tm_year = c.year - 1900;
    parts.tm_mon = c.month - 1;
    parts.tm_mday = c.day;
    parts.tm_hour = c.hour;
    parts.tm_min = c.minute;
    parts.tm_sec = c.second;
    const int64_t seconds = static_cast<int64_t>(timegm(&parts));
    // The last whole second that fits leaves room for only 854,775,807 ns more, so adding the
    // nanoseconds can still overflow and must saturate.
    return SaturatingAdd(FromTimeT(seconds), c.nanosecond);
}

bool CalendarEquals(const CalendarTime& a, const CalendarTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond &&
           a.weekday == b.weekday && a.yearDay == b.yearDay;
}

// Seconds are dropped: at 13:45:59 the result is 49,500 seconds, in nanoseconds.
Timestamp TimeOfDay() {
    const CalendarTime now = ToCalendar(Now());
    return (static_cast<int64_t>(now.hour) * 3600 + static_cast<int64_t>(now.minute) * 60) * kNanosecondsPerSecond;
}

int64_t LocalOffset() {
    return Platform::LocalUtcOffsetSeconds(ToTimeT(Now())) * kNanosecondsPerSecond;
}

// Both directions apply the offset in force at the moment of the call, not the one at the
// timestamp's own date.
Timestamp UtcToLocal(Timestamp timestamp) { return SaturatingAdd(timestamp, LocalOffset()); }
Timestamp LocalToUtc(Timestamp timestamp) { return SaturatingAdd(timestamp, -LocalOffset()); }

int64_t ToFileTime(Timestamp timestamp) { return FloorDiv(timestamp, 100) + kFileTimeTo2000; }

Timestamp FromFileTime(int64_t fileTime) {
    // These bounds are the file times whose distance from 2000, times 100, still fits in 64 bits;
    // one unit further would overflow the multiplication below.
    if (fileTime < 33677863631452242) return kMin;
    if (fileTime > 218145304368547758) return kMax;
    return (fileTime - kFileTimeTo2000) * 100;
}

int64_t ToTimeT(Timestamp timestamp) {
    return FloorDiv(timestamp, kNanosecondsPerSecond) + kUnixEpochTo2000Seconds;
}

Timestamp FromTimeT(int64_t seconds) {
    // The same guard in whole seconds: 9,223,372,036 either side of 2000 is the most that fits as
    // nanoseconds.
    if (seconds < -8276687236) return kMin;
    if (seconds > 10170056836) return kMax;
    return (seconds - kUnixEpochTo2000Seconds) * kNanosecondsPerSecond;
}

bool FormatHttpDate(Timestamp timestamp, char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return false;
    const CalendarTime c = ToCalendar(timestamp);
    // The remainders keep both table indexes in range even for the all-zero record: month 1 maps
    // to index 0, and month 0 wraps to 11.
    const int n = std::snprintf(buffer, capacity, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[c.weekday % 7],
                                c.day, kMonths[(c.month + 11) % 12], c.year, c.hour, c.minute, c.second);
    // snprintf returns the full length it wanted, so a value at or above the capacity means the
    // text was cut. A date with a four-digit year takes 29 characters plus the terminator.
    return n >= 0 && static_cast<size_t>(n) < capacity;
}

namespace {

// A bounded view of the date text: every read checks the length first.
struct DateText {
    const char* text;
    size_t length;

    // Leading blanks, then 1 to 9 decimal digits (the C library's
    // string-to-integer reading, bounded). False when there is no digit.
    bool Number(size_t at, int32_t* out) const {
        while (at < length && text[at] == ' ') ++at;
        int32_t value = 0;
        size_t digits = 0;
        // Nine digits at most keep the value below the int32_t limit. The cast matters because
        // isdigit is undefined for negative char values.
        while (at < length && digits < 9 && std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        *out = value;
        return digits > 0;
    }

    // 1-12 for a three-letter month name at `at` (any case), else -1.
    int32_t Month(size_t at) const {
        if (at + 3 > length) return -1;
        for (int32_t m = 0; m < 12; ++m) {
            if (strncasecmp(text + at, kMonths[m], 3) == 0) return m + 1;
        }
        return -1;
    }

    bool IsDigit(size_t at) const {
        return at < length && std::isdigit(static_cast<unsigned char>(text[at]));
    }
};

}  // namespace

Timestamp ParseHttpDate(const char* text) {
    if (text == nullptr) return 0;
    // No date form is longer than this; anything longer is not a date.
    const DateText d{text, strnlen(text, 64)};
    // The form is told apart by the fourth character, so it has to exist.
    if (d.length < 4) return 0;

    size_t day = 0;
    size_t month = 0;
    size_t year = 0;
    size_t time = 0;
    if (text[3] == ' ') {  // asctime: "Sun Nov  6 08:49:37 1994"
        // The year's four digits end at offset 24, so a shorter text lacks part of it.
        if (d.length < 24) return 0;
        month = 4, day = 8, time = 11, year = 20;
    } else if (text[3] == ',') {  // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        // Reaches to the end of the seconds (17 + 8); the zone after them is not checked.
        if (d.length < 25) return 0;
        day = 5, month = 8, year = 12, time = 17;
    } else {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        const char* comma = static_cast<const char*>(std::memchr(text, ',', d.length));
        if (comma == nullptr) return 0;
        const size_t c = static_cast<size_t>(comma - text);
        // The weekday name varies in length, so offsets count from the comma. From there to the
        // end, ", 06-Nov-94 08:49:37 GMT" is exactly 24 characters.
        if (d.length - c != 24) return 0;
        day = c + 2, month = c + 5, year = c + 9, time = c + 12;
    }

    CalendarTime cal;
    cal.month = d.Month(month);
    if (cal.month < 1) return 0;
    // Each number ends at the first non-digit, so the separators themselves are not compared.
    // Ranges are not checked either: FromCalendar normalises a day 32 into the next month.
    if (!d.Number(day, &cal.day) || !d.Number(year, &cal.year) || !d.Number(time, &cal.hour) ||
        !d.Number(time + 3, &cal.minute) || !d.Number(time + 6, &cal.second)) {
        return 0;
    }
    // No digit in the third place means a two-digit year: 94 becomes 1994, 68 becomes 2068 and 69
    // becomes 1969.
    if (!d.IsDigit(year + 2)) cal.year += cal.year < 69 ? 2000 : 1900;
    return FromCalendar(cal);
}

}  // namespace Time
}  // namespace Valdrex
