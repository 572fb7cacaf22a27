/*
 * Gathers the sinks of one report, passes each value on to them and dispatches them in the
 * destructor. A value reaches only the sinks held at the time of the call, so the sinks must be
 * chosen before the type, fields and context are set. The current Analytics is looked up afresh
 * wherever it is needed, for the factories, the options or the request processor.
 */
#include "analytics/event/analytics_event.h"

#include "analytics/event/analytics.h"
#include "analytics/event/analytics_log.h"
#include "analytics/event/sink_registry.h"
#include "log/log_statement.h"

namespace hcq {
namespace analytics {

AnalyticsEvent::AnalyticsEvent() {
    Analytics* current = Analytics::Current();
    if (current == nullptr) return;
    for (const auto& [name, factory] : current->Factories()->All()) {
        (void)name;
        // The order follows the registry's hash map, so nothing may rely on which default sink
        // comes first.
        m_sinks.push_back(factory());
    }
}

AnalyticsEvent::~AnalyticsEvent() {
    // If the Analytics has gone since the event began, the sinks are released without being
    // dispatched, as there is no processor to give them.
    if (Analytics* current = Analytics::Current()) {
        for (const auto& sink : m_sinks) sink->Dispatch(current->Processor());
    }
}

AnalyticsEvent& AnalyticsEvent::SetSinkType(const std::string& name) {
    Analytics* current = Analytics::Current();
    if (current == nullptr) return *this;
    // Checked first because Create returns null for an unknown name and AddSink dereferences what
    // it is given.
    if (!current->Factories()->Contains(name)) {
        HCY_LOG(AnalyticsLog(), hcy::log::LEVEL_ERROR)
            << "Unable to set sink type on logger, sink type unknown. type=" << name;
        return *this;
    }
    AddSink(current->Factories()->Create(name));
    return *this;
}

// The sink must not be null when an Analytics is current. With GA and BI registered, a first
// SetSinkType for BI dispatches and drops the two default sinks and leaves one BI sink; a
// following call for GA finds m_defaultSet at 0 and simply makes it two.
void AnalyticsEvent::AddSink(const boost::shared_ptr<Sink>& sink) {
    Analytics* current = Analytics::Current();
    if (m_defaultSet == 1) {
        // The default set has had nothing that it could send; dispatching it
        // keeps the rule that every sink an event made is dispatched.
        if (current != nullptr) {
            for (const auto& old : m_sinks) old->Dispatch(current->Processor());
        }
        m_sinks.clear();
        m_defaultSet = 0;
    }
    if (current != nullptr) sink->SetOptions(current->GetOptions());
    m_sinks.push_back(sink);
}

// Shared body of the Set overloads; the field's type T selects the matching Sink::Set.
template <class T>
AnalyticsEvent& AnalyticsEvent::SetOnAll(const Field<T>& field) {
    for (const auto& sink : m_sinks) sink->Set(field);
    return *this;
}

AnalyticsEvent& AnalyticsEvent::SetType(const std::string& messageName) {
    for (const auto& sink : m_sinks) sink->SetType(messageName);
    return *this;
}

AnalyticsEvent& AnalyticsEvent::Set(const Field<int32_t>& field) { return SetOnAll(field); }
AnalyticsEvent& AnalyticsEvent::Set(const Field<uint64_t>& field) { return SetOnAll(field); }
AnalyticsEvent& AnalyticsEvent::Set(const Field<bool>& field) { return SetOnAll(field); }
AnalyticsEvent& AnalyticsEvent::Set(const Field<std::string>& field) { return SetOnAll(field); }
AnalyticsEvent& AnalyticsEvent::Set(const Field<CustomVariables>& field) { return SetOnAll(field); }

AnalyticsEvent& AnalyticsEvent::SetContext(const Context& context) {
    for (const auto& sink : m_sinks) sink->SetContext(context);
    return *this;
}

}  // namespace analytics
}  // namespace hcq
