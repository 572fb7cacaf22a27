// Agent::ServerData: one game's state as the agent reports it (the reply
// of the game-data request, also merged from install, version and
// background-download polls). Reading takes each key that is present and
// of its kind; others leave the field as it was.
#pragma once

#include "agent/payload/member_table.h"
#include "core/lock/ref_counted.h"
#include "json/elements.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

enum UpdateMethod : int32_t {
    UPDATE_METHOD_PATCH_ON_DEMAND = 0,  // "patch on demand"
    UPDATE_METHOD_CLIENT_UPDATE = 1,    // "client update"
    UPDATE_METHOD_UNKNOWN = 2,
};

struct ServerData : Valdrex::Lock::RefCounted {
    bool installed = false;  // no key: the agent answered for the game
    bool playable = false;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool backgroundDownloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool needsRebase = false;
    int32_t updateMethod = UPDATE_METHOD_UNKNOWN;
    double updateProgress = 0;
    std::string installDir;
    std::string localVersion = "0.0.0.0";
    std::string currentVersion = "0.0.0.0";
    bool supportsMultibox = false;
    std::string selectedLocale;
    std::vector<std::string> displayLocales;
    std::vector<std::string> installedLocales;
    int64_t lastPlayed = 0;
    bool received = false;  // no key: a reply or a 404 for the game was taken over

    // Every field but `received`.
    bool SameAs(const ServerData& other) const;
};

// Fills the record from the reply's keys; always true.
bool ReadServerData(const json::Object& object, ServerData& data);
// Stores every present key whose value differs; true when any did.
bool UpdateServerData(const json::Object& object, ServerData& data);
// The members a game's server data is read from; none is required.
const MemberTable<ServerData>& ServerDataMembers();

int32_t UpdateMethodFromText(const std::string& text);

}  // namespace Agent
