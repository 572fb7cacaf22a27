#include "analytics/event/analytics.h"

#include "analytics/event/analytics_log.h"
#include "log/log_statement.h"

#include <atomic>
#include <cstdlib>

namespace hcq {
namespace analytics {

namespace {
// Written only by the manager's constructor and destructor; atomic so that
// the reporting threads read it cleanly.
std::atomic<Analytics*> g_current{nullptr};
}  // namespace

Analytics::Analytics(RequestProcessor* processor, SinkRegistry* factories, const Options& options)
    : m_processor(processor), m_factories(factories), m_options(options) {
    Analytics* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this)) {
        HCY_LOG(AnalyticsLog(), hcy::log::LEVEL_FATAL) << "An Analytics instance already exists";
        std::abort();
    }
}

Analytics::~Analytics() {
    Analytics* expected = this;
    g_current.compare_exchange_strong(expected, nullptr);
}

Analytics* Analytics::Current() { return g_current.load(std::memory_order_acquire); }

}  // namespace analytics
}  // namespace hcq
