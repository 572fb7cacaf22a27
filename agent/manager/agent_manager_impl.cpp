/*
 * Runs the agent client's work on one worker thread and passes the results on to listeners and
 * install contexts. Most public operations wrap themselves in a work item; the worker runs the
 * waiting items, then the messages of the policies that are due, then sleeps until the next due
 * time or a wake. Operations mostly change the state of a game's Operation object and let its
 * policy send the request. Message handling comes back through the On... methods, which filter by
 * uid and notify. Separate locks guard the server pointer, the resource map and the context map,
 * while the expected-games fields have none.
 */
#include "agent/manager/agent_manager_impl.h"

#include "agent/common/platform_uid.h"
#include "agent/manager/game_messages.h"
#include "agent/manager/operation_factory.h"
#include "agent/message/operation_message.h"
#include "agent/message/simple_message.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/install_form.h"
#include "agent/payload/install_progress.h"
#include "agent/payload/json_members.h"
#include "agent/transport/agent_launch_exception.h"
#include "core/file/path.h"
#include "json/typed_access.h"
#include "json/writer.h"
#include "log/log_statement.h"

namespace Agent {
namespace {

// Views an operation through one of its optional control interfaces. Null when there is no
// operation or when it does not implement that control, so callers test the result before using
// it.
template <class Control>
Control* ControlOf(const Scoped<Operation>& op) {
    return op ? dynamic_cast<Control*>(op.get()) : nullptr;
}

}  // namespace

// The opt-in request made here only waits in the queue: there is no worker yet, so it goes out
// after Start has set the context's server and the loop has begun.
AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& server)
    : m_server(server), m_handler(new PolicyHandler()) {
    m_context.events = this;
    m_context.stop = &m_stop;
    SetBetaOptIn(true);
}

// Stop joins the worker first, so nothing is still running policies when the handler is cleared.
AgentManagerImpl::~AgentManagerImpl() {
    Stop();
    m_handler->Clear();
}

// ---- worker ----

bool AgentManagerImpl::OnWorker() const {
    // Before Start and after Stop the stored worker is null, so this is false on every thread and
    // posted work is queued.
    Valdrex::Thread::ThreadHandle* worker = m_worker.load();
    return worker != nullptr && Valdrex::Thread::Current() == worker;
}

// The item is pushed before the wake, so that a worker roused by it finds the item in the queue.
void AgentManagerImpl::Queue(WorkItem item) {
    m_tasks.Push(std::move(item));
    m_handler->Wake();
}

// On the worker the item runs at once, inside the caller's own call and ahead of anything still
// queued. A listener that calls an operation from an event therefore sees its effect before the
// call returns.
void AgentManagerImpl::Post(WorkItem item) {
    if (OnWorker()) {
        item();
        return;
    }
    Queue(std::move(item));
}

int32_t AgentManagerImpl::WorkerEntry(void* self) {
    static_cast<AgentManagerImpl*>(self)->WorkerLoop();
    return 0;
}

// Each pass takes the whole queue in one go. Items queued while the batch runs wait for the next
// pass, so a steady stream of them cannot keep the policies from running. Items come before
// policies, so a policy that an item has just made due can run in the same pass.
void AgentManagerImpl::WorkerLoop() {
    while (!m_stop.load()) {
        m_tasks.TakeAll(m_pending);
        for (WorkItem& item : m_pending)
            if (item) item();
        m_pending.clear();

        // The list holds its own references, so a policy dropped from the handler by an earlier
        // message of this pass stays alive until its turn is over.
        std::vector<Scoped<Policy>> due;
        m_handler->DueList(due);
        SortByDueTime(due);
        for (const Scoped<Policy>& policy : due) {
            // Checked between messages so that Stop waits for at most the message in progress, not
            // for the rest of the due list.
            if (m_stop.load()) break;
            RunMessage(m_context, *policy->Message());
            policy->AfterRun();
        }
        m_handler->Sleep(m_handler->Wait());
    }
}

void AgentManagerImpl::Start() {
    if (!m_pollingDisabled.load()) {
        Scoped<BaseMessage> list(new GameListMessage(this));
        m_handler->Register(GamesListPolicyKey(), Scoped<Policy>(new Policy(list, 300000)));
    }
    // A running worker is left as it is. Nothing here clears m_stop, so a manager that has been
    // stopped does not start again.
    if (m_worker.load() != nullptr || m_stop.load()) return;
    {
        Valdrex::Lock::AutoLock hold(m_serverLock);
        // The context holds a plain pointer, while m_server keeps the server alive. It stays valid
        // for the worker because Stop joins the thread before it lets m_server go.
        m_context.server = m_server.get();
    }
    if (m_context.server == nullptr) return;
    Valdrex::Thread::ThreadHandle* worker = nullptr;
    // Held until the record is stored, so that the worker sees itself.
    if (Valdrex::Thread::Create(&AgentManagerImpl::WorkerEntry, this, &worker, "Policy Handler Thread", true)) {
        m_worker.store(worker);
        Valdrex::Thread::Resume(worker);
    }
}

// Call this from another thread than the worker, since it joins the worker. A second call finds
// neither worker nor server and has only the queue left to empty.
void AgentManagerImpl::Stop() {
    Valdrex::Thread::ThreadHandle* worker = m_worker.load();
    // This own reference keeps the server alive through the slow calls below, which are made
    // without m_serverLock so that the getters are not held up.
    Scoped<AgentServer> server;
    {
        Valdrex::Lock::AutoLock hold(m_serverLock);
        server = m_server;
    }
    if (worker != nullptr) {
        // The flag must be set before the interrupt and the wake. Otherwise the worker could come
        // out of its request or sleep, find the flag still clear and begin another pass.
        m_stop.store(true);
        if (server) server->Interrupt();
        m_handler->Wake();
        Valdrex::Thread::Join(worker);
        Valdrex::Thread::Release(worker);
        m_worker.store(nullptr);
    }
    m_stop.store(true);
    if (server) {
        server->Shutdown();
        Valdrex::Lock::AutoLock hold(m_serverLock);
        m_server = nullptr;
    }
    // Nothing runs any more: let the schedule's references go.
    m_tasks.TakeAll(m_pending);
    // Work that was still waiting is dropped without being run, which also releases the arguments
    // it had captured.
    m_pending.clear();
}

// ---- public operations ----

void AgentManagerImpl::RefreshGameList() {
    Post([this] {
        Scoped<Policy> policy = m_handler->Find(GamesListPolicyKey());
        if (!policy) return;
        // A list that is already due will be fetched anyway, and one fetched recently is left
        // alone. With a last run at 420000 and the clock at 500000 the difference is 80000 and the
        // call does nothing; from 100001 on it runs the policy.
        if (policy->Due() || PolicyNow() - policy->LastRun() <= 100000) return;
        m_handler->RunNow(GamesListPolicyKey());
    });
}

// The operation is made and registered on first use and then kept, so later calls only bring its
// policy forward. If the factory returns none, the next call tries again.
void AgentManagerImpl::UpdateAgent() {
    Post([this] {
        if (!m_agentUpdate) {
            m_agentUpdate = GetOperationFactory().MakeAgentUpdate();
            if (!m_agentUpdate) return;  // no agent-update operation is built in
            m_agentUpdate->policyHandler = m_handler;
            Scoped<BaseMessage> message(new OperationMessage(m_agentUpdate));
            m_handler->Register(m_agentUpdate->GetPolicyKey(), Scoped<Policy>(new Policy(message, 300000)));
        }
        m_agentUpdate->RunPolicyNow();
    });
}

// Works on the calling thread without posting, and creates the game's resource when there is none
// yet.
void AgentManagerImpl::RunOperationNow(const std::string& uid, AgentOpType type) {
    GetOrCreateGameResource(uid)->GetOperation(type)->RunPolicyNow();
}

// Returns a snapshot, so that callers can stop operations on each game after m_resourceLock is
// released; those calls may need the map themselves. Platform uids are left out, so starting an
// install or a game does not stop the platform's own operations.
std::vector<Scoped<GameResource>> AgentManagerImpl::GameResources() {
    std::vector<Scoped<GameResource>> games;
    Valdrex::Lock::AutoLock hold(m_resourceLock);
    for (const auto& [key, resource] : m_resources)
        if (!IsPlatformUid(resource->Uid())) games.push_back(resource);
    return games;
}

// The stops come first because the list may include the game itself: stopping afterwards would
// also hit the install just started. With stopAll every operation of every listed game is stopped,
// otherwise only those that conflict with an install.
void AgentManagerImpl::StartInstall(const std::string& uid, bool stopAll) {
    Post([this, uid, stopAll] {
        for (const Scoped<GameResource>& game : GameResources()) {
            if (stopAll) game->StopOperations();
            else game->StopConflictingOperations(OPTYPE_INSTALL);
        }
        if (InstallControl* install = ControlOf<InstallControl>(GetOrCreateGameResource(uid)->GetOperation(OPTYPE_INSTALL)))
            install->StartInstall();
    });
}

void AgentManagerImpl::PauseInstall(const std::string& uid) {
    Post([this, uid] {
        Scoped<Operation> op = GetOrCreateGameResource(uid)->GetOperation(OPTYPE_INSTALL);
        // The policy is run only when Pause reports true, and at once, so that the new state does
        // not wait for the next due time. Stop is used the same way in the cancel methods.
        if (op->Pause()) op->RunPolicyNow();
    });
}

void AgentManagerImpl::CancelInstall(const std::string& uid) {
    Post([this, uid] {
        Scoped<Operation> op = GetOrCreateGameResource(uid)->GetOperation(OPTYPE_INSTALL);
        if (op->Stop()) op->RunPolicyNow();
    });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, {}); }

// Conflicting operations of all games are stopped before the launch is added, and the arguments
// are added before the kick so that it finds them. The version check is restarted last.
void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& args) {
    Post([this, uid, args] {
        for (const Scoped<GameResource>& game : GameResources()) game->StopConflictingOperations(OPTYPE_GAME_SESSION);
        Scoped<GameResource> game = GetOrCreateGameResource(uid);
        if (LaunchControl* launch = ControlOf<LaunchControl>(game->GetOperation(OPTYPE_GAME_SESSION))) {
            launch->AddLaunch(args, false);
            launch->Kick();
        }
        if (RestartControl* version = ControlOf<RestartControl>(game->GetOperation(OPTYPE_VERSION))) version->Restart();
    });
}

void AgentManagerImpl::SetBackgroundDownload(const std::string& uid, bool enabled) {
    Post([this, uid, enabled] {
        if (auto* backfill = ControlOf<BackgroundDownloadControl>(GetOrCreateGameResource(uid)->GetOperation(OPTYPE_BACKFILL)))
            backfill->SetBackgroundDownload(enabled);
    });
}

void AgentManagerImpl::PauseBackgroundDownload(const std::string& uid) {
    Post([this, uid] {
        Scoped<Operation> op = GetOrCreateGameResource(uid)->GetOperation(OPTYPE_BACKFILL);
        if (op->Pause()) op->RunPolicyNow();
    });
}

void AgentManagerImpl::CancelBackgroundDownload(const std::string& uid) {
    Post([this, uid] {
        Scoped<Operation> op = GetOrCreateGameResource(uid)->GetOperation(OPTYPE_BACKFILL);
        if (op->Stop()) op->RunPolicyNow();
    });
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
    Post([this, uid] {
        if (RestartControl* version = ControlOf<RestartControl>(GetOrCreateGameResource(uid)->GetOperation(OPTYPE_VERSION)))
            version->Restart();
    });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    Post([this, uid] {
        Scoped<GameResource> game = GetOrCreateGameResource(uid);
        if (RestartControl* uninstall = ControlOf<RestartControl>(game->GetOperation(OPTYPE_UNINSTALL)))
            uninstall->Restart();
        // This follow-up is run only while polling is enabled; the uninstall above is restarted
        // either way.
        if (!m_pollingDisabled.load()) game->GetOperation(OPTYPE_DELETE_INSTALL_RESOURCE)->RunPolicyNow();
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    Post([this, uid, title] {
        Scoped<Operation> op = GetOrCreateGameResource(uid)->GetOperation(OPTYPE_CREATE_SHORTCUT);
        // The title is set before the policy runs, so that this run already has it.
        if (ShortcutControl* shortcut = ControlOf<ShortcutControl>(op)) shortcut->SetTitle(title);
        op->RunPolicyNow();
    });
}

void AgentManagerImpl::StopGameOperations(const std::string& uid) {
    Post([this, uid] { GetOrCreateGameResource(uid)->StopOperations(); });
}

void AgentManagerImpl::SubmitInstallForm(const std::string& uid, const ParsedData& answer) {
    Post([this, uid, answer] { GetOrCreateGameResource(uid)->SubmitInstallForm(answer); });
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) {
    // Queued even when called on the worker, unlike the other operations, so the change is made in
    // a later pass and never in the middle of the caller's own work.
    Queue([this, uid, info] { GetOrCreateGameResource(uid)->SetLocalRequestInfo(info); });
}

// The patch URL is written unconditionally because RegisterGame has already refused an empty one.
// The other members are left out when empty instead of being sent as empty strings.
std::string AgentManagerImpl::BuildInstructions(const std::string& product, const std::string& patchUrl,
                                                const std::string& localeHint, const std::string& regionHint,
                                                const std::string& installDir) {
    json::Object object;
    JsonSet<std::string>(object, "instructions_patch_url", patchUrl);
    if (!product.empty()) JsonSet<std::string>(object, "instructions_product", product);
    if (!localeHint.empty()) JsonSet<std::string>(object, "primary_locale_hint", localeHint);
    if (!regionHint.empty()) JsonSet<std::string>(object, "patch_region_hint", regionHint);
    if (!installDir.empty()) {
        char dir[1024];
        Valdrex::File::NormalizeSeparators(installDir.c_str(), dir, sizeof dir);
        Valdrex::File::StripTrailingSeparator(dir);
        JsonSet<std::string>(object, "install_dir", dir);
    }
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

void AgentManagerImpl::RegisterGame(const std::string& product, const std::string& patchUrl,
                                    const std::string& localeHint, const std::string& regionHint,
                                    const std::string& installDir, const std::string& uid) {
    if (patchUrl.empty()) return;
    // Built on the calling thread, so the work item has to carry only the uid and the finished
    // text.
    const std::string instructions = BuildInstructions(product, patchUrl, localeHint, regionHint, installDir);
    Post([this, uid, instructions] {
        if (RegisterControl* reg = ControlOf<RegisterControl>(GetOrCreateGameResource(uid)->GetOperation(OPTYPE_REGISTER))) {
            reg->SetSendUid(false);
            reg->SetInstructions(INSTRUCTIONS_JSON, instructions);
        }
    });
}

void AgentManagerImpl::RegisterGameWithInstructions(const std::string& uid, const std::string& instructions) {
    Post([this, uid, instructions] {
        if (RegisterControl* reg = ControlOf<RegisterControl>(GetOrCreateGameResource(uid)->GetOperation(OPTYPE_REGISTER))) {
            reg->SetSendUid(true);
            reg->SetInstructions(INSTRUCTIONS_JSON, instructions);
        }
    });
}

// Allows one context per uid, and none for a game already known to be installed. The pointer is
// stored without ownership, so the context must stay alive until it is unregistered.
bool AgentManagerImpl::RegisterInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    {
        Valdrex::Lock::AutoLock hold(m_contextLock);
        if (m_contexts.count(uid) != 0) return false;
        // This takes m_resourceLock while m_contextLock is held. Code that needs both must keep
        // that order, or two threads could block each other.
        Scoped<GameResource> game = FindGameResource(uid);
        if (game && game->GetGameData()->IsInstalled()) return false;
        m_contexts[uid] = context;
    }
    // Called after the lock is released, so that the context may register or unregister from
    // inside the callback.
    context->OnRegistered();
    ConfigureInstall(context->GetUid(), context->GetPatchUrl(), context->GetProduct(), context->GetLocale(),
                     context->GetRegion(), context->GetInstallType());
    return true;
}

void AgentManagerImpl::UnregisterInstallContext(InstallContext* context) {
    Valdrex::Lock::AutoLock hold(m_contextLock);
    auto it = m_contexts.find(context->GetUid());
    // The pointer is compared as well as the uid, so a context that was refused as a duplicate
    // cannot remove the one that is registered.
    if (it != m_contexts.end() && it->second == context) m_contexts.erase(it);
}

void AgentManagerImpl::ConfigureInstall(const std::string& uid, const std::string& patchUrl,
                                        const std::string& product, const std::string& locale,
                                        const std::string& region, InstallType type) {
    Post([this, uid, patchUrl, product, locale, region, type] {
        InstallControl* install = ControlOf<InstallControl>(GetOrCreateGameResource(uid)->GetOperation(OPTYPE_INSTALL));
        if (install != nullptr) {
            // Empty values leave the operation's present setting alone instead of clearing it.
            if (!patchUrl.empty()) install->SetInstructions(patchUrl, product);
            if (!locale.empty()) install->SetLocale(locale);
            if (!region.empty()) install->SetRegion(region);
            install->SetInstallType(type);
        }
        for (const Scoped<GameResource>& game : GameResources()) game->StopConflictingOperations(OPTYPE_INSTALL);
        // Started last, after the settings are in place and after the stops, which may also cover
        // this very game.
        if (install != nullptr) install->StartInstall();
    });
}

// Lookup and creation share one lock, so two threads asking for the same new uid get the same
// resource. The polling setting is read at creation, so a later change does not reach the resource
// through here.
Scoped<GameResource> AgentManagerImpl::GetOrCreateGameResource(const std::string& uid) {
    const PolicyKey key(uid);
    Valdrex::Lock::AutoLock hold(m_resourceLock);
    Scoped<GameResource>& slot = m_resources[key];
    if (!slot) slot = new GameResource(uid, m_handler, m_pollingDisabled.load());
    return slot;
}

Scoped<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
    const PolicyKey key(uid);
    Valdrex::Lock::AutoLock hold(m_resourceLock);
    auto it = m_resources.find(key);
    return it == m_resources.end() ? Scoped<GameResource>() : it->second;
}

void AgentManagerImpl::ReportReloadFailure(const std::string& path) { OnAgentError(LaunchFailureRecord(path)); }

// The reload runs on the caller's thread and without m_serverLock, because Stop needs that lock to
// reach the server and interrupt it. After a failed reload the version the server still holds is
// returned; after Stop the result is empty.
std::string AgentManagerImpl::GetAgentVersion() {
    Scoped<AgentServer> server;
    {
        Valdrex::Lock::AutoLock hold(m_serverLock);
        server = m_server;
    }
    if (!server) return std::string();
    try {
        server->ReloadInfo();
    } catch (const AgentLaunchException& failure) {
        // A reload cut short by Stop says nothing about the agent.
        if (!server->Connection().IsStopped()) ReportReloadFailure(failure.what());
    }
    return server->GetVersion();
}

std::string AgentManagerImpl::GetAgentSession() {
    Scoped<AgentServer> server;
    {
        Valdrex::Lock::AutoLock hold(m_serverLock);
        server = m_server;
    }
    if (!server) return std::string();
    try {
        server->ReloadInfo();
    } catch (const AgentLaunchException& failure) {
        // A reload cut short by Stop says nothing about the agent.
        if (!server->Connection().IsStopped()) ReportReloadFailure(failure.what());
    }
    return server->GetSession();
}

std::string AgentManagerImpl::GetAgentUserId() {
    Valdrex::Lock::AutoLock hold(m_serverLock);
    // Reads what the server already holds, with no reload, so the lock can be kept for the whole
    // call.
    return m_server ? m_server->GetUserId() : std::string();
}

void AgentManagerImpl::SendRequest(const std::string& path, const std::string& body,
                                   const std::function<void(int)>& done) {
    Post([this, path, body, done] {
        // The body decides the method: an empty one gives a GET, anything else a POST.
        Scoped<BaseMessage> message(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, done));
        RunMessage(m_context, *message);
    });
}

void AgentManagerImpl::SetBetaOptIn(bool optIn) {
    // Set only after a request ended with code 0. A failed attempt leaves it clear, so a later
    // call sends the request again.
    if (m_optedIn.load()) return;
    ParsedData data;
    SetBool(data, "opt_in_feedback", optIn);
    SendRequest("/agent", WriteParsedData(data), [this](int code) {
        if (code != 0) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR) << "Agent beta optin failed: " << code;
            return;
        }
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "Agent opted into beta successfully";
        m_optedIn.exchange(true);
    });
}

// Only the first list counts. The expected-games fields have no lock, so these three methods
// belong on one thread, the worker, where the events arrive.
void AgentManagerImpl::SetExpectedGames(const std::vector<std::string>& uids) {
    if (m_expectedGamesSet) return;
    m_expectedGamesSet = true;
    for (const std::string& uid : uids)
        if (!IsPlatformOrClientUid(uid) && m_expectedGames.count(uid) == 0) m_expectedGames[uid] = false;
}

void AgentManagerImpl::CheckAllGamesKnown() {
    if (!m_expectedGamesSet || m_allGamesKnown) return;
    // An empty map passes this loop, so a first list without games counts as all known.
    for (const auto& [uid, known] : m_expectedGames)
        if (!known) return;
    // Set before the listeners are called, so that one calling back into the manager cannot raise
    // the event a second time.
    m_allGamesKnown = true;
    Notify([](AgentListener* l) { l->OnAllGamesKnown(); });
}

void AgentManagerImpl::MarkGameKnown(const std::string& uid) {
    if (IsPlatformOrClientUid(uid) || m_allGamesKnown) return;
    // A game may be reported before the list arrives. If "a" is marked first and the list then
    // names "a" and "b", the entry for "a" stays true and only "b" is still awaited.
    m_expectedGames[uid] = true;
    if (m_expectedGamesSet) CheckAllGamesKnown();
}

// ---- events ----

InstallContext* AgentManagerImpl::FindContext(const std::string& uid) {
    // The lock covers the lookup alone; the callers use the context after it is released, so its
    // handlers can call back into the manager.
    Valdrex::Lock::AutoLock hold(m_contextLock);
    auto it = m_contexts.find(uid);
    return it == m_contexts.end() ? nullptr : it->second;
}

void AgentManagerImpl::OnAgentError(const AgentErrorData& error) {
    // The lambdas in these events capture copies, so they do not depend on the references passed
    // in by the message.
    Notify([error](AgentListener* l) { l->OnAgentError(error); });
}

void AgentManagerImpl::OnGameRegistered(const std::string& uid, int status) {
    Notify([uid, status](AgentListener* l) { l->OnGameRegistered(uid, status); });
}

void AgentManagerImpl::OnAgentErrorCleared(const std::string& uid, int previousCode) {
    Notify([uid, previousCode](AgentListener* l) { l->OnAgentErrorCleared(uid, previousCode); });
}

void AgentManagerImpl::OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                                  bool background) {
    if (background) Notify([uid, progress](AgentListener* l) { l->OnBackgroundDownloadProgress(uid, progress); });
    else Notify([uid, progress](AgentListener* l) { l->OnInstallProgress(uid, progress); });
}

void AgentManagerImpl::OnGameData(const std::string& uid, const Scoped<GameData>& data) {
    Notify([uid, data](AgentListener* l) { l->OnGameData(uid, data); });
}

void AgentManagerImpl::OnPlayableChanged(const std::string& uid) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid](AgentListener* l) { l->OnPlayableChanged(uid); });
}

void AgentManagerImpl::OnGameVersion(const std::string& uid, const std::string& version) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid, version](AgentListener* l) { l->OnGameVersion(uid, version); });
}

void AgentManagerImpl::OnInstallStarted(const std::string& uid) {
    // The game's own context hears of the start before the listeners do.
    if (InstallContext* context = FindContext(uid)) context->OnInstallStarted();
    Notify([uid](AgentListener* l) { l->OnInstallStarted(uid); });
}

void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
    Notify([uid, type, status](AgentListener* l) { l->OnOperationStatus(uid, type, status); });
}

void AgentManagerImpl::OnInstallRunning(const std::string& uid, bool isInstall) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid, isInstall](AgentListener* l) { l->OnInstallRunning(uid, isInstall); });
}

// Only platform uids pass the version on, and for them isInstall is dropped. The "client" uid is
// reported to nobody, and any other uid goes out as a game.
void AgentManagerImpl::OnInstallComplete(const std::string& uid, const std::string& version, bool isInstall) {
    if (IsPlatformUid(uid)) {
        Notify([uid, version](AgentListener* l) { l->OnPlatformInstallComplete(uid, version); });
    } else if (uid != "client") {
        Notify([uid, isInstall](AgentListener* l) { l->OnInstallComplete(uid, isInstall); });
    }
}

void AgentManagerImpl::OnInstallFailed(const std::string& uid, bool isInstall) {
    // For platform and client uids a failed update is kept quiet, but a failed install is still
    // reported.
    if (IsPlatformOrClientUid(uid) && !isInstall) return;
    Notify([uid, isInstall](AgentListener* l) { l->OnInstallFailed(uid, isInstall); });
}

void AgentManagerImpl::OnUpdateStageEntered(const std::string& uid) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid](AgentListener* l) { l->OnUpdateStageEntered(uid); });
}

void AgentManagerImpl::OnUpdateStageLeft(const std::string& uid) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid](AgentListener* l) { l->OnUpdateStageLeft(uid); });
}

void AgentManagerImpl::OnBackgroundDownloadStarted(const std::string& uid) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid](AgentListener* l) { l->OnBackgroundDownloadStarted(uid); });
}

void AgentManagerImpl::OnBackgroundDownloadFinished(const std::string& uid) {
    if (IsPlatformOrClientUid(uid)) return;
    Notify([uid](AgentListener* l) { l->OnBackgroundDownloadFinished(uid); });
}

void AgentManagerImpl::OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) {
    // Only the registered context can answer a form, so without one the request is dropped and no
    // listener hears of it.
    if (InstallContext* context = FindContext(uid)) context->OnInstallFormRequest(form);
}

void AgentManagerImpl::OnInstallPending(const std::string& uid) {
    if (InstallContext* context = FindContext(uid)) context->OnInstallPending();
}

void AgentManagerImpl::OnGameUninstalled(const std::string& uid) {
    Notify([uid](AgentListener* l) { l->OnGameUninstalled(uid); });
}

void AgentManagerImpl::OnGameList(const std::vector<std::string>& uids) {
    SetExpectedGames(uids);
    Notify([uids](AgentListener* l) { l->OnGameList(uids); });
    // Checked after the notification, so that listeners get the list before OnAllGamesKnown. This
    // call also covers a list whose games were all reported earlier, when no further report would
    // trigger the check.
    CheckAllGamesKnown();
}

void AgentManagerImpl::OnGameReported(const std::string& uid) { MarkGameKnown(uid); }

}  // namespace Agent
