/*
 * Carries out the bootstrapper's requests to the local agent. A typical call resets a tracking
 * record, asks the agent client for something, then waits in short steps and judges copies of the
 * record until they show an end, an error or the user's quit. The listener callbacks near the end
 * supply the other half: they match a uid to the client or the agent update, change that record
 * and wake the waiter. StartAgent has to come first because it creates m_agent; without it,
 * requests return early or throw. InstallClient also creates m_context, which the form setters and
 * ClientArguments consult and which lives until StopAgentClient.
 */
#include "bootstrapper/agent/agent_manager.h"

#include "agent/common/agent_errors.h"
#include "agent/common/platform_uid.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/operation/install_operation.h"
#include "agent/payload/install_progress.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/locale/locale_region.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/product/personality.h"
#include "core/string/string_compare.h"
#include "core/time/time.h"
#include "core/util/run_control.h"
#include "json/typed_access.h"
#include "json/writer.h"
#include "log/log_statement.h"
#include "platform/path_text.h"

#include <cstdio>

namespace Bootstrapper {
namespace {

// Built on first use; C++ makes that initialisation thread-safe, which matters because both the
// Bootstrapper thread and the agent's callbacks log through it.
hcy::log::LogSource& Source() {
    static hcy::log::LogSource source("BSAgentManager", 1, 0);
    return source;
}

#define BS_LOG(level) HCY_LOG(Source(), hcy::log::level)

// Time limits are checked between steps, so a wait can pass its bound by about one step.
constexpr uint32_t kStepMs = 100;
// 15 seconds: how long one impediment code may stand before CheckImpediment throws it.
constexpr uint64_t kImpedimentNs = 15000000000ull;
// 5 seconds between the repeated hand-overs of the install form's answers while nothing else
// happens.
constexpr uint64_t kRefreshNs = 5000000000ull;

// One step of a wait for the agent: true when `event` came. The
// controller's quit ends the step at once (setting it wakes every wait).
bool WaitStep(UiController& controller, Valdrex::Lock::Event& event) {
    return Valdrex::RunControl::WaitForEvent(event, kStepMs, [&controller] { return controller.IsQuitRequested(); }) ==
           Valdrex::RunControl::WaitEnd::kDone;
}

bool SameNoCase(const std::string& a, const std::string& b) {
    return Valdrex::String::EqualsNoCaseNullSafe(a.c_str(), b.c_str());
}

// Codes 800 to 810, both ends included, may pass by themselves. CheckImpediment gives them time,
// while it throws any other non-zero code at once.
bool IsImpediment(int32_t code) { return code >= 800 && code <= 810; }

// The value with trailing blanks, tabs and backslashes removed.
std::string AddArgument(const std::string& prefix, std::string value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\\')) value.pop_back();
    return prefix + value;
}

}  // namespace

// Both events are created here because callbacks may signal them as soon as StartAgent has added
// this object as a listener.
AgentManager::AgentManager(boost::shared_ptr<LaunchManager> launchManager, boost::shared_ptr<Locator> locator)
    : m_clientUid(Agent::GetPlatformUid()),
      m_launchManager(std::move(launchManager)),
      m_locator(std::move(locator)),
      m_clock([] { return Valdrex::Time::NowNanoseconds(); }) {
    Valdrex::Lock::CreateEvent(m_client.event);
    Valdrex::Lock::CreateEvent(m_agentUpdate.event);
}

// The agent client is stopped before the events are closed, because its callbacks signal them.
AgentManager::~AgentManager() {
    StopAgentClient();
    Valdrex::Lock::CloseEvent(m_client.event);
    Valdrex::Lock::CloseEvent(m_agentUpdate.event);
}

// The context is unregistered while it and the agent client both still exist. A second call finds
// both pointers empty and does nothing, so a derived destructor can call this ahead of the base
// destructor.
void AgentManager::StopAgentClient() {
    if (m_agent) {
        m_agent->Stop();  // no callback comes after the policy thread ended
        if (m_context) m_agent->UnregisterInstallContext(m_context.get());
        m_agent.reset();
    }
    m_context.reset();  // after the policy thread, which may still call into it
}

// ---- records ----

AgentManager::Snapshot AgentManager::Read(AgentTrackingRecord& record) {
    // One hold of the mutex covers the whole copy, so code, details and flags belong to the same
    // moment. Callers judge the copy without keeping callbacks waiting.
    std::lock_guard<std::mutex> hold(m_recordMutex);
    Snapshot s;
    s.errorCode = record.errorCode;
    s.errorDetails = record.errorDetails;
    s.status = record.status;
    s.done = record.done;
    s.complete = record.complete;
    return s;
}

// Reset leaves the event alone, so a signal from earlier may still end the next wait. The waiting
// loops therefore go by the state they read again and not by the wake-up.
void AgentManager::ResetRecord(AgentTrackingRecord& record) {
    std::lock_guard<std::mutex> hold(m_recordMutex);
    record.Reset();
}

// The change is finished before the signal, so a woken waiter finds it, and the mutex is free
// again by then. The same mutex guards the progress values, which is why a change may write those
// instead of the record.
template <class Change>
void AgentManager::Update(AgentTrackingRecord& record, Change change) {
    {
        std::lock_guard<std::mutex> hold(m_recordMutex);
        change(record);
    }
    Valdrex::Lock::SignalEvent(record.event);
}

bool AgentManager::IsClientUid(const std::string& uid) const { return SameNoCase(uid, m_clientUid); }
bool AgentManager::IsAgentUpdateUid(const std::string& uid) const { return SameNoCase(uid, Agent::AgentUpdateUid()); }

// ---- agent ----

void AgentManager::StartAgent(int32_t transport, const std::string& sessionHash) {
    // Covers the creation of the client and the session and user strings read after the start.
    // GetAgentUserId takes the same mutex, so it can block until a running start is over.
    std::lock_guard<std::mutex> hold(m_startMutex);
    BS_LOG(LEVEL_DEBUG) << "Starting agent";
    // Client, server and listener are set up once; a later call goes straight to Start on the
    // existing client.
    if (!m_agent) {
        const std::string program =
            !m_locator->GetProcessPath().empty() ? m_locator->GetProcessPath() : m_locator->GetApplicationPath();
        Agent::Scoped<Agent::AgentServer> server(new Agent::AgentServer(
            program, m_locator->GetLocale(), "default", static_cast<Agent::TransportKind>(transport), sessionHash));
        // The agent is started from where the update handler installs it,
        // also when "--hcydir" or "--agentdir" moved that folder.
        server->Connection().SetAgentDirectory(m_locator->GetAgentDirectory());
        // Runs after the server has its agent directory and before the client takes the server
        // over, so a hook still acts ahead of the first start.
        if (m_serverHook) m_serverHook(*server);
        m_agent = std::make_unique<Agent::AgentManagerImpl>(server);
        // Added before Start, so callbacks made during the start already arrive here.
        m_agent->AddListener(this);
    }
    m_agent->Start();
    ResetRecord(m_agentUpdate);
    m_agentSession = m_agent->GetAgentSession();
    m_agentUserId = m_agent->GetAgentUserId();
}

std::string AgentManager::GetAgentUserId() {
    std::lock_guard<std::mutex> hold(m_startMutex);
    return m_agentUserId;
}

void AgentManager::ResetAgentUpdate() { ResetRecord(m_agentUpdate); }

void AgentManager::UpdateAgent(UiController& controller) {
    {
        // Cleared before the request goes out; a complete flag left from an earlier update would
        // end TrackProgress at once.
        std::lock_guard<std::mutex> hold(m_recordMutex);
        m_agentUpdateProgress = 0;
        m_agentUpdate.Reset();
    }
    if (!m_agent) throw AgentException(2, {});
    m_agent->UpdateAgent();
    TrackProgress(controller, ZONE_UPDATEAGENT, m_agentUpdate, true);
    if (auto* impl = dynamic_cast<Agent::AgentManagerImpl*>(m_agent.get())) impl->SetBetaOptIn(true);
}

// Returns both on completion and on the user's quit without saying which; a caller that cares has
// to ask the controller. Agent errors leave as exceptions from CheckImpediment.
void AgentManager::TrackProgress(UiController& controller, ProgressZone zone, AgentTrackingRecord& record,
                                 bool agentUpdate) {
    BS_LOG(LEVEL_DEBUG) << "Tracking agent progress for zone: " << GetProgressZoneName(zone);
    while (!controller.IsQuitRequested() && !Read(record).complete) {
        if (!WaitStep(controller, record.event)) continue;
        CheckImpediment(record);
        double progress = 0;
        {
            std::lock_guard<std::mutex> hold(m_recordMutex);
            // Copied under the lock and passed on after it, so the controller is not called while
            // the callbacks are shut out of the record.
            progress = agentUpdate ? m_agentUpdateProgress : m_clientProgress;
        }
        controller.SetProgress(zone, static_cast<float>(progress));
    }
}

// Lets an impediment stand for a while and throws other errors at once. If 801 is first seen at 10
// s, its code and time are stored; at 25 s it still passes, since exactly 15 s is not over the
// limit, and a check later than that throws 801. A change to 803 starts the count again.
void AgentManager::CheckImpediment(AgentTrackingRecord& record) {
    const Snapshot s = Read(record);
    const int32_t code = s.errorCode;
    if (!IsImpediment(code)) {
        // Judged on this one reading: a second one may already hold the
        // next error, an impediment that must not end the run.
        ThrowIfFailed(s);
        // Only code 0 gets this far, so a stored impediment has just gone away.
        if (m_impedimentCode != 0) {
            char seconds[32];
            // Two significant digits: 3.456 seconds is logged as 3.5.
            std::snprintf(seconds, sizeof seconds, "%.2g", static_cast<double>(Now() - m_impedimentSince) / 1e9);
            m_impedimentCode = 0;
            BS_LOG(LEVEL_WARNING) << "Agent update impedimente resolved in " << seconds << " seconds";
        }
        return;
    }
    if (code == m_impedimentCode) {
        if (Now() - m_impedimentSince > kImpedimentNs) {
            BS_LOG(LEVEL_ERROR) << "Impediment timeout error occurred while updating: " << code;
            throw AgentException(code, s.errorDetails);
        }
        return;
    }
    m_impedimentCode = code;
    m_impedimentSince = Now();
}

void AgentManager::ThrowIfFailed(AgentTrackingRecord& record) { ThrowIfFailed(Read(record)); }

// Makes no exception for impediments: any non-zero code throws. A caller that wants to sit out 800
// to 810 has to filter them first, as CheckImpediment does.
void AgentManager::ThrowIfFailed(const Snapshot& s) {
    if (s.errorCode == 0) return;
    BS_LOG(LEVEL_ERROR) << "Fatal error occurred while updating: " << s.errorCode;
    throw AgentException(s.errorCode, s.errorDetails);
}

// ---- client ----

Agent::Scoped<Agent::GameResource> AgentManager::ClientResource() {
    if (!m_agent) return Agent::Scoped<Agent::GameResource>();
    return m_agent->GetOrCreateGameResource(m_clientUid);
}

bool AgentManager::IsClientInstalled(UiController& controller) {
    const Agent::Scoped<Agent::GameResource> resource = ClientResource();
    if (!resource) return false;
    // An agent that never reports the client (its reply lost, or never
    // sent) must not hold the run until the user quits.
    uint64_t start = Now();
    while (!controller.IsQuitRequested()) {
        const Agent::Scoped<Agent::Operation> reg = resource->FindOperation(Agent::OPTYPE_REGISTER);
        const bool registering = reg && reg->state != Agent::OPSTATE_FINISHED;
        if (registering) start = Now();  // a registration has waits of its own
        // Data that arrives while a registration is still open is not taken as the answer; the
        // loop goes on until that operation has finished.
        if (resource->GetGameData()->IsReceived() && !registering) break;
        if (WaitStep(controller, m_client.event)) ThrowIfFailed(m_client);
        // The bound is in milliseconds and the clock in nanoseconds: the default 60000 becomes
        // 60,000,000,000. An open registration keeps moving the start, so only time without one
        // counts.
        if (!registering && Now() - start >= m_dataBoundMs * 1000000ull) {
            BS_LOG(LEVEL_ERROR) << "Agent did not report the client within " << m_dataBoundMs / 1000 << " seconds";
            throw AgentException(Agent::AGENT_ERROR_NOT_RESPONDING, {});
        }
    }
    return resource->GetGameData()->IsInstalled();
}

// No agent and no install operation both give false; an operation that exists counts as running in
// any state but OPSTATE_FINISHED. IsClientSessionRunning applies the same rule to the game
// session.
bool AgentManager::IsClientUpdateRunning() {
    const Agent::Scoped<Agent::GameResource> resource = ClientResource();
    if (!resource) return false;
    const Agent::Scoped<Agent::Operation> op = resource->FindOperation(Agent::OPTYPE_INSTALL);
    return op && op->state != Agent::OPSTATE_FINISHED;
}

bool AgentManager::IsClientSessionRunning() {
    const Agent::Scoped<Agent::GameResource> resource = ClientResource();
    if (!resource) return false;
    const Agent::Scoped<Agent::Operation> op = resource->FindOperation(Agent::OPTYPE_GAME_SESSION);
    return op && op->state != Agent::OPSTATE_FINISHED;
}

void AgentManager::UpdateClient(UiController& controller) {
    {
        std::lock_guard<std::mutex> hold(m_recordMutex);
        m_client.Reset();
        m_clientProgress = 0;
    }
    BS_LOG(LEVEL_DEBUG) << "Performing client update";
    if (!m_agent) throw AgentException(2, {});
    // Right after an install the agent's data may not show the client yet;
    // an update started then would wait for an install that never comes.
    const Agent::Scoped<Agent::GameResource> resource = ClientResource();
    // This wait reads the system time in milliseconds and not m_clock, so a clock set through
    // SetClock has no effect on it.
    const uint64_t start = Valdrex::Time::NowMilliseconds();
    while (!resource->GetGameData()->IsInstalled() && !controller.IsQuitRequested()) {
        if (Valdrex::Time::NowMilliseconds() - start >= m_dataBoundMs) {
            BS_LOG(LEVEL_WARNING) << "Client is not installed; nothing to update";
            // Giving up is not an error here, unlike in IsClientInstalled: the caller gets a
            // normal return and no install was requested.
            return;
        }
        if (WaitStep(controller, m_client.event)) ThrowIfFailed(m_client);
    }
    m_agent->StartInstall(m_clientUid, true);
    TrackProgress(controller, ZONE_UPDATECLIENT, m_client, false);
}

void AgentManager::RegisterClientAt(UiController& controller, const std::string& path) {
    ResetRecord(m_client);
    if (!m_agent) return;
    // The folder travels as a JSON object with one member, for example {"install_dir":
    // "/Games/Halcyra"}.
    json::Object object;
    JsonSet<std::string>(object, "install_dir", path);
    std::string instructions;
    json::Writer::Write(object, instructions);
    m_agent->RegisterGameWithInstructions(m_clientUid, instructions);
    while (!controller.IsQuitRequested()) {
        // OnOperationStatus sets done when the register operation stops. An error also ends this
        // loop but is not thrown; it stays in the client's record until it is cleared or reset.
        if (Read(m_client).done) break;
        if (WaitStep(controller, m_client.event) && Read(m_client).errorCode != 0) break;
    }
}

void AgentManager::RegisterClient(UiController& controller, const std::string& productName) {
    ResetRecord(m_client);
    if (!m_agent) return;
    m_agent->RegisterGame(productName, m_locator->GetPatchUrl(), "", "", "", m_clientUid);
    // Takes the waiting notice back on every way out of the loop, an exception included, since
    // status 1008 may have put it up.
    struct Waiting {
        UiController& controller;
        ~Waiting() { controller.SetWaitingForAgent(false); }
    } waiting{controller};
    while (!controller.IsQuitRequested()) {
        if (Read(m_client).done) break;
        if (!WaitStep(controller, m_client.event)) continue;
        const Snapshot s = Read(m_client);
        if (s.status == 1008) controller.SetWaitingForAgent(true);
        if (s.errorCode != 0) break;
    }
}

void AgentManager::InstallClient(UiController& controller, const std::string& patchUrl,
                                 const std::string& productName, const std::string& locale,
                                 const std::string& region, bool sharedInstall, const std::string& location) {
    {
        std::lock_guard<std::mutex> hold(m_recordMutex);
        m_client.Reset();
        m_clientProgress = 0;
    }
    // The context is released only in StopAgentClient, so a second install on the same driver is
    // refused with 2600.
    if (m_context) throw AgentException(2600, {});
    if (!m_agent) throw AgentException(2, {});
    m_context = std::make_unique<SimpleInstallContext>(m_agent.get(), &controller, m_clientUid, patchUrl,
                                                       productName, locale, region, location);
    m_context->AddLanguage(locale);
    // A shared install has its answers given in advance. A platform directory "/Apps" gives the
    // location "/Apps/Halcyra", and the confirmation lets the wait below hand everything over
    // without input from a user.
    if (sharedInstall) {
        std::string folder = m_locator->GetPlatformDirectory();
        if (!folder.empty() && folder.back() != '/') folder += '/';
        m_context->SetInstallLocation(folder + "Halcyra");
        m_context->SetCreateShortcuts(true);
        m_context->Confirm();
    }
    // Comes after the answers are filled in, so the agent's first form request already meets them.
    m_agent->RegisterInstallContext(m_context.get());
    WaitForInstallConfiguration(*m_context, controller);
    // A given location means an install from disk, whose progress is shown as extraction; an empty
    // one is shown as a client update.
    TrackProgress(controller, location.empty() ? ZONE_UPDATECLIENT : ZONE_EXTRACTCLIENT, m_client, false);
}

// Passes answers to the agent until the install has started. A change is handed over as soon as
// its signal arrives; in a quiet spell the answers are sent again as a refresh once more than 5
// seconds have passed since the last one.
void AgentManager::WaitForInstallConfiguration(SimpleInstallContext& context, UiController& controller) {
    if (!m_refreshTimeSet) {
        m_refreshTime = Now();
        m_refreshTimeSet = true;
    }
    BS_LOG(LEVEL_DEBUG) << "Waiting for user to finish installation configuration.";
    while (!controller.IsQuitRequested()) {
        if (context.WaitSignal(kStepMs, [&controller] { return controller.IsQuitRequested(); })) {
            if (context.Started()) return;
            if (context.TakeChanged()) context.HandOver(false);
            continue;
        }
        if (Now() - m_refreshTime > kRefreshNs) {
            m_refreshTime = Now();
            context.HandOver(true);
        } else if (Read(m_client).errorCode != 0) {
            // Not thrown here: InstallClient goes on to TrackProgress, which decides whether the
            // code is an impediment or fatal.
            return;
        }
    }
}

// Without a context, so before InstallClient, this call and the two setters below do nothing.
void AgentManager::ConfirmInstall() {
    if (m_context) m_context->Confirm();
}

void AgentManager::SetInstallLocation(const std::string& path) {
    if (m_context) m_context->SetInstallLocation(path);
}

void AgentManager::SetCreateShortcuts(bool create) {
    if (m_context) m_context->SetCreateShortcuts(create);
}

// Begins with the options the launch manager did not recognise, so they reach the client. Setup
// mode then adds the product, locale, region and tome source; a plain launch adds the game's
// folder and uid. A platform app gets none of these.
std::list<std::string> AgentManager::ClientArguments(bool setupMode) {
    std::list<std::string> args = m_launchManager->GetUnknownOptionArguments();
    const Personality* personality = GetPersonality();
    const bool platformApp = personality != nullptr && personality->IsPlatformApp();
    const std::string& locale = m_locator->GetLocale();
    const std::string& uid = m_locator->GetUid();
    if (!platformApp) {
        if (setupMode) {
            args.push_back("--install");
            args.push_back(AddArgument("--game=", uid));
            args.push_back(AddArgument("--installlocale=", locale));
            args.push_back(AddArgument("--installregion=", GetRegionForLocale(locale)));
            if (!m_locator->IsInstallerTomeMissing()) {
                args.push_back("--diskinstall");
                args.push_back(AddArgument("--tomepath=", m_locator->GetInstallerTomePath()));
                const std::string& major = m_locator->GetMajorInstallVersion();
                if (!major.empty()) args.push_back(AddArgument("--majorinstallver=", major));
            } else {
                args.push_back("--torrentinstall");
            }
            if (m_locator->GetInstallerTomeKind() == 2) args.push_back("--encrypted");
        } else {
            const std::string& process = m_locator->GetProcessPath();
            // The folder holding the known process, or the program directory when no process path
            // is set.
            const std::string directory = !process.empty() ? Platform::ParentFolder(process) : m_locator->GetProgramDirectory();
            args.push_back(AddArgument("--gamepath=", directory));
            args.push_back(AddArgument("--game=", uid));
        }
    }
    // The context exists only once InstallClient has created it, so language and region are set
    // only in a run that went through an install.
    if (m_context) {
        args.push_back(AddArgument("--setlanguage=", locale));
        args.push_back(AddArgument("--setregion=", GetRegionForLocale(locale)));
    }
    return args;
}

void AgentManager::LaunchClient(bool setupMode) {
    if (setupMode) BS_LOG(LEVEL_INFO) << "Agent launching client to install " << m_locator->GetUid();
    else BS_LOG(LEVEL_INFO) << "Agent launching client to launch " << m_locator->GetUid();
    LaunchAndWait(ClientArguments(setupMode));
}

void AgentManager::LaunchAndWait(const std::list<std::string>& args) {
    // Done before the request, or a flag left by a registration would pass for a confirmed launch.
    ResetRecord(m_client);
    if (!m_agent) throw BootstrapperException(93);
    m_agent->LaunchGame(m_clientUid, std::vector<std::string>(args.begin(), args.end()));
    // The launch is the run's last step, yet a user who closed the window
    // must see the program end; and an agent that never answers ends the
    // wait after its bound with the launch failure.
    const uint64_t start = Now();
    const uint64_t bound = m_launchBoundMs * 1000000ull;
    Snapshot s = Read(m_client);
    while (!s.done && s.errorCode == 0) {
        if (Valdrex::RunControl::QuitRequested()) {
            BS_LOG(LEVEL_INFO) << "Quit while waiting for the client's launch";
            return;
        }
        if (Now() - start >= bound) {
            BS_LOG(LEVEL_ERROR) << "Agent did not confirm the launch within " << m_launchBoundMs / 1000 << " seconds";
            throw BootstrapperException(93);
        }
        // How the step ended does not matter, because the record is read again either way. This
        // wait has no controller, so it asks RunControl about a quit.
        Valdrex::RunControl::WaitForEvent(m_client.event, kStepMs);
        s = Read(m_client);
    }
    const int32_t code = s.errorCode;
    // Has to be tested before the range below, which contains 2410 and would turn the conflict's
    // 94 into the general 93.
    if (code == 2410) {
        BS_LOG(LEVEL_ERROR) << "Failed to launch Halcyra due to conflict: " << code;
        throw BootstrapperException(94);
    }
    if ((code >= 2100 && code <= 3003) || code == 1 || code == 2) {
        BS_LOG(LEVEL_ERROR) << "Failed to launch Halcyra via agent: " << code;
        throw BootstrapperException(93);
    }
    // Looked at after the codes above. A confirmed launch with code 800 still counts as success,
    // while 800 without a confirmation ends in the 93 below.
    if (s.done) {
        BS_LOG(LEVEL_INFO) << "Halcyra launched successfully.";
        return;
    }
    BS_LOG(LEVEL_INFO) << "Failed to launch Halcyra due to ongoing operations (or unknown).";
    throw BootstrapperException(93);
}

// ---- listener ----

void AgentManager::OnGameRegistered(const std::string& uid, int status) {
    if (IsAgentUpdateUid(uid)) Update(m_agentUpdate, [status](AgentTrackingRecord& r) { r.status = status; });
    else if (IsClientUid(uid)) Update(m_client, [status](AgentTrackingRecord& r) { r.status = status; });
}

void AgentManager::OnAgentError(const Agent::AgentErrorData& error) {
    BS_LOG(LEVEL_ERROR) << "Error reported by agent: target=" << error.target << " code=" << error.code
                        << " message=" << error.message;
    auto set = [&error](AgentTrackingRecord& r) {
        r.errorCode = error.code;
        r.errorDetails = error.details;
    };
    // An error of the agent itself goes into both records, so whichever wait is running sees it.
    if (error.target == "agent") {
        Update(m_client, set);
        Update(m_agentUpdate, set);
    } else if (IsAgentUpdateUid(error.target)) {
        Update(m_agentUpdate, set);
    } else if (IsClientUid(error.target)) {
        Update(m_client, set);
    }
}

void AgentManager::OnAgentErrorCleared(const std::string& uid, int previousCode) {
    if (!IsClientUid(uid)) return;
    bool cleared = false;
    {
        std::lock_guard<std::mutex> hold(m_recordMutex);
        // Cleared only if the record still holds that code. When 801 has already been replaced by
        // 2410, a late clearing of 801 leaves 2410 standing. The signal lets a waiting
        // TrackProgress see that the impediment is gone.
        if (m_client.errorCode == previousCode) {
            m_client.errorCode = 0;
            cleared = true;
        }
    }
    if (cleared) Valdrex::Lock::SignalEvent(m_client.event);
}

void AgentManager::OnInstallProgress(const std::string& uid,
                                     const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
    if (!progress) return;
    const double fraction = progress->progress;
    if (IsAgentUpdateUid(uid)) {
        // The record itself stays unchanged; Update is used for its lock and its signal.
        Update(m_agentUpdate, [this, fraction](AgentTrackingRecord&) { m_agentUpdateProgress = fraction; });
    } else if (IsClientUid(uid)) {
        Update(m_client, [this, fraction](AgentTrackingRecord&) { m_clientProgress = fraction; });
    }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) {
    if (!IsClientUid(uid) && !SameNoCase(uid, "hcq_undetermined_")) return;
    // One flag serves both waits: a running game session confirms a launch, a stopped register
    // operation ends a registration. Each wait resets the record first, so the flag belongs to the
    // request just made.
    if ((type == Agent::OPTYPE_GAME_SESSION && status == Agent::OPSTATUS_RUNNING) ||
        (type == Agent::OPTYPE_REGISTER && status == Agent::OPSTATUS_STOPPED))
        Update(m_client, [](AgentTrackingRecord& r) { r.done = true; });
}

void AgentManager::OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>&) {
    // Nothing is stored: the waits in IsClientInstalled and UpdateClient read the game data from
    // the resource and only need waking.
    if (IsClientUid(uid)) Valdrex::Lock::SignalEvent(m_client.event);
}

// Signals for any uid; a wake-up that does not concern the client costs the waiting loop one more
// pass.
void AgentManager::OnGameUninstalled(const std::string&) { Valdrex::Lock::SignalEvent(m_client.event); }

void AgentManager::OnInstallComplete(const std::string& uid, bool) {
    // This flag is what ends TrackProgress normally.
    if (IsAgentUpdateUid(uid)) Update(m_agentUpdate, [](AgentTrackingRecord& r) { r.complete = true; });
    else if (IsClientUid(uid)) Update(m_client, [](AgentTrackingRecord& r) { r.complete = true; });
}

void AgentManager::OnPlatformInstallComplete(const std::string& uid, const std::string&) {
    OnInstallComplete(uid, false);
}

}  // namespace Bootstrapper
