#include "agent/transport/agent_listener_check.h"

#include "agent/connection/async_status_check.h"
#include "agent/transport/http_transport.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tests/support/second_user_listener.h"
#include "tests/support/second_user_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A second user took the connection and then left the port, where we
// listen now: this connection still ends at the second user's socket, and
// nothing goes out on it.
TEST(AgentListenerCheckTest, ConnectionTakenByAnotherUserIsRefusedWhoeverListensNow) {
    Testing::SecondUserPeer theirs;
    std::string address, local;
    uint16_t port = 0, localPort = 0;
    if (theirs.Connect(&address, &port, &local, &localPort) < 0)
        GTEST_SKIP() << "needs root, to listen as a second user";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int yes = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "the port is ours to listen on";
    ASSERT_EQ(listen(listener, 4), 0);
    BootstrapperTesting::LogCapture log;
    EXPECT_FALSE(IsAgentPeer(address.c_str(), port, local.c_str(), localPort));
    EXPECT_TRUE(Logged(log, "127.0.0.1:" + std::to_string(port) + " is held by uid 65534"));
    close(listener);
}

// Our connection to our own agent is the agent's; another address, a port
// out of range and ends that name no connection are not.
TEST(AgentListenerCheckTest, OurOwnConnectionIsTheAgentsAndNothingElseIs) {
    AgentFolder folder;
    ASSERT_TRUE(folder.agent.Start());
    const int port = folder.agent.Port();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int localPort = ntohs(address.sin_port);
    EXPECT_TRUE(IsAgentPeer("127.0.0.1", port, "127.0.0.1", localPort));
    EXPECT_FALSE(IsAgentPeer("127.0.0.2", port, "127.0.0.1", localPort)) << "another address";
    EXPECT_FALSE(IsAgentPeer("::1", port, "::1", localPort)) << "another address";
    EXPECT_FALSE(IsAgentPeer(nullptr, port, "127.0.0.1", localPort));
    EXPECT_FALSE(IsAgentPeer("127.0.0.1", 0, "127.0.0.1", localPort));
    EXPECT_FALSE(IsAgentPeer("127.0.0.1", port, "127.0.0.1", localPort == 65535 ? 1 : localPort + 1))
        << "no such connection";
    close(fd);
}

}  // namespace
}  // namespace Agent
