// Whether a TCP peer is our agent, asked once the connection is open and
// before the first byte of any request (probe, protocol request, goodbye)
// goes out on it. Any local user may listen on the agent's port, and
// without a port file that port is the well-known 1119; what such a
// listener writes about itself (its "user_id") proves nothing, and who
// listens on the port now need not be who took this connection. So the
// socket at the other end of this very connection (platform/
// loopback_listener.h) must belong to the user this run acts for, or to
// root; anything else is not the agent and hears nothing, and the client
// goes on as for an agent that is not running. The named pipe checks its
// peer's credentials instead (core/ipc).
#pragma once

namespace Agent {

// True when `address` (numeric) is 127.0.0.1 and the established socket at
// the other end of our connection from `localAddress`:`localPort` to
// `address`:`port` is owned by the run's user or by root. Otherwise logs,
// once for each new holder, what was found, and answers false. Safe from
// any thread.
bool IsAgentPeer(const char* address, int port, const char* localAddress, int localPort);

}  // namespace Agent
