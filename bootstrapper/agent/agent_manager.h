// Bootstrapper::AgentManager: the bootstrapper's side of the local agent,
// the agent driver the state machine calls on the "Bootstrapper" thread.
// It starts the agent client, reads the agent's user, lets the agent
// update itself, checks, registers, installs or updates the client and
// launches it. The agent client's callbacks arrive on the "Policy Handler
// Thread" and fill two tracking records (the client's and the agent
// update's), each guarded by the driver's record mutex and signalled
// through its event; the Bootstrapper thread waits on the events in 100 ms
// steps. Agent errors become AgentException (1000 with the agent's number)
// or BootstrapperException.
#pragma once

#include "agent/manager/agent_listener.h"
#include "agent/manager/agent_manager.h"
#include "agent/transport/agent_server.h"
#include "bootstrapper/agent/install_context.h"
#include "bootstrapper/driver/agent_driver.h"
#include "core/lock/event.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Bootstrapper {

class LaunchManager;
class Locator;

struct AgentTrackingRecord {
    int32_t errorCode = 0;
    std::map<std::string, std::string> errorDetails;
    int32_t status = 0;     // the last registration status (1008: still working)
    bool done = false;      // launch confirmed or registration finished
    bool complete = false;  // install or update finished
    Valdrex::Lock::Event event;

    void Reset() {
        errorCode = 0;
        errorDetails.clear();
        status = 0;
        done = false;
        complete = false;
    }
};

class AgentManager : public AgentDriver, public Agent::AgentListener {
public:
    // Monotonic nanoseconds; the impediment rule and the install form's
    // refresh count on it.
    using Clock = std::function<uint64_t()>;

    AgentManager(boost::shared_ptr<LaunchManager> launchManager, boost::shared_ptr<Locator> locator);
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    void StartAgent(int32_t transport, const std::string& sessionHash) override;
    std::string GetAgentUserId() override;
    void UpdateAgent(UiController& controller) override;
    void ResetAgentUpdate() override;
    bool IsClientInstalled(UiController& controller) override;
    bool IsClientUpdateRunning() override;
    bool IsClientSessionRunning() override;
    void UpdateClient(UiController& controller) override;
    void LaunchClient(bool setupMode) override;
    void RegisterClientAt(UiController& controller, const std::string& path) override;
    void RegisterClient(UiController& controller, const std::string& productName) override;
    void InstallClient(UiController& controller, const std::string& patchUrl, const std::string& productName,
                       const std::string& locale, const std::string& region, bool sharedInstall,
                       const std::string& location) override;
    void ConfirmInstall() override;
    void SetInstallLocation(const std::string& path) override;
    void SetCreateShortcuts(bool create) override;

    // Listener callbacks ("Policy Handler Thread").
    void OnGameRegistered(const std::string& uid, int status) override;
    void OnAgentError(const Agent::AgentErrorData& error) override;
    void OnAgentErrorCleared(const std::string& uid, int previousCode) override;
    void OnInstallProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
    void OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& data) override;
    void OnGameUninstalled(const std::string& uid) override;
    void OnInstallComplete(const std::string& uid, bool isInstall) override;
    void OnPlatformInstallComplete(const std::string& uid, const std::string& version) override;

    // The install form's hand-over loop (Bootstrapper thread).
    void WaitForInstallConfiguration(SimpleInstallContext& context, UiController& controller);

    // Seams for tests: the clock, and the agent server's connect clock.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    void SetServerHook(std::function<void(Agent::AgentServer&)> hook) { m_serverHook = std::move(hook); }
    // How long the launch waits at most for the agent's answer, and how
    // long the client check and an update wait for the client's data.
    void SetLaunchBoundMs(uint64_t ms) { m_launchBoundMs = ms; }
    void SetDataBoundMs(uint64_t ms) { m_dataBoundMs = ms; }
    Agent::AgentManager* Client() { return m_agent.get(); }
    // The client's arguments for the launch of `setupMode`.
    std::list<std::string> ClientArguments(bool setupMode);

protected:
    // Ends the agent client and its policy thread, so that no listener
    // callback comes after it; the destructor calls it. A class that
    // overrides a callback calls it first in its own destructor: a callback
    // arriving while that class is being destroyed would run on half an
    // object.
    void StopAgentClient();

private:
    struct Snapshot {
        int32_t errorCode = 0;
        std::map<std::string, std::string> errorDetails;
        int32_t status = 0;
        bool done = false;
        bool complete = false;
    };
    Snapshot Read(AgentTrackingRecord& record);
    void ResetRecord(AgentTrackingRecord& record);
    template <class Change>
    void Update(AgentTrackingRecord& record, Change change);

    void TrackProgress(UiController& controller, ProgressZone zone, AgentTrackingRecord& record, bool agentUpdate);
    void CheckImpediment(AgentTrackingRecord& record);
    void ThrowIfFailed(AgentTrackingRecord& record);
    // The same for a state already read, so that what was judged is what throws.
    static void ThrowIfFailed(const Snapshot& s);
    void LaunchAndWait(const std::list<std::string>& args);
    uint64_t Now() const { return m_clock(); }
    bool IsClientUid(const std::string& uid) const;
    bool IsAgentUpdateUid(const std::string& uid) const;
    Agent::Scoped<Agent::GameResource> ClientResource();

    std::mutex m_startMutex;
    mutable std::mutex m_recordMutex;  // both records and both progress values
    std::string m_clientUid;
    std::string m_agentSession;
    std::string m_agentUserId;
    double m_agentUpdateProgress = 0;
    double m_clientProgress = 0;
    AgentTrackingRecord m_client;
    AgentTrackingRecord m_agentUpdate;
    boost::shared_ptr<LaunchManager> m_launchManager;
    boost::shared_ptr<Locator> m_locator;
    std::unique_ptr<Agent::AgentManager> m_agent;
    std::unique_ptr<SimpleInstallContext> m_context;
    Clock m_clock;
    std::function<void(Agent::AgentServer&)> m_serverHook;
    uint64_t m_launchBoundMs = 120000;
    uint64_t m_dataBoundMs = 60000;  // an update waits this long for the client's data
    int32_t m_impedimentCode = 0;
    uint64_t m_impedimentSince = 0;
    uint64_t m_refreshTime = 0;
    bool m_refreshTimeSet = false;
};

}  // namespace Bootstrapper
