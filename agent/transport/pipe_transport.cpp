/*
 * Carries one agent request over a named pipe in at most two attempts. SendOverPipe builds the
 * payload once and gives each attempt a fresh ClientDispatcher, which the client loop drives
 * through its callbacks: GetOutgoing gives up the payload, OnData gathers the reply and fills the
 * caller's record. The dispatcher's flags then decide between success, another attempt and giving
 * up.
 */
#include "agent/transport/pipe_transport.h"

#include "agent/transport/http_transport.h"
#include "agent/transport/pipe_frame.h"

namespace Transport {

// Keeps a reference to the reply and a pointer to the limits, so both must outlive the dispatcher.
// The deadline counts from this construction.
ClientDispatcher::ClientDispatcher(std::string payload, Agent::AgentReply& reply, std::string name,
                                   uint32_t idleTimeoutMs, const Agent::TransportLimits* limits)
    : m_reply(reply),
      m_name(std::move(name)),
      m_idleTimeoutMs(idleTimeoutMs),
      m_limits(limits),
      m_deadline(limits != nullptr ? Agent::ExchangeDeadline(*limits) : std::chrono::steady_clock::time_point::max()) {
    m_outgoing.push_back(std::move(payload));
}

bool ClientDispatcher::IsCancelled() {
    if (m_limits == nullptr) return false;
    return m_limits->Stopped() || std::chrono::steady_clock::now() >= m_deadline;
}

// Pieces pile up until the last one arrives, because the status word or the body may be split
// between calls. A frame without any bytes returns early and leaves the loop running.
void ClientDispatcher::OnData(const char* bytes, size_t length, bool last) {
    m_received.append(bytes, length);
    if (!last || m_received.empty()) return;
    const std::optional<Agent::PipeReply> reply = Agent::ParsePipeReply(m_received);
    m_received.clear();
    m_keepRunning = false;
    if (!reply) return;  // too short for a status word: a failed attempt
    m_reply.status = reply->status;
    m_reply.body = reply->body;
    m_delivered = true;
}

void ClientDispatcher::GetOutgoing(std::string& out) {
    if (m_outgoing.empty()) {
        // Only after a reply frame of length 0: the loop sends this empty
        // frame, and the attempt ends as failed when the peer drops it or
        // stays silent for the idle time-out.
        m_keepRunning = false;
        out.clear();
        return;
    }
    out = std::move(m_outgoing.front());
    m_outgoing.pop_front();
    // Set once the payload leaves the queue, before it is known whether any of it was written, so
    // a doubtful case counts as possibly received.
    m_handedOut = true;
}

}  // namespace Transport

namespace Agent {

int SendOverPipe(AgentRequest& request, AgentReply& reply, const TransportLimits& limits, TransportOutcome* outcome) {
    if (outcome != nullptr) *outcome = TRANSPORT_UNREACHED;
    const std::string payload = BuildPipeRequest(request.method, request.path, request.headers, request.body);
    const bool repeatable = IsRepeatable(request.method);
    for (int attempt = 0; attempt < (limits.fallback ? 2 : 1); ++attempt) {
        if (limits.Stopped()) break;
        const std::string& name = request.NextPipeName(attempt == 1);
        if (name.empty()) continue;
        reply.Clear();
        Transport::ClientDispatcher dispatcher(payload, reply, name, limits.idleTimeoutMs, &limits);
        // Delivered is asked as well because a reply too short to parse also stops the loop
        // through m_keepRunning.
        if (Valdrex::NamedPipe::RunClient(&dispatcher) == 0 && dispatcher.Delivered()) {
            if (outcome != nullptr) *outcome = TRANSPORT_DELIVERED;
            return 0;
        }
        // A POST that was handed out ends the loop here, while a GET goes on to the next pipe
        // name.
        if (dispatcher.HandedOut() && !repeatable) {
            if (outcome != nullptr) *outcome = TRANSPORT_UNANSWERED;
            break;
        }
    }
    return -1;
}

}  // namespace Agent
