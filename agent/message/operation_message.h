// Agent::OperationMessage: the message that drives one operation. Every
// slot forwards to the operation: Begin asks its Start, FillRequest its
// builder for its state, OnReply its handler for its state (then dispatch
// when the handler raised event flags), OnErrorReply its own error handling
// before the common error record.
//
// A 404 starts the operation over as its Reset says; the restarts are
// counted for the operation across runs (its answer record), so an
// agent that answers every poll with 404 cannot keep the operation
// posting and polling for ever. Giving up ends the operation as an agent
// error reply does: the operation's own error handling, then the error
// record for its uid. So does an on-demand operation whose first request
// or form answer the agent refuses with an error status or answers with a
// body that is not JSON: it is not sent again, since the agent may have
// acted on it; and one whose next request the agent sent to a path that is
// not its own, since that request can never go out.
#pragma once

#include "agent/message/base_message.h"
#include "agent/operation/operation.h"

namespace Agent {

class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(const Scoped<Operation>& operation) : m_operation(operation) {}

    std::string GetPath() override;
    void FillRequest(AgentRequest& request) override;
    void OnReply(int32_t status, const ParsedData& reply) override;
    void OnErrorReply(AgentEvents& events, const ParsedData& reply) override;
    int32_t GetEventKind() override { return EVENTS_DISPATCH; }
    void Reset() override { state = MSG_BEGIN; }
    void Begin() override { state = m_operation->Start(); }
    void DispatchEvents(AgentEvents& events) override { m_operation->DispatchEvents(events); }
    void OnNotFound() override;
    bool IsPoll() override;
    bool ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) override {
        return m_operation->ReadsReply(status, reply, unread);
    }
    AnswerRecord& Answers() override { return m_operation->answers; }
    // Reports the operation as refused (target its uid) and finishes it, so
    // that whoever waits for it hears the end.
    void OnNotFoundLimit(AgentEvents& events) override;
    // Likewise for a request that got no reply: the operation must not stay
    // where it was, with its waiter waiting for an answer that never comes.
    void OnUnanswered(AgentEvents& events) override;
    // A refused or unreadable answer to a request that asked the agent to
    // act (the first request, a form answer) ends an operation that nothing
    // would send again, as a refused restart does; polls are bounded by the
    // runner.
    bool OnRefused(AgentEvents& events, int32_t status, const std::string& what) override;
    // So does a request that can never go out because the agent gave it a
    // path that is not its own (a form answer, the polls after an accepted
    // request); only a cancel is left to end quietly.
    void OnUnsendable(AgentEvents& events) override;
    void Cancel() override { state = MSG_FAILED; }
    bool AllowRetry() override { return m_operation->AllowRetry(); }
    bool OnLaunchFailure() override;

    const Scoped<Operation>& GetOperation() const { return m_operation; }

private:
    void GiveUp(AgentEvents& events, const std::string& status, const std::string& message);
    Scoped<Operation> m_operation;
};

}  // namespace Agent
