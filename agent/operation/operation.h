// Agent::Operation: the base of every agent operation (install, version,
// launch, ...). An operation is driven by its one OperationMessage: each
// run asks Start what to do, builds the request of the operation's state,
// hands the reply to the handler of that state and lets the operation
// report its events. The base gives the common behaviour: a new operation
// POSTs {"uid":...} to its path, an attached one GETs its response URI, a
// cancelling one DELETEs it; 400/405 replies are resent twice in the
// operation's life; Stop and Pause move it to cancelling.
//
// States: 0 new, 1 attached, 2 form, 3 polling, 5 finished, 6 failed,
// 7 cancelling. Only those five of them have a request builder; an
// operation in any other state sends nothing (Start answers 6).
// Operations are used on the "Policy Handler Thread" only; other threads
// may hold references and read `state`.
#pragma once

#include "agent/common/scoped.h"
#include "agent/message/agent_events.h"
#include "agent/message/answer_record.h"
#include "agent/operation/operation_types.h"
#include "agent/policy/policy_handler.h"
#include "agent/transport/agent_request.h"
#include "json/parsed_data.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Agent {

class Operation : public Valdrex::Lock::RefCounted {
public:
    Operation(std::string uid, bool isNew, bool keepOnStop);

    std::string responseUri;
    std::atomic<int32_t> state{OPSTATE_NEW};
    std::string uid;
    std::string requestBody;
    int32_t eventFlags = 0;
    bool keepOnStop = false;
    bool pausedMark = false;
    int32_t retryCount = 0;
    int32_t retryLimit = 1;
    bool noRetry = false;
    Scoped<PolicyHandler> policyHandler;
    // What the agent's answers showed across the runs of the operation's
    // message (404 restarts, polls without a 2xx); kept by the runner.
    AnswerRecord answers;

    virtual AgentOpType GetType() { return OPTYPE_NONE; }
    virtual std::string GetName() = 0;
    virtual std::string GetPath() = 0;
    // The message state to go on with after a 404: 0 starts over.
    virtual int32_t Reset();
    // A new run from the first request (a new install, launch, check, ...):
    // the answers of the runs before are forgotten, so each run gets the
    // whole of its bounds. A 404's start over is not a new run.
    void BeginRun();
    // True when the operation handled the agent's error itself.
    virtual bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code);
    virtual void OnReplyNew(int32_t status, const ParsedData& reply);
    virtual void OnReplyAttached(int32_t status, const ParsedData& reply);
    virtual void OnReplyForm(int32_t status, const ParsedData& reply);
    virtual void OnReplyPolling(int32_t status, const ParsedData& reply);
    virtual void OnReplyCancelling(int32_t status, const ParsedData& reply);
    // Whether a 2xx reply in the present state holds the members its
    // handler needs, of their kinds (see BaseMessage::ReadsReply).
    virtual bool ReadsReply(int32_t /*status*/, const ParsedData& /*reply*/, std::string* /*unread*/) { return true; }
    virtual bool OnLaunchFailure();
    virtual void BuildRequestNew(AgentRequest& request);
    virtual void BuildRequestAttached(AgentRequest& request);
    virtual void BuildRequestForm(AgentRequest& request);
    virtual void BuildRequestPolling(AgentRequest& request);
    virtual void BuildRequestCancelling(AgentRequest& request);
    // The message state to begin with: 1 to send, 6 (or 5) to send nothing.
    virtual int32_t Start();
    virtual void DispatchEvents(AgentEvents& events) = 0;
    virtual bool Pause();
    virtual bool Stop();
    virtual bool AllowRetry();
    virtual void Finish() { state = OPSTATE_FINISHED; }
    virtual uint32_t GetInterval() { return kOnDemandMs; }
    // Whether the agent's refusal of a request that asks it to act (the
    // first request, a form answer) ends the operation on an error. An
    // operation that runs only on demand is not sent again, so whoever
    // waits for it would wait for ever; a periodic one posts again at its
    // next run, and one that ignores replies has nothing to end.
    virtual bool EndsWhenRefused() { return GetInterval() == kOnDemandMs; }

    // Whether the state has a request builder.
    static bool HasBuilder(int32_t state);
    // The builder and handler of the current state.
    void BuildRequest(AgentRequest& request);
    void HandleReply(int32_t status, const ParsedData& reply);

    // The path of a request: the response URI once past state 0.
    std::string RequestPath();
    // "<uid> <name>", made on first use.
    const PolicyKey& GetPolicyKey();
    // The scheduler operations on this operation's own policy.
    void SetPolicyInterval(uint32_t ms);
    void RunPolicyNow();

private:
    PolicyKey policyKey;  // made by GetPolicyKey
    bool policyKeyMade = false;
};

// The placeholder for operation kinds without a class: made finished, so
// its message never sends anything.
class IgnoredOperation : public Operation {
public:
    explicit IgnoredOperation(std::string uid);
    std::string GetName() override { return "Ignored"; }
    std::string GetPath() override { return ""; }
    void DispatchEvents(AgentEvents&) override {}
};

// The body {"uid":"..."} written with the JSON writer.
std::string UidBody(const std::string& uid);

}  // namespace Agent
