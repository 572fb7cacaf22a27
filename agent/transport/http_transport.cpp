#include "agent/transport/http_transport.h"

#include <curl/curl.h>

#include "agent/transport/agent_listener_check.h"
#include "log/log_statement.h"

#include <algorithm>
#include <cstdio>

namespace Agent {
namespace {

constexpr int kAttempts = 3;

struct ReplySink {
    std::string* body;
    bool overflowed = false;
};

size_t HttpReplyWriter(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<ReplySink*>(target);
    const size_t bytes = size * count;
    if (bytes > kMaxAgentReplyBytes - std::min(sink->body->size(), kMaxAgentReplyBytes)) {
        sink->overflowed = true;
        return 0;  // aborts the transfer
    }
    try {
        sink->body->append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

int StopCheck(void* limits, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const TransportLimits*>(limits)->Stopped() ? 1 : 0;
}

// Runs once the connection is open, before the request goes out on it.
int PeerCheck(void*, char* peerAddress, char* localAddress, int peerPort, int localPort) {
    return IsAgentPeer(peerAddress, peerPort, localAddress, localPort) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool IsRepeatable(const std::string& method) { return method == "GET" || method == "HEAD"; }

int SendOverHttp(AgentRequest& request, AgentReply& reply, const TransportLimits& limits, TransportOutcome* outcome) {
    if (outcome != nullptr) *outcome = TRANSPORT_UNREACHED;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return -1;
    // A libcurl that cannot check the peer before sending sends nothing.
    if (curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &PeerCheck) != CURLE_OK) {
        curl_easy_cleanup(curl);
        return -1;
    }

    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_URL, request.GetUrl().c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "cindral-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Only plain HTTP to the agent, redirects included.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeoutMs));
    // Idle: less than a byte per second for the idle time fails the attempt.
    const long idleSeconds = static_cast<long>((limits.idleTimeoutMs + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds > 0 ? idleSeconds : 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StopCheck);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits);

    curl_slist* headers = nullptr;
    for (const auto& [key, value] : request.headers) {
        char line[1024];
        std::snprintf(line, sizeof line, "%s: %s", key.c_str(), value.c_str());
        headers = curl_slist_append(headers, line);
    }
    if (!request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        headers = curl_slist_append(headers, "Content-Type: text/plain");
    }
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpReplyWriter);
    ReplySink sink{&reply.body};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    if (limits.totalTimeoutMs != 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeoutMs));

    // A request the agent may have acted on is sent once: only a request
    // that may be repeated harmlessly (GET, HEAD) is tried again after its
    // bytes went out; any other only when none of them did.
    const bool repeatable = IsRepeatable(request.method);
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;  // stopped before the first attempt
    bool sent = false;
    for (int attempt = 0; attempt < (limits.fallback ? kAttempts : 1); ++attempt) {
        if (limits.Stopped()) break;
        // A failed attempt's partial body must not prefix the next one.
        reply.body.clear();
        code = curl_easy_perform(curl);
        if (code == CURLE_OK || code == CURLE_ABORTED_BY_CALLBACK) break;
        // An oversized reply is an answer all the same: never asked again.
        if (sink.overflowed) break;
        long requestBytes = 0;
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
        if (requestBytes > 0) sent = true;
        if (sent && !repeatable) break;
    }
    if (sink.overflowed) {
        reply.body.clear();
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "Agent reply body larger than " << kMaxAgentReplyBytes << " bytes; refused";
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int32_t>(status);
    if (outcome != nullptr) {
        if (code == CURLE_OK) *outcome = TRANSPORT_DELIVERED;
        else if (sink.overflowed) *outcome = TRANSPORT_UNANSWERED;
        else *outcome = sent && !repeatable ? TRANSPORT_UNANSWERED : TRANSPORT_UNREACHED;
    }

    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return static_cast<int>(code);
}

}  // namespace Agent
