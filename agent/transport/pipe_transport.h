// The agent request over the named pipe: one request frame, one reply
// frame, through the core's named-pipe client loop (which speaks only to a
// peer running as our user). The pipe with the port in its name is tried
// first, then the one without, unless the request's toggle says otherwise.
#pragma once

#include "agent/transport/agent_request.h"
#include "agent/transport/transport_limits.h"
#include "core/ipc/named_pipe.h"

#include <chrono>
#include <deque>
#include <string>

namespace Transport {

// The dispatcher of one pipe attempt: hands out the one request payload
// and turns the reply frame into the reply record.
class ClientDispatcher final : public Valdrex::NamedPipe::Dispatcher {
public:
    ClientDispatcher(std::string payload, Agent::AgentReply& reply, std::string name, uint32_t idleTimeoutMs,
                     const Agent::TransportLimits* limits = nullptr);

    void OnData(const char* bytes, size_t length, bool last) override;
    // The one request; asked again (after an empty reply frame) it ends the
    // attempt as failed.
    void GetOutgoing(std::string& out) override;
    bool KeepRunning() override { return m_keepRunning; }
    std::string GetName() override { return m_name; }
    void Log(const char*, const char*, int) override {}
    uint32_t GetIdleTimeoutMs() override { return m_idleTimeoutMs; }
    // The limits' stop flag, or their bound on the whole exchange, passed.
    bool IsCancelled() override;

    // A complete reply with its status word arrived.
    bool Delivered() const { return m_delivered; }
    // The request was handed to the pipe: the agent may have received it.
    bool HandedOut() const { return m_handedOut; }

private:
    bool m_keepRunning = true;
    bool m_delivered = false;
    bool m_handedOut = false;
    std::string m_received;
    std::deque<std::string> m_outgoing;
    Agent::AgentReply& m_reply;
    std::string m_name;
    uint32_t m_idleTimeoutMs;
    const Agent::TransportLimits* m_limits;
    std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace Transport

namespace Agent {

// 0 as soon as an attempt delivered a reply; -1 when both failed. The
// second pipe is tried only when the first took nothing of a request that
// may not be repeated (any but GET and HEAD). `outcome` as for HTTP.
int SendOverPipe(AgentRequest& request, AgentReply& reply, const TransportLimits& limits,
                 TransportOutcome* outcome = nullptr);

}  // namespace Agent
