// What every operation makes of the agent's answers to its polls: an answer
// without a member the operation reads, or with one of another kind, counts
// as no answer, so an agent that keeps answering so cannot keep any
// operation polling past the bound; and each run of an operation has its
// own bounds.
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
#include "tests/agent/support/operation_run.h"
#include "tests/bootstrapper/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace Agent {
namespace {

Scoped<GameData> Installed(const std::string& uid) {
    Scoped<GameData> data(new GameData(uid));
    data->SetInstalled(true);
    data->GetServerData()->updateMethod = UPDATE_METHOD_CLIENT_UPDATE;
    return data;
}

ParsedData Parsed(const std::string& text) {
    ParsedData parsed;
    json::Reader::Read(parsed.object, text);
    return parsed;
}

// Members by the kind the agent's payloads give them: n number, b flag,
// s text, a list of numbers, t list of texts, m object of texts.
const std::map<char, std::vector<std::string>> kOtherKinds = {
    {'n', {R"("7")", "true", "{}", "[]"}},        {'b', {"1", R"("true")", "{}", "[]"}},
    {'s', {"1", "true", "{}", R"(["x"])"}},       {'a', {"1", R"("x")", "{}", R"(["x"])"}},
    {'t', {"1", R"("x")", "{}", "[1]"}},          {'m', {"1", R"("x")", "[]", R"({"k": 1})"}},
};

const std::vector<std::pair<const char*, char>> kProgressMembers = {
    {"state", 'n'},           {"error", 'n'},           {"error_details", 'm'},   {"progress", 'n'},
    {"playable_progress", 'n'}, {"time_playable", 'n'},  {"time_complete", 'n'},   {"download_rate", 'n'},
    {"download_remaining", 'n'}, {"error_message", 's'}, {"thresholds", 'a'},      {"paused", 'b'},
    {"update_applied", 'b'},  {"critical_update", 'b'}, {"size", 'n'},            {"download_total", 'a'},
    {"download_current", 'a'}, {"update_total", 'a'},   {"update_current", 'a'},
};
const std::vector<std::pair<const char*, char>> kServerDataMembers = {
    {"playable", 'b'},         {"download_complete", 'b'},  {"patch_application_complete", 'b'},
    {"background_download_complete", 'b'}, {"background_download_available", 'b'}, {"needs_rebase", 'b'},
    {"update_method", 's'},    {"update_progress", 'n'},    {"install_dir", 's'},
    {"local_version", 's'},    {"current_version", 's'},    {"supports_multibox", 'b'},
    {"selected_locale", 's'},  {"display_locales", 't'},    {"installed_locales", 't'},
    {"last_played", 'n'},
};

std::vector<std::pair<const char*, char>> Joined(std::vector<std::pair<const char*, char>> a,
                                                 const std::vector<std::pair<const char*, char>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An answer of `members` (name to JSON text), with `inner` (when given) a
// session object of the same members beside one of pid 0.
std::string Answer(const std::map<std::string, std::string>& members, bool inner) {
    std::string text;
    for (const auto& [name, value] : members) text += (text.empty() ? "" : ", ") + ("\"" + name + "\": " + value);
    return inner ? R"({"a": {"pid": 0}, "b": {)" + text + "}}" : "{" + text + "}";
}

TEST(PollAnswers, EveryMemberAPollReadsIsCheckedForItsKind) {
    // Each operation in its polling state, a readable answer of the kind
    // the agent gives while it works, and the members the poll reads: each
    // member of each other kind makes the answer unreadable, naming it.
    struct Case {
        const char* name;
        std::function<Scoped<Operation>()> make;
        std::map<std::string, std::string> readable;
        bool sessions;  // the members are a session's
        std::vector<std::pair<const char*, char>> members;
    };
    const Case cases[] = {
        {"install", [] { return Scoped<Operation>(new InstallOperation("g1", Scoped<GameData>(new GameData("g1")), true)); },
         {{"state", "1001"}}, false, Joined(kProgressMembers, kServerDataMembers)},
        {"background download", [] { return Scoped<Operation>(new BackfillOperation("g1", Installed("g1"), true)); },
         {{"state", "1001"}}, false, Joined(kProgressMembers, kServerDataMembers)},
        {"registration",
         [] { return Scoped<Operation>(new RegisterOperation("g1", Scoped<GameData>(new GameData("g1")))); },
         {{"status", "1008"}}, false, {{"status", 'n'}, {"result_uri", 's'}}},
        {"version check", [] { return Scoped<Operation>(new VersionOperation("g1", Installed("g1"), true)); },
         {{"state", "1001"}}, false,
         Joined({{"state", 'n'}, {"playable", 'b'}, {"needs_rebase", 'b'}, {"local_version", 's'}}, kServerDataMembers)},
        {"uninstall", [] { return Scoped<Operation>(new UninstallOperation("g1", Installed("g1"), true)); },
         {{"uninstall_complete", "false"}}, false, {{"uninstall_complete", 'b'}}},
        {"launch", [] { return Scoped<Operation>(new ExecuteOperation("g1", true)); }, {{"pid", "1234"}}, true,
         {{"pid", 'n'}, {"launch_path", 's'}, {"launch_arguments", 's'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped<Operation> op = c.make();
        op->state = OPSTATE_POLLING;
        std::map<std::string, std::string> members = c.readable;
        members["unknown_member"] = R"([1, "x"])";
        std::string unread;
        EXPECT_TRUE(op->ReadsReply(200, Parsed(Answer(members, c.sessions)), &unread)) << unread;
        for (const auto& [member, kind] : c.members) {
            for (const std::string& other : kOtherKinds.at(kind)) {
                std::map<std::string, std::string> wrong = c.readable;
                wrong[member] = other;
                const std::string text = Answer(wrong, c.sessions);
                unread.clear();
                EXPECT_FALSE(op->ReadsReply(200, Parsed(text), &unread)) << text;
                EXPECT_NE(unread.find(member), std::string::npos) << text << ": " << unread;
            }
        }
    }
}

std::atomic<uint64_t> g_nowUs{0};
uint64_t TestNow() { return g_nowUs.load(); }

// Runs the operation's message until the operation finishes, at most
// `runs` times, a second apart on the policy clock.
void RunUntilFinished(AgentTest::OperationRun& run, const Scoped<Operation>& op, int runs) {
    Scoped<BaseMessage> message(new OperationMessage(op));
    for (int i = 0; i < runs && op->state.load() != OPSTATE_FINISHED; ++i) {
        RunMessage(run.context, *message);
        message->Reset();
        g_nowUs += 1000000;
    }
}

class PollAnswersRun : public ::testing::Test {
protected:
    void SetUp() override {
        g_nowUs = 1000000000;
        SetPolicyClock(&TestNow);
    }
    void TearDown() override { SetPolicyClock(nullptr); }
    bool Start(AgentTest::OperationRun& run, const std::string& scenario) { return run.Start(scenario, clock, stop); }

    AgentTest::FastClock clock;
    std::atomic<bool> stop{false};
};

TEST_F(PollAnswersRun, EveryOperationWhosePollsCannotBeReadEndsWithinTheBound) {
    // The agent takes each operation's request and then answers every poll
    // 200 with a member of another kind, or without the member the poll
    // needs. Each polling operation ends after the bound with the agent
    // unreachable, having said once why; the two that never poll end on
    // their one request. A hundred runs would poll for ever.
    struct Case {
        const char* name;
        std::function<Scoped<Operation>()> make;
        std::string poll;    // "<method> <path>" polled, or of the one request of one that never polls
        bool polls;
        std::string answer;  // every answer to it
        const char* logged;  // what the one log line says is wrong
    };
    auto install = [] {
        Scoped<InstallOperation> op(new InstallOperation("g1", Scoped<GameData>(new GameData("g1")), true));
        op->patchUrl = "http://patch";
        op->product = "Hcq";
        op->locale = "enUS";
        return Scoped<Operation>(op.get());
    };
    auto registration = [] {
        Scoped<RegisterOperation> op(new RegisterOperation("g1", Scoped<GameData>(new GameData("g1"))));
        op->SetSendUid(true);
        op->SetInstructions(INSTRUCTIONS_JSON, R"({"install_dir":"/opt/x"})");
        return Scoped<Operation>(op.get());
    };
    auto version = [] { return Scoped<Operation>(new VersionOperation("g1", Installed("g1"), true)); };
    auto uninstall = [] { return Scoped<Operation>(new UninstallOperation("g1", Installed("g1"), true)); };
    auto launch = [] {
        Scoped<ExecuteOperation> op(new ExecuteOperation("g1", true));
        op->AddLaunch({"--game=g1"}, false);
        op->Kick();
        return Scoped<Operation>(op.get());
    };
    auto backfill = [] {
        Scoped<BackfillOperation> op(new BackfillOperation("g1", Installed("g1"), true));
        op->backgroundDownload = true;
        return Scoped<Operation>(op.get());
    };
    const Case cases[] = {
        {"install, members of another kind", install, "GET /install/g1", true, R"({"state": "running", "progress": "half"})",
         "members of another kind (state, progress)"},
        {"install, no state", install, "GET /install/g1", true, R"({"progress": 0.5})", R"(no "state" member)"},
        {"registration, status of another kind", registration, "GET /register/g1", true, R"({"status": "1009"})",
         "members of another kind (status)"},
        {"registration, no status", registration, "GET /register/g1", true, R"({"result_uri": "/game/g1"})",
         R"(no "status" member)"},
        {"uninstall, flag of another kind", uninstall, "GET /uninstall/g1", true, R"({"uninstall_complete": "yes"})",
         "members of another kind (uninstall_complete)"},
        {"uninstall, no flag", uninstall, "GET /uninstall/g1", true, "{}", R"(no "uninstall_complete" member)"},
        {"version check, state of another kind", version, "GET /version/g1", true, R"({"state": "1004"})",
         "members of another kind (state)"},
        {"version check, no state", version, "GET /version/g1", true, R"({"playable": true})", R"(no "state" member)"},
        {"launch, pid of another kind", launch, "GET /gamesession/g1", true, R"({"s": {"pid": "1234"}})",
         "members of another kind (pid)"},
        {"launch, a session without its pid", launch, "GET /gamesession/g1", true, R"({"s": {"launch_path": "/x"}})",
         R"(no "pid" member)"},
        {"background download, state of another kind", backfill, "GET /backfill/g1", true, R"({"state": [1100]})",
         "members of another kind (state)"},
        {"background download, no state", backfill, "GET /backfill/g1", true, R"({"progress": 1})", R"(no "state" member)"},
        {"shortcut: nothing to read", [] { return Scoped<Operation>(new CreateShortcutOperation("g1", true)); },
         "POST /createshortcut", false,
         R"({"title": 5})", nullptr},
        {"install resource deletion: nothing to read",
         [] { return Scoped<Operation>(new DeleteInstallResourceOperation("g1", true)); }, "DELETE /install/g1", false,
         R"({"deleted": "yes"})",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTest::OperationRun run;
        BootstrapperTesting::LogCapture log;
        const std::string method = c.poll.substr(0, c.poll.find(' '));
        const std::string path = c.poll.substr(c.poll.find(' ') + 1);
        const std::string rule = R"({"method": ")" + method + R"(", "path": ")" + path + R"(", "status": 200, "body": )" +
                                 c.answer + "}";
        ASSERT_TRUE(Start(run, R"({"install_form": false, "rules": [)" + rule + "]}"));
        Scoped<Operation> op = c.make();
        RunUntilFinished(run, op, c.polls ? 100 : 1);
        size_t lines = 0;
        for (const std::string& line : log.Messages()) lines += line.find("the answer counts as none") != std::string::npos;
        if (!c.polls) {
            EXPECT_EQ(run.Count(method, path), 1u);
            EXPECT_EQ(run.folder.agent.Requests().size() - run.Count("GET", "/agent"), 1u);
            EXPECT_NE(op->state.load(), OPSTATE_POLLING);
            EXPECT_EQ(lines, 0u);
            continue;
        }
        EXPECT_EQ(op->state.load(), OPSTATE_FINISHED);
        EXPECT_EQ(run.Count(method, path), 1u + kUnansweredPollBoundMs / 1000);
        EXPECT_EQ(run.Errors(), std::vector<std::string>{"agent 2"});
        EXPECT_EQ(lines, 1u);
        for (const std::string& line : log.Messages()) {
            if (line.find("the answer counts as none") != std::string::npos) {
                EXPECT_NE(line.find(c.logged), std::string::npos) << line;
            }
        }
    }
}

TEST_F(PollAnswersRun, EachRunOfAnOperationHasItsOwnRestartsInAll) {
    // The agent answers every other poll of the install with 404, which
    // starts it over, until the install completes nine restarts later; then
    // a new install on the same operation meets the same agent. The new run
    // gets every one of its restarts before it gives up, not what the first
    // left over.
    std::string rules;
    for (int nth = 1; nth < 200; nth += 2)
        rules += R"({"method": "GET", "path": "/install/g1", "nth": )" + std::to_string(nth) + R"(, "status": 404}, )";
    rules += R"({"method": "GET", "path": "/install/g1", "nth": 18, "body": {"state": 1004}}, )";
    rules += R"({"method": "GET", "path": "/install/g1", "body": {"state": 1001, "progress": 0.5}})";
    AgentTest::OperationRun run;
    ASSERT_TRUE(Start(run, R"({"install_form": false, "rules": [)" + rules + "]}"));
    Scoped<InstallOperation> op(new InstallOperation("g1", Scoped<GameData>(new GameData("g1")), true));
    op->patchUrl = "http://patch";
    op->product = "Hcq";
    op->locale = "enUS";
    RunUntilFinished(run, Scoped<Operation>(op.get()), 100);
    ASSERT_EQ(run.events.Count("OnInstallComplete g1"), 1u);
    const size_t firstPosts = run.Count("POST", "/install");
    EXPECT_EQ(firstPosts, 1u + 9u);

    op->StartInstall();
    op->patchUrl = "http://patch";
    RunUntilFinished(run, Scoped<Operation>(op.get()), 100);
    EXPECT_EQ(run.Count("POST", "/install") - firstPosts, 1u + kMaxRestartsInAll);
    EXPECT_EQ(run.Errors(), std::vector<std::string>{"g1 2400"});
}

}  // namespace
}  // namespace Agent
