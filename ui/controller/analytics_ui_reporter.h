// The user interface's reports sent through analytics: the landing and
// install steps, the error screen's impression and help-link click-through,
// the exit page view with the UI state it happened in, the run's stop
// report, and one benchmark per UI state. The program's controller gets
// one (app/main.cpp); the reports go through the analytics manager's
// static operations, so they send nothing while no manager exists (before
// the Bootstrap makes it, or in a run without analytics) and never wait
// for the network.
#pragma once

#include "ui/controller/ui_reporter.h"

namespace Bootstrapper {

class AnalyticsUiReporter : public UiReporter {
public:
    void ReportInstall(const std::string& step, const std::string& page, int32_t retailAgentBuild,
                       int32_t betaAgentBuild) override;
    void ReportError(ErrorType type, const std::string& code, const std::string& information) override;
    void ReportExit(const std::string& uiState) override;
    void Stop() override;
    // Times the state from now until the benchmark is destroyed.
    std::unique_ptr<Benchmark> StartBenchmark(const std::string& name) override;
};

}  // namespace Bootstrapper
