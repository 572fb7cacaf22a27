// What one HTTP request of the URL module is and what it reports: the
// DownloadCallback supplies the request (method, body, headers, range,
// cookie, time-out, synchronous or not) and receives the status, selected
// headers, the body bytes and exactly one final DownloadStatus. Both the
// request loops (url_download.h) and the transfer (url_transfer.h) work on
// it, so it stands apart from either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Valdrex {
namespace URL {

// Largest body a synchronous request keeps for its one OnData call, far
// above any reply the system reads whole (patch-service answers, agent
// probes); a larger body fails the request with DOWNLOAD_FAILED rather than
// filling memory. Asynchronous requests stream and have no such limit.
constexpr size_t kMaxSynchronousBodyBytes = size_t{64} * 1024 * 1024;

// How long a synchronous callback's Wait waits for a completion that is
// due already (Wait comes once the request is over).
constexpr uint32_t kCompletionWaitMs = 1000;

// The argument of OnComplete.
enum DownloadStatus : int32_t {
    DOWNLOAD_SUCCESS = 0,
    DOWNLOAD_FAILED = 1,
    DOWNLOAD_TIMED_OUT = 2,
    DOWNLOAD_NOT_FOUND = 3,      // HTTP 404
    DOWNLOAD_NOT_MODIFIED = 4,   // HTTP 304
    DOWNLOAD_REFUSED = 5,        // OnData returned false
    DOWNLOAD_FORBIDDEN = 6,      // HTTP 403
    DOWNLOAD_HOST_NOT_FOUND = 7,
    DOWNLOAD_NO_CONNECTION = 8,
    DOWNLOAD_CANCELLED = 9,      // IsCancelled answered true
    DOWNLOAD_BAD_REQUEST = 10,   // HTTP 400
};

class DownloadCallback {
public:
    using Headers = std::map<std::string, std::string>;
    // A null member means "not set".
    using Cookie = std::pair<const char*, const char*>;

    virtual ~DownloadCallback() = default;

    virtual const char* GetIfModifiedSince() { return nullptr; }
    virtual bool WantsBody() = 0;
    virtual void OnLastModified(const char* /*text*/) {}
    virtual void OnContentLength(int64_t /*length*/) {}
    // The Content-Range field of a 2xx answer, null when it has none; asked
    // after the other fields. False refuses the answer: the request fails
    // with DOWNLOAD_FAILED before any body byte is delivered.
    virtual bool OnContentRange(const char* /*text*/) { return true; }
    // A 2xx response arrived; called before its headers are reported.
    virtual void OnResponseOk() {}
    // The final response's status; -1 when the answer was not HTTP.
    virtual void OnStatusCode(int status) = 0;
    // Idle time-out: the request fails with DOWNLOAD_TIMED_OUT when nothing
    // moves for this long (connecting included). 0 takes 60000.
    virtual uint32_t GetTimeoutMs() = 0;
    // First and last byte; (-1, -1) asks for the whole resource.
    virtual std::pair<int64_t, int64_t> GetRange() { return {-1, -1}; }
    virtual const char* GetAuthorization() { return nullptr; }
    // Sent in key order after the fixed fields; a field set again replaces
    // the earlier value. Null for none.
    virtual const Headers* GetHeaders() { return nullptr; }
    // Asked by asynchronous requests after each block of data.
    virtual bool IsCancelled() = 0;
    virtual bool IsSynchronous() = 0;
    // Synchronous requests call it after OnComplete, before returning, so
    // the completion is there: an implementation waits for it at most
    // kCompletionWaitMs (and not past a quit), never without a bound.
    virtual void Wait() = 0;
    virtual const char* GetPostData() { return nullptr; }
    // Null means "text/html".
    virtual const char* GetContentType() { return nullptr; }
    virtual std::string GetMethod() {
        if (GetPostData()) return "POST";
        return WantsBody() ? "GET" : "HEAD";
    }
    virtual bool IgnoredFlag() { return false; }
    virtual const char* GetUserAgent() { return "Valdrex Web Client"; }
    virtual Cookie GetCookie() { return {nullptr, nullptr}; }
    virtual bool DisableCookieHandling() { return false; }
    // A connection to `address` (numeric) and `port` from our
    // `localAddress` and `localPort` is open, new or kept alive, and
    // nothing of the request has gone out on it yet; asked for every
    // request and redirect hop on the thread that drives it. False ends the
    // request with DOWNLOAD_NO_CONNECTION before a byte is sent: for peers
    // the caller must trust first.
    virtual bool OnConnected(const char* /*address*/, int /*port*/, const char* /*localAddress*/, int /*localPort*/) {
        return true;
    }
    // Synchronous requests deliver the whole body in one call (also when it
    // is empty; at most kMaxSynchronousBodyBytes), asynchronous ones each
    // block as it arrives. False refuses it.
    virtual bool OnData(const char* bytes, size_t length) = 0;
    // Asked before each block of a request that its own thread drives
    // (ThreadTransfer): true holds that block, and the rest of the body
    // behind it, back until the thread resumes the request.
    virtual bool HoldsData() { return false; }
    virtual void OnComplete(DownloadStatus status) = 0;
    // A server-list download is about to ask `url` (a server of the list
    // and the path): from here on every event is that request's, until the
    // next call. Never called while a request of the callback forwards.
    virtual void OnServerRequest(const std::string& /*url*/) {}
};

}  // namespace URL
}  // namespace Valdrex
