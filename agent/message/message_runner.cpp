/*
 * Drives a message through its states until it is done, stopped or the agent proves unreachable.
 * RunMessage loops over StepMessage, which does the work of one state and leaves the next state in
 * the message; the message's own handlers choose many of these moves. Request, reply and parsed
 * data travel between steps in the shared context, so one context serves one run at a time.
 * Delivered replies are sorted by status in HandleStatus, and those without a rule end in Refused.
 * An unreachable agent leaves the loop as an exception, which RunMessage turns into an error
 * record.
 */
#include "agent/message/message_runner.h"

#include "agent/common/agent_errors.h"
#include "agent/policy/policy.h"
#include "agent/transport/agent_launch_exception.h"
#include "agent/transport/agent_path.h"
#include "core/file/file_api.h"
#include "json/typed_access.h"
#include "log/log_statement.h"

namespace Agent {
namespace {

// A context without a stop flag or a server counts as not stopped by it.
bool Stopped(const MessageContext& context) {
    return (context.stop != nullptr && context.stop->load()) ||
           (context.server != nullptr && context.server->Interrupted());
}

// Ends the run as for an agent that cannot be reached: the runner reports
// the launch-failure record and lets the message finish.
[[noreturn]] void ThrowUnreachable(MessageContext& context) {
    std::string path;
    context.server->Connection().LocateAgent(path);
    // The exception's text is the path itself, cut to 1023 characters; RunMessage reads it back
    // with what() to build the failure record.
    throw AgentLaunchException(path.substr(0, 1023));
}

// An answer the runner does not act on: a status it has no rule for, or
// a 2xx whose body is not a JSON object (`how` tells which). Polls are
// bounded across runs; any other request is left to the message, which may
// end on it.
void Refused(MessageContext& context, BaseMessage& message, const std::string& how) {
    const int32_t status = context.reply.status;
    const std::string answer = "answered " + std::to_string(status) + how + " to " + context.request.method + " " +
                               context.request.path;
    if (message.IsPoll()) {
        // The record counts in microseconds, so the bound of 15000 ms is passed as 15,000,000.
        if (message.Answers().PollUnansweredFor(PolicyNow(), uint64_t{kUnansweredPollBoundMs} * 1000)) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                << "Agent " << answer << " and no poll had an answer for " << kUnansweredPollBoundMs / 1000
                << " s; the agent stopped answering";
            // Cleared before the throw, since the record outlives the run: with the old start time
            // left in place, the next refused poll would be past the bound at once.
            message.Answers().Clear();
            ThrowUnreachable(context);
        }
        // Within the bound only this run ends. The start time stays in the record, so the next
        // run's polls go on measuring from the same moment.
        message.state = MSG_FAILED;
        return;
    }
    // OnRefused has to move the message out of its current state; otherwise the next step would
    // send the same request or parse the same reply again.
    if (message.OnRefused(*context.events, status, "The agent " + answer)) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "Agent " << answer << "; the operation ends on it and the request is not sent again";
    }
}

// A 2xx answer to a poll without what the poll reads (`what`): as good as
// none for the poll's bound; said once in the operation's life.
void Unreadable(MessageContext& context, BaseMessage& message, const std::string& what) {
    if (message.Answers().FirstUnreadable()) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "Agent answered " << context.reply.status << " to " << context.request.method << " "
            << context.request.path << " with " << what << "; the answer counts as none";
    }
    Refused(context, message, " with " + what);
}

void HandleStatus(MessageContext& context, BaseMessage& message) {
    const int32_t status = context.reply.status;
    if (status >= 200 && status <= 299) {
        message.state = MSG_PARSE;
    } else if (status == 400 || status == 405) {
        // No counter here limits these resends: they go on until AllowRetry returns false or the
        // status changes.
        if (message.AllowRetry()) {
            message.state = MSG_BUILD;
        } else {
            AgentErrorData error;
            error.target = "agent";
            error.code = AGENT_ERROR_BAD_REQUEST;
            context.events->OnAgentError(error);
            message.state = MSG_FINISHED;
        }
    } else if (status == 401) {
        // Counted before the test, so with a limit of 3 the first three 401s reload and resend,
        // and the fourth drops the request.
        if (++context.unauthorized > kMaxUnauthorizedRetries) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                << "Agent refused our authorization " << context.unauthorized << " times; request dropped";
            Refused(context, message, "");
            return;
        }
        context.server->ReloadInfo();
        // Back to build rather than send, so that PrepareRequest runs again with the reloaded
        // facts.
        message.state = MSG_BUILD;
    } else if (status == 404) {
        // Both limits must grant the restart. The total is asked first and is spent even when the
        // shorter count then refuses, which does no harm because that branch clears both. Four
        // 404s in a row stop at the shorter limit of 3; with readable poll answers in between, the
        // eleventh 404 stops at the total of 10.
        if (!message.Answers().TakeRestartInAll(kMaxRestartsInAll)) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                << "Agent answered 404 to " << context.request.method << " " << context.request.path
                << " and the operation was started over " << kMaxRestartsInAll << " times in all; giving up";
            // Cleared before the message gives up, so that a later start of the same operation has
            // its full number of restarts again.
            message.Answers().Clear();
            message.OnNotFoundLimit(*context.events);
            return;
        }
        if (!message.Answers().TakeNotFoundRestart(kMaxNotFoundRestarts)) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                << "Agent answered 404 to " << context.request.method << " " << context.request.path << " after "
                << kMaxNotFoundRestarts << " restarts; giving up";
            message.Answers().Clear();
            message.OnNotFoundLimit(*context.events);
            return;
        }
        message.OnNotFound();
    } else {
        Refused(context, message, "");
    }
}

}  // namespace

AgentErrorData LaunchFailureRecord(const std::string& path) {
    AgentErrorData error;
    error.target = "agent";
    error.code = Valdrex::File::GetPathType(path.c_str()) != 0 ? AGENT_ERROR_NOT_RESPONDING : AGENT_ERROR_NOT_FOUND;
    error.details["filename"] = path;
    return error;
}

bool StepMessage(MessageContext& context, BaseMessage& message) {
    switch (message.state) {
        case MSG_BEGIN:
            message.Begin();
            return false;
        case MSG_BUILD:
            // The request is reused from step to step; the reset comes first so that FillRequest
            // does not build on the previous one.
            context.request.Reset();
            message.FillRequest(context.request);
            // An empty method is how a message says that it has nothing to send.
            if (context.request.method.empty()) {
                message.state = MSG_FAILED;
                return false;
            }
            if (!IsSafeAgentPath(context.request.path)) {
                HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                    << "Agent request " << context.request.method
                    << " not sent - the agent gave a path that is not its own";
                message.OnUnsendable(*context.events);
                return false;
            }
            context.server->PrepareRequest(context.request);
            message.state = MSG_SEND;
            return false;
        case MSG_SEND: {
            context.reply.Clear();
            const int sent = context.server->Send(context.request, context.reply);
            if (sent == AgentServer::SEND_DELIVERED) {
                HandleStatus(context, message);
                return false;
            }
            // A stopped transfer says nothing about the agent.
            if (Stopped(context)) return false;
            if (sent == AgentServer::SEND_UNANSWERED) {
                HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                    << "Agent did not answer " << context.request.method << " " << context.request.path
                    << "; not sent again";
                message.OnUnanswered(*context.events);
                return false;
            }
            // Three failed sends each switch the transport and build the request anew; the fourth
            // ends the run. The count is for the whole run and a delivered send does not reset it.
            if (++context.transportFailures > kMaxTransportRetries) {
                HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                    << "Agent answers its probe but not " << context.request.path << "; giving up";
                ThrowUnreachable(context);
            }
            context.server->ToggleTransport();
            context.server->ReloadInfo();
            message.state = MSG_BUILD;
            return false;
        }
        case MSG_PARSE:
            context.parsed.Clear();
            if (!ParseReply(context.reply, context.parsed)) {
                // No answer the message can read: for a poll as good as none.
                Refused(context, message, " with a body that is not a JSON object");
                return false;
            }
            message.state = MSG_HANDLE;
            return false;
        case MSG_HANDLE: {
            int32_t error = 0;
            const bool ok = context.reply.status >= 200 && context.reply.status <= 299;
            // An "error" member alone does not make an error reply: IsAgentErrorReply must accept
            // its number, or the reply goes to OnReply like any other.
            if (ok && JsonTryGet<int32_t>(context.parsed.object, "error", error) && IsAgentErrorReply(error)) {
                // An error reply still shows that the agent follows the operation, so it ends the
                // unanswered time as a normal answer does.
                if (message.IsPoll()) message.Answers().Answered();
                message.OnErrorReply(*context.events, context.parsed);
                // Set after the handler, so an error reply finishes the run whatever state the
                // handler chose.
                message.state = MSG_FINISHED;
            } else {
                // Only a poll's readable 2xx shows that the agent follows the operation.
                if (ok && message.IsPoll()) {
                    std::string unread;
                    if (!message.ReadsReply(context.reply.status, context.parsed, &unread)) {
                        Unreadable(context, message, unread);
                        return false;
                    }
                    message.Answers().Answered();
                }
                // OnReply must set the next state; a message left in the handle state would be
                // given the same reply again.
                message.OnReply(context.reply.status, context.parsed);
            }
            return false;
        }
        case MSG_DISPATCH:
            switch (message.GetEventKind()) {
                case EVENTS_DISPATCH: message.DispatchEvents(*context.events); break;
                case EVENTS_GAME_LIST: context.events->OnGameList(message.GameUids()); break;
                default: break;
            }
            message.state = MSG_FINISHED;
            return false;
        case MSG_FINISHED:
            // Failed messages pass through here too, by way of the default case, so OnCompleted is
            // not a sign of success.
            if (message.IsFinished()) message.OnCompleted();
            return true;
        // MSG_FAILED lands here, as would a value outside the enum, and takes one more step to
        // finish.
        default:
            message.state = MSG_FINISHED;
            return false;
    }
}

void RunMessage(MessageContext& context, BaseMessage& message) {
    // Keeps the message alive through the run even if a handler or an event drops the last other
    // reference.
    Scoped<BaseMessage> hold(&message);
    // The context is reused, so the counts of the previous run must not shorten this one's limits.
    context.unauthorized = 0;
    context.transportFailures = 0;
    try {
        // A stopped transfer returns with the message still in its send state; testing before each
        // step keeps it from going out again.
        while (!Stopped(context)) {
            if (StepMessage(context, message)) break;
        }
    } catch (const AgentLaunchException& failure) {
        // A reload cut short by the stop or the program's quit: no agent
        // error to report.
        if (Stopped(context) || (context.server != nullptr && context.server->Connection().IsStopped())) return;
        context.events->OnAgentError(LaunchFailureRecord(failure.what()));
        // The loop is already left, so events raised by the launch failure are dispatched here
        // directly. OnCompleted is not called on this way out.
        if (message.OnLaunchFailure()) message.DispatchEvents(*context.events);
    }
}

}  // namespace Agent
