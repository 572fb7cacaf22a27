// The fake agent's behaviour: what it answers to each request, as its
// scenario says. The scenario is a JSON object read from "Agent.scenario"
// beside the Agent.app bundle; every member is optional:
//
//   "version", "authorization", "session"   texts of the probe reply
//   "user_id"            text; default our own uid; "" leaves it out
//   "port"               0 (default) binds an ephemeral port
//   "http", "pipe_with_port", "pipe_plain"   bools, default true
//   "http_probe_only"    HTTP answers the probe alone and drops the rest
//   "bind_delay_ms"      wait before binding (an agent slow to start)
//   "exit_after_ms"      idle time after which the agent exits (default 60000)
//   "exit_at_start"      a status the agent exits with once it has recorded
//                        its run, before it binds (an agent that dies at start)
//   "hand_over"          a status the started program exits with at once,
//                        after it has started a copy of itself, in a session
//                        of its own, that goes on to serve (an agent that
//                        hands over to its server in the background)
//   "bind_when_file"     a file name beside the bundle: the agent binds only
//                        once that file exists (waiting at most "exit_after_ms"),
//                        so that a test ties the bind to its own clock
//   "games"              {uid: game data object}: GET /game and /game/<uid>
//   "agent_progress"     [objects]: GET /agent with a token, one per request
//   "install_form"       the form of a 201 to POST /install; false: answer 200
//   "install_progress"   [objects]: polls of /install/<uid> and /update/<uid>
//   "register_polls"     polls answered "status" 1008 before 1009 (default 1)
//   "session_polls"      polls of a game session that show it running (default 1)
//   "gamesession_error"  an "error" answered to POST /gamesession
//   "client_program"     a program that an accepted POST /gamesession starts
//                        with the request's "launch_arguments" (the client)
//   "record_folder"      where "Agent.requests", "Agent.runs" and "Agent.pid"
//                        go (default: beside the bundle, as "Agent.dat" stays)
//   "rules"              [{"method", "path", "transport", "nth", "times", "status",
//                          "body", "delay_ms", "trickle_ms", "drop"}]: scripted answers that take
//                        precedence; "nth" picks the n-th request (from 0) to
//                        that method and path, "times" how often the rule
//                        applies, "body" an object or a raw text, "drop"
//                        closes the connection without an answer, "delay_ms"
//                        waits before answering (a large one: a silent agent),
//                        "trickle_ms" sends the answer a byte at a time with
//                        that pause between bytes.
//
// Requests other than the probe (GET /agent without a token) must carry
// the scenario's authorization, else they get 401 (any token passes when
// the scenario gives none).
#pragma once

#include "json/elements.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace FakeAgent {

struct Answer {
    int status = 200;
    std::string body;
    uint32_t delayMs = 0;
    uint32_t trickleMs = 0;
    bool drop = false;
    std::vector<std::string> launch;  // a program to start, then its arguments
};

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string transport;  // "http" or "pipe"

    // The value of a header, letter case of the name ignored.
    std::string Header(const std::string& name, bool* present = nullptr) const;
};

class Model {
public:
    explicit Model(json::Object scenario);

    Answer Handle(const Request& request);
    // Whether the request's token is the scenario's: "absent", "valid" or "invalid".
    std::string TokenVerdict(const Request& request) const;

    int Port() const;
    uint32_t BindDelayMs() const;
    uint32_t ExitAfterMs() const;
    // The scenario's "exit_at_start", or -1.
    int32_t ExitAtStart() const;
    // The scenario's "hand_over", or -1.
    int32_t HandOver() const;
    // The scenario's "bind_when_file", or "".
    std::string BindWhenFile() const { return Text("bind_when_file", ""); }
    bool Serves(const char* member) const;
    std::string RecordFolder() const { return Text("record_folder", ""); }

private:
    Answer HandleModel(const Request& request, const json::Object& body);
    bool MatchRule(const Request& request, int nth, Answer& answer);
    json::Object ProgressStep(const char* member, const std::string& key, json::Object fallback);
    std::string Text(const char* member, const std::string& fallback) const;

    std::mutex m_mutex;
    json::Object m_scenario;
    std::map<std::string, int> m_requestCounts;  // "METHOD path" -> requests so far
    std::map<std::string, int> m_steps;          // per polled resource
    std::map<size_t, int> m_ruleUses;
};

std::string WriteJson(const json::Object& object);

}  // namespace FakeAgent
