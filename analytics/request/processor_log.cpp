/*
 * Builds the log source on the first call and returns it thereafter.
 */
#include "analytics/request/processor_log.h"

namespace hcq {
namespace analytics {

hcy::log::LogSource& ProcessorLog() {
    static hcy::log::LogSource source("AnalyticsEventProcessor", 2, 0);
    return source;
}

}  // namespace analytics
}  // namespace hcq
