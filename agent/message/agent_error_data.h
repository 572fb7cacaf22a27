// Agent::AgentErrorData: the record of one agent failure as the listeners
// receive it: whom it concerns (a game uid, "agent" for failures to reach
// the agent, "__system__" when the reply names no game), the code, the
// reply's "error_details" strings, a message and whether the game is
// installed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Agent {

struct AgentErrorData {
    std::string target = "__system__";
    int32_t code = 0;
    std::map<std::string, std::string> details;
    std::string message;
    bool gameInstalled = true;
};

}  // namespace Agent
