// Agent::AsyncStatusCheck: the agent client's connection to the local
// update agent. It locates the agent application, reads its port file,
// probes GET /agent on 127.0.0.1 (header "PID") until the agent answers
// with its version, pid, user id, authorization token and session, and
// launches the agent when no probe succeeds. The agent server owns one and
// calls Connect whenever the connection facts must be (re)loaded; Connect
// runs on the caller and is serialised by the server's mutex. Stop may be
// called from any thread and ends the connect loop at its next check; so
// does the program's quit flag (RunControl), which the loop and its probes
// read themselves: the thread that waits in Connect is the one that would
// call Stop once it returned. The probes after a launch wait for that
// process while it runs: an agent that fails at start (a broken install,
// a missing library: any status but 0) ends the window at once, and one
// that exits with 0 has handed over to a server of its own, which keeps
// the window open for kHandOverMs more of the loop's clock.
#pragma once

#include "agent/connection/agent_locator.h"
#include "agent/connection/connect_clock.h"
#include "core/process/process.h"
#include "core/thread/thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Agent {

// Channel codes: the switch passed to a launched agent.
enum ChannelCode : int32_t {
    CHANNEL_RETAIL_DEFAULT = 0,  // only through the constructor taking a code
    CHANNEL_DEFAULT = 1,         // no switch
    CHANNEL_OTHER = 2,           // "--switcherretail"
    CHANNEL_BETA = 3,            // "--switcherbeta"
    CHANNEL_PTR = 4,             // "--switcherptr"
};

// The code of a channel name, compared ignoring case.
int32_t ChannelCodeFromName(const std::string& name);

// The one argument of an agent launch: "--locale=", then "--session=" when
// there is a session, then the channel switch, joined by line feeds.
std::string BuildLaunchArgument(const std::string& locale, const std::string& session, int32_t channel);

class AsyncStatusCheck {
public:
    // Text capacities of the record, terminator counted.
    static constexpr size_t kVersionCapacity = 32;
    static constexpr size_t kAuthorizationCapacity = 33;
    static constexpr size_t kSessionCapacity = 32;
    // The probe time-out doubles after each failed probe up to this bound.
    static constexpr uint32_t kMaxProbeTimeoutMs = 30000;
    // How long probes go on for the server of a launched agent that exited
    // with 0 (within the probe window of the launch).
    static constexpr uint32_t kHandOverMs = 5000;

    // The connection facts of the last successful probe.
    struct Info {
        int32_t agentPid = -1;
        std::string userId;
        int port = 0;
        std::string version;
        std::string authorization;
        std::string session;
    };

    AsyncStatusCheck(const std::string& uid, const std::string& programPath, const std::string& locale,
                     const std::string& session, const std::string& channelName);
    AsyncStatusCheck(const std::string& uid, const std::string& programPath, const std::string& locale,
                     const std::string& session);
    AsyncStatusCheck(const std::string& uid, const std::string& programPath, const std::string& locale,
                     const std::string& session, int32_t channelCode);
    virtual ~AsyncStatusCheck();
    AsyncStatusCheck(const AsyncStatusCheck&) = delete;
    AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

    // Probes, launches when needed and probes again; true once a probe
    // answered. `quick` first probes for up to 30 s with growing time-outs.
    bool Connect(bool quick);
    // Virtual so that tests can watch the connect loop's steps.
    virtual bool Probe(uint32_t timeoutMs);
    bool Probe() { return Probe(100); }
    // Starts the agent and watches it; on success waits `delayMs` before
    // returning.
    virtual bool LaunchAgent(uint32_t delayMs);
    bool LocateAgent(std::string& path) const { return m_locator.Locate(path); }
    // The folder the program installs the agent into, looked at first
    // (AgentLocator::SetAgentDirectory); call before the first Connect.
    void SetAgentDirectory(const std::string& directory) { m_locator.SetAgentDirectory(directory); }
    int ReadAgentPort() const { return m_locator.ReadPort(); }
    // The facts; read them only while no Connect runs (the server's mutex).
    const Info& GetInfo() const { return m_info; }
    int32_t GetError() const { return m_error.load(); }
    int32_t GetChannelCode() const { return m_channel; }

    void Stop();
    // Stopped, or the program quits: a connect that ended on it says
    // nothing about the agent.
    bool IsStopped() const;
    // Connect on the thread "Agent Init"; nothing in the system uses it.
    bool StartAsync();
    bool IsRunning() const;
    void Wait();

    // Tests: the clock of the connect loop (not owned; null restores the real one).
    void SetClock(ConnectClock* clock) { m_clock = clock != nullptr ? clock : &ConnectClock::Real(); }

private:
    static int32_t InitThreadEntry(void* self);
    bool RequestProbe(const std::string& url, uint32_t timeoutMs);
    // The probe loop after a launch.
    bool ProbeLaunched();
    // What became of the process of the last launch (logged once it ended).
    enum class LaunchedAgent { Running, HandedOver, Failed };
    LaunchedAgent LaunchedAgentState();
    void ReleaseLaunch();

    Info m_info;
    std::string m_programPath;
    std::string m_locale;
    std::atomic<int32_t> m_error{0};
    int32_t m_channel = CHANNEL_DEFAULT;
    int m_lastGoodPort = 0;
    std::string m_probeUrl;
    std::atomic<bool> m_stop{false};
    Valdrex::Thread::ThreadHandle* m_thread = nullptr;
    AgentLocator m_locator;
    ConnectClock* m_clock = &ConnectClock::Real();
    // The watch on the last launch, while its probes run.
    std::unique_ptr<Valdrex::Process::LaunchResult> m_launch;
};

}  // namespace Agent
