#include "bootstrapper/state/bootstrap.h"

#include <stdexcept>

#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/errors/error_tables.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/state/bootstrap_controller.h"
#include "bootstrapper/state/session_text.h"
#include "core/thread/thread.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {

Bootstrap::Bootstrap(BootstrapWorkers workers) : w_(std::move(workers)) {
    if (w_.controller == nullptr || !w_.launchManager || !w_.locator || w_.updater == nullptr ||
        w_.agent == nullptr || w_.analytics == nullptr || w_.platform == nullptr) {
        throw std::invalid_argument("Bootstrap needs every worker");
    }
    const LaunchManager& options = *w_.launchManager;
    const bool setup = IsSetupMode();
    selfUpdateAllowed_ = options.IsForceUpdate() || !options.GetMfilUrl().empty() || (!options.IsSpawned() && setup);
    agentUpdateWanted_ = setup;
    clientUpdateWanted_ = setup;
    SetSessionHash(options.GetSession());
    stateBenchmark_ = w_.analytics->StartBenchmark("Startup");
}

Bootstrap::~Bootstrap() {
    Join();
    stateBenchmark_.reset();
}

bool Bootstrap::IsSetupMode() const { return w_.launchManager->GetMode() == 1; }

bool Bootstrap::SetSessionHash(const std::string& hash) {
    if (!IsSessionText(hash)) return false;
    sessionHash_ = hash;
    return true;
}

int32_t Bootstrap::ThreadEntry(void* self) {
    static_cast<Bootstrap*>(self)->Run();
    return 0;
}

bool Bootstrap::Start() {
    if (thread_ != nullptr) return false;
    running_.store(true);
    if (!Valdrex::Thread::Create(&ThreadEntry, this, &thread_, "Bootstrapper")) {
        running_.store(false);
        thread_ = nullptr;
        return false;
    }
    return true;
}

bool Bootstrap::Join() {
    if (thread_ == nullptr) return true;
    Valdrex::Thread::Join(thread_);
    Valdrex::Thread::Release(thread_);
    thread_ = nullptr;
    return true;
}

bool Bootstrap::RequestExit() {
    nextState_.store(STATE_EXITING);
    return !running_.load();
}

void Bootstrap::Run() {
    running_.store(true);
    try {
        RunMainLoop();
    } catch (const BootstrapperException& e) {
        PostError(e);
    } catch (const std::exception& e) {
        PostError(BootstrapperException(2000, 0, {{"message", e.what()}}));
    } catch (...) {
        // Not a standard exception: still the error screen, never an abort.
        PostError(BootstrapperException(2000, 0, {{"message", "unknown exception"}}));
    }
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_DEBUG) << "Bootstrapper thread completed";
    running_.store(false);
}

void Bootstrap::PostError(const BootstrapperException& e) {
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR) << "Bootstrapper error: " << e;
    const int32_t agentCode = GetAgentErrorCode(e);
    if (agentCode != 0) {
        w_.controller->SetError(FormatAgentErrorCode(agentCode), GetAgentErrorMessage(agentCode, e.details));
    } else {
        w_.controller->SetError(FormatBootstrapperErrorCode(e.code), GetBootstrapperErrorMessage(e.code, e.details));
    }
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
    if (w_.controller->IsQuitting()) return;
    for (;;) {
        const auto next = static_cast<BootstrapState>(nextState_.load());
        if (next == currentState_ && !reenterState_) {
            // Every handler and recovery names a state; without one the loop
            // would spin.
            throw std::runtime_error(std::string("No transition from state: ") + GetBootstrapStateName(next));
        }
        reenterState_ = false;
        EnterState(next);
        if (next == STATE_EXITING) return;
        try {
            RunState(next);
        } catch (const BootstrapperException& e) {
            HandleException(e);
        }
        if (w_.controller->IsQuitting()) return;
    }
}

void Bootstrap::RunState(BootstrapState state) {
    switch (state) {
        case STATE_CHECK_ENVIRONMENT: CheckEnvironment(); break;
        case STATE_UPDATE_BOOTSTRAPPER: UpdateBootstrapper(); break;
        case STATE_EXTRACT_AGENT: ExtractAgent(); break;
        case STATE_START_AGENT:
            w_.agent->StartAgent(w_.launchManager->GetTransport(), sessionHash_);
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
            throw std::runtime_error(std::string("Invalid transition to state: ") + GetBootstrapStateName(state));
    }
}

}  // namespace Bootstrapper
