/*
 * Small checks of the clocks, processor counts and settings lookup. The settings override is
 * shared by the whole process, so the test that installs one also has to remove it.
 */
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformClock, MonotonicNeverGoesBack) {
    uint64_t prev = Platform::MonotonicNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = Platform::MonotonicNanoseconds();
        // Equal readings are allowed, since two calls may fall within one tick of the clock.
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(PlatformClock, WallClockIsAfter2020) {
    // 1577836800 is 2020-01-01 00:00 UTC in seconds, scaled here to nanoseconds.
    const int64_t jan2020 = 1577836800LL * 1000000000LL;
    EXPECT_GT(Platform::WallNanosecondsSince1970(), jan2020);
}

TEST(PlatformCpu, CountsArePositiveAndOrdered) {
    EXPECT_GE(Platform::LogicalCpuCount(), 1);
    EXPECT_GE(Platform::PhysicalCpuCount(), 1);
    EXPECT_LE(Platform::PhysicalCpuCount(), Platform::LogicalCpuCount());
}

TEST(PlatformSettings, DefaultsAndOverride) {
    EXPECT_EQ(Platform::GetSetting("ElevationHelper"), "pkexec");
    EXPECT_EQ(Platform::GetSetting("NoSuchSetting"), "");
    EXPECT_FALSE(Platform::GetBuildDefault("NoSuchSetting").has_value());

    // Returning nullopt hands the name back to the built-in default, as ElevationHelper shows
    // below.
    Platform::SetSettingOverride([](const std::string& name) -> std::optional<std::string> {
        if (name == "UrlOpener") return std::string("/tmp/opener");
        return std::nullopt;
    });
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "/tmp/opener");
    EXPECT_EQ(Platform::GetSetting("ElevationHelper"), "pkexec");  // not overridden
    // An empty function removes the override, and UrlOpener gets its default back.
    Platform::SetSettingOverride({});
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "xdg-open");
}

}  // namespace
