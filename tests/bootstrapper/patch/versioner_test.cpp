// Version queries against the patch-service stand-in: the request bytes,
// the answers read from the reply, the retries and what ten failures give.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/patch/versioner.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "core/util/run_control.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tools/standins/patch_service.h"

namespace {

using Bootstrapper::BootstrapperException;
using Bootstrapper::PatchQueryHooks;
using Bootstrapper::Versioner;
using Failure = Standins::PatchService::Failure;

struct ErrorReport {
    int32_t type;
    std::string message;
    std::string information;
};

// Keeps the error reports in order of arrival; the null base takes whatever else the query
// reports.
class RecordingReporter : public Bootstrapper::NullAnalyticsReporter {
public:
    void ReportError(int32_t type, const std::string& message, const std::string& information) override {
        errors.push_back({type, message, information});
    }
    std::vector<ErrorReport> errors;
};

// The start values are ones that no scripted record contains. An output still at "unset" or -7
// after the call was therefore never written, which a default of empty or 0 could not show.
struct QueryResult {
    std::string setupUrl = "unset";
    int32_t setupBuild = -7;
    std::string agentUrl = "unset";
    int32_t agentBuild = -7;
    int32_t code = 0;  // the exception's code, 0 for none
};

class VersionerTest : public ::testing::Test {
protected:
    // The short idle time-out lets a stalled attempt end soon, and the 1 ms pause keeps ten
    // attempts quick. The hooks point at the fixture's own reporter, so they must not outlive the
    // test.
    PatchQueryHooks Hooks() {
        PatchQueryHooks hooks;
        hooks.timeoutMs = 150;
        hooks.retryPauseMs = 1;
        hooks.reporter = &reporter_;
        return hooks;
    }
    // Turns a BootstrapperException into r.code, so that a test can check the failure and the
    // outputs together; any other exception escapes and fails the test. The hooks are taken by
    // value, so a caller's own copy stays usable after the call.
    QueryResult Query(const std::string& url, PatchQueryHooks hooks) {
        QueryResult r;
        Versioner versioner(url, std::move(hooks), "VCVR");
        try {
            versioner.Query(&r.setupUrl, &r.setupBuild, &r.agentUrl, &r.agentBuild);
        } catch (const BootstrapperException& e) {
            r.code = e.code;
        }
        return r;
    }
    // The positions matter: the product's URL is read at index 0 and its build at 3, the agent's
    // build at 4 and its URL at 5. The single letters only fill the places between. The cdn record
    // is asked for, but its value reaches none of the four outputs.
    void ScriptCurrent() {
        patch_.SetRecord("VCVR", "Mac", {"http://cdn/setup.mfil", "x", "y", "2300"});
        patch_.SetRecord("Agnt", "Mac", {"a", "b", "c", "d", "4100", "http://cdn/agent.mfil"});
        patch_.SetRecord("Agnt", "cdn", {"ignored"});
    }

    Standins::PatchService patch_;
    RecordingReporter reporter_;
};

TEST_F(VersionerTest, RequestBytesAndAnswers) {
    ScriptCurrent();
    const QueryResult r = Query(patch_.Url(), Hooks());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.setupUrl, "http://cdn/setup.mfil");
    EXPECT_EQ(r.setupBuild, 2300);
    EXPECT_EQ(r.agentUrl, "http://cdn/agent.mfil");
    EXPECT_EQ(r.agentBuild, 4100);

    const auto requests = patch_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/html");
    // The bytes are compared whole, so the order of records and attributes counts too. cdn stands
    // before Mac here although VersionRecord sorts 'M' before 'c', so the request does not follow
    // the sort order.
    EXPECT_EQ(requests[0].body,
              "<version program=\"CLNT\">"
              "<record program=\"Agnt\" component=\"cdn\" version=\"1\" />"
              "<record program=\"Agnt\" component=\"Mac\" version=\"1\" />"
              "<record program=\"VCVR\" component=\"Mac\" version=\"1\" />"
              "</version>\r\n");  // the URL module ends every POST body with CRLF
    EXPECT_TRUE(reporter_.errors.empty());
    EXPECT_EQ(Standins::PatchService::QueriedRecords(requests[0]),
              (std::vector<std::vector<std::string>>{{"Agnt", "cdn", "1"}, {"Agnt", "Mac", "1"}, {"VCVR", "Mac", "1"}}));
}

TEST_F(VersionerTest, EntitySplitValuesKeepEveryPiece) {
    patch_.SetRecord("VCVR", "Mac", {"http://cdn/setup.mfil?a=1&b=2", "x", "y", "2301"});
    // An '&' travels in XML as an entity, where the parser may hand over the text in pieces.
    // Keeping only the first or the last piece would cut the URL at "a=1".
    patch_.SetEntitySplit(true);
    const QueryResult r = Query(patch_.Url(), Hooks());
    EXPECT_EQ(r.setupUrl, "http://cdn/setup.mfil?a=1&b=2");
    EXPECT_EQ(r.setupBuild, 2301);
}

TEST_F(VersionerTest, MissingRecordsAndShortListsLeaveOutputs) {
    patch_.SetRecord("Agnt", "Mac", {"a", "b", "c", "d", "4100"});  // no manifest URL
    BootstrapperTesting::LogCapture log;
    const QueryResult r = Query(patch_.Url(), Hooks());
    // Five values end at index 4 and the agent's URL is read at index 5, hence "5 > 4". The build
    // at index 4 is still delivered, so a short list costs only the value it lacks.
    EXPECT_TRUE(log.Has("Versioner called GetString with index out of range: 5 > 4"));
    ASSERT_EQ(patch_.Requests().size(), 1u);
    std::string reply = patch_.ReplyFor(Standins::PatchService::QueriedRecords(patch_.Requests()[0]));
    reply.erase(std::remove(reply.begin(), reply.end(), '\n'), reply.end());
    EXPECT_TRUE(log.Has("Version query response: " + reply));  // one line, line feeds removed
    EXPECT_TRUE(log.Has("Post to patch service succeeded after 1 attempts. url=" + patch_.Url() + " status=0"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.agentBuild, 4100);
    EXPECT_EQ(r.agentUrl, "unset");
    EXPECT_EQ(r.setupUrl, "unset");  // the product was not answered
    EXPECT_EQ(r.setupBuild, -7);
}

TEST_F(VersionerTest, MalformedReplyIsSuccessWithoutAnswers) {
    ScriptCurrent();
    // Only one failure is scripted. A second attempt would get the good records and fill the
    // outputs, so "unset" also shows that there was none.
    patch_.ScriptFailures({Failure::MalformedBody});
    const QueryResult r = Query(patch_.Url(), Hooks());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.setupUrl, "unset");
    EXPECT_EQ(r.agentUrl, "unset");
    EXPECT_EQ(patch_.Requests().size(), 1u);  // not retried
}

TEST_F(VersionerTest, FailedAttemptsAreRetried) {
    ScriptCurrent();
    // Each attempt uses up one scripted failure, so the fourth is the first to be answered.
    patch_.ScriptFailures({Failure::Status500, Failure::Stall, Failure::Status500});
    std::vector<int> retries;
    PatchQueryHooks hooks = Hooks();
    // The hook receives the number of the attempt about to start. The first attempt is not
    // announced, so four attempts give 2, 3, 4.
    hooks.beforeRetry = [&](int attempt) { retries.push_back(attempt); };
    const QueryResult r = Query(patch_.Url(), hooks);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.agentBuild, 4100);
    EXPECT_EQ(patch_.Requests().size(), 4u);
    EXPECT_EQ(retries, (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(reporter_.errors.empty());
}

TEST_F(VersionerTest, TenFailuresReportOnceAndThrow) {
    struct Case {
        const char* name;
        Failure failure;
        const char* message;
        int32_t code;
    } cases[] = {
        {"500", Failure::Status500, "http_patch_status_500", 40},
        {"404", Failure::Status404, "http_patch_status_404", 41},
        {"stall", Failure::Stall, "http_patch_status_-1", 40},
    };
    for (const Case& c : cases) {
        // A service of its own for each case keeps stalled connections and recorded requests from
        // carrying over into the next one.
        Standins::PatchService patch;
        patch.ScriptFailures(std::vector<Failure>(10, c.failure));
        reporter_.errors.clear();
        // Starts at 1 for the first attempt, which the hook does not see; nine retries then make
        // ten.
        int attempts = 1;
        PatchQueryHooks hooks = Hooks();
        hooks.beforeRetry = [&](int) { ++attempts; };
        const QueryResult r = Query(patch.Url(), hooks);
        EXPECT_EQ(r.code, c.code) << c.name;
        // Stalled answers hold the stand-in's workers, so count on our side.
        EXPECT_EQ(attempts, 10) << c.name;
        ASSERT_EQ(reporter_.errors.size(), 1u) << c.name;
        EXPECT_EQ(reporter_.errors[0].type, Bootstrapper::kInvisibleErrorReport);
        EXPECT_EQ(reporter_.errors[0].message, c.message) << c.name;
        EXPECT_EQ(reporter_.errors[0].information, patch.Url());
    }
}

TEST_F(VersionerTest, RefusedConnectionIsUnreachable) {
    const std::string url = Standins::PatchService::RefusedUrl();
    // Counts the retries alone, starting from 0, so ten attempts show as 9.
    int attempts = 0;
    PatchQueryHooks hooks = Hooks();
    hooks.beforeRetry = [&](int) { ++attempts; };
    const QueryResult r = Query(url, hooks);
    EXPECT_EQ(r.code, 40);
    EXPECT_EQ(attempts, 9);
    ASSERT_EQ(reporter_.errors.size(), 1u);
    // With position 0, rfind can match only at the very start, which makes this a prefix test. The
    // error number after the prefix is left open.
    EXPECT_EQ(reporter_.errors[0].message.rfind("http_patch_error_", 0), 0u) << reporter_.errors[0].message;
}

// The seam's clock moves only when the query sleeps.
std::atomic<uint64_t> g_seamNowNs{0};
std::vector<uint32_t> g_sleeps;
uint64_t SeamNow() { return g_seamNowNs.load(); }
// Moves the clock instead of waiting. The factor turns milliseconds into nanoseconds, and widening
// to 64 bits comes first because a 32-bit product would overflow from 4295 ms on.
void SeamSleep(uint32_t ms) {
    g_sleeps.push_back(ms);
    g_seamNowNs += uint64_t{ms} * 1000000;
}

TEST_F(VersionerTest, AttemptsAgainstARefusedPortArePausedApartWithinTheQuerysBound) {
    struct Case {
        uint32_t queryBoundMs;
        std::vector<uint32_t> pauses;
    };
    // Pauses double from 500 ms and stay at 4000. Under a bound of 10000 the first four add up to
    // 7500; a fifth would end at 11500, so the query gives up after its fifth attempt. The nine
    // pauses of the first case add up to 27500.
    const Case cases[] = {
        {Bootstrapper::kPatchQueryBoundMs, {500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000}},
        // The next pause would reach the bound: no attempt after it.
        {10000, {500, 1000, 2000, 4000}},
    };
    Valdrex::RunControl::Seam seam;
    seam.nowNs = &SeamNow;
    seam.sleepMs = &SeamSleep;
    Valdrex::RunControl::SetSeamForTesting(seam);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queryBoundMs);
        g_sleeps.clear();
        reporter_.errors.clear();
        // Default hooks on purpose: the 1 ms pause set by Hooks() would replace the pauses under
        // test.
        PatchQueryHooks hooks;
        hooks.reporter = &reporter_;
        hooks.queryBoundMs = c.queryBoundMs;
        const QueryResult r = Query(Standins::PatchService::RefusedUrl(), hooks);
        EXPECT_EQ(r.code, 40);
        EXPECT_EQ(g_sleeps, c.pauses);
        EXPECT_EQ(reporter_.errors.size(), 1u);
    }
    // Left in place, the seam would give later tests a clock that stands still between sleeps.
    Valdrex::RunControl::ResetSeamForTesting();
}

TEST_F(VersionerTest, AServiceThatTricklesItsAnswerEndsEachAttemptOnItsBound) {
    // A byte every 50 ms never trips the idle time-out, and the answer
    // would take seconds per attempt.
    Standins::PatchService trickling(Standins::HttpServer::Mode::Raw);
    trickling.SetRecord("VCVR", "Mac", {"http://cdn/setup.mfil", "x", "y", "2300"});
    trickling.SetTrickleEvery(std::chrono::milliseconds(50));
    trickling.ScriptFailures(std::vector<Failure>(10, Failure::Trickle));
    PatchQueryHooks hooks = Hooks();
    // Ten attempts of 100 ms would take about a second, so the query's bound of 400 ms runs out
    // before the attempts do.
    hooks.attemptBoundMs = 100;
    hooks.queryBoundMs = 400;
    const auto start = std::chrono::steady_clock::now();
    const QueryResult r = Query(trickling.Url(), hooks);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 40);
    EXPECT_EQ(r.setupUrl, "unset");
    ASSERT_EQ(reporter_.errors.size(), 1u);
    EXPECT_EQ(reporter_.errors[0].message, "http_patch_status_-1");  // timed out
    // Two requests prove that an attempt cut off by its bound is followed by another. The exact
    // count depends on how fast the machine is.
    EXPECT_GE(trickling.Requests().size(), 2u);
    // The query's bound and a cancellation slice per attempt, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(hooks.queryBoundMs) + std::chrono::seconds(3));
}

TEST_F(VersionerTest, UrlThatMakesNoRequestIsUnreachable) {
    for (const char* url : {"", "ftp://127.0.0.1/patch", "not a url"}) {
        reporter_.errors.clear();
        const QueryResult r = Query(url, Hooks());
        EXPECT_EQ(r.code, 40) << url;
        ASSERT_EQ(reporter_.errors.size(), 1u) << url;
        EXPECT_EQ(reporter_.errors[0].message, "http_patch_error_1") << url;
    }
}

TEST_F(VersionerTest, QuittingStopsTheRetries) {
    patch_.ScriptFailures(std::vector<Failure>(10, Failure::Status500));
    PatchQueryHooks hooks = Hooks();
    // Turns true once the service has seen its second request, so the third attempt must not start
    // although eight failures are still scripted.
    hooks.stop = [this] { return patch_.Requests().size() >= 2; };
    const QueryResult r = Query(patch_.Url(), hooks);
    // The user's quit: no failure, no report, no answers.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(reporter_.errors.empty());
    EXPECT_EQ(r.setupUrl, "unset");
    EXPECT_EQ(r.agentBuild, -7);
    EXPECT_EQ(patch_.Requests().size(), 2u);
}

TEST_F(VersionerTest, QuittingEndsAnAttemptToASilentService) {
    // Accepts the connection and never answers: each attempt would wait out
    // its minute-long idle time-out.
    patch_.ScriptFailures(std::vector<Failure>(10, Failure::Stall));
    // RunControl holds a pointer to this local flag, so it must be withdrawn before the test
    // returns.
    Valdrex::RunControl::QuitFlag quit;
    Valdrex::RunControl::SetQuitFlag(&quit);
    PatchQueryHooks hooks = Hooks();
    // With a time-out of a minute, the two-second limit can be met only if the quit breaks into
    // the waiting attempt.
    hooks.timeoutMs = 60000;
    hooks.stop = [] { return Valdrex::RunControl::QuitRequested(); };
    // The delay gives the request time to go out, so the quit arrives while the query is waiting
    // for its answer.
    std::thread user([&quit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        quit.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const QueryResult r = Query(patch_.Url(), hooks);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread writes to quit, so it has to finish before that variable goes away.
    user.join();
    Valdrex::RunControl::SetQuitFlag(nullptr);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(reporter_.errors.empty());
    EXPECT_EQ(r.setupBuild, -7);
    EXPECT_EQ(patch_.Requests().size(), 1u);
}

}  // namespace
