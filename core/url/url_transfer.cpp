/*
 * Turns one callback's wishes into an HTTP request and libcurl's events back into calls on that
 * callback. Create asks the callback for the request, checks it and loads it into an easy handle,
 * and an outside loop then drives the handle. Headers, body and progress arrive through the static
 * thunks, StatusCheck judges the response, and Finish reports the end. An asynchronous body passes
 * through block by block, while a synchronous one is collected and handed over whole. Each path
 * ends in Complete, whose flag makes later events do nothing, so the reason reported first wins
 * over libcurl's own result code.
 */
#include "core/url/url_transfer.h"

#include "core/url/url_connections.h"

#include "platform/settings.h"

#include <strings.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace Valdrex {
namespace URL {
namespace Detail {
namespace {

// Stands in when the callback gives 0. The value limits connecting and silence, not the whole
// transfer.
constexpr uint32_t kDefaultTimeoutMs = 60000;
// A long, because curl_easy_setopt is variadic and reads this option as one.
constexpr long kMaxRedirects = 16;

// Each Transfer copies this once when it is built, so a change leaves running transfers alone. It
// is atomic because transfers may be created on several threads.
std::atomic<size_t> g_synchronousBodyLimit{kMaxSynchronousBodyBytes};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The token rule of HTTP, applied to methods and field names. A blank, a colon or a control
// character in either would change how the request is split up.
bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
    }
    return true;
}

// A line break inside a value would end the header line and start another field.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// NSURLRequest semantics: one value per field, letter case ignored.
void SetField(HeaderFields& fields, const std::string& name, const std::string& value) {
    // The first spelling and position stay and only the value changes: "Content-type" followed by
    // "content-type" leaves one field, named "Content-type", with the second value.
    for (auto& field : fields) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            field.second = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

// Takes a size because libcurl's header data is not null-terminated. The line end is cut too, so
// the blank line that closes a header block ("\r\n") comes out empty, which OnHeaderLine relies
// on.
std::string Trim(const char* data, size_t size) {
    size_t begin = 0, end = size;
    while (begin < end && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
    while (end > begin && (data[end - 1] == '\r' || data[end - 1] == '\n' || data[end - 1] == ' ' ||
                           data[end - 1] == '\t'))
        --end;
    return std::string(data + begin, end - begin);
}

// 127.0.0.0/8, ::1 and "localhost": never reached through a proxy (the
// proxy would answer in the local peer's place).
bool IsLoopbackHost(const std::string& url) {
    // Parsed by libcurl itself, so the host judged here is the one it reads from the same URL. A
    // URL that does not parse counts as not loopback.
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    char* host = nullptr;
    bool loopback = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string name(host);
        loopback = strcasecmp(name.c_str(), "localhost") == 0 || name == "[::1]" || name.rfind("127.", 0) == 0;
        if (loopback && name.rfind("127.", 0) == 0) {
            // Only a dotted address, not a name that starts like one.
            loopback = name.find_first_not_of("0123456789.") == std::string::npos;
        }
    }
    // The host string belongs to the caller and needs curl_free, which accepts the null left by a
    // failed parse.
    curl_free(host);
    curl_url_cleanup(parsed);
    return loopback;
}

// Requests that may be sent twice without harm; libcurl resends a request
// by itself when a reused connection turns out closed.
bool IsIdempotent(const std::string& method) { return method == "GET" || method == "HEAD"; }

bool IsHttpUrl(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool ok = false;
    char* scheme = nullptr;
    char* host = nullptr;
    // With flags 0 libcurl guesses no scheme, so "host/file" fails here instead of being taken as
    // http.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        ok = (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0) && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return ok;
}

}  // namespace

void SetSynchronousBodyLimit(size_t bytes) {
    g_synchronousBodyLimit = bytes == 0 ? kMaxSynchronousBodyBytes : bytes;
}

std::string EscapeUrl(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Two hex digits must follow within the text. "a b%20%zz" becomes "a%20b%20%25zz": the
        // blank is escaped, "%20" is kept, and the "%" before "zz" is escaped itself.
        const bool escapeStart = c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]);
        // The range test comes first because strchr also finds the terminator, so a 0 byte must
        // not reach it.
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) || (c == '%' && !escapeStart)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Fields are set from the specific getters first and from GetHeaders last, so the extra headers
// can replace any of them, Range and User-Agent included. On false the plan may be partly filled
// and must not be used.
bool PlanRequest(const char* url, DownloadCallback& callback, RequestPlan* plan) {
    if (!url) return false;
    plan->url = EscapeUrl(url);
    if (!IsHttpUrl(plan->url)) return false;

    const uint32_t timeout = callback.GetTimeoutMs();
    plan->timeoutMs = timeout == 0 ? kDefaultTimeoutMs : timeout;

    plan->method = callback.GetMethod();
    if (!IsToken(plan->method)) return false;

    HeaderFields& fields = plan->headers;
    const char* postData = callback.GetPostData();
    // Other methods ignore post data. A POST without data stays a POST but gets no body.
    if (postData && (plan->method == "POST" || plan->method == "PUT")) {
        plan->hasBody = true;
        // The line end is part of the body and counts in its length: "a=1" is sent as 5 bytes.
        plan->body = std::string(postData) + "\r\n";
        const char* type = callback.GetContentType();
        SetField(fields, "Content-type", type ? type : "text/html");
    }
    if (const char* since = callback.GetIfModifiedSince()) SetField(fields, "If-Modified-Since", since);

    const auto [first, last] = callback.GetRange();
    // Both at -1 means no range. Otherwise both ends are needed and inclusive: (0, 99) gives
    // "bytes=0-99", which is 100 bytes, while (100, -1) is refused because the end lies before the
    // start.
    if (first != -1 || last != -1) {
        if (first < 0 || last < first) return false;
        // The longest text is 6 characters, two numbers of 19 digits and a dash, 45 in all, so it
        // is never cut.
        char range[64];
        std::snprintf(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(first),
                      static_cast<long long>(last));
        SetField(fields, "Range", range);
    }
    const auto [cookieName, cookieValue] = callback.GetCookie();
    if (cookieName && cookieValue) SetField(fields, "Cookie", std::string(cookieName) + "=" + cookieValue);
    // Governs only libcurl's own cookie store; a cookie supplied by the callback is sent either
    // way.
    plan->cookies = !callback.DisableCookieHandling();
    if (const char* agent = callback.GetUserAgent()) SetField(fields, "User-Agent", agent);
    const char* authorization = callback.GetAuthorization();
    // An empty authorization sends no field, unlike an empty user agent, which is sent as a field
    // without a value.
    if (authorization && *authorization) SetField(fields, "Authorization", authorization);
    if (const DownloadCallback::Headers* extra = callback.GetHeaders())
        for (const auto& [name, value] : *extra) SetField(fields, name, value);

    // Checked once at the end, so the fields from every getter pass the same test.
    for (const auto& [name, value] : fields)
        if (!IsToken(name) || HasLineBreak(value)) return false;
    return true;
}

DownloadStatus StatusFromCurl(CURLcode code) {
    switch (code) {
    case CURLE_OK: return DOWNLOAD_SUCCESS;
    case CURLE_OPERATION_TIMEDOUT: return DOWNLOAD_TIMED_OUT;
    case CURLE_COULDNT_RESOLVE_HOST: return DOWNLOAD_HOST_NOT_FOUND;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return DOWNLOAD_NO_CONNECTION;
    // Also takes the codes libcurl gives when a callback stops the transfer, but those do not get
    // this far: the transfer has completed by then and Finish returns early.
    default: return DOWNLOAD_FAILED;
    }
}

DownloadStatus StatusFromHttp(int status) {
    switch (status) {
    case 304: return DOWNLOAD_NOT_MODIFIED;
    case 400: return DOWNLOAD_BAD_REQUEST;
    case 403: return DOWNLOAD_FORBIDDEN;
    case 404: return DOWNLOAD_NOT_FOUND;
    // Server errors land here, and so does a redirect that names no target.
    default: return DOWNLOAD_FAILED;
    }
}

Transfer::Transfer(DownloadCallback* callback, bool synchronous)
    : m_callback(callback),
      m_synchronous(synchronous),
      m_bodyLimit(g_synchronousBodyLimit.load()),
      m_lastActivity(Clock::now()) {}

Transfer::~Transfer() {
    // The handle goes first because libcurl keeps a pointer to the header list and does not copy
    // it. No completion is delivered here.
    if (m_easy) curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headerList);
}

// A null result means the callback got no OnComplete, so the caller must handle the failure
// itself. The transfer keeps the plain callback pointer, so the callback must outlive it.
std::unique_ptr<Transfer> Transfer::Create(const char* url, DownloadCallback* callback) {
    if (!callback) return nullptr;
    RequestPlan plan;
    if (!PlanRequest(url, *callback, &plan)) return nullptr;
    std::unique_ptr<Transfer> transfer(new Transfer(callback, callback->IsSynchronous()));
    if (!transfer->Setup(plan)) return nullptr;
    return transfer;
}

bool Transfer::Setup(const RequestPlan& plan) {
    m_easy = curl_easy_init();
    if (!m_easy) return false;
    // Serves twice: as the idle limit that CheckIdle applies and, below, as libcurl's connect
    // time-out.
    m_idleLimit = std::chrono::milliseconds(plan.timeoutMs);

    for (const auto& [name, value] : plan.headers) {
        // "Name;" is libcurl's way to send a field with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On failure the append returns null and leaves the old list intact, so the result is held
        // apart until checked; the destructor can then still free the list.
        curl_slist* grown = curl_slist_append(m_headerList, line.c_str());
        if (!grown) return false;
        m_headerList = grown;
    }
    // No "Expect: 100-continue" pause before larger bodies.
    curl_slist* grown = curl_slist_append(m_headerList, "Expect:");
    if (!grown) return false;
    m_headerList = grown;

    // An empty proxy string tells libcurl to use none, even when an environment variable names
    // one.
    const std::string proxy = IsLoopbackHost(plan.url) ? std::string() : Platform::GetSetting("Proxy");
    CURL* e = m_easy;
    // The first option refused fails the whole setup. libcurl copies the strings, so the plan may
    // end after this call, but not the header list, which is therefore a member. NOSIGNAL keeps
    // libcurl from using signals for time-outs, which is needed with several threads, and
    // NOPROGRESS must be 0 or the progress callback is never called.
    bool ok = curl_easy_setopt(e, CURLOPT_URL, plan.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
              // A proxy's CONNECT answer is not the server's.
              curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.timeoutMs)) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteThunk) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressThunk) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              // A libcurl that cannot ask before sending cannot run a request.
              curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::ConnectedThunk) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PREREQDATA, this) == CURLE_OK;
    // Large receive blocks, fewer callbacks per byte for big range
    // downloads, but under the C library's 128 KiB threshold for mapping a
    // block of its own: each request's handle takes a new receive block,
    // and one mapped and unmapped per request (256 KiB did) costs its pages'
    // faults and zeroing every time. And the module's connection cache, so
    // that a server is not dialled again for every request.
    if (ok) ok = curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 100L * 1024) == CURLE_OK;
    // Without a share the handle keeps its connections to itself and the request still works.
    if (ok && SharedConnections()) ok = curl_easy_setopt(e, CURLOPT_SHARE, SharedConnections()) == CURLE_OK;
    // A request that is not idempotent goes once per attempt its caller
    // counts: on a connection of its own, so that libcurl never sends it
    // again after a kept-alive connection closed without an answer.
    if (ok && !IsIdempotent(plan.method))
        ok = curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    // An in-memory cookie store for this request alone, as redirects need.
    if (ok && plan.cookies) ok = curl_easy_setopt(e, CURLOPT_COOKIEFILE, "") == CURLE_OK;
    // Without NOBODY libcurl would wait for the body that a HEAD response announces but does not
    // carry.
    if (ok && plan.method == "HEAD") {
        ok = curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (ok && plan.hasBody) {
        // The size has to be set first, since COPYPOSTFIELDS copies that many bytes during the
        // call. It copies because the plan is gone before the transfer runs.
        ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body.size())) ==
                 CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, plan.body.c_str()) == CURLE_OK;
        // Post fields make the request a POST; for PUT only the method word changes and the body
        // goes out the same way.
        if (ok && plan.method != "POST") ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str()) == CURLE_OK;
    } else if (ok && plan.method != "GET") {
        ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str()) == CURLE_OK;
    }
    return ok;
}

// libcurl aborts the transfer when a result differs from size * count, which is how the handlers
// stop it by returning 0.
size_t Transfer::HeaderThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnHeaderLine(data, size * count);
}

size_t Transfer::WriteThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnBody(data, size * count);
}

// A result other than 0 aborts the transfer.
int Transfer::ProgressThunk(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    return static_cast<Transfer*>(self)->OnProgress(uploaded);
}

// libcurl calls this when a connection is ready and the request is not yet sent, so a refused peer
// sees none of it.
int Transfer::ConnectedThunk(void* self, char* peerAddress, char* localAddress, int peerPort, int localPort) {
    return static_cast<Transfer*>(self)->OnConnected(peerAddress, peerPort, localAddress, localPort)
               ? CURL_PREREQFUNC_OK
               : CURL_PREREQFUNC_ABORT;
}

bool Transfer::OnConnected(const char* peerAddress, int peerPort, const char* localAddress, int localPort) {
    if (m_completed) return false;
    if (m_callback->OnConnected(peerAddress != nullptr ? peerAddress : "", peerPort,
                                localAddress != nullptr ? localAddress : "", localPort))
        return true;
    // Completed before the abort, so the callback hears of the lost connection and not of
    // libcurl's abort code.
    Complete(DOWNLOAD_NO_CONNECTION);
    return false;
}

size_t Transfer::OnHeaderLine(const char* data, size_t size) {
    if (m_completed) return 0;
    m_lastActivity = Clock::now();
    // A status line starts a new response: an interim one, a redirect hop or the final one. What
    // the previous response left is dropped, so only the last one's headers are judged.
    if (size >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        if (m_receivedData) {
            // Splicing the next response onto the bytes already delivered
            // would corrupt the body.
            std::fputs("ERROR: URL redirected after some data was received!\n", stderr);
            Complete(DOWNLOAD_FAILED);
            return 0;
        }
        const char* space = static_cast<const char*>(std::memchr(data, ' ', size));
        int status = 0;
        // In "HTTP/1.1 200 OK" this reads the digits after the first blank and stops at the next.
        // Without a number the status stays 0, which StatusCheck reports as -1.
        if (space) std::from_chars(space + 1, data + size, status);
        m_status = status;
        m_responseHeaders.clear();
        m_finalHeaders = false;
        return size;
    }
    const std::string line = Trim(data, size);
    if (line.empty()) {
        // End of one response's header block.
        const bool informational = m_status >= 100 && m_status < 200;
        // A 302 with a Location is a hop that libcurl follows, so it is not reported. A 302
        // without one is final and fails in StatusCheck, and so is a 304, which has no next
        // request.
        bool hop = false;
        if (m_status >= 300 && m_status < 400 && m_status != 304)
            for (const auto& field : m_responseHeaders)
                hop = hop || strcasecmp(field.first.c_str(), "Location") == 0;
        m_finalHeaders = !informational && !hop;
        // Judged here and not at the first block, so an asynchronous callback learns the status
        // even when no body follows. Synchronous transfers wait for Finish.
        if (m_finalHeaders && !m_synchronous && !StatusCheck()) return 0;
        return size;
    }
    // Splits at the first colon only, so a time such as "10:00" in the value stays whole. A line
    // without a colon is ignored.
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
        m_responseHeaders.emplace_back(line.substr(0, colon), Trim(line.data() + colon + 1, line.size() - colon - 1));
    return size;
}

size_t Transfer::OnBody(const char* data, size_t size) {
    if (m_completed) return 0;
    m_lastActivity = Clock::now();
    m_receivedData = true;
    if (m_synchronous) {
        // Compares with the room left, which cannot wrap because the body never grows past the
        // limit: at a limit of 10 with 6 bytes held, a block of 4 fits and one of 5 does not.
        if (size > m_bodyLimit - m_body.size()) {
            // The response's own status decides first: an error page that
            // is too long still reports its status.
            if (!m_checked && !StatusCheck()) return 0;
            std::fprintf(stderr, "ERROR: URL response body larger than %zu bytes!\n", m_bodyLimit);
            Complete(DOWNLOAD_FAILED);
            return 0;
        }
        m_body.append(data, size);
        return size;
    }
    if (!m_checked && !StatusCheck()) return 0;
    // Asked before OnData because libcurl delivers a paused block again in full; the callback must
    // not have taken any of it yet.
    if (m_callback->HoldsData()) {
        // libcurl keeps the block and reads nothing more until resumed.
        m_held = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const bool accepted = m_callback->OnData(data, size);
    // Cancellation is tested before the refusal, so a callback that cancels and also returns false
    // is reported as cancelled.
    if (m_callback->IsCancelled()) {
        Complete(DOWNLOAD_CANCELLED);
        return 0;
    }
    if (!accepted) {
        Complete(DOWNLOAD_REFUSED);
        return 0;
    }
    return size;
}

int Transfer::OnProgress(curl_off_t uploaded) {
    if (m_completed) return 1;
    // While a body is being sent no data arrives, so upload progress has to count as activity or a
    // long upload would time out.
    if (uploaded != m_uploaded) {
        m_uploaded = uploaded;
        m_lastActivity = Clock::now();
    }
    // Asked here too, so that a request to a silent server ends on its
    // callback's cancellation (a quit) and not only after its next block.
    if (m_callback->IsCancelled()) {
        Complete(DOWNLOAD_CANCELLED);
        return 1;
    }
    return 0;
}

// Calls the callback in a fixed order: status code, OnResponseOk, the header values, then
// OnContentRange. A status outside 2xx stops after the first. Each false result has already
// completed the transfer, so callers just return.
bool Transfer::StatusCheck() {
    m_checked = true;
    if (m_status <= 0) {
        m_callback->OnStatusCode(-1);
        Complete(DOWNLOAD_FAILED);
        return false;
    }
    m_callback->OnStatusCode(m_status);
    if (m_status < 200 || m_status > 299) {
        Complete(StatusFromHttp(m_status));
        return false;
    }
    m_callback->OnResponseOk();
    // Each field once, as a platform's header dictionary would hold it.
    bool lastModified = false, contentLength = false;
    // Points into m_responseHeaders, which does not change during the loop. It stays null without
    // the field, and OnContentRange is called even then.
    const char* contentRange = nullptr;
    for (const auto& [name, value] : m_responseHeaders) {
        if (!contentRange && strcasecmp(name.c_str(), "Content-Range") == 0) contentRange = value.c_str();
        if (!lastModified && strcasecmp(name.c_str(), "Last-Modified") == 0) {
            lastModified = true;
            m_callback->OnLastModified(value.c_str());
        } else if (!contentLength && strcasecmp(name.c_str(), "Content-Length") == 0) {
            contentLength = true;
            int64_t length = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value must be a number: "12abc", a negative or an overflowing length is
            // skipped. A second Content-Length is not tried in its place.
            if (parsed.ec == std::errc() && parsed.ptr == value.data() + value.size() && length >= 0)
                m_callback->OnContentLength(length);
        }
    }
    if (!m_callback->OnContentRange(contentRange)) {
        Complete(DOWNLOAD_FAILED);
        return false;
    }
    return true;
}

void Transfer::Finish(CURLcode code) {
    // A handle stopped by a callback still ends with an error code, which is dropped because the
    // real reason has been reported.
    if (m_completed) return;
    if (code != CURLE_OK) {
        Complete(StatusFromCurl(code));
        return;
    }
    if (!m_checked && !StatusCheck()) return;
    if (m_synchronous) {
        // Called once with the whole body, also when it is empty. The status was checked just
        // before, so error pages never get here.
        if (!m_callback->OnData(m_body.data(), m_body.size())) {
            Complete(DOWNLOAD_REFUSED);
            return;
        }
        m_succeeded = true;
    }
    Complete(DOWNLOAD_SUCCESS);
}

void Transfer::Resume() {
    // Moved even when nothing is held, so the idle time restarts on every call.
    m_lastActivity = Clock::now();
    if (!m_held || m_completed) return;
    // Cleared before unpausing, because curl_easy_pause can call OnBody at once, which may hold
    // the block again; clearing it afterwards would lose that and the transfer would stay paused.
    m_held = false;
    // Delivers the block held, which may be held again.
    if (curl_easy_pause(m_easy, CURLPAUSE_CONT) != CURLE_OK) Complete(DOWNLOAD_FAILED);
}

bool Transfer::CheckIdle(Clock::time_point now) {
    // The deadline itself counts as idle: with a limit of 60000 ms and the last activity at 10 s,
    // this fires from 70 s on.
    if (m_completed || now < IdleDeadline()) return false;
    Complete(DOWNLOAD_TIMED_OUT);
    return true;
}

// OnProgress asks the same from inside libcurl; this is for a driver that is outside its
// callbacks.
bool Transfer::CheckCancelled() {
    if (m_completed || !m_callback->IsCancelled()) return false;
    Complete(DOWNLOAD_CANCELLED);
    return true;
}

void Transfer::Complete(DownloadStatus status) {
    if (m_completed) return;
    // Set before the call, so a Cancel made from within OnComplete finds the transfer completed
    // and does not report twice.
    m_completed = true;
    m_callback->OnComplete(status);
}

}  // namespace Detail
}  // namespace URL
}  // namespace Valdrex
