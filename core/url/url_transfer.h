// One HTTP request of the URL module on a libcurl easy handle: builds the
// request from the callback, turns libcurl's events into the callback's
// events and guarantees exactly one OnComplete. The loops that drive the
// handle (the caller's thread, or a request thread) live in url_download.cpp.
#pragma once

#include "core/url/download_callback.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Valdrex {
namespace URL {
namespace Detail {

using Clock = std::chrono::steady_clock;
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Escapes what may not stand in a URL (controls, blanks, non-ASCII and
// "<>\"\\^`{|}") as UTF-8 percent escapes; a '%' that already starts an
// escape is kept.
std::string EscapeUrl(const std::string& text);

// The request fields in the order they are set; a field set again (letter
// case ignored) replaces the earlier value in place. False when a callback
// supplied something that would break the request (a bad range, a method
// that is not a token, a line break in a header).
struct RequestPlan {
    std::string url;
    std::string method;
    bool hasBody = false;
    std::string body;
    HeaderFields headers;
    bool cookies = true;
    uint32_t timeoutMs = 0;
};
bool PlanRequest(const char* url, DownloadCallback& callback, RequestPlan* plan);

// The body limit of synchronous transfers created from now on, for tests
// that must not move 64 MiB; 0 restores kMaxSynchronousBodyBytes.
void SetSynchronousBodyLimit(size_t bytes);

// Maps a libcurl result to the completion status.
DownloadStatus StatusFromCurl(CURLcode code);
// The completion status of a non-2xx HTTP status.
DownloadStatus StatusFromHttp(int status);

class Transfer {
public:
    // Null when the request was refused before it was made.
    static std::unique_ptr<Transfer> Create(const char* url, DownloadCallback* callback);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* Easy() const { return m_easy; }
    bool Synchronous() const { return m_synchronous; }
    // libcurl finished the handle with `code`; delivers the completion when
    // it is still due.
    void Finish(CURLcode code);
    // The completion was delivered; the handle must only be removed now.
    bool Completed() const { return m_completed; }
    // Ends the request with DOWNLOAD_TIMED_OUT when nothing moved for the
    // time-out; true when it did.
    bool CheckIdle(Clock::time_point now);
    Clock::time_point IdleDeadline() const { return m_lastActivity + m_idleLimit; }
    // Ends the request with DOWNLOAD_CANCELLED when its callback cancelled
    // it; true when it did.
    bool CheckCancelled();
    // Synchronous requests: 2xx and the body accepted.
    bool Succeeded() const { return m_succeeded; }
    // Ends the request with DOWNLOAD_CANCELLED unless it completed.
    void Cancel() { Complete(DOWNLOAD_CANCELLED); }
    // For the thread that drives the handle: a body the callback held back
    // (HoldsData) flows again, and the idle time-out counts from now.
    void Resume();

private:
    Transfer(DownloadCallback* callback, bool synchronous);
    bool Setup(const RequestPlan& plan);
    size_t OnHeaderLine(const char* data, size_t size);
    size_t OnBody(const char* data, size_t size);
    int OnProgress(curl_off_t uploaded);
    bool OnConnected(const char* peerAddress, int peerPort, const char* localAddress, int localPort);
    bool StatusCheck();
    void Complete(DownloadStatus status);

    static size_t HeaderThunk(char* data, size_t size, size_t count, void* self);
    static size_t WriteThunk(char* data, size_t size, size_t count, void* self);
    static int ProgressThunk(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static int ConnectedThunk(void* self, char* peerAddress, char* localAddress, int peerPort, int localPort);

    DownloadCallback* m_callback;
    const bool m_synchronous;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    std::string m_body;                // synchronous requests collect it whole
    size_t m_bodyLimit;                // ... up to this many bytes
    int m_status = 0;                  // of the response being read; 0 before a status line
    HeaderFields m_responseHeaders;    // of the response being read
    bool m_finalHeaders = false;       // the response being read is not a redirect hop
    bool m_checked = false;
    bool m_receivedData = false;
    bool m_completed = false;
    bool m_succeeded = false;
    bool m_held = false;
    curl_off_t m_uploaded = 0;
    Clock::time_point m_lastActivity;
    Clock::duration m_idleLimit{};
};

}  // namespace Detail
}  // namespace URL
}  // namespace Valdrex
