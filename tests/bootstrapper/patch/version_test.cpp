// Four-part versions and four-character codes.
#include <gtest/gtest.h>

#include "bootstrapper/patch/four_cc.h"
#include "bootstrapper/patch/version.h"
#include "bootstrapper/patch/version_record.h"

namespace {

using Bootstrapper::FourCC;
using Bootstrapper::Version;

// Pins down how Version parses, prints and orders its four numbers, how FourCC packs characters
// into an integer, and how VersionRecord sorts by two such codes. The tests build their values
// from literals and share no state, so they can run in any order.
TEST(Version, Parse) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"1.10.2.2254", "1.10.2.2254"},
        {"0.0.0.0", "0.0.0.0"},
        {"1.2.3.4 beta", "1.2.3.4"},  // what follows the fourth number is ignored
        {"1.2.3", "-1.-1.-1.-1"},
        {"1.2.-3.4", "-1.-1.-1.-1"},
        {"", "-1.-1.-1.-1"},
        {"a.b.c.d", "-1.-1.-1.-1"},
        {"1.2.3.99999999999", "-1.-1.-1.-1"},  // overflow is no version, not a wrapped one
        {"1..2.3", "-1.-1.-1.-1"},
        {" 1. +2.3.4", "1.2.3.4"},  // blanks and a plus sign, as "%d" reads them
    };
    // Comparing the printed form checks all four parts at once. A text that fails halfway keeps
    // nothing of what was read: "1.2.3" gives -1 in every part, not 1.2.3.-1.
    for (const Case& c : cases) EXPECT_EQ(Version::Parse(c.text).ToString(), c.printed) << c.text;
    EXPECT_FALSE(Version::Parse(nullptr).IsValid());
    EXPECT_TRUE(Version::Parse("1.2.3.4").IsValid());
}

TEST(Version, ComparesPartByPartFromMajor) {
    struct Case {
        Version a, b;
        int expected;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, -1},
        {{2, 0, 0, 0}, {1, 9, 9, 9}, 1},
        {{1, 10, 0, 0}, {1, 9, 99, 99}, 1},
        {Version(), {0, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.Compare(c.b), c.expected) << c.a.ToString() << " vs " << c.b.ToString();
        EXPECT_EQ(c.b.Compare(c.a), -c.expected);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
        EXPECT_EQ(c.a >= c.b, c.expected >= 0);
    }
}

TEST(FourCC, TextValueAndEquality) {
    const FourCC mac("Mac");
    EXPECT_EQ(mac.Text(), "Mac");
    // The first character takes the highest byte and a short code is filled up with zero: M is 4D,
    // a is 61, c is 63, then 00.
    EXPECT_EQ(mac.Value(), 0x4D616300u);
    EXPECT_EQ(FourCC("Agntxyz").Text(), "Agnt");  // the first four characters
    EXPECT_TRUE(mac.Equals("Mac"));
    EXPECT_FALSE(mac.Equals("Ma"));
    EXPECT_FALSE(mac.Equals("Macs"));
    EXPECT_FALSE(FourCC("Agnt").Equals("Agnt1"));  // longer than four
    EXPECT_FALSE(mac.Equals(nullptr));
    EXPECT_EQ(FourCC('A', 'g', 'n', 't'), FourCC("Agnt"));
    // Unsigned big-endian order: a high first byte sorts last.
    EXPECT_TRUE(FourCC("Agnt") < FourCC("\xC3" "abc"));
}

TEST(VersionRecord, OrderIgnoresTheTexts) {
    using Bootstrapper::VersionRecord;
    const VersionRecord a(FourCC("Agnt"), FourCC("Mac"), "x", "1");
    const VersionRecord b(FourCC("Agnt"), FourCC("Mac"), "", "2");
    const VersionRecord c(FourCC("Agnt"), FourCC("cdn"), "", "1");
    // Neither record is less than the other, so an ordered map takes them for the same key
    // although their texts differ.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);  // 'M' < 'c'
}

}  // namespace
