// Agent::UninstallOperation removes a game: DELETE "/game/<uid>", then
// polls the answer's response URI every 1000 ms until the agent reports
// "uninstall_complete"; a 404 means the game is gone already (its data is
// reset and error 2421 reported). Agent::DeleteInstallResourceOperation
// sends DELETE "/install/<uid>" on every run and ignores the answers.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/game_data.h"

namespace Agent {

class UninstallOperation : public Operation, public RestartControl {
public:
    UninstallOperation(const std::string& uid, const Scoped<GameData>& data, bool isNew);

    std::string path;
    Scoped<GameData> gameData;

    AgentOpType GetType() override { return OPTYPE_UNINSTALL; }
    std::string GetName() override { return "Uninstall"; }
    std::string GetPath() override { return "/game"; }
    int32_t Reset() override;
    void OnReplyNew(int32_t status, const ParsedData& reply) override;
    void OnReplyPolling(int32_t status, const ParsedData& reply) override;
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override;
    void BuildRequestNew(AgentRequest& request) override;
    void DispatchEvents(AgentEvents& events) override;

    void Restart() override;

private:
    void ForgetGame();
};

class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(const std::string& uid, bool isNew);

    std::string path;

    AgentOpType GetType() override { return OPTYPE_DELETE_INSTALL_RESOURCE; }
    std::string GetName() override { return "delinstallres"; }
    std::string GetPath() override { return "/install"; }
    int32_t Reset() override { return 6; }
    void BuildRequestNew(AgentRequest& request) override;
    void DispatchEvents(AgentEvents&) override {}
    bool EndsWhenRefused() override { return false; }  // every run sends it again
};

}  // namespace Agent
