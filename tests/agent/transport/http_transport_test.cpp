/*
 * Checks SendOverHttp alone, without AgentServer, against a scripted local server that can cut an
 * answer short, stall or send too much. Zero means a reply was received, anything else that none
 * was. The server's request count shows which failures are tried again: cut answers are, while a
 * stopped transfer and an oversized body are not.
 */
#include "agent/transport/http_transport.h"

#include "tools/standins/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Agent {
namespace {

using Standins::Answer;
using Standins::HttpServer;

// Fills in by hand what PrepareRequest would otherwise supply.
AgentRequest Get(const HttpServer& server, const char* path) {
    AgentRequest request;
    request.method = "GET";
    request.path = path;
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(server.Port());
    request.headers["Authorization"] = "secret";
    return request;
}

TEST(HttpTransportTest, RetriedAttemptStartsWithAnEmptyBody) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer cut;
    cut.body = "{\"partial\": true, \"padding\": \"xxxxxxxx\"}";
    // The first answer ends after {"partial", which is 10 bytes. If the retry kept them, the body
    // would read {"partial"{} instead of {}.
    cut.cutAfter = 10;
    Answer whole;
    whole.body = "{}";
    server.Script("/game", {cut, whole});
    AgentRequest request = Get(server, "/game");
    AgentReply reply;
    EXPECT_EQ(SendOverHttp(request, reply, TransportLimits{}), 0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(server.RequestCount("/game"), 2u);
}

TEST(HttpTransportTest, GivesUpAfterThreeAttempts) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer cut;
    cut.body = "0123456789";
    cut.cutAfter = 3;
    server.Script("/game", {cut});
    AgentRequest request = Get(server, "/game");
    AgentReply reply;
    EXPECT_NE(SendOverHttp(request, reply, TransportLimits{}), 0);
    // Exactly three: fewer would mean an attempt was skipped, more that the retries have no end.
    EXPECT_EQ(server.RequestCount("/game"), 3u);
}

TEST(HttpTransportTest, SilentPeerEndsOnTheIdleTimeOut) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer silent;
    silent.stall = true;
    server.Script("/game", {silent});
    AgentRequest request = Get(server, "/game");
    AgentReply reply;
    TransportLimits limits;
    // Set low because the limit applies to each attempt, so the waits add up.
    limits.idleTimeoutMs = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(SendOverHttp(request, reply, limits), 0);
    // Three attempts of about a second each, far below a default wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    server.Stop();
}

TEST(HttpTransportTest, StopFlagEndsATransferAtOnce) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer silent;
    silent.stall = true;
    server.Script("/game", {silent});
    AgentRequest request = Get(server, "/game");
    AgentReply reply;
    std::atomic<bool> stop{false};
    TransportLimits limits;
    limits.stop = &stop;
    // The 100 ms let the transfer start first, so the flag has to end a wait already under way.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(SendOverHttp(request, reply, limits), 0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server.RequestCount("/game"), 1u);  // a stopped transfer is not tried again
    server.Stop();
}

TEST(HttpTransportTest, AReplyBodyPastTheBoundFailsAndIsNotSentAgain) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer fits, huge;
    // The bound itself is still allowed: the largest accepted body and one a single byte longer
    // pin down both sides of it.
    fits.body = std::string(kMaxAgentReplyBytes, 'x');
    huge.body = std::string(kMaxAgentReplyBytes + 1, 'x');
    server.Script("/fits", {fits});
    server.Script("/huge", {huge});
    AgentReply reply;
    AgentRequest request = Get(server, "/fits");
    EXPECT_EQ(SendOverHttp(request, reply, TransportLimits{}), 0);
    EXPECT_EQ(reply.body.size(), kMaxAgentReplyBytes);
    request = Get(server, "/huge");
    EXPECT_NE(SendOverHttp(request, reply, TransportLimits{}), 0);
    // The reply still held the full body of the request before, so this also shows that a failed
    // send leaves no old content behind.
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(server.RequestCount("/huge"), 1u);
}

TEST(HttpTransportTest, RefusedConnectionIsNoReply) {
    AgentRequest request;
    request.method = "GET";
    request.path = "/agent";
    request.host = "127.0.0.1";
    request.port = 1;  // nothing listens there
    AgentReply reply;
    EXPECT_NE(SendOverHttp(request, reply, TransportLimits{}), 0);
    // Status 0 tells a missing reply from an error status the agent really sent.
    EXPECT_EQ(reply.status, 0);
}

}  // namespace
}  // namespace Agent
