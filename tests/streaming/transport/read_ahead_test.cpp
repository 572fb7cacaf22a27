#include "streaming/transport/read_ahead.h"

#include "core/util/run_control.h"
#include "streaming/transport/transport.h"
#include "streaming/transport/transport_settings.h"
#include "tests/streaming/await_requests.h"
#include "tests/streaming/transport/remote_file_test.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace {

using Standins::ContentFault;
using Standins::ContentServer;
namespace T = Valdrex::Streaming::Transport;

// The byte ranges asked of each remote name, from the server's log.
std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> AskedRanges(const ContentServer& server) {
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> asked;
    for (const auto& request : server.Requests()) {
        const std::string range = request.Header("Range");
        char* end = nullptr;
        const uint64_t first = std::strtoull(range.c_str() + 6, &end, 10);
        const uint64_t last = std::strtoull(end + 1, nullptr, 10);
        asked[request.path].emplace_back(first, last);
    }
    return asked;
}

bool AwaitRequests(const ContentServer& server, size_t count) {
    return StreamingTest::AwaitRequests(server, "/data/f.bin", count);
}

bool AnyByteAskedTwice(const ContentServer& server) {
    for (const auto& [path, ranges] : AskedRanges(server))
        for (size_t i = 0; i < ranges.size(); ++i)
            for (size_t j = i + 1; j < ranges.size(); ++j)
                if (ranges[i].first <= ranges[j].second && ranges[j].first <= ranges[i].second) return true;
    return false;
}

// How deep the tests read ahead: the 1000-byte file holds this many
// windows of 64 bytes beyond the first two ranges.
constexpr size_t kDepth = 8;

class ReadAheadTest : public StreamingTest::RemoteFileTest {
protected:
    void SetUp() override {
        RemoteFileTest::SetUp();
        // A minute for a stream's first answer (the fail-over wait) and
        // for a request's idle time-out, where the common scale gives 10 ms
        // and 100 ms, which a loaded machine overruns: here only a server's
        // answer can end a stream or add a request. Tests of those bounds
        // set their own.
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &StreamingTest::RecordSleep;
        seam.random = &StreamingTest::ScriptedRandom;
        seam.timeoutScale = 60;
        Valdrex::RunControl::SetSeamForTesting(seam);
        T::SetTransportRequestTimeout(1000);
        T::ThreadReadAhead().SetMaxDepth(kDepth);
    }
    void TearDown() override {
        T::ThreadReadAhead().Drop();
        T::ThreadReadAhead().SetMaxPiece(T::ReadAhead::kMaxPiece);
        T::ThreadReadAhead().SetMaxDepth(T::ReadAhead::kMaxDepth);
        RemoteFileTest::TearDown();
    }
    void Publish(int32_t md5size, int32_t splitsize) {
        RemoteFileTest::Publish(md5size, splitsize);
        checked = md5size > 0;
    }
    // Fetches [offset, offset + count) into `out`, which holds '#' before.
    bool Fetch(const ContentServer& server, int64_t offset, uint32_t count, std::string* out, int32_t retries = 3) {
        T::TransportRequest request;
        Describe(&request, server.BaseUrl(), checked, retries);
        out->assign(count, '#');
        return T::DownloadRangeBySource(request, out->data(), static_cast<int64_t>(data.size()), offset, count);
    }

    bool checked = false;
};

TEST_F(ReadAheadTest, ASequentialReaderGetsEveryRangeExactlyAndNoByteIsAskedTwice) {
    struct Case {
        const char* name;
        int32_t md5size, splitsize;
        uint32_t count;
        size_t deepest;   // windows ahead at most
        size_t requests;  // asked of the server for the whole file
        bool synchronous = false;
        uint32_t piece = T::ReadAhead::kMaxPiece;
    } cases[] = {
        // The first range asked on its own, then one stream for the rest.
        {"plain", 0, 0, 100, 1, 2},
        {"plain, ranges that do not divide the file", 0, 0, 300, 1, 2},
        // One range a window, as deep as the read-ahead goes, or as the
        // file's end lets it (1000 bytes).
        {"blocks of 64", 64, 0, 64, kDepth, 16},
        {"two blocks a range, split by 256", 64, 256, 128, 6, 8},
        // Ranges of four blocks in windows of two, which straddle ranges:
        // the first two ranges each in two of their own, the rest in the
        // four windows ahead.
        {"ranges longer than a piece", 64, 0, 256, 4, 8, false, 128},
        {"pieces that are not whole blocks", 64, 0, 256, 4, 8, false, 160},
        // Not received in place: nothing is fetched ahead.
        {"ranges inside blocks", 64, 0, 100, 0, 10},
        {"synchronous requests", 64, 0, 64, 0, 16, true},
    };
    for (const Case& c : cases) {
        T::ThreadReadAhead().Drop();
        T::ThreadReadAhead().SetMaxPiece(c.piece);
        T::SetTransportSynchronous(c.synchronous);
        Publish(c.md5size, c.splitsize);
        ContentServer server(content.path());
        list->Clear();
        list->AddServer(server.BaseUrl());
        size_t deepest = 0;
        for (uint32_t at = 0; at < data.size(); at += c.count) {
            const uint32_t count = std::min<uint32_t>(c.count, static_cast<uint32_t>(data.size()) - at);
            std::string got;
            ASSERT_TRUE(Fetch(server, at, count, &got)) << c.name << " at " << at;
            EXPECT_EQ(got, data.substr(at, count)) << c.name << " at " << at;
            deepest = std::max(deepest, T::ThreadReadAhead().Pending());
        }
        EXPECT_EQ(deepest, c.deepest) << c.name;
        EXPECT_EQ(server.Requests().size(), c.requests) << c.name;
        // Nothing is asked past the file's end, so nothing is left in flight.
        EXPECT_FALSE(T::ThreadReadAhead().Pending()) << c.name;
        // (Ranges inside blocks share their edge blocks with their neighbours.)
        if (c.deepest > 0) {
            EXPECT_FALSE(AnyByteAskedTwice(server)) << c.name;
        }
    }
}

// Ranges of 100 bytes: the first is asked on its own, the second starts a
// stream for [100, 1000).
TEST_F(ReadAheadTest, AStreamThatEndsEarlyLeavesWhatCameAndTheRestIsAskedOnItsOwn) {
    struct Case {
        const char* name;
        ContentFault fault;
        size_t size;
        std::vector<std::pair<uint64_t, uint64_t>> asked;  // in order of their first byte
    } cases[] = {
        // Half of it came: the rest of its range is asked alone, and the
        // next range starts a new stream.
        {"cut after half", ContentFault::CutBody, 1000, {{0, 99}, {100, 999}, {550, 599}, {600, 999}}},
        // The same when the cut falls between two ranges: the stream did
        // bring bytes, only not for the range that found it ended.
        {"cut between two ranges", ContentFault::CutBody, 900, {{0, 99}, {100, 899}, {500, 599}, {600, 899}}},
        // It brought nothing: the file is read range by range from then on.
        {"another range's answer",
         ContentFault::WrongRange,
         1000,
         {{0, 99}, {100, 199}, {100, 999}, {200, 299}, {300, 399}, {400, 499}, {500, 599}, {600, 699},
          {700, 799}, {800, 899}, {900, 999}}},
    };
    for (const Case& c : cases) {
        T::ThreadReadAhead().Drop();
        data = StreamingTest::Pattern(c.size);
        Publish(0, 0);
        ContentServer server(content.path());
        server.ScriptRangeFault("/data/f.bin", 100, c.fault);
        list->Clear();
        list->AddServer(server.BaseUrl());
        T::ClearLastFetchFailure();
        for (uint32_t at = 0; at < data.size(); at += 100) {
            std::string got;
            ASSERT_TRUE(Fetch(server, at, 100, &got)) << c.name << " at " << at;
            EXPECT_EQ(got, data.substr(at, 100)) << c.name << " at " << at;
        }
        auto asked = AskedRanges(server)["/data/f.bin"];
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked) << c.name;
        // The stream's end is the server's fault, and fetches of their own mended it.
        EXPECT_FALSE(T::GetLastFetchFailure(nullptr)) << c.name;
    }
}

// A stream's answer comes in many blocks, held back in the socket while the
// reader is away.
TEST_F(ReadAheadTest, AStreamWaitsForItsReaderAndDeliversEveryByteOnce) {
    data = StreamingTest::Pattern(3 << 20);
    Publish(0, 0);
    ContentServer server(content.path());
    list->AddServer(server.BaseUrl());
    constexpr uint32_t kRange = 100000;  // not a multiple of any block
    for (uint32_t at = 0; at < data.size(); at += kRange) {
        const uint32_t count = std::min<uint32_t>(kRange, static_cast<uint32_t>(data.size()) - at);
        std::string got;
        ASSERT_TRUE(Fetch(server, at, count, &got)) << at;
        ASSERT_EQ(got, data.substr(at, count)) << at;
        if (at == 5 * kRange) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(server.RequestCount("/data/f.bin"), 2u);
    EXPECT_FALSE(T::ThreadReadAhead().Pending());
}

TEST_F(ReadAheadTest, AStreamGoesToTheServerTheListRanksBest) {
    Publish(0, 0);
    ContentServer server(content.path());
    // Tried first (the weights are scripted equal), it fails over to the
    // second, and its failure ranks it below.
    list->AddServer(Standins::RefusedServerUrl());
    list->AddServer(server.BaseUrl());
    for (uint32_t at = 0; at < data.size(); at += 100) {
        std::string got;
        ASSERT_TRUE(Fetch(server, at, 100, &got)) << at;
        EXPECT_EQ(got, data.substr(at, 100)) << at;
    }
    EXPECT_EQ(server.RequestCount("/data/f.bin"), 2u);
}

// A server that takes the stream's request and stays silent is left after
// the fail-over wait, as a fetch over the list leaves it, not after the
// request's time-out: the stream goes on from the next server.
TEST_F(ReadAheadTest, AStreamLeavesASilentServerAfterTheFailoverWait) {
    Publish(0, 0);
    ContentServer silent(content.path());
    ContentServer good(content.path());
    // The first range is served by the first server (the weights are
    // scripted equal); the stream then goes to the one that ranks best, the
    // silent one, whose record no answer has marked yet, and its request,
    // [100, 1000), gets no answer.
    silent.ScriptRangeFault("/data/f.bin", 100, ContentFault::Stall);
    list->AddServer(good.BaseUrl());
    list->AddServer(silent.BaseUrl());
    // A fail-over wait of a quarter second and a request time-out of 15
    // minutes: only the fail-over can end the wait for the silent server
    // within the bound below.
    Valdrex::RunControl::Seam seam;
    seam.sleepMs = &StreamingTest::RecordSleep;
    seam.random = &StreamingTest::ScriptedRandom;
    seam.timeoutScale = 0.25;
    Valdrex::RunControl::SetSeamForTesting(seam);
    T::SetTransportRequestTimeout(3600000);
    Valdrex::RunControl::QuitFlag quit;
    Valdrex::RunControl::SetQuitFlag(&quit);
    std::atomic<bool> done{false};
    std::thread bound([&] {
        for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        quit = true;
    });
    bool all = true;
    for (uint32_t at = 0; at < data.size() && all; at += 100) {
        std::string got;
        all = Fetch(good, at, 100, &got) && got == data.substr(at, 100);
        EXPECT_TRUE(all) << at;
    }
    const bool quitFirst = quit.load();
    done = true;
    bound.join();
    Valdrex::RunControl::SetQuitFlag(nullptr);
    EXPECT_FALSE(quitFirst) << "the reader waited for the silent server until the bound";
    {
        std::lock_guard<std::recursive_mutex> hold(list->Mutex());
        const Valdrex::URL::ServerRecord* record = list->Find(silent.BaseUrl());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->timeouts, 1.0) << "the silent server is counted as a time-out";
    }
    EXPECT_EQ(silent.RequestCount("/data/f.bin"), 1u);
    const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 99}, {100, 999}};
    EXPECT_EQ(AskedRanges(good)["/data/f.bin"], expected) << "the stream goes on from the next server";
}

TEST_F(ReadAheadTest, TheQuitFlagEndsAWaitForAStream) {
    Publish(0, 0);
    ContentServer server(content.path());
    // The stream, [100, 1000), never answers.
    server.ScriptRangeFault("/data/f.bin", 100, ContentFault::Stall);
    list->AddServer(server.BaseUrl());
    UseRealTimeouts();
    Valdrex::RunControl::QuitFlag quit;
    Valdrex::RunControl::SetQuitFlag(&quit);
    std::string got;
    ASSERT_TRUE(Fetch(server, 0, 100, &got));
    std::thread asker([&quit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        quit = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fetch(server, 100, 100, &got));
    const auto took = std::chrono::steady_clock::now() - start;
    asker.join();
    Valdrex::RunControl::SetQuitFlag(nullptr);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(got, std::string(100, '#'));
    EXPECT_EQ(server.RequestCount("/data/f.bin"), 2u);  // nothing asked after the quit
}

TEST_F(ReadAheadTest, AReaderThatTurnsAwayAbandonsTheRangeAhead) {
    // Requests of the server, once every range ahead reached it: before the
    // reader turns away, before it reads another file, and at the end. A
    // range ahead is asked when a request thread gets to it; the reader
    // waits for it, so that the turn cannot cancel it before it left, and a
    // range served from the windows ahead shows as a request missing.
    constexpr size_t kDeep = kDepth;
    struct Case {
        const char* name;
        int32_t md5size;
        size_t ahead, turned, all;
    } cases[] = {
        // 0 alone, 64 with windows as deep as the read-ahead goes, 640
        // alone, 704 with the four windows left before the file's end, then
        // 768.
        {"a checked file's windows", 64, 2 + kDeep, 2 + kDeep + 1 + 5, 2 + kDeep + 1 + 5 + 1},
        // 0 alone, a stream from 64 on, 640 alone, a stream from 704 on,
        // then 768.
        {"a plain file's stream", 0, 2, 4, 5},
    };
    for (const Case& c : cases) {
        T::ThreadReadAhead().Drop();
        Publish(c.md5size, 0);
        ContentServer server(content.path());
        list->Clear();
        list->AddServer(server.BaseUrl());
        std::string got;
        ASSERT_TRUE(Fetch(server, 0, 64, &got)) << c.name;
        ASSERT_TRUE(Fetch(server, 64, 64, &got)) << c.name;
        ASSERT_TRUE(T::ThreadReadAhead().Pending()) << c.name;
        ASSERT_TRUE(AwaitRequests(server, c.ahead)) << c.name;
        // Another range, and another file's: neither is served from the range ahead.
        ASSERT_TRUE(Fetch(server, 640, 64, &got)) << c.name;
        EXPECT_EQ(got, data.substr(640, 64)) << c.name;
        EXPECT_FALSE(T::ThreadReadAhead().Pending()) << c.name;
        ASSERT_TRUE(Fetch(server, 704, 64, &got)) << c.name;
        EXPECT_EQ(got, data.substr(704, 64)) << c.name;
        EXPECT_TRUE(T::ThreadReadAhead().Pending()) << c.name;
        ASSERT_TRUE(AwaitRequests(server, c.turned)) << c.name;
        // The same name published the other way: another file for the reader.
        checked = !checked;
        Standins::WriteRemoteCopy(content.At("data"), "f.bin", data, checked ? 64 : 0, 0);
        transport.md5size = checked ? 64 : 0;
        ASSERT_TRUE(Fetch(server, 768, 64, &got)) << c.name;
        EXPECT_EQ(got, data.substr(768, 64)) << c.name;
        EXPECT_EQ(server.RequestCount("/data/f.bin"), c.all) << c.name;
    }
}

TEST_F(ReadAheadTest, ADamagedAnswerNeverReachesTheReader) {
    // The third and fourth requests bring a damaged block. Which fetch they
    // serve depends on which of two requests in flight arrives first, so the
    // outcome is checked for every call either way.
    struct Case {
        const char* name;
        int32_t retries;
        size_t fewest, most;  // calls that fail: one or two damaged fetches, by the order
    } cases[] = {{"tried again and served", 3, 0, 0}, {"one try each", 1, 1, 2}};
    for (const Case& c : cases) {
        T::ThreadReadAhead().Drop();
        Publish(64, 0);
        ContentServer server(content.path());
        server.ScriptFaults("/data/f.bin", {ContentFault::None, ContentFault::None, ContentFault::WrongDigest,
                                            ContentFault::WrongDigest});
        list->Clear();
        list->AddServer(server.BaseUrl());
        size_t failed = 0;
        for (uint32_t at = 0; at < 640; at += 64) {
            std::string got;
            if (Fetch(server, at, 64, &got, c.retries)) {
                EXPECT_EQ(got, data.substr(at, 64)) << c.name << " at " << at;
            } else {
                ++failed;
                EXPECT_EQ(got, std::string(64, '#')) << c.name << ": a failed range left bytes at " << at;
            }
        }
        EXPECT_GE(failed, c.fewest) << c.name;
        EXPECT_LE(failed, c.most) << c.name;
    }
}

TEST_F(ReadAheadTest, AThreadEndsAtOnceWhileItsRangesAheadGetNoAnswer) {
    Publish(64, 0);
    ContentServer server(content.path());
    // The first call asks its range alone; the second one the ranges as
    // deep as the read-ahead goes and its own (all answered); every later
    // call takes over a range ahead and asks one more, which is never
    // answered.
    constexpr size_t kDeep = kDepth;
    std::vector<ContentFault> faults(kDeep + 2, ContentFault::None);
    faults.insert(faults.end(), 3, ContentFault::Stall);
    server.ScriptFaults("/data/f.bin", faults);
    list->AddServer(server.BaseUrl());
    UseRealTimeouts();
    std::atomic<int> good{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        T::ThreadReadAhead().SetMaxDepth(kDeep);
        const size_t asked[] = {1, kDeep + 2, kDeep + 3, kDeep + 4, kDeep + 5};
        for (uint32_t at = 0; at < 320; at += 64) {
            std::string got;
            if (Fetch(server, at, 64, &got) && got == data.substr(at, 64)) ++good;
            EXPECT_TRUE(AwaitRequests(server, asked[at / 64])) << at;
        }
        // The ranges after the last one are asked, the last three of them
        // get no answer.
        EXPECT_EQ(T::ThreadReadAhead().Pending(), kDeep);
    });
    reader.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(good.load(), 5);
    // The request threads look at cancelled transfers in slices, not only
    // when libcurl asks (once a second for a silent one).
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(server.RequestCount("/data/f.bin"), kDeep + 5);
}

}  // namespace
