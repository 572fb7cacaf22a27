// Stops the agents that run from an agent folder before their files are
// replaced: an agent left running keeps its old, deleted program and the
// setup would go on talking to it as if it were the new one.
//
// An agent is a running bundle named "Agent.app" that lies inside the
// folder (the live copy or a versioned "Agent.<build>/Agent.app"), of this
// user only. It is asked to end (SIGTERM), given a bounded time, then
// ended (SIGKILL). Waits go through RunControl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper {

struct RunningAgentOps {
    // {bundle path, pid} of every running "Agent.app"; null: the system's.
    std::function<std::vector<std::pair<std::string, int32_t>>()> list;
    // Sends `signal` to `pid`; null: kill(2).
    std::function<bool(int32_t pid, int signal)> signal;
};

// How long an agent is given to end after SIGTERM, and after SIGKILL.
constexpr uint32_t kAgentStopGraceMs = 5000;
constexpr uint32_t kAgentKillWaitMs = 2000;
constexpr uint32_t kAgentStopPollMs = 50;

// The running agents inside `agentDirectory`.
std::vector<std::pair<std::string, int32_t>> FindAgentsRunningFrom(const std::string& agentDirectory,
                                                                   const RunningAgentOps& ops = {});

// Stops them; true when none runs from the folder afterwards.
bool StopAgentsRunningFrom(const std::string& agentDirectory, const RunningAgentOps& ops = {});

}  // namespace Bootstrapper
