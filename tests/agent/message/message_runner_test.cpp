/*
 * Sends single messages through RunMessage against a fake agent scripted by a JSON scenario, then
 * compares three records: the slots called on the message, the events raised and the requests the
 * agent received. StartAgent has to come first, since it writes the scenario, starts the agent and
 * only then builds the server and fills the context. Run expects its message to end in
 * MSG_FINISHED, so tests that stop a run midway call RunMessage themselves. The last test uses no
 * fixture, because it needs an agent that cannot be found.
 */
#include "agent/message/message_runner.h"

#include "agent/common/agent_errors.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/agent/support/recording_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace Agent {
namespace {

// A message that writes down which slots the runner called.
class NoteMessage : public BaseMessage {
public:
    // The journal is held by reference and has to outlive the message, so callers declare it
    // first. The retries count how often AllowRetry will agree.
    NoteMessage(std::string method, std::string path, AgentTest::Journal& journal, int retries = 0)
        : m_method(std::move(method)), m_path(std::move(path)), m_journal(journal), m_retries(retries) {}

    void FillRequest(AgentRequest& request) override {
        request.method = m_method;
        request.path = m_path;
        if (m_method == "POST") request.body = "{}";
    }
    // Sets MSG_FINISHED itself and leaves out the dispatch step, so a good reply ends the run at
    // once. The parsed body is ignored.
    void OnReply(int32_t status, const ParsedData&) override {
        m_journal.Add("OnReply " + std::to_string(status));
        state = MSG_FINISHED;
    }
    // Notes the call, then passes it on, so that the base class's own handling stays part of what
    // is tested. OnNotFound and OnLaunchFailure do the same.
    void OnErrorReply(AgentEvents& events, const ParsedData& reply) override {
        m_journal.Add("OnErrorReply");
        BaseMessage::OnErrorReply(events, reply);
    }
    void OnNotFound() override {
        m_journal.Add("OnNotFound");
        BaseMessage::OnNotFound();
    }
    // The count is compared before it is lowered: with 1 the first call agrees and the second
    // refuses, with 0 the first already refuses.
    bool AllowRetry() override { return m_retries-- > 0; }
    bool OnLaunchFailure() override {
        m_journal.Add("OnLaunchFailure");
        return BaseMessage::OnLaunchFailure();
    }
    void OnCompleted() override { m_journal.Add("OnCompleted"); }
    void DispatchEvents(AgentEvents&) override {}

private:
    std::string m_method, m_path;
    AgentTest::Journal& m_journal;
    int m_retries;
};

class MessageRunnerTest : public ::testing::Test {
protected:
    void StartAgent(const std::string& scenario, int32_t kind = TRANSPORT_CURL) {
        folder.agent.WriteScenario(scenario);
        ASSERT_TRUE(folder.agent.Start());
        server = new AgentServer(folder.program, "enUS", "default", kind, "");
        server->Connection().SetClock(&clock);
        context.server = server.get();
        context.events = &events;
        context.stop = &stop;
    }
    std::vector<std::string> Run(const std::string& method, const std::string& path, int retries = 0) {
        AgentTest::Journal journal;
        Scoped<BaseMessage> message(new NoteMessage(method, path, journal, retries));
        RunMessage(context, *message);
        EXPECT_EQ(message->state, MSG_FINISHED) << path;
        return journal.Lines();
    }
    // Counts by path alone, whatever the method or transport, so resends over HTTP and over the
    // pipe add up.
    size_t RequestsTo(const std::string& path) {
        size_t n = 0;
        for (const auto& r : folder.agent.Requests()) n += r.path == path ? 1 : 0;
        return n;
    }

    AgentTest::AgentFolder folder;
    AgentTest::FastClock clock{5};
    Scoped<AgentServer> server;
    AgentTest::RecordingEvents events;
    std::atomic<bool> stop{false};
    MessageContext context;
};

// The error numbers sit at the edges of what counts as an error reply: 1 and 2 do, 0 and 3 do not;
// 2100 and 3003 do, their neighbours 2099 and 3004 do not. An error given as text is no error
// either. A body that is not JSON, a 403 and a 500 reach neither reply slot, only OnCompleted.
TEST_F(MessageRunnerTest, StatusAndErrorTable) {
    StartAgent(R"({"rules": [
        {"path": "/ok", "status": 200, "body": ""},
        {"path": "/created", "status": 201, "body": {"a": 1}},
        {"path": "/e0", "body": {"error": 0}}, {"path": "/e3", "body": {"error": 3}},
        {"path": "/e2099", "body": {"error": 2099}}, {"path": "/e3004", "body": {"error": 3004}},
        {"path": "/e1", "body": {"error": 1}}, {"path": "/e2", "body": {"error": 2}},
        {"path": "/e2100", "body": {"error": 2100}}, {"path": "/e3003", "body": {"error": 3003}},
        {"path": "/etext", "body": {"error": "2"}},
        {"path": "/notjson", "body": "not json"},
        {"path": "/forbidden", "status": 403}, {"path": "/broken", "status": 500},
        {"path": "/missing", "status": 404}, {"path": "/moved", "status": 302, "body": ""}]})");
    const struct {
        const char* path;
        std::vector<std::string> lines;
    } cases[] = {
        {"/ok", {"OnReply 200", "OnCompleted"}},
        {"/created", {"OnReply 201", "OnCompleted"}},
        {"/e0", {"OnReply 200", "OnCompleted"}},
        {"/e3", {"OnReply 200", "OnCompleted"}},
        {"/e2099", {"OnReply 200", "OnCompleted"}},
        {"/e3004", {"OnReply 200", "OnCompleted"}},
        {"/e1", {"OnErrorReply", "OnCompleted"}},
        {"/e2", {"OnErrorReply", "OnCompleted"}},
        {"/e2100", {"OnErrorReply", "OnCompleted"}},
        {"/e3003", {"OnErrorReply", "OnCompleted"}},
        {"/etext", {"OnReply 200", "OnCompleted"}},
        {"/notjson", {"OnCompleted"}},
        {"/forbidden", {"OnCompleted"}},
        {"/broken", {"OnCompleted"}},
        {"/missing", {"OnNotFound", "OnCompleted"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Run("GET", c.path), c.lines) << c.path;
    // All rows share one recorder, so the lines pile up in table order. Exactly four rows raise an
    // event; the 403, the 500 and the unreadable body raise none.
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnAgentError __system__ 1", "OnAgentError __system__ 2",
                                                        "OnAgentError __system__ 2100",
                                                        "OnAgentError __system__ 3003"}));
}

TEST_F(MessageRunnerTest, RetriesABadRequestAsTheMessageAllows) {
    StartAgent(R"({"rules": [{"path": "/retry", "status": 405}]})");
    // One retry allowed makes two requests. The error is raised once, after the last refusal, not
    // for each attempt.
    EXPECT_EQ(Run("GET", "/retry", 1), std::vector<std::string>{"OnCompleted"});
    EXPECT_EQ(RequestsTo("/retry"), 2u);
    ASSERT_EQ(events.Errors().size(), 1u);
    EXPECT_EQ(events.Errors()[0].target, "agent");
    EXPECT_EQ(events.Errors()[0].code, AGENT_ERROR_BAD_REQUEST);
}

TEST_F(MessageRunnerTest, UnauthorizedReloadsAndResendsAtMostThreeTimes) {
    // "times": 1 uses the first rule up after one 401, so the resend falls through to the fake
    // agent's ordinary 200. The second rule has no such limit and refuses every send.
    StartAgent(R"({"authorization": "t", "rules": [
        {"method": "POST", "path": "/createshortcut", "status": 401, "times": 1},
        {"method": "POST", "path": "/always", "status": 401}]})");
    // The agent took the token back once: a reload and one resend.
    EXPECT_EQ(Run("POST", "/createshortcut"), (std::vector<std::string>{"OnReply 200", "OnCompleted"}));
    EXPECT_EQ(RequestsTo("/createshortcut"), 2u);
    // An agent that never accepts: the first send and three resends, then the message ends.
    EXPECT_EQ(Run("POST", "/always"), std::vector<std::string>{"OnCompleted"});
    EXPECT_EQ(RequestsTo("/always"), 1u + kMaxUnauthorizedRetries);
}

TEST_F(MessageRunnerTest, FailedTransportSwitchesToThePipeAndResends) {
    StartAgent(R"({"authorization": "t", "http_probe_only": true})");
    // A GET may be sent again: its cut HTTP replies give way to the pipe.
    EXPECT_EQ(Run("GET", "/game"), (std::vector<std::string>{"OnReply 200", "OnCompleted"}));
    // Read after the run has ended: the switch is kept on the server and does not end with the
    // message that caused it.
    EXPECT_EQ(server->GetTransportKind(), TRANSPORT_NAMEDPIPE);
    const auto requests = folder.agent.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().transport, "pipe");
    EXPECT_EQ(requests.back().path, "/game");
}

TEST_F(MessageRunnerTest, RequestThatReachedTheAgentIsNeverSentAgain) {
    // The agent takes the POST and drops the connection, or answers only
    // after the client gave up: it may have acted on it either way.
    StartAgent(R"({"authorization": "t", "rules": [
        {"method": "POST", "path": "/gamesession", "transport": "http", "drop": true},
        {"method": "POST", "path": "/slow", "delay_ms": 10000}]})", TRANSPORT_CURL_NAMEDPIPE);
    EXPECT_EQ(Run("POST", "/gamesession"), std::vector<std::string>{"OnCompleted"});
    EXPECT_EQ(RequestsTo("/gamesession"), 1u);
    // The limits are lowered so that the client gives up well before the agent's delay of 10000 ms
    // is over.
    server->SetLimits(2000, 1000);
    EXPECT_EQ(Run("POST", "/slow"), std::vector<std::string>{"OnCompleted"});
    EXPECT_EQ(RequestsTo("/slow"), 1u);
    EXPECT_TRUE(events.Errors().empty());
    EXPECT_EQ(server->GetTransportKind(), TRANSPORT_CURL_NAMEDPIPE);  // nothing to switch from
}

TEST_F(MessageRunnerTest, AgentAnsweringOnlyItsProbeEndsOnTheUnreachableError) {
    // HTTP answers nothing but the probe and no pipe is offered, so neither transport can carry
    // the request, although the agent is plainly running.
    StartAgent(R"({"http_probe_only": true, "pipe_with_port": false, "pipe_plain": false})");
    AgentTest::Journal journal;
    Scoped<BaseMessage> message(new NoteMessage("GET", "/game", journal));
    RunMessage(context, *message);
    // A launch failure takes the place of OnCompleted; the message gets one or the other.
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{"OnLaunchFailure"});
    ASSERT_EQ(events.Errors().size(), 1u);
    EXPECT_EQ(events.Errors()[0].target, "agent");
    EXPECT_EQ(events.Errors()[0].code, AGENT_ERROR_NOT_RESPONDING);  // it is there, but does not answer
    EXPECT_EQ(events.Errors()[0].details.at("filename"), folder.agent.Path());
    // The first send and three resends, each after one probe.
    size_t probes = 0;
    for (const auto& r : folder.agent.Requests()) probes += r.path == "/agent" ? 1 : 0;
    EXPECT_EQ(probes, 1u + kMaxTransportRetries);
    // Four sends are made in all. The two that do not go over HTTP leave no trace in this count,
    // since the scenario opens no pipe: 2 sends of 3 attempts give 6.
    EXPECT_EQ(RequestsTo("/game"), 3u * 2);  // three HTTP attempts on each of the two HTTP sends
}

TEST_F(MessageRunnerTest, StopDuringASlowRequestEndsTheRunQuietly) {
    StartAgent(R"({"authorization": "t", "rules": [{"method": "POST", "path": "/slow", "delay_ms": 20000}]})");
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The flag is set before the interrupt, so that the stop can already be seen when the wait
        // breaks off. The other way round, the run could take the broken wait for a failed
        // request.
        stop.store(true);
        server->Interrupt();
    });
    AgentTest::Journal journal;
    Scoped<BaseMessage> message(new NoteMessage("POST", "/slow", journal));
    const auto start = std::chrono::steady_clock::now();
    RunMessage(context, *message);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // The reply is 20 seconds away and the stop comes after 0.3, so ending within 2 seconds can
    // only be the interrupt's doing.
    EXPECT_LT(took, std::chrono::seconds(2));
    // A stopped message is left unfinished, and no slot is called on it, not even OnCompleted.
    EXPECT_NE(message->state, MSG_FINISHED);
    EXPECT_TRUE(journal.Lines().empty());
    EXPECT_TRUE(events.Errors().empty());  // a quit is no agent error
    EXPECT_EQ(server->GetPort(), folder.agent.Port());  // the facts stay for the goodbye
}

TEST_F(MessageRunnerTest, QuitDuringARequestStillSaysGoodbyeToTheAgent) {
    // The manager's Stop: the stop flag and the server's interrupt while the
    // worker waits for a reply, then the goodbye once the worker ended.
    StartAgent(R"({"authorization": "t", "rules": [{"method": "GET", "path": "/game", "delay_ms": 20000}]})");
    AgentTest::Journal journal;
    Scoped<BaseMessage> message(new NoteMessage("GET", "/game", journal));
    std::thread worker([&] { RunMessage(context, *message); });
    ASSERT_TRUE(folder.agent.WaitUntilServing());
    // Waits up to 400 times 5 ms, 2 seconds in all, until the agent has the request. An earlier
    // interrupt would hit the run before it waits for the reply, which is the moment this test is
    // about.
    for (int i = 0; i < 400 && RequestsTo("/game") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    server->Interrupt();
    worker.join();
    // Called only after the join, so the worker no longer uses the server while the goodbye goes
    // out.
    server->Shutdown();
    EXPECT_TRUE(events.Errors().empty());
    const auto requests = folder.agent.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().path, "/agent");
    // The goodbye still carries a token the agent accepts, so the interrupt must not throw away
    // what the server had learned.
    EXPECT_EQ(requests.back().token, "valid");
}

TEST_F(MessageRunnerTest, UnsafePathIsNeverSent) {
    StartAgent("{}");
    // Both forms name a host of their own instead of a path on the agent. They are refused before
    // anything goes out, and the message still completes, without a reply slot being called.
    EXPECT_EQ(Run("GET", "//evil.example/x"), std::vector<std::string>{"OnCompleted"});
    EXPECT_EQ(Run("GET", "http://evil.example/"), std::vector<std::string>{"OnCompleted"});
    EXPECT_EQ(folder.agent.Requests().size(), 0u);  // not even a probe
}

TEST(MessageRunnerLaunchTest, UnreachableAgentEndsTheRunWithALaunchFailure) {
    Testing::TempDir dir{"hcy-ag"};
    std::filesystem::create_directories(dir.path() + "/Setup.app");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the server is made. The folder it names is not created.
    std::ofstream(dir.path() + "/Setup.DEBUG") << "agentdir=" << dir.path() << "/gone\n";
    Scoped<AgentServer> server(new AgentServer(dir.path() + "/Setup.app", "enUS", "default", TRANSPORT_CURL, ""));
    AgentTest::FastClock clock;
    server->Connection().SetClock(&clock);
    AgentTest::RecordingEvents events;
    std::atomic<bool> stop{false};
    MessageContext context;
    context.server = server.get();
    context.events = &events;
    context.stop = &stop;
    AgentTest::Journal journal;
    Scoped<BaseMessage> message(new NoteMessage("GET", "/game", journal));
    RunMessage(context, *message);
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{"OnLaunchFailure"});
    ASSERT_EQ(events.Errors().size(), 1u);
    const AgentErrorData error = events.Errors()[0];
    EXPECT_EQ(error.target, "agent");
    // Differs from the agent that answers only its probe: that one is reported as not responding,
    // this one as not found.
    EXPECT_EQ(error.code, AGENT_ERROR_NOT_FOUND);
    // The last place looked at: the shared user-data folder.
    const std::string filename = error.details.at("filename");
    // Only the tail is compared, since the folder before it depends on the user and machine. The
    // 23 is the length of the expected text.
    EXPECT_EQ(filename.substr(filename.size() - 23), "Halcyra/Agent/Agent.app");
}

}  // namespace
}  // namespace Agent
