// One report in the making: the sinks it goes to and the fields it hands
// them. Built on the reporting thread and dispatched when it ends; the
// sinks only queue their requests, so ending an event never waits for the
// network.
//
// A new event holds one sink of every registered kind (the default set).
// The first SetSinkType or AddSink dispatches and drops that set, so an
// event that names its sinks goes to exactly those, in the order named;
// one that names none goes to every kind. Without a current Analytics an
// event has no sinks and does nothing.
#pragma once

#include "analytics/event/context.h"
#include "analytics/event/field.h"
#include "analytics/event/sink.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace hcq {
namespace analytics {

class AnalyticsEvent {
public:
    AnalyticsEvent();
    // Dispatches every sink in order (when a current Analytics exists).
    ~AnalyticsEvent();
    AnalyticsEvent(const AnalyticsEvent&) = delete;
    AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

    // Adds a new sink of the registered kind `name`; an unknown kind is
    // logged and leaves the event as it is.
    AnalyticsEvent& SetSinkType(const std::string& name);
    void AddSink(const boost::shared_ptr<Sink>& sink);

    // Each hands the value to every sink, in order.
    AnalyticsEvent& SetType(const std::string& messageName);
    AnalyticsEvent& Set(const Field<int32_t>& field);
    AnalyticsEvent& Set(const Field<uint64_t>& field);
    AnalyticsEvent& Set(const Field<bool>& field);
    AnalyticsEvent& Set(const Field<std::string>& field);
    AnalyticsEvent& Set(const Field<CustomVariables>& field);
    AnalyticsEvent& SetContext(const Context& context);

    size_t SinkCount() const { return m_sinks.size(); }

private:
    template <class T>
    AnalyticsEvent& SetOnAll(const Field<T>& field);

    int m_defaultSet = 1;  // 1 until the first sink is added
    std::vector<boost::shared_ptr<Sink>> m_sinks;
};

}  // namespace analytics
}  // namespace hcq
