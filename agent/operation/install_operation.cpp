/*
 * Carries an install or update from its first POST, through an optional form, to polling and
 * completion. Installed() picks the path and body, while isInstall remembers which kind the run is
 * for its events. An accepted request does not change the state at once: the handler sets
 * pendingState, and Start moves to polling at the next run. Reply handlers collect changes as
 * eventFlags bits, DispatchEvents reports them, and Finish resets the progress for the next run.
 */
#include "agent/operation/install_operation.h"

#include "agent/payload/local_request_info.h"
#include "agent/payload/server_data.h"
#include "json/typed_access.h"
#include "json/writer.h"

#include <cctype>

namespace Agent {
namespace {

bool Complete(uint32_t progressState) {
    return progressState == PROGRESS_COMPLETE || progressState == PROGRESS_COMPLETE_TOO;
}

bool Running(uint32_t progressState) {
    return progressState == PROGRESS_RUNNING || progressState == PROGRESS_UPDATE_STAGE ||
           progressState == PROGRESS_REFRESH_DATA || progressState == PROGRESS_RUNNING_TOO;
}

// Strips white space at both ends: " disk full\n" becomes "disk full", and text of white space
// alone becomes empty, since start then meets end. The casts matter because std::isspace is
// undefined for negative char values.
std::string Trim(const std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

}  // namespace

const std::string& AgentUpdateUid() {
    static const std::string uid = "valdrex_update_agent";
    return uid;
}

InstallOperation::InstallOperation(const std::string& operationUid, const Scoped<GameData>& data, bool isNew)
    : Operation(operationUid, isNew, false),
      gameData(data),
      form(new InstallForm()),
      progress(new InstallProgressInfo()),
      isInstall(!data->IsInstalled()) {}

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(AgentUpdateUid(), Scoped<GameData>(new GameData(AgentUpdateUid())), false) {
    // The operation is made attached, and RequestPath uses responseUri in every state but new, so
    // the path must be there before the first run.
    responseUri = "/agent";
}

std::string InstallOperation::GetPath() { return Installed() ? "/update" : "/install"; }

// A new install without a patch URL is held back by Start, which answers 5. The URL is therefore
// stored first and the policy run afterwards, so that this run finds it and can post.
void InstallOperation::SetInstructions(const std::string& url, const std::string& productName) {
    patchUrl = url;
    product = productName;
    RunPolicyNow();
}

void InstallOperation::SetLocale(const std::string& text) {
    locale = text;
    RunPolicyNow();
}

void InstallOperation::SetRegion(const std::string& text) {
    region = text;
    RunPolicyNow();
}

// Acts by state: a waiting form is answered, an unsent cancel is withdrawn, and a finished
// operation begins again. In the new, attached and polling states the run is already under way and
// only the pause mark is cleared.
void InstallOperation::StartInstall() {
    pausedMark = false;
    switch (state.load()) {
        case OPSTATE_FORM: RunPolicyNow(); break;
        case OPSTATE_CANCELLING:
            state = OPSTATE_POLLING;  // the cancel not yet sent is dropped
            RunPolicyNow();
            break;
        case OPSTATE_FINISHED:
            // A game that is not installed starts from fresh answers and progress. Clearing
            // patchUrl makes Start wait until SetInstructions supplies a new one.
            if (!Installed()) {
                gameData->SetLocalRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo()));
                form = new InstallForm();
                progress = new InstallProgressInfo();
                patchUrl.clear();
                isInstall = true;
                inUpdateStage = false;
            }
            // BeginRun must precede the policy run, because Start answers 6 for an operation that
            // is still finished.
            BeginRun();
            RunPolicyNow();
            break;
        default: break;
    }
}

void InstallOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    if (Installed()) {
        requestBody = UidBody(uid);
    } else {
        json::Object object;
        JsonSet<std::string>(object, "uid", uid);
        JsonSet<std::string>(object, "instructions_patch_url", patchUrl);
        JsonSet<std::string>(object, "instructions_product", product);
        // The order of the entries is fixed. A torrent install of uid "abc" with locale "enUS"
        // gives ["torrent", "mac", "abc", "enUS"]; "encrypted" would follow as a fifth entry.
        json::Array dataset;
        auto add = [&dataset](const std::string& text) { dataset.InsertAt(dataset.end(), json::String(text)); };
        add(installType == INSTALL_TYPE_DISK ? "disk" : "torrent");
        add("mac");
        add(uid);
        add(locale);
        if (encrypted) add("encrypted");
        object.Insert("instructions_dataset", dataset);
        requestBody.clear();
        json::Writer::Write(object, requestBody);
    }
    request.body = requestBody;
}

void InstallOperation::BuildRequestForm(AgentRequest& request) {
    request.method = "POST";
    request.path = responseUri;
    // The local request is dereferenced unchecked, so the game data must hold one before the form
    // state is answered.
    WriteFormAnswer(*gameData->GetLocalRequest(), requestBody);
    request.body = requestBody;
}

void InstallOperation::OnReplyNew(int32_t status, const ParsedData& reply) {
    if (status == 201) {
        state = OPSTATE_FORM;
        ReadInstallFormMember(reply.object, "form", *form);
    } else if (status == 200) {
        // The state stays new for the rest of this run, so DispatchEvents does not enter its
        // polling branch before a poll has been answered.
        pendingState = OPSTATE_POLLING;
        SetPolicyInterval(500);
    }
    JsonTryGet<std::string>(reply.object, "response_uri", responseUri);
    eventFlags |= 0x10;
}

void InstallOperation::OnReplyAttached(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        state = OPSTATE_POLLING;
        SetPolicyInterval(500);
        // An attached operation's 200 already carries progress, so it is read as a poll at once
        // instead of waiting for the next run.
        OnReplyPolling(200, reply);
    } else if (status == 201) {
        state = OPSTATE_FORM;
        ReadInstallFormMember(reply.object, "form", *form);
    }
    eventFlags |= 0x10;
}

void InstallOperation::OnReplyForm(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        pendingState = OPSTATE_POLLING;
        eventFlags |= 0x8;
        SetPolicyInterval(500);
    } else {
        ReadInstallFormMember(reply.object, "form", *form);  // the agent asks again
        // Back on demand, the operation sends no further answer by itself; StartInstall runs the
        // policy once the new form can be answered.
        SetPolicyInterval(kOnDemandMs);
    }
    eventFlags |= 0x10;
}

void InstallOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    if (UpdateInstallProgress(reply.object, *progress)) eventFlags |= 0x2;
    const Scoped<ServerData> data = gameData->GetServerData();
    bool playable = false;
    // The comparison has to come before UpdateServerData, which is handed the same object to
    // update. With false stored and true in the reply, 0x4 is set; a reply without "playable"
    // leaves it alone.
    if (JsonTryGet<bool>(reply.object, "playable", playable) && playable != data->playable) eventFlags |= 0x4;
    if (UpdateServerData(reply.object, *data)) eventFlags |= 0x1;
}

bool InstallOperation::ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) {
    const int32_t current = state.load();
    if (current != OPSTATE_POLLING && !(current == OPSTATE_ATTACHED && status == 200)) return true;
    return ProgressPollReadable(reply.object, unread);
}

void InstallOperation::OnReplyCancelling(int32_t, const ParsedData&) {
    // Finish zeroes both values, so they are read before it and put back afterwards.
    const double kept = progress->progress;
    const double keptPlayable = progress->playableProgress;
    Finish();
    progress->progress = kept;
    progress->playableProgress = keptPlayable;
    eventFlags = 0x1;
}

void InstallOperation::RunGameDataNow() {
    if (policyHandler) policyHandler->RunNow(gameData->DataPolicyKey());
}

int32_t InstallOperation::CompletionCheck() {
    if (!Complete(progress->state)) return 1;
    state = OPSTATE_FINISHED;
    RunGameDataNow();
    return 5;
}

int32_t InstallOperation::Start() {
    const int32_t current = state.load();
    // Takes up the acceptance noted by the last reply: state 0 with pendingState 3 becomes state 3
    // with pendingState 0. If Stop came in between, the state is 7, this branch is skipped and the
    // base lets the DELETE go out.
    if (pendingState == OPSTATE_POLLING &&
        (current == OPSTATE_NEW || current == OPSTATE_ATTACHED || current == OPSTATE_FORM)) {
        state = OPSTATE_POLLING;
        pendingState = 0;
        return CompletionCheck();
    }
    if (current == OPSTATE_FINISHED) {
        Finish();
        return 6;
    }
    if (current == OPSTATE_POLLING) return CompletionCheck();
    // Only an install needs the patch URL; an update posts just its uid and may go on without one.
    if (current == OPSTATE_NEW && !Installed() && patchUrl.empty()) return 5;
    return Operation::Start();
}

bool InstallOperation::OnErrorReply(AgentEvents& events, const ParsedData&, int32_t) {
    // Reported before Finish, which works out isInstall anew and zeroes the progress sent below.
    events.OnInstallFailed(uid, isInstall);
    Finish();
    lastStatus = 0;
    events.OnOperationStatus(uid, OPTYPE_INSTALL, OPSTATUS_STOPPED);
    events.OnProgress(uid, progress, false);
    return false;
}

// Reports what the run changed, in a fixed order: events of the state, start, completion, status,
// then running. `current` keeps the state at entry, while later steps load it again because
// completion changes it. A poll that brings a complete state thus still reports its progress, then
// the completion, then the stopped status.
void InstallOperation::DispatchEvents(AgentEvents& events) {
    const int32_t current = state.load();
    if (current == OPSTATE_NEW) {
        if (patchUrl.empty()) events.OnInstallPending(uid);
    } else if (current == OPSTATE_POLLING) {
        if ((eventFlags & 0x2) != 0) events.OnProgress(uid, progress, false);
        if ((eventFlags & 0x1) != 0) events.OnGameData(uid, gameData);
        if ((eventFlags & 0x4) != 0) events.OnPlayableChanged(uid);
        const bool stage = progress->state == PROGRESS_UPDATE_STAGE && !isInstall;
        if (stage != inUpdateStage) {
            inUpdateStage = stage;
            if (stage) events.OnUpdateStageEntered(uid);
            else events.OnUpdateStageLeft(uid);
        }
        // The game data policy is run again at each dispatch while this state lasts, until the
        // game counts as installed.
        if (progress->state == PROGRESS_REFRESH_DATA && !Installed()) RunGameDataNow();
        // A change from 800 to 801 clears 800 and then reports 801; from 800 to 0 it only clears
        // 800. An unchanged error reports nothing, so polls do not repeat it.
        if (progress->error != progress->previousError) {
            if (progress->previousError != 0) events.OnAgentErrorCleared(uid, static_cast<int>(progress->previousError));
            if (progress->error != 0) {
                // The progress error is reported with the agent's own code:
                // the driver tells impediments (800-810) from failures by it.
                AgentErrorData error;
                error.target = uid;
                error.code = static_cast<int32_t>(progress->error);
                error.details = progress->errorDetails;
                error.message = Trim(progress->errorMessage);
                error.gameInstalled = Installed();
                events.OnAgentError(error);
            }
        }
    } else if (current == OPSTATE_FORM) {
        events.OnInstallFormRequest(uid, form);
    }

    if ((eventFlags & 0x8) != 0) events.OnInstallStarted(uid);
    // By number this admits polling (3), finished (5) and cancelling (7), and leaves out new,
    // attached and form (0 to 2).
    if (state >= OPSTATE_POLLING) {
        if (Complete(progress->state)) {
            state = OPSTATE_FINISHED;
            events.OnInstallComplete(uid, gameData->GetServerData()->currentVersion, isInstall);
            RunGameDataNow();
        }
        const int32_t now = state.load();
        const int32_t status = (now == OPSTATE_FINISHED || now == OPSTATE_CANCELLING)
                                   ? (pausedMark ? OPSTATUS_PAUSED : OPSTATUS_STOPPED)
                                   : OPSTATUS_RUNNING;
        if (status != lastStatus) {
            lastStatus = status;
            events.OnOperationStatus(uid, OPTYPE_INSTALL, static_cast<OperationStatus>(status));
        }
        if (Running(progress->state) && !runningReported && status == OPSTATUS_RUNNING) {
            runningReported = true;
            events.OnInstallRunning(uid, isInstall);
        }
    }
    const int32_t after = state.load();
    // Comes last because it resets the progress that the events above read.
    if (after == OPSTATE_FINISHED || after == OPSTATE_CANCELLING) Finish();
}

void InstallOperation::Finish() {
    pendingState = 0;
    state = OPSTATE_FINISHED;
    // This is no complete state, so a later DispatchEvents does not report the same completion
    // again.
    progress->state = PROGRESS_FINISHED_BY_CLIENT;
    progress->updateApplied = false;
    progress->criticalUpdate = false;
    progress->progress = 0;
    progress->playableProgress = 0;
    progress->timePlayable = 0;
    progress->timeComplete = 0;
    progress->downloadRate = 0;
    progress->downloadRemaining = 0;
    // Worked out again here, so that once the game counts as installed the next run is reported as
    // an update.
    isInstall = !Installed();
    inUpdateStage = false;
    SetPolicyInterval(GetInterval());
}

}  // namespace Agent
