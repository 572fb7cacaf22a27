// The two polling messages of the agent's games. Agent::GameListMessage
// asks GET /game which games the agent manages and makes a resource for
// each (every 300000 ms); Agent::GameMessage asks a game's link for its
// data and turns the answer into the game's server data, its operations
// and events (every 60000 ms). A game's 404 resets its data and reports it
// uninstalled when it was installed.
#pragma once

#include "agent/message/base_message.h"
#include "agent/manager/game_resource.h"

#include <string>
#include <vector>

namespace Agent {

class AgentManager;

class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(AgentManager* manager) : m_manager(manager) {}

    std::string GetPath() override { return "/game"; }
    void FillRequest(AgentRequest& request) override;
    void OnReply(int32_t status, const ParsedData& reply) override;
    int32_t GetEventKind() override { return EVENTS_GAME_LIST; }
    void DispatchEvents(AgentEvents&) override {}
    const std::vector<std::string>& GameUids() override { return m_uids; }

private:
    std::vector<std::string> m_uids;
    AgentManager* m_manager;  // not counted: the manager outlives its policies' runs
};

class GameMessage : public BaseMessage {
public:
    explicit GameMessage(const Scoped<GameResource>& resource) : m_resource(resource) {}

    std::string GetPath() override { return m_resource->GetPath(); }
    void OnReply(int32_t status, const ParsedData& reply) override;
    int32_t GetEventKind() override { return EVENTS_DISPATCH; }
    void DispatchEvents(AgentEvents& events) override;
    void OnNotFound() override;
    bool AllowRetry() override { return ++m_retryCount < 2; }

private:
    Scoped<GameResource> m_resource;
    int32_t m_eventFlags = 0;
    int32_t m_retryCount = 0;
};

}  // namespace Agent
