#include "agent/transport/pipe_transport.h"

#include "agent/transport/pipe_frame.h"

namespace Transport {

ClientDispatcher::ClientDispatcher(std::string payload, Agent::AgentReply& reply, std::string name,
                                   uint32_t idleTimeoutMs)
    : m_reply(reply), m_name(std::move(name)), m_idleTimeoutMs(idleTimeoutMs) {
    m_outgoing.push_back(std::move(payload));
}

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
}

}  // namespace Transport

namespace Agent {

int SendOverPipe(AgentRequest& request, AgentReply& reply, const TransportLimits& limits) {
    const std::string payload = BuildPipeRequest(request.method, request.path, request.headers, request.body);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (limits.Stopped()) break;
        const std::string& name = request.NextPipeName(attempt == 1);
        if (name.empty()) continue;
        reply.Clear();
        Transport::ClientDispatcher dispatcher(payload, reply, name, limits.idleTimeoutMs);
        if (Valdrex::NamedPipe::RunClient(&dispatcher) == 0 && dispatcher.Delivered()) return 0;
    }
    return -1;
}

}  // namespace Agent
