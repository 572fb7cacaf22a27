/*
 * Runs the bootstrapper's agent driver against a fake agent whose replies come from a JSON
 * scenario, then checks the requests the agent received, what the UI was shown and which error
 * codes came out. Make writes the scenario, starts the agent and builds the locator, launch
 * manager and driver on top of each other; Sent and Posts read the recorded requests back. Several
 * tests put in a clock that jumps at each look, so that long limits pass quickly. Others run a
 * second thread that sets the quit flag, either to end a wait on purpose or to stop a hung test.
 */
#include "bootstrapper/agent/agent_manager.h"

#include "agent/common/agent_errors.h"
#include "agent/message/message_runner.h"
#include "agent/policy/policy.h"

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/locale/locale_region.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "core/time/time.h"
#include "core/util/run_control.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/bootstrapper/support/ui_stand_in.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using Bootstrapper::InstallFormInfo;

using BootstrapperTesting::UiStandIn;

// Make may run more than once in a test. Stop the agent and reset the driver first, as
// InstallAgainst does, because Make starts an agent again and replaces the locator and launch
// manager the old driver was built on.
class DriverTest : public ::testing::Test {
protected:
    void Make(const std::string& scenario, std::vector<std::string> arguments = {}) {
        folder.agent.WriteScenario(scenario);
        ASSERT_TRUE(folder.agent.Start());
        locator = boost::make_shared<Bootstrapper::Locator>(
            Bootstrapper::LocatorEnvironment{folder.program, folder.dir.path() + "/Shared", nullptr});
        launch = boost::make_shared<Bootstrapper::LaunchManager>(locator);
        // The program path goes first, as in argv: {"--unknownthing=1"} is parsed as the program
        // followed by that option.
        arguments.insert(arguments.begin(), folder.program);
        launch->Parse(arguments);
        driver = std::make_unique<Bootstrapper::AgentManager>(launch, locator);
        // The hook is set before StartAgent, so the connection can get the fake clock as part of
        // the start instead of waiting in real time.
        driver->SetServerHook([this](Agent::AgentServer& server) { server.Connection().SetClock(&clock); });
        driver->StartAgent(Agent::TRANSPORT_CURL, "");
    }
    std::vector<Standins::AgentRequestRecord> Sent(const std::string& method, const std::string& prefix) {
        std::vector<Standins::AgentRequestRecord> out;
        // rfind with position 0 matches only at the start of the path, so this is a prefix test:
        // "/install" also finds "/install/halcyra". Pass a trailing slash to leave the bare path
        // out.
        for (const auto& r : folder.agent.Requests())
            if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
    // Keeps the order in which the object yields its members, so a comparison with a fixed list
    // checks order as well as content.
    static std::vector<std::string> Names(const std::string& body) {
        json::Object object;
        json::Reader::Read(object, body);
        std::vector<std::string> names;
        for (const auto& m : object) names.push_back(m.name);
        return names;
    }
    size_t Posts(const std::string& path) {
        size_t n = 0;
        // Sent matches by prefix, so the exact comparison is what keeps form answers to
        // "/install/halcyra" out of a count for "/install".
        for (const auto& r : Sent("POST", path)) n += r.path == path ? 1 : 0;
        return n;
    }
    struct InstallEnd {
        int32_t agentCode;  // -1: no error
        size_t posts;       // to the path asked for
    };
    // An install against the fake agent started afresh with `scenario`. A
    // guard quits it after 20 s, so that an install that never ends fails
    // the test rather than hangs it.
    InstallEnd InstallAgainst(const std::string& scenario, bool shared, const std::string& path) {
        folder.agent.Stop();
        driver.reset();
        // The agent's record can already hold posts from earlier runs in the same test. They are
        // counted here and taken off at the end, so the result covers this install alone.
        const size_t before = Posts(path);
        Make(scenario);
        // An earlier call leaves the flag set. It must be cleared before the guard starts, or the
        // guard would end at once and the install would see a quit.
        ui.quit.store(false);
        std::thread guard([this] {
            for (int i = 0; i < 400 && !ui.quit.load(); ++i) std::this_thread::sleep_for(50ms);
            ui.quit.store(true);
        });
        InstallEnd end{-1, 0};
        try {
            driver->InstallClient(ui, "http://patch.test/patch", "Hcq", "enUS", "us", shared, "");
        } catch (const Bootstrapper::AgentException& e) {
            end.agentCode = e.agentCode;
        }
        // Releases the guard, which looks at the flag every 50 ms; without this the join would
        // last for the rest of its 20 s.
        ui.quit.store(true);
        guard.join();
        end.posts = Posts(path) - before;
        return end;
    }

    BootstrapperTesting::ScopedPersonality personality;
    AgentTest::AgentFolder folder;
    // Declared before the driver, whose connection is given its address. Members are destroyed in
    // reverse order, so the clock outlives the driver.
    AgentTest::FastClock clock{1};
    boost::shared_ptr<Bootstrapper::Locator> locator;
    boost::shared_ptr<Bootstrapper::LaunchManager> launch;
    std::unique_ptr<Bootstrapper::AgentManager> driver;
    UiStandIn ui;
};

TEST_F(DriverTest, RegistersAnExistingInstallationThroughTheAgentsBusyPolls) {
    // Two busy answers are asked for, so the driver has to poll a third time to get the final one,
    // and it must not post the registration again meanwhile.
    Make(R"({"register_polls": 2, "games": {}})");
    driver->RegisterClientAt(ui, "/opt/Halcyra/");
    const auto posts = Sent("POST", "/register");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Names(posts[0].body), (std::vector<std::string>{"install_dir", "uid"}));
    EXPECT_EQ(Sent("GET", "/register/").size(), 3u);  // 1008, 1008, 1009
    EXPECT_TRUE(ui.quit.load() == false);
    EXPECT_FALSE(driver->IsClientInstalled(ui));  // the agent lists no such game
}

TEST_F(DriverTest, RegisterByProductShowsTheBusyNoteUntilTheEnd) {
    Make(R"({"register_polls": 1, "games": {}})");
    driver->RegisterClient(ui, "Hcq");
    // Only the two ends are checked: the first call turns the note on and the last one turns it
    // off, however many come between.
    const auto waits = ui.Copy(ui.waits);
    ASSERT_FALSE(waits.empty());
    EXPECT_TRUE(waits.front());
    EXPECT_FALSE(waits.back());
}

TEST_F(DriverTest, InstalledClientIsSeenAsInstalled) {
    Make(R"({"games": {"halcyra": {"playable": true, "update_method": "client update"}}})");
    EXPECT_TRUE(driver->IsClientInstalled(ui));
    EXPECT_FALSE(driver->IsClientUpdateRunning());
    EXPECT_FALSE(driver->IsClientSessionRunning());
}

TEST_F(DriverTest, FormNeedingTheUserIsAnsweredFromTheUiThreadAndFinalizedOnlyOnConfirmation) {
    Make(R"({"games": {}, "install_form": {"game_dir": {"game_dir": "/srv/games/Halcyra", "dirname": "Halcyra",
              "required_space": 4096, "error": 805}, "language": {"list": ["enUS"], "language": ["enUS"]},
              "eula": {"eula": true}},
             "install_progress": [{"state": 1001, "progress": 0.5}, {"state": 1004, "progress": 1}]})");
    // The form is answered from inside its own callback while InstallClient is still running.
    // Without ConfirmInstall the install would stay in the form wait until a quit.
    ui.onForm = [this](const InstallFormInfo&) {
        driver->SetInstallLocation("/srv/games/Halcyra");  // the same folder: nothing to send
        driver->SetInstallLocation("/srv/other/Halcyra");
        driver->ConfirmInstall();
    };
    driver->InstallClient(ui, "http://patch.test/patch", "Hcq", "enUS", "us", false, "");
    const auto forms = ui.Copy(ui.forms);
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms[0].installPath, "/srv/games/Halcyra");
    // The text shown is the parent folder: "/srv/games/Halcyra" without its dirname "Halcyra"
    // gives "/srv/games".
    EXPECT_EQ(forms[0].locationText, "/srv/games");
    EXPECT_EQ(forms[0].requiredSpace, 4096);
    EXPECT_EQ(forms[0].noticeCode, 805);
    const auto answers = Sent("POST", "/install/");
    ASSERT_FALSE(answers.empty());
    // No answer but the last may mention "finalized", since the agent must not go ahead before the
    // user has confirmed. The last one is parsed below and has to carry both the flag and the
    // newly chosen folder.
    for (size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i].body.find("finalized"), std::string::npos);
    json::Object last;
    json::Reader::Read(last, answers.back().body);
    bool finalized = false;
    std::string dir;
    EXPECT_TRUE(JsonTryGet<bool>(last, "finalized", finalized) && finalized);
    EXPECT_TRUE(JsonTryGet<std::string>(last, "game_dir", dir));
    EXPECT_EQ(dir, "/srv/other/Halcyra");
    const auto states = ui.Copy(ui.states);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS);
    // A second install is refused.
    try {
        // The driver that has already installed gives the refusal, so a test that needs several
        // installs has to build a new driver for each, as InstallAgainst does.
        driver->InstallClient(ui, "http://patch.test/patch", "Hcq", "enUS", "us", false, "");
        ADD_FAILURE() << "no exception";
    } catch (const Bootstrapper::AgentException& e) {
        EXPECT_EQ(e.agentCode, 2600);
    }
}

TEST_F(DriverTest, FormWithoutOpenQuestionsNeedsNobody) {
    Make(R"({"games": {}, "install_form": {"game_dir": {"default": "/srv/", "dirname": "Halcyra", "required_space": 1},
              "language": {"list": ["enUS"], "default": ["enUS"]}}})");
    // The install is shared here, so the folder comes from the locator's platform directory plus
    // the form's dirname, and the form's default "/srv/" is not used. No form callback is set, so
    // nothing could answer if the driver did ask the user.
    driver->InstallClient(ui, "http://patch.test/patch", "Hcq", "enUS", "us", true, "");
    EXPECT_TRUE(ui.Copy(ui.forms).empty());
    const auto answers = Sent("POST", "/install/");
    ASSERT_FALSE(answers.empty());
    json::Object last;
    json::Reader::Read(last, answers.back().body);
    std::string dir;
    EXPECT_TRUE(JsonTryGet<std::string>(last, "game_dir", dir));
    EXPECT_EQ(dir, locator->GetPlatformDirectory() + "/Halcyra");  // the shared install's own folder
}

TEST_F(DriverTest, ImpedimentFailsOnlyAfterFifteenSeconds) {
    // Nanoseconds. fetch_add returns the value before the addition, so the looks read 0, 6, 12 and
    // 18 s. Counted from any look, the third one after it is 18 s later and past the
    // fifteen-second limit.
    std::atomic<uint64_t> now{0};
    Make(R"({"games": {"halcyra": {"update_method": "client update"}},
             "install_progress": [{"state": 1001, "error": 805, "progress": 0.1},
                                  {"state": 1001, "error": 805, "progress": 0.2},
                                  {"state": 1001, "error": 805, "progress": 0.3},
                                  {"state": 1001, "error": 805, "progress": 0.4},
                                  {"state": 1001, "error": 805, "progress": 0.5},
                                  {"state": 1004, "progress": 1}]})");
    // The rule counts on the callbacks that arrive: each progress step is one.
    driver->SetClock([&now] { return now.fetch_add(6000000000ull); });  // six seconds a look
    ASSERT_TRUE(driver->IsClientInstalled(ui));
    try {
        driver->UpdateClient(ui);
        ADD_FAILURE() << "no exception";
    } catch (const Bootstrapper::AgentException& e) {
        EXPECT_EQ(e.agentCode, 805);
    }
}

TEST_F(DriverTest, ImpedimentClearedInTimeLetsTheUpdateFinish) {
    // Error 805 stands in the first step and the next one brings error 0, so the driver has to
    // forget it and go on to the last step instead of failing the update.
    Make(R"({"games": {"halcyra": {"update_method": "client update"}},
             "install_progress": [{"state": 1001, "error": 805, "progress": 0.1},
                                  {"state": 1001, "error": 0, "progress": 0.5},
                                  {"state": 1004, "progress": 1}]})");
    ASSERT_TRUE(driver->IsClientInstalled(ui));
    driver->UpdateClient(ui);
    EXPECT_EQ(Sent("POST", "/update").size(), 1u);
}

TEST_F(DriverTest, FatalProgressErrorEndsTheUpdateAtOnce) {
    // The scenario has a single step and no finishing state, and the clock is not sped up. Only
    // the error itself can end the update, without the grace time that 805 gets.
    Make(R"({"games": {"halcyra": {"update_method": "client update"}},
             "install_progress": [{"state": 1001, "error": 2201}]})");
    ASSERT_TRUE(driver->IsClientInstalled(ui));
    try {
        driver->UpdateClient(ui);
        ADD_FAILURE() << "no exception";
    } catch (const Bootstrapper::AgentException& e) {
        EXPECT_EQ(e.agentCode, 2201);
    }
}

TEST_F(DriverTest, AgentSelfUpdateTracksItsProgress) {
    Make(R"({"agent_progress": [{"state": 1001, "progress": 0.5}, {"state": 1004, "progress": 1}]})");
    driver->UpdateAgent(ui);
    const auto progress = ui.Copy(ui.progress);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().first, Bootstrapper::ZONE_UPDATEAGENT);
}

TEST_F(DriverTest, LaunchSendsTheClientsArgumentsAndWaitsForItsSession) {
    // The launch manager does not know this option. Such options are passed on to the client,
    // ahead of the arguments the driver adds itself.
    Make(R"({"games": {"halcyra": {"playable": true}}})", {"--unknownthing=1"});
    driver->LaunchClient(false);
    const auto posts = Sent("POST", "/gamesession");
    ASSERT_EQ(posts.size(), 1u);
    json::Object body;
    json::Reader::Read(body, posts[0].body);
    std::vector<std::string> args;
    ASSERT_TRUE(JsonTryGet<std::vector<std::string>>(body, "launch_arguments", args));
    const std::string directory = folder.dir.path();
    EXPECT_EQ(args, (std::vector<std::string>{"--unknownthing=1", "--gamepath=" + directory, "--game=cv_retail"}));
}

TEST_F(DriverTest, SetupLaunchAsksForATorrentInstall) {
    Make(R"({"games": {}})");
    // With true the driver builds the setup's arguments: install, locale, the region derived from
    // that locale and the torrent option are there, and the "--gamepath" of a plain launch is not.
    const auto args = driver->ClientArguments(true);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end()),
              (std::vector<std::string>{"--install", "--game=cv_retail", "--installlocale=" + locator->GetLocale(),
                                        "--installregion=" + Bootstrapper::GetRegionForLocale(locator->GetLocale()),
                                        "--torrentinstall"}));
}

TEST_F(DriverTest, LaunchErrorsMapToTheirCodes) {
    struct Case {
        int agentError;
        int32_t code;
    };
    for (const Case c : {Case{2410, 94}, Case{2300, 93}}) {
        // Each error needs an agent started with its own scenario. The old driver goes before Make
        // replaces the launch manager and locator it uses.
        folder.agent.Stop();
        driver.reset();
        Make(R"({"gamesession_error": )" + std::to_string(c.agentError) + "}");
        try {
            driver->LaunchClient(false);
            ADD_FAILURE() << c.agentError;
        } catch (const Bootstrapper::BootstrapperException& e) {
            EXPECT_EQ(e.code, c.code) << c.agentError;
        }
    }
}

// The backslashes are doubled for the scenario's own JSON. Once that is read, the body served
// still holds single escapes, among them a surrogate pair, and the driver's reader has to decode
// them.
TEST_F(DriverTest, ReplyWithUnicodeEscapesIsUnderstood) {
    // Agents written with common JSON libraries escape every non-ASCII
    // character; one such escape used to lose the whole game data.
    Make(R"({"games": {"halcyra": {}}, "rules": [{"method": "GET", "path": "/game/halcyra",
        "body": "{\"playable\": true, \"update_method\": \"client update\", \"name\": \"Caf\\u00e9 \\ud83d\\ude00\"}"}]})");
    EXPECT_TRUE(driver->IsClientInstalled(ui));
}

TEST_F(DriverTest, ClientCheckEndsOnAClearErrorWhenTheAgentNeverReportsTheClient) {
    Make(R"({"games": {"halcyra": {}}, "rules": [{"method": "GET", "path": "/game/halcyra", "status": 500}]})");
    // The clock counts nanoseconds and the bound milliseconds, so the 5000 ms set below are used
    // up after five looks of one second each. Every request for the game's data gets a 500, so
    // nothing else ends the check.
    std::atomic<uint64_t> now{0};
    driver->SetClock([&now] { return now.fetch_add(1000000000ull); });  // a second a look
    driver->SetDataBoundMs(5000);
    try {
        driver->IsClientInstalled(ui);
        ADD_FAILURE() << "no error";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(Bootstrapper::GetAgentErrorCode(e), 2);
    }
}

TEST_F(DriverTest, LaunchWaitEndsOnQuitAndOnItsBound) {
    // The agent takes the launch and never answers: nothing but the quit
    // or the bound ends the wait.
    Make(R"({"games": {"halcyra": {"playable": true}},
             "rules": [{"method": "POST", "path": "/gamesession", "delay_ms": 60000}]})");
    // LaunchClient takes no UI, unlike the install and update calls, so a quit can reach it only
    // through the flag registered here.
    Valdrex::RunControl::SetQuitFlag(&ui.quit);
    std::thread quitter([this] {
        std::this_thread::sleep_for(300ms);
        ui.quit.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // A quit is not a failure of the launch: the call returns normally. The agent holds its answer
    // for 60 s, so returning within 2 s shows that the quit ended the wait.
    EXPECT_NO_THROW(driver->LaunchClient(false));
    quitter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Must be cleared before the second half, or the next launch would end on the old quit instead
    // of on its bound.
    ui.quit.store(false);
    Valdrex::RunControl::SetQuitFlag(nullptr);

    // The second launch meets the same silent agent with nobody quitting. At one second a look,
    // the 5000 ms bound is reached after five looks and comes out as code 93.
    std::atomic<uint64_t> now{0};
    driver->SetClock([&now] { return now.fetch_add(1000000000ull); });
    driver->SetLaunchBoundMs(5000);
    try {
        driver->LaunchClient(false);
        ADD_FAILURE() << "no error";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(e.code, 93);
    }
}

// A quit ends each of the driver's waits for the agent at once: they sleep
// on the quit instead of looking at it between steps.
TEST_F(DriverTest, AQuitEndsEveryWaitForTheAgentAtOnce) {
    struct Case {
        const char* name;
        std::string scenario;
        std::function<void()> run;
        std::function<bool()> waiting;  // the driver is inside the wait
    } cases[] = {
        {"agent update progress", R"({"agent_progress": [{"state": 1001, "progress": 0.5}]})",
         [this] { driver->UpdateAgent(ui); },
         [this] { return !ui.Copy(ui.progress).empty(); }},
        {"registration", R"({"register_polls": 1000000, "games": {}})",
         [this] { driver->RegisterClient(ui, "Hcq"); },
         [this] { return !Sent("GET", "/register/").empty(); }},
        {"install form", R"({"games": {}, "install_form": {"game_dir": {"game_dir": "/srv/games/Halcyra",
              "dirname": "Halcyra", "required_space": 4096, "error": 805}, "language": {"list": ["enUS"],
              "language": ["enUS"]}, "eula": {"eula": true}}})",
         [this] { driver->InstallClient(ui, "http://patch.test/patch", "Hcq", "enUS", "us", false, ""); },
         [this] { return !ui.Copy(ui.forms).empty(); }},
        {"launch", R"({"games": {"halcyra": {"playable": true}},
             "rules": [{"method": "POST", "path": "/gamesession", "delay_ms": 60000}]})",
         [this] { driver->LaunchClient(false); },
         [this] { return !Sent("POST", "/gamesession").empty(); }},
    };
    for (const Case& c : cases) {
        folder.agent.Stop();
        driver.reset();
        Make(c.scenario);
        ui.quit.store(false);
        Valdrex::RunControl::SetQuitFlag(&ui.quit);
        // Written by the runner and read only after the join, which orders the two accesses, so it
        // needs no atomic.
        std::chrono::steady_clock::time_point ended;
        std::thread runner([&] {
            // Whether a wait ends with a return or an exception does not matter here, only when it
            // ends. An exception that left the thread function would terminate the whole test
            // program.
            try {
                c.run();
            } catch (const std::exception&) {
            }
            ended = std::chrono::steady_clock::now();
        });
        // The quit must not come before the driver is inside the wait under test. Each case has
        // its own sign of that, such as a first poll seen by the agent or a form shown.
        for (int i = 0; i < 20000 && !c.waiting(); ++i) std::this_thread::sleep_for(1ms);
        ui.quit.store(true);
        const auto quitAt = std::chrono::steady_clock::now();
        runner.join();
        // Cleared only after the join, since the runner may look at the flag until then.
        Valdrex::RunControl::SetQuitFlag(nullptr);
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 50) << c.name;
    }
    ui.quit.store(false);
}

TEST_F(DriverTest, UpdateRefusedOnceWithA404IsSentAgainAndFinishes) {
    // The operation runs only on demand: left new after the 404, nothing
    // would send it again and the update would wait until the user quit.
    Make(R"({"games": {"halcyra": {"playable": true, "update_method": "client update"}},
             "rules": [{"method": "POST", "path": "/update", "status": 404, "times": 1}]})");
    ASSERT_TRUE(driver->IsClientInstalled(ui));
    std::thread guard([this] {
        for (int i = 0; i < 200 && !ui.quit.load(); ++i) std::this_thread::sleep_for(50ms);
        ui.quit.store(true);  // ends a hung update rather than the test run
    });
    driver->UpdateClient(ui);
    // One exchange does two things: it tells whether the guard had already set the flag, and it
    // sets the flag so that the guard leaves its loop.
    const bool quitByGuard = ui.quit.exchange(true);
    guard.join();
    EXPECT_FALSE(quitByGuard);
    // One post is the refused one and one the repeat; the rule answers with 404 a single time.
    EXPECT_EQ(Sent("POST", "/update").size(), 2u);
}

TEST_F(DriverTest, LaunchTheAgentAnswersWith404IsSentAgainThenFailsAtOnce) {
    Make(R"({"games": {"halcyra": {"playable": true}},
             "rules": [{"method": "POST", "path": "/gamesession", "status": 404}]})");
    // Far beyond the test's run: the failure comes from the agent's answers.
    driver->SetLaunchBoundMs(60000);
    try {
        driver->LaunchClient(false);
        ADD_FAILURE() << "no error";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(e.code, 93);
    }
    // The first post plus the allowed restarts. A driver that gave up at the first 404, or kept
    // sending without end, would miss this number.
    EXPECT_EQ(Sent("POST", "/gamesession").size(), 1u + Agent::kMaxNotFoundRestarts);
}

// Half a second on this clock takes about 8 ms of real time, and fifteen seconds take 250 ms.
uint64_t SixtyTimesRealTime() { return Valdrex::Time::NowMicroseconds() * 60; }

TEST_F(DriverTest, InstallWhosePollsTheAgentKeepsRefusingEndsOnAnError) {
    // The agent takes the install and refuses every poll of it. The agent
    // client's scheduler runs sixty times faster than real time: a poll
    // every 500 ms of its clock, and the fifteen seconds without an answer
    // pass within two polls.
    struct Case {
        int status;
        int32_t agentCode;
        size_t posts;
    };
    // The two statuses are handled differently. After a 404 the install is posted again until the
    // restarts are used up; after a 500 it is posted once, and the missing answers end it.
    const Case cases[] = {
        {404, 2400, 1u + Agent::kMaxNotFoundRestarts},
        {500, 2, 1u},  // the agent stopped answering
    };
    // Set before InstallAgainst builds a driver, so that the scheduler runs on one clock from its
    // start.
    Agent::SetPolicyClock(&SixtyTimesRealTime);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const InstallEnd end = InstallAgainst(
            R"({"games": {}, "install_form": false, "rules": [{"method": "GET", "path": "/install/halcyra", "status": )" +
                std::to_string(c.status) + "}]}",
            false, "/install");
        EXPECT_EQ(end.agentCode, c.agentCode);
        EXPECT_EQ(end.posts, c.posts);
    }
    // The driver goes first, so its scheduler does not see the clock fall back to real time while
    // it is still running.
    driver.reset();
    Agent::SetPolicyClock(nullptr);
}

TEST_F(DriverTest, InstallWhoseRequestTheAgentRefusesEndsOnAnErrorWithoutSendingItAgain) {
    // The install runs only on demand: after a refused or unreadable answer
    // to its POST or form answer, or a form answer that cannot go out,
    // nothing sends it again, so only that answer itself can end the wait.
    struct Case {
        const char* name;
        const char* scenario;
        const char* path;  // of the refused POST
    };
    const Case cases[] = {
        {"500 to the install", R"({"games": {}, "install_form": false,
             "rules": [{"method": "POST", "path": "/install", "status": 500}]})", "/install"},
        {"503 to the form answer", R"({"games": {}, "install_form": {"game_dir": {"default": "/srv/",
             "dirname": "Halcyra", "required_space": 1}, "language": {"list": ["enUS"], "default": ["enUS"]}},
             "rules": [{"method": "POST", "path": "/install/halcyra", "status": 503}]})", "/install/halcyra"},
        {"200 with a body that is not JSON to the install", R"({"games": {},
             "rules": [{"method": "POST", "path": "/install", "status": 200, "body": "<html>busy</html>"}]})",
         "/install"},
        {"a form whose answer goes to a response_uri that is not the agent's", R"({"games": {},
             "rules": [{"method": "POST", "path": "/install", "status": 201, "body": {"form": {"game_dir":
             {"default": "/srv/", "dirname": "Halcyra", "required_space": 1}, "language": {"list": ["enUS"],
             "default": ["enUS"]}}, "response_uri": "http://elsewhere.test/install/halcyra"}}]})", "/install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared is true so that the forms in these scenarios can be answered without a user, as
        // their folder and language are already settled. The path names the POST that is counted,
        // which for the 503 case is the form answer.
        const InstallEnd end = InstallAgainst(c.scenario, true, c.path);
        EXPECT_EQ(end.agentCode, Agent::AGENT_ERROR_REQUEST_FAILED);
        EXPECT_EQ(end.posts, 1u);
    }
}

TEST(DriverStartTest, AnAgentThatDiesAtEveryStartFailsWithoutWaitingOutItsProbes) {
    // Every launch exits at once with status 3. Each launch's probe window
    // ends with its process; the driver hears the agent unreachable.
    BootstrapperTesting::ScopedPersonality personality;
    AgentTest::AgentFolder folder;
    folder.agent.WriteScenario(R"({"exit_at_start": 3})");
    auto locator = boost::make_shared<Bootstrapper::Locator>(
        Bootstrapper::LocatorEnvironment{folder.program, folder.dir.path() + "/Shared", nullptr});
    auto launch = boost::make_shared<Bootstrapper::LaunchManager>(locator);
    launch->Parse({folder.program});
    // Declared before the driver, because the hook hands the clock's address to the driver's
    // connection and locals are destroyed in reverse order.
    AgentTest::FastClock clock{10};
    Bootstrapper::AgentManager driver(launch, locator);
    driver.SetServerHook([&clock](Agent::AgentServer& server) { server.Connection().SetClock(&clock); });
    UiStandIn ui;
    // Stands outside the try block: the start itself is not expected to throw. The failure shows
    // in the first operation that needs the agent.
    driver.StartAgent(Agent::TRANSPORT_CURL, "");
    try {
        driver.UpdateAgent(ui);
        ADD_FAILURE() << "no error";
    } catch (const Bootstrapper::AgentException& e) {
        EXPECT_EQ(e.agentCode, Agent::AGENT_ERROR_NOT_RESPONDING);
    }
    const size_t launches = folder.agent.Runs().size();
    EXPECT_GE(launches, 1u);
    EXPECT_LT(clock.Slept(), 30000u) << launches << " launches";
}

// Sees the agent errors that reach the driver.
class RecordingDriver : public Bootstrapper::AgentManager {
public:
    using AgentManager::AgentManager;
    // The client is stopped while this object is still whole. Once this destructor has finished,
    // the counter is gone and a virtual call would no longer reach the override below.
    ~RecordingDriver() override { StopAgentClient(); }
    void OnAgentError(const Agent::AgentErrorData& error) override {
        // Counted before the base class handles the error, so it is recorded whatever the base
        // does with it. Atomic, as errors may be reported on a thread other than the test's.
        errors.fetch_add(1);
        AgentManager::OnAgentError(error);
    }
    std::atomic<int> errors{0};
};

TEST(DriverQuitTest, QuitEndsTheAgentStartWhateverItWaitsFor) {
    // The start waits in the agent client's connect loop, on the real clock:
    // for a probe the agent accepts and never answers, or for an agent it
    // launched that does not answer yet. The quit ends either wait at once,
    // with no agent error and no further launch.
    struct Case {
        const char* name;
        const char* scenario;
        bool startFirst;   // the agent runs before the start
    };
    const Case cases[] = {
        {"an agent that never answers its probe",
         R"({"rules": [{"method": "GET", "path": "/agent", "delay_ms": 120000}]})", true},
        {"a launched agent not answering yet", R"({"bind_delay_ms": 120000})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapperTesting::ScopedPersonality personality;
        AgentTest::AgentFolder folder;
        folder.agent.WriteScenario(c.scenario);
        if (c.startFirst) {
            ASSERT_TRUE(folder.agent.Start());
        }
        auto locator = boost::make_shared<Bootstrapper::Locator>(
            Bootstrapper::LocatorEnvironment{folder.program, folder.dir.path() + "/Shared", nullptr});
        auto launch = boost::make_shared<Bootstrapper::LaunchManager>(locator);
        launch->Parse({folder.program});
        RecordingDriver driver(launch, locator);
        Valdrex::RunControl::QuitFlag quit;
        Valdrex::RunControl::SetQuitFlag(&quit);

        std::atomic<bool> started{false};
        // StartAgent blocks until the agent answers or a quit comes, so it runs on its own thread
        // and leaves this one free to set the flag.
        std::thread bootstrapper([&] {
            driver.StartAgent(Agent::TRANSPORT_CURL, "");
            started.store(true);
        });
        const size_t runsBefore = c.startFirst ? 1u : 0u;
        auto waiting = [&] {
            // An agent already running shows the wait by a recorded request, the probe. A launched
            // one does not answer yet, so there the sign is a new entry in the runs.
            return c.startFirst ? !folder.agent.Requests().empty() : folder.agent.Runs().size() > runsBefore;
        };
        for (int i = 0; i < 600 && !waiting(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(waiting()) << "the start never reached the agent";
        EXPECT_FALSE(started.load());
        quit.store(true);
        // Allows 10 s, while the agent holds back for 120 s, so a start that ends in this time was
        // ended by the quit.
        for (int i = 0; i < 200 && !started.load(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(started.load()) << "the start did not end on the quit";
        bootstrapper.join();
        Valdrex::RunControl::SetQuitFlag(nullptr);

        EXPECT_EQ(driver.errors.load(), 0) << "a quit is no agent failure";
        const auto runs = folder.agent.Runs();
        // Both cases come to one run: 1 + 0 for the agent started beforehand, 0 + 1 for the one
        // the driver launched.
        EXPECT_EQ(runs.size(), runsBefore + (c.startFirst ? 0u : 1u)) << "launched again after the quit";
        // The launched agent still waits to bind, out of Stop's reach.
        for (const auto& run : runs) {
            // The pid must be above 0, since kill with 0 or a negative pid signals whole process
            // groups instead of one process.
            if (run.pid > 0 && run.program != "elevate" && !c.startFirst) kill(static_cast<pid_t>(run.pid), SIGKILL);
        }
    }
}

}  // namespace
