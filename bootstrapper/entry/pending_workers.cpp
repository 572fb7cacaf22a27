#include "bootstrapper/entry/pending_workers.h"

#include <stdexcept>

#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {

namespace {

[[noreturn]] void Missing(const char* what) {
    throw std::runtime_error(std::string(what) + " is not part of this build");
}

}  // namespace

void PendingUpdateDriver::QueryPatchService(const std::string& manifestUrl, int32_t latestBuild) {
    manifestUrl_ = manifestUrl;
    latestBuild_ = latestBuild;
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
        << "The update handler is not part of this build: no version query is made";
}

void PendingUpdateDriver::DownloadAndExtractSetup() { Missing("The update handler"); }
bool PendingUpdateDriver::InstallAgent(bool) { Missing("The update handler"); }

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
