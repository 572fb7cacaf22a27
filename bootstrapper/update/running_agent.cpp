/*
 * Finds the agents whose bundle path lies inside a folder and ends them in two rounds, SIGTERM and
 * then SIGKILL. StopAgentsRunningFrom lists them once, signals those pids, and after each round
 * WaitGone lists the folder again until none of them is left or the time is up. The listing and
 * the signal can be replaced through RunningAgentOps.
 */
#include "bootstrapper/update/running_agent.h"

#include <signal.h>

#include <cerrno>

#include "core/process/process.h"
#include "core/util/run_control.h"

namespace Bootstrapper {

namespace {

using Running = std::vector<std::pair<std::string, int32_t>>;

constexpr const char* kAgentBundleName = "Agent.app";

Running SystemList() {
    Running running;
    Valdrex::Process::ForEachRunningBundle(
        kAgentBundleName,
        [](const char* path, int32_t pid, void* out) { static_cast<Running*>(out)->emplace_back(path, pid); },
        &running);
    return running;
}

// ESRCH counts as success: the process has already ended, which is what the signal was for.
bool SystemSignal(int32_t pid, int signal) { return ::kill(pid, signal) == 0 || errno == ESRCH; }

bool Inside(const std::string& path, const std::string& folder) {
    // Trailing slashes go first, so "/a/Agent/" and "/a/Agent" match alike. The slash required
    // after the prefix keeps "/a/Agent2/Agent.app" out of "/a/Agent", and the folder itself is not
    // inside.
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return !prefix.empty() && path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
           path[prefix.size()] == '/';
}

bool StillRunning(const Running& stopped, const Running& now) {
    for (const auto& agent : stopped) {
        for (const auto& running : now) {
            // Compared by pid alone; a pid taken over by a program outside the folder does not
            // count, because `now` lists only agents inside it.
            if (running.second == agent.second) return true;
        }
    }
    return false;
}

// Waits up to `ms` for every agent of `stopped` to be gone.
bool WaitGone(const Running& stopped, const std::string& folder, const RunningAgentOps& ops, uint32_t ms) {
    const uint64_t deadline =
        Valdrex::RunControl::NowNs() + static_cast<uint64_t>(Valdrex::RunControl::ScaleMs(ms)) * 1000000ull;
    for (;;) {
        // Looked at before the clock, so there is one check even with no time to wait, and another
        // after the last sleep.
        if (!StillRunning(stopped, FindAgentsRunningFrom(folder, ops))) return true;
        if (Valdrex::RunControl::NowNs() >= deadline) return false;
        Valdrex::RunControl::SleepMs(kAgentStopPollMs);
    }
}

}  // namespace

Running FindAgentsRunningFrom(const std::string& agentDirectory, const RunningAgentOps& ops) {
    Running inside;
    for (auto& agent : ops.list ? ops.list() : SystemList()) {
        // To kill(2), 0 or a negative pid means a group of processes or more, so such entries must
        // not get through.
        if (agent.second > 0 && Inside(agent.first, agentDirectory)) inside.push_back(std::move(agent));
    }
    return inside;
}

bool StopAgentsRunningFrom(const std::string& agentDirectory, const RunningAgentOps& ops) {
    const Running running = FindAgentsRunningFrom(agentDirectory, ops);
    if (running.empty()) return true;
    const auto send = [&ops](int32_t pid, int signal) {
        return ops.signal ? ops.signal(pid, signal) : SystemSignal(pid, signal);
    };
    // The results of the signals are not used: whether the agents are gone is decided by listing
    // them again.
    for (const auto& agent : running) send(agent.second, SIGTERM);
    if (WaitGone(running, agentDirectory, ops, kAgentStopGraceMs)) return true;
    for (const auto& agent : running) send(agent.second, SIGKILL);
    return WaitGone(running, agentDirectory, ops, kAgentKillWaitMs);
}

}  // namespace Bootstrapper
