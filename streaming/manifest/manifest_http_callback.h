// The download callback of manifest downloads: collects the body (at most
// kMaxBody bytes; a longer body is refused), keeps the final status and
// signals its event at completion. One instance belongs to the manifest and
// serves every manifest download in turn; its cancel flag stops the one
// under way after its next block and refuses the later ones.
#pragma once

#include "core/lock/event.h"
#include "core/url/url_download.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace System_Streaming {

class HttpCallback : public Valdrex::URL::DownloadCallback {
public:
    static constexpr size_t kMaxBody = 64u << 20;
    static constexpr uint32_t kDefaultTimeoutMs = 60000;

    HttpCallback();
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    bool WantsBody() override { return true; }
    void OnStatusCode(int /*status*/) override {}
    // The stored time-out under the run-control scale.
    uint32_t GetTimeoutMs() override;
    bool IsCancelled() override;
    bool IsSynchronous() override { return true; }
    void Wait() override;
    bool OnData(const char* bytes, size_t length) override;
    void OnComplete(Valdrex::URL::DownloadStatus status) override;

    void SetTimeoutMs(uint32_t milliseconds) { timeoutMs = milliseconds; }
    // Empties the body, zeroes the counters and the status.
    void Reset();

    std::string body;
    int32_t received = 0;
    Valdrex::URL::DownloadStatus status = Valdrex::URL::DOWNLOAD_SUCCESS;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    std::atomic<bool> cancel{false};

private:
    Valdrex::Lock::Event m_done;
};

}  // namespace System_Streaming
