// Whether a TCP peer is our agent, asked once the connection is open and
// before the first byte of any request (probe, protocol request, goodbye)
// goes out on it. Any local user may listen on the agent's port, and
// without a port file that port is the well-known 1119; what such a
// listener writes about itself (its "user_id") proves nothing. So the
// socket listening on 127.0.0.1:port must belong to the user this run acts
// for, or to root; anything else is not the agent and hears nothing, and
// the client goes on as for an agent that is not running. The named pipe
// checks its peer's credentials instead (core/ipc).
#pragma once

namespace Agent {

// True when `address` (numeric) is 127.0.0.1 and every socket listening
// on that port there is owned by the run's user or by root. Otherwise
// logs, once for each new holder, who holds the port, and answers false.
// Safe from any thread.
bool IsAgentListener(const char* address, int port);

}  // namespace Agent
