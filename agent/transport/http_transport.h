// The agent request over HTTP with libcurl's easy interface: the request's
// URL, the user agent "cindral-agent/1.0", its headers in key order, the
// body as "text/plain", never a proxy. A GET or HEAD that fails is tried up
// to three times, each attempt starting with an empty reply body; any other
// request is tried again only while none of its bytes reached the agent.
// Nothing goes to a peer that is not our user's listener on 127.0.0.1
// (agent/transport/agent_listener_check.h): the request fails unsent.
#pragma once

#include "agent/transport/agent_request.h"
#include "agent/transport/transport_limits.h"

#include <cstddef>
#include <string>

namespace Agent {

// Largest reply body kept, far above any answer of the agent; a longer one
// fails the request (libcurl's write error) and is not sent again.
constexpr size_t kMaxAgentReplyBytes = size_t{16} * 1024 * 1024;

// 0 when a response was received (any status); otherwise libcurl's code of
// the last attempt (or -1 when no easy handle could be made). The reply's
// status is 0 when no response arrived. `outcome`, when given, tells
// whether a failed request may have reached the agent.
int SendOverHttp(AgentRequest& request, AgentReply& reply, const TransportLimits& limits,
                 TransportOutcome* outcome = nullptr);

// Requests that may be sent again without changing what the agent does.
bool IsRepeatable(const std::string& method);

}  // namespace Agent
