/*
 * Collects the reply of a POST and lets the requester wait for its end. Completion passes through
 * a flag under a mutex, while the deadline and the overrun mark are atomics outside that lock.
 * PostVersionQuery uses one object for all its attempts, emptying the response and setting a new
 * deadline between them.
 */
#include "bootstrapper/patch/http_post_callback.h"

#include <limits>

namespace Bootstrapper {

HttpPostCallback::HttpPostCallback(std::string postData, size_t responseCapacity, uint32_t timeoutMs)
    : timeoutMs_(timeoutMs), postData_(std::move(postData)) {
    body_.reserve(responseCapacity);
}

void HttpPostCallback::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    Valdrex::RunControl::WaitUntil(lock, completed_, Valdrex::RunControl::DeadlineIn(Valdrex::URL::kCompletionWaitMs),
                                   [this] { return signalled_; });
    // Cleared under the lock so that the next request's wait does not return on this completion.
    signalled_ = false;
}

bool HttpPostCallback::OnData(const char* bytes, size_t length) {
    if (length > 0) {
        body_.append(bytes, length);
        // The count is 32 bits; the body itself is bounded by the URL module.
        const int64_t total = static_cast<int64_t>(bytesReceived_) + static_cast<int64_t>(length);
        // The sum is formed in 64 bits, so the count stops at 2147483647 instead of wrapping
        // negative.
        bytesReceived_ = total > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                       : static_cast<int32_t>(total);
    }
    return true;
}

void HttpPostCallback::OnComplete(Valdrex::URL::DownloadStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    signalled_ = true;
    completed_.notify_all();
}

bool HttpPostCallback::IsCancelled() {
    // Tested before the deadline, so a quit does not set the overrun mark, which PostVersionQuery
    // reads as a time-out.
    if (Valdrex::RunControl::QuitRequested()) return true;
    const uint64_t deadline = deadlineNs_.load();
    if (deadline == 0 || Valdrex::RunControl::NowNs() < deadline) return false;
    overran_.store(true);
    return true;
}

void HttpPostCallback::SetDeadline(uint64_t deadlineNs) {
    deadlineNs_.store(deadlineNs);
    overran_.store(false);
}

void HttpPostCallback::ResetResponse() {
    body_.clear();
    bytesReceived_ = 0;
}

}  // namespace Bootstrapper
