// The bootstrap state machine on the "Bootstrapper" thread: from the
// environment check through the self-update, the agent and the client to
// the client's launch, with a restart state that respawns the program with
// rebuilt options (as the installed newer setup, as the program that began
// the run, or with administrator rights).
//
// Each state is a member operation that works synchronously, sets the next
// state and returns. What a state throws goes to the exception policy
// (HandleException), which converts it, counts it and either names the
// state to try next or passes it on; what it passes on leaves the loop and
// is posted to the controller as the error screen.
//
// The workers it drives come in through interfaces: the agent driver
// (driver/agent_driver.h), the update handler (update/update_driver.h),
// the GUI controller (ui_link/ui_controller.h), analytics
// (report/analytics_reporter.h) and the system calls
// (bootstrap_platform.h). The program's Bootstrap object
// (entry/bootstrap_owner.h) owns them and runs RunMainLoop in the body of
// its "Bootstrapper" thread; everything here runs on that thread except
// SetNextState, which the UI thread's exit request also calls.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "core/file/posix_layer.h"
#include "bootstrapper/state/bootstrap_state.h"

namespace Bootstrapper {

class AgentDriver;
class AnalyticsReporter;
class BootstrapPlatform;
class LaunchManager;
class Locator;
class BenchmarkScope;
class UiController;
class UpdateDriver;

// Free bytes below which every exception becomes code 12: the floor that
// no claim of space goes below either.
constexpr uint64_t kMinimumFreeBytes = static_cast<uint64_t>(Valdrex::File::kMinimumFreeBytes);
// The tenth exception of a run is passed on unhandled.
constexpr int32_t kMaxHandledExceptions = 9;
constexpr int32_t kMaxUnregisteredRetries = 4;
// The agent cannot be launched or reached: the agent recovery's code.
constexpr int32_t kAgentUnreachableCode = 92;

struct BootstrapWorkers {
    UiController* controller = nullptr;
    boost::shared_ptr<LaunchManager> launchManager;  // options already parsed and applied
    boost::shared_ptr<Locator> locator;
    UpdateDriver* updater = nullptr;
    AgentDriver* agent = nullptr;
    AnalyticsReporter* analytics = nullptr;
    BootstrapPlatform* platform = nullptr;
};

class Bootstrap {
public:
    // Every worker must outlive the Bootstrap. The flags take their start
    // values from the options.
    explicit Bootstrap(BootstrapWorkers workers);
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    bool IsSetupMode() const;
    // Free bytes on the volume of the install path (its nearest existing
    // parent); 0 when unknown.
    int64_t GetAvailableDiskSpace(const std::string& installPath);

    // Runs states until STATE_EXITING or the quit flag; what the policy
    // passes on leaves it as an exception.
    void RunMainLoop();
    void RequestRestart(RestartReason reason);
    // Checks and repairs `path` (to `depth`); true when that failed and an
    // elevated restart could repair it. A repair that failed otherwise is
    // logged. The environment check and the log folder's set-up use it.
    bool CheckPathPermissions(const std::string& path, int32_t depth);

    // Only a session text (session_text.h) is taken; false otherwise.
    bool SetSessionHash(const std::string& hash);
    const std::string& GetSessionHash() const { return sessionHash_; }
    void SetSharedInstall(bool shared) { sharedInstall_ = shared; }
    bool IsSharedInstall() const { return sharedInstall_; }
    void SetNextState(BootstrapState state) { nextState_.store(state); }

    // For tests and logs.
    BootstrapState GetCurrentState() const { return currentState_; }
    BootstrapState GetNextState() const { return static_cast<BootstrapState>(nextState_.load()); }
    RestartReason GetRestartReason() const { return restartReason_; }
    int32_t GetExceptionCount() const { return exceptionCount_; }
    // The exit status of the elevated copy this run restarted into and
    // waited for; -1 when there is none (yet). Any thread.
    int GetElevatedExitStatus() const { return elevatedExitStatus_.load(); }

    // The exception policy, on the state that just failed. Either sets the
    // next state and returns, or throws what ends the run.
    void HandleException(const BootstrapperException& e);

private:
    void EnterState(BootstrapState state);
    void RunState(BootstrapState state);

    // States.
    void CheckEnvironment();
    void UpdateBootstrapper();
    bool CanRestartOriginal();
    // Whether this program is the installed setup that a restart would start.
    bool IsRunningInstalledSetup();
    void ExtractAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckClient();
    void UpdateClient();
    void CheckUnregisteredClient();
    void InstallClient();
    void LaunchClient();
    void PerformRestart();
    bool Respawn(const std::string& path, bool elevate);

    // Recoveries; each sets the next state or throws `x` (or `e` when `x`
    // is the original, so that an agent exception stays one).
    [[noreturn]] void ThrowAgain(const BootstrapperException& x);
    void RetrySelfUpdate(const BootstrapperException& x);
    void RecoverAgentFailure(const BootstrapperException& x);
    void RecoverAgentUpdateFailure(const BootstrapperException& x);
    void RecoverClientUpdateFailure(const BootstrapperException& x);
    void RecoverLaunchFailure(const BootstrapperException& x);
    void RecoverClientFailure(const BootstrapperException& x);
    void RecoverUnregisteredCheckFailure(const BootstrapperException& x);

    BootstrapWorkers w_;
    BootstrapState currentState_ = STATE_INVALID_PROGRESS_STATE;
    std::atomic<int32_t> nextState_{STATE_CHECK_ENVIRONMENT};
    bool reenterState_ = false;  // a recovery named the state that just failed
    RestartReason restartReason_ = RESTART_RUN_SETUP;
    std::unique_ptr<BenchmarkScope> stateBenchmark_;

    bool agentInstalled_ = false;
    bool verifyAgentInstall_ = false;
    bool agentUpdateFailed_ = false;
    bool clientUpdateFailed_ = false;
    bool unregisteredCheckDone_ = false;
    int32_t unregisteredRetries_ = 0;
    bool selfUpdateQueried_ = false;
    bool selfUpdateAllowed_ = false;
    bool agentUpdateDone_ = false;
    bool agentUpdateWanted_ = false;
    bool clientUpdateDone_ = false;
    bool clientUpdateWanted_ = false;
    int32_t exceptionCount_ = 0;
    std::string sessionHash_;
    bool sharedInstall_ = false;
    std::atomic<int> elevatedExitStatus_{-1};
};

}  // namespace Bootstrapper
