// The check of every path the agent hands us (a game's link, an
// operation's response_uri) before it goes into a request: it must be a
// path on the agent's own host and port, so it starts with "/" and holds no
// control character, blank or DEL. It is always appended to
// "http://127.0.0.1:<port>", never used as a URL of its own.
#pragma once

#include <string_view>

namespace Agent {

bool IsSafeAgentPath(std::string_view path);

}  // namespace Agent
