/*
 * Drives one operation at a time through the message runner against a scripted agent and checks
 * how each kind of reply ends it: not found, bad request, no reply, an error body or a cancel. The
 * fixture starts the agent with its rules and wires server, events and stop flag into one context;
 * a test makes an operation, sets its state or URI if needed, and runs it. Outcomes are then read
 * from three places: the requests the agent recorded, the journal of the operation's callbacks,
 * and the errors raised for the game. Resends happen inside a single run, so request counts show
 * the retry limits.
 */
#include "agent/operation/operation.h"

#include "agent/common/agent_errors.h"
#include "agent/message/message_runner.h"
#include "agent/message/operation_message.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/agent/support/recording_events.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

// Writes each callback to the journal and ignores the reply's data, so a test sees which handler
// ran, with what status and in what order. The journal is held by reference and must outlive the
// operation.
class TestOperation : public Operation {
public:
    TestOperation(std::string uid, bool isNew, std::string path, AgentTest::Journal& journal)
        : Operation(std::move(uid), isNew, false), m_path(std::move(path)), m_journal(journal) {}
    std::string GetName() override { return "Test"; }
    std::string GetPath() override { return m_path; }
    void OnReplyNew(int32_t status, const ParsedData&) override {
        m_journal.Add("OnReplyNew " + std::to_string(status));
        // Makes the dispatch that follows log "Dispatch 1", which shows that flags set by a reply
        // handler reach DispatchEvents.
        eventFlags = 0x1;
    }
    void OnReplyPolling(int32_t status, const ParsedData&) override {
        m_journal.Add("OnReplyPolling " + std::to_string(status));
    }
    void DispatchEvents(AgentEvents&) override { m_journal.Add("Dispatch " + std::to_string(eventFlags)); }

private:
    std::string m_path;
    AgentTest::Journal& m_journal;
};

class OperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two "/once-missing" rules work as a sequence: the first is used up after one 404, so
        // the second answers the next POST with 200.
        folder.agent.WriteScenario(R"({"rules": [
            {"method": "POST", "path": "/missing", "status": 404},
            {"method": "POST", "path": "/once-missing", "status": 404, "times": 1},
            {"method": "POST", "path": "/once-missing", "status": 200, "body": {}},
            {"method": "POST", "path": "/taken", "drop": true},
            {"method": "GET", "path": "/poll/1", "status": 404},
            {"method": "POST", "path": "/restart", "status": 200, "body": {}},
            {"method": "POST", "path": "/bad", "status": 400},
            {"method": "POST", "path": "/fails", "body": {"error": 2600, "error_message": "  disk full\n",
                "error_details": {"a": "x", "n": 5, "b": "y"}}},
            {"method": "DELETE", "path": "/poll/2", "status": 200, "body": {}}]})");
        ASSERT_TRUE(folder.agent.Start());
        server = new AgentServer(folder.program, "enUS", "default", TRANSPORT_CURL, "");
        server->Connection().SetClock(&clock);
        context.server = server.get();
        context.events = &events;
        context.stop = &stop;
    }
    Scoped<TestOperation> Make(const char* path, bool isNew = true) {
        return Scoped<TestOperation>(new TestOperation("g1", isNew, path, journal));
    }
    // One call is one pass of the message runner, which may send several requests. The message
    // gets its own Scoped on the same object, and tests still read the operation after the message
    // is gone, so this relies on the reference count living in the object itself.
    void Run(const Scoped<TestOperation>& op) {
        Scoped<BaseMessage> message(new OperationMessage(Scoped<Operation>(op.get())));
        RunMessage(context, *message);
    }
    size_t Requests(const std::string& method, const std::string& path) {
        size_t n = 0;
        for (const auto& r : folder.agent.Requests()) n += r.method == method && r.path == path ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order, so the server goes before the clock it was given a
    // pointer to. Keep the clock declared above it.
    AgentTest::AgentFolder folder;
    AgentTest::FastClock clock{5};
    Scoped<AgentServer> server;
    AgentTest::RecordingEvents events;
    AgentTest::Journal journal;
    std::atomic<bool> stop{false};
    MessageContext context;
};

TEST_F(OperationTest, StatesWithoutABuilderSendNothing) {
    // "/restart" would answer a POST with 200, so any request sent from these states would show up
    // in both the agent's list and the journal.
    for (int32_t state : {4, 5, 6}) {
        Scoped<TestOperation> op = Make("/restart");
        op->state = state;
        EXPECT_EQ(op->Start(), 6) << state;
        Run(op);
    }
    EXPECT_TRUE(folder.agent.Requests().empty());  // not even a probe
    EXPECT_TRUE(journal.Lines().empty());
}

TEST_F(OperationTest, NotFoundForTheFirstRequestIsSentAgainInTheSameRun) {
    // An operation that runs only on demand: left new after a 404, nothing
    // would ever send it again and its waiter would wait for ever.
    Scoped<TestOperation> op = Make("/once-missing");
    Run(op);
    EXPECT_EQ(Requests("POST", "/once-missing"), 2u);
    // The first 404 leaves no journal line: the runner deals with it before the operation's own
    // handler is called.
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"OnReplyNew 200", "Dispatch 1"}));
    EXPECT_TRUE(events.Errors().empty());
}

TEST_F(OperationTest, NotFoundEveryTimeGivesUpWithAnErrorForTheGame) {
    Scoped<TestOperation> op = Make("/missing");
    Run(op);
    // The first request plus every allowed restart, all within one run; only the last failure is
    // reported, as a single error.
    EXPECT_EQ(Requests("POST", "/missing"), 1u + kMaxNotFoundRestarts);
    EXPECT_EQ(op->state, OPSTATE_FINISHED);
    ASSERT_EQ(events.Errors().size(), 1u);
    EXPECT_EQ(events.Errors()[0].target, "g1");
    EXPECT_EQ(events.Errors()[0].code, AGENT_ERROR_REQUEST_FAILED);
    EXPECT_EQ(events.Errors()[0].details.at("status"), "404");
    Run(op);  // finished: nothing more is sent
    EXPECT_EQ(Requests("POST", "/missing"), 1u + kMaxNotFoundRestarts);
}

TEST_F(OperationTest, RequestWithoutAReplyEndsTheOperationWithAnErrorForTheGame) {
    // The agent took the request and closed the connection: it may have
    // acted on it, so it is not sent again, and its waiter hears the end.
    Scoped<TestOperation> op = Make("/taken");
    Run(op);
    EXPECT_EQ(Requests("POST", "/taken"), 1u);
    EXPECT_EQ(op->state, OPSTATE_FINISHED);
    ASSERT_EQ(events.Errors().size(), 1u);
    EXPECT_EQ(events.Errors()[0].target, "g1");
    EXPECT_EQ(events.Errors()[0].code, AGENT_ERROR_REQUEST_FAILED);
    // No HTTP status ever arrived, so the error carries 0 where the not found case carries 404.
    EXPECT_EQ(events.Errors()[0].details.at("status"), "0");
}

TEST_F(OperationTest, NotFoundForAPollStartsOverAtOnce) {
    // Not new and with a response URI, the operation begins by polling. The 404 to that GET makes
    // it POST its first request again in the same run, and OnReplyPolling is never called.
    Scoped<TestOperation> op = Make("/restart", false);
    op->responseUri = "/poll/1";
    Run(op);
    EXPECT_EQ(Requests("GET", "/poll/1"), 1u);
    EXPECT_EQ(Requests("POST", "/restart"), 1u);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"OnReplyNew 200", "Dispatch 1"}));
    json::Object body;
    // The body is still held after the run, so it can be checked that the restart built a full
    // request carrying the uid.
    json::Reader::Read(body, op->requestBody);
    std::string uid;
    EXPECT_TRUE(JsonTryGet<std::string>(body, "uid", uid));
    EXPECT_EQ(uid, "g1");
}

TEST_F(OperationTest, BadRequestsAreResentTwiceInTheOperationsLife) {
    Scoped<TestOperation> op = Make("/bad");
    Run(op);
    // One first request and two resends. Unlike the not found case, the error's target is "agent"
    // and not the operation's uid.
    EXPECT_EQ(Requests("POST", "/bad"), 3u);
    EXPECT_EQ(op->state, OPSTATE_FINISHED);
    ASSERT_EQ(events.Errors().size(), 1u);
    EXPECT_EQ(events.Errors()[0].target, "agent");
    EXPECT_EQ(events.Errors()[0].code, AGENT_ERROR_BAD_REQUEST);
    op->state = OPSTATE_NEW;  // restarted: the count is never reset
    Run(op);
    // Both resends were spent in the first run, so this one sends a single request (3 + 1 = 4) and
    // raises a second error straight away.
    EXPECT_EQ(Requests("POST", "/bad"), 4u);
    EXPECT_EQ(events.Errors().size(), 2u);
}

TEST_F(OperationTest, ErrorReplyBecomesTheGamesErrorRecord) {
    Scoped<TestOperation> op = Make("/fails");
    Run(op);
    EXPECT_EQ(op->state, OPSTATE_FINISHED);
    ASSERT_EQ(events.Errors().size(), 1u);
    const AgentErrorData error = events.Errors()[0];
    EXPECT_EQ(error.target, "g1");
    EXPECT_EQ(error.code, 2600);
    // The agent's text was "  disk full\n"; surrounding white space is trimmed here and in the
    // copy placed among the details.
    EXPECT_EQ(error.message, "disk full");
    // Reading the details stops at the number.
    EXPECT_EQ(error.details, (std::map<std::string, std::string>{{"a", "x"}, {"error_message", "disk full"}}));
}

TEST_F(OperationTest, PauseCancelsAtTheResponseUri) {
    Scoped<TestOperation> op = Make("/restart", false);
    op->responseUri = "/poll/2";
    op->state = OPSTATE_POLLING;
    // Pausing only marks the operation; the DELETE goes out when the message next runs.
    EXPECT_TRUE(op->Pause());
    EXPECT_TRUE(op->pausedMark);
    Run(op);
    EXPECT_EQ(Requests("DELETE", "/poll/2"), 1u);
    EXPECT_EQ(op->state, OPSTATE_FINISHED);
    // TestOperation itself only ever sets flag 1, so 16 comes from the base class's handling of
    // the cancel, and neither reply handler is called.
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{"Dispatch 16"});
    EXPECT_FALSE(op->Stop());  // finished: nothing to stop
}

TEST(OperationTypeTest, AgentNamesAndPlaceholder) {
    // Names are matched by exact case, and "update" shares the install type, while a name outside
    // the mapping, such as "register", gives OPTYPE_NONE.
    EXPECT_EQ(OpTypeFromAgentName("update"), OPTYPE_INSTALL);
    EXPECT_EQ(OpTypeFromAgentName("delinstallres"), OPTYPE_DELETE_INSTALL_RESOURCE);
    EXPECT_EQ(OpTypeFromAgentName("Install"), OPTYPE_NONE);
    EXPECT_EQ(OpTypeFromAgentName("register"), OPTYPE_NONE);
    IgnoredOperation ignored("g1");
    // The same result as Start gives in the states that send nothing.
    EXPECT_EQ(ignored.Start(), 6);
    EXPECT_EQ(ignored.GetPolicyKey().text, "g1 Ignored");
}

}  // namespace
}  // namespace Agent
