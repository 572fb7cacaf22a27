// The static report operations of AnalyticsManager: each builds one event on
// the calling thread with the sinks, message type and fields of its report.
#include "analytics/event/analytics_event.h"
#include "analytics/manager/analytics_manager.h"
#include "analytics/report/build_constants.h"
#include "analytics/report/report_clock.h"
#include "analytics/report/report_services.h"
#include "analytics/report/report_state.h"
#include "analytics/report/session_text.h"
#include "core/hash/hash_fnv.h"
#include "log/log_source.h"
#include "log/log_statement.h"


namespace hcq {
namespace analytics {

namespace {

using Text = Field<std::string>;
using Int = Field<int32_t>;
using Flag = Field<bool>;

CustomVariables VersionVariable() { return {CustomVariable{3, "BootstrapperVersion", 2, ProgramVersionText()}}; }

// What every report attaches after its own fields.
void AttachCommon(AnalyticsEvent& event, const Context& context) {
    event.SetContext(context);
    event.Set(Field<uint64_t>{"timestamp", ReportTimestamp()});
    event.Set(Field<CustomVariables>{"custom_variables", VersionVariable()});
}

// The error report; the caller holds the state's mutex until it returns, so
// the event is dispatched under it.
void SendErrorLocked(ReportState& state, ErrorType type, const std::string& message, const std::string& info) {
    // One text serves two fields, category and error_type. In the same way message goes out as
    // action and error_message, and info as label and context.
    const std::string typeText = ErrorTypeText(type);
    AnalyticsEvent event;
    event.SetSinkType("GA").SetSinkType("BI").SetType("BootstrapperError");
    event.Set(Text{"category", typeText});
    event.Set(Text{"action", message});
    event.Set(Text{"label", info});
    // The step last stored by a session, install or self-patch report, or "Unknown" before the
    // first.
    event.Set(Text{"step", state.step});
    event.Set(Text{"error_type", typeText});
    event.Set(Text{"error_message", message});
    event.Set(Text{"context", info});
    event.Set(Int{"bootstrapper_version", ProgramBuildNumber()});
    event.Set(Text{"bootstrapper_state", state.bootstrapperState});
    AttachCommon(event, state.context);
}

// Shared by both numbered error reports, which look up codeText before the state's mutex is taken.
// An empty text, as when the service is not installed, sends nothing.
void SendErrorByCode(ErrorType type, const std::string& codeText, const std::string& info) {
    if (codeText.empty()) return;
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    SendErrorLocked(state, type, codeText, info);
}

// Locks the state itself, so the caller must not hold the mutex: std::mutex is not recursive.
void SetStep(const std::string& step) {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.step = step;
}

}  // namespace

// Fills the context first, then the session, then the game uid and setup flag, and sends the start
// report last, because ReportSession copies the context it sends from the state.
void AnalyticsManager::Start(const std::string& locale, const std::string& session, bool igrMode, bool setup,
                             const std::string& gameUid) {
    const ReportServices services = GetReportServices();
    const std::string region = services.regionForLocale ? services.regionForLocale(locale) : std::string();
    ReportState& state = GetReportState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.context.screen_width = 0;
        state.context.screen_height = 0;
        // Hashed once and kept for later calls. The input is a fixed text, so a Start after
        // ResetLocked arrives at the same seed.
        if (!state.rngseed) state.rngseed = Valdrex::Hash::FNV1a64("seedBase");
        state.context.rngseed = *state.rngseed;
        // Stands until SetSessionId below stores the parsed number; an event that another thread
        // builds in between carries the unset value.
        state.context.session_id = kUnsetSessionId;
        state.context.version = ProgramVersionText();
        state.context.locale = locale;
        state.context.region = region;
    }
    // Must stay outside the blocks on either side, since it locks the same mutex.
    SetSessionId(session, igrMode);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.gameUid = gameUid;
        state.setup = setup;
    }
    ReportSession(setup, igrMode, setup ? "setup-start" : "launcher-start", gameUid, locale);
}

void AnalyticsManager::SetSessionId(const std::string& session, bool igrMode) {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.context.session_id = ParseSessionText(session);
    state.context.igr_mode = igrMode;
}

void AnalyticsManager::SetBootstrapperState(const std::string& text) {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.bootstrapperState = text;
}

// Start and Stop both go through here. The igrMode, gameUid and locale fields come from the
// arguments, while the context, with its own locale and igr_mode, is copied from the state.
void AnalyticsManager::ReportSession(bool /*setup*/, bool igrMode, const std::string& step,
                                     const std::string& gameUid, const std::string& locale) {
    Context context;
    {
        ReportState& state = GetReportState();
        std::lock_guard<std::mutex> lock(state.mutex);
        context = state.context;
    }
    const ReportServices services = GetReportServices();
    const std::string uuid = services.userUuid ? services.userUuid() : std::string();
    {
        AnalyticsEvent event;
        event.SetSinkType("GA").SetSinkType("BI").SetType("BootstrapperSession");
        event.Set(Text{"pageview", "/" + step + "/"});
        event.Set(Text{"step", step});
        event.Set(Text{"uuid", uuid});
        event.Set(Text{"game_uid", gameUid});
        event.Set(Text{"game_locale", locale});
        event.Set(Int{"bootstrapper_version", ProgramBuildNumber()});
        event.Set(Flag{"is_igr_mode", igrMode});
        AttachCommon(event, context);
    }
    // From here on error reports carry this step; one made while the event was being built still
    // has the previous step.
    SetStep(step);
}

// Repeats the values that Start stored, so the stop report matches the start report. They are
// copied out first because ReportSession takes the mutex itself.
void AnalyticsManager::Stop() {
    bool setup = true;
    bool igrMode = false;
    std::string gameUid;
    std::string locale;
    {
        ReportState& state = GetReportState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Still true when Start never ran, which makes the report "setup-stop" with the game uid
        // "Unknown".
        setup = state.setup;
        igrMode = state.context.igr_mode;
        gameUid = state.gameUid;
        locale = state.context.locale;
    }
    ReportSession(setup, igrMode, setup ? "setup-stop" : "launcher-stop", gameUid, locale);
}

// Goes to "GA" alone and sets no message type; the details of the exit are packed into the page
// view. The current step stays as it is.
void AnalyticsManager::ReportExit(const std::string& reason) {
    Context context;
    std::string gameUid;
    bool setup = true;
    {
        ReportState& state = GetReportState();
        std::lock_guard<std::mutex> lock(state.mutex);
        context = state.context;
        gameUid = state.gameUid;
        setup = state.setup;
    }
    AnalyticsEvent event;
    event.SetSinkType("GA");
    // For the reason "close", game uid "abc", locale "enUS" and no setup this gives
    // "/exit/close/abc_enUS_launcher/".
    event.Set(Text{"pageview", "/exit/" + reason + "/" + gameUid + "_" + context.locale + "_" +
                                   (setup ? "setup" : "launcher") + "/"});
    AttachCommon(event, context);
}

// The page goes out as given, with no slashes added; the step is sent and then stored for later
// error reports.
void AnalyticsManager::ReportInstall(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                                     int32_t betaAgentVersion) {
    Context context;
    bool setup = true;
    {
        ReportState& state = GetReportState();
        std::lock_guard<std::mutex> lock(state.mutex);
        context = state.context;
        setup = state.setup;
    }
    {
        AnalyticsEvent event;
        event.SetSinkType("GA").SetSinkType("BI").SetType("BootstrapperInstallReport");
        event.Set(Text{"pageview", page});
        event.Set(Text{"step", step});
        event.Set(Int{"retail_agent_version", retailAgentVersion});
        event.Set(Int{"beta_agent_version", betaAgentVersion});
        event.Set(Flag{"is_bootstapper_setup", setup});
        AttachCommon(event, context);
    }
    SetStep(step);
}

// The event has no step field of its own; the fixed step stored at the end shows up in later error
// reports.
void AnalyticsManager::ReportSelfPatch(const std::string& manifestUrl, int32_t newVersion) {
    Context context;
    {
        ReportState& state = GetReportState();
        std::lock_guard<std::mutex> lock(state.mutex);
        context = state.context;
    }
    {
        AnalyticsEvent event;
        event.SetSinkType("GA").SetSinkType("BI").SetType("BootstrapperSelfPatch");
        event.Set(Text{"pageview", "/selfupdate/"});
        event.Set(Text{"mfil_url", manifestUrl});
        event.Set(Int{"new_version", newVersion});
        event.Set(Int{"old_version", ProgramBuildNumber()});
        AttachCommon(event, context);
    }
    SetStep("selfupdate");
}

// Logs before the test for an empty message, so a call that sends nothing still leaves a line in
// the log.
void AnalyticsManager::ReportError(ErrorType type, const std::string& message, const std::string& additionalInfo) {
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
        << "Reporting error string: " << message << " additionalInfo: " << additionalInfo;
    if (message.empty()) return;
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    SendErrorLocked(state, type, message, additionalInfo);
}

// The lookup runs on a copy of the services with no lock held; SendErrorByCode then locks the
// state.
void AnalyticsManager::ReportErrorCode(ErrorType type, int32_t bootstrapperError, const std::string& additionalInfo) {
    const ReportServices services = GetReportServices();
    SendErrorByCode(type, services.bootstrapperErrorCode ? services.bootstrapperErrorCode(bootstrapperError) : "",
                    additionalInfo);
}

void AnalyticsManager::ReportAgentErrorCode(ErrorType type, int32_t agentError, const std::string& additionalInfo) {
    const ReportServices services = GetReportServices();
    SendErrorByCode(type, services.agentErrorCode ? services.agentErrorCode(agentError) : "", additionalInfo);
}

// An existing entry is kept, so a second start under a running name changes nothing: starts at 100
// and 300 and a stop at 500 report 400 ms.
void AnalyticsManager::StartBenchmark(const std::string& name) {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.benchmarks.emplace(name, BenchmarkTick());
}

void AnalyticsManager::StopBenchmark(const std::string& name) {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.benchmarks.find(name);
    if (it == state.benchmarks.end()) return;
    // Copied before the erase, which makes the iterator invalid. A start tick of 4294967290 and a
    // stop tick of 5 give a duration of 11.
    const uint32_t start = static_cast<uint32_t>(it->second);
    state.benchmarks.erase(it);
    // Modulo 2^32, so a wrap of the 32-bit tick between start and stop still
    // gives the elapsed time.
    const uint64_t duration = static_cast<uint32_t>(BenchmarkTick() - start);
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_DEBUG) << "Benchmark " << name << ": " << duration << "ms";

    // Declared after the lock and so destroyed before it is released: the whole report runs under
    // the mutex, and nothing called on the way may lock the state.
    AnalyticsEvent event;
    event.SetSinkType("BI").SetType("BootstrapperBenchmark");
    event.Set(Flag{"is_bootstrapper_setup", state.setup});
    event.Set(Text{"name", name});
    event.Set(Field<uint64_t>{"duration", duration});
    AttachCommon(event, state.context);
}

// Erasing a name that is not running does nothing. A later StopBenchmark finds no entry, which is
// how a cancelled ScopedBenchmark stays silent.
void AnalyticsManager::CancelBenchmark(const std::string& name) {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.benchmarks.erase(name);
}

void AnalyticsManager::ClearBenchmarks() {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.benchmarks.clear();
}

// Resets the report state alone; installed services and clocks stay until their own setters
// replace them.
void AnalyticsManager::ResetForTesting() {
    ReportState& state = GetReportState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.ResetLocked();
}

}  // namespace analytics
}  // namespace hcq
