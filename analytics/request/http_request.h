// The HTTP request and response that sinks fill and the "Analytics" worker
// sends. A request is made on the reporting thread, filled there, and then
// used only by the worker; it is sent once.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {
namespace http {

class Response {
public:
    virtual ~Response() = default;
    // The HTTP status; 0 when no response arrived.
    virtual int32_t GetResultCode() const = 0;
};

// May be empty.
using ResponseCallback = boost::function<void(const boost::shared_ptr<Response>&)>;

class Request {
public:
    virtual ~Request() = default;
    virtual void Prepare() = 0;
    virtual void DisableRedirects() = 0;
    // A name added twice gives two header lines.
    virtual void AddHeader(const std::string& name, const std::string& value) = 0;
    // Copies the bytes (replacing an earlier body); the content type becomes
    // "text/plain".
    virtual void SetBody(const void* bytes, int32_t length) = 0;
    // Performs the transfer once and hands its result code to the callback.
    virtual void Send(const ResponseCallback& callback) = 0;
};

}  // namespace http
}  // namespace analytics
}  // namespace hcq
