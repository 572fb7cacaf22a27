// HTTP requests of the core library. A DownloadCallback describes one
// request completely (method, body, headers, range, cookie, time-out,
// synchronous or not) and receives its status, selected headers, body bytes
// and exactly one final DownloadStatus. DownloadURL runs it on the calling
// thread or on the module's request thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Valdrex {
namespace URL {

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
    // Synchronous requests call it after OnComplete, before returning.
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
    // Synchronous requests deliver the whole body in one call (also when it
    // is empty), asynchronous ones each block as it arrives. False refuses it.
    virtual bool OnData(const char* bytes, size_t length) = 0;
    virtual void OnComplete(DownloadStatus status) = 0;
};

// Runs one request for `url` (http or https). Synchronous: true only when
// the answer was 2xx and OnData accepted the body. Asynchronous: true when
// the request was handed to the request thread; the callback must then stay
// alive until OnComplete. False before any request is made (a URL that does
// not parse or is not http/https, a reversed or negative byte range, a
// method or header that would break the request) delivers nothing.
bool DownloadURL(const char* url, DownloadCallback* callback);

// Starts libcurl's global state. The core's static initialisation calls it,
// before any thread exists; calling it again does nothing.
void Initialize();

}  // namespace URL
}  // namespace Valdrex
