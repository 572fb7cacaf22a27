// The two callback interfaces of the agent client. Agent::AgentListener
// hears every event the manager passes on (the bootstrapper's agent
// driver); Agent::InstallContext is registered per game uid and answers the
// agent's install form (the bootstrapper's install context). Every call
// arrives on the "Policy Handler Thread", except the OnAgentError that the
// manager's version and session getters raise on their own caller.
#pragma once

#include "agent/common/scoped.h"
#include "agent/message/agent_error_data.h"
#include "agent/operation/operation_types.h"

#include <string>
#include <vector>

namespace Agent {

class GameData;
struct InstallForm;
struct InstallProgressInfo;

class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnAllGamesKnown() {}
    virtual void OnGameRegistered(const std::string& /*uid*/, int /*status*/) {}
    virtual void OnAgentError(const AgentErrorData& /*error*/) {}
    virtual void OnAgentErrorCleared(const std::string& /*uid*/, int /*previousCode*/) {}
    virtual void OnInstallStarted(const std::string& /*uid*/) {}
    virtual void OnInstallProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*progress*/) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/, OperationStatus /*status*/) {}
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameData(const std::string& /*uid*/, const Scoped<GameData>& /*data*/) {}
    virtual void OnGameUninstalled(const std::string& /*uid*/) {}
    virtual void OnGameVersion(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnInstallRunning(const std::string& /*uid*/, bool /*isInstall*/) {}
    virtual void OnInstallComplete(const std::string& /*uid*/, bool /*isInstall*/) {}
    virtual void OnInstallFailed(const std::string& /*uid*/, bool /*isInstall*/) {}
    virtual void OnUpdateStageEntered(const std::string& /*uid*/) {}
    virtual void OnUpdateStageLeft(const std::string& /*uid*/) {}
    virtual void OnBackgroundDownloadStarted(const std::string& /*uid*/) {}
    virtual void OnBackgroundDownloadFinished(const std::string& /*uid*/) {}
    virtual void OnPlayableChanged(const std::string& /*uid*/) {}
    virtual void OnPlatformInstallComplete(const std::string& /*platformUid*/, const std::string& /*version*/) {}
    virtual void OnBackgroundDownloadProgress(const std::string& /*uid*/,
                                              const Scoped<InstallProgressInfo>& /*progress*/) {}
};

class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual const std::string& GetUid() = 0;
    virtual const std::string& GetPatchUrl() = 0;
    virtual const std::string& GetProduct() = 0;
    virtual const std::string& GetLocale() = 0;
    virtual const std::string& GetRegion() = 0;
    virtual InstallType GetInstallType() = 0;
    virtual void OnRegistered() = 0;
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
    virtual void OnInstallPending() = 0;
    virtual void OnInstallStarted() = 0;
};

}  // namespace Agent
