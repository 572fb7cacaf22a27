// Agent::OperationMessage: the message that drives one operation. Every
// slot forwards to the operation: Begin asks its Start, FillRequest its
// builder for its state, OnReply its handler for its state (then dispatch
// when the handler raised event flags), OnErrorReply its own error handling
// before the common error record.
//
// A 404 to the operation's first request (state 0) ends the run after the
// operation's Reset: starting over at once would POST, get 404 and POST
// again without end. A 404 to a later request starts over as usual.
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
    // Reports the operation as refused (target its uid) and finishes it, so
    // that whoever waits for it hears the end.
    void OnNotFoundLimit(AgentEvents& events) override;
    // Likewise for a request that got no reply: the operation must not stay
    // where it was, with its waiter waiting for an answer that never comes.
    void OnUnanswered(AgentEvents& events) override;
    void Cancel() override { state = MSG_FAILED; }
    bool AllowRetry() override { return m_operation->AllowRetry(); }
    bool OnLaunchFailure() override;

    const Scoped<Operation>& GetOperation() const { return m_operation; }

private:
    void GiveUp(AgentEvents& events, const std::string& status, const std::string& message);
    Scoped<Operation> m_operation;
};

}  // namespace Agent
