/*
 * Checks the two steps from a user's preferred languages to a locale, and the number form of a
 * locale code. PreferredLocalization turns "es_MX.UTF-8" into "es-419", and LocaleForLocalization
 * turns that into "esMX". When no language is offered, the first step gives an empty string, which
 * the second maps to "enUS".
 */
#include "bootstrapper/locale/system_locale.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace Bootstrapper {
namespace {

// The match is exact in case, so "DE" ends at the default "enUS".
TEST(SystemLocale, LocalizationToLocale) {
    const struct {
        const char* localization;
        const char* locale;
    } cases[] = {
        {"cs", "csCZ"},      {"de", "deDE"},    {"en", "enUS"},      {"fr", "frFR"},      {"ko", "koKR"},
        {"it", "itIT"},      {"ja", "jaJP"},    {"pl", "plPL"},      {"ru", "ruRU"},      {"be", "ruRU"},
        {"tr", "trTR"},      {"es-ES", "esES"}, {"es-419", "esMX"},  {"pt", "ptBR"},      {"zh-Hans", "zhCN"},
        {"zh-Hant", "zhTW"}, {"zh", "zhTW"},    {"sv", "enUS"},      {"", "enUS"},        {"DE", "enUS"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocaleForLocalization(c.localization), c.locale) << c.localization;
}

// Encoding and modifier suffixes are ignored. Swedish is not offered, so the entry after it
// decides, and for Chinese the region selects the script: TW gives Hant, CN gives Hans.
TEST(SystemLocale, PreferredLanguagesPickTheFirstOffered) {
    using Strings = std::vector<std::string>;
    const struct {
        Strings preferred;
        const char* localization;
    } cases[] = {
        {{"pt_BR.UTF-8"}, "pt"},
        {{"pt_PT"}, "pt"},
        {{"sv_SE.UTF-8", "de_DE"}, "de"},
        {{"zh_TW.UTF-8"}, "zh-Hant"},
        {{"zh_CN"}, "zh-Hans"},
        {{"zh-Hant"}, "zh-Hant"},
        {{"zh"}, "zh"},
        {{"es_MX.UTF-8"}, "es-419"},
        {{"es_ES@euro"}, "es-ES"},
        {{"es"}, "es-ES"},
        {{"be_BY"}, "be"},
        {{"sv"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PreferredLocalization(c.preferred), c.localization)
            << (c.preferred.empty() ? "(none)" : c.preferred.front());
    }
}

// The first letter lands in the highest byte: 'e' is 0x65, 'n' 0x6E, 'U' 0x55 and 'S' 0x53.
TEST(SystemLocale, CodeValueIsBigEndian) {
    EXPECT_EQ(LocaleCodeValue("enUS"), 0x656E5553u);
    EXPECT_EQ(LocaleCodeValue("zhTW"), 0x7A685457u);
}

}  // namespace
}  // namespace Bootstrapper
