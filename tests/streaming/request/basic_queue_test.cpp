#include "streaming/request/basic_queue.h"

#include "core/file/file_api.h"
#include "streaming/api/streaming_api.h"
#include "streaming/request/streaming_request.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
using Standins::ContentServer;

// Counts completions; kept alive by the test.
class Recorder : public S::CompletionCallback {
public:
    void OnComplete() override {
        (Succeeded() ? successes : failures)++;
    }
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
};

class RequestQueue : public StreamingTest::RoadTest {
protected:
    void Start(ContentServer& server, int32_t md5size = 65536) {
        data = StreamingTest::RandomBytes(8 * 16384, 12);
        const std::string manifest = Publish("q.bin", data, {server.BaseUrl()}, md5size);
        ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), &queue, nullptr));
        ASSERT_TRUE(queue.Start(true));
        ASSERT_TRUE(F::Open(LocalPath("q.bin").c_str(), F::OPEN_READ, &handle));
    }
    void TearDown() override {
        if (handle) F::Close(handle);
        S::ShutdownStreaming();
        RoadTest::TearDown();
    }
    static void WaitFor(const std::atomic<int>& value, int wanted) {
        for (int i = 0; i < 5000 && value.load() < wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    S::BasicQueue queue;
    F::FileHandle* handle = nullptr;
    std::string data;
    std::deque<Recorder> recorders;
};

TEST_F(RequestQueue, APausedQueueWaitsAndResumeServesOldestFirst) {
    ContentServer server(content.path());
    Start(server);
    Recorder first, second;
    ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 0, 16384, &first, 0));
    ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 5 * 16384, 16384, &second, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first.successes + first.failures, 0) << "served while paused";
    EXPECT_EQ(S::IsFileRangeLocal(handle, 0, 16384), 0);
    S::ResumeStreaming();
    WaitFor(second.successes, 1);
    EXPECT_EQ(first.successes.load(), 1);
    EXPECT_EQ(second.successes.load(), 1);
    EXPECT_EQ(S::IsFileRangeLocal(handle, 5 * 16384, 16384), 1);
    // Already local: told of success at once, never queued.
    Recorder local;
    EXPECT_TRUE(S::RequestStreamingDataAsync(handle, 0, 100, &local, 0));
    EXPECT_EQ(local.successes.load(), 1);
}

TEST_F(RequestQueue, StopAndCancelTellCallbacksOfFailure) {
    ContentServer server(content.path());
    Start(server);
    Recorder a, b;
    ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 0, 16384, &a, 0));
    ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 16384, 16384, &b, 0));
    queue.Stop();
    EXPECT_EQ(a.failures.load(), 1);
    EXPECT_EQ(b.failures.load(), 1);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(server.RequestCount("/data/q.bin"), 0u);
}

TEST_F(RequestQueue, DrainServesEveryRequestOnce) {
    ContentServer server(content.path());
    Start(server);
    Recorder recorders[4];
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(S::RequestStreamingDataAsync(handle, i * 2 * 16384, 2 * 16384, &recorders[i], 0));
    // The thread runs too: both may serve the front request, each pops it once.
    S::ResumeStreaming();
    S::DrainStreaming();
    EXPECT_TRUE(queue.IsEmpty());
    for (Recorder& r : recorders) {
        WaitFor(r.successes, 1);
        EXPECT_EQ(r.successes.load(), 1);
        EXPECT_EQ(r.failures.load(), 0);
    }
    EXPECT_EQ(S::IsFileRangeLocal(handle, 0, data.size()), 1);
}

// The thread serves a request, its runs on their way from a slow server;
// Drain serves it too, faster, and finishes it: the thread's runs of it
// are left, the queue is empty, and nothing else comes. The callback is
// told once the thread's runs end, not when the next request or the
// shutdown comes.
TEST_F(RequestQueue, ARequestFinishedByDrainIsToldWhileTheThreadHadItsRunsInFlight) {
    ContentServer server(content.path());
    // One chunk per digest block, so that every missing chunk is a run.
    Start(server, 16384);
    S::ResumeStreaming();
    ASSERT_TRUE(S::RequestStreamingData(handle, 0, data.size(), nullptr, 0));
    server.SetDrip(4096, std::chrono::milliseconds(20));
    constexpr uint64_t kStreamChunk = 16384 + 32;  // a chunk and its digest
    for (int round = 0; round < 5; ++round) {
        // Every other chunk is missing: four runs, the first three in flight
        // on the thread at once, each answered slowly; Drain's are not.
        for (uint64_t chunk = 0; chunk < 8; chunk += 2) {
            ASSERT_TRUE(S::SetPathRangeRemote(LocalPath("q.bin").c_str(), chunk * 16384, 16384));
            if (chunk < 6)
                server.ScriptRangeFault("/data/q.bin", chunk * kStreamChunk, Standins::ContentFault::SlowDrip);
        }
        const size_t before = server.RequestCount("/data/q.bin");
        Recorder& recorder = recorders.emplace_back();  // outlives a request left untold
        ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 0, data.size(), &recorder, 0));
        while (server.RequestCount("/data/q.bin") < before + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        S::DrainStreaming();
        for (int i = 0; i < 10000 && recorder.successes + recorder.failures == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(recorder.successes.load(), 1) << "round " << round;
        ASSERT_EQ(recorder.failures.load(), 0) << "round " << round;
        EXPECT_EQ(S::IsFileRangeLocal(handle, 0, data.size()), 1);
    }
}

// Drain and the thread serve the same request; whichever finishes it, the
// other may still have runs of it in flight, and the thread then finds the
// queue empty. Its callback is told all the same, without another request
// or a shutdown to move the thread on.
TEST_F(RequestQueue, EveryRequestIsToldOnceWhicheverThreadHoldsItsFetches) {
    ContentServer server(content.path());
    Start(server);
    S::ResumeStreaming();
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(S::SetPathRangeRemote(LocalPath("q.bin").c_str(), 0, data.size()));
        Recorder& recorder = recorders.emplace_back();  // outlives a request left untold
        ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 0, data.size(), &recorder, 0));
        S::DrainStreaming();
        for (int i = 0; i < 10000 && recorder.successes + recorder.failures == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(recorder.successes.load(), 1) << "round " << round;
        ASSERT_EQ(recorder.failures.load(), 0) << "round " << round;
    }
    EXPECT_EQ(S::IsFileRangeLocal(handle, 0, data.size()), 1);
}

TEST_F(RequestQueue, ARequestThatKeepsFailingIsGivenUpAndTheQueueMovesOn) {
    ContentServer server(content.path());
    Start(server);
    server.SetFaultForAll(Standins::ContentFault::NotFound);
    Recorder failing;
    ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 0, 16384, &failing, 0));
    S::ResumeStreaming();
    WaitFor(failing.failures, 1);
    EXPECT_EQ(failing.failures.load(), 1);
    EXPECT_EQ(failing.successes.load(), 0);
    EXPECT_TRUE(queue.IsEmpty());
    // The server is back: the next request is served.
    server.SetFaultForAll(Standins::ContentFault::None);
    Recorder next;
    ASSERT_TRUE(S::RequestStreamingDataAsync(handle, 16384, 16384, &next, 0));
    WaitFor(next.successes, 1);
    EXPECT_EQ(next.successes.load(), 1);
    EXPECT_EQ(S::IsFileRangeLocal(handle, 16384, 16384), 1);
}

TEST_F(RequestQueue, ACallbackSharedByTwoRequestsKeepsTheFirstFailure) {
    ContentServer server(content.path());
    Start(server);
    // Both orders: whichever request ends last, one failure is a failure.
    for (bool failureFirst : {true, false}) {
        Recorder shared;
        shared.AddRef();  // the test's own hold, so that the verdict is read once both ended
        S::StreamingRequest* failed = S::StreamingRequest::Make(0, 0, 16384);  // no storage entry
        S::StreamingRequest* local = S::StreamingRequest::Make(0, 0, 16384);
        ASSERT_EQ(failed->State(), S::REQUEST_FETCH_FAILED);
        local->SetState(S::REQUEST_LOCAL);
        failed->SetCallback(&shared);
        local->SetCallback(&shared);
        (failureFirst ? failed : local)->Release();
        (failureFirst ? local : failed)->Release();
        shared.Release();
        EXPECT_EQ(shared.failures.load(), 1) << failureFirst;
        EXPECT_EQ(shared.successes.load(), 0) << failureFirst;
    }
}

}  // namespace
