// Agent::RegisterOperation: tells the agent about a game already on disk
// (or gives it install instructions) so that the agent takes it under
// management. Posts the instructions to "/register", polls the answer's
// response URI every 500 ms while the agent reports "status" 1008 and
// completes on 1009 (or at once when the first answer has no URI); a
// completion with a "result_uri" makes the games list and the game's data
// run at once. Agent error replies end it quietly.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/game_data.h"

namespace Agent {

class RegisterOperation : public Operation, public RegisterControl {
public:
    RegisterOperation(const std::string& uid, const Scoped<GameData>& data);

    std::string instructionsUrl;
    std::string instructionsJson;
    std::string resultUri;
    bool sendUid = false;
    Scoped<GameData> gameData;
    int32_t status = 0;  // 1008 once the agent reported it

    AgentOpType GetType() override { return OPTYPE_REGISTER; }
    std::string GetName() override { return "Register"; }
    std::string GetPath() override { return "/register"; }
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    void OnReplyNew(int32_t status, const ParsedData& reply) override;
    void OnReplyPolling(int32_t status, const ParsedData& reply) override;
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override;
    void BuildRequestNew(AgentRequest& request) override;
    int32_t Start() override;
    void DispatchEvents(AgentEvents& events) override;

    void SetSendUid(bool value) override { sendUid = value; }
    void SetInstructions(InstructionsDataType type, const std::string& text) override;

    // The register body; false (and nothing stored) when the inline
    // instructions are no JSON object.
    bool BuildBody(std::string& body);

private:
    void Complete(const ParsedData& reply);
};

}  // namespace Agent
