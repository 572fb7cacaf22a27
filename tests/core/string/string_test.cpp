/*
 * Checks the functions on zero-terminated strings: bounded copying and appending, formatting,
 * replacing, searching, comparing and number conversion. Most tests run small tables or single
 * calls whose results can be counted by hand, and several put marker bytes behind a buffer or use
 * exact-size heap blocks to expose access past a bound. Capacities include the terminator, while
 * returned lengths leave it out. Null arguments are tried in many places because the functions
 * give them a defined result.
 */
#include "core/string/format.h"
#include "core/string/string.h"
#include "core/string/string_compare.h"
#include "core/string/string_number.h"
#include "core/string/string_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace Valdrex;

TEST(StringCopy, BoundedAndAlwaysTerminated) {
    struct Case {
        const char* source;
        std::size_t capacity;
        // Characters copied, without the terminator: capacity 5 leaves room for 4.
        std::size_t expectCount;
        const char* expectText;
    };
    const Case cases[] = {
        {"abcdefghij", 5, 4, "abcd"},
        {"abc", 1, 0, ""},
        {"abc", 4, 3, "abc"},
        {"abc", 100, 3, "abc"},
        {nullptr, 8, 0, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // The marker byte shows whether Copy wrote at or past the capacity.
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(String::Copy(buffer, c.source, c.capacity), c.expectCount) << c.capacity;
        EXPECT_STREQ(buffer, c.expectText);
        // The row with capacity 100 claims more than the 16 bytes that exist, so it has no marker
        // to check; it also requires that Copy does not pad up to the capacity.
        if (c.capacity < sizeof buffer) {
            EXPECT_EQ(buffer[c.capacity], 'X') << "wrote past the capacity";
        }
    }
    char untouched[2] = {'X', 'X'};
    // With capacity 0 there is no room even for a terminator, so the buffer must stay as it was.
    EXPECT_EQ(String::Copy(untouched, "abc", 0), 0u);
    EXPECT_EQ(untouched[0], 'X');
    EXPECT_EQ(String::Copy(nullptr, "abc", 4), 0u);
}

TEST(StringAppend, StaysWithinCapacity) {
    struct Case {
        const char* start;
        const char* tail;
        std::size_t capacity;
        // Length of the whole text after appending, not the number of characters added.
        std::size_t expectLength;
        const char* expectText;
    };
    const Case cases[] = {
        {"ab", "cd", 8, 4, "abcd"},
        {"ab", "cdefgh", 5, 4, "abcd"},
        {"ab", nullptr, 8, 2, "ab"},
        {"abcd", "e", 5, 4, "abcd"},
    };
    for (const Case& c : cases) {
        char buffer[16] = {};
        std::strcpy(buffer, c.start);
        EXPECT_EQ(String::Append(buffer, c.tail, c.capacity), c.expectLength);
        EXPECT_STREQ(buffer, c.expectText);
    }
    // A destination without a terminator inside the capacity is left alone.
    char full[4] = {'w', 'x', 'y', 'z'};
    // Returning the capacity itself tells the caller that no terminator was found, since a
    // terminated text is at least one shorter.
    EXPECT_EQ(String::Append(full, "q", sizeof full), sizeof full);
    EXPECT_EQ(std::memcmp(full, "wxyz", 4), 0);
}

TEST(StringPrintf, AcceptsI64AndCutsLongOutput) {
    char buffer[64];
    int64_t big = 1234567890123LL;
    // "v=" with 13 digits, a space, and "u=" with 20 digits add up to 38.
    EXPECT_EQ(String::Printf(buffer, sizeof buffer, "v=%I64d u=%I64u", big, uint64_t{18446744073709551615ull}), 38);
    EXPECT_STREQ(buffer, "v=1234567890123 u=18446744073709551615");

    char small[8];
    std::memset(small, 'X', sizeof small);
    // The result is the length of the full output, so 12 against a capacity of 8 reveals the cut.
    EXPECT_EQ(String::Printf(small, sizeof small, "%s", "abcdefghijkl"), 12);
    EXPECT_STREQ(small, "abcdefg");

    char array[1024];
    EXPECT_EQ(String::PrintfArray(array, "%I64x-%d", uint64_t{0xABCDEF0123ull}, 7), 12);
    EXPECT_STREQ(array, "abcdef0123-7");

    char keep[4] = {'X', 'X', 'X', 'X'};
    // A zero capacity leaves the buffer alone, whereas a null format with room available produces
    // an empty string.
    EXPECT_EQ(String::Printf(keep, 0, "abc"), 0);
    EXPECT_EQ(keep[0], 'X');
    EXPECT_EQ(String::Printf(keep, sizeof keep, nullptr), 0);
    EXPECT_STREQ(keep, "");
}

TEST(StringReplaceAll, ReplacesAndReportsWhetherItDid) {
    char dest[32];
    const char* source = "a%I64b";
    // The last two arguments select case-sensitive matching and whole words only. The result is
    // dest when something was replaced and the source pointer when nothing was; dest receives the
    // text in both cases.
    EXPECT_EQ(String::ReplaceAll(source, dest, sizeof dest, "%I64", "%ll", true, false), dest);
    EXPECT_STREQ(dest, "a%llb");

    const char* plain = "nothing here";
    EXPECT_EQ(String::ReplaceAll(plain, dest, sizeof dest, "%I64", "%ll", true, false), plain);
    EXPECT_STREQ(dest, plain);

    EXPECT_EQ(String::ReplaceAll("Cat cat CAT", dest, sizeof dest, "cat", "dog", false, false), dest);
    EXPECT_STREQ(dest, "dog dog dog");

    // An underscore counts as part of a word, so "cat_x" stays, as does the "cat" that ends
    // "concat".
    EXPECT_EQ(String::ReplaceAll("cat concat cat_x cat", dest, sizeof dest, "cat", "X", true, true), dest);
    EXPECT_STREQ(dest, "X concat cat_x X");
    // After a replacement the character before the next match is still the
    // source's: "-x" right after "a-x" is not a free-standing word.
    EXPECT_EQ(String::ReplaceAll("a-xb-x", dest, sizeof dest, "-x", "!", true, true), std::string("a-xb-x"));
    // The first "-x" starts the text and is replaced. The second follows the source's 'x', so it
    // is not free-standing and stays.
    EXPECT_EQ(String::ReplaceAll("-x-x", dest, sizeof dest, "-x", "!", true, true), dest);
    EXPECT_STREQ(dest, "!-x");

    // Cut output: the text before the match first, then the replacement's start.
    char small[6];
    // Five characters fit beside the terminator: "ab" and all of "%ll", but not the "cd" after
    // them.
    String::ReplaceAll("ab%I64cd", small, sizeof small, "%I64", "%ll", true, false);
    EXPECT_STREQ(small, "ab%ll");
    String::ReplaceAll("abcdefgh%I64", small, sizeof small, "%I64", "%ll", true, false);
    EXPECT_STREQ(small, "abcde");

    // An empty find text must not loop forever.
    EXPECT_EQ(String::ReplaceAll("abc", dest, sizeof dest, "", "x", true, false), std::string("abc"));
}

TEST(StringSearch, PatternsWordsAndBounds) {
    // Offsets used below: "an" at 0, "apple" at 3 to 7, "and" at 9, the lone "a" at 13 and "pan"
    // at 15 to 17.
    const char* text = "an apple and a pan";
    EXPECT_EQ(String::Find(text, ""), text);
    EXPECT_EQ(String::Find(text, "an"), text);
    EXPECT_EQ(String::Find(text + 1, "an"), text + 9);
    EXPECT_EQ(String::FindNoCase(text, "APPLE"), text + 3);
    EXPECT_EQ(String::Find(text, "apple", 7), nullptr) << "must lie wholly within n";
    EXPECT_EQ(String::Find(text, "apple", 8), text + 3);
    EXPECT_EQ(String::FindLast(text, "an"), text + 16);
    // The first 12 characters end with "and", so the match inside "pan" is out of reach.
    EXPECT_EQ(String::FindLast(text, "an", 12), text + 9);
    EXPECT_EQ(String::FindLastNoCase(text, "AN"), text + 16);
    // "pan" ends in "an" but only the free-standing one counts.
    const char* words = "pan an";
    EXPECT_EQ(String::FindWord(words, "an"), words + 4);
    const char* mixed = "x_AN An";
    EXPECT_EQ(String::FindWordNoCase(mixed, "an"), mixed + 5);
    EXPECT_EQ(String::FindWord("an_x", "an"), nullptr);
    EXPECT_EQ(String::Find(nullptr, "a"), nullptr);
    EXPECT_EQ(String::Find("a", nullptr), nullptr);

    // The search stops at the terminator even when n is larger, and the terminator itself cannot
    // be found.
    EXPECT_EQ(String::FindCharN(text, '\0', 100), nullptr);
    // With n = 5 offsets 0 to 4 are searched, which just includes the first 'p'; with n = 4 it is
    // missed.
    EXPECT_EQ(String::FindCharN(text, 'p', 5), text + 4);
    EXPECT_EQ(String::FindCharN(text, 'p', 4), nullptr);
    EXPECT_EQ(String::FindCharNoCaseN(text, 'P', 100), text + 4);
    EXPECT_EQ(String::FindLastCharN(text, 'a', 100), text + 16);
    EXPECT_EQ(String::FindLastCharNoCaseN(text, 'A', 5), text + 3);
    std::size_t rest = 0;
    EXPECT_EQ(String::FindCharNRest(text, 'p', 10, &rest), text + 4);
    // What is left of the ten characters after the match: 10 minus the five up to and including
    // offset 4.
    EXPECT_EQ(rest, 5u);

    // The earliest position in the text wins, not the order of the set: 'p' at 4 comes before 'l'
    // at 6.
    EXPECT_EQ(String::FindAnyOf(text, "lp", 100), text + 4);
    EXPECT_EQ(String::FindAnyOf(text, "", 100), nullptr);
    EXPECT_EQ(String::SkipAnyOf("  \tx", " \t", 100), std::string("x"));
    const char* blanks = "   ";
    // When nothing but skipped characters is found, the result is the start of the text, not its
    // end or null.
    EXPECT_EQ(String::SkipAnyOf(blanks, " ", 100), blanks);
}

// A bounded search of a buffer that holds exactly n characters and no
// terminator reads nothing past the n characters (ASan checks the heap block).
TEST(StringSearch, BoundedSearchStaysInsideUnterminatedBuffer) {
    std::unique_ptr<char[]> bytes(new char[4]);
    std::memcpy(bytes.get(), "abca", 4);
    EXPECT_EQ(String::Find(bytes.get(), "x", 4), nullptr);
    EXPECT_EQ(String::Find(bytes.get(), "ca", 4), bytes.get() + 2);
    EXPECT_EQ(String::FindNoCase(bytes.get(), "BCA", 4), bytes.get() + 1);
    EXPECT_EQ(String::FindNoCase(bytes.get(), "cab", 4), nullptr);

    // A whole-word match that ends at the bound ends at a word break.
    std::unique_ptr<char[]> words(new char[4]);
    std::memcpy(words.get(), "x ca", 4);
    EXPECT_EQ(String::FindWord(words.get(), "ca", 4), words.get() + 2);
    EXPECT_EQ(String::FindWordNoCase(words.get(), "CA", 4), words.get() + 2);
    // The bound counts as the end of the word here too, though a space follows in the buffer.
    EXPECT_EQ(String::FindWord(words.get(), "x", 1), words.get());
    EXPECT_EQ(String::FindWord(words.get(), "c", 3), words.get() + 2) << "the 'a' past n is not looked at";
    EXPECT_EQ(String::FindWord(words.get(), "c", 4), nullptr);
}

// Null sorts before the empty string, and no value is less than itself, null included. Ordered
// containers need that to recognise equal keys.
TEST(StringCompare, NullSafeOrders) {
    String::Less less;
    const char* none = nullptr;
    EXPECT_TRUE(less(none, ""));
    EXPECT_TRUE(less("", "a"));
    EXPECT_FALSE(less("a", "a"));
    EXPECT_FALSE(less(none, none));
    EXPECT_FALSE(less("b", none));
    EXPECT_TRUE(String::LessNoCase()("apple", "BANANA"));

    // Two nulls do not count as equal here, although Less puts neither before the other.
    EXPECT_FALSE(String::EqualsNullSafe(nullptr, nullptr));
    EXPECT_TRUE(String::EqualsNoCaseNullSafe("Setup", "sETUP"));
    EXPECT_TRUE(String::EqualsN("abcX", "abcY", 3));
    EXPECT_FALSE(String::EqualsNoCaseN(nullptr, "a", 1));

    EXPECT_EQ(String::CompareNullSafe(nullptr, "a"), -1);
    EXPECT_EQ(String::CompareNullSafe("a", nullptr), 1);
    EXPECT_EQ(String::CompareNoCaseN("abcX", "ABCY", 3), 0);
    EXPECT_LT(String::CompareN("abc", "abd", 3), 0);
    // Same letters: the higher code first, so "a" sorts before "A".
    EXPECT_LT(String::CollateNoCase("a", "A", 10), 0);
    EXPECT_GT(String::CollateNoCase("A", "a", 10), 0);
    EXPECT_LT(String::CollateNoCase("A", "b", 10), 0);
}

TEST(StringNumbers, ParseAndFormatInTheCLocale) {
    EXPECT_EQ(String::ToInt("  -42xyz"), -42);
    EXPECT_EQ(String::ToInt("abc"), 0);
    // Values out of range are clamped to the nearest limit instead of wrapping round.
    EXPECT_EQ(String::ToInt("99999999999"), INT32_MAX);
    EXPECT_EQ(String::ToInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(String::ToInt64Std("+9223372036854775807"), INT64_MAX);
    // The smallest value has a magnitude one above INT64_MAX, so parsing the digits as a positive
    // number first would not reach it.
    EXPECT_EQ(String::ToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(String::HexToUInt64("DEADbeef"), 0xDEADBEEFull);
    EXPECT_EQ(String::HexToUInt64(""), 0u);
    EXPECT_EQ(String::HexDigitValue('g'), -1);
    // Only the low four bits choose the digit: 0x1B gives 0xB.
    EXPECT_EQ(String::HexDigitChar(0x1B), 'B');

    char six[6], five[5];
    EXPECT_STREQ(String::FormatInt64(12345, six, sizeof six), "12345");
    // Five digits need six bytes with the terminator. A buffer that is too small gives null rather
    // than a cut number, which could be mistaken for a real one.
    EXPECT_EQ(String::FormatInt64(12345, five, sizeof five), nullptr);
    EXPECT_EQ(String::FormatHex64(0xABCull), "abc");
    EXPECT_EQ(String::FormatFixed2(2.345), "2.35");
    // The whole part is zero, so the sign has to come from the value itself and not from its
    // integer part.
    EXPECT_EQ(String::FormatFixed2(-0.5), "-0.50");

    struct Grouped {
        int64_t value;
        const char* text;
    };
    // Covers the edges of grouping: no comma at three digits, none between the sign and six
    // digits, and INT64_MIN, whose positive counterpart does not fit in int64_t.
    const Grouped grouped[] = {{0, "0"},          {999, "999"},         {-1234, "-1,234"},
                               {1234567, "1,234,567"}, {-123456, "-123,456"}, {INT64_MIN, "-9,223,372,036,854,775,808"}};
    for (const Grouped& g : grouped) EXPECT_EQ(String::FormatInt64Grouped(g.value), g.text);
}

TEST(StringMisc, FillPatternAndUpperCase) {
    char buffer[8] = {};
    // Seven bytes stop in the middle of the two-byte pattern. The result points behind the last
    // byte filled, and the zeroed buffer supplies the terminator at index 7.
    EXPECT_EQ(String::FillPattern(buffer, 7, "ab", 2), buffer + 7);
    EXPECT_STREQ(buffer, "abababa");
    char text[] = "Hello, world";
    String::ToUpperInPlace(text);
    EXPECT_STREQ(text, "HELLO, WORLD");
    char* copy = String::Duplicate("dup");
    EXPECT_STREQ(copy, "dup");
    // The copy belongs to the caller and is released with free, not delete.
    std::free(copy);
    EXPECT_EQ(String::Duplicate(nullptr), nullptr);
}

}  // namespace
