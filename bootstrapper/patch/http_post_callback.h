// The synchronous HTTP POST of one patch-service query: sends the request
// document as "text/html", collects the whole reply body and keeps the
// download and HTTP status for the caller's retry decision. Besides the
// idle time-out, an attempt may have a deadline on its whole time (a
// service that trickles its answer never goes idle): the request is then
// cancelled, and Overran tells that cancellation from the user's quit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/url/download_callback.h"
#include "core/util/run_control.h"

namespace Bootstrapper {

constexpr uint32_t kPatchPostTimeoutMs = 60000;

class HttpPostCallback : public Valdrex::URL::DownloadCallback {
public:
    HttpPostCallback(std::string postData, size_t responseCapacity, uint32_t timeoutMs = kPatchPostTimeoutMs);

    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override { httpStatus_ = status; }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    // The program's quit flag: a user who closes the window does not wait
    // out an attempt to a patch service that stays silent; then the
    // attempt's deadline.
    bool IsCancelled() override;
    bool IsSynchronous() override { return true; }
    // Blocks until OnComplete has run (once per request).
    void Wait() override;
    const char* GetPostData() override { return postData_.c_str(); }
    const char* GetContentType() override { return "text/html"; }
    bool OnData(const char* bytes, size_t length) override;
    void OnComplete(Valdrex::URL::DownloadStatus status) override;

    // Empties the body and count before the next attempt.
    void ResetResponse();
    // The deadline of the next attempt on RunControl's clock (0: none); clears Overran.
    void SetDeadline(uint64_t deadlineNs);
    // Whether the last attempt was cancelled by its deadline.
    bool Overran() const { return overran_.load(); }

    const std::string& Body() const { return body_; }
    std::string& MutableBody() { return body_; }
    int32_t BytesReceived() const { return bytesReceived_; }
    Valdrex::URL::DownloadStatus Status() const { return status_; }
    int32_t HttpStatus() const { return httpStatus_; }
    void SetHttpStatus(int32_t status) { httpStatus_ = status; }
    const std::string& PostData() const { return postData_; }

private:
    // The completion event: auto-reset, so each Wait consumes one OnComplete.
    std::mutex mutex_;
    std::condition_variable completed_;
    bool signalled_ = false;

    std::string body_;
    int32_t bytesReceived_ = 0;
    Valdrex::URL::DownloadStatus status_ = Valdrex::URL::DOWNLOAD_SUCCESS;
    uint32_t timeoutMs_;
    std::string postData_;
    int32_t httpStatus_ = 0;
    std::atomic<uint64_t> deadlineNs_{0};
    std::atomic<bool> overran_{false};
};

}  // namespace Bootstrapper
