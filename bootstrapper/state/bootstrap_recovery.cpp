// The exception policy of the state machine: the free-space floor for
// failures to write, the count of handled exceptions, the conversions, and
// one recovery per failing state. Each recovery either names the state to try next or
// throws the exception on; the flags it reads and sets live for the run,
// so the escalation runs one way: launch without the update, update the
// agent, reinstall the agent with verification (once), retry the
// self-update, give up.
#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/policy/exception_conversion.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/state/bootstrap.h"
#include "bootstrapper/state/bootstrap_platform.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kVolumeFullCode = 12;

// Failures of a write to the disk: a folder, a file or the package that
// could not be made or written. Below the free-space floor these met the
// full disk; any other failure (another copy running, a server that does
// not answer) keeps its own code whatever the disk holds.
bool IsAboutSpace(const BootstrapperException& e) {
    if (dynamic_cast<const AgentException*>(&e) != nullptr) return false;
    switch (e.code) {
        case kVolumeFullCode:
        case 50:  // a staging or parent folder not created
        case 51:  // a staging file not created
        case 52:  // a staging file not written
        case 71:  // the setup package not opened or preallocated
        case 78:  // the agent package not opened or preallocated
            return true;
        default: return false;
    }
}

}  // namespace

void Bootstrap::ThrowAgain(const BootstrapperException& x) {
    if (const auto* agent = dynamic_cast<const AgentException*>(&x)) throw AgentException(*agent);
    throw BootstrapperException(x);
}

void Bootstrap::HandleException(const BootstrapperException& e) {
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
        << "Handling exception in state " << GetBootstrapStateName(currentState_) << ": " << e;

    // A write that failed on a volume this full failed for want of space,
    // and fails whatever is retried; an unreadable volume counts as full.
    if (IsAboutSpace(e) && w_.platform->GetFreeSpace(w_.locator->GetPlatformDirectory()) < kMinimumFreeBytes) {
        throw BootstrapperException(kVolumeFullCode);
    }

    if (++exceptionCount_ > kMaxHandledExceptions) {
        w_.analytics->ReportError(kInvisibleErrorReport, "Exceeded maximum exception count",
                                  FormatBootstrapperErrorCode(e.code));
        ThrowAgain(e);
    }

    const ConversionResult conversion = ConvertException(e, !IsSetupMode());
    switch (conversion.outcome) {
        case ConversionOutcome::ThrowOriginal: ThrowAgain(e);
        case ConversionOutcome::ThrowConverted: throw *conversion.converted;
        case ConversionOutcome::Converted:
            if (conversion.converted->code != e.code) {
                HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
                    << "Exception converted to: " << *conversion.converted;
            }
            break;
        case ConversionOutcome::NotConverted: break;
    }
    const BootstrapperException& x =
        conversion.outcome == ConversionOutcome::Converted ? *conversion.converted : e;

    const BootstrapState failed = currentState_;
    if (x.code == kAgentUnreachableCode) {
        RecoverAgentFailure(x);
    } else {
        switch (failed) {
            case STATE_UPDATE_BOOTSTRAPPER:
            case STATE_EXTRACT_AGENT: RetrySelfUpdate(x); break;
            case STATE_UPDATE_AGENT: RecoverAgentUpdateFailure(x); break;
            case STATE_CHECK_CLIENT: RecoverAgentFailure(x); break;
            case STATE_UPDATE_CLIENT: RecoverClientUpdateFailure(x); break;
            case STATE_LAUNCH_CLIENT: RecoverLaunchFailure(x); break;
            case STATE_CHECK_UNREGISTERED_CLIENT: RecoverUnregisteredCheckFailure(x); break;
            default: ThrowAgain(x);
        }
    }
    // A recovery that names the failed state itself enters it again.
    if (nextState_.load() == failed) reenterState_ = true;
}

void Bootstrap::RetrySelfUpdate(const BootstrapperException& x) {
    if (selfUpdateQueried_ || x.code == 37) ThrowAgain(x);
    selfUpdateAllowed_ = true;
    nextState_.store(STATE_UPDATE_BOOTSTRAPPER);
}

void Bootstrap::RecoverAgentFailure(const BootstrapperException& x) {
    // The verified reinstall gets one turn: when it failed, or found nothing
    // to install, going round again would repeat it until the exception
    // count ran out.
    if (agentInstalled_ || verifyAgentInstall_) {
        RetrySelfUpdate(x);
        return;
    }
    verifyAgentInstall_ = true;
    nextState_.store(STATE_EXTRACT_AGENT);
}

void Bootstrap::RecoverAgentUpdateFailure(const BootstrapperException& x) {
    if (agentUpdateFailed_) {
        RecoverAgentFailure(x);
        return;
    }
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING) << "Failed to update agent. Continuing on.";
    agentUpdateFailed_ = true;
    nextState_.store(STATE_CHECK_CLIENT);
}

void Bootstrap::RecoverClientUpdateFailure(const BootstrapperException& x) {
    if (clientUpdateFailed_) {
        RecoverClientFailure(x);
        return;
    }
    clientUpdateFailed_ = true;
    nextState_.store(STATE_LAUNCH_CLIENT);
}

void Bootstrap::RecoverLaunchFailure(const BootstrapperException& x) {
    if (!w_.platform->CanLaunchElevated()) throw BootstrapperException(37);
    if (clientUpdateDone_) {
        RecoverClientFailure(x);
        return;
    }
    nextState_.store(STATE_UPDATE_CLIENT);
}

void Bootstrap::RecoverClientFailure(const BootstrapperException& x) {
    if (agentUpdateWanted_) {
        if (agentUpdateFailed_) {
            RecoverAgentUpdateFailure(x);
        } else {
            RetrySelfUpdate(x);
        }
        return;
    }
    agentUpdateWanted_ = true;
    nextState_.store(STATE_UPDATE_AGENT);
    w_.agent->ResetAgentUpdate();
}

void Bootstrap::RecoverUnregisteredCheckFailure(const BootstrapperException& x) {
    if (unregisteredRetries_ >= kMaxUnregisteredRetries) ThrowAgain(x);
    ++unregisteredRetries_;
    nextState_.store(STATE_CHECK_CLIENT);
}

}  // namespace Bootstrapper
