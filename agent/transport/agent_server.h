// Agent::AgentServer: the agent client's handle on the local update agent.
// It owns the connection (AsyncStatusCheck), keeps the facts every request
// needs (port, token, pid, user id, session, pipe base), completes each
// request with host, port and the headers "Authorization" and "pid", and
// carries it over HTTP or the named pipe, falling back from one to the
// other as the transport kind says. The facts load lazily and again after
// every failed send and every 401. Send and PrepareRequest belong to the
// worker thread; RefreshInfo, ReloadInfo and the getters may run on any
// thread and are serialised by the recursive mutex, which a connect (probes
// and a launch, a minute and a half at worst) holds throughout.
//
// The agent is trusted only when it runs as our user: facts whose user id
// is missing or not ours are kept for the getters but never marked valid,
// so no request is sent to such an agent.
#pragma once

#include "agent/connection/async_status_check.h"
#include "agent/transport/agent_request.h"
#include "agent/transport/transport_limits.h"
#include "core/lock/mutex.h"
#include "core/lock/ref_counted.h"

#include <atomic>
#include <memory>
#include <string>

namespace Agent {

// Sent as the token when the agent gave none.
inline constexpr const char kPlaceholderToken[] = "5e8a1c7f2b9d4e6a3f1c8b7d2e9a4c6f";

class AgentServer : public Valdrex::Lock::RefCounted {
public:
    // SEND_FAILED: no transport reached the agent, so the request may be
    // sent again; SEND_UNANSWERED: it went out and no reply came, so the
    // agent may have acted on it and it is not sent again.
    enum SendResult : int { SEND_UNKNOWN_KIND = 0, SEND_DELIVERED = 1, SEND_FAILED = 2, SEND_UNANSWERED = 3 };
    // The goodbye's bound on connect, reply and the whole exchange.
    static constexpr uint32_t kGoodbyeBoundMs = 1000;

    AgentServer(const std::string& programPath, const std::string& locale, const std::string& channelName,
                int32_t transportKind, const std::string& session);
    ~AgentServer() override;

    int Send(AgentRequest& request, AgentReply& reply);
    // Throws AgentLaunchException when the facts cannot be loaded.
    void PrepareRequest(AgentRequest& request);
    void RefreshInfo();
    void ReloadInfo();
    void ToggleTransport();
    // Sends DELETE /agent when the agent's port was learnt: once, after the
    // worker has ended, to the facts last known, one try within
    // kGoodbyeBoundMs.
    void Shutdown();

    // Ends running transfers and probes and keeps new ones from starting,
    // until the next Shutdown (which clears it for its own request). A
    // reload cut short by it throws AgentLaunchException and keeps the facts.
    void Interrupt();
    bool Interrupted() const { return m_interrupted.load(); }

    std::string GetVersion();
    std::string GetSession();
    std::string GetUserId();
    int32_t GetTransportKind();
    uint16_t GetPort();

    // Tests: time-outs of the transports and the clock of the connect loop.
    void SetLimits(uint32_t connectTimeoutMs, uint32_t idleTimeoutMs);
    AsyncStatusCheck& Connection() { return *m_connection; }

private:
    int SendWith(AgentRequest& request, AgentReply& reply, const TransportLimits& limits);
    // Host, port, headers, pipe names and kind from the facts held.
    void FillFacts(AgentRequest& request);

    std::unique_ptr<AsyncStatusCheck> m_connection;
    std::string m_token;
    std::string m_pipeBase;
    std::string m_session;
    uint16_t m_port = 0;
    int32_t m_agentPid = -1;
    std::string m_userId;
    std::string m_version;
    bool m_infoValid = false;
    bool m_trusted = false;  // the facts held are of an agent we may speak to
    std::atomic<int32_t> m_kind;
    Valdrex::Lock::RMutex m_mutex;
    std::atomic<bool> m_interrupted{false};
    TransportLimits m_limits;
};

// Reads the reply body as a JSON object into `parsed` (an empty body is an
// empty object); false when the body is not JSON.
class ParsedData;
bool ParseReply(const AgentReply& reply, ParsedData& parsed);

}  // namespace Agent
