/*
 * Feeds made-up environments to the language lookup through a callback, so the variables of the
 * process running the tests play no part. Each case's pairs answer the lookup by name, and the
 * returned list must match in content and order.
 */
#include "platform/languages.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace Platform {
namespace {

TEST(PreferredLanguages, FromTheLocaleEnvironment) {
    using Env = std::vector<std::pair<const char*, const char*>>;
    using Strings = std::vector<std::string>;
    // An empty LANGUAGE entry is dropped and LANG follows the rest: "fr:de::en" with en_US.UTF-8
    // gives four languages. A LANG of C.UTF-8 gives none, even beside LANGUAGE.
    const struct {
        Env env;
        Strings expected;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
        {{{"LANGUAGE", "fr:de::en"}, {"LANG", "en_US.UTF-8"}}, {"fr", "de", "en", "en_US.UTF-8"}},
        {{{"LC_ALL", "ko_KR.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "en_US"}}, {"ko_KR.UTF-8"}},
        {{{"LC_MESSAGES", "ja_JP"}, {"LANG", "en_US"}}, {"ja_JP"}},
        {{{"LANGUAGE", "fr"}, {"LANG", "C.UTF-8"}}, {}},
        {{{"LANGUAGE", "fr"}}, {"fr"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const Strings languages = PreferredLanguagesIn([&](const char* name) -> std::optional<std::string> {
            for (const auto& [key, value] : c.env) {
                if (std::string(key) == name) return std::string(value);
            }
            return std::nullopt;
        });
        EXPECT_EQ(languages, c.expected);
    }
}

}  // namespace
}  // namespace Platform
