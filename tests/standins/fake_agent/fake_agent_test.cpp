// The fake agent's endpoints as the agent client's operations meet them.
#include "tools/standins/fake_agent/fake_agent.h"

#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Runs the fake agent on a scenario and talks to it over HTTP. Each test calls Start once with its
// scenario, then uses Call, which needs the client that Start creates.
class FakeAgentTest : public ::testing::Test {
protected:
    // The scenario is written before the agent starts, and the client comes last because it needs
    // the agent's port. ASSERT_TRUE returns from the function it stands in, so this must return
    // void.
    void Start(const std::string& scenario) {
        agent.WriteScenario(scenario);
        ASSERT_TRUE(agent.Start());
        client = std::make_unique<httplib::Client>("127.0.0.1", agent.Port());
    }
    std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "",
                                     bool token = true) {
        httplib::Headers headers;
        // "tok" matches the "authorization" member that the scenarios set. With token false the
        // header is left out altogether.
        if (token) headers.emplace("Authorization", "tok");
        httplib::Result result = method == "GET"    ? client->Get(path, headers)
                                 : method == "POST" ? client->Post(path, headers, body, "text/plain")
                                                    : client->Delete(path, headers);
        // Status 0 stands for no response, so a broken connection fails a comparison and is not
        // dereferenced.
        if (!result) return {0, ""};
        return {result->status, result->body};
    }

    // Member order matters: the agent is built from this folder's path, and destruction in reverse
    // order ends the client and the agent before the folder.
    Testing::TempDir dir{"hcy-fa"};
    Standins::FakeAgent agent{dir.path()};
    std::unique_ptr<httplib::Client> client;
};

TEST_F(FakeAgentTest, ProbeAnswersInTheAgentsMemberForm) {
    Start(R"({"version": "3.4.5", "authorization": "tok", "session": "s9"})");
    // The probe is sent without a token and still gets 200.
    const auto [status, body] = Call("GET", "/agent", "", false);
    EXPECT_EQ(status, 200);
    // The spaces around the colon are part of what is checked, as is user_id being a quoted
    // string.
    EXPECT_NE(body.find("\"version\" : \"3.4.5\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"user_id\" : \"" + std::to_string(getuid()) + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"pid\" : "), std::string::npos) << body;
    EXPECT_EQ(Call("GET", "/game", "", true).first, 200);
    // A wrong token is refused, and no token value reaches the log.
    httplib::Headers wrong{{"Authorization", "nope"}};
    // Goes past Call, which can only send the right token or none.
    EXPECT_EQ(client->Get("/game", wrong)->status, 401);
    const auto requests = agent.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].token, "absent");
    EXPECT_EQ(requests[1].token, "valid");
    EXPECT_EQ(requests[2].token, "invalid");
    // The log keeps a verdict on the token, not the header itself, even for the valid one.
    for (const auto& r : requests) EXPECT_EQ(r.headers.count("Authorization"), 0u);
}

TEST_F(FakeAgentTest, RegisterInstallAndSessionEndpoints) {
    Start(R"({"authorization": "tok", "register_polls": 2, "gamesession_error": 0,
              "install_progress": [{"state": 1001}, {"state": 1004}]})");
    EXPECT_EQ(Call("POST", "/register", R"({"uid": "g1"})").second.find("/register/g1") != std::string::npos, true);
    // "register_polls": 2 makes the first two polls answer 1008; the third answers 1009 and adds
    // the result_uri.
    EXPECT_NE(Call("GET", "/register/g1").second.find("1008"), std::string::npos);
    EXPECT_NE(Call("GET", "/register/g1").second.find("1008"), std::string::npos);
    const std::string done = Call("GET", "/register/g1").second;
    EXPECT_NE(done.find("1009"), std::string::npos);
    EXPECT_NE(done.find("result_uri"), std::string::npos);

    const auto [created, form] = Call("POST", "/install", R"({"uid": "g1"})");
    EXPECT_EQ(created, 201);
    EXPECT_NE(form.find("\"form\""), std::string::npos);
    // Posting to the item without "finalized" gives 201 again, and the final post gives 200.
    EXPECT_EQ(Call("POST", "/install/g1", R"({"game_dir": "/x"})").first, 201);  // not final: asked again
    EXPECT_EQ(Call("POST", "/install/g1", R"({"finalized": true})").first, 200);
    // Each poll moves on by one entry of install_progress, so the order of these two lines
    // matters.
    EXPECT_NE(Call("GET", "/install/g1").second.find("1001"), std::string::npos);
    EXPECT_NE(Call("GET", "/install/g1").second.find("1004"), std::string::npos);
    EXPECT_EQ(Call("DELETE", "/install/g1").first, 200);
    EXPECT_NE(Call("POST", "/update", R"({"uid": "g1"})").second.find("/update/g1"), std::string::npos);

    EXPECT_NE(Call("POST", "/gamesession", R"({"uid": "g1", "launch_arguments": ["-a"]})").second.find("/gamesession/g1"),
              std::string::npos);
    EXPECT_NE(Call("GET", "/gamesession/g1").second.find("4242"), std::string::npos);
    // The session is reported by the first poll only; the next one gets an empty object.
    EXPECT_EQ(Call("GET", "/gamesession/g1").second, "{}");
    EXPECT_EQ(agent.Requests().back().path, "/gamesession/g1");
}

TEST_F(FakeAgentTest, ScriptedRulesComeFirst) {
    // "nth" counts from 0, so nth 1 hits the second GET of /game and leaves the first and third
    // alone. "times": 1 uses the /version rule up after one request, and the second POST gets the
    // normal answer.
    Start(R"({"authorization": "tok", "gamesession_error": 2410, "rules": [
        {"method": "GET", "path": "/game", "nth": 1, "status": 404},
        {"method": "POST", "path": "/version", "body": {"error": 2300}, "times": 1}]})");
    EXPECT_EQ(Call("GET", "/game").first, 200);
    EXPECT_EQ(Call("GET", "/game").first, 404);
    EXPECT_EQ(Call("GET", "/game").first, 200);
    EXPECT_NE(Call("POST", "/version", R"({"uid": "g1"})").second.find("2300"), std::string::npos);
    EXPECT_NE(Call("POST", "/version", R"({"uid": "g1"})").second.find("/version/g1"), std::string::npos);
    // No rule matches this path, so the error comes from the scenario's gamesession_error.
    EXPECT_NE(Call("POST", "/gamesession", R"({"uid": "g1"})").second.find("2410"), std::string::npos);
}

TEST_F(FakeAgentTest, AGameSessionStartsTheClientWithItsLaunchArgumentsAndRecordsGoWhereTold) {
    Standins::BundleSpec spec;
    spec.name = "Client";
    // Hides the fixture's HTTP client of the same name inside this test. Call is a member function
    // and still uses the fixture's.
    const Standins::Bundle client = Standins::MakeBundle(dir.MakeDirectory("client"), spec);
    const std::string records = dir.MakeDirectory("records");
    Start(R"({"authorization": "tok", "client_program": ")" + client.executable + R"(", "record_folder": ")" +
          records + R"("})");
    EXPECT_NE(Call("POST", "/gamesession", R"({"uid": "g1", "launch_arguments": ["--install", "a b", "--game=x"]})")
                  .second.find("/gamesession/g1"),
              std::string::npos);
    std::vector<Standins::RecordedRun> runs;
    // The answer to the POST may arrive before the started program has written its record, so this
    // polls for up to 500 * 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runs = client.Runs();
    }
    ASSERT_EQ(runs.size(), 1u);
    // "a b" must arrive as one argument, which shows that the list is passed on without being
    // split at spaces.
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{client.executable, "--install", "a b", "--game=x"}));

    // The runs, the request log and the pid file are in the record folder.
    EXPECT_FALSE(Standins::ReadRuns(records + "/Agent.runs").empty());
    EXPECT_NE(Testing::TempDir::Read(records + "/Agent.requests").find("/gamesession"), std::string::npos);
    // With a record_folder set, the request log must not also appear in the agent's own folder.
    EXPECT_FALSE(Testing::TempDir::Exists(dir.At("Agent.requests")));
    const pid_t pid = static_cast<pid_t>(std::atol(Testing::TempDir::Read(records + "/Agent.pid").c_str()));
    // atol gives 0 for text that is no number, and kill with pid 0 would signal the test's whole
    // process group.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    // Reaps the agent if it is a direct child; otherwise the call returns at once with an error.
    waitpid(pid, nullptr, 0);
}

}  // namespace
