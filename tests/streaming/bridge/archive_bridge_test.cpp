/*
 * Tests how archive code asks streaming for bytes: by raw range on an open handle, or by a file
 * location whose delta bases must be fetched as well. The fixture publishes one random archive,
 * starts streaming and keeps a single open handle that the locations and range checks share. Tests
 * then either fetch through that handle or take a finished package, move it aside and register it
 * as the base of a later download.
 */
#include "streaming/bridge/location_requests.h"

#include "archive/io/range_locality.h"
#include "core/file/file_api.h"
#include "streaming/bridge/old_version_base.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/manifest/manifest_info.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
namespace V = Valdrex::Vellio;
using Standins::ContentServer;
// Equals the chunk size that the old-version test expects back from registration, so positions
// written as multiples of it start on chunk boundaries.
constexpr uint64_t kChunk = 16384;

class Recorder : public S::CompletionCallback {
public:
    // The atomics let the test thread poll the counts while a completion arrives on another
    // thread.
    void OnComplete() override { (Succeeded() ? successes : failures)++; }
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
};

class ArchiveBridge : public StreamingTest::RoadTest {
protected:
    // Must run before Location or any request, since it sets the handle. A failed ASSERT here
    // leaves only this helper, not the calling test.
    void Start(ContentServer& server) {
        data = StreamingTest::RandomBytes(16 * kChunk, 21);
        const std::string manifest = Publish("archive.vlq", data, {server.BaseUrl()});
        ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr));
        ASSERT_TRUE(F::Open(LocalPath("archive.vlq").c_str(), F::OPEN_READ, &handle));
    }
    // A test that closes the handle itself must set it to null, or it would be closed twice here.
    // Shutdown may already have been called by the test, so this can be the second call in a row.
    void TearDown() override {
        if (handle) F::Close(handle);
        S::ShutdownStreaming();
        RoadTest::TearDown();
    }
    // A stored file of the archive at `position` with `stored` bytes.
    S::FileLocation Location(uint64_t position, uint64_t stored, bool delta = false) {
        // Positions and sizes are those of the stored data. With 4096-byte digest chunks the range
        // really fetched is longer by the 16 bytes per started chunk that PhysicalLength adds.
        S::FileLocation location;
        location.archiveFile = handle;
        location.archivePathId = S::PathIdOfHandle(handle);
        location.md5ChunkSize = 4096;
        location.block.position = position;
        location.block.storedSize = stored;
        location.block.deltaFlag = delta ? 1 : 0;
        return location;
    }

    F::FileHandle* handle = nullptr;
    std::string data;
};

// For 4097 bytes two chunks are started, giving 4097 + 32 = 4129. A chunk size of 0 means no
// digests, so 5000 stays 5000, and an empty file takes no space.
TEST(PhysicalLength, AddsSixteenBytesPerStartedChunk) {
    const struct {
        uint64_t n;
        uint32_t c;
        uint64_t length;
    } cases[] = {{0, 4096, 0}, {1, 4096, 17}, {4096, 4096, 4112}, {4097, 4096, 4129}, {5000, 0, 5000}};
    for (const auto& c : cases) EXPECT_EQ(S::PhysicalLength(c.n, c.c), c.length) << c.n << "/" << c.c;
}

TEST_F(ArchiveBridge, TheArchiveLibraryAsksStreamingWhatIsPresent) {
    ContentServer server(content.path());
    Start(server);
    EXPECT_TRUE(V::IsFileStreamed(handle));
    EXPECT_FALSE(V::IsFileRangePresent(handle, 0, kChunk));
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, 2 * kChunk, nullptr, 0));
    EXPECT_TRUE(V::IsFileRangePresent(handle, 0, 2 * kChunk));
    // One byte is marked, at the very start of the second chunk, so the checks below show that the
    // chunk before it keeps its presence.
    EXPECT_TRUE(V::MarkFileRangeMissing(handle, kChunk, 1));
    EXPECT_FALSE(V::IsFileRangePresent(handle, kChunk, 1));
    EXPECT_TRUE(V::IsFileRangePresent(handle, 0, kChunk));
    S::ShutdownStreaming();
    EXPECT_FALSE(V::IsFileStreamed(handle)) << "removed with streaming";
    EXPECT_TRUE(F::Close(handle)) << "held past shutdown: inert until its last close";
    // Already closed above, so TearDown must not close it again.
    handle = nullptr;
}

TEST_F(ArchiveBridge, LocationsAreMadeLocalAlongTheDeltaChain) {
    ContentServer server(content.path());
    Start(server);
    // The file is a delta of a base stored later in the same archive.
    int lookups = 0;
    const S::DeltaBaseFinder finder = [&](S::FileLocation* location, const std::string&) {
        // The base returned here is not itself a delta, so the chain ends after a single lookup.
        // The finder's result 1 stands for found; the last case below returns 2 for a base that
        // cannot be found.
        ++lookups;
        *location = Location(10 * kChunk, 3000);
        return 1;
    };
    const S::FileLocation delta = Location(kChunk + 100, 5000, true);
    EXPECT_TRUE(S::MakeLocationLocal(delta, true, "file.bin", nullptr, nullptr, 0, finder));
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(S::IsFileRangeLocal(handle, kChunk + 100, S::PhysicalLength(5000, 4096)), 1);
    EXPECT_EQ(S::IsFileRangeLocal(handle, 10 * kChunk, S::PhysicalLength(3000, 4096)), 1);
    // A fetch keeps its whole 64 KiB digest block, four chunks. The two ranges above therefore
    // bring in chunks 0 to 3 and 8 to 11, and chunk 5 lies in the untouched block between them.
    EXPECT_EQ(S::IsFileRangeLocal(handle, 5 * kChunk, 1), 0) << "nothing else was fetched";

    // The same asynchronously: the caller's callback learns once, at the end.
    Recorder recorder;
    recorder.AddRef();
    const S::DeltaBaseFinder asyncFinder = [&](S::FileLocation* location, const std::string&) {
        *location = Location(12 * kChunk, 100);
        return 1;
    };
    // Chunks 6 and 12 lie in digest blocks that the synchronous part did not fetch, so both the
    // delta and its base still need a download here.
    EXPECT_TRUE(S::MakeLocationLocal(Location(6 * kChunk, 100, true), false, "file.bin", nullptr, &recorder, 0, asyncFinder));
    recorder.Release();
    // Ends on a failure as well as a success, and gives up after about five seconds, so a lost
    // callback shows up as a failed count instead of a hang. The recorder lives on the stack and
    // must outlast the work.
    for (int i = 0; i < 5000 && recorder.successes + recorder.failures == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(recorder.successes.load(), 1);
    EXPECT_EQ(recorder.failures.load(), 0);
    // 116 is the 100 stored bytes plus 16 for the one started chunk.
    EXPECT_EQ(S::IsFileRangeLocal(handle, 12 * kChunk, 116), 1);

    // A base that cannot be found fails the chain.
    const S::DeltaBaseFinder missing = [](S::FileLocation*, const std::string&) { return 2; };
    EXPECT_FALSE(S::MakeLocationLocal(Location(0, 10, true), true, "file.bin", nullptr, nullptr, 0, missing));
}

TEST_F(ArchiveBridge, ARequestGivenUpIsAFailure) {
    ContentServer server(content.path());
    Start(server);
    S::DisableStreamingDownloads();
    S::StreamingRequestStatus status;
    // The location is no delta, so no finder is needed. The failure comes from the downloads being
    // off, which status 1 reports.
    EXPECT_FALSE(S::MakeLocationLocal(Location(3 * kChunk, 1000), true, "file.bin", &status, nullptr, 0, nullptr));
    EXPECT_EQ(status.status, 1);
    // The checks above are EXPECTs, which do not leave the test, so downloads are turned on again
    // even when one fails.
    S::EnableStreamingDownloads();
}

TEST_F(ArchiveBridge, AnOldVersionBaseIsServedFromItsPartialFile) {
    ContentServer server(content.path());
    Start(server);
    // The whole archive has to be local before it can serve as a base, and it is closed and
    // streaming shut down before the file is moved.
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, data.size(), nullptr, 0));
    F::Close(handle);
    handle = nullptr;
    S::ShutdownStreaming();
    // The finished package becomes the base of the next download.
    const std::string old = base.At("old.vlq");
    ASSERT_TRUE(F::Move(LocalPath("archive.vlq").c_str(), old.c_str()));
    EXPECT_TRUE(S::IsTrailedPartialFile(old.c_str()));
    EXPECT_FALSE(S::IsTrailedPartialFile(base.Write("plain.txt", "no trailer").c_str()));
    // No manifest is given, so the old package becomes a streamed file through the registration
    // below.
    ASSERT_TRUE(S::InitializeStreaming(nullptr, base.path().c_str(), nullptr, nullptr));
    int32_t chunk = 0;
    uint64_t size = 0;
    uint32_t version = 0;
    ASSERT_TRUE(S::RegisterPartialFileAsOldVersionBase(old.c_str(), &chunk, &size, &version));
    EXPECT_EQ(chunk, 16384);
    // The size is that of the data alone, although the file on disk is longer by its bitfield and
    // trailer.
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(version, 1u);
    uint64_t streamedSize = 0;
    EXPECT_TRUE(S::IsStreamedFile(old.c_str(), &streamedSize));
    EXPECT_EQ(streamedSize, data.size());
    // From here on this name hides the fixture's base directory.
    F::FileHandle* base = nullptr;
    ASSERT_TRUE(F::Open(old.c_str(), F::OPEN_READ, &base));
    EXPECT_FALSE(S::LacksPartialFile(base));
    std::string got(1000, '\0');
    uint32_t count = 1000;
    ASSERT_TRUE(F::Read(base, got.data(), 5000, &count, 0));
    EXPECT_TRUE(got == data.substr(5000, 1000));
    F::Close(base);
}

}  // namespace
