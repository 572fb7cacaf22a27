#include "platform/local_time.h"
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <thread>

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

TEST(PlatformLocalTime, OffsetIsTheZonesRealOffsetAcrossYearEnds) {
    struct Case {
        const char* zone;  // POSIX form: the sign is local-to-UTC inverted
        int64_t utcSeconds;
        int64_t expected;
    };
    const Case cases[] = {
        {"UTC0", 1356994800, 0},
        // 2012-12-31 23:00 UTC is 2013-01-01 13:00 at +14: a leap year ends in between.
        {"XYZ-14", 1356994800, 14 * 3600},
        {"ABC+10", 1356998400, -10 * 3600},  // 2013-01-01 00:00 UTC is still 2012 locally
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1372680000, 2 * 3600},  // July: summer time
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1357041600, 1 * 3600},  // January
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Platform::LocalUtcOffsetSeconds(c.utcSeconds), c.expected) << c.zone << " at " << c.utcSeconds;
    }
}

TEST(PlatformThreadName, KernelGetsAtMost15BytesOfWholeCharacters) {
    struct Case {
        const char* name;
        const char* kernel;
    };
    const Case cases[] = {
        {"Analytics", "Analytics"},
        {"Streaming Storage Thread", "Streaming Stora"},
        {"Policy Handler Thread", "Policy Handler "},
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},  // a 2-byte character across byte 15
    };
    for (const Case& c : cases) {
        std::string seen;
        std::thread t([&] {
            Platform::SetCurrentThreadName(c.name);
            seen = Platform::GetCurrentThreadName();
        });
        t.join();
        EXPECT_EQ(seen, c.kernel) << c.name;
    }
}

}  // namespace
