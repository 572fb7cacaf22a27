#include "agent/connection/probe_callback.h"

#include <gtest/gtest.h>

#include <string>

namespace Agent {
namespace {

// The probe's body is bounded before anything reads it: an answer of any
// size a real agent gives is kept whole, a longer one is refused (the probe
// then counts as unanswered) without the body growing past the bound.
TEST(ProbeBodyBound, LongAnswersAreRefusedBeforeTheyGrow) {
    constexpr size_t kBound = 64 * 1024;
    const std::string block(4096, 'x');
    {
        ProbeCallback callback(1000);
        for (size_t sent = 0; sent < kBound; sent += block.size()) ASSERT_TRUE(callback.OnData(block.data(), block.size()));
        EXPECT_EQ(callback.Body().size(), kBound);
        EXPECT_FALSE(callback.OnData("y", 1));
        EXPECT_EQ(callback.Body().size(), kBound);
    }
    {
        ProbeCallback callback(1000);
        ASSERT_TRUE(callback.OnData("{\"version\" : \"1\"}", 17));
        const std::string huge(16 * 1024 * 1024, 'z');
        EXPECT_FALSE(callback.OnData(huge.data(), huge.size()));
        EXPECT_EQ(callback.Body().size(), 17u);
        EXPECT_LT(callback.Body().capacity(), huge.size());
    }
}

}  // namespace
}  // namespace Agent
