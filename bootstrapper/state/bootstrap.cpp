/*
 * Runs the bootstrap as a loop: RunMainLoop reads nextState_, EnterState announces that state and
 * RunState calls its operation, which stores the state to follow. A BootstrapperException goes to
 * HandleException, which names a state to go on with or throws. Any other exception leaves the
 * loop directly. The loop looks at the quit flag only between states, so it does not cut a running
 * operation short.
 */
#include "bootstrapper/state/bootstrap.h"

#include <cstdint>
#include <stdexcept>

#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "bootstrapper/state/bootstrap_platform.h"
#include "bootstrapper/state/session_text.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {

Bootstrap::Bootstrap(BootstrapWorkers workers) : w_(std::move(workers)) {
    // Checked before the options are read below, so the other methods use the workers without null
    // tests.
    if (w_.controller == nullptr || !w_.launchManager || !w_.locator || w_.updater == nullptr ||
        w_.agent == nullptr || w_.analytics == nullptr || w_.platform == nullptr) {
        throw std::invalid_argument("Bootstrap needs every worker");
    }
    const LaunchManager& options = *w_.launchManager;
    const bool setup = IsSetupMode();
    // A forced update or a manifest URL allows the self-update in any mode; without them a spawned
    // setup run starts with false.
    selfUpdateAllowed_ = options.IsForceUpdate() || !options.GetMfilUrl().empty() || (!options.IsSpawned() && setup);
    agentUpdateWanted_ = setup;
    clientUpdateWanted_ = setup;
    // A rejected session text does not stop construction: sessionHash_ just stays empty.
    SetSessionHash(options.GetSession());
    stateBenchmark_ = w_.analytics->StartBenchmark("Startup");
}

Bootstrap::~Bootstrap() { stateBenchmark_.reset(); }

bool Bootstrap::IsSetupMode() const { return w_.launchManager->GetMode() == 1; }

bool Bootstrap::SetSessionHash(const std::string& hash) {
    if (!IsSessionText(hash)) return false;
    sessionHash_ = hash;
    return true;
}

int64_t Bootstrap::GetAvailableDiskSpace(const std::string& installPath) {
    // The install folder need not exist yet: ask its nearest existing parent.
    std::string path = installPath;
    // With only /opt present, /opt/app/new is cut to /opt/app, then to /opt. For /new the slash is
    // at 0, so "/" is kept and the loop ends, as cutting "/" again would change nothing. A
    // relative name without a slash gives 0.
    while (!path.empty() && !w_.platform->PathExists(path)) {
        const size_t slash = path.find_last_of("/\\");
        if (slash == std::string::npos) return 0;
        path.resize(slash == 0 ? 1 : slash);
        if (slash == 0) break;
    }
    if (path.empty()) return 0;
    const uint64_t free = w_.platform->GetFreeSpace(path);
    // Capped, since a larger unsigned value would turn negative in the cast.
    return free > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free);
}

void Bootstrap::EnterState(BootstrapState state) {
    currentState_ = state;
    const char* name = GetBootstrapStateName(state);
    w_.analytics->SetBootstrapperState(name);
    stateBenchmark_ = w_.analytics->StartBenchmark(name);  // the old one reports as it goes
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "Bootstrapper State: " << name;
}

void Bootstrap::RunMainLoop() {
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_DEBUG) << "Entering main loop.";
    if (w_.controller->IsQuitRequested()) return;
    for (;;) {
        const auto next = static_cast<BootstrapState>(nextState_.load());
        // A recovery that retries the failed state must set reenterState_, or the retry counts as
        // a missing transition. The first pass gets through because currentState_ starts as
        // STATE_INVALID_PROGRESS_STATE.
        if (next == currentState_ && !reenterState_) {
            // Every handler and recovery names a state; without one the loop
            // would spin.
            throw std::runtime_error(std::string("No transition from state: ") + GetBootstrapStateName(next));
        }
        reenterState_ = false;
        EnterState(next);
        // Left after EnterState, so the exit is still announced; RunState has no case for it and
        // would throw.
        if (next == STATE_EXITING) return;
        try {
            RunState(next);
        } catch (const BootstrapperException& e) {
            HandleException(e);
        }
        if (w_.controller->IsQuitRequested()) return;
    }
}

void Bootstrap::RunState(BootstrapState state) {
    switch (state) {
        case STATE_CHECK_ENVIRONMENT: CheckEnvironment(); break;
        case STATE_UPDATE_BOOTSTRAPPER: UpdateBootstrapper(); break;
        case STATE_EXTRACT_AGENT: ExtractAgent(); break;
        case STATE_START_AGENT:
            w_.agent->StartAgent(w_.launchManager->GetTransport(), sessionHash_);
            // Stored only once StartAgent has returned; if it throws, the exception policy chooses
            // the next state.
            nextState_.store(STATE_CHECK_AGENT);
            break;
        case STATE_CHECK_AGENT: CheckAgent(); break;
        case STATE_UPDATE_AGENT: UpdateAgent(); break;
        case STATE_CHECK_CLIENT: CheckClient(); break;
        case STATE_UPDATE_CLIENT: UpdateClient(); break;
        case STATE_LAUNCH_CLIENT: LaunchClient(); break;
        case STATE_CHECK_UNREGISTERED_CLIENT: CheckUnregisteredClient(); break;
        case STATE_INSTALL_CLIENT: InstallClient(); break;
        case STATE_TRIGGER_RESTART: PerformRestart(); break;
        default:
            // Not a BootstrapperException, so it bypasses the recoveries and ends the loop.
            throw std::runtime_error(std::string("Invalid transition to state: ") + GetBootstrapStateName(state));
    }
}

}  // namespace Bootstrapper
