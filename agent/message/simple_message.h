// Agent::SimpleMessage: a one-shot request built from outside (the
// manager's SendRequest and the beta opt-in). Its callback gets the
// outcome once the run completes: 0 for a 2xx reply, the agent's "error"
// number for an error reply, 2400 for anything else. A run that ends
// because the agent cannot be reached never calls it.
#pragma once

#include "agent/common/agent_errors.h"
#include "agent/message/base_message.h"

#include <functional>

namespace Agent {

class SimpleMessage : public BaseMessage {
public:
    using Callback = std::function<void(int)>;

    SimpleMessage(std::string path, std::string method, std::string body, Callback callback);

    std::string GetPath() override { return m_path; }
    void FillRequest(AgentRequest& request) override;
    void OnReply(int32_t status, const ParsedData& reply) override;
    void OnErrorReply(AgentEvents& events, const ParsedData& reply) override;
    int32_t GetEventKind() override { return EVENTS_DISPATCH; }
    void Reset() override { state = MSG_FINISHED; }
    void DispatchEvents(AgentEvents&) override {}
    void OnNotFound() override { state = MSG_FINISHED; }
    bool OnLaunchFailure() override {
        state = MSG_FINISHED;
        return false;
    }
    void OnCompleted() override;

    int32_t Result() const { return m_result; }

private:
    std::string m_path;
    std::string m_method;
    std::string m_body;
    int32_t m_result = AGENT_ERROR_REQUEST_FAILED;
    Callback m_callback;
};

}  // namespace Agent
