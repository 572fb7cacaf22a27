/*
 * Checks the content server and the packaging helpers over real HTTP and real files in a temporary
 * folder. A small GET helper sends each request with an optional byte range. The server tests
 * compare status, body and range header, first for plain serving and then for faults scripted per
 * path, which are used up one per request, so the order of the calls in those tests matters. The
 * last test reads back the files that the package writers leave on disk.
 */
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using Standins::ContentFault;
using Standins::ContentServer;

// Uses a new client for each call, so a connection the server dropped cannot affect the next
// request. The result is false when no complete response arrived.
httplib::Result Get(const ContentServer& server, const std::string& path, const std::string& range = "") {
    httplib::Client client("127.0.0.1", server.Port());
    client.set_read_timeout(2, 0);
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    return client.Get(path, headers);
}

TEST(ContentServer, ServesWholeFilesAndRangesAndRefusesPathsOutsideItsFolder) {
    Testing::TempDir dir;
    dir.Write("root/data/a.bin", "0123456789");
    // Lies beside the served root, exactly where "/data/../../secret" would lead if the server
    // followed it.
    dir.Write("secret", "s");
    ContentServer server(dir.At("root"));
    // Range ends are inclusive, so "bytes=2-4" gives three bytes. An end past the file is cut to
    // the last byte, 9, while a start equal to the size, 10, is unsatisfiable and gets 416 with
    // the bare size.
    struct Case {
        const char* path;
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"/data/a.bin", "", 200, "0123456789", ""},
        {"/data/a.bin", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"/data/a.bin", "bytes=8-", 206, "89", "bytes 8-9/10"},
        {"/data/a.bin", "bytes=5-99", 206, "56789", "bytes 5-9/10"},
        {"/data/a.bin", "bytes=10-12", 416, "", "bytes */10"},
        {"/data/missing", "", 404, "", ""},
        {"/data/../../secret", "", 404, "", ""},
        {"/data", "", 404, "", ""},
    };
    for (const Case& c : cases) {
        auto result = Get(server, c.path, c.range);
        ASSERT_TRUE(result) << c.path << " " << c.range;
        EXPECT_EQ(result->status, c.status) << c.path << " " << c.range;
        // Error bodies are left unchecked, so the empty bodies in those rows are only fillers.
        if (c.status < 400) {
            EXPECT_EQ(result->body, c.body) << c.path << " " << c.range;
        }
        EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange) << c.path << " " << c.range;
    }
}

TEST(ContentServer, ScriptedFaultsHitTheirRequestNumberThenTheFileIsServed) {
    Testing::TempDir dir;
    dir.Write("f", "abcdefgh");
    ContentServer server(dir.path());
    // Eight faults for eight requests. The ninth request finds the list used up and gets the file
    // as it is.
    server.ScriptFaults("/f", {ContentFault::ServerError, ContentFault::Forbidden, ContentFault::BadRequest,
                               ContentFault::NotFound, ContentFault::IgnoreRange, ContentFault::LongBody,
                               ContentFault::WrongDigest, ContentFault::DropConnection});
    const int statuses[] = {500, 403, 400, 404};
    for (int status : statuses) {
        auto result = Get(server, "/f", "bytes=2-3");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, status);
    }
    // IgnoreRange answers 200 with all 8 bytes, although bytes 2-3 were asked for.
    auto whole = Get(server, "/f", "bytes=2-3");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "abcdefgh");
    auto longer = Get(server, "/f", "bytes=2-3");
    ASSERT_TRUE(longer);
    // LongBody sends the right range "cd" and then 64 extra bytes.
    EXPECT_EQ(longer->body, "cd" + std::string(64, 'x'));
    auto damaged = Get(server, "/f", "bytes=2-3");
    ASSERT_TRUE(damaged);
    // WrongDigest keeps the length and changes the content, so only a digest check would notice
    // it.
    EXPECT_EQ(damaged->body, "c0");
    EXPECT_FALSE(Get(server, "/f", "bytes=2-3"));  // dropped
    auto served = Get(server, "/f", "bytes=2-3");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "cd");
    // Counts the dropped request too: 8 faults and 1 normal answer.
    EXPECT_EQ(server.RequestCount("/f"), 9u);
}

TEST(ContentServer, ShortAndCutBodiesAndAStoppedServerRefuses) {
    Testing::TempDir dir;
    dir.Write("f", std::string(1000, 'z'));
    ContentServer server(dir.path());
    // Both faults deliver half of the 100 bytes asked for. ShortBody is a complete response of 50
    // bytes, so the client succeeds, while CutBody announces more than it sends, so the client
    // reports a failure.
    server.ScriptFaults("/f", {ContentFault::ShortBody, ContentFault::CutBody});
    auto result = Get(server, "/f", "bytes=0-99");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body.size(), 50u);
    EXPECT_FALSE(Get(server, "/f", "bytes=0-99"));  // closed after half of the announced body
    auto served = Get(server, "/f", "bytes=0-99");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body.size(), 100u);
    server.Stop();
    EXPECT_FALSE(Get(server, "/f"));
}

TEST(ContentPackage, RemoteCopiesCarryBlockDigestsAndSplitIntoParts) {
    Testing::TempDir dir;
    // Ten bytes in blocks of 4 and parts of 8: f.0 holds "abcd" and "efgh", f.1 holds "ij". Each
    // block is followed by its 32-digit digest, so f.0 has 2 * (4 + 32) = 72 bytes and the short
    // last block makes f.1 34.
    const auto names = Standins::WriteRemoteCopy(dir.path(), "f", "abcdefghij", 4, 8);
    ASSERT_EQ(names, (std::vector<std::string>{"f.0", "f.1"}));
    const std::string part0 = Testing::TempDir::Read(dir.At("f.0"));
    ASSERT_EQ(part0.size(), 72u);
    EXPECT_EQ(part0.substr(0, 4), "abcd");
    EXPECT_EQ(part0.substr(4, 32), "E2FC714C4727EE9395F324CD2E7F331F");  // MD5 of "abcd"
    EXPECT_EQ(Testing::TempDir::Read(dir.At("f.1")).size(), 2u + 32u);
    const std::string manifest = Standins::WriteManifestFile(dir.path(), "manifest", "version=2\r\n");
    // The returned name is the given one, a dash and 32 more characters.
    EXPECT_EQ(manifest.size(), std::string("manifest-").size() + 32);
}

}  // namespace
