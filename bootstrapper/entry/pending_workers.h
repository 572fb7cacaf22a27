// Stand-ins inside the program for the update handler and the agent driver
// while their real implementations are not part of the build: each
// operation that would need one throws an error that names what is
// missing, so the run ends on the error screen instead of pretending.
// The version query itself is real (the patch-service client is built):
// the run asks the patch service and logs its answers.
#pragma once

#include <boost/shared_ptr.hpp>

#include "bootstrapper/driver/agent_driver.h"
#include "bootstrapper/update/update_driver.h"

namespace Bootstrapper {

class Locator;
class UiController;

class PendingUpdateDriver : public UpdateDriver {
public:
    // Either may be null: no query is made then.
    PendingUpdateDriver(UiController* controller, boost::shared_ptr<Locator> locator);

    // One query of the Locator's patch URL, unless a restarted run brought
    // the answer along. No update of the setup is installed (the download
    // is pending); the agent counts as missing, so the road reaches
    // InstallAgent, which fails.
    void QueryPatchService(const std::string& manifestUrl, int32_t latestBuild) override;
    bool IsBootstrapperUpdateAvailable() override { return false; }
    bool IsRestartRequired() override { return false; }
    void DownloadAndExtractSetup() override;
    bool IsAgentMissing() override { return true; }
    bool IsAgentOutdated() override { return false; }
    bool InstallAgent(bool verify) override;
    std::string GetManifestUrl() const override { return manifestUrl_; }
    int32_t GetLatestBuild() const override { return latestBuild_; }

private:
    UiController* controller_;
    boost::shared_ptr<Locator> locator_;
    bool queried_ = false;
    std::string manifestUrl_;
    int32_t latestBuild_ = 0;
    std::string agentManifestUrl_;
    int32_t agentBuild_ = 0;
};

class PendingAgentDriver : public AgentDriver {
public:
    void StartAgent(int32_t transport, const std::string& sessionHash) override;
    std::string GetAgentUserId() override { return std::string(); }
    void UpdateAgent(UiController& controller) override;
    void ResetAgentUpdate() override {}
    bool IsClientInstalled(UiController& controller) override;
    bool IsClientUpdateRunning() override { return false; }
    bool IsClientSessionRunning() override { return false; }
    void UpdateClient(UiController& controller) override;
    void LaunchClient(bool setupMode) override;
    void RegisterClientAt(UiController& controller, const std::string& path) override;
    void RegisterClient(UiController& controller, const std::string& productName) override;
    void InstallClient(UiController& controller, const std::string& patchUrl, const std::string& productName,
                       const std::string& locale, const std::string& region, bool sharedInstall,
                       const std::string& location) override;
    void ConfirmInstall() override {}
    void SetInstallLocation(const std::string&) override {}
    void SetCreateShortcuts(bool) override {}
};

}  // namespace Bootstrapper
