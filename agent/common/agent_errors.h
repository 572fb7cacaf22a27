// The agent error numbers that the agent client sets itself. They are the
// agent rows of the bootstrapper's error tables; the numbers are repeated
// here because the agent client sits below the bootstrapper.
#pragma once

#include <cstdint>

namespace Agent {

enum AgentErrorCode : int32_t {
    AGENT_ERROR_NONE = 0,
    AGENT_ERROR_NOT_FOUND = 1,          // launch failure: the agent's path does not exist
    AGENT_ERROR_NOT_RESPONDING = 2,     // launch failure: the agent exists but does not answer
    AGENT_ERROR_PROBE_FAILED = 803,     // no probe answered
    AGENT_ERROR_NO_APPLICATION = 2111,  // a launch found no agent application
    AGENT_ERROR_LAUNCH_FAILED = 2115,   // the agent application could not be started
    AGENT_ERROR_BAD_REQUEST = 2300,     // a 400 or 405 that may not be retried
    AGENT_ERROR_REQUEST_FAILED = 2400,  // a one-shot request without a 2xx answer
};

// True for the "error" values that make a 2xx reply an agent error reply.
inline bool IsAgentErrorReply(int32_t code) {
    return code == 1 || code == 2 || (code >= 2100 && code <= 3003);
}

}  // namespace Agent
