/*
 * Plays whole operations such as install, registration, launch and uninstall against a fake agent
 * whose answers come from a JSON scenario. The operation object carries its state from one run to
 * the next while the fixture's Run wraps it in a new message each time, so a test calls Run again
 * and again on the same object to walk it from request to polling to its end. The checks compare
 * the requests received, the event lines in order and the final state. Table tests give each case
 * an agent of its own; two of them also step the policy clock by hand, to reach limits that span
 * several runs.
 */
#include "agent/message/message_runner.h"
#include "agent/message/operation_message.h"
#include "agent/operation/backfill_operation.h"
#include "agent/operation/execute_operation.h"
#include "agent/operation/install_operation.h"
#include "agent/operation/register_operation.h"
#include "agent/operation/shortcut_operation.h"
#include "agent/operation/uninstall_operations.h"
#include "agent/operation/version_operation.h"
#include "agent/policy/policy.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/agent/support/operation_run.h"
#include "tests/agent/support/recording_events.h"
#include "tests/bootstrapper/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace Agent {
namespace {

// Each Run is one run of the operation's message against the fake agent,
// as the scheduler would make it.
class GameOperationsTest : public ::testing::Test {
protected:
    void Start(const std::string& scenario) {
        folder.agent.WriteScenario(scenario);
        ASSERT_TRUE(folder.agent.Start());
        server = new AgentServer(folder.program, "enUS", "default", TRANSPORT_CURL, "");
        server->Connection().SetClock(&clock);
        context.server = server.get();
        context.events = &events;
        context.stop = &stop;
    }
    void Run(const Scoped<Operation>& op) {
        Scoped<BaseMessage> message(new OperationMessage(op));
        RunMessage(context, *message);
    }
    // Leaves out the GET /agent probes, so that the expected lists hold only what the operations
    // sent. Other requests to /agent, such as a DELETE, would still show.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const auto& r : folder.agent.Requests())
            if (!(r.path == "/agent" && r.method == "GET")) out.push_back(r.method + " " + r.path);
        return out;
    }
    // Needs at least one request received before it is called.
    std::string LastBody() { return folder.agent.Requests().back().body; }
    // Gives the member names in the order they were sent, so comparing with a list also fixes the
    // order and shows that nothing extra went out.
    static std::vector<std::string> Names(const std::string& body) {
        json::Object object;
        json::Reader::Read(object, body);
        std::vector<std::string> names;
        for (const auto& m : object) names.push_back(m.name);
        return names;
    }
    // Sets the facts an agent would have reported directly on the data, so that a test can start
    // with an installed game and no game data message has to run first.
    Scoped<GameData> Installed(const std::string& uid) {
        Scoped<GameData> data(new GameData(uid));
        data->SetInstalled(true);
        data->GetServerData()->updateMethod = UPDATE_METHOD_CLIENT_UPDATE;
        return data;
    }

    AgentTest::AgentFolder folder;
    AgentTest::FastClock clock;
    Scoped<AgentServer> server;
    AgentTest::RecordingEvents events;
    std::atomic<bool> stop{false};
    MessageContext context;
};

TEST_F(GameOperationsTest, InstallSendsItsInstructionsAnswersTheFormAndFollowsTheProgress) {
    // The three progress entries answer the three polls in turn: an error, the same state with the
    // error gone, then the end.
    Start(R"({"install_form": {"game_dir": {"required_space": 1}, "language": {"list": []}},
              "install_progress": [{"state": 1001, "progress": 0.5, "error": 805},
                                   {"state": 1001, "progress": 0.6, "error": 0},
                                   {"state": 1004, "progress": 1}]})");
    Scoped<GameData> data(new GameData("g1"));
    Scoped<InstallOperation> op(new InstallOperation("g1", data, true));
    op->patchUrl = "http://patch";
    op->product = "Hcq";
    op->locale = "enUS";
    Run(op);  // POST /install -> 201 with the form
    EXPECT_EQ(Names(folder.agent.Requests().back().body),
              (std::vector<std::string>{"uid", "instructions_patch_url", "instructions_product", "instructions_dataset"}));
    json::Object body;
    json::Reader::Read(body, folder.agent.Requests().back().body);
    std::vector<std::string> dataset;
    ASSERT_TRUE(JsonTryGet<std::vector<std::string>>(body, "instructions_dataset", dataset));
    // The last two entries are the operation's uid and locale, so a change to either shows up
    // here.
    EXPECT_EQ(dataset, (std::vector<std::string>{"torrent", "mac", "g1", "enUS"}));
    EXPECT_EQ(op->state.load(), OPSTATE_FORM);

    // The operation stands at OPSTATE_FORM with the agent's question open. The local request is
    // marked finalized before the run that has to post the answer.
    data->GetLocalRequest()->finalized = true;
    Run(op);  // the answer goes to the form's response URI and is accepted
    Run(op);  // polling begins
    Run(op);
    Run(op);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"POST /install", "POST /install/g1", "GET /install/g1",
                                                "GET /install/g1", "GET /install/g1"}));
    const auto lines = events.Lines();
    // Error 805 of the first poll is raised once and cleared by the second poll's error 0.
    // OnInstallRunning comes once although two polls answer 1001. State 1004 completes the
    // install, and the last number of the operation status turns from 1 to 0.
    const std::vector<std::string> expected = {
        "OnInstallFormRequest g1", "OnInstallFormRequest g1", "OnInstallStarted g1",
        "OnProgress g1", "OnAgentError g1 805", "OnOperationStatus g1 1 1", "OnInstallRunning g1",
        "OnProgress g1", "OnAgentErrorCleared g1 805",
        "OnProgress g1", "OnInstallComplete g1", "OnOperationStatus g1 1 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(op->state.load(), OPSTATE_FINISHED);
    EXPECT_EQ(op->progress->state, static_cast<uint32_t>(PROGRESS_FINISHED_BY_CLIENT));
    Run(op);  // finished: nothing is sent
    EXPECT_EQ(Sent().size(), 5u);
}

TEST_F(GameOperationsTest, UpdateOfAnInstalledGamePostsItsUid) {
    Start(R"({"install_progress": [{"state": 1002}, {"state": 1001}, {"state": 1200}]})");
    // No patch URL is set: unlike a first install, the update of an installed game goes out
    // without one, and to /update instead of /install.
    Scoped<InstallOperation> op(new InstallOperation("g1", Installed("g1"), true));
    // Four runs are one POST and three polls, one for each progress entry.
    for (int i = 0; i < 4; ++i) Run(op);
    // Index 0 is the probe made before the first request, so the POST is at index 1.
    EXPECT_EQ(Names(folder.agent.Requests()[1].body), (std::vector<std::string>{"uid"}));
    EXPECT_EQ(Sent().front(), "POST /update");
    EXPECT_EQ(events.Count("OnUpdateStageEntered g1"), 1u);
    EXPECT_EQ(events.Count("OnUpdateStageLeft g1"), 1u);
    EXPECT_EQ(events.Count("OnInstallComplete g1"), 1u);
}

using CaseAgent = AgentTest::OperationRun;

// The policy clock is set as a plain function, which can hold no state of its own, so the time it
// returns lives in a global. It counts microseconds.
std::atomic<uint64_t> g_policyNowUs{0};
uint64_t PolicyTestNow() { return g_policyNowUs.load(); }

TEST_F(GameOperationsTest, InstallWhosePollsTheAgentKeepsRefusingEndsWithinItsBounds) {
    // The agent takes the install (200 to the POST) and then refuses its
    // polls. Each run is one of the scheduler's, a second apart on its
    // clock: a 404 starts the install over with a new POST, another status
    // ends the run, so that only bounds across runs can end the install.
    struct Case {
        const char* name;
        std::string rules;
        size_t posts, polls;
        std::vector<std::string> errors;  // "<target> <code>"
        bool completes;
        std::string scenario = "";   // more members of the scenario
        const char* logged = nullptr;  // words of a line logged exactly once
    };
    const std::string n = std::to_string(kMaxNotFoundRestarts);
    // 404 to every other poll, the polls between answered in progress.
    std::string everyOther;
    // Counting starts at 0, so odd numbers refuse the second poll, the fourth and so on. The
    // answered poll before each 404 keeps the refusals from ever being consecutive, so that only
    // the bound on restarts in all can end this install.
    for (int nth = 1; nth < 200; nth += 2)
        everyOther += (everyOther.empty() ? "" : ", ") + std::string(R"({"method": "GET", "path": "/install/g1", "nth": )") +
                      std::to_string(nth) + R"(, "status": 404})";
    // Left without its closing brace on purpose: the row that uses it appends the "nth" member and
    // the brace.
    const std::string readable = R"({"method": "GET", "path": "/install/g1", "status": 200, "body": {"state": 1001, "progress": 0.25})";
    // One refusal fewer than the bound has seconds. At one poll a second the next poll still falls
    // inside the bound and is answered.
    const std::string before = std::to_string(kUnansweredPollBoundMs / 1000 - 1);
    // With R restarts allowed, every 404 costs one new POST and one new poll, so both counts are 1
    // + R. With a bound of N seconds, polls at second 0, 1 and so on up to N are N + 1 in all. In
    // the last row two readable answers come first and the bound starts at the third poll, hence 2
    // + 1 + N. In the row of alternating 404s each POST is followed by two polls, one answered and
    // one refused.
    const Case cases[] = {
        {"404 to every poll", R"([{"method": "GET", "path": "/install/g1", "status": 404}])",
         1u + kMaxNotFoundRestarts, 1u + kMaxNotFoundRestarts, {"g1 2400"}, false},
        {"404 to as many polls as it may restart",
         R"([{"method": "GET", "path": "/install/g1", "status": 404, "times": )" + n + "}]",
         1u + kMaxNotFoundRestarts, 1u + kMaxNotFoundRestarts, {}, true},
        {"500 to every poll", R"([{"method": "GET", "path": "/install/g1", "status": 500}])", 1u,
         1u + kUnansweredPollBoundMs / 1000, {"agent 2"}, false},
        {"500 until just before the bound",
         R"([{"method": "GET", "path": "/install/g1", "status": 503, "times": )" + before + "}]", 1u,
         1u + kUnansweredPollBoundMs / 1000 - 1, {}, true},
        {"200 with a body that is not JSON to every poll",
         R"([{"method": "GET", "path": "/install/g1", "status": 200, "body": "<html>busy</html>"}])", 1u,
         1u + kUnansweredPollBoundMs / 1000, {"agent 2"}, false},
        {"404 to every other poll", "[" + everyOther + "]", 1u + kMaxRestartsInAll, 2u * (1u + kMaxRestartsInAll),
         {"g1 2400"}, false, R"("install_progress": [{"state": 1001, "progress": 0.5}], )",
         "times in all; giving up"},
        {"200 with members of another kind from the third poll",
         "[" + readable + R"(, "nth": 0}, )" + readable + R"(, "nth": 1}, )" +
             R"({"method": "GET", "path": "/install/g1", "status": 200, "body": {"state": "running", "progress": "half"}}])",
         1u, 2u + 1u + kUnansweredPollBoundMs / 1000, {"agent 2"}, false, "",
         "members of another kind (state, progress); the answer counts as none"},
    };
    // Set once for the whole table and never turned back between cases, so a case can depend only
    // on the time that passes within it.
    g_policyNowUs = 1000000000;
    SetPolicyClock(&PolicyTestNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent and recorder for each case, so that requests and events can be counted
        // exactly.
        CaseAgent agent;
        BootstrapperTesting::LogCapture log;
        // With the form switched off the install is taken at once, and the runs after the POST are
        // polls.
        ASSERT_TRUE(agent.Start(std::string(R"({"install_form": false, )") + c.scenario + R"("rules": )" + c.rules + "}",
                                clock, stop));
        Scoped<InstallOperation> op(new InstallOperation("g1", Scoped<GameData>(new GameData("g1")), true));
        op->patchUrl = "http://patch";
        op->product = "Hcq";
        op->locale = "enUS";
        // This second holder is made from the raw pointer and shares the one object with op, so
        // the operation's state can still be read through op after the runs.
        Scoped<BaseMessage> message(new OperationMessage(Scoped<Operation>(op.get())));
        // The cap of 100 runs keeps an install that never ends from hanging the test; the state
        // check after the loop then reports it.
        for (int run = 0; run < 100 && op->state.load() != OPSTATE_FINISHED; ++run) {
            RunMessage(agent.context, *message);
            // The same message is used for every run, as opposed to the fixture's Run, and has to
            // be reset before it can go again.
            message->Reset();
            // One second in microseconds, the distance between two runs.
            g_policyNowUs += 1000000;
        }
        size_t posts = 0, polls = 0;
        for (const auto& r : agent.folder.agent.Requests()) {
            posts += r.method == "POST" && r.path == "/install" ? 1 : 0;
            polls += r.method == "GET" && r.path == "/install/g1" ? 1 : 0;
        }
        EXPECT_EQ(op->state.load(), OPSTATE_FINISHED);
        EXPECT_EQ(posts, c.posts);
        EXPECT_EQ(polls, c.polls);
        std::vector<std::string> errors;
        for (const AgentErrorData& e : agent.events.Errors()) errors.push_back(e.target + " " + std::to_string(e.code));
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(agent.events.Count("OnInstallComplete g1"), c.completes ? 1u : 0u);
        // A refused install reports its end as an error reply would.
        EXPECT_EQ(agent.events.Count("OnInstallFailed g1"), c.errors == std::vector<std::string>{"g1 2400"} ? 1u : 0u);
        if (c.logged != nullptr) {
            size_t lines = 0;
            for (const std::string& line : log.Messages()) lines += line.find(c.logged) != std::string::npos ? 1 : 0;
            EXPECT_EQ(lines, 1u) << c.logged;
        }
    }
    // The clock is shared by the whole process, so it has to be put back before other tests run.
    SetPolicyClock(nullptr);
}

TEST_F(GameOperationsTest, AnOnDemandOperationWhoseRequestTheAgentRefusesEndsOnItsError) {
    // The agent refuses the request that asks it to act with an error
    // status, answers it with a body that is not JSON, or gives the next
    // request a path that is not its own. An operation that runs only on
    // demand is never sent again, so it ends as an error reply would end it
    // (its own handling, then 2400 for its game, with the status, 0 for a
    // request that could not go out); the request is not resent. Operations
    // whose next run posts again anyway keep going. Three scheduler runs, a
    // second apart.
    struct Case {
        const char* name;
        std::string rule;     // method, path and the answer the agent gives
        std::string refused;  // "<method> <path>" of the request counted
        std::function<Scoped<Operation>()> make;
        size_t sent;  // requests to the refused path
        std::vector<std::string> errors;
        const char* line;  // the operation's own end, when it has one
        bool finished;
    };
    // Builds an install ready to go without a user: the local request is finalized beforehand, so
    // a form is answered as soon as it arrives. An installed game makes the same operation an
    // update.
    auto install = [this](bool installed) {
        Scoped<InstallOperation> op(new InstallOperation(
            "g1", installed ? Installed("g1") : Scoped<GameData>(new GameData("g1")), true));
        op->patchUrl = "http://patch";
        op->product = "Hcq";
        op->locale = "enUS";
        // Without this the rows about the form answer would stop at the open form and never reach
        // the request they are about.
        op->gameData->GetLocalRequest()->finalized = true;
        return Scoped<Operation>(op.get());
    };
    // The body goes in as raw JSON, so a text body has to bring its own quotes, and an empty one
    // leaves the member out.
    auto rule = [](const char* method, const char* path, int status, const std::string& body = "") {
        return std::string(R"({"method": ")") + method + R"(", "path": ")" + path + R"(", "status": )" +
               std::to_string(status) + (body.empty() ? "" : R"(, "body": )" + body) + "}";
    };
    const std::string form = R"("form": {"game_dir": {"required_space": 1}, "language": {"list": []}})";
    // The third part of an expected error is the status detail: 500 for a refusal, 200 or 201 for
    // an answer that cannot be used, 0 when the next request had no path it could go to. In the
    // rows with 0 the count of one is the first POST, which the agent did take. The 401 row counts
    // more sends because the runner resends after reloading its authorization. Registration ends
    // on its own status line without an error event.
    const Case cases[] = {
        {"install, 500 to its POST", rule("POST", "/install", 500), "POST /install", [&] { return install(false); },
         1, {"g1 2400 500"}, "OnInstallFailed g1", true},
        {"update, 502 to its POST", rule("POST", "/update", 502), "POST /update", [&] { return install(true); }, 1,
         {"g1 2400 502"}, "OnInstallFailed g1", true},
        {"install, 503 to the form answer", rule("POST", "/install/g1", 503), "POST /install/g1",
         [&] { return install(false); }, 1, {"g1 2400 503"}, "OnInstallFailed g1", true},
        {"install, 401 to every POST", rule("POST", "/install", 401), "POST /install", [&] { return install(false); },
         1u + kMaxUnauthorizedRetries, {"g1 2400 401"}, "OnInstallFailed g1", true},
        {"install, 200 with a body that is not JSON to its POST", rule("POST", "/install", 200, R"("<html>")"),
         "POST /install", [&] { return install(false); }, 1, {"g1 2400 200"}, "OnInstallFailed g1", true},
        {"install, 201 with JSON that is not an object", rule("POST", "/install", 201, R"("[1, 2]")"),
         "POST /install", [&] { return install(false); }, 1, {"g1 2400 201"}, "OnInstallFailed g1", true},
        {"install, 200 without a response_uri: its polls have no path", rule("POST", "/install", 200, "{}"),
         "POST /install", [&] { return install(false); }, 1, {"g1 2400 0"}, "OnInstallFailed g1", true},
        {"install, a form answer to a response_uri that is not the agent's",
         rule("POST", "/install", 201, "{" + form + R"(, "response_uri": "http://elsewhere.test/install/g1"})"),
         "POST /install", [&] { return install(false); }, 1, {"g1 2400 0"}, "OnInstallFailed g1", true},
        {"launch, 500 to its POST", rule("POST", "/gamesession", 500), "POST /gamesession",
         [] {
             Scoped<ExecuteOperation> op(new ExecuteOperation("g1", true));
             op->AddLaunch({"--game=g1"}, false);
             op->Kick();
             return Scoped<Operation>(op.get());
         },
         1, {"g1 2400 500"}, nullptr, true},
        {"registration, 500 to its POST", rule("POST", "/register", 500), "POST /register",
         [] {
             Scoped<RegisterOperation> op(new RegisterOperation("g1", Scoped<GameData>(new GameData("g1"))));
             op->SetInstructions(INSTRUCTIONS_JSON, R"({"install_dir":"/opt/x"})");
             return Scoped<Operation>(op.get());
         },
         1, {}, "OnOperationStatus g1 10 0", true},
        {"version check, 500 to its POST: posted again at its next run", rule("POST", "/version", 500),
         "POST /version", [this] { return Scoped<Operation>(new VersionOperation("g1", Installed("g1"), true)); }, 3,
         {}, nullptr, false},
        {"shortcut, 500 to its POST: posted again at its next run", rule("POST", "/createshortcut", 500),
         "POST /createshortcut", [] { return Scoped<Operation>(new CreateShortcutOperation("g1", true)); }, 3, {},
         nullptr, false},
    };
    g_policyNowUs = 1000000000;
    SetPolicyClock(&PolicyTestNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseAgent agent;
        ASSERT_TRUE(agent.Start(R"({"rules": [)" + c.rule + "]}", clock, stop));
        Scoped<Operation> op = c.make();
        Scoped<BaseMessage> message(new OperationMessage(op));
        // All three runs are made even if the first ends the operation, so the count of requests
        // also shows that a finished one is not posted again.
        for (int run = 0; run < 3; ++run) {
            RunMessage(agent.context, *message);
            message->Reset();
            g_policyNowUs += 1000000;
        }
        size_t sent = 0;
        for (const auto& r : agent.folder.agent.Requests()) sent += r.method + " " + r.path == c.refused ? 1 : 0;
        EXPECT_EQ(sent, c.sent);
        std::vector<std::string> errors;
        // An error without a status detail turns into "g1 2400 " with nothing after the blank,
        // which matches no row, so a lost detail fails the test.
        for (const AgentErrorData& e : agent.events.Errors())
            errors.push_back(e.target + " " + std::to_string(e.code) + " " +
                             (e.details.count("status") != 0 ? e.details.at("status") : ""));
        EXPECT_EQ(errors, c.errors);
        if (c.line != nullptr) {
            EXPECT_EQ(agent.events.Count(c.line), 1u);
        }
        EXPECT_EQ(op->state.load() == OPSTATE_FINISHED, c.finished) << op->state.load();
    }
    SetPolicyClock(nullptr);
}

TEST_F(GameOperationsTest, InstallWithoutPatchUrlOnlyReportsThePendingInstall) {
    Start("{}");
    Scoped<InstallOperation> op(new InstallOperation("g1", Scoped<GameData>(new GameData("g1")), true));
    // The game is not installed and patchUrl is left unset, so the run ends before any request,
    // yet still raises its event.
    Run(op);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnInstallPending g1"}));
}

TEST_F(GameOperationsTest, RegistrationPollsWhileTheAgentIsBusy) {
    Start(R"({"register_polls": 3})");
    Scoped<GameData> data(new GameData("halcyra"));
    Scoped<RegisterOperation> op(new RegisterOperation("halcyra", data));
    op->SetSendUid(true);
    op->SetInstructions(INSTRUCTIONS_JSON, R"({"install_dir":"/opt/x"})");
    // Five runs are the POST, three polls answered as busy and the poll that ends the
    // registration, which matches the five status lines below.
    for (int i = 0; i < 5; ++i) Run(op);
    // The members of the instructions come first and the uid, asked for with SetSendUid, is added
    // after them.
    EXPECT_EQ(Names(folder.agent.Requests()[1].body), (std::vector<std::string>{"install_dir", "uid"}));
    op->SetInstructions(INSTRUCTIONS_JSON, R"({"install_dir":"/ignored"})");  // finished: starts over
    EXPECT_EQ(op->state.load(), OPSTATE_NEW);
    const std::vector<std::string> expected = {
        "OnOperationStatus halcyra 10 1",  // the first answer: no status yet
        "OnGameRegistered halcyra 1008", "OnOperationStatus halcyra 10 1",
        "OnGameRegistered halcyra 1008", "OnOperationStatus halcyra 10 1",
        "OnGameRegistered halcyra 1008", "OnOperationStatus halcyra 10 1",
        "OnOperationStatus halcyra 10 0"};
    EXPECT_EQ(events.Lines(), expected);
    EXPECT_FALSE(data->IsReceived());
}

TEST_F(GameOperationsTest, RegistrationWithUnreadableInstructionsSendsNothing) {
    Start("{}");
    Scoped<RegisterOperation> op(new RegisterOperation("halcyra", Scoped<GameData>(new GameData("halcyra"))));
    // The quote after /a ends the string early and makes the rest invalid JSON. The registration
    // must notice this itself and end with status 0 instead of passing the text on.
    op->SetInstructions(INSTRUCTIONS_JSON, R"({"install_dir":"/a"b"})");
    Run(op);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnOperationStatus halcyra 10 0"}));
}

TEST_F(GameOperationsTest, LaunchRunsOnlyWhileTheAgentReportsTheSession) {
    // Both rules hold for the first matching request only ("nth": 0); later ones get the fake
    // agent's ordinary answers.
    Start(R"({"rules": [{"method": "POST", "path": "/gamesession", "nth": 0, "status": 202, "body": {}},
                        {"method": "GET", "path": "/gamesession/g1", "nth": 0,
                         "body": {"a": {"pid": 0}, "b": {"pid": 1234}}}]})");
    Scoped<ExecuteOperation> op(new ExecuteOperation("g1", true));
    Run(op);  // nothing queued: nothing sent
    EXPECT_TRUE(Sent().empty());
    op->AddLaunch({"--game=g1", "--x"}, false);
    op->Kick();
    Run(op);  // 202: not running, and a refusal
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnOperationStatus g1 3 0", "OnAgentError g1 2400"}));
    // No launch is added here: the one answered with 202 is still queued, and kicking the
    // operation posts it again with the same arguments, as the body below shows.
    op->Kick();
    Run(op);  // 200: running
    json::Object body;
    json::Reader::Read(body, folder.agent.Requests().back().body);
    std::vector<std::string> arguments;
    ASSERT_TRUE(JsonTryGet<std::vector<std::string>>(body, "launch_arguments", arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"--game=g1", "--x"}));
    EXPECT_EQ(events.Lines().back(), "OnOperationStatus g1 3 1");
    Run(op);  // one session with a pid
    // The agent listed two sessions, but the one with pid 0 does not count as running; only the
    // one with pid 1234 is kept.
    EXPECT_EQ(op->sessions.size(), 1u);
    EXPECT_EQ(op->state.load(), OPSTATE_POLLING);
    Run(op);  // the fake agent's session list, then none
    Run(op);
    EXPECT_EQ(events.Lines().back(), "OnOperationStatus g1 3 0");
    EXPECT_EQ(op->state.load(), OPSTATE_FINISHED);
}

TEST_F(GameOperationsTest, UninstallOfAGoneGameReportsTwentyFourTwentyOne) {
    Start(R"({"rules": [{"method": "DELETE", "path": "/game/g2", "status": 404}]})");
    Scoped<UninstallOperation> gone(new UninstallOperation("g2", Installed("g2"), true));
    // A 404 to the DELETE means the game is already gone: the operation fails with 2421, yet the
    // data is marked as not installed all the same.
    Run(gone);
    EXPECT_EQ(gone->state.load(), OPSTATE_FAILED);
    EXPECT_FALSE(gone->gameData->IsInstalled());
    Scoped<UninstallOperation> op(new UninstallOperation("g1", Installed("g1"), true));
    Run(op);
    // The first run sends the DELETE, the second polls the uninstall and finds it done.
    Run(op);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /game/g2", "DELETE /game/g1", "GET /uninstall/g1"}));
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnAgentError g2 2421", "OnGameUninstalled g1"}));
    Scoped<DeleteInstallResourceOperation> del(new DeleteInstallResourceOperation("g1", true));
    Run(del);
    Run(del);
    EXPECT_EQ(Sent().back(), "DELETE /install/g1");
    // The three requests from before and one for each of the two runs.
    EXPECT_EQ(Sent().size(), 5u);
}

TEST_F(GameOperationsTest, ShortcutTitleStaysOneMember) {
    Start("{}");
    Scoped<CreateShortcutOperation> op(new CreateShortcutOperation("g1", true));
    // Unescaped, the inner quotes would end the JSON string early and the last backslash would
    // swallow its closing quote. The title has to come back unchanged, and the body must hold just
    // the two members.
    op->SetTitle(R"(My "best" game\)");
    Run(op);
    json::Object body;
    json::Reader::Read(body, LastBody());
    std::string title;
    ASSERT_TRUE(JsonTryGet<std::string>(body, "title", title));
    EXPECT_EQ(title, R"(My "best" game\)");
    EXPECT_EQ(Names(LastBody()), (std::vector<std::string>{"uid", "title"}));
}

TEST_F(GameOperationsTest, BackgroundDownloadRunsForInstalledGamesOnly) {
    Start("{}");
    Scoped<BackfillOperation> absent(new BackfillOperation("g2", Scoped<GameData>(new GameData("g2")), true));
    Run(absent);
    EXPECT_TRUE(Sent().empty());
    Scoped<BackfillOperation> op(new BackfillOperation("g1", Installed("g1"), true));
    // Starts from a finished operation, for which a run sends nothing; setting the wish has to
    // open it again, or no body would arrive below.
    op->state = OPSTATE_FINISHED;
    op->SetBackgroundDownload(false);
    Run(op);
    EXPECT_EQ(Names(LastBody()), (std::vector<std::string>{"uid", "background_download"}));
    json::Object sent;
    json::Reader::Read(sent, LastBody());
    // Starts as the opposite of the expected value, so that the false can only come from the body
    // that was sent.
    bool wanted = true;
    EXPECT_TRUE(JsonTryGet<bool>(sent, "background_download", wanted));
    EXPECT_FALSE(wanted);
    Run(op);  // 1100: done
    EXPECT_EQ(op->state.load(), OPSTATE_FINISHED);
    EXPECT_EQ(events.Count("OnBackgroundDownloadStarted g1"), 1u);
    EXPECT_EQ(events.Count("OnBackgroundDownloadFinished g1"), 1u);
}

TEST_F(GameOperationsTest, VersionCheckOfAnInstalledGameOnly) {
    Start(R"({"games": {"g1": {"playable": false, "current_version": "3.0"}}})");
    // A game that is not installed has no version to ask for, so the run ends without a request.
    Scoped<VersionOperation> absent(new VersionOperation("g2", Scoped<GameData>(new GameData("g2")), true));
    Run(absent);
    EXPECT_TRUE(Sent().empty());
    Scoped<GameData> data = Installed("g1");
    Scoped<VersionOperation> op(new VersionOperation("g1", data, true));
    // The check takes two runs, a POST and then a poll, and the version in the event is the one
    // the scenario gives the game.
    Run(op);
    Run(op);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"POST /version", "GET /version/g1"}));
    EXPECT_EQ(events.Count("OnGameVersion g1 3.0"), 1u);
    EXPECT_EQ(op->state.load(), OPSTATE_FINISHED);
}

}  // namespace
}  // namespace Agent

namespace Agent {
namespace {

TEST_F(GameOperationsTest, FirstOfTwoQueuedLaunchesAcceptedReportsRunning) {
    Start(R"({"rules": [{"method": "POST", "path": "/gamesession", "status": 200,
                         "body": {"response_uri": "/gamesession/g1"}}]})");
    Scoped<ExecuteOperation> op(new ExecuteOperation("g1", true));
    op->AddLaunch({"--first"}, false);
    op->AddLaunch({"--second"}, false);
    op->Kick();
    Run(op);  // the first is accepted; the second is queued to go at once
    EXPECT_EQ(op->pendingLaunches.size(), 1u);
    // Not polling yet, although a session runs: the second launch is still pending, so the
    // operation goes back to OPSTATE_NEW to post it next.
    EXPECT_EQ(op->state.load(), OPSTATE_NEW);
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnOperationStatus g1 3 1"}));
}

}  // namespace
}  // namespace Agent

namespace Agent {
namespace {

TEST_F(GameOperationsTest, LaunchAnsweredWith404IsPostedAgainThenGivenUp) {
    // The agent does not take the launch: each 404 posts it again, within
    // the run's bound; after that the launch ends at once with 2400 and
    // leaves the queue, so that a later launch does not bring it back.
    struct Case {
        const char* name;
        int notFound;  // 404s before the agent takes the launch; -1: never
        size_t posts;
        std::vector<std::string> events;
        int32_t state;
    };
    // Each 404 costs one more POST: after three the fourth is taken, and an agent that never takes
    // it gets the first POST and kMaxNotFoundRestarts more. The error event comes only in that
    // last case.
    const Case cases[] = {
        {"taken after one 404", 1, 2, {"OnOperationStatus g1 3 1"}, OPSTATE_POLLING},
        {"taken after three", 3, 4, {"OnOperationStatus g1 3 1"}, OPSTATE_POLLING},
        {"never taken", -1, 1 + kMaxNotFoundRestarts, {"OnAgentError g1 2400"}, OPSTATE_FINISHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left open so that "times" can be added; the closing brace follows where the scenario is
        // put together. Without "times" the rule never runs out, and the second rule is never
        // reached.
        std::string rule = R"({"method": "POST", "path": "/gamesession", "status": 404)";
        if (c.notFound > 0) rule += ", \"times\": " + std::to_string(c.notFound);
        CaseAgent agent;
        ASSERT_TRUE(agent.Start(R"({"rules": [)" + rule + R"(},
            {"method": "POST", "path": "/gamesession", "body": {"response_uri": "/gamesession/g1"}}]})",
                                clock, stop));
        AgentTest::AgentFolder& caseFolder = agent.folder;
        AgentTest::RecordingEvents& caseEvents = agent.events;

        Scoped<ExecuteOperation> op(new ExecuteOperation("g1", true));
        op->AddLaunch({"--game=g1"}, false);
        op->Kick();
        Scoped<BaseMessage> message(new OperationMessage(op));
        // A single run: a refused launch is reposted within it, whereas the install above spreads
        // its restarts over several runs.
        RunMessage(agent.context, *message);
        size_t posts = 0;
        for (const auto& r : caseFolder.agent.Requests()) posts += r.method == "POST" ? 1 : 0;
        EXPECT_EQ(posts, c.posts);
        EXPECT_EQ(caseEvents.Lines(), c.events);
        EXPECT_EQ(op->state.load(), c.state);
        // Empty in every case, taken or given up. This differs from the launch answered with 202,
        // which stays queued for the next kick.
        EXPECT_TRUE(op->pendingLaunches.empty());
        if (c.notFound < 0) {
            ASSERT_EQ(caseEvents.Errors().size(), 1u);
            EXPECT_EQ(caseEvents.Errors()[0].details.at("status"), "404");
        }
    }
}

}  // namespace
}  // namespace Agent
