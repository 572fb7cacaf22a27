#include "agent/connection/quoted_value.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

struct QuotedCase {
    const char* body;
    const char* key;
    const char* expected;  // null: nothing found
};

TEST(QuotedValueTest, ReadsTheAgentsMemberForm) {
    const QuotedCase cases[] = {
        {R"({ "version" : "1.2.3" })", "version", "1.2.3"},
        {R"({"a" : "x", "version" : "9.9"})", "version", "9.9"},
        {R"({ "version" : "a\"b" })", "version", R"(a\"b)"},             // escaped quote kept, not decoded
        {R"({ "version" : "" })", "version", ""},
        {R"({"version":"1.2.3","pid" : 7})", "version", R"(,)"},         // no blanks: the text after the value
        {R"({ "session" : "s" })", "version", nullptr},
        {R"({ "version" : "open)", "version", nullptr},                  // value never closed
        {R"("version")", "version", nullptr},                            // key at the very end
        {R"("version" :)", "version", nullptr},
        {"", "version", nullptr},
    };
    for (const QuotedCase& c : cases) {
        const auto value = FindQuotedValue(c.body, c.key);
        if (c.expected == nullptr) {
            EXPECT_FALSE(value.has_value()) << c.body;
        } else {
            ASSERT_TRUE(value.has_value()) << c.body;
            EXPECT_EQ(*value, c.expected) << c.body;
        }
    }
}

TEST(QuotedValueTest, CopiesOnlyWhatFitsTheBuffer) {
    std::string out = "old";
    EXPECT_FALSE(CopyQuotedValue(R"({ "version" : "0123456789" })", "version", 10, out));
    EXPECT_EQ(out, "old");
    EXPECT_TRUE(CopyQuotedValue(R"({ "version" : "012345678" })", "version", 10, out));
    EXPECT_EQ(out, "012345678");
}

struct NumberCase {
    const char* body;
    std::optional<int32_t> expected;
};

TEST(QuotedValueTest, ReadsTheNumberAfterTheKey) {
    const NumberCase cases[] = {
        {R"({ "pid" : 4242 })", 4242},
        {R"({"pid":-17})", -17},
        {R"({ "pid" : "12" })", 12},                // quoted digits are skipped to
        {R"({ "pid" : -x })", 0},                   // a lone "-" still counts as read
        {R"({ "pid" : .5 })", std::nullopt},        // stops at the point: nothing read
        {R"({ "pid" : })", std::nullopt},
        {R"({ "pid" : 99999999999 })", std::nullopt},  // does not fit 32 bits
        {R"({ "pid" : -2147483648 })", INT32_MIN},
        {R"({ "id" : 5 })", std::nullopt},
    };
    for (const NumberCase& c : cases) EXPECT_EQ(FindNumberValue(c.body, "pid"), c.expected) << c.body;
}

}  // namespace
}  // namespace Agent
