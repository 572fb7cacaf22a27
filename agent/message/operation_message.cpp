/*
 * Connects an operation to the message runner: the operation builds the requests and reads the
 * replies, and its answers are turned into the message's next state. A reply leads to dispatch
 * only if it raised event flags. Errors go to the operation first, and the common record for its
 * uid is sent only when the operation did not handle them itself. The ways of giving up on an
 * operation meet in GiveUp, which also finishes it.
 */
#include "agent/message/operation_message.h"

#include "agent/common/agent_errors.h"
#include "json/typed_access.h"

#include <cctype>

namespace Agent {
namespace {

// Cuts white space at both ends; text of nothing but white space gives an empty string.
std::string Trim(const std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

}  // namespace

std::string OperationMessage::GetPath() {
    // A new operation is addressed by its own path, and from then on by the response URI it holds.
    return m_operation->state != OPSTATE_NEW ? m_operation->responseUri : m_operation->GetPath();
}

void OperationMessage::FillRequest(AgentRequest& request) { m_operation->BuildRequest(request); }

void OperationMessage::OnReply(int32_t status, const ParsedData& reply) {
    // Flags left from an earlier reply would cause a dispatch for this one, so they are cleared
    // before the handler runs.
    m_operation->eventFlags = 0;
    m_operation->HandleReply(status, reply);
    state = m_operation->eventFlags != 0 ? MSG_DISPATCH : MSG_FINISHED;
}

void OperationMessage::OnErrorReply(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    if (!JsonTryGet<int32_t>(reply.object, "error", code)) return;
    // True means that the operation dealt with the error itself: neither the common record nor
    // Finish follows here.
    if (m_operation->OnErrorReply(events, reply, code)) return;
    AgentErrorData error;
    error.target = m_operation->uid;
    error.code = code;
    error.details = ErrorDetails(reply);
    // For this code alone the reply's text is passed on, both as the message and among the
    // details.
    if (code == 2600) {
        std::string message;
        JsonTryGet<std::string>(reply.object, "error_message", message);
        error.message = Trim(message);
        error.details["error_message"] = error.message;
    }
    events.OnAgentError(error);
    m_operation->Finish();
}

void OperationMessage::OnNotFound() {
    // 0 starts the operation over within this run, so that an operation
    // that runs only on demand is sent again rather than left new.
    state = m_operation->Reset();
}

bool OperationMessage::IsPoll() {
    // Read once, so that both comparisons see the same value of the atomic state.
    const int32_t s = m_operation->state.load();
    return s == OPSTATE_ATTACHED || s == OPSTATE_POLLING;
}

void OperationMessage::GiveUp(AgentEvents& events, const std::string& status, const std::string& message) {
    // As an error reply would: the operation reports its own end (an
    // install its failure and its stop), then the record for the game.
    ParsedData none;
    // The empty reply stands in for an answer that never came. Unlike in OnErrorReply, a true
    // result skips only the record; the operation is finished below in either case.
    if (!m_operation->OnErrorReply(events, none, AGENT_ERROR_REQUEST_FAILED)) {
        AgentErrorData error;
        error.target = m_operation->uid;
        error.code = AGENT_ERROR_REQUEST_FAILED;
        error.details["status"] = status;
        error.message = message;
        events.OnAgentError(error);
    }
    m_operation->SetPolicyInterval(m_operation->GetInterval());
    m_operation->Finish();
    state = MSG_FINISHED;
}

void OperationMessage::OnNotFoundLimit(AgentEvents& events) {
    GiveUp(events, "404", "The agent does not know the request " + m_operation->RequestPath());
}

void OperationMessage::OnUnanswered(AgentEvents& events) {
    // Status "0" marks an end without any HTTP status from the agent.
    GiveUp(events, "0", "The agent did not answer the request " + m_operation->RequestPath());
}

bool OperationMessage::OnRefused(AgentEvents& events, int32_t status, const std::string& what) {
    const int32_t s = m_operation->state.load();
    // Only a first request or a form answer can end the operation here; in its other states, or
    // when EndsWhenRefused is false, just this run fails.
    if ((s != OPSTATE_NEW && s != OPSTATE_FORM) || !m_operation->EndsWhenRefused()) {
        state = MSG_FAILED;
        return false;
    }
    GiveUp(events, std::to_string(status), what);
    return true;
}

void OperationMessage::OnUnsendable(AgentEvents& events) {
    // Wider than OnRefused: a polling operation ends here too, because its next request would have
    // the same path.
    if (m_operation->state.load() == OPSTATE_CANCELLING || !m_operation->EndsWhenRefused()) {
        state = MSG_FAILED;
        return;
    }
    // The path is the agent's and is not repeated here: it may hold anything.
    GiveUp(events, "0", "The agent gave a path for " + m_operation->GetPath() + " that is not its own");
}

bool OperationMessage::OnLaunchFailure() {
    state = MSG_FINISHED;
    // The result tells RunMessage whether to dispatch the operation's events.
    return m_operation->OnLaunchFailure();
}

}  // namespace Agent
