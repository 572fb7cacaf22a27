/*
 * Collects a response body block by block on the downloading side and lets a waiter sleep until
 * completion stores the status and signals the event.
 */
#include "streaming/manifest/manifest_http_callback.h"

#include "core/util/run_control.h"

namespace System_Streaming {

HttpCallback::HttpCallback() {
    body.reserve(1024);
    Valdrex::Lock::CreateEvent(m_done);
}

HttpCallback::~HttpCallback() { Valdrex::Lock::CloseEvent(m_done); }

uint32_t HttpCallback::GetTimeoutMs() { return Valdrex::RunControl::ScaleMs(timeoutMs); }

bool HttpCallback::IsCancelled() { return cancel || Valdrex::RunControl::QuitRequested(); }

void HttpCallback::Wait() { Valdrex::RunControl::WaitForEvent(m_done, Valdrex::URL::kCompletionWaitMs); }

bool HttpCallback::OnData(const char* bytes, size_t length) {
    if (length == 0) return true;
    // Subtracting from the limit cannot wrap while the body is within it, whereas adding a huge
    // length to the size could.
    if (length > kMaxBody - body.size()) return false;
    body.append(bytes, length);
    received = static_cast<int32_t>(body.size());
    return true;
}

void HttpCallback::OnComplete(Valdrex::URL::DownloadStatus final) {
    // Stored before the signal, so that a woken waiter reads the final status.
    status = final;
    Valdrex::Lock::SignalEvent(m_done);
}

// The cancel flag and the time-out survive a reset.
void HttpCallback::Reset() {
    body.clear();
    received = 0;
    status = Valdrex::URL::DOWNLOAD_SUCCESS;
}

}  // namespace System_Streaming
