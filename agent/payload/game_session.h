// Agent::GameSession: one launch of a game: its process, the path the
// agent started and the arguments. Agent::SystemInfo: the agent's small
// system record (nothing reads it).
#pragma once

#include "agent/payload/member_table.h"
#include "core/lock/ref_counted.h"
#include "json/elements.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

struct GameSession : Valdrex::Lock::RefCounted {
    uint32_t pid = 0;
    bool run64bit = false;  // sent, never read
    std::string launchPath;
    std::vector<std::string> launchArguments;
};

// False when "pid" is missing; the reply's "launch_arguments" text is
// appended as one element.
bool ReadGameSession(const json::Object& object, GameSession& session);
bool ReadGameSessionMember(const json::Object& object, const std::string& key, GameSession& session);
// The members a session is read from; "pid" is required.
const MemberTable<GameSession>& GameSessionMembers();

struct SystemInfo {
    std::string os;
    std::string memory;
    std::string cpu;
};

bool ReadSystemInfo(const json::Object& object, SystemInfo& info);

}  // namespace Agent
