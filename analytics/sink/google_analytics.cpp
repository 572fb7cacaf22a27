/*
 * Draws the pixel's random number and queues its GET. The engine is seeded in the constructor, so
 * an equal seed gives the same numbers in the same order.
 */
#include "analytics/sink/google_analytics.h"

#include "analytics/event/analytics_log.h"
#include "log/log_statement.h"

#include <boost/random/uniform_int_distribution.hpp>

#include <limits>

namespace hcq {
namespace analytics {

GoogleAnalytics::GoogleAnalytics(uint32_t seed, RequestProcessor* processor, bool logResponses)
    : m_engine(seed), m_processor(processor), m_logResponses(logResponses) {}

uint64_t GoogleAnalytics::Random() {
    boost::random::uniform_int_distribution<uint64_t> all(0, std::numeric_limits<uint64_t>::max());
    return all(m_engine);
}

void GoogleAnalytics::DispatchToUrl(const std::string& url) {
    boost::shared_ptr<http::Request> request = m_processor->CreateRequest(url, HTTP_METHOD_GET);
    request->Prepare();
    // Stays empty unless responses are to be logged; Send takes an empty callback.
    http::ResponseCallback callback;
    if (m_logResponses) {
        callback = [url](const boost::shared_ptr<http::Response>& response) {
            HCY_LOG(AnalyticsLog(), hcy::log::LEVEL_DEBUG)
                << "Analytics response received. result_code=" << response->GetResultCode() << ", url=" << url;
        };
    }
    // The job holds the request and the callback by value and nothing of this object, which may be
    // gone when the job runs.
    m_processor->Enqueue([request, callback] { request->Send(callback); });
}

}  // namespace analytics
}  // namespace hcq
