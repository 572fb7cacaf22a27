// What the bootstrapper core tells analytics: the state that later error
// reports carry, invisible error reports (by message or by error code), the self-patch report and one
// timed benchmark per name. ManagerAnalyticsReporter forwards to the
// analytics module; the state machine and the patch-service client hold
// this interface so that tests can see what they report. No call waits for
// the network or fails towards the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

// The kind of error report the bootstrapper core sends: "bootstrapper
// error-invisible".
constexpr int32_t kInvisibleErrorReport = 2;

// Times one span from its making to its deletion, which queues the report.
class BenchmarkScope {
public:
    virtual ~BenchmarkScope() = default;
};

class AnalyticsReporter {
public:
    virtual ~AnalyticsReporter() = default;

    virtual void SetBootstrapperState(const std::string& stateName) = 0;
    // Nothing is sent for an empty message.
    virtual void ReportError(int32_t type, const std::string& message, const std::string& information) = 0;
    // An error report whose message is the error-code text of the
    // bootstrapper error `code`, without ReportError's log line.
    virtual void ReportErrorCode(int32_t type, int32_t code, const std::string& information) = 0;
    virtual void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) = 0;
    // An install step; agent builds of -1 are unknown.
    virtual void ReportInstall(const std::string& step, const std::string& page, int32_t retailAgentBuild,
                               int32_t betaAgentBuild) = 0;
    virtual std::unique_ptr<BenchmarkScope> StartBenchmark(const std::string& name) = 0;
};

// Reports nothing: for runs without analytics and for tests that do not
// look at reports.
class NullAnalyticsReporter : public AnalyticsReporter {
public:
    void SetBootstrapperState(const std::string&) override {}
    void ReportError(int32_t, const std::string&, const std::string&) override {}
    void ReportErrorCode(int32_t, int32_t, const std::string&) override {}
    void ReportSelfPatch(const std::string&, int32_t) override {}
    void ReportInstall(const std::string&, const std::string&, int32_t, int32_t) override {}
    std::unique_ptr<BenchmarkScope> StartBenchmark(const std::string&) override {
        return std::make_unique<BenchmarkScope>();
    }
};

}  // namespace Bootstrapper
