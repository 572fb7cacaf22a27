/*
 * Gathers the parts of one HTTP request and then performs it, blocking, on a libcurl easy handle
 * that the object owns. AddHeader and SetBody store what is to be sent; Send hands it to libcurl
 * through Perform and passes the resulting status to the callback on the same thread. A missing
 * handle, an unsent method or a cancelled transfer ends as status 0 rather than as an exception.
 */
#include "analytics/request/analytics_request.h"

#include "analytics/request/proxy_lookup.h"
#include "core/build/program_build.h"
#include "core/url/url_download.h"

#include <boost/make_shared.hpp>

#include <cstring>

namespace hcq {
namespace analytics {
namespace http {

namespace {

const char* MethodName(int32_t method) {
    switch (method) {
        case 0: return "GET";
        case 1: return "POST";
        default: return "Unknown HTTP Request";
    }
}

// The answer's body is not used; without a writer libcurl would print it.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

const std::string& UserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + Valdrex::Build::ProgramVersion();
    return agent;
}

// The comma expression runs Initialize before the handle is made. A null handle is kept, and
// Perform then answers 0.
AnalyticsRequest::AnalyticsRequest(const std::string& url, int32_t method, const TransferLimits& limits,
                                   boost::shared_ptr<TransferCanceller> canceller)
    : m_easy((Valdrex::URL::Initialize(), curl_easy_init())),
      m_url(url),
      m_method(MethodName(method)),
      m_headers(11),
      m_limits(limits),
      m_canceller(std::move(canceller)) {
    if (m_easy == nullptr) return;
    curl_easy_setopt(m_easy, CURLOPT_FAILONERROR, 0L);
    // No proxy unless Send finds one; none is taken from the environment.
    curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
    curl_easy_setopt(m_easy, CURLOPT_USERAGENT, UserAgent().c_str());
}

AnalyticsRequest::~AnalyticsRequest() {
    if (m_easy != nullptr) curl_easy_cleanup(m_easy);
}

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) {
    m_headers.emplace(name, value);
}

// Copies the bytes, so the caller's buffer may go. A null pointer or a length of 0 or less leaves
// an empty body, and then no Content-Type line is written.
void AnalyticsRequest::SetBody(const void* bytes, int32_t length) {
    m_body.clear();
    m_bodyLength = 0;
    if (bytes != nullptr && length > 0) {
        const char* begin = static_cast<const char*>(bytes);
        m_body.assign(begin, begin + length);
        m_bodyLength = length;
    }
    m_contentType = "text/plain";
}

std::vector<std::string> AnalyticsRequest::HeaderLines() const {
    std::vector<std::string> lines;
    for (const auto& [name, value] : m_headers) lines.push_back(name + ": " + value);
    if (m_bodyLength > 0) lines.push_back("Content-Type: " + m_contentType);
    return lines;
}

void AnalyticsRequest::Send(const ResponseCallback& callback) {
    const int32_t code = Perform();
    if (callback) callback(boost::make_shared<AnalyticsResponse>(code));
}

int32_t AnalyticsRequest::Perform() {
    // A method text with blanks would not make an HTTP request line.
    if (m_easy == nullptr || (m_method != "GET" && m_method != "POST")) return 0;
    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(e, CURLOPT_URL, m_url.c_str());
    // Names the method outright, so a GET with a body stays a GET, although CURLOPT_POSTFIELDS
    // alone would turn the request into a POST.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_method.c_str());
    const std::string proxy = ProxyForUrl(m_url);
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connectTimeoutMs));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(m_limits.totalTimeoutMs));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DiscardBody);

    curl_slist* lines = nullptr;
    for (const std::string& line : HeaderLines()) {
        curl_slist* grown = curl_slist_append(lines, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(lines);
            return 0;
        }
        lines = grown;
    }
    if (m_bodyLength > 0) {
        // libcurl keeps the pointer, not a copy, so m_body must stay unchanged until the transfer
        // ends. The size is given because the bytes have no closing zero.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_bodyLength));
    }
    if (lines != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines);

    // One transfer on a private multi handle, so that a canceller on another
    // thread can wake it; the time-outs bound it otherwise.
    CURLM* multi = curl_multi_init();
    bool performed = false;
    if (multi != nullptr && curl_multi_add_handle(multi, e) == CURLM_OK) {
        if (!m_canceller || m_canceller->Begin(multi)) {
            int running = 1;
            while (true) {
                // The result is tested before the cancel flag, so a transfer that has just
                // finished keeps its status. Otherwise the poll sleeps for up to 1000 ms, or less
                // on activity or a wake-up.
                if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
                if (m_canceller && m_canceller->Cancelled()) break;
                if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
            }
            // Zero running means finished, not successful: a refused connection also gets here and
            // leaves the status at 0.
            performed = running == 0;
            // Begin was given this multi handle, so End comes before the handle is destroyed
            // below.
            if (m_canceller) m_canceller->End();
        }
        curl_multi_remove_handle(multi, e);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);

    long status = 0;
    if (performed) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // The easy handle still points at the list, so the option is cleared before the list is freed.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(lines);
    return static_cast<int32_t>(status);
}

}  // namespace http
}  // namespace analytics
}  // namespace hcq
