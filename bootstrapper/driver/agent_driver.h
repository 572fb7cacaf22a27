// What the state machine asks of the agent: start it, read the user it
// runs as, let it update itself, and check, register, install, update and
// launch the client through it. The agent manager of the bootstrapper
// implements it on top of the agent client; each operation blocks the
// "Bootstrapper" thread until the agent has answered (or the controller's
// quit flag is set) and throws BootstrapperException or AgentException on
// failure.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class UiController;

class AgentDriver {
public:
    virtual ~AgentDriver() = default;

    // `transport`: the agent server's transport kind ("--transport").
    virtual void StartAgent(int32_t transport, const std::string& sessionHash) = 0;
    // The decimal user id the agent reports; empty when it reported none.
    virtual std::string GetAgentUserId() = 0;
    virtual void UpdateAgent(UiController& controller) = 0;
    // Forgets the result of an earlier UpdateAgent so that it runs anew.
    virtual void ResetAgentUpdate() = 0;
    virtual bool IsClientInstalled(UiController& controller) = 0;
    virtual bool IsClientUpdateRunning() = 0;
    // The agent reports a game session of the client: the client runs.
    virtual bool IsClientSessionRunning() = 0;
    virtual void UpdateClient(UiController& controller) = 0;
    virtual void LaunchClient(bool setupMode) = 0;
    // Registers the client installed at `path`.
    virtual void RegisterClientAt(UiController& controller, const std::string& path) = 0;
    // Registers an installed copy of `productName` wherever the agent finds it.
    virtual void RegisterClient(UiController& controller, const std::string& productName) = 0;
    // `location`: where the setup archive holding the client was opened;
    // empty when none.
    virtual void InstallClient(UiController& controller, const std::string& patchUrl,
                               const std::string& productName, const std::string& locale,
                               const std::string& region, bool sharedInstall, const std::string& location) = 0;

    // The user's answers to the install form, from the UI thread.
    virtual void ConfirmInstall() = 0;
    virtual void SetInstallLocation(const std::string& path) = 0;
    virtual void SetCreateShortcuts(bool create) = 0;
};

}  // namespace Bootstrapper
