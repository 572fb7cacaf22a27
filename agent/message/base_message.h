// Agent::BaseMessage: one exchange with the agent, run to completion on the
// "Policy Handler Thread" by the message runner: the runner asks the
// message for its request, sends it, hands the parsed reply back and lets
// the message report what changed. The base answers every slot with the
// plainest behaviour; subclasses override what they need.
//
// States: 0 begin, 1 build request, 2 send, 3 parse, 4 handle reply,
// 5 dispatch events, 6 finished, 7 failed (becomes 6 at the next step).
#pragma once

#include "agent/message/agent_events.h"
#include "agent/message/answer_record.h"
#include "agent/transport/agent_request.h"
#include "core/lock/ref_counted.h"
#include "json/parsed_data.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Agent {

enum MessageState : int32_t {
    MSG_BEGIN = 0,
    MSG_BUILD = 1,
    MSG_SEND = 2,
    MSG_PARSE = 3,
    MSG_HANDLE = 4,
    MSG_DISPATCH = 5,
    MSG_FINISHED = 6,
    MSG_FAILED = 7,
};

// How the runner dispatches in state 5.
enum EventKind : int32_t {
    EVENTS_NONE = 0,
    EVENTS_GAME_LIST = 1,  // the message's game uids go to the manager's OnGameList
    EVENTS_DISPATCH = 2,   // DispatchEvents with the events interface
};

class BaseMessage : public Valdrex::Lock::RefCounted {
public:
    int32_t state = MSG_BEGIN;
    std::string label;

    virtual std::string GetPath();
    virtual void FillRequest(AgentRequest& request);
    virtual void OnReply(int32_t status, const ParsedData& reply);
    virtual void OnErrorReply(AgentEvents& events, const ParsedData& reply);
    virtual int32_t GetEventKind() { return EVENTS_NONE; }
    virtual void Reset() { state = MSG_BEGIN; }
    virtual void Begin() { state = MSG_BUILD; }
    virtual void DispatchEvents(AgentEvents& events) = 0;
    virtual void OnNotFound() { state = MSG_FAILED; }
    // The agent answered 404 to every start over of the message: give up.
    virtual void OnNotFoundLimit(AgentEvents&) { state = MSG_FAILED; }
    // Whether the request being answered polls something the agent runs
    // (an operation's response URI); only polls clear the answer record.
    virtual bool IsPoll() { return false; }
    // Whether a 2xx reply to a poll holds what the message reads from it,
    // members of the kinds it reads; when not, `unread` says what is wrong.
    virtual bool ReadsReply(int32_t /*status*/, const ParsedData& /*reply*/, std::string* /*unread*/) { return true; }
    // The record the runner keeps across runs; Reset leaves it alone. An
    // operation's message answers with its operation's.
    virtual AnswerRecord& Answers() { return m_answers; }
    // The request went out and no reply came; it is not sent again.
    virtual void OnUnanswered(AgentEvents&) { state = MSG_FAILED; }
    // The agent answered with a status the runner does not act on (a 5xx,
    // 403, a 3xx, ..., or a 401 past its resends), or with a 2xx whose body
    // is not a JSON object; `what` says so in words. The base finishes
    // quietly; true when the message gave up on an error instead.
    virtual bool OnRefused(AgentEvents&, int32_t /*status*/, const std::string& /*what*/) {
        state = MSG_FAILED;
        return false;
    }
    // The request was not sent: its path, which the agent gave, is not a
    // plain path of the agent. The base finishes quietly.
    virtual void OnUnsendable(AgentEvents&) { state = MSG_FAILED; }
    virtual void Cancel() { state = MSG_FAILED; }
    virtual bool AllowRetry() { return false; }
    virtual std::string GetLabel() { return label; }
    virtual bool OnLaunchFailure() {
        state = MSG_FAILED;
        return false;
    }
    virtual bool IsFinished() { return state == MSG_FINISHED; }
    virtual void OnCompleted() {}
    // The games of an EVENTS_GAME_LIST message.
    virtual const std::vector<std::string>& GameUids();

private:
    AnswerRecord m_answers;
};

// The strings of the reply's "error_details", up to the first member that
// is not one.
std::map<std::string, std::string> ErrorDetails(const ParsedData& reply);

// The common error reply: an error record with target "__system__", the
// reply's "error" and its leading string "error_details", to OnAgentError.
void ReportErrorReply(AgentEvents& events, const ParsedData& reply, const std::string& target);

}  // namespace Agent
