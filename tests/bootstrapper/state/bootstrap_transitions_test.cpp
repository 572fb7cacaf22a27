// Each state's next state and restart reason over scripted answers, and
// whole runs of the machine.
#include <functional>
#include <string>
#include <vector>

#include "bootstrapper/state/bootstrap_state.h"
#include "bootstrapper/state/session_text.h"
#include "tests/bootstrapper/state/state_machine_fixture.h"
#include "tests/bootstrapper/support/log_capture.h"

namespace {

using namespace Bootstrapper;
using BootstrapperTesting::StateMachineFixture;

// Drives the bootstrap state machine against scripted workers, either one state at a time through
// RunOnce or from start to finish through RunLoop. A test first sets the workers' answers, then
// calls Make or MakeProgram, which sets bootstrap_, and only then runs the machine. Results are
// read from the returned next state and thrown code, and from what the workers recorded in the
// journal, the analytics and the controller. The last two tests need no machine and check the text
// helpers directly.
class BootstrapTransitions : public StateMachineFixture {};

// One row of the table below. Rows are filled by position, so a field added or moved here means
// changing each row.
struct TransitionCase {
    const char* name;
    BootstrapState state;
    std::vector<std::string> arguments;  // the program is "Cardhaven Setup.app": setup mode unless --mode
    // Runs before the rig's Make, so the answers are in place before the machine exists.
    std::function<void(BootstrapperTesting::ScriptedAgent&, BootstrapperTesting::ScriptedUpdater&,
                       BootstrapperTesting::ScriptedPlatform&)>
        script;
    BootstrapState next;
    int32_t reason;  // -1: no restart expected
    // Code of the BootstrapperException that left the main loop, 0 when none did.
    int32_t thrown;
};

const char* kLauncher = "--mode=launcher";

// Enters each row's state once and compares what the machine chose. For example, with
// otherInstances at 1 the environment check throws code 11, RunLoop catches it and returns 11, and
// the next state is already STATE_EXITING.
TEST_F(BootstrapTransitions, EachStateOverScriptedAnswers) {
    using A = BootstrapperTesting::ScriptedAgent;
    using U = BootstrapperTesting::ScriptedUpdater;
    using P = BootstrapperTesting::ScriptedPlatform;
    // For rows that rely on the scripted workers' default answers.
    auto none = [](A&, U&, P&) {};
    const TransitionCase cases[] = {
        {"environment: other instance", STATE_CHECK_ENVIRONMENT, {}, [](A&, U&, P& p) { p.otherInstances = 1; },
         STATE_EXITING, -1, 11},
        {"environment: instances unknown", STATE_CHECK_ENVIRONMENT, {}, [](A&, U&, P& p) { p.listsProcesses = false; },
         STATE_EXITING, -1, 0},
        // A user elevates only to write where they cannot: never on a tree
        // whose group they are in, but for a platform folder root does not
        // own yet (their first copy made it).
        {"environment: not admin in setup, a shared tree", STATE_CHECK_ENVIRONMENT, {},
         [](A&, U&, P& p) { p.admin = false; }, STATE_UPDATE_BOOTSTRAPPER, -1, 0},
        {"environment: not admin, the platform folder not root's", STATE_CHECK_ENVIRONMENT, {kLauncher},
         [](A&, U&, P& p) { p.admin = false; p.rootsFolder = false; }, STATE_TRIGGER_RESTART, RESTART_ELEVATE, 0},
        {"environment: path needs elevated repair", STATE_CHECK_ENVIRONMENT, {kLauncher},
         [](A&, U&, P& p) { p.admin = false; p.permissionsGood = false; }, STATE_TRIGGER_RESTART, RESTART_ELEVATE, 0},
        {"environment: repair fails as admin", STATE_CHECK_ENVIRONMENT, {kLauncher},
         [](A&, U&, P& p) { p.permissionsGood = false; }, STATE_UPDATE_BOOTSTRAPPER, -1, 0},
        {"environment: fine", STATE_CHECK_ENVIRONMENT, {}, none, STATE_UPDATE_BOOTSTRAPPER, -1, 0},
        {"update: newer setup elsewhere", STATE_UPDATE_BOOTSTRAPPER, {}, [](A&, U& u, P&) { u.updateAvailable = true; },
         STATE_EXTRACT_AGENT, -1, 0},
        {"update: installed setup newer", STATE_UPDATE_BOOTSTRAPPER, {}, [](A&, U& u, P&) { u.restartRequired = true; },
         STATE_TRIGGER_RESTART, RESTART_RUN_SETUP, 0},
        {"update: current", STATE_UPDATE_BOOTSTRAPPER, {}, none, STATE_EXTRACT_AGENT, -1, 0},
        {"agent: missing", STATE_EXTRACT_AGENT, {}, [](A&, U& u, P&) { u.agentMissing = true; }, STATE_START_AGENT, -1, 0},
        {"start agent", STATE_START_AGENT, {}, none, STATE_CHECK_AGENT, -1, 0},
        {"agent: ours", STATE_CHECK_AGENT, {}, none, STATE_UPDATE_AGENT, -1, 0},
        {"agent: other user", STATE_CHECK_AGENT, {}, [](A& a, U&, P&) { a.userId = "0"; }, STATE_EXITING, -1, 10},
        // No agent answered: the agent recovery reinstalls it, never "another user".
        {"agent: not reached", STATE_CHECK_AGENT, {}, [](A& a, U&, P&) { a.userId = ""; }, STATE_EXTRACT_AGENT, -1,
         0},
        {"update agent", STATE_UPDATE_AGENT, {}, none, STATE_CHECK_CLIENT, -1, 0},
        {"client: not installed", STATE_CHECK_CLIENT, {}, [](A& a, U&, P&) { a.clientInstalled = false; },
         STATE_CHECK_UNREGISTERED_CLIENT, -1, 0},
        {"client: update running", STATE_CHECK_CLIENT, {}, [](A& a, U&, P&) { a.clientUpdateRunning = true; },
         STATE_UPDATE_CLIENT, -1, 0},
        {"client: runs", STATE_CHECK_CLIENT, {}, [](A& a, U&, P&) { a.clientSessionRunning = true; },
         STATE_LAUNCH_CLIENT, -1, 0},
        {"client: no update wanted in launcher mode", STATE_CHECK_CLIENT, {kLauncher}, none, STATE_LAUNCH_CLIENT, -1, 0},
        {"client: update wanted in setup mode", STATE_CHECK_CLIENT, {}, none, STATE_UPDATE_CLIENT, -1, 0},
        {"unregistered check", STATE_CHECK_UNREGISTERED_CLIENT, {}, none, STATE_CHECK_CLIENT, -1, 0},
        {"install client", STATE_INSTALL_CLIENT, {}, none, STATE_UPDATE_CLIENT, -1, 0},
        {"update client", STATE_UPDATE_CLIENT, {}, none, STATE_LAUNCH_CLIENT, -1, 0},
        {"launch client", STATE_LAUNCH_CLIENT, {}, none, STATE_EXITING, -1, 0},
    };
    for (const TransitionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A rig of its own for each row, instead of the fixture's: answers, journal and whatever
        // the machine remembers must not carry over to the next row.
        BootstrapperTesting::StateMachineRig rig;
        c.script(rig.agent_, rig.updater_, rig.platform_);
        rig.Make(c.arguments);
        // RunOnce raises the controller's quit flag as soon as the state is reported, so the loop
        // stops after this one state and the next state is chosen but not entered.
        const auto outcome = rig.RunOnce(c.state);
        EXPECT_EQ(outcome.thrown, c.thrown);
        // Compared by name, so that a failure prints readable states instead of numbers.
        EXPECT_EQ(GetBootstrapStateName(outcome.next), std::string(GetBootstrapStateName(c.next)));
        // With -1 the reason is not compared; such a row relies on the next state alone.
        if (c.reason >= 0) {
            EXPECT_EQ(outcome.reason, c.reason);
        }
    }
}

// Follows a whole setup run, with the agent missing at first and the client already installed, so
// neither the unregistered check nor the client installation is entered.
TEST_F(BootstrapTransitions, SetupRoadFromStartToLaunch) {
    updater_.agentMissing = true;
    Make({"--session=abc-123"});
    // Has to exist before RunLoop, since the messages are written during the run.
    BootstrapperTesting::LogCapture log;
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_TRUE(log.Has("Bootstrapper State: STATE_LAUNCH_CLIENT"));
    EXPECT_EQ(analytics_.states,
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                                        "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}));
    // One benchmark per state, the "Startup" one ending when the first state
    // begins and each state's when the next begins.
    std::vector<std::string> ended = {"Startup"};
    // The last state is left out because no state follows to end its benchmark: ten states give
    // "Startup" plus nine names.
    ended.insert(ended.end(), analytics_.states.begin(), analytics_.states.end() - 1);
    EXPECT_EQ(analytics_.benchmarksReported, ended);
    EXPECT_EQ(journal_.Count("QueryPatchService( 0)"), 1u);  // asked once for both questions
    EXPECT_EQ(journal_.Count("InstallAgent"), 1u);
    // The session given on the command line has to reach the agent's start unchanged.
    EXPECT_EQ(journal_.Count("StartAgent(2 abc-123)"), 1u);
    EXPECT_EQ(journal_.Count("LaunchClient(setup)"), 1u);
    // An ASSERT, because back() on an empty list below would be undefined.
    ASSERT_EQ(controller_.progress.size(), 2u);
    EXPECT_EQ(controller_.progress.back().first, ZONE_DONE);
    EXPECT_EQ(controller_.progress.back().second, 1.0f);
}

TEST_F(BootstrapTransitions, QuitBeforeTheLoopEntersNothing) {
    Make({});
    // RunLoop leaves this flag as it is, whereas RunOnce sets and then clears it.
    controller_.quit = true;
    BootstrapperTesting::LogCapture log;
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Entering main loop."});
    EXPECT_TRUE(analytics_.states.empty());
    EXPECT_TRUE(journal_.Entries().empty());
}

// Both runs use the same machine, which remembers that the unregistered check was made. A fresh
// machine answers a missing client with that check, as in the table; this one goes on to install,
// so the two states cannot send each other round forever.
TEST_F(BootstrapTransitions, UnregisteredClientOfAGameRegistersThePlatformProduct) {
    agent_.clientInstalled = false;
    Make({kLauncher});
    EXPECT_EQ(RunOnce(STATE_CHECK_UNREGISTERED_CLIENT).next, STATE_CHECK_CLIENT);
    EXPECT_EQ(journal_.Count("RegisterClient(Hcq)"), 1u);
    // Checked once: the next miss installs.
    EXPECT_EQ(RunOnce(STATE_CHECK_CLIENT).next, STATE_INSTALL_CLIENT);
}

TEST_F(BootstrapTransitions, SharedInstallRegistersTheClientFolder) {
    Make({kLauncher, "--clientdir=/srv/halcyra/Halcyra.app"});
    // Must follow Make, because bootstrap_ is null until then.
    bootstrap_->SetSharedInstall(true);
    RunOnce(STATE_CHECK_UNREGISTERED_CLIENT);
    EXPECT_EQ(agent_.lastRegisterPath, "/srv/halcyra/Halcyra.app");
    // The machine holds a pointer to agent_, so a changed answer counts from the next run on. The
    // same user id throws code 10 in the table, where the installation is not shared.
    agent_.userId = "0";
    auto outcome = RunOnce(STATE_CHECK_AGENT);  // another user: exit without an error
    EXPECT_EQ(outcome.thrown, 0);
    EXPECT_EQ(outcome.next, STATE_EXITING);
}

// The counterpart of the table's first row: the same second instance throws code 11 there, but
// ends quietly once the installation is shared.
TEST_F(BootstrapTransitions, SecondCopyInASharedInstallationExitsWithoutAnError) {
    platform_.otherInstances = 1;
    Make({});
    bootstrap_->SetSharedInstall(true);
    const auto outcome = RunOnce(STATE_CHECK_ENVIRONMENT);
    EXPECT_EQ(outcome.thrown, 0);
    EXPECT_EQ(outcome.next, STATE_EXITING);
    // Instances are counted by the application's folder name, not by its full path.
    EXPECT_EQ(journal_.Count("CountOtherInstances(Cardhaven Setup.app)"), 1u);
}

// Uses MakeProgram because the interface is implemented by the owner object, which Make does not
// create. The program's thread is never started here.
TEST_F(BootstrapTransitions, WhatTheUserInterfaceAsks) {
    MakeProgram({"--locale=frFR"});
    BootstrapInterface& ui = *owner_;
    EXPECT_TRUE(ui.IsSetupMode());
    EXPECT_EQ(ui.GetLocale(), "frFR");
    EXPECT_EQ(ui.GetNewestAgentBuild(-1), -1);  // no agent folder
    ui.SetInstallLocation("/opt/Halcyra");
    ui.SetCreateShortcuts(true);
    ui.ConfirmInstall();
    // The whole journal is compared, so the order counts and the getters above must have recorded
    // nothing.
    EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"SetInstallLocation(/opt/Halcyra)",
                                                            "SetCreateShortcuts(yes)", "ConfirmInstall"}));
    platform_.freeSpace = 12345;
    // A folder that does not exist yet is measured on its nearest existing parent.
    EXPECT_EQ(ui.GetAvailableDiskSpace(dir_.At("not/there/yet")), 12345);
    // A relative path gives 0 even though the platform would still answer 12345.
    EXPECT_EQ(ui.GetAvailableDiskSpace("relative/name"), 0);
    // Nothing has called Start, and a request to exit must succeed all the same.
    EXPECT_FALSE(ui.IsRunning());
    EXPECT_TRUE(ui.RequestExit());
}

// Dashes are allowed, so "--locale=x" is refused for its equals sign; this keeps an option from
// passing as a session.
TEST(SessionText, OnlyLettersDigitsUnderscoreAndDash) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"1234567890", true}, {"ab_CD-9", true}, {"", false}, {"a b", false}, {"a\nb", false},
                 {"--locale=x", false}, {"a;b", false}, {"x/../y", false}};
    for (const Case& c : cases) EXPECT_EQ(IsSessionText(c.text), c.ok) << c.text;
    // Each character is allowed here, so only the length of 65 can be the cause of the refusal.
    EXPECT_FALSE(IsSessionText(std::string(65, 'a')));
}

TEST(StateNames, PrintedByName) {
    EXPECT_STREQ(GetBootstrapStateName(STATE_CHECK_UNREGISTERED_CLIENT), "STATE_CHECK_UNREGISTERED_CLIENT");
    // 13 names no state and 3, below, no restart reason. A new enumerator that takes either value
    // makes these checks fail.
    EXPECT_STREQ(GetBootstrapStateName(13), "Unknown");
    EXPECT_STREQ(GetRestartReasonName(3), "Unknown");
    EXPECT_EQ(FormatArgumentList({"a", "b"}), "{[0]=a, [1]=b}");
    EXPECT_EQ(FormatArgumentList({}), "{}");
}

}  // namespace
