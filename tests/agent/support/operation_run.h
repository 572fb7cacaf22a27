// A fake agent of its own for one case of a table, with the message
// runner's records on it: the case runs its operation's message against
// it as the scheduler would, and reads what the agent was sent.
#pragma once

#include "agent/message/message_runner.h"
#include "tests/agent/support/agent_fixture.h"
#include "tests/agent/support/recording_events.h"

#include <atomic>
#include <string>
#include <vector>

namespace AgentTest {

struct OperationRun {
    bool Start(const std::string& scenario, Agent::ConnectClock& clock, std::atomic<bool>& stop) {
        folder.agent.WriteScenario(scenario);
        if (!folder.agent.Start()) return false;
        server = new Agent::AgentServer(folder.program, "enUS", "default", Agent::TRANSPORT_CURL, "");
        server->Connection().SetClock(&clock);
        context.server = server.get();
        context.events = &events;
        context.stop = &stop;
        return true;
    }
    // The requests of `method` to `path` the agent was sent.
    size_t Count(const std::string& method, const std::string& path) const {
        size_t n = 0;
        for (const auto& r : folder.agent.Requests()) n += r.method == method && r.path == path ? 1 : 0;
        return n;
    }
    // "<target> <code>" of every error record the operation reported.
    std::vector<std::string> Errors() const {
        std::vector<std::string> out;
        for (const Agent::AgentErrorData& e : events.Errors()) out.push_back(e.target + " " + std::to_string(e.code));
        return out;
    }

    AgentFolder folder;
    Agent::Scoped<Agent::AgentServer> server;
    RecordingEvents events;
    Agent::MessageContext context;
};

}  // namespace AgentTest
