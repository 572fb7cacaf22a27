/*
 * Collects the answer of one agent probe in memory and reports its end through an event. The peer
 * is checked on connecting, chunks are appended up to a fixed bound, and completion wakes the
 * waiter. Either the owner's stop flag or the program's quit flag cancels the request.
 */
#include "agent/connection/probe_callback.h"

#include "agent/transport/agent_listener_check.h"
#include "core/process/process.h"
#include "core/util/run_control.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Agent {
namespace {

// The agent's answer is a few hundred bytes; a body this large is no
// answer, and it is refused before it reaches the user check.
constexpr size_t kMaxProbeBodyBytes = 64 * 1024;

}  // namespace

ProbeCallback::ProbeCallback(uint32_t timeoutMs) : m_timeoutMs(timeoutMs) {
    Valdrex::Lock::CreateEvent(m_done);
    m_headers["PID"] = std::to_string(Valdrex::Process::GetCurrentPid());
    m_body.reserve(1024);
}

ProbeCallback::~ProbeCallback() { Valdrex::Lock::CloseEvent(m_done); }

bool ProbeCallback::IsCancelled() {
    return (m_stop != nullptr && m_stop->load()) || Valdrex::RunControl::QuitRequested();
}

void ProbeCallback::Wait() { Valdrex::RunControl::WaitForEvent(m_done, Valdrex::URL::kCompletionWaitMs); }

bool ProbeCallback::OnConnected(const char* address, int port, const char* localAddress, int localPort) {
    return IsAgentPeer(address, port, localAddress, localPort);
}

bool ProbeCallback::OnData(const char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return true;
    // The body never exceeds the bound, so the subtraction cannot wrap, whereas adding a huge
    // length to the size could.
    if (length > kMaxProbeBodyBytes - m_body.size()) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "The agent's probe answer is longer than " << kMaxProbeBodyBytes << " bytes; it is not read";
        return false;
    }
    if (m_body.size() + length + 1 > m_body.capacity())
        m_body.reserve(m_body.size() + (length >= 4095 ? length + 1 : 4096));
    m_body.append(bytes, length);
    return true;
}

void ProbeCallback::OnComplete(Valdrex::URL::DownloadStatus status) {
    // Stored before the signal, so that a woken waiter finds the final status.
    m_completion = status;
    Valdrex::Lock::SignalEvent(m_done);
}

}  // namespace Agent
