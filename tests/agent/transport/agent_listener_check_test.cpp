#include "agent/transport/agent_listener_check.h"

#include "agent/connection/async_status_check.h"
#include "agent/transport/http_transport.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tests/support/second_user_listener.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace Agent {
namespace {

using AgentTest::AgentFolder;
using AgentTest::FastClock;

bool Logged(const BootstrapperTesting::LogCapture& log, const std::string& text) {
    for (const std::string& message : log.Messages())
        if (message.find(text) != std::string::npos) return true;
    return false;
}

// Another local user listens on the agent's port. The client reaches the
// listener, but sends it nothing, says in the log who holds the port and
// goes on as for an agent that is not running: it starts its own.
TEST(AgentListenerCheckTest, ProbeSendsNothingToAnotherUsersListenerAndStartsTheAgent) {
    Testing::SecondUserListener foreign;
    if (foreign.Port() == 0) GTEST_SKIP() << "needs root, to listen as a second user";
    AgentFolder folder;
    const std::string port = std::to_string(foreign.Port());
    std::ofstream(folder.dir.path() + "/Agent.dat") << port << "\n";
    // The agent we start finds the port taken and cannot serve.
    folder.agent.WriteScenario(R"({"port": )" + port + "}");
    BootstrapperTesting::LogCapture log;

    AsyncStatusCheck check("halcyra", folder.program, "enUS", "s1", "default");
    FastClock clock;
    check.SetClock(&clock);
    EXPECT_FALSE(check.Connect(false));
    EXPECT_EQ(folder.agent.Runs().size(), 1u) << "taken for a running agent";

    const auto heard = foreign.Finish();
    ASSERT_TRUE(heard.has_value());
    EXPECT_GE(heard->connections, 1u);
    EXPECT_EQ(heard->bytes, 0u);
    EXPECT_TRUE(Logged(log, "127.0.0.1:" + port + " is held by uid 65534")) << "the holder is named";
}

TEST(AgentListenerCheckTest, RequestsReachNoOtherUsersListener) {
    Testing::SecondUserListener foreign;
    if (foreign.Port() == 0) GTEST_SKIP() << "needs root, to listen as a second user";
    for (const char* method : {"POST", "GET", "DELETE"}) {
        AgentRequest request;
        request.method = method;
        request.path = "/gamesession";
        request.host = "127.0.0.1";
        request.port = foreign.Port();
        request.headers["Authorization"] = "secret";
        if (std::string(method) == "POST") request.body = R"({"session": "mine"})";
        AgentReply reply;
        TransportOutcome outcome = TRANSPORT_DELIVERED;
        EXPECT_NE(SendOverHttp(request, reply, TransportLimits{}, &outcome), 0) << method;
        EXPECT_EQ(outcome, TRANSPORT_UNREACHED) << method;
        EXPECT_EQ(reply.status, 0) << method;
    }
    const auto heard = foreign.Finish();
    ASSERT_TRUE(heard.has_value());
    EXPECT_GE(heard->connections, 1u);
    EXPECT_EQ(heard->bytes, 0u);
}

TEST(AgentListenerCheckTest, OurOwnListenerIsTheAgentAndNothingElseIs) {
    AgentFolder folder;
    ASSERT_TRUE(folder.agent.Start());
    const int port = folder.agent.Port();
    EXPECT_TRUE(IsAgentListener("127.0.0.1", port));
    EXPECT_FALSE(IsAgentListener("127.0.0.2", port)) << "another address";
    EXPECT_FALSE(IsAgentListener("::1", port)) << "another address";
    EXPECT_FALSE(IsAgentListener(nullptr, port));
    EXPECT_FALSE(IsAgentListener("127.0.0.1", 0));
}

}  // namespace
}  // namespace Agent
