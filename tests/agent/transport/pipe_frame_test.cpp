/*
 * Pins the byte layout of requests and replies on the pipe, and checks that parsing reverses
 * building. The expected frames are written out as exact bytes, so a change to separators,
 * terminators or byte order shows here even if the building and parsing sides change together.
 */
#include "agent/transport/pipe_frame.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

using namespace std::string_literals;

// The method, the path, the header block and the body each end in a NUL, and a header line is
// name:value plus a newline. With no headers the block is empty, which leaves two NULs in a row
// after "/x".
TEST(PipeFrameTest, RequestPayloadBytes) {
    const std::map<std::string, std::string> headers = {{"pid", "77"}, {"Authorization", "tok"}};
    EXPECT_EQ(BuildPipeRequest("GET", "/agent", headers, ""),
              "GET\0/agent\0Authorization:tok\npid:77\n\0\0"s);
    EXPECT_EQ(BuildPipeRequest("POST", "/x", {}, R"({"a":1})"), "POST\0/x\0\0{\"a\":1}\0"s);
}

TEST(PipeFrameTest, ReplyPayloadBytes) {
    struct Case {
        std::string payload;
        std::optional<int32_t> status;
        std::string body;
    };
    // The status is four bytes, low byte first: 94 01 00 00 is 0x194, or 404. The s suffix keeps
    // the NULs inside the literals.
    const Case cases[] = {
        {"\xC8\0\0\0{}\0"s, 200, "{}"},
        {"\xC8\0\0\0"s, 200, ""},                    // status only
        {"\x94\x01\0\0abc"s, 404, "abc"},            // no trailing NUL: body kept whole
        {"\xC8\0\0\0a\0\0"s, 200, "a\0"s},           // only one trailing NUL goes
        {"\xFF\xFF\xFF\xFF"s, -1, ""},
        {"\xC8\0\0"s, std::nullopt, ""},             // shorter than a status word
        {""s, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto reply = ParsePipeReply(c.payload);
        ASSERT_EQ(reply.has_value(), c.status.has_value()) << c.payload.size();
        if (!reply) continue;
        EXPECT_EQ(reply->status, *c.status);
        EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_EQ(BuildPipeReply(201, "x"), "\xC9\0\0\0x\0"s);
}

TEST(PipeFrameTest, RequestRoundTrip) {
    const std::map<std::string, std::string> headers = {{"Authorization", "a:b"}, {"pid", "1"}};
    const auto parsed = ParsePipeRequest(BuildPipeRequest("DELETE", "/install/g1", headers, "body"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->method, "DELETE");
    EXPECT_EQ(parsed->path, "/install/g1");
    EXPECT_EQ(parsed->headers, headers);  // a colon inside the value survives
    EXPECT_EQ(parsed->body, "body");
    EXPECT_FALSE(ParsePipeRequest("GET\0/x\0"s));
    EXPECT_FALSE(ParsePipeRequest("GET\0/x\0\0"s));  // the body's terminator is missing
}

}  // namespace
}  // namespace Agent
