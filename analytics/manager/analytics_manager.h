// The face of analytics. One manager exists per run, made by the bootstrap
// core and held by shared pointer: it owns the sink factories ("GA", the
// web-analytics pixel; "BI", the report intake), the intake's message sinks,
// the "Analytics" worker and the process-wide Analytics object. Releasing it
// ends the worker, which first sends what is queued (within the drain
// bound of its limits).
//
// The rest of the program reports only through the static operations below,
// from any thread. Each report is one event built on the caller's thread
// and queued for the worker; none waits for the network. They keep the
// run's context (session, locale, region, version) and the current step
// under one mutex. Without a manager, reports send nothing but still move
// the current step, and benchmarks still time and log.
#pragma once

#include "analytics/event/sink_registry.h"
#include "analytics/report/error_type.h"
#include "analytics/request/transfer_limits.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace hcq {
namespace analytics {

class Analytics;
class AnalyticsEventProcessor;

class AnalyticsManager {
public:
    // Reads the pixel and intake settings and starts the worker. When a
    // step throws, what was made is destroyed and the exception passes on.
    AnalyticsManager();
    explicit AnalyticsManager(const TransferLimits& limits);
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    // Fills the context (version, locale and its region, session) and sends
    // the session report "setup-start" or "launcher-start".
    static void Start(const std::string& locale, const std::string& session, bool igrMode, bool setup,
                      const std::string& gameUid);
    // Reads the text as an unsigned decimal number after leading blanks; a
    // text without one, or a number above 64 bits, gives all ones.
    static void SetSessionId(const std::string& session, bool igrMode);
    // The state text that later error reports carry.
    static void SetBootstrapperState(const std::string& state);
    static void ReportSession(bool setup, bool igrMode, const std::string& step, const std::string& gameUid,
                              const std::string& locale);
    // The session report "setup-stop" or "launcher-stop".
    static void Stop();
    // The page view "/exit/<reason>/<game uid>_<locale>_<setup|launcher>/".
    static void ReportExit(const std::string& reason);
    // Agent versions of -1 are not available and stay out of the message.
    static void ReportInstall(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                              int32_t betaAgentVersion);
    static void ReportSelfPatch(const std::string& manifestUrl, int32_t newVersion);
    // Logs the error, then reports it; an empty message is not reported.
    static void ReportError(ErrorType type, const std::string& message, const std::string& additionalInfo);
    // The message is the error-code text of the number.
    static void ReportErrorCode(ErrorType type, int32_t bootstrapperError, const std::string& additionalInfo);
    static void ReportAgentErrorCode(ErrorType type, int32_t agentError, const std::string& additionalInfo);
    // A name already timed keeps its first start.
    static void StartBenchmark(const std::string& name);
    // Logs and reports the milliseconds since the start; nothing for a name
    // that is not timed.
    static void StopBenchmark(const std::string& name);
    static void CancelBenchmark(const std::string& name);
    static void ClearBenchmarks();

    // Back to the state before the first report (context, step, game uid,
    // bootstrapper state, setup flag, benchmarks).
    static void ResetForTesting();

private:
    void InitializeGA();
    void InitializeBI();

    // Destroyed from the bottom up: the Analytics object first, so that
    // later events do nothing, then the worker, then the registries.
    std::unique_ptr<SinkRegistry> m_factories;
    boost::shared_ptr<SinkRegistry> m_messageSinks;
    std::unique_ptr<AnalyticsEventProcessor> m_processor;
    std::unique_ptr<Analytics> m_analytics;
};

}  // namespace analytics
}  // namespace hcq
