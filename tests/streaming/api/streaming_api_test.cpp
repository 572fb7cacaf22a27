/*
 * Runs streaming's start, name lookup and shutdown against a small published file, and drives the
 * download statistics directly without any server. The first test starts and stops streaming once
 * for each combination of manifest and base, then looks up one file to learn which directory its
 * name was resolved against. The second works on one shared statistics object, so each step builds
 * on the samples and byte count left by the steps before it.
 */
#include "streaming/api/streaming_api.h"

#include "streaming/api/download_statistics.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

namespace S = Valdrex::Streaming;
using Standins::ContentServer;

class StreamingApi : public StreamingTest::RoadTest {};

TEST_F(StreamingApi, NamesResolveAgainstTheBaseAndTheWorkingDirectoryStays) {
    ContentServer server(content.path());
    Publish("f.bin", "0123456789", {server.BaseUrl()});
    const std::string localManifest = content.path() + "/" + manifestName;
    char before[1024], after[1024];
    ASSERT_TRUE(getcwd(before, sizeof before));
    struct Case {
        const char* name;
        std::string manifest, base, expectedDirectory;
    } cases[] = {
        {"base directory", localManifest, base.path(), base.path()},
        {"missing base: the manifest's directory", localManifest, base.path() + "/missing", content.path()},
        {"relative manifest: relative to the base", manifestName, content.path(), content.path()},
        {"URL manifest", server.BaseUrl() + manifestName, base.path(), base.path()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(S::InitializeStreaming(c.manifest.c_str(), c.base.c_str(), nullptr, nullptr)) << c.name << ": " << Errors();
        ASSERT_TRUE(getcwd(after, sizeof after));
        EXPECT_STREQ(after, before) << c.name;
        uint64_t size = 0;
        EXPECT_TRUE(S::IsStreamedFile((c.expectedDirectory + "/f.bin").c_str(), &size)) << c.name;
        EXPECT_EQ(size, 10u) << c.name;
        // A start while streaming is already running changes nothing, so without this shutdown the
        // next case would still see this case's directory.
        S::ShutdownStreaming();
    }
    EXPECT_FALSE(S::InitializeStreaming((base.path() + "/none.txt").c_str(), "/no/such/dir", nullptr, nullptr));
    EXPECT_FALSE(S::IsStreamingInitialized());
}

TEST_F(StreamingApi, DownloadRateAndItsThrottledCallback) {
    S::DownloadStatistics& stats = S::GetDownloadStatistics();
    stats.Initialise();
    EXPECT_EQ(S::GetDownloadRate(), 0) << "no samples";
    stats.PushSample(1000);
    EXPECT_EQ(S::GetDownloadRate(), 0) << "one sample";
    stats.downloaded = 50000;
    stats.PushSample(1500);
    stats.downloaded = 150000;
    stats.PushSample(2000);
    // The rate is 50000 bytes over the 500 ms from sample 1000 to sample 1500, scaled to a second.
    // Counting the newest sample too would give 150000.
    EXPECT_EQ(S::GetDownloadRate(), 100000) << "oldest to the one before the newest";

    // The lambda captures nothing, so its counter has to be static, and it is reset because a
    // static outlives one run of the test.
    static int calls = 0;
    calls = 0;
    S::SetDownloadStatisticsCallback([](uint64_t, uint64_t, uint64_t, int32_t) { ++calls; });
    S::StopDownloadStatistics(true);
    S::StartDownloadStatistics();
    S::RecordDownloadedBytes(10);
    EXPECT_EQ(calls, 0) << "throttled for the first 5 s";
    S::SetDownloadStatisticsThrottle(false);
    stats.samples[stats.current.load()].time = 1;  // the newest sample long ago
    S::RecordDownloadedBytes(10);
    EXPECT_EQ(calls, 1);
    S::StopDownloadStatistics(true);
    // The bytes recorded above are gone again: stopping with true clears the count.
    EXPECT_EQ(stats.downloaded.load(), 0u);
}

}  // namespace
