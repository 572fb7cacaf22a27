/*
 * Gives analytics code one shared log source, built on first use.
 */
#include "analytics/event/analytics_log.h"

namespace hcq {
namespace analytics {

hcy::log::LogSource& AnalyticsLog() {
    static hcy::log::LogSource source("Analytics", 2, 0);
    return source;
}

}  // namespace analytics
}  // namespace hcq
