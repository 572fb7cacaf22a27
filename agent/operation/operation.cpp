/*
 * Holds the state machine and default requests that the concrete operations build on. BuildRequest
 * and HandleReply switch on the same atomic state, so a reply goes to the handler of whatever
 * state is current when it arrives. Stop, Pause and the retry limit change that state or end the
 * run through the virtual Finish, which lets a derived class add its own cleanup. The policy
 * helpers reach the scheduler under one key per operation.
 */
#include "agent/operation/operation.h"

#include "json/typed_access.h"
#include "json/writer.h"

namespace Agent {

std::string UidBody(const std::string& uid) {
    json::Object object;
    JsonSet<std::string>(object, "uid", uid);
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

// An operation made attached takes its first path from responseUri, so its maker has to fill that
// in before the first run.
Operation::Operation(std::string operationUid, bool isNew, bool keep)
    : state(isNew ? OPSTATE_NEW : OPSTATE_ATTACHED), uid(std::move(operationUid)), keepOnStop(keep) {}

int32_t Operation::Reset() {
    state = OPSTATE_NEW;
    return 0;
}

void Operation::BeginRun() {
    state = OPSTATE_NEW;
    answers.Clear();
}

bool Operation::OnErrorReply(AgentEvents&, const ParsedData&, int32_t) { return false; }
void Operation::OnReplyNew(int32_t, const ParsedData&) {}
void Operation::OnReplyAttached(int32_t, const ParsedData&) {}
void Operation::OnReplyForm(int32_t, const ParsedData&) {}
void Operation::OnReplyPolling(int32_t, const ParsedData&) {}

void Operation::OnReplyCancelling(int32_t, const ParsedData&) {
    SetPolicyInterval(GetInterval());
    Finish();
    // Assigned rather than added, so flags left from before the cancel are dropped.
    eventFlags = 0x10;
}

bool Operation::OnLaunchFailure() {
    SetPolicyInterval(GetInterval());
    Finish();
    return true;
}

std::string Operation::RequestPath() { return state != OPSTATE_NEW ? responseUri : GetPath(); }

void Operation::BuildRequestNew(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    requestBody = UidBody(uid);
    request.body = requestBody;
}

void Operation::BuildRequestAttached(AgentRequest& request) { BuildRequestPolling(request); }
void Operation::BuildRequestForm(AgentRequest&) {}

void Operation::BuildRequestPolling(AgentRequest& request) {
    request.method = "GET";
    request.path = RequestPath();
    request.body.clear();
}

void Operation::BuildRequestCancelling(AgentRequest& request) {
    request.method = "DELETE";
    request.path = RequestPath();
    request.body.clear();
}

// Has to list the same states as the cases in BuildRequest: Start trusts it, and a state accepted
// here without a case there would send an unfilled request.
bool Operation::HasBuilder(int32_t s) {
    return s == OPSTATE_NEW || s == OPSTATE_ATTACHED || s == OPSTATE_FORM || s == OPSTATE_POLLING ||
           s == OPSTATE_CANCELLING;
}

int32_t Operation::Start() {
    // States without a builder would send an empty request on every run.
    return HasBuilder(state) ? 1 : 6;
}

bool Operation::Pause() {
    // The mark is set even when Stop returns false for a finished operation; derived classes read
    // it to report paused instead of stopped.
    pausedMark = true;
    return Stop();
}

bool Operation::Stop() {
    if (state == OPSTATE_FINISHED) return false;
    // Only the state changes here. The DELETE goes out with the next run, which the caller has to
    // bring about.
    state = OPSTATE_CANCELLING;
    return true;
}

bool Operation::AllowRetry() {
    if (!noRetry) {
        // The count before the increment is compared, so a retryLimit of 1 allows two retries:
        // calls see 0 and 1 and pass, the third sees 2 and ends the operation. The count is not
        // reset here.
        const int32_t taken = retryCount++;
        if (taken <= retryLimit) return true;
    }
    SetPolicyInterval(GetInterval());
    Finish();
    return false;
}

void Operation::BuildRequest(AgentRequest& request) {
    switch (state.load()) {
        case OPSTATE_NEW: BuildRequestNew(request); break;
        case OPSTATE_ATTACHED: BuildRequestAttached(request); break;
        case OPSTATE_FORM: BuildRequestForm(request); break;
        case OPSTATE_POLLING: BuildRequestPolling(request); break;
        case OPSTATE_CANCELLING: BuildRequestCancelling(request); break;
        default: break;
    }
}

void Operation::HandleReply(int32_t status, const ParsedData& reply) {
    switch (state.load()) {
        case OPSTATE_NEW: OnReplyNew(status, reply); break;
        case OPSTATE_ATTACHED: OnReplyAttached(status, reply); break;
        case OPSTATE_FORM: OnReplyForm(status, reply); break;
        case OPSTATE_POLLING: OnReplyPolling(status, reply); break;
        case OPSTATE_CANCELLING: OnReplyCancelling(status, reply); break;
        default: break;
    }
}

const PolicyKey& Operation::GetPolicyKey() {
    // Made on first use because GetName is virtual and cannot reach the derived class from the
    // base constructor. Uid "abc" with name "backfill" gives "abc backfill", cut to at most 1023
    // characters.
    if (!policyKeyMade) {
        policyKey = PolicyKey((uid + " " + GetName()).substr(0, 1023));
        policyKeyMade = true;
    }
    return policyKey;
}

void Operation::SetPolicyInterval(uint32_t ms) {
    // Without a policy handler this does nothing, as does RunPolicyNow, so setters called that
    // early only store their values.
    if (policyHandler) policyHandler->SetInterval(GetPolicyKey(), ms);
}

void Operation::RunPolicyNow() {
    if (policyHandler) policyHandler->RunNow(GetPolicyKey());
}

IgnoredOperation::IgnoredOperation(std::string operationUid) : Operation(std::move(operationUid), true, true) {
    // The base constructor leaves the state at new, which has a builder; finished makes Start
    // answer 6.
    state = OPSTATE_FINISHED;
}

}  // namespace Agent
