#include "streaming/api/streaming_api.h"

#include "core/file/file_api.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/stack_file.h"
#include "tests/streaming/await_requests.h"
#include "tests/streaming/streaming_road.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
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
// and holds every later one. The child's reader stops at the first block
// held; a storage thread has at most six runs in flight (the reader's own
// and five read ahead), and a run read ahead reaches the file only when a
// request takes it over, so up to five answered blocks past the reader are
// never stored, and requests side by side reach the server in any order.
// Once the child's file shows every block before that, it is killed: the
// file holds those blocks and nothing after them, and the rerun asks for
// exactly the blocks it did not store.
TEST_F(StreamedPackage, AKillMidDownloadLosesAtMostTheLastSecondOfWhatArrived) {
    constexpr uint64_t kBlock = 65536, kBlocks = 32, kServed = 20, kReadAhead = 5;
    constexpr uint64_t kChunksPerBlock = kBlock / 16384;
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

    // Which blocks have every chunk present in the bitfield on disk.
    const std::string path = LocalPath("big.bin");
    const auto blocksOnDisk = [&] {
        std::vector<bool> whole(kBlocks, false);
        const std::string stored = Testing::TempDir::Exists(path) ? Testing::TempDir::Read(path) : std::string();
        if (stored.size() < data.size() + 24) return whole;
        for (uint64_t b = 0; b < kBlocks; ++b) {
            bool all = true;
            for (uint64_t c = b * kChunksPerBlock; c < (b + 1) * kChunksPerBlock; ++c)
                all = all && ((static_cast<uint8_t>(stored[data.size() + c / 8]) >> (c % 8)) & 1);
            whole[b] = all;
        }
        return whole;
    };
    const auto leadingBlocks = [](const std::vector<bool>& whole) {
        return static_cast<uint64_t>(std::find(whole.begin(), whole.end(), false) - whole.begin());
    };
    // The blocks asked for from the server's request `from` on, in the order
    // it got them.
    const auto askedBlocks = [&](size_t from) {
        std::vector<uint64_t> blocks;
        const auto requests = server.Requests();
        for (size_t i = 0, n = 0; i < requests.size(); ++i) {
            unsigned long long first = 0;
            if (requests[i].path != "/data/big.bin" || n++ < from) continue;
            if (std::sscanf(requests[i].Header("Range").c_str(), "bytes=%llu-", &first) == 1)
                blocks.push_back(first / (kBlock + 32));
        }
        return blocks;
    };
    const auto listed = [](const std::vector<uint64_t>& blocks) {
        std::string list;
        for (uint64_t b : blocks) list += " " + std::to_string(b);
        return list;
    };

    // The bound only ends a test whose child never gets that far.
    ASSERT_TRUE(StreamingTest::AwaitRequests(server, "/data/big.bin", kServed + 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (leadingBlocks(blocksOnDisk()) < kServed - kReadAhead && std::chrono::steady_clock::now() < until &&
           !child->WaitForExit(0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(child->WaitForExit(0)) << "the child ended by itself: " << child->ExitStatus();
    ASSERT_TRUE(child->Signal(SIGKILL));
    ASSERT_TRUE(child->WaitForExit(10000));

    const std::vector<bool> whole = blocksOnDisk();
    const uint64_t kept = leadingBlocks(whole);
    EXPECT_GE(kept, kServed - kReadAhead) << "the blocks that came are on record on disk; asked for:"
                                          << listed(askedBlocks(0));
    EXPECT_EQ(std::count(whole.begin(), whole.end(), true), static_cast<std::ptrdiff_t>(kept))
        << "a block read ahead of the reader reached the file";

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
    // A request of the killed child may be logged after `before` was read;
    // it is for a block the child held, past what it stored.
    std::vector<uint64_t> rerun = askedBlocks(before);
    std::sort(rerun.begin(), rerun.end());
    rerun.erase(std::unique(rerun.begin(), rerun.end()), rerun.end());
    std::vector<uint64_t> missing;
    for (uint64_t b = kept; b < kBlocks; ++b) missing.push_back(b);
    EXPECT_EQ(rerun, missing) << "the rerun asks for the blocks that had not reached the file, and only those ("
                              << kept << " kept)";
}

}  // namespace
