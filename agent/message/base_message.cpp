/*
 * Supplies the defaults of a message that sends a bodiless GET and finishes on its reply, and
 * turns an error reply into a record for the events interface.
 */
#include "agent/message/base_message.h"

#include "agent/payload/json_members.h"
#include "json/typed_access.h"

namespace Agent {

std::string BaseMessage::GetPath() { return "/"; }

void BaseMessage::FillRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = GetPath();
    request.body.clear();
}

void BaseMessage::OnReply(int32_t, const ParsedData&) { state = MSG_FINISHED; }

void BaseMessage::OnErrorReply(AgentEvents& events, const ParsedData& reply) {
    ReportErrorReply(events, reply, "__system__");
}

const std::vector<std::string>& BaseMessage::GameUids() {
    // Static, so that the returned reference stays valid after the call.
    static const std::vector<std::string> none;
    return none;
}

std::map<std::string, std::string> ErrorDetails(const ParsedData& reply) {
    const json::Object* details = ObjectMember(reply.object, "error_details");
    return details != nullptr ? LeadingStringMembers(*details) : std::map<std::string, std::string>();
}

void ReportErrorReply(AgentEvents& events, const ParsedData& reply, const std::string& target) {
    int32_t code = 0;
    // Without an "error" that reads as a 32-bit number nothing is reported, so a caller cannot
    // count on a record going out.
    if (!JsonTryGet<int32_t>(reply.object, "error", code)) return;
    AgentErrorData error;
    error.target = target;
    error.code = code;
    error.details = ErrorDetails(reply);
    events.OnAgentError(error);
}

}  // namespace Agent
