// The log source "Analytics" of the manager, the events and the sinks.
#pragma once

#include "log/log_source.h"

namespace hcq {
namespace analytics {

hcy::log::LogSource& AnalyticsLog();

}  // namespace analytics
}  // namespace hcq
