/*
 * Lays out an agent bundle in a test folder, runs the program inside it and follows the run purely
 * through files beside the bundle: the scenario goes in, and the port, the pid and the request log
 * come out. The object holds no pid, so it can wait for, read and end an agent that the client
 * under test launched. A scenario has to be written before the start, because the program reads it
 * once. Requests can be read while the agent runs or after Stop, which leaves the log in place.
 */
#include "tools/standins/fake_agent/fake_agent.h"

#include "json/reader.h"
#include "json/typed_access.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace Standins {
namespace {

// A file that is missing reads as empty text, and the callers build on that: no port, no pid, no
// requests, or a process that has vanished.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ended: collected, or (not our child) gone or a zombie, which its parent
// (the system's first process, for an agent that handed over) may take its
// while to collect.
bool Gone(pid_t pid) {
    int status = 0;
    // Yields 0 while our child still runs, and -1 with ECHILD when another process started it;
    // only then do the checks below decide.
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped >= 0 || errno != ECHILD) return false;
    if (kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which may itself hold a parenthesis, hence the
    // search from the end. In "12 (Agent) Z 1" the match is at 9 and the letter at 11.
    const size_t end = stat.rfind(") ");
    return end == std::string::npos || (end + 2 < stat.size() && (stat[end + 2] == 'Z' || stat[end + 2] == 'X'));
}

}  // namespace

std::string FakeAgentProgramPath() { return STANDIN_FAKE_AGENT_PROGRAM; }

FakeAgent::FakeAgent(const std::string& folder) : m_folder(folder), m_bundle(folder + "/Agent.app") {
    const std::string contents = m_bundle + "/Contents";
    fs::create_directories(contents + "/MacOS");
    std::error_code error;
    fs::copy_file(FakeAgentProgramPath(), contents + "/MacOS/Agent", fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(contents + "/MacOS/Agent", fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) throw std::runtime_error("cannot make the fake agent: " + error.message());
    std::ofstream plist(contents + "/Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleExecutable</key>\n\t<string>Agent</string>\n"
             "\t<key>CFBundleIdentifier</key>\n\t<string>com.valdrex.agent</string>\n"
             "\t<key>CFBundleVersion</key>\n\t<string>1.0.0</string>\n</dict>\n</plist>\n";
}

FakeAgent::~FakeAgent() {
    Requests();  // reports what was sent twice, also when no test read the log
    Stop();
}

void FakeAgent::WriteScenario(const std::string& json) const {
    std::ofstream out(m_folder + "/Agent.scenario", std::ios::trunc);
    out << json;
}

bool FakeAgent::Start(std::chrono::milliseconds wait) {
    const std::string program = m_bundle + "/Contents/MacOS/Agent";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // The pid is not kept, since a program that hands over serves under another one. False can
    // also mean that the wait ran out, with the program still running.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    return WaitUntilServing(wait);
}

bool FakeAgent::WaitUntilServing(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        // The program renames this file into place after binding, so a partial port is never read.
        // One left by an earlier run would end the wait at once, which is why Stop removes it.
        if (Port() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FakeAgent::Stop() {
    const std::string pidFile = m_folder + "/Agent.pid";
    const pid_t pid = static_cast<pid_t>(std::atol(ReadText(pidFile).c_str()));
    // An absent pid file gives 0, and kill with 0 would signal our whole process group.
    if (pid > 0 && kill(pid, SIGKILL) == 0) {
        for (int i = 0; i < 2000 && !Gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // SIGKILL leaves the program no chance to clean up, so its files are removed here.
    std::error_code ignored;
    fs::remove(pidFile, ignored);
    fs::remove(m_folder + "/Agent.dat", ignored);
    fs::remove(m_bundle + ".pipe", ignored);
    for (const auto& entry : fs::directory_iterator(m_folder, ignored)) {
        const std::string name = entry.path().filename().string();
        // Matches pipes with any port in their name, such as "Agent.app.40123.pipe", so the port
        // need not be known.
        if (name.rfind("Agent.app.", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".pipe") == 0)
            fs::remove(entry.path(), ignored);
    }
}

int FakeAgent::Port() const { return std::atoi(ReadText(m_folder + "/Agent.dat").c_str()); }

std::vector<AgentRequestRecord> FakeAgent::Requests() const {
    std::vector<AgentRequestRecord> records;
    std::map<int64_t, bool> answered;                   // request number -> answer went out
    std::map<std::string, std::vector<int64_t>> sent;  // method, path and body -> request numbers
    std::vector<std::string> twice;
    std::istringstream lines(ReadText(m_folder + "/Agent.requests"));
    std::string line;
    while (std::getline(lines, line)) {
        json::Object object;
        try {
            json::Reader::Read(object, line);
        } catch (const json::Exception&) {
            continue;  // a line still being written
        }
        int64_t id = -1;
        if (JsonTryGet<int64_t>(object, "answered", id)) {
            answered[id] = true;
            continue;
        }
        // A dropped request stays unanswered, so the same request after it counts as sent twice.
        if (JsonTryGet<int64_t>(object, "dropped", id)) continue;
        // Every request carries its number; other lines say how a client
        // start went.
        if (!JsonTryGet<int64_t>(object, "id", id)) continue;
        AgentRequestRecord record;
        JsonTryGet<std::string>(object, "transport", record.transport);
        JsonTryGet<std::string>(object, "via", record.via);
        JsonTryGet<std::string>(object, "method", record.method);
        JsonTryGet<std::string>(object, "path", record.path);
        JsonTryGet<std::string>(object, "token", record.token);
        JsonTryGet<std::string>(object, "body", record.body);
        auto headers = object.FindMemberConst("headers");
        if (headers != object.end()) {
            json::UnknownElement::ConstCastVisitor_T<json::Object> visitor;
            headers->element.Accept(visitor);
            if (visitor.value_ != nullptr)
                for (const auto& member : *visitor.value_) JsonTryGet<std::string>(*visitor.value_, member.name, record.headers[member.name]);
        }
        // A request that changes something, arriving again while the same
        // one before it never got its answer: the client sent it blindly.
        if (record.method != "GET" && record.method != "HEAD") {
            // The transport is not part of the key: a POST tried over HTTP and then repeated over
            // a pipe is the same request.
            std::vector<int64_t>& earlier = sent[record.method + " " + record.path + "\n" + record.body];
            for (int64_t before : earlier) {
                // The single pass makes log order decide. Request 7, its repeat 8, then "answered"
                // 7 is reported; with "answered" 7 between them it is not.
                if (!answered[before]) {
                    twice.push_back(record.transport + " " + record.method + " " + record.path + " " + record.body);
                    break;
                }
            }
            earlier.push_back(id);
        }
        records.push_back(std::move(record));
    }
    // Each call rereads the log from its start and finds the earlier repeats again, so only those
    // past the count already reported are new.
    for (size_t i = m_reportedTwice; i < twice.size(); ++i) ReportSentTwice(twice[i]);
    m_reportedTwice = std::max(m_reportedTwice, twice.size());
    return records;
}

void FakeAgent::ReportSentTwice(const std::string& request) const {
    // Without a running test there is nothing to fail, as when the object outlives it, so the
    // message goes to stderr.
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
        ADD_FAILURE() << "the agent received a request again before answering it: " << request;
    else
        std::fprintf(stderr, "fake agent: a request arrived again before its answer: %s\n", request.c_str());
}

}  // namespace Standins
