// Whole setup runs: the program's "Bootstrapper" thread, the real agent
// driver, the fake agent and a controller that answers the install form.
#include "bootstrapper/agent/agent_manager.h"

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/entry/bootstrap_owner.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/bootstrapper/support/ui_stand_in.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace BootstrapperTesting;

class SetupRun : public ::testing::Test {
protected:
    SetupRun() : updater(journal), platform(journal) {}

    // A setup program in <dir>/Programs whose option file (or command line)
    // points the agent client at the fake agent in <dir>.
    void Make(const std::string& scenario, bool optionFile = true) {
        const std::string programs = folder.dir.path() + "/Programs";
        std::filesystem::create_directories(programs + "/Cardhaven Setup.app/Contents/MacOS");
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the setup program is built.
        if (optionFile) std::ofstream(programs + "/Cardhaven Setup.DEBUG") << "agentdir=" << folder.dir.path() << "\n";
        // The scenario is written before the agent starts, so it is in place for the first
        // request.
        folder.agent.WriteScenario(scenario);
        ASSERT_TRUE(folder.agent.Start());
        std::vector<std::string> arguments = {programs + "/Cardhaven Setup.app", "--session=abc-123"};
        // Exactly one of the two sources names the agent folder, so a test that reaches the agent
        // proves that this source was read.
        if (!optionFile) arguments.push_back("--agentdir=" + folder.dir.path());
        // The run acts for the user of the test process. The scenario with user_id 4242 relies on
        // this to look like another user's agent.
        platform.userId = std::to_string(getuid());
        // The program's own Bootstrap object with the real agent driver.
        Bootstrapper::BootstrapOwnerHooks hooks;
        hooks.applicationPath = programs + "/Cardhaven Setup.app";
        hooks.sharedDataFolder = folder.dir.path() + "/Shared";
        hooks.arguments = arguments;
        // Analytics is not started; the recording reporter set below takes the states instead.
        hooks.startAnalytics = false;
        hooks.platform = Borrow<Bootstrapper::BootstrapPlatform>(&platform);
        hooks.reporter = Borrow<Bootstrapper::AnalyticsReporter>(&analytics);
        hooks.readEmbeddedData = [] { return std::string(); };
        hooks.makeUpdater = [this](Bootstrapper::UiController*, const boost::shared_ptr<Bootstrapper::Locator>&) {
            return Borrow<Bootstrapper::UpdateDriver>(&updater);
        };
        hooks.makeAgentDriver = [this](const boost::shared_ptr<Bootstrapper::LaunchManager>& launch,
                                       const boost::shared_ptr<Bootstrapper::Locator>& locator) {
            auto driver = std::make_shared<Bootstrapper::AgentManager>(launch, locator);
            // The hook is set before the owner receives the driver, so it is there before the
            // driver is first used.
            driver->SetServerHook([this](Agent::AgentServer& server) { server.Connection().SetClock(&clock); });
            return driver;
        };
        bootstrap = std::make_unique<Bootstrapper::BootstrapOwner>(&ui, std::move(hooks));
        // Plays the user: the folder is set before the confirmation, so the final answers carry
        // it. The lambda reads the bootstrap member when a form arrives, which can happen only
        // after Start.
        ui.onForm = [this](const InstallFormInfo&) {
            bootstrap->SetInstallLocation(folder.dir.path() + "/Games/Halcyra");
            bootstrap->ConfirmInstall();
        };
    }
    // Runs the program's thread body to the end.
    void RunToEnd() {
        bootstrap->Start();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls for up to 30 real seconds; a run that hangs is reported with its last state and
        // the requests sent so far.
        while (bootstrap->IsRunning() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (bootstrap->IsRunning()) {
            ADD_FAILURE() << "still running; states so far: " << analytics.states.size() << " last "
                          << (analytics.states.empty() ? "" : analytics.states.back());
            for (const auto& line : Sent()) ADD_FAILURE() << line;
            // Asks a stuck run to quit, so that the wait below has a chance to see it finish.
            ui.quit.store(true);
        }
        // IsRunning turning false is not taken as the end: the controller must also have been told
        // it is done. 3000 rounds of 10 ms allow another 30 seconds.
        for (int i = 0; i < 3000 && !ui.done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(ui.done.load());
    }
    template <typename T>
    static std::shared_ptr<T> Borrow(T* kept) {
        // The aliasing constructor with an empty owner gives a pointer that counts no references
        // and deletes nothing. The fixture member behind it must therefore outlive each copy.
        return std::shared_ptr<T>(std::shared_ptr<void>(), kept);
    }
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        // Each request becomes a line such as "POST /install", the form that Count compares.
        for (const auto& r : folder.agent.Requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    size_t Count(const std::string& line) {
        const auto sent = Sent();
        // Whole lines are compared, so "POST /install" does not count a longer path that starts
        // the same way.
        return static_cast<size_t>(std::count(sent.begin(), sent.end(), line));
    }
    // Gives the arguments of the first launch request and ignores later ones; the result is empty
    // when no launch was requested.
    std::vector<std::string> LaunchArguments() {
        for (const auto& r : folder.agent.Requests()) {
            if (r.method != "POST" || r.path != "/gamesession") continue;
            json::Object body;
            json::Reader::Read(body, r.body);
            std::vector<std::string> args;
            JsonTryGet<std::vector<std::string>>(body, "launch_arguments", args);
            return args;
        }
        return {};
    }

    ScopedPersonality personality;
    AgentTest::AgentFolder folder;
    AgentTest::FastClock clock{1};
    // Members are built in the order declared, and the constructor passes the journal to the
    // updater and the platform, so it has to stand above both.
    Journal journal;
    ScriptedUpdater updater;
    RecordingAnalytics analytics;
    ScriptedPlatform platform;
    UiStandIn ui;
    // Last, so that it goes first.
    std::unique_ptr<Bootstrapper::BootstrapOwner> bootstrap;
};

TEST_F(SetupRun, FreshMachineInstallsTheClientThenLaunchesIt) {
    // The agent knows the client only once it is installed.
    Make(R"({"games": {"halcyra": {"playable": true, "update_method": "client update"}},
             "rules": [{"method": "GET", "path": "/game/halcyra", "times": 2, "status": 404}],
             "install_form": {"game_dir": {"game_dir": "/nowhere/Halcyra", "dirname": "Halcyra",
               "required_space": 1}, "language": {"list": ["enUS"], "language": ["enUS"]}, "eula": {"eula": true}},
             "install_progress": [{"state": 1001, "progress": 0.5}, {"state": 1004, "progress": 1}]})");
    RunToEnd();
    EXPECT_EQ(analytics.states,
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                                        "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT",
                                        "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}));
    EXPECT_GE(ui.Copy(ui.forms).size(), 1u);  // again after each answer that is not final
    EXPECT_EQ(Count("POST /install"), 1u);
    EXPECT_EQ(Count("POST /update"), 1u);  // the update state checks the new client at once
    EXPECT_EQ(Count("POST /gamesession"), 1u);
    const auto args = LaunchArguments();
    // Ends the test here if no launch arguments arrived, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "--install");
    EXPECT_EQ(args[1], "--game=cv_retail");
    EXPECT_TRUE(ui.Copy(ui.errors).empty());
}

TEST_F(SetupRun, InstalledAndCurrentClientGoesStraightToTheLaunch) {
    Make(R"({"games": {"halcyra": {"playable": true, "update_method": "client update"}}})");
    RunToEnd();
    // Without the 404 rule the first client check succeeds, so the second check, the search for an
    // unregistered client and the install drop out: ten states instead of thirteen.
    EXPECT_EQ(analytics.states,
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                                        "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                        "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                                        "STATE_EXITING"}));
    EXPECT_EQ(Count("POST /update"), 1u);  // a setup run checks the installed client once
    EXPECT_EQ(Count("POST /install"), 0u);
    EXPECT_EQ(Count("POST /register"), 0u);
    EXPECT_EQ(Count("POST /gamesession"), 1u);
    EXPECT_TRUE(ui.Copy(ui.errors).empty());
}

TEST_F(SetupRun, AgentFolderGivenOnTheCommandLineIsWhereTheAgentIsFound) {
    // With false no option file is written, and only --agentdir leads to the fake agent. The
    // launch request below can arrive only if that argument was used.
    Make(R"({"games": {"halcyra": {"playable": true, "update_method": "client update"}}})", false);
    RunToEnd();
    EXPECT_EQ(Count("POST /gamesession"), 1u);
    EXPECT_TRUE(ui.Copy(ui.errors).empty());
}

TEST_F(SetupRun, AgentOfAnotherUserIsRefused) {
    Make(R"({"user_id": "4242"})");
    RunToEnd();
    const auto states = analytics.states;
    ASSERT_FALSE(states.empty());
    // A single agent check shows that a refusal is final: unlike an agent that cannot be reached,
    // it brings no reinstall and second round.
    EXPECT_EQ(std::count(states.begin(), states.end(), "STATE_CHECK_AGENT"), 1);
    EXPECT_EQ(std::count(states.begin(), states.end(), "STATE_CHECK_CLIENT"), 0);
    EXPECT_EQ(Count("POST /gamesession"), 0u);
    EXPECT_FALSE(ui.Copy(ui.errors).empty());
}

}  // namespace
