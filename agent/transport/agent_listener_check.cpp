/*
 * Decides whether an open connection leads to the agent by asking the platform which user owns the
 * socket at its other end. IsAgentPeer checks address and port first, then the lookup's result,
 * then the owner; each failure leaves through Refuse, and success passes through Accepted, which
 * share the last report under g_reportLock.
 */
#include "agent/transport/agent_listener_check.h"

#include "log/log_statement.h"
#include "platform/loopback_listener.h"
#include "platform/user.h"

#include <cstring>
#include <mutex>
#include <string>

namespace Agent {
namespace {

// The refusal logged last: the connect loop probes every 100 ms, and one
// line for each holder says it all.
std::mutex g_reportLock;
std::string g_lastReport;

// Returns false in every case, so that callers can return its result directly. Only a repeat of
// the latest report is dropped: A, A, B, A logs three lines.
bool Refuse(const std::string& report) {
    {
        std::lock_guard<std::mutex> hold(g_reportLock);
        if (report == g_lastReport) return false;
        g_lastReport = report;
    }
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING) << "Agent port check - " << report;
    return false;
}

// Forgets the last report, so the same refusal is logged again if it returns after a success.
void Accepted() {
    std::lock_guard<std::mutex> hold(g_reportLock);
    g_lastReport.clear();
}

}  // namespace

bool IsAgentPeer(const char* address, int port, const char* localAddress, int localPort) {
    const std::string peer = std::string(address != nullptr ? address : "") + ":" + std::to_string(port);
    if (address == nullptr || std::strcmp(address, "127.0.0.1") != 0 || port <= 0 || port > 65535)
        return Refuse(peer + " is not the agent's address; nothing was sent");
    Platform::ConnectionEnds ends;
    ends.peerAddress = address;
    ends.peerPort = static_cast<uint16_t>(port);
    ends.localAddress = localAddress != nullptr ? localAddress : "";
    ends.localPort = localPort > 0 && localPort <= 65535 ? static_cast<uint16_t>(localPort) : 0;
    // Zero is also root's uid, so this may be compared only after Found; the other two results
    // must return before that.
    uid_t owner = 0;
    switch (Platform::LoopbackPeerOwner(ends, &owner)) {
        case Platform::PeerLookup::Unreadable:
            return Refuse("the owner of the connection's end at " + peer + " cannot be read; nothing was sent");
        case Platform::PeerLookup::NotEstablished:
            return Refuse("no socket at " + peer + " holds the other end of this connection; nothing was sent");
        case Platform::PeerLookup::Found:
            break;
    }
    const uid_t user = Platform::UserId();
    if (owner != user && owner != 0) {
        return Refuse(peer + " is held by uid " + std::to_string(owner) + ", not by this run's user (uid " +
                      std::to_string(user) + ") or root: not the agent; nothing was sent");
    }
    Accepted();
    return true;
}

}  // namespace Agent
