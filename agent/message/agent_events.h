// Agent::AgentEvents: what messages and operations report about the agent.
// The agent manager implements it and passes each event on to its
// listeners or to the game's install context, filtered as its handlers say.
// Every event is raised on the "Policy Handler Thread".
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

class AgentEvents {
public:
    virtual ~AgentEvents() = default;

    virtual void OnAgentError(const AgentErrorData& error) = 0;
    virtual void OnGameRegistered(const std::string& uid, int status) = 0;
    virtual void OnAgentErrorCleared(const std::string& uid, int previousCode) = 0;
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool background) = 0;
    virtual void OnGameData(const std::string& uid, const Scoped<GameData>& data) = 0;
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    virtual void OnGameVersion(const std::string& uid, const std::string& version) = 0;
    virtual void OnInstallStarted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
    virtual void OnInstallRunning(const std::string& uid, bool isInstall) = 0;
    virtual void OnInstallComplete(const std::string& uid, const std::string& version, bool isInstall) = 0;
    virtual void OnInstallFailed(const std::string& uid, bool isInstall) = 0;
    virtual void OnUpdateStageEntered(const std::string& uid) = 0;
    virtual void OnUpdateStageLeft(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadStarted(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadFinished(const std::string& uid) = 0;
    virtual void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void OnInstallPending(const std::string& uid) = 0;
    virtual void OnGameUninstalled(const std::string& uid) = 0;
    virtual void OnGameList(const std::vector<std::string>& uids) = 0;
    virtual void OnGameReported(const std::string& uid) = 0;
};

}  // namespace Agent
