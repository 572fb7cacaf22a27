// What the user interface asks of the Bootstrap, the owner of the
// "Bootstrapper" worker thread: start and stop it, learn the run's mode and
// locale, and hand over the user's answers to the install form. The UI
// controller makes the Bootstrap through a factory, so that tests drive the
// UI with a scripted one. Every call comes from the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class BootstrapInterface {
public:
    virtual ~BootstrapInterface() = default;

    // Starts the worker thread ("Bootstrapper").
    virtual void Start() = 0;
    // The worker thread is still alive.
    virtual bool IsRunning() = 0;
    // Setup mode, as opposed to launcher mode.
    virtual bool IsSetupMode() = 0;
    // Sets the next state to exiting; true once the worker's body has
    // finished. Asked on every tick of the UI's shutdown state.
    virtual bool RequestExit() = 0;

    // The install form's answers, for the agent driver.
    virtual void ConfirmInstall() = 0;
    virtual void SetInstallLocation(const std::string& path) = 0;
    virtual void SetCreateShortcuts(bool create) = 0;

    // The Locator's answers: the run's four-letter locale, and the newest
    // installed agent build of a variant mask (1 retail, 2 beta; -1 no agent
    // folder, 0 none).
    virtual std::string GetLocale() = 0;
    virtual int32_t GetNewestAgentBuild(int32_t variantMask) = 0;
    // Free bytes on the volume of the install path (its nearest existing
    // parent); 0 when unknown.
    virtual int64_t GetAvailableDiskSpace(const std::string& installPath) = 0;

    // The exit status of the elevated copy that the run restarted into and
    // waited for, once the worker has ended; -1 when there is none.
    virtual int GetElevatedExitStatus() { return -1; }
};

}  // namespace Bootstrapper
