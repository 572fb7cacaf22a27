// Agent::GameResource: the agent client's state of one game uid: its
// record (GameData), the agent path of its data ("/game/<uid>" until the
// games list gives a link), and its operations, at most one per kind, each
// with its own policy. Unless polling is disabled a new resource schedules
// its version check and its game-data message (every 60000 ms).
//
// The resource lock guards the operations list and is taken before the
// policy handler's lock. Everything else runs on the worker.
#pragma once

#include "agent/common/scoped.h"
#include "agent/operation/operation.h"
#include "agent/payload/game_data.h"
#include "agent/policy/policy_handler.h"
#include "core/lock/mutex.h"
#include "json/parsed_data.h"

#include <string>
#include <utility>
#include <vector>

namespace Agent {

class GameResource : public Valdrex::Lock::RefCounted {
public:
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& handler, bool pollingDisabled);

    const std::string& Uid() const { return m_uid; }
    std::string GetPath();
    // True when the path changed.
    bool SetPath(const std::string& path);

    Scoped<Operation> GetOperation(AgentOpType type, bool isNew = true);
    Scoped<Operation> FindOperation(AgentOpType type);
    const PolicyKey& GetGameDataKey() const { return m_gameData->DataPolicyKey(); }
    const Scoped<GameData>& GetGameData() const { return m_gameData; }
    bool PollingDisabled() const { return m_pollingDisabled; }

    bool FirstReportPending() const { return m_firstReportPending; }
    void ClearFirstReportPending() { m_firstReportPending = false; }

    // Takes a game-data reply and the operations it listed; true on change.
    bool UpdateFromGameData(const Scoped<ServerData>& data,
                            const std::vector<std::pair<std::string, std::string>>& operations);
    bool SetInstalled(bool installed);
    bool SetPlayable(bool playable);
    void SetLocalRequestInfo(const Scoped<LocalRequestInfo>& request);
    void SubmitInstallForm(const ParsedData& answer);
    // Stops the operations that a stop of the game's work concerns.
    void StopOperations();
    // An install or a launch stops the game's background download.
    void StopConflictingOperations(AgentOpType type);

private:

    std::string m_uid;
    bool m_firstReportPending = true;
    Valdrex::Lock::RMutex m_lock;
    std::string m_path;
    std::vector<Scoped<Operation>> m_operations;
    std::vector<AgentOpType> m_operationTypes;  // the kind each was made for
    Scoped<PolicyHandler> m_handler;
    Scoped<GameData> m_gameData;
    bool m_pollingDisabled;
};

}  // namespace Agent
