// The "BI" sink: sends a report to the report intake as one message. The
// report names its message with SetType, which picks the message sink from
// the message-sink registry; every field goes on to it. Without a message
// (no SetType, or an unknown name) nothing is sent.
#pragma once

#include "analytics/event/sink.h"
#include "analytics/event/sink_registry.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace hcq {
namespace analytics {

class SinkBI : public Sink {
public:
    explicit SinkBI(boost::shared_ptr<SinkRegistry> messageSinks);

    using Sink::Set;
    void SetOptions(const Options& options) override { m_options = options; }
    void SetType(const std::string& name) override;
    void Set(const Field<int32_t>& field) override { Forward(field); }
    void Set(const Field<int64_t>& field) override { Forward(field); }
    void Set(const Field<uint32_t>& field) override { Forward(field); }
    void Set(const Field<uint64_t>& field) override { Forward(field); }
    void Set(const Field<float>& field) override { Forward(field); }
    void Set(const Field<double>& field) override { Forward(field); }
    void Set(const Field<bool>& field) override { Forward(field); }
    void Set(const Field<std::string>& field) override { Forward(field); }
    void SetContext(const Context& context) override;
    void Dispatch(RequestProcessor* processor) override;

    // The message sink that the report fills; null before SetType.
    const boost::shared_ptr<Sink>& Inner() const { return m_inner; }

private:
    template <class T>
    void Forward(const Field<T>& field) {
        if (m_inner) m_inner->Set(field);
    }

    boost::shared_ptr<Sink> m_inner;
    Options m_options;
    boost::shared_ptr<SinkRegistry> m_messageSinks;
};

// "http://" host ":" port path from the settings "ReportIntakeHost",
// "ReportIntakePort" and "ReportIntakePath".
std::string ReadIntakeUrl();

}  // namespace analytics
}  // namespace hcq
