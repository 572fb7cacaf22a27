// Agent::AgentManager: the agent client's single entry point. Its owner
// (the bootstrapper's agent driver) adds its listener, starts it, and asks
// it to register, install, update, pause, launch or uninstall games; the
// answers come back as listener calls. All protocol work runs on one
// worker, the "Policy Handler Thread": operations called on other threads
// are bound to copies of their arguments and posted to it, and return at
// once. Only Stop and the version and session getters wait.
#pragma once

#include "agent/common/scoped.h"
#include "agent/manager/agent_listener.h"
#include "agent/manager/game_resource.h"
#include "agent/manager/listener_registry.h"
#include "json/parsed_data.h"

#include <functional>
#include <string>
#include <vector>

namespace Agent {

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void RefreshGameList() = 0;
    virtual void UpdateAgent() = 0;
    virtual void StartInstall(const std::string& uid, bool stopAll) = 0;
    virtual void PauseInstall(const std::string& uid) = 0;
    virtual void CancelInstall(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& args) = 0;
    virtual void SetBackgroundDownload(const std::string& uid, bool enabled) = 0;
    virtual void PauseBackgroundDownload(const std::string& uid) = 0;
    virtual void CancelBackgroundDownload(const std::string& uid) = 0;
    virtual void CheckVersion(const std::string& uid) = 0;
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void StopGameOperations(const std::string& uid) = 0;
    virtual void SubmitInstallForm(const std::string& uid, const ParsedData& answer) = 0;
    virtual void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) = 0;
    virtual void RegisterGame(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                              const std::string& regionHint, const std::string& installDir,
                              const std::string& uid) = 0;
    virtual void RegisterGameWithInstructions(const std::string& uid, const std::string& instructions) = 0;
    virtual bool RegisterInstallContext(InstallContext* context) = 0;
    virtual void UnregisterInstallContext(InstallContext* context) = 0;
    virtual void ConfigureInstall(const std::string& uid, const std::string& patchUrl, const std::string& product,
                                  const std::string& locale, const std::string& region, InstallType type) = 0;
    virtual Scoped<GameResource> GetOrCreateGameResource(const std::string& uid) = 0;
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    virtual std::string GetAgentUserId() = 0;
    virtual void DisablePolling(bool disabled) = 0;
    virtual void SendRequest(const std::string& path, const std::string& body,
                             const std::function<void(int)>& done) = 0;
    virtual void SetExpectedGames(const std::vector<std::string>& uids) = 0;
    virtual void CheckAllGamesKnown() = 0;
    virtual void MarkGameKnown(const std::string& uid) = 0;
};

}  // namespace Agent
