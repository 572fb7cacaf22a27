#include "bootstrapper/errors/placeholders.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::ReplacePlaceholder;

TEST(Placeholders, ReplaceCases) {
    const struct {
        const char* text;
        const char* key;
        const char* value;
        const char* expected;
    } cases[] = {
        {"a {k} b {k}", "k", "V", "a V b V"},
        {"{k}", "k", "", ""},
        {"{k:bytes} and {k:bps}", "k", "9", "9 and 9"},
        {"{k:kb} stays", "k", "9", "{k:kb} stays"},
        {"{k:bytes", "k", "9", "{k:bytes"},            // suffix without its brace
        {"{key} stays for k", "k", "9", "{key} stays for k"},  // only a prefix of the name
        {"end {k", "k", "9", "end {k"},                // needle at the very end
        {"{k", "k", "9", "{k"},
        {"{k}{k}", "k", "{k}", "{k}{k}"},              // a value is never searched again
        {"{k}x{k}", "k", "{k}}", "{k}}x{k}}"},
        {"{{k}}", "k", "v", "{v}"},
        {"no placeholder", "k", "v", "no placeholder"},
        {"{k:bps}{k}", "k", "12345678901234567890", "1234567890123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ReplacePlaceholder(text, c.key, c.value);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(Placeholders, SubstituteInKeyOrder) {
    // "a" goes first, so its value's "{b}" is then replaced by "b"; the
    // reverse never happens.
    std::string text = "{a} {b}";
    EXPECT_TRUE(Bootstrapper::SubstitutePlaceholders(text, {{"b", "B{a}"}, {"a", "A{b}"}}));
    EXPECT_EQ(text, "AB{a} B{a}");
    std::string untouched = "{directory}";
    Bootstrapper::SubstitutePlaceholders(untouched, {{"file", "x"}});
    EXPECT_EQ(untouched, "{directory}");
}

}  // namespace
