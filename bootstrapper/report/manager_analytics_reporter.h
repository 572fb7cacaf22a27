// The analytics reporter of a real run: forwards to the process-wide
// analytics manager (which sends nothing while no manager exists) and
// times each span with the analytics module's scoped benchmark.
#pragma once

#include "bootstrapper/report/analytics_reporter.h"

namespace Bootstrapper {

class ManagerAnalyticsReporter : public AnalyticsReporter {
public:
    void SetBootstrapperState(const std::string& stateName) override;
    void ReportError(int32_t type, const std::string& message, const std::string& information) override;
    void ReportErrorCode(int32_t type, int32_t code, const std::string& information) override;
    void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) override;
    void ReportInstall(const std::string& step, const std::string& page, int32_t retailAgentBuild,
                       int32_t betaAgentBuild) override;
    std::unique_ptr<BenchmarkScope> StartBenchmark(const std::string& name) override;
};

}  // namespace Bootstrapper
