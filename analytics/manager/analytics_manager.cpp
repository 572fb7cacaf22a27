/*
 * Builds the analytics objects in order of dependence and takes them down in reverse. The
 * registries and the processor come first because Analytics holds bare pointers to the processor
 * and the factories; the two Initialize methods then register the factories that events call.
 */
#include "analytics/manager/analytics_manager.h"

#include "analytics/event/analytics.h"
#include "analytics/request/event_processor.h"
#include "analytics/sink/pixel_settings.h"
#include "analytics/sink/protobuf_sink.h"
#include "analytics/sink/sink_bi.h"
#include "analytics/sink/sink_ga.h"

#include <boost/make_shared.hpp>

namespace hcq {
namespace analytics {

AnalyticsManager::AnalyticsManager() : AnalyticsManager(TransferLimits{}) {}

AnalyticsManager::AnalyticsManager(const TransferLimits& limits)
    : m_factories(std::make_unique<SinkRegistry>()),
      m_messageSinks(boost::make_shared<SinkRegistry>()),
      m_processor(std::make_unique<AnalyticsEventProcessor>(limits)),
      m_analytics(std::make_unique<Analytics>(m_processor.get(), m_factories.get(), Options{})) {
    InitializeGA();
    InitializeBI();
}

AnalyticsManager::~AnalyticsManager() {
    m_analytics.reset();
    m_processor.reset();
    m_messageSinks.reset();
    m_factories.reset();
}

void AnalyticsManager::InitializeGA() {
    const PixelSettings settings = ReadPixelSettings();
    // The settings are read once and captured by value, so every pixel sink is made from the same
    // ones.
    m_factories->Register("GA", [settings] { return boost::shared_ptr<Sink>(boost::make_shared<SinkGA>(settings)); });
}

void AnalyticsManager::InitializeBI() {
    InitializeProtobufSinkRegistry(ReadIntakeUrl(), m_messageSinks);
    // The factory captures its own shared pointer, so the message sinks live until m_factories is
    // released, even though m_messageSinks is reset earlier.
    boost::shared_ptr<SinkRegistry> messageSinks = m_messageSinks;
    m_factories->Register("BI",
                          [messageSinks] { return boost::shared_ptr<Sink>(boost::make_shared<SinkBI>(messageSinks)); });
}

}  // namespace analytics
}  // namespace hcq
