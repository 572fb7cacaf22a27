// A whole setup run with the real agent driver and no agent to reach: the
// agent install leaves nothing the agent client can start, and the run ends
// once on the agent-unreachable error.
#include "bootstrapper/agent/agent_manager.h"

#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/state/bootstrap.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/bootstrapper/support/ui_stand_in.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace BootstrapperTesting;

TEST(AgentUnreachedRun, FailedAgentInstallEndsOnTheUnreachableErrorOnce) {
    ScopedPersonality personality;
    AgentTest::AgentFolder folder;  // its fake agent is never started
    AgentTest::FastClock clock{1};
    // The updater and the platform are built on this journal, so it is declared first and
    // destroyed after them.
    Journal journal;
    ScriptedUpdater updater(journal);
    updater.agentMissing = true;
    updater.agentInstalls = false;
    // The verified reinstall reports success, yet no agent is there to
    // start (a verified install that fails ends on its own error first).
    updater.failures.Set("InstallAgent", {{}, [&updater] { updater.agentInstalls = true; }});
    RecordingAnalytics analytics;
    ScriptedPlatform platform(journal);
    platform.userId = std::to_string(getuid());
    UiStandIn ui;

    const std::string programs = folder.dir.path() + "/Programs";
    std::filesystem::create_directories(programs + "/Cardhaven Setup.app/Contents/MacOS");
    // The option file sits beside the bundle under the same base name. It sends the driver to
    // "<folder>/gone", which is not created here, so the fixture's fake agent in "<folder>" stays
    // out of reach.
    std::ofstream(programs + "/Cardhaven Setup.DEBUG") << "agentdir=" << folder.dir.path() << "/gone\n";
    auto locator = boost::make_shared<Bootstrapper::Locator>(Bootstrapper::LocatorEnvironment{
        programs + "/Cardhaven Setup.app", folder.dir.path() + "/Shared", nullptr});
    auto launch = boost::make_shared<Bootstrapper::LaunchManager>(locator);
    launch->Parse({programs + "/Cardhaven Setup.app"});
    Bootstrapper::AgentManager driver(launch, locator);
    // The hook keeps a reference to the clock, so the clock is declared above the driver and
    // outlives it.
    driver.SetServerHook([&clock](Agent::AgentServer& server) { server.Connection().SetClock(&clock); });
    Bootstrapper::BootstrapWorkers workers;
    workers.controller = &ui;
    workers.launchManager = launch;
    workers.locator = locator;
    workers.updater = &updater;
    workers.agent = &driver;
    workers.analytics = &analytics;
    workers.platform = &platform;
    Bootstrapper::Bootstrap bootstrap(workers);

    bootstrap.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The limit is 30 seconds of real time, read from steady_clock and not from the test's fast
    // clock.
    while (bootstrap.IsRunning() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A non-fatal failure is needed here: a fatal one would leave the test while the thread still
    // uses these locals. Setting quit asks the run to end so that Join can return.
    if (bootstrap.IsRunning()) {
        ADD_FAILURE() << "still running after " << analytics.states.size() << " states";
        ui.quit.store(true);
    }
    // Joining comes before the checks, so the run no longer writes to the records they read.
    ASSERT_TRUE(bootstrap.Join());

    EXPECT_EQ(ui.Copy(ui.errors), std::vector<std::string>{Bootstrapper::FormatBootstrapperErrorCode(
                                      Bootstrapper::kAgentUnreachableCode)});
    // The states from extract to check appear twice: the first round and one recovery round with
    // the verified reinstall. A third round, or any state after the second check, would fail the
    // comparison.
    EXPECT_EQ(analytics.states,
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                                        "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_EXTRACT_AGENT",
                                        "STATE_START_AGENT", "STATE_CHECK_AGENT"}));
    // Both counts can be 1 only because Count tells the plain entry from the "(verify)" one;
    // matching by prefix would give 2 here.
    EXPECT_EQ(journal.Count("InstallAgent"), 1u);
    EXPECT_EQ(journal.Count("InstallAgent(verify)"), 1u);
    EXPECT_TRUE(folder.agent.Requests().empty());
    EXPECT_TRUE(analytics.errors.empty()) << "ended by the recovery, not by the exception count";
}

}  // namespace
