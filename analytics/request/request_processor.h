// What sinks need to send: requests to fill, and a queue that runs the
// sending later on another thread.
#pragma once

#include "analytics/request/http_request.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

enum HttpMethod : int32_t {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_POST = 1,
};

class RequestProcessor {
public:
    using Job = boost::function<void()>;

    virtual ~RequestProcessor() = default;
    // Queues the job; jobs run one at a time, in queue order.
    virtual void Enqueue(const Job& job) = 0;
    virtual boost::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) = 0;
};

}  // namespace analytics
}  // namespace hcq
