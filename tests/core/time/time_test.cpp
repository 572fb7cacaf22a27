/*
 * Checks a time module whose timestamps are signed 64-bit nanosecond counts from the start of 2000
 * in UTC, negative before that. Most tests run a table of inputs and expected values through
 * conversions to and from calendar fields, time_t, file time and HTTP dates, with the edge cases
 * at rounding, overflow and cut-off text. Clocks are checked by ordering and range, as their
 * values are not known beforehand. The local offset is checked in child processes, because the
 * zone is a setting of the whole process.
 */
#include "core/time/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

using Valdrex::Time::CalendarTime;
using Valdrex::Time::Timestamp;
namespace T = Valdrex::Time;

// Nanoseconds in a second, the factor between whole seconds and a Timestamp.
constexpr int64_t kSec = 1000000000;
// Together with kMax64, the values a conversion must stop at when the result does not fit, instead
// of overflowing.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Months and days count from 1, but weekday and yearDay from 0 with Sunday as 0: 1 January 2000, a
// Saturday, has weekday 6 and yearDay 0.
struct CalendarCase {
    Timestamp timestamp;
    CalendarTime calendar;  // year, month, day, hour, minute, second, ns, weekday, yearDay
};

TEST(TimeCalendar, SplitsKnownMomentsAndJoinsThemBack) {
    // A timestamp of -1 must round down to the last nanosecond of 1999, not towards zero into
    // 2000. On the leap day, yearDay is 31 days of January plus 28 earlier days of February, 59.
    const CalendarCase cases[] = {
        {0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
        {-1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
        {-T::kUnixEpochTo2000Seconds * kSec, {1970, 1, 1, 0, 0, 0, 0, 4, 0}},
        // Before 1970: floor division keeps the second right.
        {-T::kUnixEpochTo2000Seconds * kSec - 1, {1969, 12, 31, 23, 59, 59, 999999999, 3, 364}},
        // 1994-11-06 08:49:37 UTC, a Sunday.
        {(784111777 - T::kUnixEpochTo2000Seconds) * kSec, {1994, 11, 6, 8, 49, 37, 0, 0, 309}},
        // Leap day 2012-02-29 12:00:00.5.
        {(1330516800 - T::kUnixEpochTo2000Seconds) * kSec + 500000000, {2012, 2, 29, 12, 0, 0, 500000000, 3, 59}},
        // 2038-01-19 03:14:08, one second past the 32-bit time_t limit.
        {(2147483648LL - T::kUnixEpochTo2000Seconds) * kSec, {2038, 1, 19, 3, 14, 8, 0, 2, 18}},
        // 2068-01-01, where two-digit HTTP years below 69 land.
        {(3092601600LL - 946684800) * kSec, {2068, 1, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const CalendarCase& c : cases) {
        SCOPED_TRACE(c.timestamp);
        const CalendarTime split = T::ToCalendar(c.timestamp);
        EXPECT_TRUE(T::CalendarEquals(split, c.calendar))
            << split.year << "-" << split.month << "-" << split.day << " " << split.hour << ":" << split.minute << ":"
            << split.second << "." << split.nanosecond << " wd " << split.weekday << " yd " << split.yearDay;
        // Joins the table's fields, not the split ones, so an error in ToCalendar cannot be
        // cancelled out by the same error here.
        EXPECT_EQ(T::FromCalendar(c.calendar), c.timestamp);
    }
}

TEST(TimeCalendar, JoinNormalisesAndIgnoresWeekday) {
    // Weekday 3 and yearDay 200 do not fit the date on purpose; joining has to work from the other
    // fields.
    CalendarTime c{2012, 13, 1, 0, 0, 0, 0, 3, 200};  // month 13 = January 2013
    // Passing the date through both functions fills in the real weekday and yearDay, so the
    // comparison covers every field.
    const CalendarTime expected = T::ToCalendar(T::FromCalendar({2013, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(T::CalendarEquals(T::ToCalendar(T::FromCalendar(c)), expected));
}

TEST(TimeConversions, FileTimeAndTimeT) {
    struct Case {
        const char* what;
        int64_t got;
        int64_t expected;
    };
    // Dates before 2000 round down, so -1 ns becomes 946684799 and not 946684800. The upper time_t
    // edge is 946684800 + 9223372036 = 10170056836; one second more exceeds the 64-bit range and
    // is held at the maximum. File time counts units of 100 ns, so its edges lie 92233720368547758
    // units either side of 125911584000000000.
    const Case cases[] = {
        {"ToTimeT(0)", T::ToTimeT(0), 946684800},
        {"ToTimeT(-1)", T::ToTimeT(-1), 946684799},
        {"ToFileTime(0)", T::ToFileTime(0), 125911584000000000},
        {"ToFileTime(-1)", T::ToFileTime(-1), 125911583999999999},
        {"FromTimeT(946684800)", T::FromTimeT(946684800), 0},
        {"FromTimeT(max edge)", T::FromTimeT(10170056836), 9223372036000000000},
        {"FromTimeT(saturates up)", T::FromTimeT(10170056837), kMax64},
        {"FromTimeT(min edge)", T::FromTimeT(-8276687236), -9223372036000000000},
        {"FromTimeT(saturates down)", T::FromTimeT(-8276687237), kMin64},
        {"FromFileTime(epoch 2000)", T::FromFileTime(125911584000000000), 0},
        {"FromFileTime(saturates up)", T::FromFileTime(218145304368547759), kMax64},
        {"FromFileTime(saturates down)", T::FromFileTime(33677863631452241), kMin64},
        {"FromFileTime(top edge)", T::FromFileTime(218145304368547758), 9223372036854775800},
        {"FromFileTime(bottom edge)", T::FromFileTime(33677863631452242), -9223372036854775800},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(TimeClock, WallClockFollowsMonotonicClock) {
    // Read from coarse to fine: each later clock can only have moved on, so the rounded-down
    // comparisons below hold however long the reads take.
    const uint64_t ms = T::NowMilliseconds();
    const uint64_t us = T::NowMicroseconds();
    const uint64_t ns = T::NowNanoseconds();
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us, ns / 1000);
    // The tick rate and the tick conversion agree with the nanosecond clock.
    EXPECT_EQ(T::TicksToNanoseconds(T::TicksPerSecond()), static_cast<uint64_t>(kSec));
    const uint64_t before = T::NowNanoseconds();
    // Taken between two nanosecond readings, so the converted ticks must fall within them if both
    // share one time base.
    const uint64_t ticks = T::TicksToNanoseconds(T::GetTicks());
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, T::NowNanoseconds());
    const Timestamp a = T::Now();
    const Timestamp b = T::Now();
    EXPECT_LE(a, b);
    EXPECT_GT(T::ToCalendar(a).year, 2020);
    const Timestamp tod = T::TimeOfDay();
    EXPECT_GE(tod, 0);
    EXPECT_LT(tod, 86400 * kSec);
    // The time of day is cut to whole minutes, so no seconds may remain.
    EXPECT_EQ(tod % (60 * kSec), 0);
}

// The offset is read under fixed zones (without daylight saving, so the
// date does not matter), each in a child process so that this process keeps
// its own zone.
TEST(TimeLocalDeathTest, OffsetFollowsTheZone) {
    // In this style the child starts the test program afresh and runs up to the statement, which
    // avoids forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* zone;
        int64_t offsetSeconds;
    };
    // POSIX zone strings count the offset westwards, opposite to the expected values: -5:30 in the
    // string means 5.5 hours ahead of UTC, or 19800 seconds.
    const Case cases[] = {
        {"UTC0", 0},
        {"<+0530>-5:30", 5 * 3600 + 30 * 60},
        {"<-03>3", -3 * 3600},
        {"<+14>-14", 14 * 3600},
    };
    for (const Case& c : cases) {
        // The child sets its zone, compares the offset and both conversions against it, and
        // reports through its exit code. It leaves by _Exit, so no exit handlers or static
        // destructors run there.
        EXPECT_EXIT(
            {
                setenv("TZ", c.zone, 1);
                tzset();
                const int64_t offset = T::LocalOffset();
                const Timestamp now = T::Now();
                const bool ok = offset == c.offsetSeconds * kSec && T::UtcToLocal(now) == now + offset &&
                                T::LocalToUtc(now) == now - offset;
                std::fprintf(stderr, "offset %lld\n", static_cast<long long>(offset / kSec));
                std::_Exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.zone;
    }
}

TEST(TimeHttpDate, FormatsTheFixedForm) {
    char buf[T::kHttpDateCapacity];
    ASSERT_TRUE(T::FormatHttpDate(0, buf, sizeof buf));
    EXPECT_STREQ(buf, "Sat, 01 Jan 2000 00:00:00 GMT");
    ASSERT_TRUE(T::FormatHttpDate((784111777 - 946684800) * kSec, buf, sizeof buf));
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");

    char small[10];
    EXPECT_FALSE(T::FormatHttpDate(0, small, sizeof small));
    // Nine characters and the terminator fill the ten bytes, so a caller that ignores the false
    // result still has a valid string.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);  // cut, but terminated
    // With a capacity of 0 there is no room even for a terminator, so nothing may be written
    // through the null pointer.
    EXPECT_FALSE(T::FormatHttpDate(0, nullptr, 0));
}

TEST(TimeHttpDate, ParsesTheThreeFormsAndRejectsMalformedText) {
    // 162573023 seconds before 2000, so the parser has to produce a negative timestamp for it.
    const Timestamp nov1994 = (784111777 - 946684800) * kSec;
    struct Case {
        const char* text;
        Timestamp expected;
    };
    // Two-digit years split at 69: 68 means 2068 and 69 means 1969. Rejected text gives 0, which
    // is also the right answer for 1 January 2000, so a result of 0 does not tell the two apart.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov1994},
        {"Sun Nov  6 08:49:37 1994", nov1994},
        {"sun, 06 nOV 1994 08:49:37 GMT", nov1994},  // month names in any case
        {"Sunday, 01-Jan-68 00:00:00 GMT", (3092601600LL - 946684800) * kSec},  // 2068
        {"Wednesday, 01-Jan-69 00:00:00 GMT", (-31536000LL - 946684800) * kSec},      // 1969
        {"Sat, 01 Jan 2000 00:00:00 GMT", 0},
        // Text it cannot place.
        {nullptr, 0},
        {"", 0},
        {"Sun", 0},
        {"Sun, 06 Nov", 0},                      // RFC 1123 cut short
        {"Sun Nov  6 08:49", 0},                 // asctime cut short
        {"Sunday, 06-Nov-94 08:49:37", 0},       // RFC 850 without the zone
        {"Sunday 06-Nov-94 08:49:37 GMT", 0},    // no comma
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},    // unknown month
        {"Sun, xx Nov 1994 08:49:37 GMT", 0},    // no day
        {"Sun, 06 Nov 1994 ab:49:37 GMT", 0},    // no hour
        {"Sunday, 06-No", 0},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined, so the null case gets a text of its own in
        // the failure message.
        EXPECT_EQ(T::ParseHttpDate(c.text), c.expected) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(TimeHttpDate, FormatThenParseRoundTrips) {
    // Whole seconds, because the HTTP form has no fraction and anything finer would be lost on the
    // way. They include a leap day and a moment past the 32-bit time_t limit.
    const Timestamp samples[] = {0, (1330516800 - 946684800) * kSec, (2147483648LL - 946684800) * kSec};
    for (Timestamp t : samples) {
        char buf[T::kHttpDateCapacity];
        ASSERT_TRUE(T::FormatHttpDate(t, buf, sizeof buf));
        EXPECT_EQ(T::ParseHttpDate(buf), t) << buf;
    }
}

}  // namespace
