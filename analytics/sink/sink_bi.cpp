/*
 * Passes a report on to the message sink that SetType creates. Options must be set before SetType,
 * which hands them over once, and fields and context after it, since they are dropped while there
 * is no inner sink.
 */
#include "analytics/sink/sink_bi.h"

#include "platform/settings.h"

namespace hcq {
namespace analytics {

SinkBI::SinkBI(boost::shared_ptr<SinkRegistry> messageSinks) : m_messageSinks(std::move(messageSinks)) {}

void SinkBI::SetType(const std::string& name) {
    // A second call replaces the inner sink, and the values already set go with it.
    m_inner = m_messageSinks ? m_messageSinks->Create(name) : boost::shared_ptr<Sink>();
    if (m_inner) m_inner->SetOptions(m_options);
}

void SinkBI::SetContext(const Context& context) {
    if (m_inner) m_inner->SetContext(context);
}

void SinkBI::Dispatch(RequestProcessor* processor) {
    if (m_options.enabled && m_inner) m_inner->Dispatch(processor);
}

std::string ReadIntakeUrl() {
    std::string path = Platform::GetSetting("ReportIntakePath");
    // Makes the path start with a slash: "v1" becomes "/v1" and an empty path "/".
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    return "http://" + Platform::GetSetting("ReportIntakeHost") + ":" + Platform::GetSetting("ReportIntakePort") +
           path;
}

}  // namespace analytics
}  // namespace hcq
