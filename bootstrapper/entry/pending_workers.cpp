#include "bootstrapper/entry/pending_workers.h"

#include <stdexcept>

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/patch/patch_query.h"
#include "bootstrapper/patch/versioner.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {

namespace {

[[noreturn]] void Missing(const char* what) {
    throw std::runtime_error(std::string(what) + " is not part of this build");
}

}  // namespace

PendingUpdateDriver::PendingUpdateDriver(UiController* controller, boost::shared_ptr<Locator> locator)
    : controller_(controller), locator_(std::move(locator)) {}

void PendingUpdateDriver::QueryPatchService(const std::string& manifestUrl, int32_t latestBuild) {
    if (!manifestUrl.empty() && latestBuild > 0) {
        manifestUrl_ = manifestUrl;
        latestBuild_ = latestBuild;
        return;
    }
    if (queried_ || controller_ == nullptr || !locator_) return;
    queried_ = true;
    PatchQueryHooks hooks;
    UiController* controller = controller_;
    hooks.stop = [controller] { return controller->IsQuitRequested(); };
    Versioner versioner(locator_->GetPatchUrl(), hooks);
    versioner.Query(&manifestUrl_, &latestBuild_, &agentManifestUrl_, &agentBuild_);
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
        << "The update handler is not part of this build: the answers are not acted on. setup build="
        << latestBuild_ << " agent build=" << agentBuild_;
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
