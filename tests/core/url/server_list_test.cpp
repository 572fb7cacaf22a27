#include "core/url/server_list.h"

#include "core/url/multi_server_callback.h"
#include "core/util/run_control.h"
#include "tests/support/refused_port.h"
#include "tools/standins/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Standins::Answer;
using Standins::HttpServer;
using Valdrex::URL::DownloadStatus;
using Valdrex::URL::ServerList;
using Valdrex::URL::ServerRecord;
namespace U = Valdrex::URL;
namespace RC = Valdrex::RunControl;

std::atomic<int> g_nextRandom{0};
int ScriptedRandom() { return g_nextRandom.load(); }

std::atomic<int> g_draw{0};
int WeightSequence() {
    static const int weights[] = {10, 90, 50};
    return weights[g_draw++ % 3];
}

// Fail-over waits and time-outs at a hundredth, random weights scripted.
class ServerListTest : public ::testing::Test {
protected:
    void SetUp() override {
        RC::Seam seam;
        seam.random = &ScriptedRandom;
        seam.timeoutScale = 0.02;
        RC::SetSeamForTesting(seam);
        g_nextRandom = 50;
        list = new ServerList;
        list->AddRef();
    }
    void TearDown() override {
        list->Release();
        RC::ResetSeamForTesting();
    }
    ServerList* list = nullptr;
};

// An asynchronous caller's callback that records what reaches it.
class Caller : public U::DownloadCallback {
public:
    std::string body;
    std::vector<DownloadStatus> completions;
    std::vector<int> statusCodes;
    uint32_t timeoutMs = 5000;

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        statusCodes.push_back(status);
    }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    bool IsCancelled() override { return false; }
    bool IsSynchronous() override { return false; }
    void Wait() override {}
    bool OnData(const char* bytes, size_t length) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        body.append(bytes, length);
        return true;
    }
    void OnComplete(DownloadStatus status) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        completions.push_back(status);
        m_done.notify_all();
    }
    bool WaitDone(std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_done.wait_for(hold, bound, [this] { return !completions.empty(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
};

// A synchronous caller: DownloadURL and the walk return only once its
// request has ended.
class SyncCaller : public Caller {
public:
    bool IsSynchronous() override { return true; }
    void Wait() override { WaitDone(std::chrono::seconds(1)); }
};

// Installs a quit flag for one test.
class InstalledQuit {
public:
    InstalledQuit() { RC::SetQuitFlag(&flag); }
    ~InstalledQuit() { RC::SetQuitFlag(nullptr); }
    RC::QuitFlag flag;
};

Answer Ok(std::string body) {
    Answer a;
    a.body = std::move(body);
    return a;
}

// A download over a list whose first server takes the request and never
// answers, then the servers `between`, then (unless `alone`) one that
// answers "fresh"; with a quit flag of its own and a caller of each kind.
struct SilentFirst {
    explicit SilentFirst(const std::vector<std::string>& between, bool alone = false) {
        Answer stall;
        stall.stall = true;
        silent.Script("/f", {stall});
        answering.Script("/f", {Ok("fresh")});
        list->AddRef();
        list->AddServer(silent.Url("/"));
        for (const std::string& url : between) list->AddServer(url);
        if (!alone) list->AddServer(answering.Url("/"));
    }
    ~SilentFirst() { list->Release(); }
    Caller& CallerOf(bool synchronous) { return synchronous ? syncCaller : asyncCaller; }
    void AwaitAsked() const {
        while (silent.RequestCount("/f") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    InstalledQuit quit;
    HttpServer silent{HttpServer::Mode::Raw};
    HttpServer answering;
    ServerList* list = new ServerList;
    SyncCaller syncCaller;
    Caller asyncCaller;
};

TEST_F(ServerListTest, ScoreFollowsTheStatistics) {
    struct Case {
        const char* name;
        double attempts, failures, timeouts, latencyFraction, throughput, best;
        double expected;
    } cases[] = {
        {"never tried", 0, 0, 0, 0, 0, 0, ServerList::kFreshScore},
        {"two failures in ten, half the wait", 10, 2, 0, 0.5, 0, 0, 0.6 * 100 * 0.9 * 1.1 * 1.1},
        {"throughput equal to the best", 1, 0, 0, 0, 500, 500, 1.1 * 100 * 1.1 * 1.1 * 1.1},
        {"half the best throughput", 1, 0, 0, 0, 250, 500, 1.1 * 100 * 1.1 * 1.1 * 0.6},
        {"slower than the wait", 1, 0, 1, 3.0, 0, 0, 0.1 * 100 * 1.1 * 0.1 * 1.1},
    };
    for (const Case& c : cases) {
        ServerList fresh;
        fresh.AddServer("file:///srv/");
        fresh.SetTimeoutValue(1000);
        fresh.RaiseMaximum(c.best);
        ServerRecord record;
        record.attempts = c.attempts;
        record.failures = c.failures;
        record.timeouts = c.timeouts;
        if (c.latencyFraction > 0) record.latency.Add(c.latencyFraction * 1000 * 1e6);
        if (c.throughput > 0) record.throughput.Add(c.throughput);
        EXPECT_NEAR(fresh.Score(record), c.expected, 1e-9) << c.name;
    }
}

TEST_F(ServerListTest, CompareServerScoreRanksByScoreTimesWeight) {
    list->SetTimeoutValue(1000);
    // Two failures in ten at half the wait: about 65.34, against 146.41 fresh.
    ServerRecord tried;
    tried.attempts = 10;
    tried.failures = 2;
    tried.latency.Add(0.5 * 1000 * 1e6);
    auto with = [](ServerRecord record, int32_t weight) {
        record.weight = weight;
        return record;
    };
    const ServerRecord fresh;
    struct Case {
        const char* name;
        ServerRecord a, b;
        bool aFirst, bFirst;
    } cases[] = {
        {"same score, higher weight", with(fresh, 50), with(fresh, 49), true, false},
        {"equal product ranks neither first", with(fresh, 50), with(fresh, 50), false, false},
        {"lower score outweighs a fresh one", with(tried, 99), with(fresh, 44), true, false},
        {"but not a heavier fresh one", with(tried, 99), with(fresh, 45), false, true},
        {"weight 0 ranks after any weight", with(tried, 1), with(fresh, 0), true, false},
        {"two weights of 0 tie", with(fresh, 0), with(tried, 0), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list->CompareServerScore(c.a, c.b), c.aFirst) << c.name;
        EXPECT_EQ(list->CompareServerScore(c.b, c.a), c.bFirst) << c.name;
    }
}

TEST_F(ServerListTest, AFreshListFollowsTheRandomWeightsAloneAndAFailureMovesAServerBack) {
    RC::Seam seam;
    seam.random = &WeightSequence;
    RC::SetSeamForTesting(seam);
    g_draw = 0;
    for (const char* url : {"file:///a/", "file:///b/", "file:///c/"}) list->AddServer(url);
    list->SortByScore();
    auto order = list->Snapshot();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].url, "file:///b/");
    EXPECT_EQ(order[1].url, "file:///c/");
    EXPECT_EQ(order[2].url, "file:///a/");
    {
        std::lock_guard<std::recursive_mutex> hold(list->Mutex());
        list->Find("file:///b/")->attempts = 1;
    }
    list->AddCompletion("file:///b/", U::DOWNLOAD_NOT_FOUND, 0);
    // Weights now b 10, c 90, a 50: b's failure term (0.1) keeps it last.
    g_draw = 0;
    list->SortByScore();
    order = list->Snapshot();
    EXPECT_EQ(order[0].url, "file:///c/");
    EXPECT_EQ(order[2].url, "file:///b/");
}

TEST_F(ServerListTest, SampleRingAveragesTheLastTwentySamples) {
    U::SampleRing ring;
    for (int i = 1; i <= 25; ++i) ring.Add(i);
    EXPECT_EQ(ring.count, 25u);
    EXPECT_DOUBLE_EQ(ring.average, (6 + 25) / 2.0);
    U::SampleRing two;
    two.Add(2);
    two.Add(4);
    EXPECT_DOUBLE_EQ(two.average, 3.0);
}

TEST_F(ServerListTest, AddServerKeepsTheNameAndAddsEachAddressWithItsHostAndPort) {
    list->AddServer("http://localhost:8123/cdn/");
    list->AddServer("http://localhost:8123/cdn/");  // present already
    list->AddServer("file:///srv/data/");
    const auto records = list->Snapshot();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].url, "http://127.0.0.1:8123/cdn/");
    EXPECT_EQ(records[0].host, "localhost:8123");
    EXPECT_EQ(records[1].url, "http://localhost:8123/cdn/");
    EXPECT_EQ(records[1].host, "");
    EXPECT_EQ(records[2].url, "file:///srv/data/");
    EXPECT_EQ(records[0].weight, 100);
}

TEST_F(ServerListTest, JoinPutsExactlyOneSlashBetweenServerAndPath) {
    EXPECT_EQ(U::JoinServerUrl("http://a/b/", "/c/d"), "http://a/b/c/d");
    EXPECT_EQ(U::JoinServerUrl("http://a/b", "c"), "http://a/b/c");
    EXPECT_EQ(U::JoinServerUrl("http://a/b/", "c"), "http://a/b/c");
}

TEST_F(ServerListTest, AnAddressRecordSendsTheNameAsHost) {
    HttpServer server;
    server.Script("/x/file", {Ok("data")});
    const std::string port = std::to_string(server.Port());
    list->AddServer("http://localhost:" + port + "/x/");
    g_nextRandom = 7;  // equal weights: the address record stays first
    Caller caller;
    // A second's wait at the test's scale: a slow first answer must not send
    // the name record's request too.
    ASSERT_TRUE(ServerList::Download(list, "file", &caller, 50000));
    ASSERT_TRUE(caller.WaitDone());
    EXPECT_EQ(caller.body, "data");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Host"), "localhost:" + port);
}

TEST_F(ServerListTest, AServerThatFailsAtOnceEndsTheDownloadWithItsStatus) {
    HttpServer first, second;
    Answer missing;
    missing.status = 404;
    first.Script("/f", {missing});
    second.Script("/f", {Ok("second")});
    list->AddServer(first.Url("/"));
    list->AddServer(second.Url("/"));
    Caller caller;
    // A wait of a second at the test's time scale: the 404 must end the
    // download by itself, not race a 20 ms wait on a loaded machine.
    ASSERT_TRUE(ServerList::Download(list, "f", &caller, 50000));
    ASSERT_TRUE(caller.WaitDone());
    EXPECT_EQ(caller.completions, std::vector<DownloadStatus>{U::DOWNLOAD_NOT_FOUND});
    EXPECT_EQ(second.RequestCount("/f"), 0u);
    // The completion is counted on the request thread after it was forwarded.
    for (int i = 0; i < 200 && list->Find(first.Url("/"))->failures == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::recursive_mutex> hold(list->Mutex());
    EXPECT_EQ(list->Find(first.Url("/"))->failures, 1.0);
    EXPECT_EQ(list->Find(first.Url("/"))->attempts, 1.0);
}

TEST_F(ServerListTest, AServerThatFailsBeforeAnsweringIsLeftAtOnceForTheNext) {
    struct Case {
        const char* name;
        bool firstRefuses;   // else it answers 500
        bool secondRefuses;  // else it serves the file
        std::vector<DownloadStatus> completions;
        std::vector<int> statusCodes;
        const char* body;
    } cases[] = {
        {"refused, then served", true, false, {U::DOWNLOAD_SUCCESS}, {200}, "second"},
        {"500, then served", false, false, {U::DOWNLOAD_SUCCESS}, {200}, "second"},
        {"both refuse: the last outcome reaches the caller", true, true, {U::DOWNLOAD_NO_CONNECTION}, {}, ""},
    };
    g_nextRandom = 0;  // every weight 0: the ranking keeps the order of adding
    for (const Case& c : cases) {
        HttpServer first, second;
        Answer failing;
        failing.status = 500;
        first.Script("/f", {failing});
        second.Script("/f", {Ok("second")});
        list->Release();
        list = new ServerList;
        list->AddRef();
        list->AddServer(first.Url("/"));
        list->AddServer(second.Url("/"));
        if (c.firstRefuses) first.Stop();
        if (c.secondRefuses) second.Stop();
        Caller caller;
        const auto start = std::chrono::steady_clock::now();
        // A wait of 50 s, a second under the seam: only a fast move beats it.
        ASSERT_TRUE(ServerList::Download(list, "f", &caller, 50000)) << c.name;
        ASSERT_TRUE(caller.WaitDone()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << c.name;
        EXPECT_EQ(caller.completions, c.completions) << c.name;
        EXPECT_EQ(caller.statusCodes, c.statusCodes) << c.name;
        EXPECT_EQ(caller.body, c.body) << c.name;
        // The first server's failure is counted on the request thread.
        for (int i = 0; i < 200 && list->Find(first.Url("/"))->failures == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::recursive_mutex> hold(list->Mutex());
        EXPECT_EQ(list->Find(first.Url("/"))->failures, 1.0) << c.name;
        EXPECT_EQ(list->Find(first.Url("/"))->timeouts, 0.0) << c.name;
        EXPECT_EQ(list->Find(second.Url("/"))->attempts, 1.0) << c.name;
    }
}

TEST_F(ServerListTest, ASilentServerIsLeftAfterTheWaitAndItsLateDataRefused) {
    HttpServer silent(HttpServer::Mode::Raw), answering;
    Answer late = Ok("late");
    // Late enough that a loaded machine still tells "left after the wait"
    // from "waited for the answer".
    late.delay = std::chrono::milliseconds(500);
    silent.Script("/f", {late});
    answering.Script("/f", {Ok("fresh")});
    list->AddServer(silent.Url("/"));
    list->AddServer(answering.Url("/"));
    Caller caller;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ServerList::Download(list, "f", &caller, 1000));  // 20 ms under the seam
    ASSERT_TRUE(caller.WaitDone());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(caller.body, "fresh");
    EXPECT_EQ(caller.completions.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(550));  // the late answer arrives
    EXPECT_EQ(caller.body, "fresh");
    std::lock_guard<std::recursive_mutex> hold(list->Mutex());
    EXPECT_EQ(list->Find(silent.Url("/"))->timeouts, 1.0);
    EXPECT_EQ(list->Find(answering.Url("/"))->timeouts, 0.0);
}

// An asynchronous caller is back as soon as the first attempt is under
// way, not once the first server has answered: here the first server
// answers only after Download has returned, well inside the wait, and
// the download is its, with no time-out counted and nothing asked of the
// second. (A caller that waited for the answer would wait out the fail-
// over and get the second server's.)
TEST_F(ServerListTest, AnAsynchronousDownloadIsBackBeforeTheFirstServerAnswers) {
    g_nextRandom = 0;  // every weight 0: the ranking keeps the order of adding
    HttpServer first(HttpServer::Mode::Raw), second;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    first.SetResponder("/f", [&](const Standins::LoggedRequest&, Answer) {
        std::unique_lock<std::mutex> hold(gate);
        opened.wait(hold, [&] { return open; });
        return Ok("first");
    });
    second.Script("/f", {Ok("second")});
    list->AddServer(first.Url("/"));
    list->AddServer(second.Url("/"));
    Caller caller;
    // 5 s under the seam.
    ASSERT_TRUE(ServerList::Download(list, "f", &caller, 250000));
    {
        std::lock_guard<std::mutex> hold(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(caller.WaitDone());
    EXPECT_EQ(caller.body, "first");
    EXPECT_EQ(caller.completions, std::vector<DownloadStatus>{U::DOWNLOAD_SUCCESS});
    EXPECT_EQ(second.RequestCount("/f"), 0u);
    std::lock_guard<std::recursive_mutex> hold(list->Mutex());
    EXPECT_EQ(list->Find(first.Url("/"))->timeouts, 0.0);
}

// Every server refuses at once, so the attempts of one download settle on
// the request threads one right after the other while the walk moves on:
// none of them may be lost between those threads and the watching one.
// (Under load this lost a download in a few hundred; the bound only ends
// a broken run.)
TEST_F(ServerListTest, EveryAsynchronousDownloadOverRefusingServersEnds) {
    Testing::RefusedPort ports[3];
    constexpr int kDownloads = 2000;
    for (int i = 0; i < kDownloads; ++i) {
        auto* fresh = new ServerList;
        fresh->AddRef();
        for (const Testing::RefusedPort& port : ports) fresh->AddServer(port.Url());
        Caller caller;
        // 20 s under the seam: only the fail-over at each refusal moves on.
        ASSERT_TRUE(ServerList::Download(fresh, "f", &caller, 1000000)) << "download " << i;
        fresh->Release();
        ASSERT_TRUE(caller.WaitDone(std::chrono::seconds(30))) << "download " << i << " of " << kDownloads
                                                                << " never ended";
        EXPECT_EQ(caller.completions, std::vector<DownloadStatus>{U::DOWNLOAD_NO_CONNECTION}) << "download " << i;
    }
}

TEST_F(ServerListTest, AFullUrlOrAnEmptyListIsRequestedDirectly) {
    HttpServer server;
    server.Script("/direct", {Ok("d")});
    list->AddServer("http://127.0.0.1:9/unused/");
    for (ServerList* over : {list, static_cast<ServerList*>(nullptr)}) {
        Caller caller;
        std::string url = server.Url("/direct");
        url.replace(0, 4, "HTTP");
        ASSERT_TRUE(ServerList::Download(over, url, &caller, 1000));
        ASSERT_TRUE(caller.WaitDone());
        EXPECT_EQ(caller.body, "d");
    }
    std::lock_guard<std::recursive_mutex> hold(list->Mutex());
    for (const ServerRecord& record : list->Snapshot()) EXPECT_EQ(record.attempts, 0.0);
}

TEST_F(ServerListTest, DownloadAvoidingStartsAtAServerNotTriedYet) {
    HttpServer a, b;
    a.Script("/f", {Ok("a")});
    b.Script("/f", {Ok("b")});
    list->AddServer(a.Url("/"));
    list->AddServer(b.Url("/"));
    std::set<std::string> tried;
    std::string first;
    for (int round = 0; round < 3; ++round) {
        Caller caller;
        // A fail-over wait far above any answer time: on a loaded machine a
        // 1 s wait let a slow first answer fail over and spend a fourth request.
        ASSERT_TRUE(ServerList::DownloadAvoiding(list, "f", &caller, &tried, 30000));
        ASSERT_TRUE(caller.WaitDone());
        if (round == 0) first = caller.body;
        if (round == 1) {
            EXPECT_NE(caller.body, first);
        }
    }
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_EQ(a.RequestCount("/f") + b.RequestCount("/f"), 3u);
}

// Both walks count a time-out in one way: a server left with nothing
// heard counts one, and so does one whose request could not even start
// (the asynchronous walk used to pass it over uncounted); a server left
// for a quit counts none.
TEST_F(ServerListTest, BothWalksCountATimeOutAlike) {
    g_nextRandom = 0;  // every weight 0: the ranking keeps the order of adding
    struct Case {
        const char* name;
        bool quit;  // asked once the silent server has the request
        double silentTimeouts, unstartableTimeouts;
    } cases[] = {
        {"left after the wait", false, 1.0, 1.0},
        {"left for a quit", true, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        for (const bool synchronous : {false, true}) {
            const std::string name = std::string(c.name) + (synchronous ? ", synchronous" : ", asynchronous");
            const std::string unstartable = "ftp://127.0.0.1/";  // a request that cannot start
            SilentFirst download({unstartable});
            Caller& caller = download.CallerOf(synchronous);
            // 20 ms under the seam; 20 s for the quit's row, which never waits it out.
            std::thread walk([&] {
                EXPECT_TRUE(ServerList::Download(download.list, "f", &caller, c.quit ? 1000000 : 1000)) << name;
            });
            if (c.quit) {
                download.AwaitAsked();
                download.quit.flag = true;
            }
            walk.join();
            ASSERT_TRUE(caller.WaitDone()) << name;
            EXPECT_EQ(caller.body, c.quit ? "" : "fresh") << name;
            std::lock_guard<std::recursive_mutex> hold(download.list->Mutex());
            EXPECT_EQ(download.list->Find(download.silent.Url("/"))->timeouts, c.silentTimeouts) << name;
            EXPECT_EQ(download.list->Find(unstartable)->timeouts, c.unstartableTimeouts) << name;
        }
    }
}

// A quit ends every kind of wait of a download at once, not at the next
// look at the flag: the fail-over waits of both walks, and a request to a
// silent server on the request threads or on the caller's thread.
TEST_F(ServerListTest, AQuitEndsEveryWaitOfADownloadAtOnce) {
    g_nextRandom = 0;
    struct Case {
        const char* name;
        bool synchronous;
        bool failover;  // a second server waits behind the silent one
    } cases[] = {
        {"asynchronous fail-over walk", false, true},
        {"synchronous fail-over walk", true, true},
        {"asynchronous request", false, false},
        {"synchronous request", true, false},
    };
    for (const Case& c : cases) {
        SilentFirst download({}, !c.failover);
        Caller& caller = download.CallerOf(c.synchronous);
        caller.timeoutMs = 60000;  // no request time-out ends it first
        std::chrono::steady_clock::time_point ended;
        std::thread walk([&] {
            // 20 s of fail-over under the seam.
            EXPECT_TRUE(ServerList::Download(download.list, "f", &caller, 1000000)) << c.name;
            EXPECT_TRUE(caller.WaitDone()) << c.name;
            ended = std::chrono::steady_clock::now();
        });
        download.AwaitAsked();
        download.quit.flag = true;
        const auto quitAt = std::chrono::steady_clock::now();
        walk.join();
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 50) << c.name;
        EXPECT_EQ(caller.completions, std::vector<DownloadStatus>{U::DOWNLOAD_CANCELLED}) << c.name;
        EXPECT_EQ(download.answering.RequestCount("/f"), 0u) << c.name;
    }
}

TEST_F(ServerListTest, StripServerAndClear) {
    list->AddServer("file:///srv/a/");
    EXPECT_EQ(list->StripServer("file:///srv/a/x/y"), "x/y");
    EXPECT_EQ(list->StripServer("file:///other/x"), "file:///other/x");
    list->RaiseMaximum(10);
    list->Clear();
    EXPECT_TRUE(list->IsEmpty());
    EXPECT_EQ(list->BestThroughput(), 0.0);
}

}  // namespace
