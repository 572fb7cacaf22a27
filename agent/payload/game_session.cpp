/*
 * Reads game sessions and system information from JSON objects. A session counts as read only when
 * its required "pid" is there, while its path and arguments may be missing; the variant that takes
 * a key also fails when no object is found under it.
 */
#include "agent/payload/game_session.h"

#include "agent/payload/json_members.h"
#include "json/typed_access.h"

namespace Agent {

namespace {

// The answer's "launch_arguments" is one text, kept as one argument.
bool ReadLaunchArguments(const json::Object& object, const char* name, std::vector<std::string>& arguments) {
    std::string text;
    if (!JsonTryGet<std::string>(object, name, text)) return false;
    // Appended, not assigned: "-a -b" becomes one element, and a session that is read into twice
    // holds both texts.
    arguments.push_back(text);
    return true;
}

}  // namespace

const MemberTable<GameSession>& GameSessionMembers() {
    static const MemberTable<GameSession> table = {
        Member<&GameSession::pid>("pid", true),
        Member<&GameSession::launchPath>("launch_path"),
        Member<&GameSession::launchArguments, &ReadLaunchArguments>("launch_arguments"),
    };
    return table;
}

bool ReadGameSession(const json::Object& object, GameSession& session) {
    // Tested first, so that a refused object leaves the session untouched.
    if (!HoldsRequired(GameSessionMembers(), object)) return false;
    ReadMembers(GameSessionMembers(), object, session);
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
    // True even when none of the three members is there.
    return true;
}

}  // namespace Agent
