#include "agent/payload/game_session.h"

#include "agent/payload/json_members.h"
#include "json/typed_access.h"

namespace Agent {

bool ReadGameSession(const json::Object& object, GameSession& session) {
    if (!JsonTryGet<uint32_t>(object, "pid", session.pid)) return false;
    JsonTryGet<std::string>(object, "launch_path", session.launchPath);
    std::string arguments;
    if (JsonTryGet<std::string>(object, "launch_arguments", arguments)) session.launchArguments.push_back(arguments);
    return true;
}

bool ReadGameSessionMember(const json::Object& object, const std::string& key, GameSession& session) {
    const json::Object* member = ObjectMember(object, key);
    return member != nullptr && ReadGameSession(*member, session);
}

bool ReadSystemInfo(const json::Object& object, SystemInfo& info) {
    JsonTryGet<std::string>(object, "os", info.os);
    JsonTryGet<std::string>(object, "memory", info.memory);
    JsonTryGet<std::string>(object, "cpu", info.cpu);
    return true;
}

}  // namespace Agent
