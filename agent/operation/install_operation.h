// Agent::InstallOperation: installs a game that is not installed or
// updates one that is. Posts the instructions to "/install" (or the uid to
// "/update"), answers the install form the agent sends back with the
// game's local request, polls the progress every 500 ms until the agent
// reports completion (1004 or 1200), and reports every step.
// Agent::AgentUpdateOperation is the same operation bound to the agent's
// own update: made attached with the response URI "/agent", it polls the
// agent's self-update progress.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/game_data.h"
#include "agent/payload/install_form.h"
#include "agent/payload/install_progress.h"

namespace Agent {

class InstallOperation : public Operation, public InstallControl {
public:
    InstallOperation(const std::string& uid, const Scoped<GameData>& data, bool isNew);

    Scoped<GameData> gameData;
    Scoped<InstallForm> form;
    Scoped<InstallProgressInfo> progress;
    std::string patchUrl;
    std::string product;
    bool inUpdateStage = false;
    int32_t lastStatus = 0;
    int32_t pendingState = 0;  // 3: accepted, polling begins at the next run
    bool isInstall = true;
    InstallType installType = INSTALL_TYPE_TORRENT;
    bool encrypted = false;  // nothing sets it
    bool runningReported = false;
    std::string locale;
    std::string region;  // stored, never sent

    AgentOpType GetType() override { return OPTYPE_INSTALL; }
    std::string GetName() override { return "Update"; }
    std::string GetPath() override;
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    void OnReplyNew(int32_t status, const ParsedData& reply) override;
    void OnReplyAttached(int32_t status, const ParsedData& reply) override;
    void OnReplyForm(int32_t status, const ParsedData& reply) override;
    void OnReplyPolling(int32_t status, const ParsedData& reply) override;
    // A progress reply (any reply while polling, a 200 while attached)
    // needs a numeric "state" and every known member of its kind.
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override;
    void OnReplyCancelling(int32_t status, const ParsedData& reply) override;
    void BuildRequestNew(AgentRequest& request) override;
    void BuildRequestForm(AgentRequest& request) override;
    int32_t Start() override;
    void DispatchEvents(AgentEvents& events) override;
    void Finish() override;
    uint32_t GetInterval() override { return kOnDemandMs; }

    void SetInstructions(const std::string& patchUrl, const std::string& product) override;
    void SetLocale(const std::string& locale) override;
    void SetRegion(const std::string& region) override;
    void SetInstallType(InstallType type) override { installType = type; }
    void StartInstall() override;

protected:
    bool Installed() const { return gameData->IsInstalled(); }

private:
    // 5 when the progress shows completion (and the operation finished), else 1.
    int32_t CompletionCheck();
    void RunGameDataNow();
};

class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    std::string GetPath() override { return "/agent"; }
    uint32_t GetInterval() override { return 300000; }
};

// The uid of the agent's own update.
const std::string& AgentUpdateUid();

}  // namespace Agent
