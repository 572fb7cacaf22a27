// Each report end to end: built by the static operations, sent by the
// "Analytics" worker, decoded by the intake and pixel stand-ins, and
// compared field by field with what the report holds.
#include "analytics/manager/analytics_manager.h"
#include "analytics/report/scoped_benchmark.h"
#include "analytics/report/session_text.h"
#include "tests/analytics/report/report_fixture.h"

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include <chrono>
#include <limits>
#include <thread>

namespace {

using hcq::analytics::AnalyticsManager;
using analyticstest::Received;
using Fields = std::map<std::string, std::string>;

// Takes the base by value, so a shared set of expected fields stays unchanged; where both hold a
// name, the value from the second map wins.
Fields With(Fields base, const Fields& more) {
    for (const auto& [name, value] : more) base[name] = value;
    return base;
}

class ReportsTest : public analyticstest::ReportFixture {};

TEST_F(ReportsTest, StartAndStopSendSessionReports) {
    StartManager();
    AnalyticsManager::Start("deDE", "77", true, true, "CDH");
    AnalyticsManager::Stop();
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 2u);
    // The start and stop reports carry the same session fields and differ only in the step, so the
    // expected map is built once.
    const Fields session = With(Common("77"), {{"uuid", "0F3C-UUID"},
                                               {"game_uid", "CDH"},
                                               {"game_locale", "deDE"},
                                               {"bootstrapper_version", "2254"},
                                               {"is_igr_mode", "true"}});
    EXPECT_EQ(reports[0].type, "HCY.BI.BootstrapperSession");
    EXPECT_EQ(reports[0].fields, With(session, {{"step", "setup-start"}}));
    EXPECT_EQ(reports[1].fields, With(session, {{"step", "setup-stop"}}));

    const auto hits = pixel.Hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].Parameter("utmp"), "/APP/bootstrapper/setup-start/");
    // The region for deDE is EU; it is put in lower case in front of the site domain from the
    // settings.
    EXPECT_EQ(hits[0].Parameter("utmhn"), "eu.example.org");
    EXPECT_EQ(hits[0].Parameter("utmul"), "deDE");
    EXPECT_EQ(hits[0].Parameter("utmhid"), "77");
    EXPECT_EQ(hits[0].Parameter("utmac"), "UA-TEST-1");
    // Groups 8 and 9 hold the name and the value of the version under the same index, 3. Event
    // hits put their own group 5 in front of this same text, as the error tests below show.
    EXPECT_EQ(hits[0].Parameter("utme"), "8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)");
    EXPECT_EQ(hits[1].Parameter("utmp"), "/APP/bootstrapper/setup-stop/");
    // The seed is the low 32 bits of FNV-1a 64 of "seedBase", 316726182236752857.
    boost::random::rand48 engine(static_cast<uint32_t>(316726182236752857ull));
    // The distribution covers the whole 64-bit range, which is more than one draw of the engine
    // yields, so engine and distribution must both match the sender's. The value holds for the
    // first hit only: it is the first number taken from a freshly seeded engine.
    boost::random::uniform_int_distribution<uint64_t> all(0, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(hits[0].Parameter("utmn"), std::to_string(all(engine)));

    // What both sinks put on the wire besides their bodies.
    const auto posts = intake.Requests();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].Header("ir-exchange"), "BIAPI");
    EXPECT_EQ(posts[0].Header("irrh-x-proto-message-type"), "HCY.BI.BootstrapperSession");
    EXPECT_EQ(posts[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(posts[0].Header("User-Agent"), "Bootstrapper/1.10.2.2254");
    const auto gets = pixel.Requests();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].method, "GET");
    EXPECT_EQ(gets[0].path, "/__utm.gif");
    // A page view has no body, so it has no content type, and the intake's routing header must not
    // appear on it either.
    EXPECT_EQ(gets[0].HeaderCount("Content-Type"), 0u);
    EXPECT_EQ(gets[0].HeaderCount("ir-exchange"), 0u);
    EXPECT_EQ(gets[0].Header("User-Agent"), "Bootstrapper/1.10.2.2254");
}

TEST_F(ReportsTest, LauncherStartAndExitPage) {
    StartManager();
    // The fourth argument false means the launcher and not the setup. It selects the
    // "launcher-start" step here and the "launcher" suffix of the exit page below.
    AnalyticsManager::Start("enUS", "5", false, false, "abc");
    AnalyticsManager::ReportExit("shutdown");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 1u);  // the exit is a page view only
    EXPECT_EQ(reports[0].fields.at("step"), "launcher-start");
    const auto hits = pixel.Hits();
    ASSERT_EQ(hits.size(), 2u);
    // The last path segment joins the game uid, the locale and the launcher word from Start, so
    // the exit page depends on Start having run first.
    EXPECT_EQ(hits[1].Parameter("utmp"), "/APP/bootstrapper/exit/shutdown/abc_enUS_launcher/");
    // A page view sends no hit type; error hits send "event" here.
    EXPECT_EQ(hits[1].Parameter("utmt"), "");
}

TEST_F(ReportsTest, InstallReportWithoutAgentVersions) {
    StartManager();
    AnalyticsManager::Start("enUS", "9", false, true, "CDH");
    // A version of -1 means not known and its field is left out, while 0 is a value and is sent.
    // The second call, with 2240 and 0, therefore carries both version fields.
    AnalyticsManager::ReportInstall("install-agent", "/install/agent/", -1, -1);
    AnalyticsManager::ReportInstall("install-agent", "/install/agent/", 2240, 0);
    // This error names no step itself. It carries "install-agent" because the install report made
    // that the current step.
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_INVISIBLE, "late", "");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[1].type, "HCY.BI.BootstrapperInstallReport");
    EXPECT_EQ(reports[1].fields, With(Common("9"), {{"step", "install-agent"}, {"is_bootstapper_setup", "true"}}));
    EXPECT_EQ(reports[2].fields, With(Common("9"), {{"step", "install-agent"},
                                                   {"is_bootstapper_setup", "true"},
                                                   {"retail_agent_version", "2240"},
                                                   {"beta_agent_version", "0"}}));
    EXPECT_EQ(reports[3].fields.at("step"), "install-agent");
    // Hit 0 is the page view from Start, so the first install call is hit 1; its page is the given
    // path behind the common prefix.
    EXPECT_EQ(pixel.Hits().at(1).Parameter("utmp"), "/APP/bootstrapper/install/agent/");
}

TEST_F(ReportsTest, SelfPatchMakesSelfupdateTheStep) {
    StartManager();
    AnalyticsManager::Start("enUS", "9", false, true, "CDH");
    // Sends the running version, 2254, as the old one next to the given new one, and also moves
    // the current step to "selfupdate", which the error after it picks up.
    AnalyticsManager::ReportSelfPatch("http://cdn.test/setup.mfil", 2260);
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_IMPRESSION, "Boom", "");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].type, "HCY.BI.BootstrapperSelfPatch");
    EXPECT_EQ(reports[1].fields,
              With(Common("9"), {{"mfil_url", "http://cdn.test/setup.mfil"}, {"old_version", "2254"}, {"new_version", "2260"}}));
    EXPECT_EQ(reports[2].fields.at("step"), "selfupdate");
    const auto hits = pixel.Hits();
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[1].Parameter("utmp"), "/APP/bootstrapper/selfupdate/");
    EXPECT_EQ(hits[2].Parameter("utmt"), "event");
    EXPECT_EQ(hits[2].Parameter("utme"),
              "5(bootstrapper error-impression*Boom)8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)");
}

TEST_F(ReportsTest, ErrorReportsByTextAndByCode) {
    StartManager();
    AnalyticsManager::Start("enUS", "9", false, true, "CDH");
    // The state is kept and added to the error reports that follow, so it has to be set before
    // them.
    AnalyticsManager::SetBootstrapperState("STATE_UPDATE_AGENT");
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_CLICK_THROUGH, "Disk full", "/opt/x");
    // An empty message drops the whole report even though a context is given, so five calls
    // including Start leave four reports.
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_INVISIBLE, "", "not sent");
    // Codes become text through the report services: 50 is 0x32 and gives VDXHLCBTS00000032, and
    // the agent's 1008 is 0x3F0 and gives VDXHLCAGT000003F0.
    AnalyticsManager::ReportErrorCode(hcq::analytics::ERROR_TYPE_INVISIBLE, 50, "extract");
    AnalyticsManager::ReportAgentErrorCode(hcq::analytics::ERROR_TYPE_IMPRESSION, 1008, "");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 4u);
    const Fields error = With(Common("9"), {{"step", "setup-start"},
                                           {"bootstrapper_version", "2254"},
                                           {"bootstrapper_state", "STATE_UPDATE_AGENT"}});
    EXPECT_EQ(reports[1].type, "HCY.BI.BootstrapperError");
    EXPECT_EQ(reports[1].fields, With(error, {{"error_type", "bootstrapper error-click-through"},
                                              {"error_message", "Disk full"},
                                              {"context", "/opt/x"}}));
    EXPECT_EQ(reports[2].fields, With(error, {{"error_type", "bootstrapper error-invisible"},
                                              {"error_message", "VDXHLCBTS00000032"},
                                              {"context", "extract"}}));
    // An empty context is still sent to the intake as an empty field, unlike the pixel hit, which
    // leaves the part out.
    EXPECT_EQ(reports[3].fields, With(error, {{"error_type", "bootstrapper error-impression"},
                                              {"error_message", "VDXHLCAGT000003F0"},
                                              {"context", ""}}));
    const auto hits = pixel.Hits();
    // One hit for each of the four reports: once Start has run, an invisible error reaches the
    // pixel as well.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[1].Parameter("utme"),
              "5(bootstrapper error-click-through*Disk full*/opt/x)8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)");
}

TEST_F(ReportsTest, BenchmarksTimeFromTheFirstStartAndSurviveTheTickWrap) {
    StartManager();
    AnalyticsManager::Start("enUS", "9", false, false, "CDH");
    tick = 1000;
    AnalyticsManager::StartBenchmark("Startup");
    tick = 1200;
    AnalyticsManager::StartBenchmark("Startup");  // keeps the first start
    tick = 1500;
    // Timed from the first start: 1500 - 1000 = 500. Had the second start replaced the first, the
    // duration would be 300.
    AnalyticsManager::StopBenchmark("Startup");
    AnalyticsManager::StopBenchmark("Startup");   // no longer timed: nothing
    tick = 0x1FFFFFFF0ull;                         // low 32 bits 0xFFFFFFF0
    AnalyticsManager::StartBenchmark("Bootstrapper");
    // In 32 bits, 0x10 - 0xFFFFFFF0 wraps round to 0x20, which is 32 ticks; the full 64-bit ticks
    // differ by the same amount.
    tick = 0x200000010ull;                         // wrapped to 0x10
    AnalyticsManager::StopBenchmark("Bootstrapper");
    AnalyticsManager::StartBenchmark("Cancelled");
    AnalyticsManager::CancelBenchmark("Cancelled");
    AnalyticsManager::StopBenchmark("Cancelled");
    {
        // Starts at tick 0x200000010 and stops when the block ends, at 0x200000019, which gives a
        // duration of 9. The tick has to move inside the block to be counted.
        Bootstrapper::Analytics::ScopedBenchmark scoped("STATE_EXITING");
        tick = 0x200000019ull;
    }
    {
        Bootstrapper::Analytics::ScopedBenchmark scoped("Dropped");
        // Once cancelled, the end of the scope reports nothing.
        scoped.Cancel();
    }
    const std::vector<Received> reports = ReceivedReports();
    // The start report and three benchmarks. The repeated stop and the two cancelled timings add
    // none.
    ASSERT_EQ(reports.size(), 4u);
    const Fields benchmark = With(Common("9"), {{"is_bootstrapper_setup", "false"}});
    EXPECT_EQ(reports[1].type, "HCY.BI.BootstrapperBenchmark");
    EXPECT_EQ(reports[1].fields, With(benchmark, {{"name", "Startup"}, {"duration", "500"}}));
    EXPECT_EQ(reports[2].fields, With(benchmark, {{"name", "Bootstrapper"}, {"duration", "32"}}));
    EXPECT_EQ(reports[3].fields, With(benchmark, {{"name", "STATE_EXITING"}, {"duration", "9"}}));
    EXPECT_EQ(pixel.Hits().size(), 1u);  // benchmarks go to the intake only
}

TEST_F(ReportsTest, ReportBeforeStartCarriesTheUnsetSession) {
    StartManager();
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_INVISIBLE, "early", "");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 1u);
    // Without Start the session is 2^32 - 1, which is not the 2^64 - 1 sent for text that cannot
    // be read, so the two cases can be told apart at the intake.
    EXPECT_EQ(reports[0].fields.at("session_id"), "4294967295");
    EXPECT_EQ(reports[0].fields.at("step"), "Unknown");
    // Before Start the report goes to the intake alone.
    EXPECT_TRUE(pixel.Hits().empty());
}

TEST_F(ReportsTest, UnreadableSessionTextSendsAllOnes) {
    StartManager();
    // "none" holds no digits, so the session becomes 2^64 - 1, and the intake and the pixel are
    // both given that same number.
    AnalyticsManager::Start("enUS", "none", false, true, "CDH");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fields.at("session_id"), "18446744073709551615");
    ASSERT_EQ(pixel.Hits().size(), 1u);
    EXPECT_EQ(pixel.Hits()[0].Parameter("utmhid"), "18446744073709551615");
}

TEST_F(ReportsTest, WithoutManagerNothingIsSentButTheStepMoves) {
    // No manager exists yet, so nothing is sent, but the current step lives in static state and is
    // moved all the same. Starting a manager must not reset it.
    AnalyticsManager::ReportSelfPatch("http://cdn.test/setup.mfil", 2260);
    StartManager();
    // Sets the session without calling Start, which would send a report of its own and replace the
    // step under test.
    AnalyticsManager::SetSessionId("3", false);
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_INVISIBLE, "after", "");
    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fields.at("step"), "selfupdate");
    // Reporting after the manager is gone must return quietly; the intake still holds just the one
    // line from before.
    AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_INVISIBLE, "gone", "");  // manager released
    EXPECT_EQ(intake.Lines().size(), 1u);
}

TEST_F(ReportsTest, ReportsFromTwoThreadsKeepEachThreadsOrder) {
    StartManager();
    AnalyticsManager::SetSessionId("1", false);
    constexpr int kPerThread = 25;
    auto reporter = [](const std::string& prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            // Benchmarks are looked up by name, so the prefix and the index keep the two threads
            // from stopping or sharing each other's timings.
            AnalyticsManager::StartBenchmark(prefix + std::to_string(i));
            AnalyticsManager::StopBenchmark(prefix + std::to_string(i));
        }
    };
    std::thread a(reporter, "a");
    std::thread b(reporter, "b");
    a.join();
    b.join();
    const std::vector<Received> reports = ReceivedReports();
    // Setting the session sends nothing, so there are exactly 50 reports: 25 for each thread.
    ASSERT_EQ(reports.size(), 2u * kPerThread);
    int nextA = 0;
    int nextB = 0;
    // The two threads may interleave in any way. Each prefix has its own counter, so what is
    // checked is that the names of one thread arrive as 0, 1, 2 and so on.
    for (const Received& report : reports) {
        const std::string name = report.fields.at("name");
        if (name[0] == 'a') {
            EXPECT_EQ(name, "a" + std::to_string(nextA++));
        } else {
            EXPECT_EQ(name, "b" + std::to_string(nextB++));
        }
    }
    // Makes sure both threads had all their reports delivered, and not merely that the total was
    // right.
    EXPECT_EQ(nextA, kPerThread);
    EXPECT_EQ(nextB, kPerThread);
}

TEST_F(ReportsTest, ExitWithTheIntakeStalledReturnsWithinTheBound) {
    Standins::Answer stall;
    stall.stall = true;
    intake.Script({stall});
    hcq::analytics::TransferLimits limits;
    // Ten minutes, far beyond the ten seconds allowed below, so the stalled transfer cannot end in
    // time by its own time-out. The 100 ms drain limit has to end it.
    limits.totalTimeoutMs = 600000;
    limits.shutdownDrainMs = 100;
    StartManager(limits);
    AnalyticsManager::Start("enUS", "9", false, true, "CDH");
    for (int i = 0; i < 5; ++i) AnalyticsManager::ReportError(hcq::analytics::ERROR_TYPE_INVISIBLE, "e", "");
    const auto start = std::chrono::steady_clock::now();
    // Released directly instead of through ReceivedReports, so that the measured time covers the
    // shutdown and not the decoding of lines.
    manager.reset();
    // The bound is far above the 100 ms drain so that a slow machine does not fail the test, yet
    // far below the transfer's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_LE(intake.Lines().size(), 2u);  // the first pixel hit and report at most; the rest dropped
}

TEST_F(ReportsTest, IntakeFailuresAreNeitherRetriedNorFatal) {
    Standins::Answer failed;
    failed.status = 500;
    // The first report is answered with 500, while the pixel refuses its hits. Neither failure may
    // stop the second report from going out.
    intake.Script({failed});
    pixel.Refuse();
    StartManager();
    AnalyticsManager::Start("enUS", "9", false, true, "CDH");
    AnalyticsManager::Stop();
    const std::vector<Received> reports = ReceivedReports();
    // The intake records a report even when it answers with an error, so both are here. A retry of
    // the failed one would make the request count below three.
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(intake.Requests().size(), 2u);
}

TEST(SessionText, ReadsLikeStreamExtraction) {
    constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* text;
        uint64_t value;
    };
    // Leading blanks are skipped and reading stops at the first character that is not a digit. Too
    // large a number gives all ones: 2^64 - 1 still fits, and 2^64 gives the same result by
    // overflow. Text with no leading number and "-5" also give all ones, so a caller cannot tell a
    // failure from a genuine 2^64 - 1.
    const Case cases[] = {
        {"42", 42},
        {"  \t42abc", 42},
        {"18446744073709551615", kAllOnes},
        {"18446744073709551614", kAllOnes - 1},
        {"18446744073709551616", kAllOnes},
        {"99999999999999999999", kAllOnes},
        {"", kAllOnes},
        {"abc", kAllOnes},
        {"-5", kAllOnes},
        {"4294967295", 4294967295ull},
    };
    for (const Case& c : cases) EXPECT_EQ(hcq::analytics::ParseSessionText(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
