// Stand-in inside the program for the agent driver while its real
// implementation is not part of the build: each operation that needs the
// agent throws an error that names what is missing, so the run ends on the
// error screen instead of pretending.
#pragma once

#include "bootstrapper/driver/agent_driver.h"

namespace Bootstrapper {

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
