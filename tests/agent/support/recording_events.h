// An events sink and a listener that write down what they hear, one line
// per call ("OnGameData g1"), with the error records kept whole.
#pragma once

#include "agent/manager/agent_listener.h"
#include "agent/message/agent_events.h"

#include <mutex>
#include <string>
#include <vector>

namespace AgentTest {

// Both recorders inherit this store. One mutex guards the two lists, so callbacks on a worker
// thread and reads on the test's thread may overlap. Readers get copies, which stay valid while
// recording goes on. Nothing is ever removed, so a count covers the recorder's whole life.
class Journal {
public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_lines.push_back(std::move(line));
    }
    // Stores the record whole and also as a line, under one lock, so that errors keep their place
    // in the order of calls. The line carries target and code alone: target "g1" with code 5 gives
    // "OnAgentError g1 5".
    void AddError(const Agent::AgentErrorData& error) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_errors.push_back(error);
        m_lines.push_back("OnAgentError " + error.target + " " + std::to_string(error.code));
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_lines;
    }
    std::vector<Agent::AgentErrorData> Errors() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_errors;
    }
    // Compares whole lines: "OnGameData g1" does not count "OnGameData g10". The lock is taken
    // inside Lines(); holding m_mutex here as well would deadlock, since std::mutex is not
    // recursive.
    size_t Count(const std::string& line) const {
        size_t n = 0;
        for (const std::string& l : Lines()) n += l == line ? 1 : 0;
        return n;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<Agent::AgentErrorData> m_errors;
};

// Each callback becomes its own name followed by the arguments a test can compare as text. Objects
// such as game data or an install form are left out, so a line proves the call and its uid, not
// the content.
class RecordingEvents : public Agent::AgentEvents, public Journal {
public:
    using Uid = const std::string&;
    void OnAgentError(const Agent::AgentErrorData& e) override { AddError(e); }
    void OnGameRegistered(Uid uid, int status) override { Add("OnGameRegistered " + uid + " " + std::to_string(status)); }
    void OnAgentErrorCleared(Uid uid, int code) override { Add("OnAgentErrorCleared " + uid + " " + std::to_string(code)); }
    // The flag changes the line, so Count("OnProgress g1") leaves out the calls recorded as
    // "OnProgress g1 background".
    void OnProgress(Uid uid, const Agent::Scoped<Agent::InstallProgressInfo>&, bool b) override {
        Add("OnProgress " + uid + (b ? " background" : ""));
    }
    void OnGameData(Uid uid, const Agent::Scoped<Agent::GameData>&) override { Add("OnGameData " + uid); }
    void OnPlayableChanged(Uid uid) override { Add("OnPlayableChanged " + uid); }
    void OnGameVersion(Uid uid, const std::string& v) override { Add("OnGameVersion " + uid + " " + v); }
    void OnInstallStarted(Uid uid) override { Add("OnInstallStarted " + uid); }
    // Type and status are written as numbers, so an expected line must hold their numeric values.
    void OnOperationStatus(Uid uid, Agent::AgentOpType t, Agent::OperationStatus s) override {
        Add("OnOperationStatus " + uid + " " + std::to_string(t) + " " + std::to_string(s));
    }
    void OnInstallRunning(Uid uid, bool) override { Add("OnInstallRunning " + uid); }
    void OnInstallComplete(Uid uid, const std::string&, bool) override { Add("OnInstallComplete " + uid); }
    void OnInstallFailed(Uid uid, bool) override { Add("OnInstallFailed " + uid); }
    void OnUpdateStageEntered(Uid uid) override { Add("OnUpdateStageEntered " + uid); }
    void OnUpdateStageLeft(Uid uid) override { Add("OnUpdateStageLeft " + uid); }
    void OnBackgroundDownloadStarted(Uid uid) override { Add("OnBackgroundDownloadStarted " + uid); }
    void OnBackgroundDownloadFinished(Uid uid) override { Add("OnBackgroundDownloadFinished " + uid); }
    void OnInstallFormRequest(Uid uid, const Agent::Scoped<Agent::InstallForm>&) override {
        Add("OnInstallFormRequest " + uid);
    }
    void OnInstallPending(Uid uid) override { Add("OnInstallPending " + uid); }
    void OnGameUninstalled(Uid uid) override { Add("OnGameUninstalled " + uid); }
    // Keeps the order of the list: g1 and g2 give "OnGameList g1 g2", an empty list gives
    // "OnGameList" with no trailing space.
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "OnGameList";
        for (const std::string& uid : uids) line += " " + uid;
        Add(line);
    }
    void OnGameReported(Uid uid) override { Add("OnGameReported " + uid); }
};

class RecordingListener : public Agent::AgentListener, public Journal {
public:
    using Uid = const std::string&;
    void OnAllGamesKnown() override { Add("OnAllGamesKnown"); }
    void OnAgentError(const Agent::AgentErrorData& e) override { AddError(e); }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "OnGameList";
        for (const std::string& uid : uids) line += " " + uid;
        Add(line);
    }
    void OnGameData(Uid uid, const Agent::Scoped<Agent::GameData>&) override { Add("OnGameData " + uid); }
    void OnGameUninstalled(Uid uid) override { Add("OnGameUninstalled " + uid); }
    void OnInstallComplete(Uid uid, bool) override { Add("OnInstallComplete " + uid); }
    void OnPlatformInstallComplete(Uid uid, const std::string& v) override {
        Add("OnPlatformInstallComplete " + uid + " " + v);
    }
    // Unlike the events sink, this one writes the flag: true gives "OnInstallFailed g1 install",
    // false "OnInstallFailed g1".
    void OnInstallFailed(Uid uid, bool install) override { Add("OnInstallFailed " + uid + (install ? " install" : "")); }
    void OnPlayableChanged(Uid uid) override { Add("OnPlayableChanged " + uid); }
    void OnGameVersion(Uid uid, const std::string& v) override { Add("OnGameVersion " + uid + " " + v); }
    void OnInstallStarted(Uid uid) override { Add("OnInstallStarted " + uid); }
};

}  // namespace AgentTest
