// The whole road of one setup run, as a user on a fresh machine meets it:
// the real program bundle under Xvfb against the local platform
// (tools/standins/platform_main.cpp, a child process stopped with SIGTERM
// to get its logs). The program asks the patch service, streams and
// authenticates the agent package, starts the fake agent inside it, has it
// install the client with the install form (answered by a click on the
// landing screen's button), follows the progress and launches the client.
// Everything is checked by what the stand-ins logged and by the exit code.
//
// Variants: the first content location dead (the road goes on through the
// others); the user closing the window during a slow agent download (the
// program ends promptly, leaves no process behind, and the next run
// resumes the partial package instead of fetching it again); a package of
// a real product's size (every file extracted as its source); a second run
// on the installed machine (no download, the running agent reused); the
// self-update to a newer build of the program; and a package tampered so
// that only its signature can tell (nothing extracted, the damaged-download
// error, exit status 1); the user quitting on each screen of the road,
// the patch query's included (a quit, not an error); and an agent that
// answers the launch with 404 (sent again three times, then the launch's
// error).
#include "tests/app/program_road.h"

namespace {

using namespace RoadTesting;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

TEST_F(ProgramRoad, FreshMachineInstallsAndLaunchesTheClient) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("the road took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    StopPlatform();
    ExpectTheWholeRoad();
    const RangeCount ranges = CountRanges(ReadContentLog(PlatformLog("content-1.log")));
    for (const auto& [range, times] : ranges.asked) EXPECT_EQ(times, 1) << range.first << "-" << range.second;
}

// An ordinary user's setup on a machine whose polkit grants the setup's
// own action to that user (scripts/polkit-grant.sh, as the README says):
// the first copy restarts itself through the real pkexec, the elevated
// copy runs the whole road with the user's display and starts the agent
// as the user, and the first copy ends with its status. The bus and
// polkitd are the test's own, in its own mount namespace; the user is a
// second user of the machine (nobody), whom the programs are started as.
TEST_F(ProgramRoad, AnOrdinaryUsersSetupRestartsThroughRealPkexecAndRunsTheRoad) {
    if (!Testing::InOwnMountNamespace()) {
        const std::string missing = Testing::PrivatePolkit::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    Testing::PrivatePolkit polkit;
    std::string problem;
    ASSERT_NO_FATAL_FAILURE(PrepareRoadThroughPkexec(polkit));
    // What the user's programs write is theirs.
    const std::string platform = dir_.MakeDirectory("platform");
    ASSERT_EQ(chown(platform.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    {
        Testing::ActingForUser user(Testing::kNobodyUid);  // what this process starts runs as nobody
        ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    }
    std::string said;
    ASSERT_EQ(Testing::RunToEnd(HCY_POLKIT_GRANT_SCRIPT, {"install", Testing::BundleExecutable(bundle_), "nobody"}, &said), 0)
        << said;
    ASSERT_TRUE(polkit.StartPolkitd(&problem)) << problem;
    {
        Testing::ActingForUser user(Testing::kNobodyUid);
        ASSERT_NO_FATAL_FAILURE(StartProgram());
    }
    ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 60)) << Said();
    EXPECT_NE(log_.find("elevate=1"), std::string::npos) << Said();
    const std::string firstLog = logFile_;
    FollowRestart();
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_TRUE(WaitForLog("Halcyra launched successfully.", 120)) << Said();
    EXPECT_EQ(WaitForExit(60), 0) << "the first copy ends with the elevated copy's status; " << Said();
    StopPlatform();
    ExpectTheWholeRoad();
    // The road's log is the elevated copy's, not the first copy's.
    EXPECT_NE(logFile_, firstLog);
    const auto agents = Standins::ReadRuns(env_["AGENT_RUNS"]);
    ASSERT_FALSE(agents.empty());
    EXPECT_EQ(agents[0].euid, static_cast<long>(Testing::kNobodyUid)) << "the agent runs as the user";
}

// The same machine without the user's rule: polkit would ask for an
// administrator's password, and no authentication agent can (Xvfb, no
// desktop session). A user who starts the setup from a terminal (a
// terminal of the test's own, which the user's shell has) is refused at
// once: the first copy shows its error screen, nobody is asked for a
// password on that terminal behind the hidden window, no elevated copy
// runs, and the run ends with its exit status when the user closes it.
TEST_F(ProgramRoad, WithoutTheUsersGrantARunFromATerminalEndsOnItsErrorScreen) {
    if (!Testing::InOwnMountNamespace()) {
        const std::string missing = Testing::PrivatePolkit::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
        if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing (Debian util-linux)";
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    Testing::PrivatePolkit polkit;
    std::string problem;
    ASSERT_NO_FATAL_FAILURE(PrepareRoadThroughPkexec(polkit));
    const std::string home = dir_.MakeDirectory("home");
    ASSERT_EQ(chown(home.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    OpenThePlatformToTheUser();
    std::string said;
    ASSERT_EQ(Testing::RunToEnd(HCY_POLKIT_GRANT_SCRIPT, {"install", Testing::BundleExecutable(bundle_)}, &said), 0)
        << said;
    ASSERT_TRUE(polkit.StartPolkitd(&problem)) << problem;
    // The user's terminal: the program runs on a pseudo-terminal of its
    // own (its controlling terminal), whose output reaches ours.
    asUser_ = {"--reuid=" + std::to_string(Testing::kNobodyUid), "--regid=" + std::to_string(Testing::kNobodyGid),
               "--clear-groups", "--", "/usr/bin/env", "HOME=" + home, "python3", "-c",
               "import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))"};
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    // The program is the terminal's child: its log is the new one.
    FollowRestart();
    ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 60)) << Said();
    // Well before the hand-over's bound of minutes.
    ASSERT_TRUE(WaitForLog("Active screen changed: error", 30, false)) << Said();
    EXPECT_NE(log_.find("VDXHLCBTS00000023"), std::string::npos) << Said();
    EXPECT_NE(log_.find("status 127"), std::string::npos) << Said();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    EXPECT_EQ(WaitForExit(30), 1) << Said();
    EXPECT_EQ(said_.find("AUTHENTICATING"), std::string::npos) << Said();
    EXPECT_EQ(said_.find("Password"), std::string::npos) << Said();
    StopPlatform();
    EXPECT_TRUE(Standins::ReadRuns(env_["AGENT_RUNS"]).empty()) << "an elevated copy ran the road";
}

TEST_F(ProgramRoad, FirstContentLocationDeadFailsOverToTheNext) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--first-content-dead"}));
    ASSERT_FALSE(env_["CONTENT_DEAD_URL"].empty());
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    StopPlatform();
    ExpectTheWholeRoad();
    // The dead location listed first takes nothing away: the ranges it would
    // have served came from the live servers, both of them at work.
    for (const char* log : {"content-1.log", "content-2.log"}) {
        const auto gets = ReadContentLog(PlatformLog(log));
        EXPECT_TRUE(std::any_of(gets.begin(), gets.end(), [](const ContentGet& get) { return get.ranged; })) << log;
    }
}

TEST_F(ProgramRoad, QuittingDuringTheDownloadEndsPromptlyAndTheNextRunResumes) {
    // A rate that gives the agent package some six seconds whatever the
    // build (it packs the fake agent, which compresses to about a third).
    std::error_code error;
    const uintmax_t agent = fs::file_size(Standins::FakeAgentProgramPath(), error);
    ASSERT_FALSE(error) << Standins::FakeAgentProgramPath();
    const uintmax_t rate = std::max<uintmax_t>(20000, agent / 20);
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--content-rate", std::to_string(rate)}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Downloading and extracting archive. mfil=" + env_["AGENT_MANIFEST_URL"], 60)) << Said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_FALSE(program_->WaitForExit(0)) << Said();
    const pid_t first = program_->Pid();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    const auto closed = Clock::now();
    EXPECT_EQ(WaitForExit(30), 0) << Said();
    const auto ending = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    std::printf("the program ended %lld ms after its window was closed\n", static_cast<long long>(ending.count()));
    EXPECT_LT(ending, std::chrono::seconds(10)) << "the program took long to end after the close";
    EXPECT_EQ(log_.find("Extracting from archive"), std::string::npos) << "the package came whole before the quit";
    // Nothing of the run is left: no agent was started, no child remains.
    EXPECT_TRUE(ProcessesRunningFrom(dir_.path()).empty());
    EXPECT_TRUE(Standins::ReadRuns(env_["AGENT_RUNS"]).empty());
    EXPECT_NE(kill(first, 0), 0) << "the first run's process is still there";
    EXPECT_TRUE(Testing::TempDir::Exists(dir_.At("Halcyra/Agent/SetupOSX.vlq"))) << "the partial package is gone";

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    StopPlatform();
    ExpectTheWholeRoad(2);
    // What the first run got is not asked again: the package's first range
    // once, and no range more than twice: the ones in flight at the quit
    // (six runs read ahead) and the one on its way to the partial file.
    std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
    const auto second = ReadContentLog(PlatformLog("content-2.log"));
    gets.insert(gets.end(), second.begin(), second.end());
    const RangeCount ranges = CountRanges(gets);
    ASSERT_FALSE(ranges.asked.empty());
    EXPECT_EQ(ranges.asked.begin()->first.first, 0u);
    // A package of a few blocks (a build without sanitizers packs a small
    // fake agent) has none finished within the first run's second and a
    // half, at any rate that leaves time to quit: the ranges show nothing.
    if (ranges.asked.size() < 6) {
        std::printf("the agent package has %zu blocks: too few to see the resume in its ranges\n",
                    ranges.asked.size());
        return;
    }
    EXPECT_EQ(ranges.asked.begin()->second, 1) << "the second run fetched the package again from its start";
    int again = 0;
    for (const auto& [range, times] : ranges.asked) again += times - 1;
    EXPECT_LE(again, 7) << "ranges fetched again by the second run";
}

// With the crash handler an installation has, a SIGTERM from another
// process while the program runs on is ignored: the download goes on to
// the extraction. A stop that sends it again ends the run at once (the
// signal's default action), with the staging of the extraction left; the
// next run removes it and finishes the road. No crash report is made.
TEST_F(ProgramRoad, AFirstSigtermIsIgnoredAndTheNextEndsTheRunWhoseStagingTheNextRunRemoves) {
    // A package that takes its time to come and to extract.
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--content-rate", "1000000", "--agent-payload", "200,30000000"}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Crash reporter found at: " + reporter_.path, 60)) << Said();
    ASSERT_TRUE(WaitForLog("Downloading and extracting archive. mfil=" + env_["AGENT_MANIFEST_URL"], 60)) << Said();
    ASSERT_EQ(log_.find("Extracting file: "), std::string::npos) << "the download is over already; " << Said();
    ASSERT_TRUE(program_->Signal(SIGTERM));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!SignalHandled(program_->Pid(), SIGTERM) && Clock::now() < deadline && !program_->WaitForExit(0)) {
        program_->ReadOutput(&said_, 1 << 20, 20);
    }
    ASSERT_FALSE(program_->WaitForExit(0)) << "the first SIGTERM ended the run; " << Said();
    ASSERT_TRUE(SignalHandled(program_->Pid(), SIGTERM)) << "the SIGTERM was never taken";
    // It goes on: the package comes whole and its files are staged.
    ASSERT_TRUE(WaitForLog("Extracting file: Payload\\", 120)) << Said();
    const std::string agent = dir_.At("Halcyra/Agent");
    auto staged = [&] {
        for (const std::string& name : FilesBelow(agent)) {
            if (name.find(".temp/") != std::string::npos) return true;
        }
        return false;
    };
    while (!staged() && Clock::now() < deadline && !program_->WaitForExit(0)) program_->ReadOutput(&said_, 1 << 20, 20);
    ASSERT_TRUE(staged()) << "nothing staged; " << Said();
    // The stop: SIGTERM, and again.
    ASSERT_TRUE(program_->Signal(SIGTERM));
    program_->Signal(SIGTERM);
    EXPECT_EQ(WaitForExit(30), 128 + SIGTERM) << Said();
    EXPECT_EQ(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    EXPECT_TRUE(staged()) << "the extraction was over before the stop";
    EXPECT_TRUE(reporter_.Runs().empty()) << "the error reporter was started";
    EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Errors"))) << "a crash report was written";

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    for (const std::string& name : FilesBelow(agent)) {
        EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".trash"), std::string::npos) << name;
    }
    EXPECT_EQ(FilesBelow(agent + "/Payload"), FilesBelow(env_["AGENT_PAYLOAD"]));
    StopPlatform();
}

TEST_F(ProgramRoad, QuittingOnAnyScreenEndsTheRunAsAQuit) {
    // The client stays unknown to the agent, so that each run comes to the
    // landing screen, and its install never gets further (its progress
    // polls answer nothing new), so that its screen stays until the quit.
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--agent-rules", R"([{"method": "GET", "path": "/game/halcyra", "status": 404},
                                                                {"method": "GET", "path": "/install/halcyra", "body": {}}])"}));
    // A patch service that takes the query and never answers.
    Standins::PatchService silent;
    silent.ScriptFailures(std::vector<Standins::PatchService::Failure>(10, Standins::PatchService::Failure::Stall));
    struct Step {
        const char* screen;
        std::function<void()> reach;  // starts a run and brings it to the screen
    };
    const std::vector<Step> steps = {
        {"the patch query",
         [&] {
             ASSERT_NO_FATAL_FAILURE(StartProgram(silent.Url()));
             ASSERT_TRUE(WaitForLog("Active screen changed: bootstrap", 60)) << Said();
             const auto deadline = Clock::now() + std::chrono::seconds(60);
             while (silent.Requests().empty() && Clock::now() < deadline && !program_->WaitForExit(0))
                 program_->ReadOutput(&said_, 1 << 20, 100);
             ASSERT_EQ(silent.Requests().size(), 1u) << "no query; " << Said();
         }},
        {"the landing screen",
         [&] {
             ASSERT_NO_FATAL_FAILURE(StartProgram());
             ASSERT_TRUE(WaitForLog("Active screen changed: splash", 90)) << Said();
         }},
        {"the install's progress",
         [&] {
             ASSERT_NO_FATAL_FAILURE(StartProgram());
             ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.screen);
        const size_t reportsBefore = ErrorReports();
        ASSERT_NO_FATAL_FAILURE(step.reach());
        ASSERT_FALSE(program_->WaitForExit(0)) << Said();
        ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
        EXPECT_EQ(WaitForExit(30), 0) << Said();
        EXPECT_NE(log_.find("The user has asked bootstrapper to quit"), std::string::npos) << Said();
        EXPECT_EQ(log_.find(kErrorPosted), std::string::npos) << Said();
        EXPECT_EQ(log_.find("Active screen changed: error"), std::string::npos) << Said();
        EXPECT_EQ(ErrorReports(), reportsBefore) << ReadIfThere(PlatformLog("intake.log"));
    }
    EXPECT_TRUE(Standins::ReadRuns(env_["CLIENT_RUNS"]).empty()) << "the client was started";
    StopPlatform();
}

TEST_F(ProgramRoad, ALaunchTheAgentAnswersWith404IsSentAgainThenFails) {
    ASSERT_NO_FATAL_FAILURE(
        StartPlatform({"--agent-rules", R"([{"method": "POST", "path": "/gamesession", "status": 404}])"}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_TRUE(WaitForLog("Failed to launch Halcyra via agent: 2400", 120, false)) << Said();
    ASSERT_TRUE(WaitForLog("Active screen changed: error", 60, false)) << Said();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    EXPECT_EQ(WaitForExit(30), 1) << Said();
    StopPlatform();
    // Each launch: the POST, then three more after its 404s, then no more.
    const auto calls = ReadAgentLog(env_["AGENT_REQUESTS"]);
    const auto launches = std::count_if(calls.begin(), calls.end(),
                                        [](const AgentCall& c) { return c.Line() == "POST /gamesession"; });
    size_t failures = 0;
    for (size_t at = 0; (at = log_.find("Failed to launch Halcyra via agent: 2400", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_GE(failures, 1u);
    EXPECT_EQ(static_cast<size_t>(launches), 4 * failures) << Said();
    EXPECT_TRUE(Standins::ReadRuns(env_["CLIENT_RUNS"]).empty()) << "the client was started";
}

}  // namespace

namespace {

// A package of a real product's size: 20,000 files, 300 MB (from empty to
// 40 MB, deep folders, long and non-ASCII names), streamed block by block,
// authenticated and extracted; every file arrives as its source.
TEST_F(ProgramRoad, ALargePackageArrivesWholeFileForFile) {
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--agent-payload", "20000,300000000"}, 600));
    const std::string source = env_["AGENT_PAYLOAD"];
    ASSERT_FALSE(source.empty());
    const auto ready = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm(600));
    EXPECT_EQ(WaitForExit(240), 0) << Said();
    const auto ended = Clock::now();
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    StopPlatform();
    ExpectTheWholeRoad();

    const std::string extracted = dir_.At("Halcyra/Agent/Payload");
    const std::set<std::string> sources = FilesBelow(source);
    ASSERT_EQ(sources.size(), 20000u);
    const std::set<std::string> arrived = FilesBelow(extracted);
    EXPECT_EQ(arrived.size(), sources.size());
    uint64_t bytes = 0, largest = 0;
    size_t differing = 0, empty = 0, nonAscii = 0, deep = 0;
    for (const std::string& name : sources) {
        const std::string from = source + "/" + name, to = extracted + "/" + name;
        std::error_code error;
        const uint64_t size = fs::file_size(from, error);
        bytes += size;
        largest = std::max(largest, size);
        empty += size == 0;
        nonAscii += std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
        deep += std::count(name.begin(), name.end(), '/') >= 8;
        if (arrived.count(name) == 0 || !SameBytes(from, to)) {
            if (++differing <= 5) ADD_FAILURE() << name << " did not arrive as its source";
        }
    }
    EXPECT_EQ(differing, 0u);
    // What the package was made of.
    EXPECT_GE(bytes, 300000000u);
    EXPECT_EQ(largest, 40000000u);
    EXPECT_GT(empty, 0u);
    EXPECT_GT(nonAscii, 1000u);
    EXPECT_GT(deep, 100u);
    // Nothing half moved, the package gone.
    for (const std::string& name : FilesBelow(dir_.At("Halcyra/Agent"))) {
        EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".trash"), std::string::npos) << name;
    }
    EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("Halcyra/Agent/SetupOSX.vlq")));
    std::printf("the platform made the package in %lld s, the road took %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ready - start).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ended - ready).count()));
}

// The machine is installed: the next run asks the patch service, finds the
// agent in place (no package request), reuses the running agent and has it
// launch the client.
TEST_F(ProgramRoad, ASecondRunUsesTheInstalledAgent) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_EQ(WaitForExit(120), 0) << Said();
    ASSERT_EQ(Standins::ReadRuns(env_["AGENT_RUNS"]).size(), 1u);
    const std::vector<pid_t> agents = ProcessesRunningFrom(dir_.At("Halcyra/Agent"));
    ASSERT_EQ(agents.size(), 1u) << "the agent is not running after the first run";

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    EXPECT_EQ(WaitForExit(120), 0) << Said();
    EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
    EXPECT_EQ(log_.find("Agent is missing"), std::string::npos) << Said();
    EXPECT_EQ(log_.find("Downloading and extracting archive"), std::string::npos) << Said();
    // The agent of the first run, still the same process.
    EXPECT_EQ(Standins::ReadRuns(env_["AGENT_RUNS"]).size(), 1u);
    EXPECT_EQ(ProcessesRunningFrom(dir_.At("Halcyra/Agent")), agents);
    EXPECT_EQ(ClientRuns(2).size(), 2u) << ClientStarts();
    StopPlatform();

    // Two version queries; the package's ranges and its manifest asked by
    // the first run only.
    const std::string patchLog = ReadIfThere(PlatformLog("patch.log"));
    size_t queries = 0;
    for (size_t at = 0; (at = patchLog.find("POST ", at)) != std::string::npos; at += 5) ++queries;
    EXPECT_EQ(queries, 2u) << patchLog;
    std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
    const auto second = ReadContentLog(PlatformLog("content-2.log"));
    gets.insert(gets.end(), second.begin(), second.end());
    const std::string manifest = env_["AGENT_MANIFEST_URL"].substr(env_["CONTENT_URL_1"].size() - 1);
    EXPECT_EQ(std::count_if(gets.begin(), gets.end(),
                            [&](const ContentGet& get) { return !get.ranged && get.target == manifest; }),
              1);
    const RangeCount ranges = CountRanges(gets);
    ASSERT_FALSE(ranges.asked.empty());
    for (const auto& [range, times] : ranges.asked) EXPECT_EQ(times, 1) << range.first << "-" << range.second;
}

// Run after run as root on the shared folder's platform tree, as an
// administrator meets it: the permission check leaves the installed tree
// root's alone (only root may change what root starts, and data files
// never become programs), so every later run finds the agent it may start
// and has it launch the client.
TEST_F(ProgramRoad, RunsInARowAsRootEachLaunchTheClient) {
    defaultFolders_ = true;
    setupDir_ = dir_.At("Shared/Halcyra/Setup");
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_EQ(WaitForExit(120), 0) << Said();
    for (size_t run = 2; run <= 3; ++run) {
        const std::string agent = dir_.At("Shared/Halcyra/Agent");
        if (run == 3) {
            // The agent gone, as after a restart of the machine: this run
            // starts it again from the installed tree (a fresh fake agent
            // knows no client, so it asks for the install form again).
            for (pid_t pid : ProcessesRunningFrom(agent)) kill(pid, SIGTERM);
            ASSERT_TRUE(WaitUntilNoneRunsFrom(agent, 30));
        }
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        if (run == 3) {
            ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
        }
        EXPECT_EQ(WaitForExit(120), 0) << "run " << run << "; " << Said();
        EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << "run " << run << "; " << Said();
        EXPECT_EQ(ClientRuns(run).size(), run) << ClientStarts();
        ExpectRootsAlone(agent);
        ExpectLogsAreData();
    }
    StopPlatform();
}

// The same for an ordinary user, through the elevation helper (installed
// set-user-ID root, as pkexec is): the first run asks for the rights, and
// the elevated copy gives the platform folder to root, shares the tree
// through the user's group and starts the agent as them; the later runs
// need no rights on that tree, and each launches the client.
TEST_F(ProgramRoad, RunsInARowAsAnOrdinaryUserThroughTheElevationHelper) {
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing (Debian util-linux)";
    constexpr uid_t kUser = Testing::kNobodyUid;
    defaultFolders_ = true;
    setupDir_ = dir_.At("Shared/Halcyra/Setup");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string home = dir_.MakeDirectory("home");
    ASSERT_EQ(chown(home.c_str(), kUser, Testing::kNobodyGid), 0);
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    ASSERT_EQ(chmod(dir_.At("Shared").c_str(), 01777), 0);
    OpenThePlatformToTheUser();
    const std::string helper = dir_.At("standin-elevate");
    ASSERT_EQ(chmod(helper.c_str(), 04755), 0);
    asUser_ = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(Testing::kNobodyGid),
               "--clear-groups", "--", "/usr/bin/env", "HOME=" + home};
    for (size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        if (run == 1) {
            ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 60)) << Said();
            FollowRestart();
            ASSERT_TRUE(WaitForLog("Running as admin", 60)) << "no elevated copy; " << Said();
            ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
        } else {
            followRestart_ = false;
        }
        EXPECT_EQ(WaitForExit(120), 0) << Said();
        EXPECT_NE(log_.find("Halcyra launched successfully."), std::string::npos) << Said();
        EXPECT_EQ(ClientRuns(run).size(), run) << ClientStarts();
        ExpectLogsAreData();
    }
    EXPECT_EQ(Standins::ReadRuns(dir_.At("standin-elevate.runs")).size(), 1u);
    StopPlatform();
    // Root's platform folder, shared with the user's group.
    struct stat st;
    ASSERT_EQ(lstat(dir_.At("Shared/Halcyra").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, Testing::kNobodyGid);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    ASSERT_EQ(lstat(dir_.At("Shared/Halcyra/Agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, Testing::kNobodyGid);
    EXPECT_NE(st.st_mode & S_IWGRP, 0u);
}

// An older setup finds a newer build announced: it streams and
// authenticates the setup package, extracts the newer program (the same
// sources built as build HCY_NEWER_PROGRAM_BUILD) and restarts into it,
// which says its own compiled build and goes on with the road.
TEST_F(ProgramRoad, SelfUpdateRestartsIntoTheNewerBuild) {
    // The default setup folder below the platform folder, the download
    // base whose relative path the setup package is published under.
    setupDir_ = dir_.At("Halcyra/Setup");
    const std::string newer = Testing::MakeProgramBundle(HCY_NEWER_PROGRAM_BUNDLE, dir_.MakeDirectory("newer"),
                                                         FolderSettings(dir_), "Cardhaven Setup.app");
    // Packing the newer program (a sanitizer build of 120 MB) takes the
    // platform most of a minute on a busy machine.
    ASSERT_NO_FATAL_FAILURE(StartPlatform({"--selfupdate", "--program", newer}, 240));
    const std::string newerBuild = std::to_string(HCY_NEWER_PROGRAM_BUILD);
    ASSERT_EQ(env_["SETUP_BUILD"], newerBuild);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Respawning bootstrapper", 120)) << Said();
    const std::string older = log_;
    EXPECT_EQ(WaitForExit(60), 0) << Said();
    EXPECT_NE(older.find("Halcyra Setup 1.10.2.2254 started. "), std::string::npos) << older;

    // The restarted program: the installed newer setup.
    const std::string installed = setupDir_ + "/cv_beta/Cardhaven Setup.app";
    ASSERT_TRUE(SameBytes(installed + "/Contents/MacOS/Cardhaven Setup",
                          newer + "/Contents/MacOS/Cardhaven Setup"));
    FollowRestart();
    ASSERT_TRUE(WaitForLog("Halcyra Setup 1.10.2." + newerBuild + " started. ", 60))
        << "the restarted program does not say its own build; " << Said();
    EXPECT_NE(log_.find("Running from: " + installed), std::string::npos) << Said();
    ASSERT_NO_FATAL_FAILURE(AnswerInstallForm());
    ASSERT_TRUE(WaitForLog("Halcyra launched successfully.", 120)) << Said();
    EXPECT_TRUE(WaitUntilNoneRunsFrom(setupDir_, 60)) << "the restarted program did not end";
    EXPECT_EQ(ClientRuns(1).size(), 1u) << ClientStarts();
    StopPlatform();
    // Both programs reported, each with its own build.
    const std::string reports = ReadIfThere(PlatformLog("intake.log"));
    EXPECT_NE(reports.find("\"bootstrapper_version\":2254"), std::string::npos) << reports;
    EXPECT_NE(reports.find("\"bootstrapper_version\":" + newerBuild), std::string::npos) << reports;
}

}  // namespace

namespace {

// The agent package's remote copy with one block and its digest replaced:
// every block passes its digest check, only the archive's signature can
// tell. The package is fetched again after a pause, never extracted, and
// the run ends on the damaged-download error with exit status 1.
TEST_F(ProgramRoad, ATamperedPackageIsNeverExtracted) {
    ASSERT_NO_FATAL_FAILURE(StartPlatform({}));
    const std::string remote = dir_.At("platform/content/data/SetupOSX.vlq");
    std::string copy = ReadIfThere(remote);
    constexpr size_t kBlock = 65536, kStride = kBlock + 32;
    const size_t blocks = (copy.size() + kStride - 1) / kStride;
    ASSERT_GE(blocks, 4u) << remote;
    const size_t at = blocks / 2 * kStride;
    for (size_t i = at; i < at + kBlock; ++i) copy[i] = static_cast<char>(copy[i] ^ 0xA5);
    const Valdrex::Hash::MD5Value digest = Valdrex::Hash::MD5Digest(copy.data() + at, kBlock);
    char text[33];
    ASSERT_TRUE(Valdrex::Hex::FromDigest(digest.data(), text, sizeof text));
    copy.replace(at + kBlock, 32, text, 32);
    {
        std::ofstream out(remote, std::ios::binary | std::ios::trunc);
        out << copy;
        ASSERT_TRUE(out.flush());
    }

    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitForLog("Active screen changed: error", 120, false)) << Said();
    // The damaged-download error (83), after the retries, naming the
    // package, the server and the check that failed.
    EXPECT_NE(log_.find("VDXHLCBTS00000053"), std::string::npos) << Said();
    EXPECT_NE(log_.find("check=signature"), std::string::npos) << Said();
    EXPECT_NE(log_.find("mfil=" + env_["AGENT_MANIFEST_URL"]), std::string::npos) << Said();
    EXPECT_NE(log_.find("Downloading the package again"), std::string::npos) << Said();
    EXPECT_EQ(log_.find("failed its digest check"), std::string::npos) << "a block check saw it; " << Said();
    EXPECT_EQ(log_.find("Extracting file: "), std::string::npos) << Said();
    ASSERT_TRUE(CloseWindow()) << "no window to close; " << Said();
    EXPECT_EQ(WaitForExit(30), 1) << Said();
    StopPlatform();

    // Nothing of the package is in place, and no agent was started.
    EXPECT_TRUE(FilesBelow(dir_.At("Halcyra/Agent")).empty())
        << ::testing::PrintToString(FilesBelow(dir_.At("Halcyra/Agent")));
    EXPECT_TRUE(Standins::ReadRuns(env_["AGENT_RUNS"]).empty());
    // Fetched again after the first failure, from its start each time.
    std::vector<ContentGet> gets = ReadContentLog(PlatformLog("content-1.log"));
    const auto second = ReadContentLog(PlatformLog("content-2.log"));
    gets.insert(gets.end(), second.begin(), second.end());
    const RangeCount ranges = CountRanges(gets);
    ASSERT_FALSE(ranges.asked.empty());
    EXPECT_GE(ranges.asked.begin()->second, 2) << "the damaged package was not fetched again";
}

}  // namespace
