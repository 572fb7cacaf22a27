/*
 * Runs the agent manager against a scripted agent process and checks two sides of it: the HTTP
 * requests the agent receives and the events the listener hears. Most tests write a scenario,
 * start the agent, post work, call Start, wait for a result from the worker, and call Stop before
 * reading what was recorded. A few never call Start and invoke the manager's event methods
 * directly, which needs no agent. The policy clock, the operation factory and the log sinks are
 * set outside the manager, so a test that changes one has to undo it before the next test runs.
 */
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/operation_factory.h"
#include "agent/payload/install_form.h"

#include "agent/common/agent_errors.h"
#include "core/thread/thread.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "log/sink_registry.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/agent/support/recording_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace Agent {
namespace {

using namespace std::chrono_literals;

// Polls in real time, every 2 ms, because the results come from the manager's worker while the
// fixture's fast clock drives just the connection. The condition runs on the test's thread, so
// whatever it reads must be atomic or locked.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts. With a limit of zero this is the single check.
    return condition();
}

// The manager is given the addresses of the clock and the listener. Tests keep the manager in a
// local variable, so it is destroyed before these members are.
class AgentManagerTest : public ::testing::Test {
protected:
    // The scenario is written before the agent starts, so it is in place from the first request.
    // ASSERT_TRUE needs a function returning void; when it fails it leaves this helper, not the
    // calling test.
    void StartAgent(const std::string& scenario) {
        folder.agent.WriteScenario(scenario);
        ASSERT_TRUE(folder.agent.Start());
    }
    // Takes the program path as an argument so that a test can name one that leads to no agent.
    // The manager comes back unstarted, which lets tests post work or turn polling off first.
    std::unique_ptr<AgentManagerImpl> MakeManager(const std::string& program) {
        Scoped<AgentServer> server(new AgentServer(program, "enUS", "default", TRANSPORT_CURL, ""));
        // Set before the manager exists, so that its very first connection attempt already runs on
        // the fast clock.
        server->Connection().SetClock(&clock);
        auto manager = std::make_unique<AgentManagerImpl>(server);
        manager->AddListener(&listener);
        return manager;
    }
    std::vector<Standins::AgentRequestRecord> Requests() { return folder.agent.Requests(); }

    AgentTest::AgentFolder folder;
    AgentTest::FastClock clock{5};
    AgentTest::RecordingListener listener;
};

TEST_F(AgentManagerTest, WorkPostedBeforeStartRunsOnTheWorkerAfterTheOptIn) {
    StartAgent(R"({"authorization": "t"})");
    auto manager = MakeManager(folder.program);
    // With polling off no games-list request gets in between, so the complete request list can be
    // compared exactly below.
    manager->DisablePolling(true);
    std::atomic<int> result{-1};
    std::string thread;
    manager->SendRequest("/createshortcut", R"({"uid":"g1"})", [&](int code) {
        // Written before the atomic store: once the test sees a result other than -1, the thread's
        // name is complete and can be read without a lock.
        thread = Valdrex::Thread::GetName();
        result.store(code);
    });
    // Real time in which work that wrongly ran before Start would show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1);  // nothing runs before Start, not even inline
    EXPECT_TRUE(Requests().empty());
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(thread, "Policy Handler Thread");
    EXPECT_TRUE(manager->OptedIn());
    manager->Stop();

    // The order is the contract: the probe finds the agent, the opt-in follows, then the queued
    // work, and Stop adds the DELETE as its goodbye.
    std::vector<std::string> seen;
    for (const auto& r : Requests()) seen.push_back(r.method + " " + r.path);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /agent", "POST /agent", "POST /createshortcut", "DELETE /agent"}));
    json::Object optIn;
    json::Reader::Read(optIn, Requests()[1].body);
    bool value = false;
    EXPECT_TRUE(JsonTryGet<bool>(optIn, "opt_in_feedback", value));
    EXPECT_TRUE(value);
}

// The inner request is made from a callback that already runs on the worker. Were it queued
// instead of run in place, "inner" would come after "outer ends" or be missing.
TEST_F(AgentManagerTest, OnTheWorkerAPostedOperationRunsAtOnce) {
    StartAgent("{}");
    auto manager = MakeManager(folder.program);
    manager->DisablePolling(true);
    // Has no lock: the callbacks append on the worker, and the test reads it after done is set and
    // the manager has stopped.
    std::vector<std::string> order;
    std::atomic<bool> done{false};
    manager->SendRequest("/createshortcut", "{}", [&](int) {
        order.push_back("outer begins");
        manager->SendRequest("/createshortcut", "{}", [&](int) { order.push_back("inner"); });
        order.push_back("outer ends");
        done.store(true);
    });
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    manager->Stop();
    EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

// Counts microseconds, so adding 50000 is a step of 50 ms. It is atomic because the test moves it
// on while the worker may be reading it.
std::atomic<uint64_t> g_policyNow{0};
uint64_t PolicyTestNow() { return g_policyNow.load(); }

TEST_F(AgentManagerTest, RefreshGameListWaitsAHundredMillisecondsBetweenRuns) {
    g_policyNow = 5000000000ull;
    // Installed before Start, so that the first refresh is already timed by the test's clock and
    // the later steps are measured from it.
    SetPolicyClock(&PolicyTestNow);
    StartAgent(R"({"games": {}})");
    auto manager = MakeManager(folder.program);
    auto listRequests = [&] {
        size_t n = 0;
        for (const auto& r : Requests()) n += r.path == "/game" ? 1 : 0;
        return n;
    };
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return listener.Count("OnGameList") == 1; }));
    g_policyNow += 50000;  // 50 ms later: too soon
    manager->RefreshGameList();
    // Sent after the refresh, so its callback shows that the worker has got past it. Without this
    // marker the count could be read before the refresh had its turn, and the check would prove
    // nothing.
    std::atomic<bool> marker{false};
    manager->SendRequest("/createshortcut", "{}", [&](int) { marker.store(true); });
    ASSERT_TRUE(WaitFor([&] { return marker.load(); }));
    EXPECT_EQ(listRequests(), 1u);
    // Now 150 ms after the run that went through and 100 ms after the refused one, so the refresh
    // is due.
    g_policyNow += 100000;
    manager->RefreshGameList();
    EXPECT_TRUE(WaitFor([&] { return listener.Count("OnGameList") == 2; }));
    manager->Stop();
    // Done after Stop, so the worker keeps the test's time to its end and later tests do not
    // inherit it.
    SetPolicyClock(nullptr);
    EXPECT_EQ(listRequests(), 2u);
}

TEST_F(AgentManagerTest, GamesListMakesResourcesAndReportsEveryGameOnce) {
    // Placeholders: a version check still on its way when the manager stops
    // would reach the agent after the stop's DELETE.
    PlaceholderOperationFactory placeholders;
    SetOperationFactory(&placeholders);
    // Puts the factory back even when an ASSERT leaves the test early. Its place matters: locals
    // are destroyed in reverse order, so the manager goes first, then the factory is reset, and
    // the placeholders go last.
    struct Restore {
        ~Restore() { SetOperationFactory(nullptr); }
    } restore;
    StartAgent(R"({"games": {"halcyra": {"playable": true}, "client": {}, "g1": {"playable": true,
        "update_method": "client update", "current_version": "2.0"}}})");
    auto manager = MakeManager(folder.program);
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return listener.Count("OnAllGamesKnown") == 1; }));
    manager->Stop();
    const auto lines = listener.Lines();
    EXPECT_EQ(listener.Count("OnGameList halcyra g1"), 1u);  // "client" is left out
    EXPECT_EQ(listener.Count("OnGameData g1"), 1u);
    EXPECT_EQ(listener.Count("OnAllGamesKnown"), 1u);
    ASSERT_TRUE(manager->FindGameResource("G1"));  // keys ignore case
    EXPECT_FALSE(manager->FindGameResource("client"));
    Scoped<ServerData> data = manager->FindGameResource("g1")->GetGameData()->GetServerData();
    EXPECT_TRUE(data->installed);
    EXPECT_EQ(data->currentVersion, "2.0");
    EXPECT_EQ(Requests().back().method + " " + Requests().back().path, "DELETE /agent");
}

// Setup.DEBUG points to a directory that is not there, so no agent can be found. The manager is
// not started: both getters do their lookup on the calling thread, return an empty text and report
// an error of their own, hence two errors.
TEST_F(AgentManagerTest, UnreachableAgentIsReportedOnTheCallersThread) {
    Testing::TempDir dir{"hcy-ag"};
    std::filesystem::create_directories(dir.path() + "/Setup.app");
    std::ofstream(dir.path() + "/Setup.DEBUG") << "agentdir=" << dir.path() << "/gone\n";
    auto manager = MakeManager(dir.path() + "/Setup.app");
    EXPECT_EQ(manager->GetAgentVersion(), "");
    EXPECT_EQ(manager->GetAgentSession(), "");
    ASSERT_EQ(listener.Errors().size(), 2u);
    EXPECT_EQ(listener.Errors()[0].target, "agent");
    EXPECT_EQ(listener.Errors()[0].code, AGENT_ERROR_NOT_FOUND);
    manager->Stop();
    manager->Stop();  // nothing left to do
}

// The agent is running here, so an empty request list shows that the manager held back, not that
// nobody was there to record it. The destructor is run before the check so that it is covered too.
TEST_F(AgentManagerTest, StopWithoutStartSendsNothing) {
    StartAgent("{}");
    auto manager = MakeManager(folder.program);
    manager->Stop();
    manager.reset();
    EXPECT_TRUE(Requests().empty());
}

TEST_F(AgentManagerTest, ListenerFiltersOfTheEvents) {
    auto manager = MakeManager(folder.program);
    manager->OnInstallComplete("client", "1.0", true);
    manager->OnInstallComplete("halcyra", "1.2", true);
    manager->OnInstallComplete("g1", "1.0", false);
    manager->OnInstallFailed("halcyra", false);
    manager->OnInstallFailed("client", true);
    manager->OnPlayableChanged("client");
    manager->OnPlayableChanged("g1");
    manager->OnGameVersion("halcyra", "9");
    manager->MarkGameKnown("g1");
    manager->OnGameList({"halcyra", "g1"});
    manager->OnGameList({"g2"});  // only the first list fixes the expected games
    // Traced in order: the completed install of "client" is dropped, "halcyra" gets the platform
    // event and g1 the ordinary one. Of the failures just the one for "client" is passed on. g1
    // was marked known before the list arrived, so the first list is followed at once by
    // OnAllGamesKnown, and the second list brings no repeat.
    EXPECT_EQ(listener.Lines(),
              (std::vector<std::string>{"OnPlatformInstallComplete halcyra 1.2", "OnInstallComplete g1",
                                        "OnInstallFailed client install", "OnPlayableChanged g1",
                                        "OnGameList halcyra g1", "OnAllGamesKnown", "OnGameList g2"}));
}

class Context : public InstallContext {
public:
    explicit Context(std::string uid) : m_uid(std::move(uid)) {}
    const std::string& GetUid() override { return m_uid; }
    const std::string& GetPatchUrl() override { return m_empty; }
    const std::string& GetProduct() override { return m_empty; }
    const std::string& GetLocale() override { return m_empty; }
    const std::string& GetRegion() override { return m_empty; }
    InstallType GetInstallType() override { return INSTALL_TYPE_TORRENT; }
    void OnRegistered() override { ++registered; }
    void OnInstallFormRequest(const Scoped<InstallForm>&) override { ++forms; }
    void OnInstallPending() override {}
    void OnInstallStarted() override { journal->Add("context OnInstallStarted"); }
    int registered = 0, forms = 0;
    // OnInstallStarted writes here without a null check, so a context must be given a journal
    // before its game's start is reported. Sharing the listener's journal puts both in one record,
    // which makes their order testable.
    AgentTest::Journal* journal = nullptr;

private:
    // The getters return references, so the empty text has to be a member that lives as long as
    // the context.
    std::string m_uid, m_empty;
};

TEST_F(AgentManagerTest, InstallContextsOnePerUninstalledGame) {
    auto manager = MakeManager(folder.program);
    manager->DisablePolling(true);
    Context first("g1"), second("g1"), installed("g2");
    first.journal = &listener;
    EXPECT_TRUE(manager->RegisterInstallContext(&first));
    EXPECT_EQ(first.registered, 1);
    EXPECT_FALSE(manager->RegisterInstallContext(&second));
    EXPECT_EQ(second.registered, 0);
    // Being installed is what bars g2: no other context was registered under that uid.
    manager->GetOrCreateGameResource("g2")->SetInstalled(true);
    EXPECT_FALSE(manager->RegisterInstallContext(&installed));
    // The context hears of the start before the listeners do.
    manager->OnInstallStarted("g1");
    EXPECT_EQ(listener.Lines(), (std::vector<std::string>{"context OnInstallStarted", "OnInstallStarted g1"}));
    manager->OnInstallFormRequest("g2", Scoped<InstallForm>());
    EXPECT_EQ(installed.forms, 0);  // no context for it: dropped
    // Both contexts carry the uid g1, so removal goes by the object and not by the uid. The
    // refusal on the next line shows that the first one is still registered.
    manager->UnregisterInstallContext(&second);  // not the registered one
    EXPECT_FALSE(manager->RegisterInstallContext(&second));
    manager->UnregisterInstallContext(&first);
    EXPECT_TRUE(manager->RegisterInstallContext(&second));
}

// Keeps every log line of the run.
class CaptureSink : public hcy::log::Sink {
public:
    // Locked because entries can arrive from the worker while the test's thread logs or reads.
    void Write(const hcy::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(entry.message);
    }
    void Start() override {}
    void Stop() override {}
    void Flush() override {}
    void Log(const hcy::log::Entry& entry) override { Write(entry); }
    // Returns a copy made under the lock, so the caller can walk through it after the sink is
    // gone.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(AgentManagerTest, NoTokenEverReachesTheLog) {
    // Refusals, a lost HTTP side and the opt-in: every path that logs.
    StartAgent(R"({"authorization": "sekrit-token-42", "http_probe_only": true, "rules": [
        {"method": "POST", "path": "/agent", "status": 401, "times": 1},
        {"method": "POST", "path": "/createshortcut", "status": 401}]})");
    auto* sink = new CaptureSink();
    hcy::log::Registry().AddSink(sink);
    auto manager = MakeManager(folder.program);
    manager->DisablePolling(true);
    std::atomic<int> result{-1};
    manager->SendRequest("/createshortcut", "{}", [&](int code) { result.store(code); });
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
    manager->Stop();
    // Read after Stop, so that the lines logged during the goodbye are included. The sink is then
    // taken out of the registry before it is deleted, or the registry would be left holding a dead
    // pointer.
    const std::vector<std::string> lines = sink->Lines();
    hcy::log::Registry().RemoveSink(sink);
    delete sink;
    // The opt-in went out over HTTP and got no answer: it is never sent
    // again (the agent may have acted on it), so it fails, and says so.
    EXPECT_FALSE(manager->OptedIn());
    EXPECT_EQ(result.load(), AGENT_ERROR_REQUEST_FAILED);
    // Without this an empty log would pass the loop below unchecked.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        // Looks for a part of the token, so that a shortened form of it is caught as well.
        EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
        EXPECT_EQ(line.find(kPlaceholderToken), std::string::npos) << line;
    }
}

TEST(RegisterInstructionsTest, BuiltAsJsonWhateverTheValues) {
    const std::string text =
        AgentManagerImpl::BuildInstructions("Pro\"d", "http://p/x", "enUS", "", "C:\\Games\\X\\");
    json::Object object;
    json::Reader::Read(object, text);
    std::vector<std::string> names;
    for (const auto& member : object) names.push_back(member.name);
    EXPECT_EQ(names, (std::vector<std::string>{"instructions_patch_url", "instructions_product", "primary_locale_hint",
                                               "install_dir"}));
    std::string value;
    JsonTryGet<std::string>(object, "instructions_product", value);
    EXPECT_EQ(value, "Pro\"d");
    JsonTryGet<std::string>(object, "install_dir", value);
    EXPECT_EQ(value, "C:/Games/X");
}

// Quitting: Stop ends the agent client within two seconds whatever the
// agent does, says goodbye once, and reports no agent error for it.
TEST_F(AgentManagerTest, QuitEndsPromptlyAgainstEveryKindOfAgent) {
    struct Case {
        const char* name;
        const char* scenario;
    };
    // Makes the trickled answer far longer than the limit: 400 characters at 400 ms each take 160
    // s, so Stop cannot pass by waiting for the end of the body.
    const std::string pad(400, 'x');
    const Case cases[] = {
        // Takes every request and never answers, the goodbye included.
        {"silent", R"({"authorization": "t", "rules": [
            {"method": "GET", "path": "/game", "delay_ms": 60000},
            {"method": "DELETE", "path": "/agent", "delay_ms": 60000}]})"},
        // Answers a byte every 400 ms, the goodbye included.
        {"trickling", R"({"authorization": "t", "rules": [
            {"method": "GET", "path": "/game", "trickle_ms": 400, "body": "{\"pad\": \"PAD\"}"},
            {"method": "DELETE", "path": "/agent", "trickle_ms": 400, "body": "{\"pad\": \"PAD\"}"}]})"},
        // Slow over the request in flight, prompt with the goodbye.
        {"busy", R"({"authorization": "t", "rules": [{"method": "GET", "path": "/game", "delay_ms": 20000}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent for each case, so that the goodbye count starts from zero. The manager is
        // built by hand because this test needs another transport and a listener of its own.
        AgentTest::AgentFolder local;
        std::string scenario = c.scenario;
        // Ends because the padding is all lower-case x and brings in no new "PAD". The "pad" keys
        // stay as they are, since the search is case-sensitive.
        for (size_t at; (at = scenario.find("PAD")) != std::string::npos;) scenario.replace(at, 3, pad);
        local.agent.WriteScenario(scenario);
        ASSERT_TRUE(local.agent.Start());
        AgentTest::RecordingListener heard;
        Scoped<AgentServer> server(new AgentServer(local.program, "enUS", "default", TRANSPORT_CURL_NAMEDPIPE, ""));
        server->Connection().SetClock(&clock);
        auto manager = std::make_unique<AgentManagerImpl>(server);
        manager->AddListener(&heard);
        manager->Start();  // the opt-in, then the games list
        // Stop must meet a request in flight, so the test waits until the agent has recorded the
        // games list request.
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& r : local.agent.Requests())
                if (r.path == "/game") return true;
            return false;
        }));
        const auto start = std::chrono::steady_clock::now();
        manager->Stop();
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("[ quit    ] %s agent: Stop took %lld ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, 2s);
        size_t goodbyes = 0;
        for (const auto& r : local.agent.Requests()) goodbyes += r.method == "DELETE" && r.path == "/agent" ? 1 : 0;
        EXPECT_EQ(goodbyes, 1u);
        EXPECT_TRUE(heard.Errors().empty());  // a quit is no agent error
    }
}

TEST_F(AgentManagerTest, QuitDuringTheSessionLookupIsNoAgentError) {
    // The Bootstrapper thread asks for the session while the agent's probe
    // answer trickles in; the user quits meanwhile.
    const std::string body = R"({\"version\" : \"1.0\", \"pid\" : 7, \"pad\" : \")" + std::string(200, 'x') + R"(\"})";
    // The body sits inside the scenario's own JSON string, which is why its quotes carry
    // backslashes. At 400 ms a byte the 200 characters of padding alone take 80 s, so the lookup
    // is still reading when Stop is called.
    StartAgent(R"({"rules": [{"method": "GET", "path": "/agent", "trickle_ms": 400, "body": ")" + body + R"("}]})");
    auto manager = MakeManager(folder.program);
    manager->DisablePolling(true);
    manager->Start();
    std::thread lookup([&] { manager->GetAgentSession(); });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    manager->Stop();
    // Joined before the time is taken, so the two seconds cover the return of the interrupted
    // lookup as well as Stop itself.
    lookup.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(listener.Errors().empty());
}

}  // namespace
}  // namespace Agent
