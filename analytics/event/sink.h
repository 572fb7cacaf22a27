// The common base of the analytics back ends. An event hands every field to
// every sink it holds; each sink keeps the names it knows and, when the
// event ends, builds one request on the reporting thread and queues its
// sending on the request processor. The base takes every field and does
// nothing with it; Dispatch is the one operation each sink must give.
#pragma once

#include "analytics/event/context.h"
#include "analytics/event/field.h"
#include "analytics/event/options.h"

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

class RequestProcessor;

class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    virtual ~Sink() = default;

    virtual void SetOptions(const Options& /*options*/) {}
    // The message type that the report fills (intake sinks only).
    virtual void SetType(const std::string& /*name*/) {}
    virtual void Set(const Field<int32_t>& /*field*/) {}
    virtual void Set(const Field<int64_t>& /*field*/) {}
    virtual void Set(const Field<uint32_t>& /*field*/) {}
    virtual void Set(const Field<uint64_t>& /*field*/) {}
    virtual void Set(const Field<float>& /*field*/) {}
    virtual void Set(const Field<double>& /*field*/) {}
    virtual void Set(const Field<bool>& /*field*/) {}
    virtual void Set(const Field<std::string>& /*field*/) {}
    virtual void Set(const Field<CustomVariables>& /*field*/) {}
    virtual void SetContext(const Context& /*context*/) {}
    // Builds the request and queues its sending; never waits for the network.
    virtual void Dispatch(RequestProcessor* processor) = 0;
};

}  // namespace analytics
}  // namespace hcq
