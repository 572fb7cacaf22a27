// One analytics transfer against the HTTP stand-in: what goes on the wire,
// what the callback receives, and that no transfer outlives its bounds.
#include "analytics/request/analytics_request.h"

#include "platform/settings.h"
#include "tools/standins/http_server.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using hcq::analytics::TransferCanceller;
using hcq::analytics::TransferLimits;
using hcq::analytics::http::AnalyticsRequest;
using hcq::analytics::http::Response;
using Standins::Answer;
using Standins::HttpServer;

// Sends and returns the code the callback received (-1 when it was not called).
int32_t SendAndTakeCode(AnalyticsRequest& request) {
    // A transfer without a response reports 0, so -1 is free to mean that the callback never ran.
    // The local is captured by reference and returned at once, which relies on the callback
    // running before Send returns.
    int32_t code = -1;
    request.Send([&code](const boost::shared_ptr<Response>& response) { code = response->GetResultCode(); });
    return code;
}

TEST(AnalyticsRequest, GetWithoutBodySendsNoContentType) {
    HttpServer server(HttpServer::Mode::Raw);
    server.Script("/__utm.gif", {Answer{}});
    // The second argument picks the method: 0 sends GET and 1 sends POST. The server's script is
    // keyed by the path alone, while the recorded target keeps the query.
    AnalyticsRequest request(server.Url("/__utm.gif?a=1"), 0);
    EXPECT_EQ(SendAndTakeCode(request), 200);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/__utm.gif?a=1");
    EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 0u);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Bootstrapper/1.10.2.2254");
}

TEST(AnalyticsRequest, PostCarriesTheExactBodyAndEveryHeader) {
    HttpServer server(HttpServer::Mode::Raw);
    server.Script("/submit", {Answer{}});
    AnalyticsRequest request(server.Url("/submit"), 1);
    // The length is given explicitly because building the string from the literal alone would stop
    // at its first NUL, after one byte.
    const std::string body("\x08\x00\x1A\x02\xFF\x00", 6);  // NUL bytes inside
    request.AddHeader("ir-exchange", "BIAPI");
    request.AddHeader("x-twice", "1");
    // Adding a name again keeps both headers, so two are expected on the wire. Setting the body
    // again replaces the earlier one.
    request.AddHeader("x-twice", "2");
    request.SetBody("replaced", 8);
    request.SetBody(body.data(), static_cast<int32_t>(body.size()));
    EXPECT_EQ(SendAndTakeCode(request), 200);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    // The test adds no content type; the request supplies this one itself when it has a body.
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[0].Header("ir-exchange"), "BIAPI");
    EXPECT_EQ(requests[0].HeaderCount("x-twice"), 2u);
}

TEST(AnalyticsRequest, CallbackGetsTheStatusAndRedirectsAreNotFollowed) {
    HttpServer server;
    Answer moved;
    // The redirect points at a path on the same server, so following it would show up in that
    // path's request count.
    moved.redirect = server.Url("/elsewhere");
    Answer failed;
    failed.status = 500;
    server.Script("/moved", {moved});
    server.Script("/failed", {failed});

    AnalyticsRequest toMoved(server.Url("/moved"), 1);
    toMoved.SetBody("x", 1);
    // The callback gets the redirect's own status, not that of its target. An error status such as
    // 500 is passed on in the same way.
    EXPECT_EQ(SendAndTakeCode(toMoved), 302);
    AnalyticsRequest toFailed(server.Url("/failed"), 0);
    EXPECT_EQ(SendAndTakeCode(toFailed), 500);
    EXPECT_EQ(server.RequestCount("/elsewhere"), 0u);

    // An empty callback is allowed.
    AnalyticsRequest quiet(server.Url("/failed"), 0);
    quiet.Send({});
    // One request came from toFailed and one from the request without a callback, so the latter
    // was really sent.
    EXPECT_EQ(server.RequestCount("/failed"), 2u);
}

TEST(AnalyticsRequest, NoResponseGivesZero) {
    std::string url;
    {
        // The server lives just long enough to give a URL with a real port. Once it is gone
        // nothing answers there, and the callback must still run, with 0.
        HttpServer server;
        url = server.Url("/gone");
    }  // the port is closed now
    AnalyticsRequest request(url, 0);
    EXPECT_EQ(SendAndTakeCode(request), 0);
}

TEST(AnalyticsRequest, UnknownMethodIsKeptButNeverSent) {
    HttpServer server;
    // A method number of 2 is accepted by the constructor and fails only on sending: the callback
    // gets 0 and the server sees no request.
    AnalyticsRequest request(server.Url("/x"), 2);
    EXPECT_EQ(request.MethodText(), "Unknown HTTP Request");
    EXPECT_EQ(SendAndTakeCode(request), 0);
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(AnalyticsRequest, SilentPeerEndsAtTheTotalTimeOut) {
    HttpServer server;
    Answer stall;
    stall.stall = true;
    server.Script("/silent", {stall});
    TransferLimits limits;
    // The peer accepts the request and never answers, so this limit is what ends the transfer. The
    // ten seconds below leave room for a slow machine.
    limits.totalTimeoutMs = 200;
    AnalyticsRequest request(server.Url("/silent"), 0, limits);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendAndTakeCode(request), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(AnalyticsRequest, CancellerCutsATransferInFlightAndRefusesLaterOnes) {
    HttpServer server;
    Answer stall;
    stall.stall = true;
    server.Script("/silent", {stall});
    auto canceller = boost::make_shared<TransferCanceller>();
    AnalyticsRequest request(server.Url("/silent"), 0, TransferLimits{}, canceller);

    // Written by the sender thread and read here. It starts at -1 so that the 0 of a cancelled
    // transfer is a visible change.
    std::atomic<int32_t> code{-1};
    std::thread sender([&] { code = SendAndTakeCode(request); });
    while (server.RequestCount("/silent") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above has waited until the server holds the request, so this cuts a transfer that
    // is under way and not one that has yet to start.
    canceller->Cancel();
    sender.join();
    EXPECT_EQ(code.load(), 0);

    // The canceller stays cancelled, so a new request sharing it gets 0 at once; the count of 1
    // shows that it never reached the server.
    AnalyticsRequest later(server.Url("/silent"), 0, TransferLimits{}, canceller);
    EXPECT_EQ(SendAndTakeCode(later), 0);
    EXPECT_EQ(server.RequestCount("/silent"), 1u);
}

TEST(AnalyticsRequest, GoesThroughTheProxySetting) {
    HttpServer proxy(HttpServer::Mode::Raw);
    // Answers whatever target arrives, since a proxy is sent the full URL and not just a path.
    proxy.SetDefaultAnswer(Answer{});
    Platform::SetSettingOverride([&proxy](const std::string& name) -> std::optional<std::string> {
        if (name == "Proxy") return "127.0.0.1:" + std::to_string(proxy.Port());
        return std::nullopt;
    });
    // The .invalid domain is reserved and does not resolve, so a 200 can come only from the proxy.
    AnalyticsRequest request("http://intake.invalid/submit/HCY_APP", 0);
    const int32_t code = SendAndTakeCode(request);
    // The override is removed before any check that could leave the test early, because it holds a
    // reference to the local proxy and would affect later tests.
    Platform::SetSettingOverride({});
    EXPECT_EQ(code, 200);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://intake.invalid/submit/HCY_APP");
}

}  // namespace
