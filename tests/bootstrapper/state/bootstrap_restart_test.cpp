// Restarts: the argument vector of each reason, the original program only
// when another one exists, elevation and its failures, and a real restart
// of a stand-in setup bundle from the program's own "Bootstrapper" thread.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bootstrapper/locator/locator.h"
#include "core/process/process.h"
#include "tests/bootstrapper/state/state_machine_fixture.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "platform/settings.h"
#include "tools/standins/bundle.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Bootstrapper;
using BootstrapperTesting::StateMachineFixture;
using Args = std::list<std::string>;

class BootstrapRestart : public StateMachineFixture {
protected:
    Args LastArguments() const { return platform_.launches.empty() ? Args{} : platform_.launches.back().arguments; }
};

bool Holds(const Args& args, const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); }
// An option as a restart passes it: the value in double quotes.
std::string Opt(const std::string& name, const std::string& value) { return name + "=\"" + value + "\""; }

TEST_F(BootstrapRestart, RunSetupStartsTheInstalledSetupMarkedSpawned) {
    updater_.restartRequired = true;
    dir_.Write("Programs/Installer Tome 1.VLQ", "tome");
    platform_.userId = "0";
    Make({"--session=777", "--custom=kept"});
    EXPECT_EQ(RunLoop(), 0);
    ASSERT_EQ(platform_.launches.size(), 1u);
    EXPECT_EQ(platform_.launches[0].path, locator_->GetSetupAppPath());
    EXPECT_FALSE(platform_.launches[0].elevate);
    // A run as root for root keeps its rights: the newer setup becomes
    // root's alone first.
    EXPECT_EQ(platform_.keptForRoot, std::vector<std::string>{locator_->GetSetupAppPath()});
    const Args args = LastArguments();
    EXPECT_TRUE(Holds(args, Opt("--processpath", App()))) << FormatArgumentList(args);
    EXPECT_TRUE(Holds(args, Opt("--session", "777"))) << FormatArgumentList(args);
    EXPECT_TRUE(Holds(args, Opt("--tomepath", dir_.At("Programs/Installer Tome 1.VLQ")))) << FormatArgumentList(args);
    EXPECT_FALSE(Holds(args, "--spawned")) << FormatArgumentList(args);  // --processpath says so
    EXPECT_TRUE(Holds(args, Opt("--custom", "kept"))) << FormatArgumentList(args);
    EXPECT_EQ(analytics_.states.back(), "STATE_EXITING");
}

// The restarted copy's bar starts where this one's stands: the whole
// percent shown, by every reason's restart; a bar at 0 adds nothing.
TEST_F(BootstrapRestart, TheNextCopyGetsWhereTheBarStands) {
    const struct {
        const char* name;
        RestartReason reason;
        float shown;
        const char* passed;  // nullptr: no "--progress"
    } cases[] = {
        {"the newer setup", RESTART_RUN_SETUP, 0.3f, "30"},
        {"elevated", RESTART_ELEVATE, 0.0499f, "4"},
        {"not yet moved", RESTART_RUN_SETUP, 0.0f, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::StateMachineRig rig;
        rig.Make({"--progress=12"});
        rig.controller_.shown.store(c.shown);
        rig.bootstrap_->RequestRestart(c.reason);
        ASSERT_EQ(rig.RunOnce(STATE_TRIGGER_RESTART).thrown, 0);
        ASSERT_EQ(rig.platform_.launches.size(), 1u);
        const Args& args = rig.platform_.launches[0].arguments;
        EXPECT_EQ(Holds(args, Opt("--progress", c.passed ? c.passed : "12")), true) << FormatArgumentList(args);
    }
}

// A session the run refused never reaches the restarted copy: it carries
// the session this run has, or none.
TEST_F(BootstrapRestart, RefusedSessionIsReplacedByTheRunsOwn) {
    for (const bool hash : {false, true}) {
        SCOPED_TRACE(hash ? "with the run's session" : "without a session");
        BootstrapperTesting::StateMachineRig rig;
        rig.updater_.restartRequired = true;
        rig.Make({"--session=a\x01" "b"});
        if (hash) {
            ASSERT_TRUE(rig.bootstrap_->SetSessionHash("31337"));
        }
        EXPECT_EQ(rig.RunLoop(), 0);
        ASSERT_EQ(rig.platform_.launches.size(), 1u);
        Args sessions;
        for (const std::string& argument : rig.platform_.launches[0].arguments) {
            if (argument.rfind("--session", 0) == 0) sessions.push_back(argument);
        }
        EXPECT_EQ(sessions, hash ? Args{Opt("--session", "31337")} : Args{}) << FormatArgumentList(sessions);
    }
}

TEST_F(BootstrapRestart, RunSetupKeepsAGivenProcessPath) {
    updater_.restartRequired = true;
    dir_.MakeDirectory("First/Cardhaven Setup.app");
    Make({"--processpath=" + dir_.At("First/Cardhaven Setup.app")});
    RunOnce(STATE_UPDATE_BOOTSTRAPPER);
    RunOnce(STATE_TRIGGER_RESTART);
    EXPECT_TRUE(Holds(LastArguments(), Opt("--processpath", dir_.At("First/Cardhaven Setup.app"))))
        << FormatArgumentList(LastArguments());
}

TEST_F(BootstrapRestart, RunOriginalOnlyWithAnotherExistingProgram) {
    struct Case {
        const char* name;
        const char* processPath;  // relative to the temp folder; null: none
        bool create;
        bool restarts;
    } cases[] = {
        {"no process path", nullptr, false, false},
        {"process path is this program", "INSTALLED", false, false},
        {"process path missing", "First/Cardhaven Setup.app", false, false},
        {"another program", "First/Cardhaven Setup.app", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::StateMachineRig rig;
        rig.updater_.updateAvailable = true;
        // The running copy is the installed one.
        rig.appFolder_ = "Shared/Halcyra/Setup/cv_retail";
        std::vector<std::string> args = {"--forceupdate"};  // a spawned run self-updates only when forced
        if (c.processPath) {
            const std::string path =
                std::string(c.processPath) == "INSTALLED" ? rig.App() : rig.dir_.At(c.processPath);
            if (c.create) rig.dir_.MakeDirectory(c.processPath);
            args.push_back("--processpath=" + path);
        }
        rig.Make(args);
        ASSERT_EQ(rig.locator_->GetProgramDirectory(), rig.locator_->GetProductDataDirectory());
        const auto outcome = rig.RunOnce(STATE_UPDATE_BOOTSTRAPPER);
        EXPECT_EQ(rig.journal_.Count("DownloadAndExtractSetup"), 0u);  // never over the running copy
        if (!c.restarts) {
            EXPECT_EQ(outcome.next, STATE_EXTRACT_AGENT);
            continue;
        }
        EXPECT_EQ(outcome.next, STATE_TRIGGER_RESTART);
        EXPECT_EQ(outcome.reason, RESTART_RUN_ORIGINAL);
        rig.RunOnce(STATE_TRIGGER_RESTART);
        ASSERT_EQ(rig.platform_.launches.size(), 1u);
        EXPECT_EQ(rig.platform_.launches[0].path, rig.dir_.At(c.processPath));
        const Args& launched = rig.platform_.launches[0].arguments;
        EXPECT_TRUE(Holds(launched, Opt("--mfilurl", "http://cdn.test/setup.mfil"))) << FormatArgumentList(launched);
        EXPECT_TRUE(Holds(launched, Opt("--latestversion", "2300"))) << FormatArgumentList(launched);
        EXPECT_TRUE(Holds(launched, "--spawned")) << FormatArgumentList(launched);
    }
}

TEST_F(BootstrapRestart, RunSetupNeverRestartsTheRunningInstalledSetup) {
    // The installed bundle names a newer build than the running program
    // has, and it is the running program: restarting it would loop.
    BootstrapperTesting::StateMachineRig rig;
    rig.updater_.restartRequired = true;
    rig.appFolder_ = "Shared/Halcyra/Setup/cv_retail";
    rig.Make({"--processpath=" + rig.dir_.At("Programs/Cardhaven Setup.app")});
    ASSERT_EQ(rig.locator_->GetSetupAppPath(), rig.App());
    EXPECT_EQ(rig.RunOnce(STATE_UPDATE_BOOTSTRAPPER).next, STATE_EXTRACT_AGENT);
    EXPECT_TRUE(rig.platform_.launches.empty());
}

// The restart into the installed setup reads its build as it is then:
// older than the running program, or as old, is no restart (the run goes
// on with this one and changes nothing for it); newer is.
TEST_F(BootstrapRestart, RunSetupNeverRestartsIntoASetupNoNewerThanThisOne) {
    const struct {
        const char* name;
        int32_t installed;
        bool restarts;
    } cases[] = {
        {"older", 2200, false},
        {"unreadable", -1, false},
        {"the same build", 2254, false},
        {"newer", 2255, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::StateMachineRig rig;
        BootstrapperTesting::LogCapture log;
        rig.updater_.restartRequired = true;
        rig.platform_.bundleBuild = c.installed;
        rig.platform_.userId = "0";  // a run as root for root keeps the newer setup root's
        rig.Make({});
        ASSERT_EQ(rig.locator_->GetRunningBuild(), 2254);
        const auto decided = rig.RunOnce(STATE_UPDATE_BOOTSTRAPPER);
        ASSERT_EQ(decided.next, STATE_TRIGGER_RESTART);
        ASSERT_EQ(decided.reason, RESTART_RUN_SETUP);
        const auto outcome = rig.RunOnce(STATE_TRIGGER_RESTART);
        EXPECT_EQ(outcome.thrown, 0);
        EXPECT_EQ(outcome.next, c.restarts ? STATE_EXITING : STATE_EXTRACT_AGENT);
        EXPECT_EQ(rig.platform_.launches.size(), c.restarts ? 1u : 0u);
        EXPECT_EQ(rig.platform_.keptForRoot.size(), c.restarts ? 1u : 0u);
        if (!c.restarts) {
            EXPECT_TRUE(log.Holds("going on without a restart")) << ::testing::PrintToString(log.Messages());
        }
    }
}

// The restart into a newer setup runs it as the run's user, so the setup
// passes the platform tree's trust check for that user first: one that a
// user outside the tree's group planted (in folders of its own making) is
// not restarted into, and the run says why and goes on with this one; the
// user's own is.
TEST_F(BootstrapRestart, RunSetupNeverRestartsIntoASetupAnotherUserPlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant the setup as other users";
    const passwd* user = ::getpwnam("daemon");
    if (user == nullptr) GTEST_SKIP() << "needs the user daemon";
    const struct {
        const char* name;
        uid_t planter;
        gid_t planterGroup;
        bool restarts;
    } cases[] = {
        {"planted by a user outside the group", Testing::kNobodyUid, Testing::kNobodyGid, false},
        {"the run's user's own", user->pw_uid, user->pw_gid, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::StateMachineRig rig;
        BootstrapperTesting::LogCapture log;
        rig.updater_.restartRequired = true;
        rig.platform_.userId = std::to_string(user->pw_uid);
        rig.platform_.realTrustCheck = true;
        rig.Make({});
        ASSERT_EQ(::chmod(rig.dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(rig.dir_.At("Shared").c_str(), 01777), 0);
        const Testing::PlantedBundle setup(rig.locator_->GetSetupAppPath());
        ASSERT_EQ(Testing::RunAsSecondUser([&setup] { return setup.Plant(); }, c.planter, c.planterGroup),
                  Testing::ChildResult::Passed);
        Testing::ActingForUser acting(user->pw_uid);
        const auto outcome = rig.RunOnce(STATE_TRIGGER_RESTART);
        EXPECT_EQ(outcome.thrown, 0);
        EXPECT_EQ(outcome.next, c.restarts ? STATE_EXITING : STATE_EXTRACT_AGENT);
        EXPECT_EQ(rig.platform_.launches.size(), c.restarts ? 1u : 0u);
        if (!c.restarts) {
            EXPECT_TRUE(log.Holds("The installed setup is not restarted into: ")) << ::testing::PrintToString(log.Messages());
        }
    }
}

TEST_F(BootstrapRestart, SelfUpdateElsewhereReportsAndDropsForceUpdate) {
    updater_.updateAvailable = true;
    Make({"--forceupdate"});
    EXPECT_EQ(RunOnce(STATE_UPDATE_BOOTSTRAPPER).next, STATE_EXTRACT_AGENT);
    EXPECT_EQ(journal_.Count("DownloadAndExtractSetup"), 1u);
    ASSERT_EQ(analytics_.selfPatches.size(), 1u);
    EXPECT_EQ(analytics_.selfPatches[0], std::make_pair(std::string("http://cdn.test/setup.mfil"), 2300));
    EXPECT_EQ(launch_->GetOptions().count("--forceupdate"), 0u);
}

TEST_F(BootstrapRestart, Elevation) {
    using Run = BootstrapPlatform::ElevatedRun;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool platformApp, supported, canLaunch, launchWorks;
        Run run;
        int32_t thrown;
        int elevatedExit;  // what the run reports of its elevated copy
    } cases[] = {
        {"elevates", {}, false, true, true, true, Run::Finished, 0, 0},
        {"the elevated copy ended on its error screen", {}, false, true, true, true, Run::Finished, 0, 1},
        {"the helper was stopped", {}, false, true, true, true, Run::Stopped, 91, -1},
        {"already elevated, game", {"--elevated"}, false, true, true, true, Run::Finished, 35, -1},
        {"already elevated, platform app", {"--elevated"}, true, true, true, true, Run::Finished, 36, -1},
        {"unsupported and cannot launch", {}, false, false, false, true, Run::Finished, 37, -1},
        {"authorisation refused, game", {}, false, true, true, true, Run::Refused, 35, -1},
        {"authorisation refused, platform app", {}, true, true, true, true, Run::Refused, 36, -1},
        {"launch failed", {}, false, true, true, false, Run::Finished, 91, -1},
        {"launch impossible", {}, false, true, false, false, Run::Finished, 37, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::StateMachineRig rig;
        BootstrapperTesting::PersonalityFields fields;
        fields.platformApp = c.platformApp;
        BootstrapperTesting::ScopedPersonality personality(fields);
        rig.platform_.elevationSupported = c.supported;
        rig.platform_.canLaunchElevated = c.canLaunch;
        rig.platform_.launchSucceeds = c.launchWorks;
        rig.platform_.elevatedRun = c.run;
        rig.platform_.elevatedExit = c.elevatedExit;
        rig.Make(c.arguments);
        rig.bootstrap_->RequestRestart(RESTART_ELEVATE);
        const auto outcome = rig.RunOnce(STATE_TRIGGER_RESTART);
        EXPECT_EQ(outcome.thrown, c.thrown);
        EXPECT_EQ(rig.bootstrap_->GetElevatedExitStatus(), c.elevatedExit);
        if (c.thrown == 0) {
            EXPECT_EQ(outcome.next, STATE_EXITING);
            EXPECT_TRUE(rig.controller_.hold.load());
            ASSERT_EQ(rig.platform_.launches.size(), 1u);
            EXPECT_TRUE(rig.platform_.launches[0].elevate);
            EXPECT_EQ(rig.platform_.launches[0].path, rig.App());
            EXPECT_TRUE(Holds(rig.platform_.launches[0].arguments, "--elevated"));
            EXPECT_FALSE(Holds(rig.platform_.launches[0].arguments, "--spawned"));
        }
    }
}

TEST_F(BootstrapRestart, RealRestartFromTheBootstrapperThread) {
    // The installed setup is a stand-in bundle that records its arguments.
    updater_.restartRequired = true;
    platform_.realLaunch = true;
    MakeProgram({"--session=4242"});
    const std::string productDir = locator_->GetProductDataDirectory();
    dir_.MakeDirectory(productDir.substr(dir_.path().size() + 1));
    Standins::BundleSpec spec;
    spec.name = "Cardhaven Setup";
    const Standins::Bundle setup = Standins::MakeBundle(productDir, spec);
    ASSERT_EQ(setup.path, locator_->GetSetupAppPath());

    RunProgram();
    EXPECT_FALSE(owner_->IsRunning());
    EXPECT_TRUE(controller_.done.load());
    EXPECT_TRUE(owner_->RequestExit());
    EXPECT_EQ(controller_.ErrorCode(), "");

    std::vector<Standins::RecordedRun> runs;
    for (int i = 0; i < 500 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runs = setup.Runs();
    }
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string> expected = {setup.executable, Opt("--processpath", App()),
                                               Opt("--session", "4242")};
    std::vector<std::string> argv = runs[0].argv;
    std::sort(argv.begin() + 1, argv.end());
    EXPECT_EQ(argv, expected);
}

// A run without administrator rights whose platform folder is not root's
// yet: the first state elevates
// through the helper setting, and this run waits for the elevated copy,
// also when a quit is asked meanwhile, and ends as it did. The helper
// grants as pkexec does (with the environment cut to its fixed set), or
// answers pkexec's codes for a dismissed and for a refused request.
TEST_F(BootstrapRestart, ElevatedRestartThroughTheHelperSetting) {
    const struct Case {
        const char* name;
        Standins::ElevationMode mode;
        int programExit;      // the elevated copy's
        std::string error;    // the error screen of this run
        int elevatedExit;     // what this run reports of its elevated copy
        const char* logged;   // a log line holds it
        bool quitWhileItRuns = false;
    } cases[] = {
        {"granted, the road finished", Standins::ElevationMode::Grant, 0, "", 0, "ended with status 0"},
        {"granted, the copy ended on its error screen", Standins::ElevationMode::Grant, 1, "", 1,
         "ended with status 1"},
        {"granted, a quit while the copy runs", Standins::ElevationMode::Grant, 3, "", 3,
         "Quit asked while the elevated copy runs", true},
        {"dismissed", Standins::ElevationMode::Refuse, 0, "VDXHLCBTS00000023", -1, "answered 126"},
        {"not authorised", Standins::ElevationMode::Fail, 0, "VDXHLCBTS00000023", -1, "status 127"},
    };
    const char* savedDisplay = std::getenv("DISPLAY");
    const std::string display = savedDisplay != nullptr ? savedDisplay : "";
    setenv("DISPLAY", ":77", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::StateMachineRig rig;
        BootstrapperTesting::LogCapture log;
        rig.platform_.admin = false;
        rig.platform_.rootsFolder = false;  // the platform folder this copy made: root's runs would refuse it
        rig.platform_.realLaunch = true;
        rig.appName_ = "Elevated Setup " + std::to_string(getpid()) + ".app";
        rig.dir_.MakeDirectory("Programs");
        Standins::BundleSpec spec;
        spec.name = rig.appName_.substr(0, rig.appName_.size() - 4);
        spec.exitCode = c.programExit;
        // Long enough for the quit to be seen while the copy runs; the
        // test waits for the copy's end however long it takes.
        if (c.quitWhileItRuns) spec.sleepMs = 1500;
        const Standins::Bundle self = Standins::MakeBundle(rig.dir_.At("Programs"), spec);
        const Standins::ElevationHelper helper =
            Standins::MakeElevationHelper(rig.dir_.MakeDirectory("helper"), c.mode);
        struct SettingGuard {
            explicit SettingGuard(std::string program) {
                Platform::SetSettingOverride([program](const std::string& name) -> std::optional<std::string> {
                    if (name == "ElevationHelper") return program;
                    return std::nullopt;
                });
            }
            ~SettingGuard() { Platform::SetSettingOverride({}); }
        } setting(helper.program);
        // Launches too take the road of a process without administrator
        // rights, the only one that asks the helper.
        struct RightsGuard {
            RightsGuard() { Valdrex::Process::Detail::SetRightsCheck([] { return false; }); }
            ~RightsGuard() { Valdrex::Process::Detail::SetRightsCheck(nullptr); }
        } rights;
        rig.MakeProgram({"--session=99", "--locale=deDE"});
        // The quit comes once the elevated copy has started (it records
        // itself first).
        std::thread quitter;
        if (c.quitWhileItRuns) {
            quitter = std::thread([&rig, &self] {
                for (int i = 0; i < 3000 && self.Runs().empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                rig.controller_.quit.store(true);
            });
        }
        rig.RunProgram();
        if (quitter.joinable()) quitter.join();
        EXPECT_EQ(rig.controller_.ErrorCode(), c.error);
        EXPECT_EQ(rig.owner_->GetElevatedExitStatus(), c.elevatedExit);
        ASSERT_EQ(helper.Runs().size(), 1u);
        bool logged = false;
        for (const std::string& line : log.Messages()) logged = logged || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(logged) << c.logged;

        // The elevated copy ran before this run ended: nothing to wait for.
        const std::vector<Standins::RecordedRun> runs = self.Runs();
        if (c.mode != Standins::ElevationMode::Grant) {
            EXPECT_TRUE(runs.empty());
            continue;
        }
        EXPECT_TRUE(rig.controller_.hold.load());
        ASSERT_EQ(runs.size(), 1u);
        std::vector<std::string> argv(runs[0].argv.begin() + 1, runs[0].argv.end());
        std::sort(argv.begin(), argv.end());
        EXPECT_EQ(argv, (std::vector<std::string>{"--elevated", Opt("--locale", "deDE"), Opt("--session", "99")}));
        EXPECT_EQ(runs[0].pkexecUid, std::to_string(getuid()));  // the elevated copy knows who asked
        EXPECT_EQ(runs[0].display, ":77");  // and opens its window where this run would have
    }
    savedDisplay != nullptr ? setenv("DISPLAY", display.c_str(), 1) : unsetenv("DISPLAY");
}

}  // namespace
