/*
 * Connects to the local agent over HTTP and starts it when nothing answers. Connect drives the
 * work: it probes, launches at most once per call, then leaves the rest to ProbeLaunched, which
 * goes on probing while it watches the new process. Probe picks the port and sets the error code,
 * and RequestProbe makes the request and copies the answer into m_info, whose session also goes
 * into the next launch. Stopping is cooperative: the loops test IsStopped between steps, and a
 * running request watches the same flag.
 */
#include "agent/connection/async_status_check.h"

#include "agent/common/agent_errors.h"
#include "agent/connection/probe_callback.h"
#include "agent/connection/quoted_value.h"
#include "core/process/process.h"
#include "core/util/run_control.h"
#include "log/log_statement.h"

#include <algorithm>
#include <cstdio>

namespace Agent {
namespace {

// Folds ASCII letters only. Both texts must end at the same index, so "bet" does not match "beta".
bool EqualsNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == '\0';
}

// From 1000 the time-outs run 2000, 4000, 8000, 16000, then stay at 30000. Inputs never exceed
// that bound, so the doubling cannot overflow.
uint32_t Doubled(uint32_t timeoutMs) {
    return std::min<uint32_t>(timeoutMs * 2, AsyncStatusCheck::kMaxProbeTimeoutMs);
}

}  // namespace

int32_t ChannelCodeFromName(const std::string& name) {
    if (EqualsNoCase(name, "default")) return CHANNEL_DEFAULT;
    if (EqualsNoCase(name, "beta")) return CHANNEL_BETA;
    if (EqualsNoCase(name, "ptr")) return CHANNEL_PTR;
    return CHANNEL_OTHER;
}

// The line feeds sit inside a single argument. Locale "enUS", session "abc" and the beta channel
// give "--locale=enUS", "--session=abc" and "--switcherbeta" on three lines; CHANNEL_DEFAULT falls
// to the default case and adds no switch.
std::string BuildLaunchArgument(const std::string& locale, const std::string& session, int32_t channel) {
    std::string text = "--locale=" + locale;
    if (!session.empty()) text += "\n--session=" + session;
    switch (channel) {
        case CHANNEL_RETAIL_DEFAULT:
        case CHANNEL_OTHER: text += "\n--switcherretail"; break;
        case CHANNEL_BETA: text += "\n--switcherbeta"; break;
        case CHANNEL_PTR: text += "\n--switcherptr"; break;
        default: break;
    }
    return text;
}

AsyncStatusCheck::AsyncStatusCheck(const std::string& uid, const std::string& programPath,
                                   const std::string& locale, const std::string& session,
                                   const std::string& channelName)
    : AsyncStatusCheck(uid, programPath, locale, session, ChannelCodeFromName(channelName)) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string& uid, const std::string& programPath,
                                   const std::string& locale, const std::string& session)
    : AsyncStatusCheck(uid, programPath, locale, session, int32_t{CHANNEL_DEFAULT}) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string& /*uid*/, const std::string& programPath,
                                   const std::string& locale, const std::string& session, int32_t channelCode)
    : m_programPath(programPath), m_locale(locale), m_channel(channelCode), m_locator(programPath) {
    // Keeps at most 31 characters, since the capacity counts a terminator.
    m_info.session = session.substr(0, kSessionCapacity - 1);
}

AsyncStatusCheck::~AsyncStatusCheck() {
    // The thread must be joined first, because its Connect may still be using m_launch.
    Stop();
    ReleaseLaunch();
}

bool AsyncStatusCheck::IsStopped() const { return m_stop.load() || Valdrex::RunControl::QuitRequested(); }

void AsyncStatusCheck::Stop() {
    // The flag is set before the join, so that a running Connect can end. Nothing clears it again:
    // after Stop every request of this object fails at once.
    m_stop.store(true);
    if (m_thread != nullptr) {
        Valdrex::Thread::Join(m_thread);
        Valdrex::Thread::Release(m_thread);
        m_thread = nullptr;
    }
}

bool AsyncStatusCheck::RequestProbe(const std::string& url, uint32_t timeoutMs) {
    if (IsStopped()) return false;
    ProbeCallback callback(timeoutMs);
    callback.SetStop(&m_stop);
    if (!Valdrex::URL::DownloadURL(url.c_str(), &callback)) return false;
    if (callback.Status() != 200) return false;

    const std::string& body = callback.Body();
    std::string version;
    // Version and pid are required, and both are parsed before m_info is touched, so a reply
    // lacking either leaves the earlier facts intact. The three values below are optional: their
    // results are ignored and the probe still succeeds.
    if (!CopyQuotedValue(body, "version", kVersionCapacity, version)) return false;
    const std::optional<int32_t> pid = FindNumberValue(body, "pid");
    if (!pid) return false;
    m_info.version = version;
    m_info.agentPid = *pid;
    // No value can be longer than the body that holds it, so this capacity never rejects a user
    // id.
    CopyQuotedValue(body, "user_id", body.size() + 1, m_info.userId);
    CopyQuotedValue(body, "authorization", kAuthorizationCapacity, m_info.authorization);
    CopyQuotedValue(body, "session", kSessionCapacity, m_info.session);
    return true;
}

bool AsyncStatusCheck::Probe(uint32_t timeoutMs) {
    m_error.store(AGENT_ERROR_PROBE_FAILED);
    const int lastGood = m_lastGoodPort;
    // Cleared up front, so a failed probe leaves no port to reuse. When the remembered port does
    // not answer, the port file is read again, which finds an agent that came back on another
    // port; such a call can take two time-outs.
    m_lastGoodPort = 0;
    int port = lastGood;
    bool answered = lastGood != 0 && RequestProbe(m_probeUrl, timeoutMs);
    if (!answered) {
        port = ReadAgentPort();
        char url[64];
        std::snprintf(url, sizeof url, "http://127.0.0.1:%d/agent", port);
        m_probeUrl = url;
        answered = RequestProbe(m_probeUrl, timeoutMs);
    }
    if (!answered) return false;
    m_lastGoodPort = port;
    m_error.store(AGENT_ERROR_NONE);
    m_info.port = port;
    return true;
}

bool AsyncStatusCheck::LaunchAgent(uint32_t delayMs) {
    std::string path;
    if (!LocateAgent(path)) {
        m_error.store(AGENT_ERROR_NO_APPLICATION);
        return false;
    }
    Valdrex::Process::LaunchOptions options;
    // After a successful probe this is the session the agent reported, not necessarily the one
    // given to the constructor.
    options.arguments.push_back(BuildLaunchArgument(m_locale, m_info.session, m_channel));
    // Ends the watch on an earlier launch before its record is replaced.
    ReleaseLaunch();
    m_launch = std::make_unique<Valdrex::Process::LaunchResult>();
    if (!Valdrex::Process::Launch(path.c_str(), options, m_launch.get())) {
        ReleaseLaunch();
        m_error.store(AGENT_ERROR_LAUNCH_FAILED);
        return false;
    }
    m_clock->SleepMs(delayMs);
    return true;
}

AsyncStatusCheck::LaunchedAgent AsyncStatusCheck::LaunchedAgentState() {
    // Without a watch the state counts as Running, so the caller simply goes on probing until its
    // window closes.
    if (!m_launch || m_launch->state.load() != Valdrex::Process::LAUNCH_STATE_ENDED) return LaunchedAgent::Running;
    // The exit status is known for the programs this process started
    // itself (not for a copy that was already running).
    const int32_t status = m_launch->exitCode.load();
    if (status == 0) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO)
            << "Agent (pid " << m_launch->pid.load() << ") exited at start with status 0; waiting up to "
            << kHandOverMs << " ms for the agent it handed over to";
        return LaunchedAgent::HandedOver;
    }
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
        << "Agent (pid " << m_launch->pid.load() << ") exited at start"
        << (status >= 0 ? " with status " + std::to_string(status) : std::string())
        << "; not waiting for it to answer";
    return LaunchedAgent::Failed;
}

void AsyncStatusCheck::ReleaseLaunch() {
    if (!m_launch) return;
    // The agent goes on running; only the watch ends.
    Valdrex::Process::ReleaseLaunchResult(m_launch.get());
    m_launch.reset();
}

bool AsyncStatusCheck::Connect(bool quick) {
    if (quick) {
        const uint64_t start = m_clock->NowMs();
        uint32_t timeout = 1000;
        for (;;) {
            if (Probe(timeout)) return true;
            m_clock->SleepMs(100);
            if (IsStopped()) break;
            timeout = Doubled(timeout);
            // Tested only after a probe and its pause, so the last probe may overrun the window.
            // If each probe makes one request and uses its full time-out, the fifth (16000 ms)
            // ends at about 31500 ms and the loop breaks there.
            if (m_clock->NowMs() - start > 30000) break;
        }
    }
    // A loop stopped in the quick phase does not wait for the long probe.
    if (IsStopped()) return false;
    if (Probe(30000)) return true;
    if (IsStopped()) return false;
    // On failure the error code set by LaunchAgent stays, as no further probe overwrites it.
    if (!LaunchAgent(100)) return false;
    const bool answered = ProbeLaunched();
    ReleaseLaunch();
    return answered;
}

bool AsyncStatusCheck::ProbeLaunched() {
    const uint64_t start = m_clock->NowMs();
    uint32_t timeout = 1000;
    bool handedOver = false;
    uint64_t handOverEnd = 0;
    for (;;) {
        if (Probe(timeout)) return true;
        // Nothing will answer for an agent that failed; one more probe still
        // finds a copy it may have started. One that ended well may have
        // handed over to its server, which gets its while to bind.
        if (!handedOver) {
            const LaunchedAgent launched = LaunchedAgentState();
            if (launched == LaunchedAgent::Failed) return Probe(timeout);
            if (launched == LaunchedAgent::HandedOver) {
                handedOver = true;
                // An exit noticed at 1100 ms sets the deadline to 6100 ms; the first failed probe
                // that ends at or after it is followed by one last try.
                handOverEnd = m_clock->NowMs() + kHandOverMs;
            }
        } else if (m_clock->NowMs() >= handOverEnd) {
            return Probe(timeout);
        }
        m_clock->SleepMs(100);
        if (IsStopped()) return false;
        timeout = Doubled(timeout);
        // The window closes with one long probe, for an agent that is up but slow to answer.
        if (m_clock->NowMs() - start > 30000) return Probe(30000);
    }
}

int32_t AsyncStatusCheck::InitThreadEntry(void* self) {
    // The result is dropped here; it remains readable through GetError and GetInfo.
    static_cast<AsyncStatusCheck*>(self)->Connect(false);
    return 0;
}

bool AsyncStatusCheck::StartAsync() {
    if (IsRunning()) return false;
    // A finished thread still holds its handle, which is joined and released before the member is
    // reused.
    if (m_thread != nullptr) {
        Valdrex::Thread::Join(m_thread);
        Valdrex::Thread::Release(m_thread);
        m_thread = nullptr;
    }
    return Valdrex::Thread::Create(&AsyncStatusCheck::InitThreadEntry, this, &m_thread, "Agent Init");
}

bool AsyncStatusCheck::IsRunning() const { return m_thread != nullptr && Valdrex::Thread::IsRunning(m_thread); }

void AsyncStatusCheck::Wait() {
    // The handle is kept; Stop or the next StartAsync releases it.
    if (m_thread != nullptr) Valdrex::Thread::Join(m_thread);
}

}  // namespace Agent
