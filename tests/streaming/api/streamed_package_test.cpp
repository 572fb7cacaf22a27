#include "streaming/api/streaming_api.h"

#include "core/file/file_api.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"
#include "tests/streaming/streaming_road.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
using Standins::ContentFault;
using Standins::ContentServer;

class StreamedPackage : public StreamingTest::RoadTest {
protected:
    // Streams the package file the way the bootstrapper does: chunk by chunk,
    // asking for each chunk that is not yet local; then checks the bytes.
    void StreamChunkByChunk(F::FileHandle* handle, const std::string& data) {
        const uint64_t chunk = static_cast<uint64_t>(S::GetStreamingChunkSize());
        for (uint64_t offset = 0; offset < data.size(); offset += chunk) {
            const uint64_t length = std::min<uint64_t>(chunk, data.size() - offset);
            if (S::IsFileRangeLocal(handle, offset, length) == 1) continue;
            S::StreamingRequestStatus status;
            ASSERT_TRUE(S::RequestStreamingData(handle, offset, length, &status, 0)) << offset << ": " << Errors();
            EXPECT_EQ(status.status, 0);
            EXPECT_EQ(S::IsFileRangeLocal(handle, offset, length), 1) << offset;
        }
    }
    // The finished partial file: the data, then an all-present bitfield and
    // a trailer for the file's size.
    void ExpectFinishedFile(const std::string& path, const std::string& data) {
        const std::string stored = Testing::TempDir::Read(path);
        ASSERT_GE(stored.size(), data.size() + 24);
        EXPECT_TRUE(Md5(stored.substr(0, data.size())) == Md5(data)) << "MD5 of the local package differs";
        EXPECT_TRUE(stored.compare(0, data.size(), data) == 0);
        const uint8_t* tail = reinterpret_cast<const uint8_t*>(stored.data()) + stored.size() - 24;
        const auto trailer = Valdrex::Storage::PartialFileTrailer::Decode(tail);
        EXPECT_TRUE(trailer.SizeMatches(data.size()));
        const uint64_t chunks = (data.size() + 16383) / 16384;
        for (uint64_t i = 0; i < chunks; ++i)
            ASSERT_TRUE((static_cast<uint8_t>(stored[data.size() + i / 8]) >> (i % 8)) & 1) << "chunk " << i;
    }
};

TEST_F(StreamedPackage, ChunkByChunkThenReadBackThroughTheStack) {
    ContentServer server(content.path());
    const std::string data = StreamingTest::RandomBytes(3 * 1024 * 1024 + 12345, 7);
    const std::string manifest = Publish("setup.vlq", data, {server.BaseUrl()});
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
        << Errors();
    EXPECT_TRUE(S::IsStreamingInitialized());
    uint64_t size = 0;
    ASSERT_TRUE(S::IsStreamedFile(LocalPath("setup.vlq").c_str(), &size));
    EXPECT_EQ(size, data.size());

    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(LocalPath("setup.vlq").c_str(), F::OPEN_READ | F::OPEN_EXISTING, &handle)) << Errors();
    F::FileInfo info;
    ASSERT_TRUE(F::GetInfo(handle, &info));
    EXPECT_EQ(info.size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(S::IsFileRangeLocal(handle, 0, 16384), 0);
    StreamChunkByChunk(handle, data);
    EXPECT_EQ(S::GetFileLocalAmount(handle), static_cast<int64_t>(data.size()));

    std::string back(data.size(), '\0');
    uint32_t count = static_cast<uint32_t>(back.size());
    ASSERT_TRUE(F::Read(handle, back.data(), 0, &count, 0));
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(F::Close(handle));
    S::ShutdownStreaming();
    EXPECT_FALSE(S::IsStreamingInitialized());
    ExpectFinishedFile(LocalPath("setup.vlq"), data);
    EXPECT_FALSE(Testing::TempDir::Exists(LocalPath("setup.vlq.lock")));
}

TEST_F(StreamedPackage, WholeRangeWithTheFirstServerDeadOrDroppingConnections) {
    struct Case {
        const char* name;
        bool firstDead;
        std::vector<ContentFault> faults;
    } cases[] = {
        {"first server dead", true, {}},
        {"connection dropped mid-chunk", false, {ContentFault::DropConnection, ContentFault::ShortBody, ContentFault::DropConnection}},
    };
    for (const Case& c : cases) {
        ContentServer server(content.path());
        const std::string data = StreamingTest::RandomBytes(5 * 1024 * 1024 + 7, 11);
        std::vector<std::string> locations;
        if (c.firstDead) locations.push_back(Standins::RefusedServerUrl());
        locations.push_back(server.BaseUrl());
        const std::string manifest = Publish("agent.vlq", data, locations);
        server.ScriptFaults("/data/agent.vlq", c.faults);
        // Every weight 0: the dead server is first in every ranking.
        SetRandoms({0});
        ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
            << c.name << ": " << Errors();
        F::FileHandle* handle = nullptr;
        ASSERT_TRUE(F::Open(LocalPath("agent.vlq").c_str(), F::OPEN_READ, &handle)) << c.name;
        S::StreamingRequestStatus status;
        EXPECT_TRUE(S::RequestStreamingData(handle, 0, data.size(), &status, 0)) << c.name << ": " << Errors();
        EXPECT_EQ(status.status, 0) << c.name;
        EXPECT_EQ(S::IsFileRangeLocal(handle, 0, data.size()), 1) << c.name;
        F::Close(handle);
        S::ShutdownStreaming();
        ExpectFinishedFile(LocalPath("agent.vlq"), data);
        if (!c.faults.empty()) {
            EXPECT_GT(server.RequestCount("/data/agent.vlq"), c.faults.size()) << c.name;
        }
        F::Delete(LocalPath("agent.vlq").c_str());
    }
}

TEST_F(StreamedPackage, RequestsThatNeedNoDownloadAndRequestsGivenUp) {
    ContentServer server(content.path());
    const std::string data = StreamingTest::RandomBytes(100000, 3);
    const std::string manifest = Publish("a.bin", data, {server.BaseUrl()});
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr));
    // A second start changes nothing.
    EXPECT_TRUE(S::InitializeStreaming("http://127.0.0.1:1/none", nullptr, nullptr, nullptr));

    const std::string plain = base.Write("plain.txt", "not streamed");
    F::FileHandle* other = nullptr;
    ASSERT_TRUE(F::Open(plain.c_str(), F::OPEN_READ, &other));
    S::StreamingRequestStatus status;
    status.status = 7;
    EXPECT_TRUE(S::RequestStreamingData(other, 0, 5, &status, 0));
    EXPECT_EQ(status.status, 0);
    F::Close(other);

    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(LocalPath("a.bin").c_str(), F::OPEN_READ, &handle));
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, 16384, &status, 0));
    const size_t served = server.RequestCount("/data/a.bin");
    status.status = 7;
    EXPECT_TRUE(S::RequestStreamingData(handle, 0, 16384, &status, 0));
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(server.RequestCount("/data/a.bin"), served) << "a local range was fetched again";
    // The fetch paid for the whole digest block of 64 KiB and kept all of it.
    EXPECT_EQ(S::IsFileRangeLocal(handle, 0, 65536), 1);

    // With downloads off the request is given up: no success.
    S::DisableStreamingDownloads();
    EXPECT_FALSE(S::RequestStreamingData(handle, 65536, 16384, &status, 0));
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(S::IsFileRangeLocal(handle, 65536, 16384), 0);
    S::EnableStreamingDownloads();
    // A range past the file's end fails at every attempt.
    EXPECT_FALSE(S::RequestStreamingData(handle, 90000, 20000, &status, 0));
    F::Close(handle);
}

// Every byte of the remote copy is asked for once: runs end on digest
// blocks within one pool run, and a run still queued for the disk is not
// fetched again by the request's next step.
TEST_F(StreamedPackage, AWholeRangeAsksForEveryRemoteByteOnce) {
    ContentServer server(content.path());
    const int32_t md5size = 262144;
    const std::string data = StreamingTest::RandomBytes(6 * 1024 * 1024 + 7, 5);
    const std::string manifest = Publish("big.vlq", data, {server.BaseUrl()}, md5size);
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
        << Errors();
    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(LocalPath("big.vlq").c_str(), F::OPEN_READ, &handle));
    S::StreamingRequestStatus status;
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, data.size(), &status, 0)) << Errors();
    EXPECT_EQ(S::IsFileRangeLocal(handle, 0, data.size()), 1);
    F::Close(handle);
    S::ShutdownStreaming();

    const uint64_t blocks = (data.size() + md5size - 1) / md5size;
    const uint64_t remote = data.size() + 32 * blocks;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& request : server.Requests()) {
        if (request.path != "/data/big.vlq") continue;
        unsigned long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(request.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last), 2);
        ranges.emplace_back(first, last);
    }
    std::sort(ranges.begin(), ranges.end());
    uint64_t next = 0;
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next) << "a remote range asked for twice or skipped";
        next = last + 1;
    }
    EXPECT_EQ(next, remote);
    ExpectFinishedFile(LocalPath("big.vlq"), data);
}

// The download of the test below, in a process of its own (this program,
// started again): the bootstrapper's reading, chunk by chunk, until the
// test kills it.
TEST_F(StreamedPackage, DISABLED_DownloadUntilKilled) {
    const char* manifest = std::getenv("HCY_TEST_KILLED_MANIFEST");
    const char* folder = std::getenv("HCY_TEST_KILLED_FOLDER");
    if (!manifest || !folder) GTEST_SKIP() << "run by AKillMidDownloadLosesAtMostTheLastSecondOfWhatArrived";
    ASSERT_TRUE(S::InitializeStreaming(manifest, folder, nullptr, nullptr)) << Errors();
    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open((std::string(folder) + "/big.bin").c_str(), F::OPEN_READ | F::OPEN_EXISTING, &handle));
    F::FileInfo info;
    ASSERT_TRUE(F::GetInfo(handle, &info));
    const uint64_t chunk = static_cast<uint64_t>(S::GetStreamingChunkSize());
    for (uint64_t offset = 0;;) {
        const uint64_t length = std::min<uint64_t>(chunk, static_cast<uint64_t>(info.size) - offset);
        S::StreamingRequestStatus status;
        if (S::IsFileRangeLocal(handle, offset, length) == 1 ||
            (S::RequestStreamingData(handle, offset, length, &status, 0) && status.status == 0))
            offset = (offset + chunk) % static_cast<uint64_t>(info.size);
    }
}

// A process killed while it downloads keeps what had reached its file up to
// the last bitfield flush, at most a second (here scaled) before the kill,
// also when nothing came after that. The server answers 20 block requests
// and holds every later one; once the child's file shows the blocks it
// stored on disk, the child is killed, and the rerun asks only for the
// blocks it did not store: at most 3 runs were in flight and not yet stored.
TEST_F(StreamedPackage, AKillMidDownloadLosesAtMostTheLastSecondOfWhatArrived) {
    constexpr uint64_t kBlock = 65536, kBlocks = 32, kServed = 20, kInFlight = 3;
    ContentServer server(content.path());
    const std::string data = StreamingTest::RandomBytes(kBlocks * kBlock, 41);
    const std::string manifest = server.BaseUrl() + Publish("big.bin", data, {server.BaseUrl()}, kBlock);
    std::vector<ContentFault> faults(kServed, ContentFault::None);
    faults.resize(kServed + 64, ContentFault::Stall);
    server.ScriptFaults("/data/big.bin", faults);

    Testing::ChildReaper reaper;
    setenv("HCY_TEST_KILLED_MANIFEST", manifest.c_str(), 1);
    setenv("HCY_TEST_KILLED_FOLDER", base.path().c_str(), 1);
    auto child = Testing::StartProgram(
        "/proc/self/exe",
        {"--gtest_filter=StreamedPackage.DISABLED_DownloadUntilKilled", "--gtest_also_run_disabled_tests"},
        Platform::ChildOutput::Null);
    unsetenv("HCY_TEST_KILLED_MANIFEST");
    unsetenv("HCY_TEST_KILLED_FOLDER");
    ASSERT_TRUE(child);
    reaper.Add(child);

    // The blocks whose every chunk is present in the bitfield on disk.
    const std::string path = LocalPath("big.bin");
    const auto blocksOnDisk = [&] {
        const std::string stored = Testing::TempDir::Exists(path) ? Testing::TempDir::Read(path) : std::string();
        if (stored.size() < data.size() + 24) return uint64_t{0};
        uint64_t blocks = 0;
        for (uint64_t b = 0; b < kBlocks; ++b) {
            bool whole = true;
            for (uint64_t c = b * 4; c < b * 4 + 4; ++c)
                whole = whole && ((static_cast<uint8_t>(stored[data.size() + c / 8]) >> (c % 8)) & 1);
            blocks += whole;
        }
        return blocks;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((server.RequestCount("/data/big.bin") <= kServed || blocksOnDisk() < kServed - kInFlight) &&
           std::chrono::steady_clock::now() < deadline && !child->WaitForExit(0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(child->WaitForExit(0)) << "the child ended by itself: " << child->ExitStatus();
    EXPECT_GT(server.RequestCount("/data/big.bin"), kServed) << "the child waits for a held answer";
    EXPECT_GE(blocksOnDisk(), kServed - kInFlight) << "the blocks that came are on record on disk";
    ASSERT_TRUE(child->Signal(SIGKILL));
    ASSERT_TRUE(child->WaitForExit(10000));

    // The rerun, here: every answer comes now.
    server.ScriptFaults("/data/big.bin", {});
    const size_t before = server.RequestCount("/data/big.bin");
    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), base.path().c_str(), nullptr, nullptr)) << Errors();
    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(path.c_str(), F::OPEN_READ | F::OPEN_EXISTING, &handle)) << Errors();
    StreamChunkByChunk(handle, data);
    EXPECT_TRUE(F::Close(handle));
    S::ShutdownStreaming();
    ExpectFinishedFile(path, data);
    EXPECT_LE(server.RequestCount("/data/big.bin") - before, kBlocks - (kServed - kInFlight))
        << "the rerun asked again for blocks that had reached the file";
}

}  // namespace
