/*
 * Turns the agent's answers to the two polls into resource state and events. The list reply makes
 * the resources, and each game's reply or 404 is then folded into its own resource. GameMessage
 * works in two steps: OnReply or OnNotFound changes the record and collects bits in m_eventFlags,
 * and DispatchEvents later raises the events from those bits. The state set at the end decides
 * whether the second step is wanted.
 */
#include "agent/manager/game_messages.h"

#include "agent/manager/agent_manager.h"
#include "agent/payload/json_members.h"
#include "agent/transport/agent_path.h"
#include "json/typed_access.h"

namespace Agent {
namespace {

// Bits, because one reply can raise several events: a first reply that also changes the data gives
// 0x1 | 0x10 = 0x11.
enum GameFlags : int32_t {
    GAME_DATA_CHANGED = 0x1,
    GAME_BECAME_PLAYABLE = 0x2,
    GAME_DISAPPEARED = 0x8,
    GAME_FIRST_REPORT = 0x10,
};

}  // namespace

void GameListMessage::FillRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = "/game";
    request.body.clear();
}

// A member without a link is skipped, but a game whose link is refused is still listed and keeps
// the path its resource had. The state is MSG_DISPATCH even for an empty list.
void GameListMessage::OnReply(int32_t, const ParsedData& reply) {
    m_uids.clear();
    for (const json::Object::Member& member : reply.object) {
        if (member.name == "client") continue;
        std::string link;
        if (!GetLink(reply.object, member.name, link)) continue;
        m_uids.push_back(member.name);
        Scoped<GameResource> resource = m_manager->GetOrCreateGameResource(member.name);
        // A link that is not a plain path of the agent is never requested.
        if (IsSafeAgentPath(link)) resource->SetPath(link);
    }
    state = MSG_DISPATCH;
}

void GameMessage::OnReply(int32_t, const ParsedData& reply) {
    m_eventFlags = 0;
    // The reply is read into a separate record, so the resource can still compare it with what it
    // held before.
    Scoped<ServerData> scratch(new ServerData());
    scratch->installed = true;
    ReadServerData(reply.object, *scratch);

    std::vector<std::pair<std::string, std::string>> operations;
    if (const json::Array* list = ArrayMember(reply.object, "operations")) {
        for (const json::UnknownElement& element : *list) {
            const json::Object* entry = AsObject(element);
            std::string name, uri;
            if (entry != nullptr && GetFirstStringMember(*entry, name, uri)) operations.emplace_back(name, uri);
        }
    }
    GameResource& resource = *m_resource;
    // Asked before UpdateFromGameData takes the new record; afterwards the turn to installed could
    // no longer be told.
    const bool becameInstalled = resource.SetInstalled(true);
    bool becamePlayable = false;
    // Skipped until the record is marked as received, so a game that is playable in its very first
    // reply raises no OnPlayableChanged. A 404 marks it too, so a game that comes back afterwards
    // can raise it.
    if (resource.GetGameData()->GetServerData()->received) becamePlayable = resource.SetPlayable(scratch->playable);
    if (becamePlayable) m_eventFlags |= GAME_BECAME_PLAYABLE;
    const bool changed = resource.UpdateFromGameData(scratch, operations);
    if (changed || becameInstalled || becamePlayable) m_eventFlags |= GAME_DATA_CHANGED;
    // Reads the update method after the update above, so a newly installed game is judged by what
    // this reply brought.
    if (becameInstalled && resource.GetGameData()->GetServerData()->updateMethod != UPDATE_METHOD_UNKNOWN)
        resource.GetOperation(OPTYPE_VERSION)->RunPolicyNow();
    // A reply and a 404 both clear this mark, so OnGameReported comes at most once per resource.
    if (resource.FirstReportPending()) {
        m_eventFlags |= GAME_FIRST_REPORT;
        resource.ClearFirstReportPending();
    }
    state = m_eventFlags != 0 ? MSG_DISPATCH : MSG_FINISHED;
}

void GameMessage::OnNotFound() {
    m_eventFlags = 0;
    const Scoped<GameData>& data = m_resource->GetGameData();
    // Must be read before SetServerData replaces the record below.
    const bool wasInstalled = data->GetServerData()->installed;
    Scoped<ServerData> fresh(new ServerData());
    fresh->received = true;
    data->SetServerData(fresh);
    if (m_resource->FirstReportPending()) {
        m_eventFlags |= GAME_FIRST_REPORT;
        m_resource->ClearFirstReportPending();
    }
    if (wasInstalled) m_eventFlags |= GAME_DISAPPEARED;
    state = m_eventFlags != 0 ? MSG_DISPATCH : MSG_FINISHED;
}

// The order is fixed: listeners get the new data before the playable event, and the first report
// comes last.
void GameMessage::DispatchEvents(AgentEvents& events) {
    const std::string& uid = m_resource->Uid();
    if (m_eventFlags & GAME_DATA_CHANGED) events.OnGameData(uid, m_resource->GetGameData());
    if (m_eventFlags & GAME_BECAME_PLAYABLE) events.OnPlayableChanged(uid);
    if (m_eventFlags & GAME_DISAPPEARED) events.OnGameUninstalled(uid);
    if (m_eventFlags & GAME_FIRST_REPORT) events.OnGameReported(uid);
}

}  // namespace Agent
