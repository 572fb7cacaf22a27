// Agent::AgentManagerImpl: the agent manager and the sink of every event
// its messages and operations raise (Agent::AgentEvents). It owns the
// worker ("Policy Handler Thread"), the schedule, the game resources and
// the install contexts of the games being installed.
//
// Posting rule: an operation runs at once only when it is called on the
// worker itself; from any other thread, and before Start made the worker,
// it is posted and runs on the worker in the order posted.
//
// Locks: the context lock may be held while the resource lock is taken,
// never the reverse; the policy handler's lock is taken last. Listeners
// are added before Start and called without a lock.
#pragma once

#include "agent/manager/agent_manager.h"
#include "agent/message/agent_events.h"
#include "agent/message/message_runner.h"
#include "agent/policy/policy_handler.h"
#include "agent/transport/agent_server.h"
#include "core/lock/mutex.h"
#include "core/thread/thread.h"
#include "core/util/queue.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>

namespace Agent {

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    explicit AgentManagerImpl(const Scoped<AgentServer>& server);
    ~AgentManagerImpl() override;

    // AgentManager
    void Start() override;
    void Stop() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void StartInstall(const std::string& uid, bool stopAll) override;
    void PauseInstall(const std::string& uid) override;
    void CancelInstall(const std::string& uid) override;
    void LaunchGame(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& args) override;
    void SetBackgroundDownload(const std::string& uid, bool enabled) override;
    void PauseBackgroundDownload(const std::string& uid) override;
    void CancelBackgroundDownload(const std::string& uid) override;
    void CheckVersion(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void StopGameOperations(const std::string& uid) override;
    void SubmitInstallForm(const std::string& uid, const ParsedData& answer) override;
    void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) override;
    void RegisterGame(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                      const std::string& regionHint, const std::string& installDir, const std::string& uid) override;
    void RegisterGameWithInstructions(const std::string& uid, const std::string& instructions) override;
    bool RegisterInstallContext(InstallContext* context) override;
    void UnregisterInstallContext(InstallContext* context) override;
    void ConfigureInstall(const std::string& uid, const std::string& patchUrl, const std::string& product,
                          const std::string& locale, const std::string& region, InstallType type) override;
    Scoped<GameResource> GetOrCreateGameResource(const std::string& uid) override;
    Scoped<GameResource> FindGameResource(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUserId() override;
    void DisablePolling(bool disabled) override { m_pollingDisabled.store(disabled); }
    void SendRequest(const std::string& path, const std::string& body,
                     const std::function<void(int)>& done) override;
    void SetExpectedGames(const std::vector<std::string>& uids) override;
    void CheckAllGamesKnown() override;
    void MarkGameKnown(const std::string& uid) override;

    void SetBetaOptIn(bool optIn);
    bool OptedIn() const { return m_optedIn.load(); }
    const Scoped<PolicyHandler>& Handler() const { return m_handler; }
    // The instructions text of RegisterGame (a JSON object).
    static std::string BuildInstructions(const std::string& product, const std::string& patchUrl,
                                         const std::string& localeHint, const std::string& regionHint,
                                         const std::string& installDir);

    // AgentEvents
    void OnAgentError(const AgentErrorData& error) override;
    void OnGameRegistered(const std::string& uid, int status) override;
    void OnAgentErrorCleared(const std::string& uid, int previousCode) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool background) override;
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnGameVersion(const std::string& uid, const std::string& version) override;
    void OnInstallStarted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void OnInstallRunning(const std::string& uid, bool isInstall) override;
    void OnInstallComplete(const std::string& uid, const std::string& version, bool isInstall) override;
    void OnInstallFailed(const std::string& uid, bool isInstall) override;
    void OnUpdateStageEntered(const std::string& uid) override;
    void OnUpdateStageLeft(const std::string& uid) override;
    void OnBackgroundDownloadStarted(const std::string& uid) override;
    void OnBackgroundDownloadFinished(const std::string& uid) override;
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstallPending(const std::string& uid) override;
    void OnGameUninstalled(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameReported(const std::string& uid) override;

private:
    using WorkItem = std::function<void()>;

    static int32_t WorkerEntry(void* self);
    void WorkerLoop();
    bool OnWorker() const;
    // Runs the item now on the worker, else queues it and wakes the worker.
    void Post(WorkItem item);
    void Queue(WorkItem item);
    // Runs the operation of the game's kind now.
    void RunOperationNow(const std::string& uid, AgentOpType type);
    // Every resource but the platform app's.
    std::vector<Scoped<GameResource>> GameResources();
    InstallContext* FindContext(const std::string& uid);
    void ReportReloadFailure(const std::string& path);

    std::atomic<bool> m_stop{false};
    std::map<PolicyKey, Scoped<GameResource>> m_resources;
    Valdrex::Lock::RMutex m_resourceLock;
    Scoped<AgentServer> m_server;
    Valdrex::Lock::RMutex m_serverLock;  // guards the reference, not the server
    Scoped<PolicyHandler> m_handler;
    std::atomic<Valdrex::Thread::ThreadHandle*> m_worker{nullptr};
    Scoped<Operation> m_agentUpdate;
    std::map<std::string, InstallContext*> m_contexts;
    Valdrex::Lock::RMutex m_contextLock;
    Valdrex::Util::ThreadSafeQueue<WorkItem> m_tasks;
    std::deque<WorkItem> m_pending;
    bool m_expectedGamesSet = false;
    bool m_allGamesKnown = false;
    std::map<std::string, bool> m_expectedGames;
    std::atomic<bool> m_pollingDisabled{false};
    std::atomic<bool> m_optedIn{false};
    MessageContext m_context;  // the worker's request, reply and parsed reply
};

}  // namespace Agent
