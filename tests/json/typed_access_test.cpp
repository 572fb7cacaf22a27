/*
 * Pins down typed reads and writes on JSON objects: how a stored double becomes an integer or
 * float, which reads fail, how arrays are filtered by element type, and how JsonSet changes an
 * object. It also checks that Agent::ParsedData lists its member names and can be refilled after
 * Clear. Result variables mostly start with a recognizable value such as 7, 9 or "kept", so a read
 * that wrongly leaves or changes them shows up.
 */
#include "json/parsed_data.h"
#include "json/reader.h"
#include "json/typed_access.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// Stores the double directly instead of parsing text, because JSON has no notation for NaN or
// infinity.
json::Object WithNumber(double value) {
    json::Object object;
    JsonSet<double>(object, "n", value);
    return object;
}

// The two minimum values are also the results for NaN and for numbers outside the type's range, so
// a caller can't tell these apart from a genuine minimum.
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

TEST(JsonTryGet, IntegerConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fractions are cut toward zero before the range matters, so 2147483647.9 still fits int32_t.
    // The uint32_t results equal the low 32 bits of the int64_t results: -1 gives 4294967295 and
    // 4294967296 gives 0. Numbers beyond int64_t become its minimum, whose low 32 bits are zero,
    // which explains the 0 for 1e19 and NaN.
    const struct {
        double value;
        std::int32_t int32;
        std::uint32_t uint32;
        std::int64_t int64;
    } cases[] = {
        {0.0, 0, 0u, 0},
        {-0.0, 0, 0u, 0},
        {2.9, 2, 2u, 2},
        {-2.9, -2, 4294967294u, -2},
        {-1, -1, 4294967295u, -1},
        {3000000000.0, kInt32Min, 3000000000u, 3000000000},
        {4294967296.0, kInt32Min, 0u, 4294967296},
        {2147483647.9, 2147483647, 2147483647u, 2147483647},
        {2147483648.0, kInt32Min, 2147483648u, 2147483648},
        {-2147483648.9, kInt32Min, 2147483648u, -2147483648LL},
        {-2147483649.0, kInt32Min, 2147483647u, -2147483649LL},
        {9223372036854774784.0, kInt32Min, 4294966272u, 9223372036854774784LL},
        {9223372036854775808.0, kInt32Min, 0u, kInt64Min},
        {-9223372036854775808.0, kInt32Min, 0u, kInt64Min},
        {1e19, kInt32Min, 0u, kInt64Min},
        {-1e19, kInt32Min, 0u, kInt64Min},
        {HUGE_VAL, kInt32Min, 0u, kInt64Min},
        {-HUGE_VAL, kInt32Min, 0u, kInt64Min},
        {nan, kInt32Min, 0u, kInt64Min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const json::Object object = WithNumber(c.value);
        std::int32_t int32 = 7;
        std::uint32_t uint32 = 7;
        std::int64_t int64 = 7;
        // A number out of range still counts as found: the call returns true and overwrites the 7.
        EXPECT_TRUE(JsonTryGet<std::int32_t>(object, "n", int32));
        EXPECT_TRUE(JsonTryGet<std::uint32_t>(object, "n", uint32));
        EXPECT_TRUE(JsonTryGet<std::int64_t>(object, "n", int64));
        EXPECT_EQ(int32, c.int32);
        EXPECT_EQ(uint32, c.uint32);
        EXPECT_EQ(int64, c.int64);
    }
}

TEST(JsonTryGet, FloatRoundsToNearest) {
    const float inf = std::numeric_limits<float>::infinity();
    // FLT_MAX is 2^128 - 2^104, so the midpoint to 2^128 is 2^128 - 2^103, written 0x1.ffffffp127.
    // That tie goes to infinity, while the value just below it goes to FLT_MAX. 1e-50 is less than
    // half the smallest float and becomes 0.
    const struct {
        double value;
        float expected;
    } cases[] = {
        {0.1, 0.1f},
        {-2.5, -2.5f},
        {1e-50, 0.0f},
        {static_cast<double>(FLT_MAX), FLT_MAX},
        {0x1.fffffefp127, FLT_MAX},  // just below the midpoint to 2^128
        {0x1.ffffffp127, inf},
        {1e300, inf},
        {-1e300, -inf},
        {HUGE_VAL, inf},
    };
    for (const auto& c : cases) {
        float value = 7;
        EXPECT_TRUE(JsonTryGet<float>(WithNumber(c.value), "n", value));
        EXPECT_EQ(value, c.expected) << c.value;
    }
    // NaN is unequal even to itself, so it can't go through the EXPECT_EQ of the table.
    float value = 7;
    EXPECT_TRUE(JsonTryGet<float>(WithNumber(std::nan("")), "n", value));
    EXPECT_TRUE(std::isnan(value));
}

TEST(JsonTryGet, MissingOrMistypedMembersLeaveTheVariable) {
    const json::Object object = Parse(
        "{\"s\":\"5\",\"n\":5,\"b\":true,\"z\":null,\"o\":{},\"a\":[],\"Key\":1}");
    // Nothing is converted between kinds, so neither the string "5" nor true reads as a number.
    // "key" fails because the member is called "Key".
    for (const char* name : {"missing", "s", "b", "z", "o", "a", "key"}) {
        std::int32_t int32 = 7;
        double number = 7;
        EXPECT_FALSE(JsonTryGet<std::int32_t>(object, name, int32)) << name;
        EXPECT_FALSE(JsonTryGet<double>(object, name, number)) << name;
        EXPECT_EQ(int32, 7);
        EXPECT_EQ(number, 7);
    }
    for (const char* name : {"missing", "n", "b", "z", "o", "a"}) {
        std::string text = "kept";
        EXPECT_FALSE(JsonTryGet<std::string>(object, name, text)) << name;
        EXPECT_EQ(text, "kept");
    }
    for (const char* name : {"missing", "s", "n", "z"}) {
        bool flag = false;
        EXPECT_FALSE(JsonTryGet<bool>(object, name, flag)) << name;
        EXPECT_FALSE(flag);
    }

    std::string text;
    EXPECT_TRUE(JsonTryGet<std::string>(object, "s", text));
    EXPECT_EQ(text, "5");
    bool flag = false;
    EXPECT_TRUE(JsonTryGet<bool>(object, "b", flag));
    EXPECT_TRUE(flag);
}

TEST(JsonTryGet, Arrays) {
    const json::Object object = Parse(
        "{\"empty\":[],\"mixed\":[1,\"x\",2.9,true,null,-1e19,false],\"strings\":[\"x\"],"
        "\"scalar\":1}");

    // Once the member is an array, the list is emptied and filled with the elements of the wanted
    // kind, skipping the others. The result is true if the array is empty or at least one element
    // fits.
    std::vector<double> numbers{9};
    EXPECT_TRUE(JsonTryGet<std::vector<double>>(object, "empty", numbers));
    EXPECT_TRUE(numbers.empty());
    EXPECT_TRUE(JsonTryGet<std::vector<double>>(object, "mixed", numbers));
    EXPECT_EQ(numbers, (std::vector<double>{1, 2.9, -1e19}));

    numbers = {9};
    EXPECT_FALSE(JsonTryGet<std::vector<double>>(object, "strings", numbers));
    EXPECT_TRUE(numbers.empty()) << "an array without a number still empties the list";
    numbers = {9};
    // Neither name leads to an array, so the list keeps its 9, unlike in the "strings" case above.
    EXPECT_FALSE(JsonTryGet<std::vector<double>>(object, "scalar", numbers));
    EXPECT_FALSE(JsonTryGet<std::vector<double>>(object, "missing", numbers));
    EXPECT_EQ(numbers, (std::vector<double>{9}));

    std::vector<std::int64_t> integers;
    EXPECT_TRUE(JsonTryGet<std::vector<std::int64_t>>(object, "mixed", integers));
    // Elements convert as single numbers do: 2.9 is cut to 2 and -1e19 becomes the minimum.
    EXPECT_EQ(integers, (std::vector<std::int64_t>{1, 2, kInt64Min}));
    std::vector<float> floats;
    EXPECT_TRUE(JsonTryGet<std::vector<float>>(object, "mixed", floats));
    EXPECT_EQ(floats, (std::vector<float>{1.0f, 2.9f, -1e19f}));
    std::vector<bool> flags;
    EXPECT_TRUE(JsonTryGet<std::vector<bool>>(object, "mixed", flags));
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    std::vector<std::string> texts;
    EXPECT_TRUE(JsonTryGet<std::vector<std::string>>(object, "mixed", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"x"}));
}

TEST(JsonSet, ReplacesInPlaceOrAppends) {
    json::Object object = Parse("{\"a\":\"text\",\"b\":1}");
    JsonSet<bool>(object, "a", true);
    JsonSet<std::uint32_t>(object, "c", 4294967295u);
    JsonSet<std::string>(object, "b", "two");
    JsonSet<double>(object, "d", -0.25);
    // Equality depends on member order, so this also proves that a and b kept their places,
    // although their kinds changed, and that c and d were appended.
    EXPECT_EQ(object, Parse("{\"a\":true,\"b\":\"two\",\"c\":4294967295,\"d\":-0.25}"));

    std::uint32_t value = 0;
    // Numbers are stored as doubles, which hold every uint32_t exactly, so the largest one comes
    // back unchanged.
    EXPECT_TRUE(JsonTryGet<std::uint32_t>(object, "c", value));
    EXPECT_EQ(value, 4294967295u);
}

TEST(AgentParsedData, IndexAndClear) {
    Agent::ParsedData data;
    json::Reader::Read(data.object, "{\"z\":1,\"a\":{\"inner\":2},\"m\":[]}");
    data.IndexMembers();
    // The names follow document order and cover the top level only: "inner" is not listed.
    EXPECT_EQ(data.memberNames, (std::vector<std::string>{"z", "a", "m"}));

    // Without this call the second "z" would be rejected as a duplicate member.
    data.Clear();
    EXPECT_TRUE(data.object.Empty());
    EXPECT_TRUE(data.memberNames.empty());
    json::Reader::Read(data.object, "{\"z\":1}");  // a cleared record takes a new reply
    EXPECT_EQ(data.object.Size(), 1u);
}

}  // namespace
