// The log source "AnalyticsEventProcessor" of the analytics worker.
#pragma once

#include "log/log_source.h"

namespace hcq {
namespace analytics {

hcy::log::LogSource& ProcessorLog();

}  // namespace analytics
}  // namespace hcq
