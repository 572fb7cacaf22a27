// The fake agent for tests: a real "Agent.app" bundle around the fake
// agent program (tools/standins/fake_agent/fake_agent_main.cpp), with its
// scenario, port file, request log and run records beside it:
//
//     Testing::TempDir dir;
//     Standins::FakeAgent agent(dir.path());            // <dir>/Agent.app
//     agent.WriteScenario(R"({"authorization": "t0k", "games": {"g1": {}}})");
//     agent.Start();                                     // or let the client launch it
//     RunClientAgainst(agent.Path());
//     EXPECT_EQ(agent.Requests().at(0).path, "/agent");
//
// The scenario's members are listed in agent_model.h. Stop (and the
// destructor) ends the agent by the pid it wrote, whoever started it; a
// scenario with a "record_folder" keeps its records (and pid) there, out
// of this class's reach.
#pragma once

#include "tools/standins/record.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace Standins {

struct AgentRequestRecord {
    std::string transport;  // "http" or "pipe"
    std::string via;        // "tcp", or the pipe: "port" (with the port in its name) or "plain"
    std::string method;
    std::string path;
    std::string token;      // "absent", "valid" or "invalid"
    std::map<std::string, std::string> headers;  // without Authorization
    std::string body;
};

class FakeAgent {
public:
    explicit FakeAgent(const std::string& folder);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    const std::string& Path() const { return m_bundle; }  // ".../Agent.app"
    const std::string& Folder() const { return m_folder; }
    void WriteScenario(const std::string& json) const;

    // Starts the program itself and waits until its port file appears.
    bool Start(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Waits until a started agent (by anyone) has written its port file.
    bool WaitUntilServing(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
    // Ends the running agent and removes its port and pid files.
    void Stop();

    int Port() const;  // from Agent.dat; 0 when none
    // The request log. Reading it (and destroying this object) fails the
    // running test when a request other than GET or HEAD arrived again
    // while the same request before it had not been answered: the agent
    // client must never send twice what the agent may have acted on.
    std::vector<AgentRequestRecord> Requests() const;
    std::vector<RecordedRun> Runs() const { return ReadRuns(m_folder + "/Agent.runs"); }

private:
    void ReportSentTwice(const std::string& request) const;

    std::string m_folder;
    std::string m_bundle;
    mutable size_t m_reportedTwice = 0;
};

// Where the build put the fake agent program.
std::string FakeAgentProgramPath();

}  // namespace Standins
