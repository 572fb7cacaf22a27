#include "core/string/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace Valdrex {
namespace String {
namespace {

TEST(Wildcard, Patterns) {
    const struct { const char* text; const char* pattern; bool match; } cases[] = {
        {"notes.txt", "*.TXT", true}, {"ac", "a?c", false}, {"abc", "a?c", true},
        {"a*", "a\\*", true},         {"ab", "a\\*", false}, {"abC", "*c", true},
        {"", "*", true},              {"x", "", false},      {"a\\", "a\\", true},
        {"abcbd", "a**b?", true},     {"a?", "a\\?", true},  {"ab", "a\\?", false},
        {"", "?", false},             {"", "", true},        {"abc", "*b", false},
        {"xaab", "*a?b", true},       {"mississippi", "m*iss*p?i", true},
        {"mississippi", "m*iss*x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    EXPECT_FALSE(WildcardMatch(nullptr, "*"));
    EXPECT_FALSE(WildcardMatch("x", nullptr));
}

// Retrying every earlier star on each mismatch takes time exponential in
// the number of stars: this case would not end within the test's life.
TEST(Wildcard, ManyStarsOverALongTextStayLinear) {
    const std::string text(2000, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    EXPECT_FALSE(WildcardMatch(text.c_str(), (pattern + "*b").c_str()));
    EXPECT_TRUE(WildcardMatch((text + "b").c_str(), (pattern + "*b").c_str()));
}

}  // namespace
}  // namespace String
}  // namespace Valdrex
