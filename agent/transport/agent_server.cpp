/*
 * Loads the agent's facts through the connection, stamps them on each request and sends it over
 * the transports its kind allows. PrepareRequest must come before Send, since it fills in host,
 * port, headers and kind. m_infoValid tells whether the facts need loading, while m_trusted and
 * m_port decide whether Shutdown says goodbye. Interrupt reaches running transfers through the
 * stop flag that m_limits points to.
 */
#include "agent/transport/agent_server.h"

#include "agent/transport/agent_launch_exception.h"
#include "agent/transport/http_transport.h"
#include "agent/transport/pipe_transport.h"
#include "core/process/process.h"
#include "json/parsed_data.h"
#include "json/reader.h"
#include "log/log_statement.h"
#include "platform/user.h"

#include <algorithm>

namespace Agent {

AgentServer::AgentServer(const std::string& programPath, const std::string& locale, const std::string& channelName,
                         int32_t transportKind, const std::string& session)
    : m_connection(std::make_unique<AsyncStatusCheck>("halcyra", programPath, locale, session, channelName)),
      m_kind(transportKind) {
    // Copies of m_limits share this pointer, so Interrupt also ends a transfer that runs on a
    // copy, such as the goodbye in Shutdown.
    m_limits.stop = &m_interrupted;
}

AgentServer::~AgentServer() = default;

int AgentServer::Send(AgentRequest& request, AgentReply& reply) { return SendWith(request, reply, m_limits); }

int AgentServer::SendWith(AgentRequest& request, AgentReply& reply, const TransportLimits& limits) {
    TransportOutcome outcome = TRANSPORT_UNREACHED;
    auto http = [&] { return SendOverHttp(request, reply, limits, &outcome) == 0; };
    // Both lambdas write the same outcome, and second() must read it after the first transport has
    // run; the short-circuit in the switch ensures that. A POST whose bytes went out over HTTP
    // without a reply leaves TRANSPORT_UNANSWERED, so the pipe is not tried and the result is
    // SEND_UNANSWERED.
    auto pipe = [&] { return SendOverPipe(request, reply, limits, &outcome) == 0; };
    // The other transport is tried only when the first reached nobody.
    auto second = [&] { return limits.fallback && outcome == TRANSPORT_UNREACHED && !limits.Stopped(); };
    bool delivered = false;
    switch (request.kind) {
        case TRANSPORT_CURL: delivered = http(); break;
        case TRANSPORT_NAMEDPIPE: delivered = pipe(); break;
        case TRANSPORT_CURL_NAMEDPIPE: delivered = http() || (second() && pipe()); break;
        case TRANSPORT_NAMEDPIPE_CURL: delivered = pipe() || (second() && http()); break;
        default: return SEND_UNKNOWN_KIND;
    }
    if (delivered) return SEND_DELIVERED;
    return outcome == TRANSPORT_UNANSWERED ? SEND_UNANSWERED : SEND_FAILED;
}

void AgentServer::PrepareRequest(AgentRequest& request) {
    // Held across both calls so that no reload can change the facts between them; RefreshInfo
    // locks again, which needs the recursive mutex.
    Valdrex::Lock::AutoLock hold(m_mutex);
    RefreshInfo();
    FillFacts(request);
}

// The caller holds m_mutex. The kind is copied here, so a later ToggleTransport affects only
// requests filled after it.
void AgentServer::FillFacts(AgentRequest& request) {
    request.host = "127.0.0.1";
    request.port = m_port;
    request.headers["Authorization"] = m_token;
    request.headers["pid"] = std::to_string(Valdrex::Process::GetCurrentPid());
    std::string base = m_pipeBase.substr(0, 1023);
    request.pipeName = base + "." + std::to_string(static_cast<unsigned>(m_port)) + ".pipe";
    request.alternatePipeName = base + ".pipe";
    request.kind = m_kind.load();
}

void AgentServer::RefreshInfo() {
    Valdrex::Lock::AutoLock hold(m_mutex);
    // Every path that throws below leaves m_infoValid false, so the next PrepareRequest connects
    // again.
    if (m_infoValid) return;
    if (!m_connection->Connect(false)) {
        // A connect cut short by a quit says nothing about the agent: the
        // facts stay for the goodbye.
        if (m_connection->IsStopped()) throw AgentLaunchException(std::string());
        // With the port at 0 and m_trusted false, Shutdown sends no goodbye.
        m_trusted = false;
        m_port = 0;
        m_token = kPlaceholderToken;
        std::string path;
        m_connection->LocateAgent(path);
        throw AgentLaunchException(path.substr(0, 1023));
    }
    const AsyncStatusCheck::Info& info = m_connection->GetInfo();
    m_port = static_cast<uint16_t>(info.port);
    m_token = info.authorization.empty() ? std::string(kPlaceholderToken) : info.authorization;
    m_agentPid = info.agentPid;
    m_userId = info.userId;
    m_session = info.session;
    m_version = info.version;
    m_connection->LocateAgent(m_pipeBase);
    m_pipeBase.resize(std::min<size_t>(m_pipeBase.size(), 1023));
    // The facts are stored before this check so that the getters can report them. The port may be
    // nonzero here, so it is m_trusted that keeps Shutdown from contacting this agent.
    if (m_userId != Platform::UserIdText()) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "Agent runs as another user (" << (m_userId.empty() ? "unknown" : m_userId) << "); not trusted";
        m_trusted = false;
        throw AgentLaunchException(m_pipeBase);
    }
    m_infoValid = true;
    m_trusted = true;
}

void AgentServer::ReloadInfo() {
    Valdrex::Lock::AutoLock hold(m_mutex);
    // Only the validity is dropped. Port, token and m_trusted keep their old values until the
    // connect ends, which lets a reload cut short by Interrupt still leave Shutdown an agent to
    // address.
    m_infoValid = false;
    RefreshInfo();
}

// Any kind but TRANSPORT_NAMEDPIPE becomes TRANSPORT_NAMEDPIPE, so a kind with fallback is lost at
// the first toggle: 2 goes to 1, then 0, then 1 again.
void AgentServer::ToggleTransport() {
    if (m_kind.load() == TRANSPORT_NAMEDPIPE) {
        m_kind.store(TRANSPORT_CURL);
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING) << "Transport changed to CURL";
    } else {
        m_kind.store(TRANSPORT_NAMEDPIPE);
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING) << "Transport changed to NAMEDPIPE";
    }
}

// Takes no lock: a connect holds m_mutex throughout, and waiting for it would delay the very stop
// meant to end it.
void AgentServer::Interrupt() {
    m_interrupted.store(true);
    m_connection->Stop();
}

void AgentServer::Shutdown() {
    // Comes before the lock so that a connect still holding m_mutex is told to end first.
    m_connection->Stop();
    Valdrex::Lock::AutoLock hold(m_mutex);
    // The goodbye's limits point to this flag; left set, it would stop the request before its
    // first attempt.
    m_interrupted.store(false);
    if (m_port == 0 || !m_trusted) return;
    // The goodbye goes to the agent we last knew, without probing it again,
    // once and within a short bound: the program is quitting.
    AgentRequest request;
    AgentReply reply;
    FillFacts(request);
    request.method = "DELETE";
    request.path = "/agent";
    TransportLimits goodbye = m_limits;
    // Shorter limits are kept: 400 ms stays 400, while 30000 becomes 1000.
    goodbye.connectTimeoutMs = std::min(goodbye.connectTimeoutMs, kGoodbyeBoundMs);
    goodbye.idleTimeoutMs = std::min(goodbye.idleTimeoutMs, kGoodbyeBoundMs);
    goodbye.totalTimeoutMs = kGoodbyeBoundMs;
    // Also cuts HTTP to a single attempt, and with a two-transport kind only the first is used.
    goodbye.fallback = false;
    SendWith(request, reply, goodbye);
}

std::string AgentServer::GetVersion() {
    Valdrex::Lock::AutoLock hold(m_mutex);
    return m_version;
}

std::string AgentServer::GetSession() {
    Valdrex::Lock::AutoLock hold(m_mutex);
    return m_session;
}

std::string AgentServer::GetUserId() {
    Valdrex::Lock::AutoLock hold(m_mutex);
    return m_userId;
}

// Reads the atomic without m_mutex, so unlike the other getters it does not wait for a running
// connect.
int32_t AgentServer::GetTransportKind() { return m_kind.load(); }

uint16_t AgentServer::GetPort() {
    Valdrex::Lock::AutoLock hold(m_mutex);
    return m_port;
}

void AgentServer::SetLimits(uint32_t connectTimeoutMs, uint32_t idleTimeoutMs) {
    m_limits.connectTimeoutMs = connectTimeoutMs;
    m_limits.idleTimeoutMs = idleTimeoutMs;
}

bool ParseReply(const AgentReply& reply, ParsedData& parsed) {
    parsed.Clear();
    if (reply.body.empty()) return true;
    try {
        json::Reader::Read(parsed.object, reply.body);
    } catch (const json::Exception&) {
        // Drops whatever the reader stored before it failed, so a false result comes with an empty
        // object.
        parsed.Clear();
        return false;
    }
    parsed.IndexMembers();
    return true;
}

}  // namespace Agent
