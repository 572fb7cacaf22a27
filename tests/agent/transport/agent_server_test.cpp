/*
 * Drives AgentServer against a fake agent process and checks both ends: the result and reply the
 * caller gets, and the log of requests the agent kept. PrepareRequest comes first, since it probes
 * the agent if it is not yet known and fills in port, token and pipe names; Send then delivers
 * over HTTP, the pipe, or HTTP with the pipe behind it. The probe is logged too, so expected
 * request counts include it. Scenarios are written before the agent starts, and the remaining
 * tests cover reload, refusal of another user's agent, shutdown and interruption.
 */
#include "agent/transport/agent_server.h"

#include "agent/common/scoped.h"
#include "agent/transport/agent_launch_exception.h"
#include "core/process/process.h"
#include "json/parsed_data.h"
#include "tests/agent/support/agent_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace Agent {
namespace {

// Tests keep their server in a local variable, so it is gone before the clock and the agent folder
// it was pointed at are destroyed.
class AgentServerTest : public ::testing::Test {
protected:
    // The clock is set before the server is used, so that waits in the connect loop pass quickly
    // from the first probe on.
    Scoped<AgentServer> MakeServer(int32_t kind) {
        Scoped<AgentServer> server(new AgentServer(folder.program, "enUS", "default", kind, ""));
        server->Connection().SetClock(&clock);
        server->SetLimits(2000, 5000);
        return server;
    }
    // Prepares and sends one request; the result of Send.
    int SendOne(AgentServer& server, const char* method, const char* path, const std::string& body = "") {
        // Request and reply are shared by all calls of a test, so both are emptied first;
        // otherwise headers or a body of the call before could pass for this one's. PrepareRequest
        // may throw AgentLaunchException, and then nothing is sent.
        request.Reset();
        request.method = method;
        request.path = path;
        request.body = body;
        server.PrepareRequest(request);
        reply.Clear();
        return server.Send(request, reply);
    }

    AgentTest::AgentFolder folder;
    // Every sleep moves the clock by the full time asked but really takes 5 ms, which leaves a
    // starting agent some time to run.
    AgentTest::FastClock clock{5};
    AgentRequest request;
    AgentReply reply;
};

TEST_F(AgentServerTest, HttpRequestCarriesTheTokenAndOurPid) {
    folder.agent.WriteScenario(R"({"authorization": "tok-1", "games": {"g1": {"playable": true}}})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL);
    ASSERT_EQ(SendOne(*server, "GET", "/game/g1"), AgentServer::SEND_DELIVERED);
    EXPECT_EQ(reply.status, 200);
    ParsedData parsed;
    ASSERT_TRUE(ParseReply(reply, parsed));
    EXPECT_EQ(parsed.memberNames, std::vector<std::string>{"playable"});
    EXPECT_EQ(request.GetUrl(), "http://127.0.0.1:" + std::to_string(folder.agent.Port()) + "/game/g1");

    ASSERT_EQ(SendOne(*server, "POST", "/register", R"({"uid":"g1"})"), AgentServer::SEND_DELIVERED);
    const auto requests = folder.agent.Requests();
    ASSERT_EQ(requests.size(), 3u);  // the probe, then the two requests
    const auto& get = requests[1];
    EXPECT_EQ(get.transport, "http");
    EXPECT_EQ(get.token, "valid");
    EXPECT_EQ(get.headers.at("pid"), std::to_string(Valdrex::Process::GetCurrentPid()));
    EXPECT_EQ(get.headers.at("User-Agent"), "cindral-agent/1.0");
    // Content-Type goes with a body: the GET has none, while the POST below is sent as text/plain.
    EXPECT_EQ(get.headers.count("Content-Type"), 0u);
    const auto& post = requests[2];
    EXPECT_EQ(post.headers.at("Content-Type"), "text/plain");
    EXPECT_EQ(post.body, R"({"uid":"g1"})");
}

TEST_F(AgentServerTest, PipeRequestTriesThePipeWithThePortFirst) {
    struct Case {
        const char* scenario;
        const char* expectedName;  // "port" or "plain"
    };
    // The probe always goes over HTTP; the requests here only over the pipe.
    const Case cases[] = {
        {R"({"authorization": "t", "http_probe_only": true})", "port"},
        {R"({"authorization": "t", "http_probe_only": true, "pipe_with_port": false})", "plain"},
    };
    for (const Case& c : cases) {
        // A folder per case gives each agent its own pipe names and an empty log, so exactly two
        // requests are expected: the probe and the POST.
        AgentTest::AgentFolder local;
        local.agent.WriteScenario(c.scenario);
        ASSERT_TRUE(local.agent.Start());
        // Built by hand because MakeServer would point the server at the fixture's folder.
        Scoped<AgentServer> server(new AgentServer(local.program, "enUS", "default", TRANSPORT_NAMEDPIPE, ""));
        server->Connection().SetClock(&clock);
        ASSERT_EQ(SendOne(*server, "POST", "/agent", R"({"opt_in_feedback":true})"), AgentServer::SEND_DELIVERED)
            << c.scenario;
        EXPECT_EQ(reply.status, 200);
        const auto requests = local.agent.Requests();
        ASSERT_EQ(requests.size(), 2u) << c.scenario;
        EXPECT_EQ(requests[1].transport, "pipe");
        EXPECT_EQ(requests[1].via, c.expectedName);
        EXPECT_EQ(requests[1].token, "valid");
        EXPECT_EQ(requests[1].body, R"({"opt_in_feedback":true})");
        // The name with the port is tried first and the plain one is the alternate. For port 5000
        // they end in ".5000.pipe" and ".pipe". The second scenario offers no pipe with the port,
        // so the same request must arrive by the plain one.
        EXPECT_EQ(request.pipeName, local.agent.Path() + "." + std::to_string(local.agent.Port()) + ".pipe");
        EXPECT_EQ(request.alternatePipeName, local.agent.Path() + ".pipe");
    }
}

TEST_F(AgentServerTest, FallsBackToThePipeWhenHttpFails) {
    // The rule drops only HTTP requests for /game. The probe asks for /agent and still succeeds,
    // and the pipe is untouched.
    folder.agent.WriteScenario(R"({"authorization": "tok-2", "rules": [
        {"method": "GET", "path": "/game", "transport": "http", "drop": true}]})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL_NAMEDPIPE);
    // Three dropped HTTP attempts, then the pipe with the port answers.
    ASSERT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_DELIVERED);
    EXPECT_EQ(reply.status, 200);
    const auto requests = folder.agent.Requests();
    // One probe, three HTTP attempts and one pipe request make five.
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(requests[i].transport, "http");
    EXPECT_EQ(requests[4].transport, "pipe");
    EXPECT_EQ(requests[4].token, "valid");
    EXPECT_EQ(requests[4].headers.at("pid"), std::to_string(Valdrex::Process::GetCurrentPid()));
    EXPECT_EQ(server->GetTransportKind(), TRANSPORT_CURL_NAMEDPIPE);  // only the state machine toggles
}

TEST_F(AgentServerTest, RefusedHttpFallsBackToThePipe) {
    folder.agent.WriteScenario(R"({"authorization": "tok-3"})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL_NAMEDPIPE);
    request.Reset();
    request.method = "GET";
    request.path = "/game";
    server->PrepareRequest(request);
    // Set after PrepareRequest, which would otherwise fill in the agent's real port again. The
    // pipe name below keeps the real port, so only the HTTP half fails.
    request.port = 1;  // nobody listens there: the connection is refused
    request.pipeName = folder.agent.Path() + "." + std::to_string(folder.agent.Port()) + ".pipe";
    ASSERT_EQ(server->Send(request, reply), AgentServer::SEND_DELIVERED);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(folder.agent.Requests().back().transport, "pipe");
}

// An error status is still an answer. Falling back would run the same operation a second time, so
// Send reports delivery and leaves the status to the caller.
TEST_F(AgentServerTest, DeliveredErrorStatusesDoNotFallBack) {
    folder.agent.WriteScenario(R"({"rules": [{"path": "/game", "status": 500, "body": "oops"}]})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL_NAMEDPIPE);
    ASSERT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_DELIVERED);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "oops");
    ParsedData parsed;
    EXPECT_FALSE(ParseReply(reply, parsed));
    EXPECT_EQ(folder.agent.Requests().size(), 2u);  // probe and one HTTP request, no pipe traffic
}

TEST_F(AgentServerTest, NothingListeningFailsEveryTransport) {
    folder.agent.WriteScenario("{}");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL_NAMEDPIPE);
    request.Reset();
    request.method = "GET";
    request.path = "/game";
    server->PrepareRequest(request);
    // Stopped only after PrepareRequest, so the request holds the facts of an agent that was
    // really there and the failure comes from Send itself.
    folder.agent.Stop();
    EXPECT_EQ(server->Send(request, reply), AgentServer::SEND_FAILED);
    EXPECT_EQ(reply.status, 0);
    // From the combined kind the first toggle goes to the pipe alone and the next to HTTP alone.
    server->ToggleTransport();
    EXPECT_EQ(server->GetTransportKind(), TRANSPORT_NAMEDPIPE);
    server->ToggleTransport();
    EXPECT_EQ(server->GetTransportKind(), TRANSPORT_CURL);
    // A kind Send does not know gets its own result, distinct from a failed delivery.
    request.kind = 7;
    EXPECT_EQ(server->Send(request, reply), AgentServer::SEND_UNKNOWN_KIND);
}

TEST_F(AgentServerTest, ReloadFindsTheAgentOnItsNewPort) {
    folder.agent.WriteScenario(R"({"authorization": "first"})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL);
    ASSERT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_DELIVERED);
    const uint16_t firstPort = server->GetPort();

    folder.agent.Stop();
    folder.agent.WriteScenario(R"({"authorization": "second"})");
    ASSERT_TRUE(folder.agent.Start());
    // With the same port again the old facts would still reach the agent, and the test would show
    // nothing about reloading.
    ASSERT_NE(folder.agent.Port(), firstPort);
    // The stale facts fail; a reload probes the new port and takes the new token.
    EXPECT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_FAILED);
    server->ReloadInfo();
    EXPECT_EQ(server->GetPort(), folder.agent.Port());
    ASSERT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_DELIVERED);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(folder.agent.Requests().back().token, "valid");
}

TEST_F(AgentServerTest, AgentOfAnotherUserIsNeverSentARequest) {
    folder.agent.WriteScenario(R"({"user_id": "4242424", "authorization": "t"})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL);
    // The probe tells the agent's user id, and a foreign one ends the call with an exception. The
    // id is kept and can still be read afterwards.
    EXPECT_THROW(SendOne(*server, "GET", "/game"), AgentLaunchException);
    EXPECT_EQ(server->GetUserId(), "4242424");
    folder.agent.WriteScenario(R"({"user_id": "", "authorization": "t"})");  // no user id at all
    folder.agent.Stop();
    ASSERT_TRUE(folder.agent.Start());
    EXPECT_THROW(server->ReloadInfo(), AgentLaunchException);
    // A token of "absent" on every logged request shows that the agent saw probes but never our
    // credentials.
    for (const auto& logged : folder.agent.Requests()) EXPECT_EQ(logged.token, "absent") << logged.path;
    server->Shutdown();  // sends nothing either
    for (const auto& logged : folder.agent.Requests()) EXPECT_NE(logged.method, "DELETE");
}

TEST_F(AgentServerTest, PlaceholderTokenWhenTheAgentGivesNone) {
    folder.agent.WriteScenario("{}");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL);
    ASSERT_EQ(SendOne(*server, "GET", "/agent"), AgentServer::SEND_DELIVERED);
    // Looks at the request rather than the reply: the header is filled in even when the agent gave
    // no token.
    EXPECT_EQ(request.headers.at("Authorization"), kPlaceholderToken);
}

TEST_F(AgentServerTest, ShutdownSaysGoodbyeOnlyToAKnownAgent) {
    folder.agent.WriteScenario(R"({"authorization": "t"})");
    ASSERT_TRUE(folder.agent.Start());
    {
        // This server has never probed, so it knows no agent; Shutdown must not probe just to say
        // goodbye.
        Scoped<AgentServer> never = MakeServer(TRANSPORT_CURL);
        never->Shutdown();
    }
    EXPECT_TRUE(folder.agent.Requests().empty());

    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL);
    ASSERT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_DELIVERED);
    server->Interrupt();  // the worker's stop: later transfers end at once...
    EXPECT_EQ(SendOne(*server, "GET", "/game"), AgentServer::SEND_FAILED);
    server->Shutdown();  // ...but the goodbye still goes out
    const auto requests = folder.agent.Requests();
    // The probe, the first GET and the DELETE. The GET after Interrupt never reached the agent.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().path, "/agent");
    EXPECT_EQ(requests.back().token, "valid");
}

// Puts a backslash before each quote so that a JSON text can sit inside a JSON string. The
// insertion moves the quote to at + 1, so the search goes on at at + 2; a smaller step would find
// the same quote for ever. a"b becomes a\"b. Backslashes are not escaped, so the text must hold
// none.
std::string EscapeQuotes(std::string text) {
    for (size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 2) text.insert(at, 1, '\\');
    return text;
}

TEST_F(AgentServerTest, StopCutsATricklingProbeShort) {
    // Every probe answer comes a byte each 400 ms: a minute and more.
    const std::string body = R"({"version" : "1.0", "pid" : 7, "pad" : ")" + std::string(200, 'x') + R"("})";
    folder.agent.WriteScenario(R"({"rules": [{"method": "GET", "path": "/agent", "trickle_ms": 400,
        "body": ")" + EscapeQuotes(body) + R"("}]})");
    ASSERT_TRUE(folder.agent.Start());
    Scoped<AgentServer> server = MakeServer(TRANSPORT_CURL);
    std::atomic<bool> threw{false};
    // ReloadInfo blocks, so it runs on its own thread while this one interrupts it. The exception
    // must be caught inside: one that leaves a thread's function ends the whole program.
    std::thread loader([&] {
        try {
            server->ReloadInfo();
        } catch (const AgentLaunchException&) {
            threw.store(true);
        }
    });
    // Gives the probe time to connect and receive its first bytes, so that Interrupt meets a
    // transfer under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    server->Interrupt();
    // Joined before the time is taken, so the measure covers the return of ReloadInfo and not just
    // the call to Interrupt.
    loader.join();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("[ quit    ] trickling probe: ended %lld ms after Stop\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(threw.load());
    EXPECT_EQ(server->GetPort(), 0);  // never learnt: no goodbye either
}

}  // namespace
}  // namespace Agent
