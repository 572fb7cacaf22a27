// Scripted workers for the state machine: an agent driver, an update
// driver, a controller, an analytics reporter and a platform whose answers
// are plain fields and whose failures are scripted per operation. Each
// records the operations called, in order, into one shared journal so
// that tests read the whole road of a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "bootstrapper/state/bootstrap_platform.h"
#include "bootstrapper/update/update_driver.h"
#include "core/util/run_control.h"

namespace BootstrapperTesting {

// Stands in for the collaborators of a bootstrapper run, answering from public fields that a test
// sets beforehand. The agent, the updater and the platform hold a reference to one journal, which
// must outlive them, so their entries interleave in the order of the calls. Agent and updater
// calls that go through Note are journaled first and then pass through a failure script, which may
// throw; only after that is the answer given. The controller and the analytics reporter keep their
// own lists instead of using the journal.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    size_t Count(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        // Entries are compared whole, details included: "LaunchClient" does not count an entry
        // "LaunchClient(setup)".
        for (const auto& e : entries_) n += e == entry;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Failures by operation name: each call takes the next scripted thrower;
// an empty function (or none left) lets the call succeed.
class FailureScript {
public:
    using Thrower = std::function<void()>;
    // Replaces what was left of an earlier script for the operation. With {Throws(5), nullptr,
    // Throws(7)} the first call throws 5, the second succeeds, the third throws 7 and later ones
    // succeed.
    void Set(const std::string& op, std::vector<Thrower> throwers) { script_[op] = std::move(throwers); }
    void Always(const std::string& op, Thrower thrower) { always_[op] = std::move(thrower); }
    void Run(const std::string& op) {
        // The standing function runs first. If it throws, the call ends here and the operation's
        // queued steps stay unused.
        if (auto it = always_.find(op); it != always_.end() && it->second) it->second();
        auto it = script_.find(op);
        if (it == script_.end() || it->second.empty()) return;
        // The step is copied and removed before it runs, because a throw would skip an erase
        // placed after it and the same failure would repeat on the next call.
        Thrower next = it->second.front();
        it->second.erase(it->second.begin());
        if (next) next();
    }

private:
    std::map<std::string, std::vector<Thrower>> script_;
    std::map<std::string, Thrower> always_;
};

// The exception is built anew at each call, so one thrower can serve both a single step and a
// standing failure.
inline FailureScript::Thrower Throws(int32_t code) {
    return [code] { throw Bootstrapper::BootstrapperException(code); };
}
inline FailureScript::Thrower AgentThrows(int32_t agentCode) {
    return [agentCode] { throw Bootstrapper::AgentException(agentCode); };
}

// Answers for the agent from fields. Failures are scripted under the bare operation name, while
// the journal entry may also carry the arguments in brackets.
class ScriptedAgent : public Bootstrapper::AgentDriver {
public:
    explicit ScriptedAgent(Journal& journal) : journal_(journal) {}

    std::string userId = "1000";
    bool clientInstalled = true;
    bool clientUpdateRunning = false;
    bool clientSessionRunning = false;
    FailureScript failures;
    std::string lastRegisterPath;
    std::string lastInstallLocation;

    void StartAgent(int32_t transport, const std::string& session) override {
        Note("StartAgent", std::to_string(transport) + " " + session);
    }
    std::string GetAgentUserId() override { Note("GetAgentUserId"); return userId; }
    void UpdateAgent(Bootstrapper::UiController&) override { Note("UpdateAgent"); }
    void ResetAgentUpdate() override { Note("ResetAgentUpdate"); }
    bool IsClientInstalled(Bootstrapper::UiController&) override {
        // The field is read after the note, so a scripted function that returns instead of
        // throwing can change the answer of this very call.
        Note("IsClientInstalled");
        return clientInstalled;
    }
    bool IsClientUpdateRunning() override { Note("IsClientUpdateRunning"); return clientUpdateRunning; }
    bool IsClientSessionRunning() override { Note("IsClientSessionRunning"); return clientSessionRunning; }
    void UpdateClient(Bootstrapper::UiController&) override { Note("UpdateClient"); }
    void LaunchClient(bool setupMode) override { Note("LaunchClient", setupMode ? "setup" : "launcher"); }
    void RegisterClientAt(Bootstrapper::UiController&, const std::string& path) override {
        // Stored before the note, so the path can be read even when the call is scripted to fail.
        // The journal entry leaves it out.
        lastRegisterPath = path;
        Note("RegisterClientAt");
    }
    void RegisterClient(Bootstrapper::UiController&, const std::string& product) override {
        Note("RegisterClient", product);
    }
    void InstallClient(Bootstrapper::UiController&, const std::string& patchUrl, const std::string& product,
                       const std::string& locale, const std::string& region, bool shared,
                       const std::string& location) override {
        // The location is kept here and not in the journal entry, which holds the other arguments
        // separated by spaces, with " shared" at the end only when that flag is set.
        lastInstallLocation = location;
        Note("InstallClient", patchUrl + " " + product + " " + locale + " " + region + (shared ? " shared" : ""));
    }
    void ConfirmInstall() override { Note("ConfirmInstall"); }
    void SetInstallLocation(const std::string& path) override { Note("SetInstallLocation", path); }
    void SetCreateShortcuts(bool create) override { Note("SetCreateShortcuts", create ? "yes" : "no"); }

private:
    void Note(const std::string& op, const std::string& detail = "") {
        // An empty detail leaves out the brackets, so RegisterClient with an empty product is
        // journaled as plain "RegisterClient". The entry is written before the script runs, so
        // failed calls are in the journal too.
        journal_.Add(detail.empty() ? op : op + "(" + detail + ")");
        failures.Run(op);
    }
    Journal& journal_;
};

// Answers update questions from fields that stay as the test set them: a download or an agent
// install changes none by itself. A test that needs a new answer afterwards changes the field, for
// instance in onDownload.
class ScriptedUpdater : public Bootstrapper::UpdateDriver {
public:
    explicit ScriptedUpdater(Journal& journal) : journal_(journal) {}

    bool updateAvailable = false;
    bool restartRequired = false;
    bool agentMissing = false;
    bool agentOutdated = false;
    bool agentInstalls = true;
    std::string manifestUrl = "http://cdn.test/setup.mfil";
    int32_t latestBuild = 2300;
    FailureScript failures;
    std::function<void()> onDownload;  // runs inside DownloadAndExtractSetup

    void QueryPatchService(const std::string& url, int32_t build) override {
        Note("QueryPatchService", url + " " + std::to_string(build));
    }
    bool IsBootstrapperUpdateAvailable() override { Note("IsBootstrapperUpdateAvailable"); return updateAvailable; }
    bool IsRestartRequired() override { Note("IsRestartRequired"); return restartRequired; }
    void DownloadAndExtractSetup() override {
        Note("DownloadAndExtractSetup");
        // Reached only when no scripted failure was thrown, so a failed download does not run the
        // hook.
        if (onDownload) onDownload();
    }
    bool IsAgentMissing() override { Note("IsAgentMissing"); return agentMissing; }
    bool IsAgentOutdated() override { Note("IsAgentOutdated"); return agentOutdated; }
    bool InstallAgent(bool verify) override {
        // Journaled as "InstallAgent(verify)" when verify is true and as plain "InstallAgent"
        // otherwise.
        Note("InstallAgent", verify ? "verify" : "");
        return agentInstalls;
    }
    // This getter and the next one leave no journal entry and cannot be scripted to fail.
    std::string GetManifestUrl() const override { return manifestUrl; }
    int32_t GetLatestBuild() const override { return latestBuild; }

private:
    void Note(const std::string& op, const std::string& detail = "") {
        journal_.Add(detail.empty() ? op : op + "(" + detail + ")");
        failures.Run(op);
    }
    Journal& journal_;
};

// Takes the place of the UI for a run. Flags and single numbers are atomics, while the lists and
// the error texts are guarded by the mutex, which a test must also hold when it reads them during
// a run. The quit flag is only read here; the test sets it.
class ScriptedController : public Bootstrapper::UiController {
public:
    Valdrex::RunControl::QuitFlag quit;
    std::atomic<bool> hold{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::string errorCode;
    std::string errorMessage;
    std::vector<std::pair<Bootstrapper::ProgressZone, float>> progress;
    std::atomic<float> shown{0};        // GetProgress
    std::atomic<float> startedAt{-1};   // StartProgressAt; -1: not called
    std::vector<bool> serverWaits;  // SetWaitingForServer, in order
    // SetDownloadingAgain, in order: how many progress posts came before
    // it, and its value.
    std::vector<std::pair<size_t, bool>> againNotes;
    // When each progress post came, on the run-control clock.
    std::vector<uint64_t> progressNs;

    bool IsQuitRequested() override { return quit.load(); }
    void SetDone() override { done.store(true); }
    void SetHold() override { hold.store(true); }
    void SetWaitingForAgent(bool) override {}
    void SetWaitingForServer(bool waiting) override {
        std::lock_guard<std::mutex> lock(mutex);
        serverWaits.push_back(waiting);
    }
    void SetDownloadingAgain(bool again) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The size is taken under the lock that progress posts use, so the position is exact:
        // after two posts, a call with true records (2, true).
        againNotes.emplace_back(progress.size(), again);
    }
    void UpdateInstallForm(const Bootstrapper::InstallFormInfo&) override {}
    void RequestUiState(Bootstrapper::UiState) override {}
    void SetProgress(Bootstrapper::ProgressZone zone, float fraction) override {
        std::lock_guard<std::mutex> lock(mutex);
        progress.emplace_back(zone, fraction);
        // Both lists grow under one lock, so progressNs[i] is the time of progress[i].
        progressNs.push_back(Valdrex::RunControl::NowNs());
    }
    Bootstrapper::ProgressZone GetProgressZone() override { return Bootstrapper::ZONE_VERSIONCHECK; }
    // Returns what the test put into the field, not the last fraction posted through SetProgress.
    float GetProgress() override { return shown.load(); }
    void StartProgressAt(float overall) override { startedAt.store(overall); }
    void SetError(const std::string& code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        errorCode = code;
        errorMessage = message;
    }
    // The task is dropped without being run, so code that waits for a posted task to finish would
    // not get on with this controller.
    void PostTask(std::function<void()>) override {}
    std::string ErrorCode() {
        std::lock_guard<std::mutex> lock(mutex);
        return errorCode;
    }
};

// Keeps reports in lists by kind. There is no lock, so reports and reads must not overlap across
// threads.
class RecordingAnalytics : public Bootstrapper::AnalyticsReporter {
public:
    RecordingAnalytics() = default;

    std::vector<std::string> states;
    std::vector<std::string> benchmarksReported;  // in the order they ended
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<int32_t, std::string>> errorCodes;  // reported by bootstrapper error number
    std::vector<std::pair<std::string, int32_t>> selfPatches;
    std::vector<std::pair<std::string, std::string>> installs;
    // Called with each state entered; a test may set the quit flag here.
    std::function<void(const std::string&)> onState;

    void SetBootstrapperState(const std::string& name) override {
        // The name is added before the callback runs, so the callback already finds the new state
        // last in the list.
        states.push_back(name);
        if (onState) onState(name);
    }
    // The leading number is not kept; errors reported with a code go to a list of their own
    // through ReportErrorCode.
    void ReportError(int32_t, const std::string& message, const std::string& info) override {
        errors.emplace_back(message, info);
    }
    void ReportErrorCode(int32_t, int32_t code, const std::string& info) override { errorCodes.emplace_back(code, info); }
    void ReportSelfPatch(const std::string& url, int32_t build) override { selfPatches.emplace_back(url, build); }
    void ReportInstall(const std::string& step, const std::string& page, int32_t, int32_t) override {
        installs.emplace_back(step, page);
    }
    std::unique_ptr<Bootstrapper::BenchmarkScope> StartBenchmark(const std::string& name) override {
        struct Timed : Bootstrapper::BenchmarkScope {
            Timed(RecordingAnalytics* a, std::string n) : owner(a), name(std::move(n)) {}
            // A benchmark is recorded when its scope is destroyed. If A starts, then B starts and
            // ends, then A ends, the list reads B, A. The scope holds a plain pointer, so the
            // reporter must outlive it.
            ~Timed() override { owner->benchmarksReported.push_back(name); }
            RecordingAnalytics* owner;
            std::string name;
        };
        return std::make_unique<Timed>(this, name);
    }
};

// Answers for the operating system from fields, but passes path comparison and existence checks to
// the real platform, so tests work with real files. Launches, root copies and start checks reach
// the real platform only when their switch is set.
class ScriptedPlatform : public Bootstrapper::BootstrapPlatform {
public:
    explicit ScriptedPlatform(Journal& journal) : journal_(journal) {}

    bool admin = true;
    bool elevationSupported = true;
    bool canLaunchElevated = true;
    std::string userId = "1000";
    bool permissionsGood = true;
    bool listsProcesses = true;
    int32_t otherInstances = 0;
    bool launchSucceeds = true;
    bool realLaunch = false;  // start the program for real (elevated: through the helper setting)
    // An elevated run that launchSucceeds lets start: how it ends.
    ElevatedRun elevatedRun = ElevatedRun::Finished;
    int elevatedExit = 0;
    // One tebibyte; the 64-bit type is needed because a shift by 40 does not fit a 32-bit integer.
    uint64_t freeSpace = uint64_t{1} << 40;
    int32_t bundleBuild = 2300;
    struct LaunchCall {
        std::string path;
        std::list<std::string> arguments;
        bool elevate;
    };
    std::vector<LaunchCall> launches;

    bool IsUserAdmin() override { return admin; }
    bool IsElevationSupported() override { return elevationSupported; }
    bool CanLaunchElevated() override { return canLaunchElevated; }
    bool CheckImageFileExecutionOptions() override { return true; }
    std::string GetCurrentUserId() override { return userId; }
    bool CheckAndRepairPermissions(const std::string& path, int32_t, bool) override {
        journal_.Add("CheckPermissions(" + path + ")");
        return permissionsGood;
    }
    bool CountOtherInstances(const std::string& name, int32_t* count) override {
        journal_.Add("CountOtherInstances(" + name + ")");
        *count = otherInstances;
        return listsProcesses;
    }
    bool Launch(const std::string& path, const std::list<std::string>& arguments, bool elevate) override {
        // Path and arguments are kept here, since the journal entry says only "Launch" or
        // "Launch(elevated)".
        launches.push_back({path, arguments, elevate});
        journal_.Add(std::string("Launch") + (elevate ? "(elevated)" : ""));
        if (realLaunch) return system_.Launch(path, arguments, elevate);
        return launchSucceeds;
    }
    ElevatedRun RunElevated(const std::string& path, const std::list<std::string>& arguments,
                            const std::function<bool()>& stop, int* exitStatus) override {
        launches.push_back({path, arguments, true});
        // The same entry as an elevated Launch, so a count of it covers both ways of starting.
        journal_.Add("Launch(elevated)");
        if (realLaunch) return system_.RunElevated(path, arguments, stop, exitStatus);
        // This failure comes before elevatedRun is looked at. In scripted runs the stop function
        // is not called.
        if (!launchSucceeds) return ElevatedRun::Failed;
        // For any other outcome the caller's exit status keeps the value it had.
        if (elevatedRun == ElevatedRun::Finished) *exitStatus = elevatedExit;
        return elevatedRun;
    }
    bool KeepForRootRestart(const std::string& base, const std::string& path) override {
        // Recorded in both modes; without realLaunch nothing is copied and the call reports
        // success.
        keptForRoot.push_back(path);
        return realLaunch ? system_.KeepForRootRestart(base, path) : true;
    }
    std::vector<std::string> keptForRoot;
    // The trust check of what a run starts: the real one when set.
    bool realTrustCheck = false;
    bool MayStart(const std::string& path, std::string* reason) override {
        return realTrustCheck ? system_.MayStart(path, reason) : true;
    }
    // The platform folder is root's (false: the user's first copy made it).
    bool rootsFolder = true;
    bool IsRootsFolder(const std::string&) override { return rootsFolder; }
    uint64_t GetFreeSpace(const std::string&) override { return freeSpace; }
    bool IsSamePath(const std::string& a, const std::string& b) override { return system_.IsSamePath(a, b); }
    bool PathExists(const std::string& path) override { return system_.PathExists(path); }
    int32_t GetAppBundleBuild(const std::string&) override { return bundleBuild; }

private:
    Journal& journal_;
    Bootstrapper::SystemBootstrapPlatform system_;
};

}  // namespace BootstrapperTesting
