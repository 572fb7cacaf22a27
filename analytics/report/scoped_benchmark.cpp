#include "analytics/report/scoped_benchmark.h"

#include "analytics/manager/analytics_manager.h"

namespace Bootstrapper {
namespace Analytics {

ScopedBenchmark::ScopedBenchmark(const std::string& name) : m_name(name) {
    hcq::analytics::AnalyticsManager::StartBenchmark(m_name);
}

ScopedBenchmark::~ScopedBenchmark() {
    // A failing report must not escape a destructor; the timing is gone either way.
    try {
        hcq::analytics::AnalyticsManager::StopBenchmark(m_name);
    } catch (...) {
    }
}

void ScopedBenchmark::Cancel() { hcq::analytics::AnalyticsManager::CancelBenchmark(m_name); }

}  // namespace Analytics
}  // namespace Bootstrapper
