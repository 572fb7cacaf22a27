#include "agent/operation/version_operation.h"

#include "agent/common/platform_uid.h"
#include "agent/payload/server_data.h"
#include "json/typed_access.h"

namespace Agent {
namespace {

constexpr uint32_t kVersionIntervalMs = 3600000;
// The platform app's checks have their own interval, of the same value.
constexpr uint32_t kPlatformVersionIntervalMs = 3600000;

}  // namespace

VersionOperation::VersionOperation(const std::string& operationUid, const Scoped<GameData>& data, bool isNew)
    : Operation(operationUid, isNew, true), gameData(data) {}

uint32_t VersionOperation::GetInterval() {
    return IsPlatformUid(uid) ? kPlatformVersionIntervalMs : kVersionIntervalMs;
}

int32_t VersionOperation::Start() {
    const Scoped<ServerData> data = gameData->GetServerData();
    if (!data->installed || data->updateMethod == UPDATE_METHOD_UNKNOWN) return 6;
    if (state == OPSTATE_FINISHED) state = OPSTATE_NEW;
    return Operation::Start();
}

void VersionOperation::Restart() {
    if (state == OPSTATE_NEW) return;
    if (state == OPSTATE_FINISHED) state = OPSTATE_NEW;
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

void VersionOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    int32_t agentState = 0;
    if (!JsonTryGet<int32_t>(reply.object, "state", agentState) || agentState != 1004) return;
    bool playable = false;
    if (JsonTryGet<bool>(reply.object, "playable", playable) && !playable) eventFlags |= 0x4;
    bool needsRebase = false;
    std::string localVersion;
    JsonTryGet<bool>(reply.object, "needs_rebase", needsRebase);
    JsonTryGet<std::string>(reply.object, "local_version", localVersion);
    const Scoped<ServerData> data = gameData->GetServerData();
    if (playable != data->playable || localVersion != data->localVersion || needsRebase != data->needsRebase)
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
