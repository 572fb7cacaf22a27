// Agent::ExecuteOperation: launches a game and follows its sessions.
// Queued launches are posted one by one to "/gamesession"; once the agent
// accepted one, the sessions are polled every 5000 ms until none runs.
// The session counts as running only while it is polled: an answer that
// accepts nothing (another 2xx than 200) is reported as a refusal. A 404
// to the launch's POST posts it again, as often as the message runner
// allows; a launch given up, refused with an agent error or not delivered
// leaves the queue.
#pragma once

#include "agent/operation/operation.h"
#include "agent/operation/operation_controls.h"
#include "agent/payload/game_session.h"

#include <deque>
#include <vector>

namespace Agent {

class ExecuteOperation : public Operation, public LaunchControl {
public:
    ExecuteOperation(const std::string& uid, bool isNew);

    std::vector<Scoped<GameSession>> sessions;
    std::deque<Scoped<GameSession>> pendingLaunches;

    AgentOpType GetType() override { return OPTYPE_GAME_SESSION; }
    std::string GetName() override { return "Execute"; }
    std::string GetPath() override { return "/gamesession"; }
    int32_t Reset() override;
    void Finish() override;
    void OnReplyNew(int32_t status, const ParsedData& reply) override;
    void OnReplyAttached(int32_t status, const ParsedData& reply) override;
    void OnReplyPolling(int32_t status, const ParsedData& reply) override;
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override;
    void BuildRequestNew(AgentRequest& request) override;
    void DispatchEvents(AgentEvents& events) override;

    void AddLaunch(const std::vector<std::string>& arguments, bool run64bit) override;
    void Kick() override;

private:
    void ReadSessions(const ParsedData& reply);
    bool AnyRunning() const;
    int32_t m_refusedStatus = 0;  // a 2xx other than 200 to the launch, until reported
};

}  // namespace Agent
