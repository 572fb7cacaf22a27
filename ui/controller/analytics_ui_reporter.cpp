/*
 * Passes the UI's reports on to the analytics manager's static functions and keeps no state of its
 * own. For a benchmark it hands out an object whose lifetime is the measured span.
 */
#include "ui/controller/analytics_ui_reporter.h"

#include "analytics/manager/analytics_manager.h"
#include "analytics/report/scoped_benchmark.h"

namespace Bootstrapper {
namespace {

// Wraps the scoped benchmark in the reporter's interface, so its holder stops the timing by
// destroying it and needs no analytics header.
class TimedState : public UiReporter::Benchmark {
public:
    explicit TimedState(const std::string& name) : m_benchmark(name) {}

private:
    Analytics::ScopedBenchmark m_benchmark;
};

}  // namespace

void AnalyticsUiReporter::ReportInstall(const std::string& step, const std::string& page, int32_t retailAgentBuild,
                                        int32_t betaAgentBuild) {
    hcq::analytics::AnalyticsManager::ReportInstall(step, page, retailAgentBuild, betaAgentBuild);
}

void AnalyticsUiReporter::ReportError(ErrorType type, const std::string& code, const std::string& information) {
    // Anything that is not a click-through is sent as an impression.
    hcq::analytics::AnalyticsManager::ReportError(
        type == kErrorClickThrough ? hcq::analytics::ERROR_TYPE_CLICK_THROUGH : hcq::analytics::ERROR_TYPE_IMPRESSION,
        code, information);
}

void AnalyticsUiReporter::ReportExit(const std::string& uiState) { hcq::analytics::AnalyticsManager::ReportExit(uiState); }

void AnalyticsUiReporter::Stop() { hcq::analytics::AnalyticsManager::Stop(); }

std::unique_ptr<UiReporter::Benchmark> AnalyticsUiReporter::StartBenchmark(const std::string& name) {
    return std::make_unique<TimedState>(name);
}

}  // namespace Bootstrapper
