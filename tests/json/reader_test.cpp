/*
 * Pins down which texts the JSON reader accepts, what values they become, and which exception,
 * message and location a rejected text yields. Reading has two stages: the whole text is scanned
 * into tokens, where an error carries a single location, and the tokens are then parsed into the
 * target object, where an error carries the start and end of a token. The remaining tests cover
 * targets that already have members, duplicate names in large objects and the nesting limit.
 */
#include "json/reader.h"
#include "json/typed_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using Location = json::Reader::Location;

struct Where {
    int line;
    int column;
    int position;
};

void ExpectAt(const Location& actual, const Where& expected, const char* what) {
    EXPECT_EQ(actual.line, expected.line) << what << " line";
    EXPECT_EQ(actual.column, expected.column) << what << " column";
    EXPECT_EQ(actual.position, expected.position) << what << " position";
}

enum class Kind { Scan, Parse };

// One rejected text with its expected error. A scan error has a single location, so end is not
// compared for it.
struct ErrorCase {
    std::string text;
    Kind kind;
    std::string message;
    Where start;  // the scan location, or the token's start
    Where end;    // the token's end (parse errors only)
};

TEST(JsonReader, ErrorsCarryTheirMessageAndLocation) {
    // Stands for "no token": running out of tokens leaves nothing to point at, so both start and
    // end are zero.
    const Where zero{0, 0, 0};
    // A token's end is one past its last character: the duplicate "a" in {"a":1,"a":2} spans 7 to
    // 10, quotes included. Malformed numbers such as 1.2.3 are scanned as one token and fail only
    // in parsing, whereas a leading . or + already stops the scan. A misspelled literal is
    // reported just past the character that broke it: in {"a":tru} the brace at 8 gives 9. If the
    // text ends first, the location is its length. The case with a NUL byte passes explicit
    // lengths, because a plain literal would be cut there.
    const ErrorCase cases[] = {
        {"", Kind::Parse, "Unexpected End of token stream", zero, zero},
        {" \n\t ", Kind::Parse, "Unexpected End of token stream", zero, zero},
        {"{\"a\":1", Kind::Parse, "Unexpected End of token stream", zero, zero},
        {"{\"a\":", Kind::Parse, "Unexpected end of token stream", zero, zero},
        {"[1]", Kind::Parse, "Unexpected token: [", {0, 0, 0}, {0, 1, 1}},
        {"{\"a\":1,}", Kind::Parse, "Unexpected token: }", {0, 7, 7}, {0, 8, 8}},
        {"{\"a\":[1,]}", Kind::Parse, "Unexpected token: ]", {0, 8, 8}, {0, 9, 9}},
        {"{\"a\":}", Kind::Parse, "Unexpected token: }", {0, 5, 5}, {0, 6, 6}},
        {"{\"a\" 1}", Kind::Parse, "Unexpected token: 1", {0, 5, 5}, {0, 6, 6}},
        {"{1:2}", Kind::Parse, "Unexpected token: 1", {0, 1, 1}, {0, 2, 2}},
        {"{\"a\":1]", Kind::Parse, "Unexpected token: ]", {0, 6, 6}, {0, 7, 7}},
        {"{\"a\":1}{\"b\":2}", Kind::Parse, "Expected End of token stream; found {", {0, 7, 7},
         {0, 8, 8}},
        {"{\"a\":1,\"a\":2}", Kind::Parse, "Duplicate object member token: a", {0, 7, 7},
         {0, 10, 10}},
        {"{\"a\":-}", Kind::Parse, "Unexpected character in NUMBER token: -", {0, 5, 5},
         {0, 6, 6}},
        {"{\"a\":1.2.3}", Kind::Parse, "Unexpected character in NUMBER token: 1.2.3", {0, 5, 5},
         {0, 10, 10}},
        {"{\"a\":1e}", Kind::Parse, "Unexpected character in NUMBER token: 1e", {0, 5, 5},
         {0, 7, 7}},
        {"{\"a\":.5}", Kind::Scan, "Unexpected character in stream: .", {0, 5, 5}, zero},
        {"{\"a\":+1}", Kind::Scan, "Unexpected character in stream: +", {0, 5, 5}, zero},
        {"{\"a\":trueX}", Kind::Scan, "Unexpected character in stream: X", {0, 9, 9}, zero},
        {std::string("{\"a\":1\0}", 8), Kind::Scan, std::string("Unexpected character in stream: \0", 33),
         {0, 6, 6}, zero},
        {"{\n  \"a\" : x}", Kind::Scan, "Unexpected character in stream: x", {1, 8, 10}, zero},
        {"{\"a\nb\":1 x}", Kind::Scan, "Unexpected character in stream: x", {1, 5, 9}, zero},
        // Code-unit escapes: the error names where the escape begins.
        {"{\"a\":\"x\\uD83D\"}", Kind::Scan, "Unpaired high surrogate found in string", {0, 7, 7}, zero},
        {"{\"a\":\"\\uD83Dx\"}", Kind::Scan, "Unpaired high surrogate found in string", {0, 6, 6}, zero},
        {"{\"a\":\"\\uD83D\\u0041\"}", Kind::Scan, "Unpaired high surrogate found in string", {0, 6, 6},
         zero},
        {"{\"a\":\"\\uDE00\"}", Kind::Scan, "Unpaired low surrogate found in string", {0, 6, 6}, zero},
        {"{\"a\":\"\\u00G1\"}", Kind::Scan, "Invalid unicode escape sequence found in string: G", {0, 6, 6},
         zero},
        {"{\"a\":\"\\u00\"}", Kind::Scan, "Incomplete unicode escape sequence found in string", {0, 6, 6},
         zero},
        {"{\"a\":\"\\x41\"}", Kind::Scan, "Unrecognized escape sequence found in string: \\x", {0, 8, 8},
         zero},
        {"{\"a\":tru}", Kind::Scan, "Expected string: true", {0, 9, 9}, zero},
        {"{\"a\":tru", Kind::Scan, "Expected string: true", {0, 8, 8}, zero},
        {"{\"a\":falsy}", Kind::Scan, "Expected string: false", {0, 10, 10}, zero},
        {"{\"a\":nul}", Kind::Scan, "Expected string: null", {0, 9, 9}, zero},
        {"{\"a\":t\n}", Kind::Scan, "Expected string: true", {1, 0, 7}, zero},
        {"{\"a\":\"abc", Kind::Scan, "Expected string: \"", {0, 9, 9}, zero},
        {"{\"a\":\"ab\\", Kind::Scan, "Expected string: \"", {0, 9, 9}, zero},
        // Scanning finishes before parsing, so the scan error wins.
        {"[1, @]", Kind::Scan, "Unexpected character in stream: @", {0, 4, 4}, zero},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new target for each case, because names left by an earlier read would count as
        // duplicates.
        json::Object target;
        try {
            json::Reader::Read(target, c.text);
            ADD_FAILURE() << "no exception";
        } catch (const json::Reader::ScanException& e) {
            EXPECT_EQ(c.kind, Kind::Scan) << e.what();
            // what() is a C string and ends at the first NUL, so the expected message is cut the
            // same way. Otherwise the NUL case would compare 32 characters with 33.
            EXPECT_EQ(std::string(e.what()), std::string(c.message.c_str()));
            ExpectAt(e.location, c.start, "location");
        } catch (const json::Reader::ParseException& e) {
            EXPECT_EQ(c.kind, Kind::Parse) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
            ExpectAt(e.start, c.start, "start");
            ExpectAt(e.end, c.end, "end");
        }
    }
}

TEST(JsonReader, AcceptedTexts) {
    struct Case {
        std::string text;
        std::string member;
        json::UnknownElement value;
    };
    const Case cases[] = {
        {"{\"a\":01}", "a", json::Number(1)},
        {"{\"a\":-.5}", "a", json::Number(-0.5)},
        {"{\"a\":1e999}", "a", json::Number(HUGE_VAL)},
        {"{\"a\":-2.5E+2}", "a", json::Number(-250)},
        {" {\"a\" :\r\n\v\f\ttrue } ", "a", json::Boolean(true)},
        {"{\"a\":false}", "a", json::Boolean(false)},
        {"{\"a\":null}", "a", json::Null()},
        // What agents written with common JSON libraries send for non-ASCII text.
        {"{\"a\":\"\\u0041\\u00e9\\u20AC\"}", "a", json::String("A\xC3\xA9\xE2\x82\xAC")},
        {"{\"a\":\"\\ud83d\\ude00!\"}", "a", json::String("\xF0\x9F\x98\x80!")},
        {"{\"a\":\"\\u0000\"}", "a", json::String(std::string(1, '\0'))},
        {"{\"a\":\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"}", "a", json::String("\"/\\\b\f\n\r\t")},
        {"{\"a\":\"raw\ttab\nline\x01\xc3\xa9\"}", "a", json::String("raw\ttab\nline\x01\xc3\xa9")},
        {"{\"\":\"\"}", "", json::String("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json::Object object;
        json::Reader::Read(object, c.text);
        // Must stop the test on failure, since the next lines dereference begin().
        ASSERT_EQ(object.Size(), 1u);
        EXPECT_EQ(object.begin()->name, c.member);
        EXPECT_EQ(object.begin()->element, c.value);
    }
    json::Object empty;
    json::Reader::Read(empty, " { } ");
    EXPECT_TRUE(empty.Empty());
}

TEST(JsonReader, AppendsToTheTargetAndTreatsItsNamesAsTaken) {
    json::Object target;
    JsonSet<bool>(target, "kept", true);
    json::Reader::Read(target, "{\"b\":1}");
    ASSERT_EQ(target.Size(), 2u);
    EXPECT_EQ(target.begin()->name, "kept");

    // Read does not clear its target, so a name already present collides just as a repeated name
    // within the text does.
    EXPECT_THROW(json::Reader::Read(target, "{\"kept\":1}"), json::Reader::ParseException);
}

TEST(JsonReader, DuplicatesAreFoundInLargeObjects) {
    // The text stays open after its last comma, so that each read below can add its own final
    // member.
    std::string text = "{";
    for (int i = 0; i < 1000; ++i) {
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    json::Object object;
    json::Reader::Read(object, text + "\"last\":0}");
    EXPECT_EQ(object.Size(), 1001u);

    json::Object duplicate;
    try {
        json::Reader::Read(duplicate, text + "\"m500\":0}");
        ADD_FAILURE() << "duplicate accepted";
    } catch (const json::Reader::ParseException& e) {
        EXPECT_STREQ(e.what(), "Duplicate object member token: m500");
        // The shared text ends right after a comma, so its size is the position where the second
        // "m500" begins.
        EXPECT_EQ(e.start.position, static_cast<int>(text.size()));
    }
}

TEST(JsonReader, NestingIsBounded) {
    const int limit = json::Reader::kMaxDepth;
    const auto nested = [](int arrays) {
        return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    json::Object deepest;
    json::Reader::Read(deepest, nested(limit - 1));  // with the document: exactly the limit

    // The document and the limit - 1 objects opened in the loop make exactly limit levels, hence
    // limit closing braces.
    std::string objects = "{";
    for (int i = 1; i < limit; ++i) {
        objects += "\"o\":{";
    }
    objects += std::string(limit, '}');
    json::Object nestedObjects;
    json::Reader::Read(nestedObjects, objects);

    // One level too many and a vast excess must fail at the same bracket, which shows that parsing
    // stops there instead of descending further.
    for (int arrays : {limit, 100000}) {
        json::Object target;
        try {
            json::Reader::Read(target, nested(arrays));
            ADD_FAILURE() << arrays << " levels accepted";
        } catch (const json::Reader::ParseException& e) {
            EXPECT_STREQ(e.what(), "Maximum nesting depth exceeded");
            // The arrays begin at position 5, after {"a":, and the document is itself level 1. The
            // array numbered limit is therefore the first one too deep, and it opens at 5 + limit
            // - 1.
            EXPECT_EQ(e.start.position, 5 + limit - 1);
            EXPECT_EQ(e.end.position, 5 + limit);
        }
    }
    json::Object target;
    // insert() changes objects itself, putting one more object around a text that is already at
    // the limit.
    EXPECT_THROW(json::Reader::Read(target, objects.insert(0, "{\"o\":") + "}"),
                 json::Reader::ParseException);
}

}  // namespace
