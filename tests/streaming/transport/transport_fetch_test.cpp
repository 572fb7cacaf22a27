#include "streaming/transport/transport.h"

#include "core/time/time.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/transport/range_fetch.h"
#include "streaming/transport/transport_settings.h"
#include "streaming/layer/path_id.h"
#include "tests/streaming/transport/remote_file_test.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Standins::ContentFault;
using Standins::ContentServer;
namespace S = Valdrex::Streaming;
namespace T = Valdrex::Streaming::Transport;

// Adds the fetching side to the fixture. `scratch` is read anew by each Fetch, so a test switches
// it between calls to cover both ways of receiving: through a receive string, or straight into the
// caller's buffer.
class TransportFetch : public StreamingTest::RemoteFileTest {
protected:
    // The order of these calls matters: Fetch builds the request's URL from the first server on
    // the list.
    void Serve(ContentServer& server) { list->AddServer(server.BaseUrl()); }
    // Fetches [offset, offset + count) through the transport.
    bool Fetch(int64_t offset, uint32_t count, std::string* out, bool withTransport = true, int32_t retries = 3) {
        // A fresh request for each call keeps Fetch usable from several threads at once; they
        // share only the list, the transport item and `scratch`, which must not change meanwhile.
        T::TransportRequest request;
        const auto servers = list->Snapshot();
        Describe(&request, servers.empty() ? std::string() : servers[0].url, withTransport, retries);
        // Describe appends the path to the base, so an empty base would leave the bare
        // "data/f.bin" as the URL.
        if (servers.empty()) request.url.clear();  // no server, no URL
        request.scratchDestination = scratch;
        // The string gets its full length first, because the download writes through its data
        // pointer and cannot grow it.
        out->assign(count, '\0');
        return T::DownloadRangeBySource(request, out->data(), static_cast<int64_t>(data.size()), offset, count);
    }

    bool scratch = false;  // the destination may take the data in place
};

// Each range is fetched from each layout, both with and without leave to receive in place. With
// 64-byte blocks, bytes 60 to 69 need blocks 0 and 1, which are stream bytes 0 to 191, and the
// first 60 data bytes are dropped again. The final block holds 40 data bytes and its digest,
// stream bytes 1440 to 1511.
TEST_F(TransportFetch, RangesComeBackExactAtBlockAndPartBoundaries) {
    // Split sizes count data bytes and are whole multiples of the block size here: 256 is four
    // blocks of 64, 300 is three of 100. The layout without digests is fetched without a transport
    // item, since there is nothing to check.
    struct Layout {
        int32_t md5size, splitsize;
        bool transport;
    } layouts[] = {{0, 0, false}, {64, 0, true}, {64, 256, true}, {100, 300, true}};
    const std::pair<int64_t, uint32_t> ranges[] = {
        {0, 1},      // first byte
        {63, 1},     // last byte of a block
        {60, 10},    // across two blocks
        {250, 20},   // across a part boundary (split by 256)
        {960, 40},   // the final, short block
        {999, 1},    // last byte
        {0, 1000},   // everything
        {64, 128},   // two whole blocks
        {0, 64},     // the first block
    };
    for (const Layout& layout : layouts) {
        ContentServer server(content.path());
        // The server of the previous layout is gone by now, so its URL must leave the list before
        // the new one is added.
        list->Clear();
        Serve(server);
        Publish(layout.md5size, layout.splitsize);
        for (bool inPlace : {false, true}) {
            scratch = inPlace;
            for (const auto& [offset, count] : ranges) {
                std::string got;
                ASSERT_TRUE(Fetch(offset, count, &got, layout.transport))
                    << layout.md5size << "/" << layout.splitsize << " at " << offset << ": " << Errors();
                EXPECT_EQ(got, data.substr(offset, count))
                    << layout.md5size << "/" << layout.splitsize << " at " << offset << (inPlace ? " in place" : "");
            }
        }
    }
}

// The URL alone decides how a range is fetched: these requests carry neither a transport item nor
// a server list. The upper-case scheme shows that letter case does not matter, and a bare path
// without a scheme is refused even though the file exists.
TEST_F(TransportFetch, SchemesPickTheFetcher) {
    const std::string local = content.Write("local.bin", data);
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"FILE://" + local, true},
        {"file://" + local + ".missing", false},
        {"https://127.0.0.1:1/data/f.bin", false},
        {local, false},
        {"", false},
    };
    for (const Case& c : cases) {
        T::TransportRequest request;
        request.url = c.url;
        std::string got(10, '\0');
        EXPECT_EQ(T::DownloadRangeBySource(request, got.data(), 1000, 500, 10), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(got, data.substr(500, 10));
        }
    }
    // The failing cases above left errors in the chain. It is emptied so that the last check can
    // show that a fetch refused by the disabled switch adds none of its own, even for a file that
    // was readable a moment ago.
    Valdrex::ErrorState::SetChain(nullptr);
    T::SetDownloadsDisabled(true);
    T::TransportRequest request;
    request.url = "file://" + local;
    std::string got(10, '\0');
    EXPECT_FALSE(T::DownloadRangeBySource(request, got.data(), 1000, 0, 10));
    EXPECT_EQ(Errors(), "");
}

TEST_F(TransportFetch, ServerFaultsAreRetriedAndBadAnswersNeverReachTheData) {
    struct Case {
        const char* name;
        // Each request uses up one entry, and after the last one the file is served normally. The
        // form {4, fault} repeats the fault four times, one more than the three tries Fetch
        // allows, so no try gets a good answer.
        std::vector<ContentFault> faults;
        int64_t offset;
        bool ok;
        const char* message;  // of the final failure
        // Tries expected at the server. A fault that still yields usable bytes costs one request,
        // a passing fault two, and a lasting one all three.
        size_t requests;
    } cases[] = {
        {"short body, then served", {ContentFault::ShortBody}, 100, true, "", 2},
        {"always short", {4, ContentFault::ShortBody}, 100, false, "Downloaded smaller than expected", 3},
        {"longer than asked", {ContentFault::LongBody}, 100, true, "", 1},
        {"200 for a range from byte 0", {ContentFault::IgnoreRange}, 0, true, "", 1},
        {"200 for a later range", {4, ContentFault::IgnoreRange}, 100, false, "DownloadURL failed", 3},
        {"damaged digest, then served", {ContentFault::WrongDigest}, 100, true, "", 2},
        {"always damaged", {4, ContentFault::WrongDigest}, 100, false, "MD5 check failed", 3},
        {"not found", {4, ContentFault::NotFound}, 100, false, "DownloadURL failed - File not found", 3},
        {"slow drip", {ContentFault::SlowDrip}, 100, true, "", 1},
        // The next block with its own, matching digest: right bytes in the
        // wrong place unless the answer's range is checked.
        {"206 for the next range, then served", {ContentFault::WrongRange}, 100, true, "", 2},
        {"always the next range", {4, ContentFault::WrongRange}, 100, false, "DownloadURL failed", 3},
        {"206 without Content-Range", {4, ContentFault::UnlabelledRange}, 100, false, "DownloadURL failed", 3},
    };
    // Left unsplit, so that one fetch asks for one file and the request count equals the number of
    // tries. Bytes 100 to 149 touch blocks 1 and 2, stream bytes 96 to 287.
    Publish(64, 0);
    // Also with whole blocks received in place: a damaged or cut try is
    // overwritten by the next one.
    for (bool inPlace : {false, true}) {
        scratch = inPlace;
        for (const Case& c : cases) {
            Valdrex::ErrorState::SetChain(nullptr);
            // A new server for each case starts with a request count of 0 and no faults left over
            // from the case before.
            ContentServer server(content.path());
            server.SetDrip(16, std::chrono::milliseconds(2));
            server.ScriptFaults("/data/f.bin", c.faults);
            list->Clear();
            Serve(server);
            // Receiving in place needs a range of whole blocks: offset 100 becomes 100 / 64 * 64 =
            // 64 and the count 64, exactly block 1. Offset 0 stays 0.
            const int64_t offset = inPlace ? c.offset / 64 * 64 : c.offset;
            const uint32_t count = inPlace ? 64 : 50;
            const std::string name = std::string(c.name) + (inPlace ? " (in place)" : "");
            std::string got;
            EXPECT_EQ(Fetch(offset, count, &got), c.ok) << name;
            if (c.ok) {
                EXPECT_EQ(got, data.substr(offset, count)) << name;
            }
            if (!c.ok) {
                // The message must name the server and file that failed. The text after the
                // opening bracket is left unchecked.
                const std::string expected = std::string(c.message) + " - " + server.BaseUrl() + "data/f.bin (";
                EXPECT_NE(Errors().find(expected), std::string::npos) << name << ": " << Errors();
            }
            EXPECT_EQ(server.RequestCount("/data/f.bin"), c.requests) << name;
        }
    }
}

// The run clock of the fail-over test: it stands still until the failing
// server has read the request for the first part, and runs from there on.
// The fail-over wait, measured on it, leaves that server only once it
// has the request, however long a loaded machine takes to get it there.
std::atomic<const ContentServer*> g_gate{nullptr};
// Doubles as the open flag, so it must be back at 0 before the gate is pointed at another server.
std::atomic<uint64_t> g_openedAt{0};  // the real time the gate opened; 0 while shut
// About 1,100 seconds in nanoseconds. The clock shows this value while shut and continues from it
// once open, so opening the gate causes no jump.
constexpr uint64_t kGateStart = uint64_t{1} << 40;

// Called by whichever threads read the run clock, hence the atomics. Without a gate it is the real
// clock. Otherwise the first caller that finds the request for part 0 counted at the server opens
// the gate.
uint64_t GatedNow() {
    const uint64_t real = Valdrex::Time::NowNanoseconds();
    const ContentServer* server = g_gate.load();
    if (server == nullptr) return real;
    uint64_t opened = g_openedAt.load();
    if (opened == 0) {
        if (server->RequestCount("/data/f.bin.0") == 0) return kGateStart;
        // Several threads may find the gate shut together; only one exchange succeeds, and the
        // reload gives them all the same opening time.
        g_openedAt.compare_exchange_strong(opened, real);
        opened = g_openedAt.load();
    }
    // `real` was read before the gate was looked at, so another thread may have stored a later
    // opening time. With 100 read and 105 stored, the unsigned difference would wrap to a huge
    // time; the clock stays at its start instead.
    return kGateStart + (real > opened ? real - opened : 0);
}

// Bytes 200 to 299 lie in block 3, the last of part 0, and block 4, the first of part 1, so the
// fetch needs two files. The failing server is first on the list, and the second one has to supply
// both.
TEST_F(TransportFetch, FailingServersLeadToTheNextOneWithTheRightBytes) {
    struct Case {
        const char* name;
        ContentFault fault;  // of the first server; None: it refuses connections
    } cases[] = {
        {"refused", ContentFault::None},
        {"500", ContentFault::ServerError},
        {"stalled", ContentFault::Stall},
        {"dropped", ContentFault::DropConnection},
    };
    Publish(64, 256);
    for (const Case& c : cases) {
        ContentServer bad(content.path()), good(content.path());
        bad.SetFaultForAll(c.fault);
        // Stopping it after construction leaves a URL at which nobody listens. Its request count
        // stays at 0, so the gated clock stands still throughout this case and the move to the
        // next server has to come from the refusal itself.
        if (c.fault == ContentFault::None) bad.Stop();
        // A new list starts without failure records, so the check at the end of the loop sees
        // those of this case alone. The reference taken here is the one TearDown gives back.
        list->Release();
        list = new Valdrex::URL::ServerList;
        list->AddRef();
        Serve(bad);
        Serve(good);
        // Every weight 0: the failing server stays first in every ranking.
        SetRandoms({0});
        // Cleared before the gate is set: the other way round, a reader could combine the new
        // server with the opening time of the previous case.
        g_openedAt = 0;
        g_gate = &bad;
        Valdrex::RunControl::Seam seam;
        seam.nowNs = &GatedNow;
        seam.sleepMs = &StreamingTest::RecordSleep;
        seam.random = &StreamingTest::ScriptedRandom;
        seam.timeoutScale = 0.01;
        Valdrex::RunControl::SetSeamForTesting(seam);
        const auto start = std::chrono::steady_clock::now();
        std::string got;
        const bool fetched = Fetch(200, 100, &got, true, 5);
        // Undone before the assertion, which leaves the test on failure; the gate would then point
        // at a server that no longer exists.
        Valdrex::RunControl::ResetSeamForTesting();
        g_gate = nullptr;
        ASSERT_TRUE(fetched) << c.name << ": " << Errors();
        EXPECT_EQ(got, data.substr(200, 100)) << c.name;
        // The fail-over wait of 1000 ms and the 10 s request time-out run at
        // a hundredth; nothing waits on the real second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << c.name;
        // At least one request for each of the two parts. More are allowed, as a part may be asked
        // for again.
        EXPECT_GE(good.RequestCount("/data/f.bin.0") + good.RequestCount("/data/f.bin.1"), 2u) << c.name;
        if (c.fault != ContentFault::None) {
            EXPECT_GE(bad.RequestCount("/data/f.bin.0"), 1u) << c.name;
        }
        const auto records = list->Snapshot();
        // The faults end in different ways, some as a failure and some as a time-out, so only the
        // sum is checked.
        double failures = 0, timeouts = 0;
        for (const auto& record : records)
            if (record.url == bad.BaseUrl()) {
                failures = record.failures;
                timeouts = record.timeouts;
            }
        EXPECT_GE(failures + timeouts, 1.0) << c.name;
    }
}

// Four threads make five fetches each, 20 in all, over the same list and transport item. The two
// scripted errors on part 1 cost at most two tries, well within the five allowed, so every fetch
// still has to succeed.
TEST_F(TransportFetch, SeveralThreadsFetchAtOnceOverOneList) {
    ContentServer first(content.path()), second(content.path());
    second.ScriptFaults("/data/f.bin.1", {ContentFault::ServerError, ContentFault::ServerError});
    Serve(first);
    Serve(second);
    Publish(64, 256);
    SetRandoms({10, 90, 40, 70, 55});
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &good] {
            for (int i = 0; i < 5; ++i) {
                // Gives each fetch its own offset, from 0 up to 19 * 37 = 703. The modulus keeps
                // offset + 100 within the 1000 bytes should the counts grow.
                const int64_t offset = (t * 5 + i) * 37 % 900;
                std::string got;
                if (Fetch(offset, 100, &got, true, 5) && got == data.substr(offset, 100)) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 20);
}

// A quit ends a fetch from a silent server at once, whichever way the
// fetching thread waits: for the request's end, hashing blocks as they
// come (in the receive string or in place), or inside a synchronous
// request; and no further try follows.
TEST_F(TransportFetch, TheQuitFlagEndsAFetchFromASilentServer) {
    struct Case {
        const char* name;
        bool checked, inPlace, synchronous;
        // 64 is one whole block, which can be received in place; 10 bytes are only part of one.
        uint32_t count;
    } cases[] = {
        {"awaiting the end", false, false, false, 10},
        {"hashing in the receive string", true, false, false, 10},
        {"hashing in place", true, true, false, 64},
        {"synchronous request", true, false, true, 10},
    };
    ContentServer server(content.path());
    server.SetFaultForAll(ContentFault::Stall);
    Serve(server);
    Publish(64, 0);
    UseRealTimeouts();
    for (const Case& c : cases) {
        T::SetTransportSynchronous(c.synchronous);
        scratch = c.inPlace;
        Valdrex::RunControl::QuitFlag quit;
        Valdrex::RunControl::SetQuitFlag(&quit);
        // The server is shared by the cases and its count keeps growing, so each case compares
        // with the count at its start.
        const size_t before = server.RequestCount("/data/f.bin");
        // Written by the fetching thread and read only after the join, which makes a plain
        // variable enough. Taking the time there keeps the cost of the join out of the
        // measurement.
        std::chrono::steady_clock::time_point ended;
        std::thread fetcher([&] {
            std::string got;
            EXPECT_FALSE(Fetch(0, c.count, &got, c.checked, 10)) << c.name;
            ended = std::chrono::steady_clock::now();
        });
        while (server.RequestCount("/data/f.bin") == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        quit = true;
        const auto quitAt = std::chrono::steady_clock::now();
        fetcher.join();
        // The flag is a local of this loop, so it is unregistered before it goes out of scope.
        Valdrex::RunControl::SetQuitFlag(nullptr);
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 50) << c.name;
        // Ten tries were allowed, so a single request shows that the quit stopped the retrying as
        // well as the wait.
        EXPECT_EQ(server.RequestCount("/data/f.bin"), before + 1) << c.name << ": no further try after the quit";
    }
}

// A thread awaiting a checked fetch hashes its blocks as they come, and
// sleeps while none come: a silent server does not wake it.
TEST_F(TransportFetch, AFetchAwaitingASilentServerSleepsUntilItEnds) {
    ContentServer server(content.path());
    server.SetFaultForAll(ContentFault::Stall);
    Serve(server);
    Publish(64, 0);
    UseRealTimeouts();
    Valdrex::RunControl::QuitFlag quit;
    Valdrex::RunControl::SetQuitFlag(&quit);
    for (const bool inPlace : {false, true}) {
        scratch = inPlace;
        // One flag serves both rounds, and the first round left it set.
        quit = false;
        const size_t before = server.RequestCount("/data/f.bin");
        std::atomic<bool> ended{false};
        std::thread fetcher([&] {
            std::string got;
            EXPECT_FALSE(Fetch(0, 128, &got, true, 1));
            ended = true;
        });
        while (server.RequestCount("/data/f.bin") == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The request is at the server, which says nothing: count what the
        // waiting thread does meanwhile.
        const uint64_t woken = T::RangeFetch::Wakeups();
        // A thread that polled every 10 ms would show about 20 wake-ups in this window, against
        // the one that is tolerated.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t wakeups = T::RangeFetch::Wakeups() - woken;
        // Shows that the fetch was still waiting for the whole window; a finished one would also
        // have shown few wake-ups.
        EXPECT_FALSE(ended.load());
        quit = true;
        fetcher.join();
        EXPECT_LE(wakeups, 1u) << (inPlace ? "received in place" : "received in the receive string");
    }
    Valdrex::RunControl::SetQuitFlag(nullptr);
}

// A fetch abandoned from another thread (a run nobody takes over any more):
// before its start it asks nothing, under way it stops, and either way it
// fails without a failure on record.
TEST_F(TransportFetch, AnAbandonedFetchAsksNothingMoreAndRecordsNoFailure) {
    ContentServer server(content.path());
    server.SetFaultForAll(ContentFault::Stall);
    Serve(server);
    Publish(64, 0);
    // Far beyond the five seconds allowed below, so a quick end can only come from the
    // abandonment.
    T::SetTransportRequestTimeout(60000);
    for (const bool started : {false, true}) {
        // Whatever is on record after Finish then belongs to this round.
        T::ClearLastFetchFailure();
        T::TransportRequest request;
        Describe(&request, server.BaseUrl(), true, 3);
        request.scratchDestination = true;
        std::string buffer(128, '#');
        const size_t before = server.RequestCount("/data/f.bin");
        // Bytes 128 to 255 are exactly blocks 2 and 3, so the buffer itself may receive them. Its
        // filler must still be intact at the end.
        T::RangeFetch fetch(request, buffer.data(), static_cast<int64_t>(data.size()), 128, 128);
        if (started) fetch.Start();
        // Joined at once, so Abandon has returned before Start or Finish is called on this thread.
        std::thread([&fetch] { fetch.Abandon(); }).join();
        if (!started) fetch.Start();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetch.Finish()) << started;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << started;
        // (Under way, the request may be stopped before it reached the server.)
        EXPECT_LE(server.RequestCount("/data/f.bin") - before, started ? 1u : 0u) << started;
        EXPECT_FALSE(T::GetLastFetchFailure(nullptr)) << started;
        EXPECT_EQ(buffer, std::string(128, '#')) << started;
    }
}

TEST_F(TransportFetch, BadTransportItemsFailWithoutDividingByZero) {
    ContentServer server(content.path());
    Serve(server);
    Publish(64, 0);
    // Spoils the item after Publish has written a good copy. The item is still passed along, so
    // the fetch has to refuse a block size of 0 before it computes a position, and no request goes
    // out.
    transport.md5size = 0;
    std::string got;
    EXPECT_FALSE(Fetch(10, 10, &got));
    EXPECT_NE(Errors().find("md5size must be above 0"), std::string::npos);
    EXPECT_EQ(server.RequestCount("/data/f.bin"), 0u);
}

TEST_F(TransportFetch, AnAnswerForAnotherRangeCountsAgainstItsServer) {
    Publish(64, 256);
    ContentServer bad(content.path());
    bad.SetFaultForAll(ContentFault::WrongRange);
    Serve(bad);
    std::string got;
    EXPECT_FALSE(Fetch(200, 100, &got, true, 2));
    EXPECT_NE(got, data.substr(200, 100));
    // A server that sends well-formed data for the wrong range must lose standing like one that
    // sends errors, or it would keep its rank.
    double failures = 0;
    for (const auto& record : list->Snapshot())
        if (record.url == bad.BaseUrl()) failures = record.failures;
    // Two parts, two tries each: every refused answer is a failed try of that server.
    EXPECT_EQ(failures, 4.0);
}

// Sizes from a manifest can be so large that stream positions overflow. Bytes from INT64_MAX - 9
// on, 11 of them, end one past the limit even without digests. An offset at three quarters of the
// limit grows by half with 64-byte blocks, to 1.125 times the limit.
TEST_F(TransportFetch, HugeManifestSizesFailCleanlyWithoutARequest) {
    ContentServer server(content.path());
    Serve(server);
    Publish(64, 256);
    struct Case {
        int64_t size, offset;
        uint32_t count;
        bool transport;
    } cases[] = {
        {INT64_MAX, INT64_MAX - 100, 50, true},
        {INT64_MAX, INT64_MAX - 9, 11, false},
        {INT64_MAX, INT64_MAX / 4 * 3, 1, true},
    };
    for (const Case& c : cases) {
        Valdrex::ErrorState::SetChain(nullptr);
        T::TransportRequest request;
        request.transport = c.transport ? &transport : nullptr;
        request.remotePath = "data/f.bin";
        request.url = server.BaseUrl() + request.remotePath;
        request.maxretry = 2;
        request.SetServers(list);
        std::string got(c.count, '\0');
        EXPECT_FALSE(T::DownloadRangeBySource(request, got.data(), c.size, c.offset, c.count)) << c.offset;
        EXPECT_NE(Errors().find("Range cannot be mapped onto the remote copy"), std::string::npos) << Errors();
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TransportFetch, TheCookieSettingGoesWithEveryRequest) {
    ContentServer server(content.path());
    Serve(server);
    Publish(64, 0);
    T::SetTransportCookie("session", "s1");
    std::string got;
    ASSERT_TRUE(Fetch(0, 10, &got));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Cookie"), "session=s1");
    // Ten bytes were asked for, but the digest covers the whole block: 64 data bytes and 32 of
    // digest are stream bytes 0 to 95.
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=0-95");
}

// Here the transport item, URL, retry count and servers come from the loaded manifest instead of
// the fixture. Bytes 400 to 699 need blocks 3 to 5 of 128 bytes and cross the part boundary at
// 512.
TEST_F(TransportFetch, APackageServedByTheStandInFetchesThroughTheManifest) {
    Testing::TempDir files, base;
    files.Write("pkg/setup.vlq", data);
    ContentServer server(content.path());
    Standins::PackageOptions options;
    options.md5size = 128;
    options.splitsize = 512;
    // The server has to exist already, because its URL is written into the manifest.
    const std::string manifest = Standins::WritePackage(files.path(), content.path(), {server.BaseUrl()}, options);
    ASSERT_TRUE(S::LoadManifest((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr)) << Errors();
    S::ManifestInfo* info = S::GetManifestInfo();
    // Files are looked up by the id of their local path below the base folder given to
    // LoadManifest, not by their remote path.
    const uint32_t id = Valdrex::Streaming::GetPathId(base.At("pkg/setup.vlq").c_str());
    ASSERT_NE(info->GetFileEntry(id), nullptr);

    T::TransportRequest request;
    request.transport = info->GetFileTransport(id);
    request.url = info->GetRemoteUrl(id);
    request.remotePath = "data/pkg/setup.vlq";
    request.maxretry = info->GetMaxRetry(request.url, id);
    request.SetServers(info->Servers());
    EXPECT_EQ(request.url, server.BaseUrl() + "data/pkg/setup.vlq");
    EXPECT_EQ(request.maxretry, 5);
    std::string got(300, '\0');
    ASSERT_TRUE(T::DownloadRangeBySource(request, got.data(), 1000, 400, 300)) << Errors();
    EXPECT_EQ(got, data.substr(400, 300));
}

}  // namespace
