/*
 * Checks the table of translated texts and the functions that build on it: choosing a language by
 * name, looking up a key, filling placeholders, and formatting byte sizes and times. The selected
 * language is state shared by the whole process, and lookups and formats read it at the moment of
 * the call. Tests that need another language therefore select it first, and the fixture returns to
 * English afterwards. Language 0 is English and serves as the reference for the others.
 */
#include "ui/localization/localization_table.h"
#include "ui/localization/localized_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Bootstrapper {
namespace {

// Every test leaves English selected for the next one.
class LocalizationTest : public ::testing::Test {
protected:
    void TearDown() override { SetLocalizationLocale("enUS"); }
};

TEST_F(LocalizationTest, EveryLanguageHasEveryKeyWithTheEnglishPlaceholders) {
    const LocalizationTable& table = GetLocalizationTable();
    std::vector<std::string> keys = table.Keys(0);
    // The number is fixed on purpose: adding or removing a key means changing it here too.
    ASSERT_EQ(keys.size(), 88u);
    for (int language = 1; language < kLanguageCount; ++language) {
        const char* code = LocalizationLanguages()[language];
        // Compares the key lists as a whole, so a key too many in a translation fails as well as
        // one too few.
        EXPECT_EQ(table.Keys(language), keys) << code;
        for (const std::string& key : keys) {
            const std::string* english = table.Find(0, key);
            const std::string* text = table.Find(language, key);
            // Must stop the test on null, since the next lines read through the pointer.
            ASSERT_NE(text, nullptr) << code << " " << key;
            EXPECT_FALSE(text->empty()) << code << " " << key;
            // Arguments are filled in by position, so a translation with other placeholders would
            // show a value in the wrong place or lose it.
            EXPECT_EQ(PlaceholdersOf(*text), PlaceholdersOf(*english)) << code << " " << key;
        }
    }
}

TEST_F(LocalizationTest, TranslationsAreNotEnglishCopies) {
    // Rows that carry names, addresses or units may equal the English text;
    // the sentences must not, or a language was left untranslated.
    const LocalizationTable& table = GetLocalizationTable();
    for (const char* key : {"Close_Waiting", "Updating_Wait", "Installing_App", "Notice_InsufficientSpace",
                            "Error_Link_Label", "WindowTitle_Choose_Folder", "Install_Space_Requirements"}) {
        for (int language = 1; language < kLanguageCount; ++language) {
            EXPECT_NE(*table.Find(language, key), *table.Find(0, key))
                << LocalizationLanguages()[language] << " " << key;
        }
    }
}

// A language may be given by English name or by code, with or without an underscore and in any
// case. Some codes are mapped to a neighbour: "enTW" to zhTW, "enCN" to zhCN and "ptPT" to ptBR.
// Unknown, empty and null names select English.
TEST_F(LocalizationTest, SelectionByNameOrCode) {
    struct Case {
        const char* name;
        const char* locale;
    };
    const Case cases[] = {
        {"English", "enUS"}, {"koKR", "koKR"},   {"Korean", "koKR"},  {"ko_kr", "koKR"}, {"ZH_tw", "zhTW"},
        {"enTW", "zhTW"},    {"enCN", "zhCN"},   {"ptPT", "ptBR"},    {"pt_BR", "ptBR"}, {"German", "deDE"},
        {"es_MX", "esMX"},   {"Spanish", "esES"}, {"ruru", "ruRU"},   {"it_IT", "itIT"}, {"plPL", "plPL"},
        {"French", "frFR"},  {"en_GB", "enUS"},  {"", "enUS"},        {nullptr, "enUS"}, {"jaJP", "enUS"},
    };
    for (const Case& c : cases) {
        // Starts from German so that a fallback to English is seen to happen; a call that left the
        // old selection alone would fail.
        SetLocalizationLocale("deDE");
        SetLocalizationLocale(c.name);
        EXPECT_STREQ(GetLocalizationLocale(), c.locale) << (c.name ? c.name : "(null)");
    }
}

TEST_F(LocalizationTest, MissingKeysShowBetweenBracesWithoutFallback) {
    EXPECT_EQ(Localize("Days"), "{Days}");
    EXPECT_EQ(Localize(""), "{}");
    SetLocalizationLocale("Korean");
    EXPECT_EQ(Localize("Btn_Close"), "닫기");
    // A key absent from the table looks the same in each language, with no detour through English.
    EXPECT_EQ(Localize("Nope"), "{Nope}");
}

TEST_F(LocalizationTest, PlaceholdersAreFilledNeverFormatted) {
    struct Case {
        const char* text;
        std::vector<std::string> arguments;
        const char* expected;
    };
    // Each %s or %d takes the next argument and %% becomes one percent sign. Missing arguments
    // leave nothing behind and surplus ones are ignored.
    const Case cases[] = {
        {"Installing Halcyra... (%d%%)", {"42"}, "Installing Halcyra... (42%)"},
        {"%s Required, %s Available", {"1.00 GB", "2.00 GB"}, "1.00 GB Required, 2.00 GB Available"},
        {"%s and %s", {"one"}, "one and "},
        {"%n%x%", {"x"}, "%n%x%"},              // anything printf would act on stays text
        {"%s", {"%d%s%%"}, "%d%s%%"},           // an argument is never scanned again
        {"no placeholder", {"x"}, "no placeholder"},
    };
    for (const Case& c : cases) EXPECT_EQ(FillPlaceholders(c.text, c.arguments), c.expected) << c.text;
}

TEST_F(LocalizationTest, FormattedLookupFillsTheSelectedLanguagesText) {
    EXPECT_EQ(LocalizeFormat("Installing_App", 42), "Installing Halcyra... (42%)");
    EXPECT_EQ(LocalizeFormat("Install_Space_Requirements", "1.00 GB", std::string("2.00 GB")),
              "1.00 GB Required, 2.00 GB Available");
    EXPECT_EQ(LocalizeFormat("Installing_App", -7), "Installing Halcyra... (-7%)");
    // The braces come back unchanged although an argument was given, as there is no placeholder to
    // fill.
    EXPECT_EQ(LocalizeFormat("Nope", 1), "{Nope}");
    // A German text keeps its own words around the same placeholders.
    SetLocalizationLocale("deDE");
    EXPECT_EQ(LocalizeFormat("Installing_App", 42), FillPlaceholders(Localize("Installing_App"), {"42"}));
    EXPECT_NE(LocalizeFormat("Installing_App", 42), "Installing Halcyra... (42%)");
    SetLocalizationLocale("enUS");

    // At most 1023 bytes, never half a character: "é" is two bytes, so a
    // cut at byte 1023 would split one.
    std::string accents;
    while (accents.size() < 1100) accents += "\xC3\xA9";
    // 550 characters of two bytes make 1100 bytes. The limit of 1023 falls inside one, so the cut
    // goes back to 1022 bytes, which is 511 whole characters, and the rest of the sentence is
    // lost.
    const std::string cut = LocalizeFormat("Install_Space_Requirements", accents, "x");
    EXPECT_EQ(cut.size(), 1022u);
    EXPECT_EQ(cut, accents.substr(0, 1022));
    // 990 bytes plus the 22 of " Required, b Available" make 1012, under the limit, so nothing is
    // cut.
    const std::string fits = LocalizeFormat("Install_Space_Requirements", std::string(990, 'a'), "b");
    EXPECT_EQ(fits, std::string(990, 'a') + " Required, b Available");
}

TEST_F(LocalizationTest, ByteSizes) {
    struct Case {
        const char* locale;
        uint64_t bytes;
        bool dash;
        const char* expected;
    };
    const Case cases[] = {
        {"enUS", 1536, false, "1.54 KB"},
        {"deDE", 1536, false, "1,54 KB"},
        {"enUS", 999, false, "999 bytes"},
        {"enUS", 0, false, "0.00 KB"},
        {"enUS", 0, true, "--"},
        {"enUS", 2000000000ull, false, "2.00 GB"},
        {"enUS", 123400000000ull, false, "123 GB"},
        {"enUS", 12345000, false, "12.3 MB"},
        {"enUS", 999999, false, "1000 KB"},  // 999.999 prints as 1000.00
        {"enUS", 5000000000000000ull, false, "5000 TB"},
        {"frFR", 1250000, false, "1,25 Mo"},
        {"ruRU", 1000, false, "1,00 КБ"},
        {"koKR", 512, false, "512바이트"},
    };
    for (const Case& c : cases) {
        SetLocalizationLocale(c.locale);
        EXPECT_EQ(FormatByteSize(c.bytes, c.dash), c.expected) << c.locale << " " << c.bytes;
    }
}

TEST_F(LocalizationTest, ByteSizesIgnoreTheProcessLocale) {
    const char* previous = setlocale(LC_NUMERIC, nullptr);
    // Copied because the next setlocale call may overwrite the string it returned.
    std::string saved = previous ? previous : "C";
    // A refused setlocale changes nothing, so skipping here leaves no locale to restore.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    EXPECT_EQ(FormatByteSize(1536, false), "1.54 KB");
    setlocale(LC_NUMERIC, saved.c_str());
}

// The unit keys are not in the table, so they appear in braces. Parts are joined without a space,
// and once days are shown the text ends with the minutes. One second still reads {Seconds}, and
// zero minutes reads {Minute}.
TEST_F(LocalizationTest, TimeLeftUsesUnitKeys) {
    EXPECT_EQ(FormatTimeLeft(0), "");
    EXPECT_EQ(FormatTimeLeft(5), "5 {Seconds}");
    EXPECT_EQ(FormatTimeLeft(61), "1 {Minute}1 {Seconds}");
    EXPECT_EQ(FormatTimeLeft(2 * 86400 + 3600), "2 {Days}1 {Hour}0 {Minute}");
}

}  // namespace
}  // namespace Bootstrapper
