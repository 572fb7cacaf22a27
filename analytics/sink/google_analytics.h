// One pixel dispatch: the random-number engine whose draw fills "utmn" and
// the queuing of the GET on the request processor. Made and dropped by each
// dispatch of the pixel sink.
#pragma once

#include "analytics/request/request_processor.h"

#include <boost/random/linear_congruential.hpp>

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

class GoogleAnalytics {
public:
    // The engine is POSIX rand48 seeded with `seed`: state seed * 2^16 + 0x330E.
    GoogleAnalytics(uint32_t seed, RequestProcessor* processor, bool logResponses);

    // A number drawn uniformly from [0, 2^64 - 1].
    uint64_t Random();
    // Queues one GET of `url`.
    void DispatchToUrl(const std::string& url);

private:
    boost::random::rand48 m_engine;
    RequestProcessor* m_processor;
    bool m_logResponses;
};

}  // namespace analytics
}  // namespace hcq
