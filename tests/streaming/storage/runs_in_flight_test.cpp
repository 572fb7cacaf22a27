// Runs in flight: a request's next runs are asked for while the oldest is
// awaited and checked. Against content-server stand-ins: a damaged answer
// to a later run never becomes local, a server that dies under two runs
// hands both to the next one without a byte asked twice, and quit ends the
// flight at once and leaves a partial file that resumes.
#include "core/lock/mutex.h"
#include "core/util/run_control.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_fetch.h"
#include "streaming/storage/storage_registry.h"
#include "tests/streaming/await_requests.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace F = Valdrex::File;
namespace S = Valdrex::Streaming;
namespace St = Valdrex::Storage;
using Standins::ContentFault;
using Standins::ContentServer;
using Range = std::pair<unsigned long long, unsigned long long>;

constexpr int32_t kBlock = 262144;          // 16 chunks
constexpr uint64_t kRun = 7 * kBlock;        // the most whole blocks one pool run holds
constexpr uint64_t kStreamBlock = kBlock + 32;

// The byte ranges asked of `server` for the remote copy, in arrival order.
std::vector<Range> RangesAsked(const ContentServer& server) {
    std::vector<Range> ranges;
    for (const auto& logged : server.Requests()) {
        if (logged.path != "/data/q.bin") continue;
        Range range{0, 0};
        if (std::sscanf(logged.Header("Range").c_str(), "bytes=%llu-%llu", &range.first, &range.second) == 2)
            ranges.push_back(range);
    }
    return ranges;
}

// No two ranges share a byte.
bool Disjoint(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first <= ranges[i - 1].second) return false;
    return true;
}

// Waits until `server` was asked for the remote copy `count` times.
bool AwaitRequests(const ContentServer& server, size_t count) {
    return StreamingTest::AwaitRequests(server, "/data/q.bin", count);
}

// Gives back the maker's reference of a request when the test ends, also
// when an assertion ends it early.
struct ReleaseRequest {
    void operator()(S::StreamingRequest* request) const { request->Release(); }
};
using MadeRequest = std::unique_ptr<S::StreamingRequest, ReleaseRequest>;

// The fetching's pending write done, and the request's state once it was told.
int32_t FinishFetching(S::StreamingRequest* request) {
    request->AddRef();
    request->CompleteWrite(false);
    return request->Wait(5000);
}

class RunsInFlight : public StreamingTest::RoadTest {
protected:
    void TearDown() override {
        St::AbandonFetches();
        Valdrex::RunControl::SetQuitFlag(nullptr);
        RoadTest::TearDown();
    }

    // Streaming on a file of `blocks` blocks (and 5 bytes) served by `servers`.
    void Start(const std::vector<std::string>& servers, int blocks) {
        data = StreamingTest::RandomBytes(static_cast<size_t>(blocks) * kBlock + 5, 17);
        const std::string manifest = Publish("q.bin", data, servers, kBlock);
        ASSERT_TRUE(S::InitializeStreaming((servers.front() + manifest).c_str(), base.path().c_str(), nullptr,
                                           nullptr))
            << Errors();
        Reopen();
    }
    void Reopen() {
        ASSERT_TRUE(F::Open(LocalPath("q.bin").c_str(), F::OPEN_READ, &handle));
        St::AcquireStorageEntry(&ref, S::PathIdOfHandle(handle), true);
        ASSERT_TRUE(ref);
    }
    void Close() {
        ref.Reset();
        if (handle) F::Close(handle);
        handle = nullptr;
    }
    // One fetch step with the storage thread held off, then everything
    // queued written.
    int32_t Step(S::StreamingRequest* request) {
        int32_t result = 0;
        {
            Valdrex::Lock::AutoLock hold(St::RegistryLock());
            result = St::FetchForRequest(ref.get(), request);
        }
        St::FlushStorageEntry(ref.get());
        return result;
    }
    uint64_t LocalIn(uint64_t offset, uint64_t length) {
        Valdrex::Lock::AutoLock hold(St::RegistryLock());
        return St::EntryGetLocalAmount(ref.get(), offset, length);
    }
    std::string Stored() {
        std::ifstream in(LocalPath("q.bin"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.substr(0, data.size());
    }

    std::string data;
    F::FileHandle* handle = nullptr;
    St::StorageEntryRef ref;
};

// The second run's first answer carries a damaged digest: it is refused
// and asked again, and not one chunk of it is local before the good answer
// was checked.
TEST_F(RunsInFlight, ADamagedBlockInTheSecondRunIsRefusedAndFetchedAgain) {
    ContentServer server(content.path());
    server.ScriptFaults("/data/q.bin", {ContentFault::None, ContentFault::WrongDigest});
    ASSERT_NO_FATAL_FAILURE(Start({server.BaseUrl()}, 14));
    const MadeRequest request(S::StreamingRequest::Make(S::PathIdOfHandle(handle), 0, 14 * kBlock));

    EXPECT_EQ(Step(request.get()), St::FETCH_MORE);
    // The second run was asked for, not answered: it reaches the server
    // whenever its request thread gets to it, before or after this step.
    ASSERT_TRUE(AwaitRequests(server, 2)) << "both runs were asked for in the first step";
    EXPECT_EQ(LocalIn(0, kRun), kRun) << "the first run is stored";
    EXPECT_EQ(LocalIn(kRun, kRun), 0u) << "nothing of the second run is local yet";

    EXPECT_EQ(Step(request.get()), St::FETCH_DONE);
    EXPECT_EQ(LocalIn(0, 2 * kRun), 2 * kRun);
    EXPECT_EQ(FinishFetching(request.get()), S::REQUEST_LOCAL);

    // The two runs are fetched side by side, so either may reach the server
    // first; the fault goes to the second arrival.
    const std::vector<Range> ranges = RangesAsked(server);
    ASSERT_EQ(ranges.size(), 3u) << "the damaged answer is asked for once more";
    std::vector<Range> firstTwo{ranges[0], ranges[1]};
    std::sort(firstTwo.begin(), firstTwo.end());
    EXPECT_EQ(firstTwo[0], Range(0, 7 * kStreamBlock - 1));
    EXPECT_EQ(firstTwo[1], Range(7 * kStreamBlock, 14 * kStreamBlock - 1));
    EXPECT_EQ(ranges[2], ranges[1]) << "only the damaged run is asked again";
    Close();
    EXPECT_EQ(Stored().substr(0, 2 * kRun), data.substr(0, 2 * kRun));
}

// Both runs are under way on the first server when it goes away: each is
// asked once of the second server, nothing twice.
TEST_F(RunsInFlight, AServerThatDiesUnderTwoRunsHandsBothToTheNext) {
    ContentServer dying(content.path());
    ContentServer next(content.path());
    dying.SetFaultForAll(ContentFault::SlowDrip);
    ASSERT_NO_FATAL_FAILURE(Start({dying.BaseUrl(), next.BaseUrl()}, 14));
    const MadeRequest request(S::StreamingRequest::Make(S::PathIdOfHandle(handle), 0, data.size()));

    std::thread killer([&] {
        if (AwaitRequests(dying, 2)) dying.Stop();
    });
    const int32_t first = Step(request.get());
    killer.join();
    ASSERT_EQ(RangesAsked(dying).size(), 2u) << "both runs were asked of the first server";
    int32_t result = first;
    for (int steps = 0; result == St::FETCH_MORE && steps < 4; ++steps) result = Step(request.get());
    EXPECT_EQ(result, St::FETCH_DONE);
    EXPECT_EQ(LocalIn(0, data.size()), data.size());
    EXPECT_EQ(FinishFetching(request.get()), S::REQUEST_LOCAL);

    const std::vector<Range> ranges = RangesAsked(next);
    EXPECT_EQ(ranges.size(), 2u) << "each run once";
    EXPECT_TRUE(Disjoint(ranges)) << "a byte was asked twice";
    unsigned long long asked = 0;
    for (const Range& range : ranges) asked += range.second - range.first + 1;
    EXPECT_EQ(asked, 14 * kStreamBlock + 5 + 32);
    Close();
    EXPECT_EQ(Stored(), data);
}

// A reader that goes on in 16 KiB steps gets the blocks after its step read
// ahead and taken over by its next steps: every block is asked once, none
// twice, none before the reader reached the block before it, and the file
// comes out whole.
TEST_F(RunsInFlight, ASequentialReaderTakesOverTheRunsReadAheadOfIt) {
    ContentServer server(content.path());
    ASSERT_NO_FATAL_FAILURE(Start({server.BaseUrl()}, 6));
    const uint64_t step = 16384;
    for (uint64_t at = 0; at < data.size(); at += step) {
        const uint64_t length = std::min<uint64_t>(step, data.size() - at);
        if (S::IsFileRangeLocal(handle, at, length) == 1) continue;
        ASSERT_TRUE(S::RequestStreamingData(handle, at, length, nullptr, 0)) << "at " << at << ": " << Errors();
        // Runs read ahead are stored only once a request takes them over.
        const uint64_t next = (at / kBlock + 1) * kBlock;
        if (next < data.size()) {
            EXPECT_EQ(LocalIn(next, data.size() - next), 0u) << "stored before it was asked, at " << at;
        }
    }
    const std::vector<Range> ranges = RangesAsked(server);
    EXPECT_TRUE(Disjoint(ranges)) << "a byte was asked twice";
    unsigned long long asked = 0;
    for (const Range& range : ranges) asked += range.second - range.first + 1;
    EXPECT_EQ(asked, 6 * kStreamBlock + 5 + 32);
    Close();
    EXPECT_EQ(Stored(), data);
}

// A reader's step that is done leaves the flight full for its next one:
// the runs after it are asked for while the reader turns round, not when
// its next step arrives, and they are still asked only once.
TEST_F(RunsInFlight, ASequentialReadersStepLeavesAFullFlightAheadOfIt) {
    ContentServer server(content.path());
    ASSERT_NO_FATAL_FAILURE(Start({server.BaseUrl()}, 8));
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, 16384, nullptr, 0)) << Errors();
    ASSERT_EQ(server.RequestCount("/data/q.bin"), 1u) << "the first step reads nothing ahead";
    // The second step goes on from the first: its block, then a flight of
    // six ahead, the last of them asked once its own run has left.
    ASSERT_TRUE(S::RequestStreamingData(handle, kBlock, 16384, nullptr, 0)) << Errors();
    ASSERT_TRUE(AwaitRequests(server, 8)) << "block 7 was not asked before the third step";
    std::vector<Range> ranges = RangesAsked(server);
    ASSERT_EQ(ranges.size(), 8u);
    std::sort(ranges.begin(), ranges.end());
    for (uint64_t block = 0; block < 8; ++block) EXPECT_EQ(ranges[block].first, block * kStreamBlock);
    EXPECT_EQ(LocalIn(2 * kBlock, 6 * kBlock), 0u) << "runs read ahead are stored only once a request takes them over";
    for (uint64_t at = 2 * kBlock; at < data.size(); at += 16384) {
        const uint64_t length = std::min<uint64_t>(16384, data.size() - at);
        if (S::IsFileRangeLocal(handle, at, length) == 1) continue;
        ASSERT_TRUE(S::RequestStreamingData(handle, at, length, nullptr, 0)) << "at " << at << ": " << Errors();
    }
    ranges = RangesAsked(server);
    EXPECT_TRUE(Disjoint(ranges)) << "a byte was asked twice";
    EXPECT_EQ(ranges.size(), 9u);
    Close();
    EXPECT_EQ(Stored(), data);
}

// A request waiting for a queue that does nothing (paused) ends at the
// quit at once, not at the next look at the flag.
TEST_F(RunsInFlight, AQuitEndsARequestWaitingOnAPausedQueueAtOnce) {
    ContentServer server(content.path());
    ASSERT_NO_FATAL_FAILURE(Start({server.BaseUrl()}, 2));
    S::PauseStreaming();
    Valdrex::RunControl::QuitFlag quit;
    Valdrex::RunControl::SetQuitFlag(&quit);
    std::atomic<bool> entered{false}, result{true};
    std::chrono::steady_clock::time_point ended;
    std::thread requester([&] {
        entered = true;
        result = S::RequestStreamingData(handle, 0, kBlock, nullptr, 0);
        ended = std::chrono::steady_clock::now();
    });
    while (!entered.load()) std::this_thread::yield();
    quit = true;
    const auto quitAt = std::chrono::steady_clock::now();
    requester.join();
    EXPECT_FALSE(result.load());
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 50);
    S::ResumeStreaming();
    Close();
    S::ShutdownStreaming();
}

// Quit while two runs drip in: the request answers at once (the quit
// wakes its wait), the first run stays in the partial file, and the next
// start fetches only the rest.
TEST_F(RunsInFlight, QuitUnderTwoRunsEndsAtOnceAndThePartialFileResumes) {
    ContentServer server(content.path());
    ASSERT_NO_FATAL_FAILURE(Start({server.BaseUrl()}, 21));
    // The first run is on disk before the rest is asked for (queued writes
    // would be dropped by the quit); every later answer trickles.
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, kRun, nullptr, 0)) << Errors();
    for (int i = 0; i < 5000 && S::IsFileRangeLocal(handle, 0, kRun) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(S::IsFileRangeLocal(handle, 0, kRun), 1);
    const size_t askedFirst = server.RequestCount("/data/q.bin");
    server.SetFaultForAll(ContentFault::SlowDrip);
    Valdrex::RunControl::QuitFlag quit;
    Valdrex::RunControl::SetQuitFlag(&quit);

    std::atomic<bool> answered{false}, result{true};
    std::thread requester([&] {
        result = S::RequestStreamingData(handle, 0, data.size(), nullptr, 0);
        answered = true;
    });
    const bool inFlight = AwaitRequests(server, askedFirst + 2);
    const size_t askedBeforeQuit = server.RequestCount("/data/q.bin");
    quit = true;
    const auto quitAt = std::chrono::steady_clock::now();
    requester.join();
    const auto took = std::chrono::steady_clock::now() - quitAt;
    ASSERT_TRUE(inFlight) << "the second and third runs were asked for";
    EXPECT_TRUE(answered.load());
    EXPECT_FALSE(result.load());
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 50);
    const size_t askedByQuit = server.RequestCount("/data/q.bin");
    EXPECT_LE(askedByQuit, askedBeforeQuit + 1) << "nothing is tried again after quit";
    Close();
    S::ShutdownStreaming();

    Valdrex::RunControl::SetQuitFlag(nullptr);
    server.SetFaultForAll(ContentFault::None);
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifestName).c_str(), base.path().c_str(), nullptr,
                                       nullptr))
        << Errors();
    Reopen();
    EXPECT_EQ(LocalIn(0, kRun), kRun) << "the first run was kept";
    EXPECT_EQ(LocalIn(kRun, data.size() - kRun), 0u) << "nothing of the runs in flight was kept";
    EXPECT_TRUE(S::RequestStreamingData(handle, 0, data.size(), nullptr, 0));
    Close();
    EXPECT_EQ(Stored(), data);
    const std::vector<Range> ranges = RangesAsked(server);
    ASSERT_GT(ranges.size(), askedByQuit);
    for (size_t i = askedByQuit; i < ranges.size(); ++i)
        EXPECT_GE(ranges[i].first, 7 * kStreamBlock) << "the kept run was asked for again";
}

}  // namespace
