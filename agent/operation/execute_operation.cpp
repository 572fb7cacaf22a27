#include "agent/operation/execute_operation.h"

#include "agent/common/agent_errors.h"
#include "json/typed_access.h"
#include "json/writer.h"

namespace Agent {

ExecuteOperation::ExecuteOperation(const std::string& operationUid, bool isNew)
    : Operation(operationUid, isNew, true) {
    // Nothing is sent before a launch is queued.
    if (isNew) state = OPSTATE_FINISHED;
}

void ExecuteOperation::AddLaunch(const std::vector<std::string>& arguments, bool run64bit) {
    Scoped<GameSession> launch(new GameSession());
    launch->launchArguments = arguments;
    launch->run64bit = run64bit;
    pendingLaunches.push_back(launch);
}

void ExecuteOperation::Kick() {
    if (pendingLaunches.empty()) return;
    BeginRun();
    RunPolicyNow();
}

int32_t ExecuteOperation::Reset() {
    // A 404 to the launch's POST: the agent did not take it, so it is
    // posted again (the message runner bounds the restarts, then gives the
    // launch up). A 404 to a poll: the session is over.
    if (state == OPSTATE_NEW) return 0;
    sessions.clear();
    state = OPSTATE_FINISHED;
    SetPolicyInterval(GetInterval());
    return 5;
}

void ExecuteOperation::Finish() {
    // A launch whose POST ended in an error (given up, answered with an
    // agent error, or the agent unreachable) was reported as failed: it
    // leaves the queue, so that the next launch does not post it first.
    if (state == OPSTATE_NEW && !pendingLaunches.empty()) pendingLaunches.pop_front();
    Operation::Finish();
}

void ExecuteOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    json::Object object;
    JsonSet<std::string>(object, "uid", uid);
    if (!pendingLaunches.empty()) {
        const GameSession& launch = *pendingLaunches.front();
        if (!launch.launchArguments.empty()) {
            json::Array arguments;
            for (const std::string& argument : launch.launchArguments)
                arguments.InsertAt(arguments.end(), json::String(argument));
            object.Insert("launch_arguments", arguments);
        }
        if (launch.run64bit) JsonSet<bool>(object, "run64bit", true);
    }
    requestBody.clear();
    json::Writer::Write(object, requestBody);
    request.body = requestBody;
}

void ExecuteOperation::OnReplyNew(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        if (!pendingLaunches.empty()) pendingLaunches.pop_front();
        state = OPSTATE_POLLING;
        SetPolicyInterval(5000);
        Kick();
    } else {
        // The launch stays queued; it goes out again with the next Kick.
        m_refusedStatus = status;
    }
    JsonTryGet<std::string>(reply.object, "response_uri", responseUri);
    eventFlags |= 0x10;
}

void ExecuteOperation::OnReplyAttached(int32_t status, const ParsedData& reply) {
    if (status != 200) return;
    ReadSessions(reply);
    if (AnyRunning()) {
        state = OPSTATE_POLLING;
        SetPolicyInterval(5000);
        eventFlags |= 0x1;
    }
}

void ExecuteOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    ReadSessions(reply);
    if (!AnyRunning()) {
        state = OPSTATE_FINISHED;
        eventFlags |= 0x10;
    }
}

bool ExecuteOperation::ReadsReply(int32_t status, const ParsedData& reply, std::string* unread) {
    // The sessions are read from a poll, and from an attached operation's 200.
    const int32_t current = state.load();
    if (current != OPSTATE_POLLING && !(current == OPSTATE_ATTACHED && status == 200)) return true;
    return AnswerCheck().EachObjectAgainst(GameSessionMembers(), reply.object).Readable(unread);
}

void ExecuteOperation::ReadSessions(const ParsedData& reply) {
    std::vector<Scoped<GameSession>> fresh;
    for (const json::Object::Member& member : reply.object) {
        Scoped<GameSession> session(new GameSession());
        if (ReadGameSessionMember(reply.object, member.name, *session) && session->pid > 0) fresh.push_back(session);
    }
    sessions.swap(fresh);
}

bool ExecuteOperation::AnyRunning() const { return !sessions.empty(); }

void ExecuteOperation::DispatchEvents(AgentEvents& events) {
    // Running until finished, also right after an accepted launch whose
    // Kick already took the next queued one (state 0 again); a refused
    // launch runs nothing.
    const bool running = state != OPSTATE_FINISHED && m_refusedStatus == 0;
    events.OnOperationStatus(uid, OPTYPE_GAME_SESSION, running ? OPSTATUS_RUNNING : OPSTATUS_STOPPED);
    if (m_refusedStatus != 0) {
        AgentErrorData error;
        error.target = uid;
        error.code = AGENT_ERROR_REQUEST_FAILED;
        error.details["status"] = std::to_string(m_refusedStatus);
        error.message = "The agent did not start the game";
        events.OnAgentError(error);
        m_refusedStatus = 0;
    }
}

}  // namespace Agent
