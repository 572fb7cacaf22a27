#include "streaming/layer/streaming_layer.h"

#include "core/file/file_api.h"
#include "streaming/api/streaming_api.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/transport/read_ahead.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
using Standins::ContentServer;

class StreamingLayer : public StreamingTest::RoadTest {
protected:
    void Start(ContentServer& server, const std::string& data) {
        const std::string manifest = Publish("sub/data.bin", data, {server.BaseUrl()});
        ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
            << Errors();
    }
    static bool Walk(const F::EnumerateEntry* entry) {
        (*static_cast<std::map<std::string, bool>*>(entry->userData))[entry->name] = entry->isDirectory != 0;
        return true;
    }
};

TEST_F(StreamingLayer, ReadsFetchWhatIsMissingOnDemand) {
    ContentServer server(content.path());
    const std::string data = StreamingTest::RandomBytes(200000, 5);
    Start(server, data);
    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(LocalPath("sub/data.bin").c_str(), F::OPEN_READ, &handle)) << Errors();
    struct Case {
        int64_t offset;
        uint32_t count;
        bool ok;
        uint32_t delivered;
    } cases[] = {
        {100, 50, true, 50},             // inside one missing chunk
        {16384, 32768, true, 32768},     // two whole chunks
        {16000, 20000, true, 20000},     // local head, missing tail across a boundary
        {0, 200000, true, 200000},       // everything, partly local by now
        {199990, 100, true, 10},         // past the end: cut to the file
        {200000, 1, false, 0},           // at the end
    };
    for (const Case& c : cases) {
        std::string got(c.count, '\0');
        uint32_t count = c.count;
        EXPECT_EQ(F::Read(handle, got.data(), c.offset, &count, 0), c.ok) << c.offset << ": " << Errors();
        EXPECT_EQ(count, c.delivered) << c.offset;
        if (c.ok) {
            EXPECT_TRUE(got.compare(0, count, data, static_cast<size_t>(c.offset), count) == 0) << c.offset;
        }
    }
    F::Flush(handle);
    EXPECT_EQ(S::GetFileLocalAmount(handle), static_cast<int64_t>(data.size()));
    // All local now: reading again asks the server nothing. The read ahead
    // of the whole-file read may still have a window on its way to the
    // server; dropping it awaits its transfer, and stopping the server ends
    // its serving threads, so the request log no longer grows on its own
    // and a read that needed the server would fail.
    Valdrex::Streaming::Transport::ThreadReadAhead().Drop();
    server.Stop();
    const size_t requests = server.RequestCount("/data/sub/data.bin");
    std::string again(data.size(), '\0');
    uint32_t count = static_cast<uint32_t>(again.size());
    EXPECT_TRUE(F::Read(handle, again.data(), 0, &count, 0));
    EXPECT_TRUE(again == data);
    EXPECT_EQ(server.RequestCount("/data/sub/data.bin"), requests);
    F::Close(handle);
}

TEST_F(StreamingLayer, AProgramReadingInLargePiecesGetsEachBlockOnceAndRightWithTheRangesReadAhead) {
    ContentServer server(content.path());
    // Whole chunks, the last block shorter than the others.
    const std::string data = StreamingTest::RandomBytes(61 * 16384, 9);
    Start(server, data);
    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(LocalPath("sub/data.bin").c_str(), F::OPEN_READ, &handle)) << Errors();
    // One digest block per read: each goes straight into the caller's
    // buffer, the next one asked before this one is in.
    constexpr uint32_t kPiece = 65536;
    for (uint32_t at = 0; at < data.size(); at += kPiece) {
        std::string got(kPiece, '\0');
        uint32_t count = kPiece;
        ASSERT_TRUE(F::Read(handle, got.data(), at, &count, 0)) << at << ": " << Errors();
        ASSERT_EQ(count, std::min<uint32_t>(kPiece, static_cast<uint32_t>(data.size()) - at));
        EXPECT_TRUE(got.compare(0, count, data, at, count) == 0) << at;
        if (at == kPiece) {
            EXPECT_TRUE(Valdrex::Streaming::Transport::ThreadReadAhead().Pending());
        }
    }
    F::Flush(handle);
    EXPECT_EQ(S::GetFileLocalAmount(handle), static_cast<int64_t>(data.size()));
    F::Close(handle);
    // No block asked twice: the range read ahead is the one the next read takes.
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    for (const auto& request : server.Requests()) {
        if (request.path != "/data/sub/data.bin") continue;
        const std::string range = request.Header("Range");
        char* end = nullptr;
        const uint64_t first = std::strtoull(range.c_str() + 6, &end, 10);
        asked.emplace_back(first, std::strtoull(end + 1, nullptr, 10));
    }
    EXPECT_EQ(asked.size(), (data.size() + kPiece - 1) / kPiece);
    for (size_t i = 0; i < asked.size(); ++i)
        for (size_t j = i + 1; j < asked.size(); ++j)
            EXPECT_TRUE(asked[i].second < asked[j].first || asked[j].second < asked[i].first) << i << " " << j;
}

TEST_F(StreamingLayer, ManifestFilesLookLikeLocalFiles) {
    ContentServer server(content.path());
    const std::string data = StreamingTest::RandomBytes(40000, 9);
    const std::string onDisk = base.Write("sub/real.txt", "real");
    Start(server, data);
    const std::string path = LocalPath("sub/data.bin");

    EXPECT_EQ(F::GetPathType(path.c_str()), F::PATH_FILE);
    EXPECT_TRUE(F::IsRegularFile(path.c_str()));
    EXPECT_FALSE(S::IsPhysicalFile(path.c_str()));
    EXPECT_TRUE(S::IsPhysicalFile(onDisk.c_str()));
    F::FileInfo info;
    ASSERT_TRUE(F::GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.size, 40000);

    // One handle per path, whatever the spelling; the last close frees it.
    F::FileHandle *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ, &a));
    std::string upper = base.path() + "/SUB\\DATA.BIN";
    ASSERT_TRUE(F::Open(upper.c_str(), F::OPEN_READ, &b));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(F::Close(a));
    uint32_t count = 10;
    char bytes[10];
    EXPECT_TRUE(F::Read(b, bytes, 0, &count, 0)) << "the second open is still usable";
    uint32_t written = 4;
    EXPECT_FALSE(F::Write(b, "abcd", 0, &written, 0)) << "streamed files are not written through the layer";
    EXPECT_TRUE(F::Close(b));
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ, &c));
    EXPECT_TRUE(F::Close(c));

    // Deleting a manifest file succeeds and leaves its storage alone.
    EXPECT_TRUE(F::Delete(path.c_str()));
    EXPECT_TRUE(S::IsPhysicalFile(path.c_str()));

    // A walk of the directory lists the manifest's file and the disk's, once.
    std::map<std::string, bool> names;
    EXPECT_TRUE(F::EnumerateDirectory(base.At("sub").c_str(), &names, &Walk, true));
    EXPECT_EQ(names.count("data.bin"), 1u);
    EXPECT_EQ(names.count("real.txt"), 1u);
    EXPECT_EQ(names.count("data.bin.lock"), 0u) << "the lock went with the last close";

    // After shutdown the stack answers as the disk does.
    S::ShutdownStreaming();
    S::ShutdownStreaming();
    EXPECT_FALSE(S::IsStreamingLayerPushed());
    ASSERT_TRUE(F::GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.size, 40000 + 1 + 16 + 24) << "the partial file with its bitfield, source record and trailer";
}

TEST_F(StreamingLayer, AHandleHeldPastShutdownIsInertAndItsLastCloseFreesIt) {
    ContentServer server(content.path());
    const std::string data = StreamingTest::RandomBytes(40000, 3);
    Start(server, data);
    const std::string path = LocalPath("sub/data.bin");
    // Two opens share one handle, as two archive opens of one package do.
    F::FileHandle *a = nullptr, *b = nullptr;
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ, &a));
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ, &b));
    ASSERT_EQ(a, b);
    char bytes[16];
    uint32_t count = sizeof bytes;
    ASSERT_TRUE(F::Read(a, bytes, 0, &count, 0));

    S::ShutdownStreaming();
    EXPECT_FALSE(S::IsStreamedHandle(a));
    count = sizeof bytes;
    EXPECT_FALSE(F::Read(a, bytes, 0, &count, 0)) << "an inert handle reads nothing";
    EXPECT_TRUE(F::Close(a));
    count = sizeof bytes;
    EXPECT_FALSE(F::Read(b, bytes, 0, &count, 0)) << "the second open is still held";
    EXPECT_TRUE(F::Close(b));

    // Streaming again, a handle left from before is closed through the new layer.
    Start(server, data);
    F::FileHandle* old = nullptr;
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ, &old));
    S::ShutdownStreaming();
    Start(server, data);
    F::FileHandle* fresh = nullptr;
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ, &fresh));
    EXPECT_NE(old, fresh);
    EXPECT_TRUE(F::Close(old));
    count = sizeof bytes;
    EXPECT_TRUE(F::Read(fresh, bytes, 0, &count, 0)) << "the new handle is untouched";
    EXPECT_TRUE(F::Close(fresh));
    S::ShutdownStreaming();
}

TEST_F(StreamingLayer, OpenFailsWithoutFallingBackWhenStorageCannotBeMade) {
    ContentServer server(content.path());
    Start(server, StreamingTest::RandomBytes(1000, 1));
    // A directory where the storage file belongs: the open fails and does not
    // go down to the disk.
    base.MakeDirectory("sub/data.bin");
    F::FileHandle* handle = nullptr;
    EXPECT_FALSE(F::Open(LocalPath("sub/data.bin").c_str(), F::OPEN_READ, &handle));
    EXPECT_NE(Errors().find("Unable to open the storage file"), std::string::npos) << Errors();
    EXPECT_FALSE(Testing::TempDir::Exists(LocalPath("sub/data.bin.lock")));
}

}  // namespace
