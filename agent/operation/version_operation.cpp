/*
 * Runs the version check of one game in two steps: a post that must be answered with 200, then
 * polls until the answer's state is 1004. That last answer is compared with the held server data
 * and merged into it, and the run ends with the interval put back from 200 ms to an hour. The
 * event flags gathered on the way decide what dispatch reports: 0x1 for changed game data, 0x4 for
 * a game said not to be playable.
 */
#include "agent/operation/version_operation.h"

#include "agent/common/platform_uid.h"
#include "agent/payload/server_data.h"
#include "agent/payload/member_table.h"

#include <optional>

namespace Agent {
namespace {

constexpr uint32_t kVersionIntervalMs = 3600000;
// The platform app's checks have their own interval, of the same value.
constexpr uint32_t kPlatformVersionIntervalMs = 3600000;

// What a version poll reads besides the game's server data: how far the
// check is, and what it found.
struct VersionAnswer {
    int32_t state = 0;
    std::optional<bool> playable;
    bool needsRebase = false;
    std::string localVersion;
};

const MemberTable<VersionAnswer>& VersionPollMembers() {
    static const MemberTable<VersionAnswer> table = {
        Member<&VersionAnswer::state>("state", true),
        Member<&VersionAnswer::playable, &ReadOptionalValue<bool>>("playable"),
        Member<&VersionAnswer::needsRebase>("needs_rebase"),
        Member<&VersionAnswer::localVersion>("local_version"),
    };
    return table;
}

}  // namespace

VersionOperation::VersionOperation(const std::string& operationUid, const Scoped<GameData>& data, bool isNew)
    : Operation(operationUid, isNew, true), gameData(data) {}

uint32_t VersionOperation::GetInterval() {
    return IsPlatformUid(uid) ? kPlatformVersionIntervalMs : kVersionIntervalMs;
}

int32_t VersionOperation::Start() {
    const Scoped<ServerData> data = gameData->GetServerData();
    // Tested before BeginRun, so a skipped run leaves a finished check finished.
    if (!data->installed || data->updateMethod == UPDATE_METHOD_UNKNOWN) return 6;
    if (state == OPSTATE_FINISHED) BeginRun();
    return Operation::Start();
}

void VersionOperation::Restart() {
    if (state == OPSTATE_NEW) return;
    // Only a finished check begins again; one that is polling keeps its state and is just run now.
    if (state == OPSTATE_FINISHED) BeginRun();
    RunPolicyNow();
}

bool VersionOperation::OnErrorReply(AgentEvents&, const ParsedData&, int32_t code) {
    Finish();
    if (code == 2426) return true;
    SetPolicyInterval(GetInterval());
    return false;
}

void VersionOperation::OnReplyNew(int32_t status, const ParsedData& reply) {
    if (status != 200) return;  // posted again at the next run
    state = OPSTATE_POLLING;
    SetPolicyInterval(200);
    JsonTryGet<std::string>(reply.object, "response_uri", responseUri);
}

bool VersionOperation::ReadsReply(int32_t, const ParsedData& reply, std::string* unread) {
    // A poll's answer is read twice, for the check and for the server data, so it is tested
    // against both tables; in other states this test is passed over.
    return state.load() != OPSTATE_POLLING ||
           AnswerCheck().Against(VersionPollMembers(), reply.object).Against(ServerDataMembers(), reply.object).Readable(unread);
}

void VersionOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    VersionAnswer answer;
    ReadMembers(VersionPollMembers(), reply.object, answer);
    if (answer.state != 1004) return;
    // An absent "playable" raises no flag here yet counts as false below: if the held record says
    // true, the two differ and the game's data is run.
    if (answer.playable && !*answer.playable) eventFlags |= 0x4;
    const bool playable = answer.playable.value_or(false);
    const Scoped<ServerData> data = gameData->GetServerData();
    // Has to come before UpdateServerData, which merges the answer into the very record compared
    // here and could hide the difference.
    if (playable != data->playable || answer.localVersion != data->localVersion || answer.needsRebase != data->needsRebase)
        if (policyHandler) policyHandler->RunNow(gameData->DataPolicyKey());
    if (UpdateServerData(reply.object, *data)) eventFlags |= 0x1;
    Finish();
    SetPolicyInterval(GetInterval());
}

void VersionOperation::DispatchEvents(AgentEvents& events) {
    if ((eventFlags & 0x1) != 0) events.OnGameData(uid, gameData);
    if ((eventFlags & 0x4) != 0) events.OnGameVersion(uid, gameData->GetServerData()->currentVersion);
}

}  // namespace Agent
