// Agent::VersionOperation: asks the agent whether an installed game is
// current and playable. Posts {"uid":...} to "/version", polls the answer
// every 200 ms until the agent reports state 1004, then merges what it
// learnt into the game's server data. Its policy repeats it hourly; runs
// are skipped while the game is not installed or its update method is
// unknown.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/game_data.h"

namespace Agent {

class VersionOperation : public Operation, public RestartControl {
public:
    VersionOperation(const std::string& uid, const Scoped<GameData>& data, bool isNew);

    Scoped<GameData> gameData;

    AgentOpType GetType() override { return OPTYPE_VERSION; }
    std::string GetName() override { return "Version"; }
    std::string GetPath() override { return "/version"; }
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    void OnReplyNew(int32_t status, const ParsedData& reply) override;
    void OnReplyPolling(int32_t status, const ParsedData& reply) override;
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override;
    int32_t Start() override;
    void DispatchEvents(AgentEvents& events) override;
    uint32_t GetInterval() override;

    void Restart() override;
};

}  // namespace Agent
