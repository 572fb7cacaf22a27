/*
 * Carries one ready-made request and its outcome: the reply handlers store a result, and
 * OnCompleted hands it to the callback when the runner reaches the finished state.
 */
#include "agent/message/simple_message.h"

#include "json/typed_access.h"

namespace Agent {

SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body, Callback callback)
    : m_path(std::move(path)), m_method(std::move(method)), m_body(std::move(body)), m_callback(std::move(callback)) {}

void SimpleMessage::FillRequest(AgentRequest& request) {
    request.method = m_method;
    request.path = GetPath();
    request.body = m_body;
}

void SimpleMessage::OnReply(int32_t status, const ParsedData&) {
    // Another status leaves the result at its initial AGENT_ERROR_REQUEST_FAILED.
    if (status >= 200 && status <= 299) m_result = 0;
    state = MSG_FINISHED;
}

void SimpleMessage::OnErrorReply(AgentEvents& events, const ParsedData& reply) {
    JsonTryGet<int32_t>(reply.object, "error", m_result);
    BaseMessage::OnErrorReply(events, reply);
}

void SimpleMessage::OnCompleted() {
    // The callback is optional, and calling an empty std::function would throw.
    if (m_callback) m_callback(m_result);
}

}  // namespace Agent
