/*
 * Removes a game, or its install resource, with DELETE requests that carry no body. An uninstall
 * moves from new to polling when the first answer names a response URI, and the poll that reports
 * completion finishes it and resets the game's records. Event dispatch then goes by the state and
 * the game's installed flag, not by the event flags set on the way. The install resource operation
 * only builds its request here.
 */
#include "agent/operation/uninstall_operations.h"

#include "agent/payload/member_table.h"

namespace Agent {
namespace {

// An uninstall poll's answer.
struct UninstallPoll {
    bool complete = false;
};

const MemberTable<UninstallPoll>& UninstallPollMembers() {
    static const MemberTable<UninstallPoll> table = {
        Member<&UninstallPoll::complete>("uninstall_complete", true),
    };
    return table;
}

}  // namespace

UninstallOperation::UninstallOperation(const std::string& operationUid, const Scoped<GameData>& data, bool isNew)
    : Operation(operationUid, isNew, true), path(("/game/" + operationUid).substr(0, 1023)), gameData(data) {}

void UninstallOperation::Restart() {
    // A run in progress is left alone, and so is a failed one.
    if (state != OPSTATE_FINISHED) return;
    BeginRun();
    RunPolicyNow();
}

void UninstallOperation::ForgetGame() {
    // New records are swapped in rather than fields cleared, so a holder of an old reference keeps
    // its snapshot.
    gameData->SetServerData(Scoped<ServerData>(new ServerData()));
    gameData->SetLocalRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo()));
}

int32_t UninstallOperation::Reset() {
    state = OPSTATE_FAILED;
    ForgetGame();
    return 5;
}

void UninstallOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "DELETE";
    request.path = path;
    request.body.clear();
}

void UninstallOperation::OnReplyNew(int32_t status, const ParsedData& reply) {
    // The URI is looked at first: an answer with status 200 and a URI still goes to polling, and
    // one with neither leaves the state as it was.
    if (JsonTryGet<std::string>(reply.object, "response_uri", responseUri)) {
        state = OPSTATE_POLLING;
        SetPolicyInterval(1000);
    } else if (status == 200) {
        state = OPSTATE_FINISHED;
    }
    eventFlags |= 0x1;
}

bool UninstallOperation::ReadsReply(int32_t, const ParsedData& reply, std::string* unread) {
    return state.load() != OPSTATE_POLLING || AnswerCheck().Against(UninstallPollMembers(), reply.object).Readable(unread);
}

void UninstallOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    UninstallPoll answer;
    if (!HoldsRequired(UninstallPollMembers(), reply.object)) return;
    ReadMembers(UninstallPollMembers(), reply.object, answer);
    if (answer.complete) {
        state = OPSTATE_FINISHED;
        ForgetGame();
        // Without this the 1000 ms set for polling would stay in force after the end.
        SetPolicyInterval(GetInterval());
    }
    eventFlags = 0x2;
}

void UninstallOperation::DispatchEvents(AgentEvents& events) {
    if (state == OPSTATE_FAILED) {
        AgentErrorData error;
        error.target = uid;
        error.code = 2421;
        error.gameInstalled = true;
        events.OnAgentError(error);
    } else if (state == OPSTATE_FINISHED && !gameData->IsInstalled()) {
        events.OnGameUninstalled(uid);
    }
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& operationUid, bool isNew)
    : Operation(operationUid, isNew, true), path(("/install/" + operationUid).substr(0, 1023)) {}

void DeleteInstallResourceOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "DELETE";
    request.path = path;
    request.body.clear();
}

}  // namespace Agent
