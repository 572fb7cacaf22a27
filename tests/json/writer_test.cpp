/*
 * Checks the exact text json::Writer produces and that json::Reader turns it back into an equal
 * object. Cases build an object by hand or parse it from a literal, then compare either the
 * written bytes or the objects after a second parse. Number cases cut the number out of a
 * one-member document, so they rely on the indented layout being exact. The last fixture changes
 * the locale of the whole process and has to put it back, because the number texts expected
 * elsewhere use a decimal point.
 */
#include "json/reader.h"
#include "json/typed_access.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

std::string Write(const json::Object& object) {
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// Cuts the number out by length: for 1 the document has 20 characters, and taking off the 10 of
// the prefix and the 2 of the suffix leaves "1.000000".
std::string WriteNumber(double value) {
    json::Object object;
    JsonSet<double>(object, "n", value);
    const std::string text = Write(object);
    const std::string prefix = "{\n\t\"n\" : ";
    const std::string suffix = "\n}";
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

TEST(JsonWriter, WritesTheIndentedFormByteForByte) {
    json::Object object;
    object.Insert("a", json::Number(1));
    json::Array array;
    array.InsertAt(array.end(), json::Boolean(true));
    array.InsertAt(array.end(), json::Null());
    object.Insert("b", array);
    object.Insert("c", json::Object());
    EXPECT_EQ(Write(object),
              "{\n"
              "\t\"a\" : 1.000000,\n"
              "\t\"b\" : [\n"
              "\t\ttrue,\n"
              "\t\tnull\n"
              "\t],\n"
              "\t\"c\" : {}\n"
              "}");

    // Empty containers stay on one line at any depth, while each element of a filled one gets its
    // own line, one tab deeper than its container.
    EXPECT_EQ(Write(json::Object()), "{}");
    EXPECT_EQ(Write(Parse("{\"e\":[]}")), "{\n\t\"e\" : []\n}");
    EXPECT_EQ(Write(Parse("{\"a\":{\"b\":{\"c\":false}}}")),
              "{\n\t\"a\" : {\n\t\t\"b\" : {\n\t\t\t\"c\" : false\n\t\t}\n\t}\n}");
    EXPECT_EQ(Write(Parse("{\"a\":[[1],[]]}")),
              "{\n\t\"a\" : [\n\t\t[\n\t\t\t1.000000\n\t\t],\n\t\t[]\n\t]\n}");
}

TEST(JsonWriter, AppendsToTheOutput) {
    std::string text = "body=";
    json::Writer::Write(Parse("{\"a\":\"b\"}"), text);
    EXPECT_EQ(text, "body={\n\t\"a\" : \"b\"\n}");
}

TEST(JsonWriter, EscapesStringsAndMemberNames) {
    json::Object object;
    // The slash, the byte 0x01 and the two UTF-8 bytes pass through unchanged; the other
    // characters have short escapes. The member name goes through the same escaping.
    JsonSet<std::string>(object, "q\"\\", std::string("\t\"/\\\b\f\n\r\x01\xc3\xa9"));
    EXPECT_EQ(Write(object), "{\n\t\"q\\\"\\\\\" : \"\\t\\\"/\\\\\\b\\f\\n\\r\x01\xc3\xa9\"\n}");
    EXPECT_EQ(Parse(Write(object)), object);
}

TEST(JsonWriter, NumbersUseTheFixedFormWithSixDecimals) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1, "1.000000"},
        {-0.5, "-0.500000"},
        {1234, "1234.000000"},
        {0.1, "0.100000"},
        {1e-7, "0.000000"},
        {-1e-7, "-0.000000"},
        {4294967295.0, "4294967295.000000"},
        {1e25, "10000000000000000905969664.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WriteNumber(c.value), c.text);
    }
    // No length limit: the whole "%f" text of the largest doubles.
    for (double value : {DBL_MAX, -DBL_MAX, DBL_MIN, 123.4565, 2.5e-6, 1e300 / 3}) {
        // The longest text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals,
        // 317 characters before the terminator.
        char expected[512];
        std::snprintf(expected, sizeof expected, "%f", value);
        EXPECT_EQ(WriteNumber(value), expected);
    }
    EXPECT_EQ(WriteNumber(DBL_MAX).size(), 316u);
}

// JSON has no spelling for infinity or NaN, so null keeps the document readable at the cost of the
// value.
TEST(JsonWriter, NonFiniteNumbersAreWrittenAsNull) {
    for (double value : {HUGE_VAL, -HUGE_VAL, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(WriteNumber(value), "null");
    }
    // A number too large for a double reads as infinity; the text written
    // from it must read again.
    const json::Object huge = Parse("{\"n\":1e999}");
    EXPECT_EQ(Parse(Write(huge)), Parse("{\"n\":null}"));
}

TEST(JsonWriter, RoundTrips) {
    // These texts already have the writer's layout, so reading and writing must reproduce them.
    // The order s, n, t, f, z is not sorted, which shows that members keep the order they were
    // read in.
    const char* texts[] = {
        "{}",
        "{\n\t\"a\" : 1.000000\n}",
        ("{\n\t\"s\" : \"x\\ty\\n\\\"z\\\"\",\n\t\"n\" : -1234.500000,\n\t\"t\" : true,\n"
         "\t\"f\" : false,\n\t\"z\" : null\n}"),
        "{\n\t\"l\" : [\n\t\t{},\n\t\t[],\n\t\t{\n\t\t\t\"k\" : 0.000000\n\t\t}\n\t]\n}",
    };
    for (const char* text : texts) {
        EXPECT_EQ(Write(Parse(text)), text);
    }
    // Compact input cannot come back as the same text, so objects are compared. The numbers are
    // exact at six decimals; 1e-7 would return as 0.
    const json::Object document =
        Parse("{\"b\":[true,null,{\"x\":[0.5,-2,1e15]}],\"a\":\"\\/\",\"e\":{},\"\":\"\"}");
    EXPECT_EQ(Parse(Write(document)), document);
}

class GermanLocale : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/install-deps.sh)";
        }
        char probe[32];
        // Without this probe a locale that kept the point would let the test pass without testing
        // anything.
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5") << "the locale does not use a decimal comma";
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(GermanLocale, NumbersAreWrittenAndReadWithAPoint) {
    EXPECT_EQ(WriteNumber(1.5), "1.500000");
    EXPECT_EQ(WriteNumber(-1234.25), "-1234.250000");

    // A conversion that followed the locale would stop at the point and yield 1 instead of 12.5.
    double value = 0;
    EXPECT_TRUE(JsonTryGet<double>(Parse("{\"n\":1.25e1}"), "n", value));
    EXPECT_EQ(value, 12.5);
    EXPECT_THROW(Parse("{\"n\":1,5}"), json::Reader::ParseException);
}

}  // namespace
