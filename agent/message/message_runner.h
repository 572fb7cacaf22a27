// The message state machine: runs one message to completion on the
// "Policy Handler Thread". Each step does one thing by the message's state:
// begin, build and prepare the request, send it (switching the transport
// and reloading the agent's facts when no transport delivered), parse the
// reply, hand it to the message by its status and "error" member, dispatch
// the events, finish. The run ends when the message has finished, when the
// stop flag is set, or when the agent cannot be found, started or reached.
//
// Bounds of a run: a 401 is answered by a reload and a resend at most
// three times; a send that reached no transport is retried (switching the
// transport and reloading the facts) at most three times, then the run ends
// as if the agent could not be reached. Bounds across runs (the message's
// answer record, cleared by a readable 2xx answer to a poll): a 404 starts
// the message over at most three times, and at most kMaxRestartsInAll
// times in all whatever came between, then the message gives up; polls
// answered with
// any other status and no 2xx for kUnansweredPollBoundMs (on the
// scheduler's clock, PolicyNow) end the run as if the agent could not be
// reached, as the agent driver bounds an impediment; so do polls whose 401s
// outlast their resends and polls whose 2xx body is not a JSON object or
// lacks the members the message reads, or has them of another kind (no
// answer the message can read; logged once). Any other request answered so is left to
// the message: an operation that runs on demand ends on an error rather
// than wait for a resend that never comes. A request that went out
// without a reply is never sent again (the agent may have acted on it) and
// the message fails; a request whose path is not a plain path of the agent
// (a link or response_uri the agent gave) is not sent, and the message
// ends on it as it chooses.
// A stop ends the run quietly: nothing is reloaded and no error reported.
#pragma once

#include "agent/message/base_message.h"
#include "agent/transport/agent_server.h"
#include "json/parsed_data.h"

#include <atomic>

namespace Agent {

// The worker's records; only the worker uses them.
struct MessageContext {
    AgentServer* server = nullptr;
    AgentEvents* events = nullptr;
    const std::atomic<bool>* stop = nullptr;
    AgentRequest request;
    AgentReply reply;
    ParsedData parsed;
    int unauthorized = 0;       // 401 replies in the current run
    int transportFailures = 0;  // sends that reached no transport in the current run
};

constexpr int kMaxUnauthorizedRetries = 3;
constexpr int kMaxTransportRetries = 3;
constexpr int kMaxNotFoundRestarts = 3;
// 404 restarts of one operation in all, whatever answers came between.
constexpr int kMaxRestartsInAll = 10;
// As long as the agent driver gives an impediment.
constexpr uint32_t kUnansweredPollBoundMs = 15000;

// The message must be a counted object (held by a Scoped): the run takes a
// reference of its own for its duration.
void RunMessage(MessageContext& context, BaseMessage& message);
// One transition; true when the message is done.
bool StepMessage(MessageContext& context, BaseMessage& message);

// The record of a failure to reach the agent: code 2 when `path` exists
// (the agent is there but does not answer), else 1.
AgentErrorData LaunchFailureRecord(const std::string& path);

}  // namespace Agent
