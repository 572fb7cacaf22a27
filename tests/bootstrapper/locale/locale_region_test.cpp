/*
 * Checks the lookup from a four-letter locale to its region, the hash behind that table and the
 * test for a well-formed locale code. The lookup ignores case and answers "US" for whatever the
 * table lacks, so a bad locale shows up as a region and not as an error.
 */
#include "bootstrapper/locale/locale_code.h"
#include "bootstrapper/locale/locale_region.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::GetRegionForLocale;

TEST(LocaleRegion, EveryTableEntryAndCaseVariants) {
    const struct {
        const char* locale;
        const char* region;
    } cases[] = {
        {"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"}, {"esES", "EU"},
        {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"},
        {"enTW", "KR"}, {"zhTW", "KR"}, {"enCN", "CN"}, {"zhCN", "CN"}, {"enSG", "SG"},
        {"dede", "EU"}, {"DEDE", "EU"}, {"ZHcn", "CN"}, {"ENsg", "SG"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetRegionForLocale(c.locale), c.region) << c.locale;
}

TEST(LocaleRegion, AnythingElseIsUS) {
    for (const char* locale : {"jaJP", "de", "", "enUS ", " deDE", "deDEx", "de-DE", "EU", "enGBenGB"})
        EXPECT_EQ(GetRegionForLocale(locale), "US") << '"' << locale << '"';
    // Same length, equal only when the comparison would ignore more than case.
    EXPECT_EQ(GetRegionForLocale(std::string("deD\0", 4)), "US");
}

TEST(LocaleRegion, HashIgnoresCaseAndSignExtendsHighBytes) {
    Bootstrapper::LocaleRegionTable::Hash hash;
    // Keys that compare equal must hash equal, or a lookup in another case would search the wrong
    // bucket.
    EXPECT_EQ(hash("deDE"), hash("DEDE"));
    EXPECT_EQ(hash(""), 0u);
    // One character c: 0 ^ (c + 0x9e3779b9); a byte above 0x7f counts as negative.
    EXPECT_EQ(hash("A"), 0x41u + 0x9e3779b9u);
    // 'a' is 0x61 but hashes as 0x41: letters are raised to upper case first.
    EXPECT_EQ(hash("a"), 0x41u + 0x9e3779b9u);
    // As a signed byte 0xff is -1, or 0xffffffff, and the sum wraps to 0x9e3779b8.
    EXPECT_EQ(hash("\xff"), 0xffffffffu + 0x9e3779b9u);
}

TEST(LocaleCode, OnlyFourAsciiLetters) {
    for (const char* ok : {"enUS", "dede", "ZHTW"}) EXPECT_TRUE(Bootstrapper::IsLocaleCode(ok)) << ok;
    // A length check alone would accept "../a" and "en/S", which hold path characters.
    for (const char* bad : {"", "enU", "enUS ", "en_U", "en/S", "../a", "enU\xc3", "1234"})
        EXPECT_FALSE(Bootstrapper::IsLocaleCode(bad)) << bad;
}

}  // namespace
