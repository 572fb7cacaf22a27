// One analytics HTTP transfer on a libcurl easy handle. The reporting thread
// makes and fills it; the "Analytics" worker sends it once. Every transfer
// has a connect and a total time-out and uses no signals, and a transfer in
// flight ends at once when its canceller fires. The user agent is
// "Bootstrapper/" and the program version.
#pragma once

#include "analytics/request/http_request.h"
#include "analytics/request/transfer_canceller.h"
#include "analytics/request/transfer_limits.h"

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace hcq {
namespace analytics {
namespace http {

class AnalyticsResponse : public Response {
public:
    explicit AnalyticsResponse(int32_t code) : m_code(code) {}
    int32_t GetResultCode() const override { return m_code; }

private:
    int32_t m_code;
};

class AnalyticsRequest : public Request {
public:
    // Method 0 is GET, 1 POST; any other is kept as "Unknown HTTP Request"
    // and never goes on the wire. `canceller` may be null.
    AnalyticsRequest(const std::string& url, int32_t method, const TransferLimits& limits = {},
                     boost::shared_ptr<TransferCanceller> canceller = {});
    ~AnalyticsRequest() override;
    AnalyticsRequest(const AnalyticsRequest&) = delete;
    AnalyticsRequest& operator=(const AnalyticsRequest&) = delete;

    void Prepare() override {}
    void DisableRedirects() override { m_followRedirects = false; }
    void AddHeader(const std::string& name, const std::string& value) override;
    void SetBody(const void* bytes, int32_t length) override;
    // The callback gets the HTTP status, or 0 when no response arrived
    // (refused, timed out, cancelled, or a method that is not sent).
    void Send(const ResponseCallback& callback) override;

    const std::string& Url() const { return m_url; }
    const std::string& MethodText() const { return m_method; }
    const std::string& ContentType() const { return m_contentType; }
    // The header lines Send would write, in the order it writes them.
    std::vector<std::string> HeaderLines() const;

private:
    int32_t Perform();

    CURL* m_easy;
    bool m_followRedirects = false;
    std::string m_url;
    std::string m_method;
    std::unordered_multimap<std::string, std::string> m_headers;
    std::vector<char> m_body;
    int32_t m_bodyLength = 0;
    std::string m_contentType;
    TransferLimits m_limits;
    boost::shared_ptr<TransferCanceller> m_canceller;
};

// "Bootstrapper/" and the program version, composed once.
const std::string& UserAgent();

}  // namespace http
}  // namespace analytics
}  // namespace hcq
