/*
 * Bodies for the agent operations that cannot be faked: they ignore their arguments and go through
 * one helper that throws std::runtime_error, so a caller gets message text and no bootstrapper
 * error code.
 */
#include "bootstrapper/entry/pending_workers.h"

#include <stdexcept>
#include <string>

namespace Bootstrapper {

namespace {

// IsClientInstalled ends in this call without returning a bool, so this must never return;
// otherwise control would run off the end there, which is undefined behaviour.
[[noreturn]] void Missing(const char* what) {
    throw std::runtime_error(std::string(what) + " is not part of this build");
}

}  // namespace

void PendingAgentDriver::StartAgent(int32_t, const std::string&) { Missing("The agent driver"); }
void PendingAgentDriver::UpdateAgent(UiController&) { Missing("The agent driver"); }
bool PendingAgentDriver::IsClientInstalled(UiController&) { Missing("The agent driver"); }
void PendingAgentDriver::UpdateClient(UiController&) { Missing("The agent driver"); }
void PendingAgentDriver::LaunchClient(bool) { Missing("The agent driver"); }
void PendingAgentDriver::RegisterClientAt(UiController&, const std::string&) { Missing("The agent driver"); }
void PendingAgentDriver::RegisterClient(UiController&, const std::string&) { Missing("The agent driver"); }
void PendingAgentDriver::InstallClient(UiController&, const std::string&, const std::string&, const std::string&,
                                       const std::string&, bool, const std::string&) {
    Missing("The agent driver");
}

}  // namespace Bootstrapper
