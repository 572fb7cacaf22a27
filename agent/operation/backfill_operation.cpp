/*
 * Turns the wanted background download setting into one POST and then follows the agent's progress
 * until an end state arrives. SetBackgroundDownload stores the setting and wakes the policy;
 * Start, BuildRequestNew and the reply handlers carry the run from new through polling to
 * finished. OnReplyNew and OnReplyPolling only record changes in the progress, the server data and
 * eventFlags, which DispatchEvents turns into events. A progress error outlives Finish, and the
 * next first request depends on it.
 */
#include "agent/operation/backfill_operation.h"

#include "agent/payload/server_data.h"
#include "json/typed_access.h"
#include "json/writer.h"

namespace Agent {

BackfillOperation::BackfillOperation(const std::string& operationUid, const Scoped<GameData>& data, bool isNew)
    : Operation(operationUid, isNew, true), gameData(data), progress(new InstallProgressInfo()) {}

void BackfillOperation::SetBackgroundDownload(bool enabled) {
    pausedMark = false;
    backgroundDownload = enabled;
    // The first request is still to be built and will read the stored setting, so no new run is
    // needed.
    if (state == OPSTATE_NEW) return;
    if (state == OPSTATE_FINISHED) BeginRun();
    RunPolicyNow();
}

int32_t BackfillOperation::Start() {
    if (!gameData->IsInstalled()) return 6;
    if (state == OPSTATE_FINISHED) BeginRun();
    return 1;
}

void BackfillOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "POST";
    json::Object object;
    // Finish leaves progress->error in place, so a run begun after an error resumes at the stored
    // response URI instead of posting the setting. With error 0 the state is new here and
    // RequestPath gives "/backfill".
    if (progress->error != 0) {
        request.path = responseUri;
        JsonSet<bool>(object, "paused", false);
    } else {
        request.path = RequestPath();
        JsonSet<std::string>(object, "uid", uid);
        JsonSet<bool>(object, "background_download", backgroundDownload);
    }
    requestBody.clear();
    json::Writer::Write(object, requestBody);
    request.body = requestBody;
}

void BackfillOperation::OnReplyNew(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        state = OPSTATE_POLLING;
        SetPolicyInterval(500);
    }
    JsonTryGet<std::string>(reply.object, "response_uri", responseUri);
    eventFlags |= 0x10;
}

void BackfillOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    // This tests the state left by an earlier reply, since the new one is merged only below; a
    // PROGRESS_COMPLETE_TOO that arrives now ends the run at the next poll.
    if (progress->state == PROGRESS_COMPLETE_TOO) {
        Finish();
        Stop();
    }
    if (UpdateInstallProgress(reply.object, *progress)) eventFlags |= 0x2;
    if (UpdateServerData(reply.object, *gameData->GetServerData())) eventFlags |= 0x1;
    if (progress->state == PROGRESS_BACKGROUND_DONE) {
        state = OPSTATE_FINISHED;
    } else if (progress->state == PROGRESS_BACKGROUND_COMPLETE) {
        if (policyHandler) policyHandler->RunNow(gameData->DataPolicyKey());
        Finish();
    }
}

bool BackfillOperation::ReadsReply(int32_t, const ParsedData& reply, std::string* unread) {
    // Only the polls are read; an attached operation ignores its answer.
    return state.load() != OPSTATE_POLLING || ProgressPollReadable(reply.object, unread);
}

bool BackfillOperation::OnErrorReply(AgentEvents& events, const ParsedData&, int32_t) {
    Finish();
    lastStatus = 0;
    events.OnOperationStatus(uid, OPTYPE_BACKFILL, OPSTATUS_STOPPED);
    events.OnProgress(uid, progress, true);
    return false;
}

void BackfillOperation::Finish() {
    // With previousError at 0, DispatchEvents does not report an error as cleared merely because
    // the run ended.
    progress->previousError = 0;
    state = OPSTATE_FINISHED;
    SetPolicyInterval(GetInterval());
}

void BackfillOperation::DispatchEvents(AgentEvents& events) {
    const int32_t current = state.load();
    const bool ended = current == OPSTATE_FINISHED || current == OPSTATE_CANCELLING;
    const int32_t status = ended ? (pausedMark ? OPSTATUS_PAUSED : OPSTATUS_STOPPED) : OPSTATUS_RUNNING;
    if (status != lastStatus) {
        lastStatus = status;
        events.OnOperationStatus(uid, OPTYPE_BACKFILL, static_cast<OperationStatus>(status));
        if (status == OPSTATUS_RUNNING) events.OnBackgroundDownloadStarted(uid);
        if (current == OPSTATE_FINISHED) events.OnBackgroundDownloadFinished(uid);
    }
    // Finished (5) and cancelling (7) pass as well as polling (3), so the changes of the poll that
    // ended the run are still reported.
    if (current >= OPSTATE_POLLING) {
        if ((eventFlags & 0x2) != 0) events.OnProgress(uid, progress, true);
        if ((eventFlags & 0x1) != 0) events.OnGameData(uid, gameData);
    }
    if (progress->error > 0 && progress->paused) {
        AgentErrorData error;
        error.target = uid;
        error.code = static_cast<int32_t>(progress->error);
        error.gameInstalled = true;
        events.OnAgentError(error);
    } else if (progress->error == 0 && progress->previousError > 0) {
        events.OnAgentErrorCleared(uid, static_cast<int>(progress->previousError));
    }
}

}  // namespace Agent
