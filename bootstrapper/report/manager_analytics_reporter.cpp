/*
 * Passes every report straight on to static calls of the analytics manager and keeps no state of
 * its own; only a benchmark creates an object, whose lifetime is the measured span.
 */
#include "bootstrapper/report/manager_analytics_reporter.h"

#include "analytics/manager/analytics_manager.h"
#include "analytics/report/scoped_benchmark.h"

namespace Bootstrapper {
namespace {

// Lets a holder of the plain BenchmarkScope pointer end the span: the virtual destructor of the
// base destroys benchmark_ too.
class ManagerBenchmark : public BenchmarkScope {
public:
    explicit ManagerBenchmark(const std::string& name) : benchmark_(name) {}

private:
    Analytics::ScopedBenchmark benchmark_;
};

}  // namespace

void ManagerAnalyticsReporter::SetBootstrapperState(const std::string& stateName) {
    hcq::analytics::AnalyticsManager::SetBootstrapperState(stateName);
}

void ManagerAnalyticsReporter::ReportError(int32_t type, const std::string& message, const std::string& information) {
    // The cast checks no range, so the caller must pass a number that ErrorType defines, such as
    // kInvisibleErrorReport.
    hcq::analytics::AnalyticsManager::ReportError(static_cast<hcq::analytics::ErrorType>(type), message, information);
}

void ManagerAnalyticsReporter::ReportErrorCode(int32_t type, int32_t code, const std::string& information) {
    hcq::analytics::AnalyticsManager::ReportErrorCode(static_cast<hcq::analytics::ErrorType>(type), code, information);
}

void ManagerAnalyticsReporter::ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) {
    hcq::analytics::AnalyticsManager::ReportSelfPatch(manifestUrl, newBuild);
}

void ManagerAnalyticsReporter::ReportInstall(const std::string& step, const std::string& page,
                                             int32_t retailAgentBuild, int32_t betaAgentBuild) {
    hcq::analytics::AnalyticsManager::ReportInstall(step, page, retailAgentBuild, betaAgentBuild);
}

std::unique_ptr<BenchmarkScope> ManagerAnalyticsReporter::StartBenchmark(const std::string& name) {
    // The caller owns the scope and must keep it: a discarded result ends the span at once.
    return std::make_unique<ManagerBenchmark>(name);
}

}  // namespace Bootstrapper
