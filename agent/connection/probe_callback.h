// The probe's request: a synchronous GET whose only header is "PID" (our
// process id) and whose body, status and completion are kept for the
// probe to read. The body grows in steps of 4096 bytes or by the block.
// A stop flag, when given, cancels the request (the connection was
// stopped), and so does the program's quit flag (RunControl). Nothing is
// sent to a peer that is not our user's listener
// (agent/transport/agent_listener_check.h).
#pragma once

#include "core/lock/event.h"
#include "core/url/url_download.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Agent {

class ProbeCallback final : public Valdrex::URL::DownloadCallback {
public:
    explicit ProbeCallback(uint32_t timeoutMs);
    ~ProbeCallback() override;

    const std::string& Body() const { return m_body; }
    int Status() const { return m_status; }
    Valdrex::URL::DownloadStatus Completion() const { return m_completion; }

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override { m_status = status; }
    uint32_t GetTimeoutMs() override { return m_timeoutMs; }
    const Headers* GetHeaders() override { return &m_headers; }
    bool IsCancelled() override;
    // Not owned; null: never cancelled.
    void SetStop(const std::atomic<bool>* stop) { m_stop = stop; }
    bool IsSynchronous() override { return true; }
    void Wait() override;
    std::string GetMethod() override { return "GET"; }
    bool IgnoredFlag() override { return true; }
    bool OnConnected(const char* address, int port, const char* localAddress, int localPort) override;
    bool OnData(const char* bytes, size_t length) override;
    void OnComplete(Valdrex::URL::DownloadStatus status) override;

private:
    std::string m_body;
    int m_status = 0;
    Valdrex::URL::DownloadStatus m_completion = Valdrex::URL::DOWNLOAD_FAILED;
    Valdrex::Lock::Event m_done;
    uint32_t m_timeoutMs;
    Headers m_headers;
    const std::atomic<bool>* m_stop = nullptr;
};

}  // namespace Agent
