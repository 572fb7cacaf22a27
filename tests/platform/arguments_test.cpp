/*
 * Checks that Platform::CaptureArguments stores an argument list without the entries that begin
 * with "-psn_", and that Platform::Arguments returns the others unchanged and in order.
 */
#include "platform/arguments.h"

#include <gtest/gtest.h>

namespace {

TEST(Arguments, ProcessSerialNumberArgumentsAreDropped) {
    const struct {
        std::vector<const char*> argv;
        std::vector<std::string> kept;
    } cases[] = {
        {{"/a/Setup", "--mode=setup", "-psn_0_12345"}, {"/a/Setup", "--mode=setup"}},
        {{"/a/Setup", "-psn_", "-psn_1", "x"}, {"/a/Setup", "x"}},
        {{"/a/Setup", "-psn", "-psnx_1", "--psn_1", "-PSN_1"}, {"/a/Setup", "-psn", "-psnx_1", "--psn_1", "-PSN_1"}},
        {{"/a/Setup", "", "two words"}, {"/a/Setup", "", "two words"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // Each capture must replace the one before, since the cases share one process.
        Platform::CaptureArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(Platform::Arguments(), c.kept);
    }
    Platform::CaptureArguments(0, nullptr);
    EXPECT_TRUE(Platform::Arguments().empty());
}

}  // namespace
