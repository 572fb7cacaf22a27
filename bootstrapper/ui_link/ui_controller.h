// What the Bootstrapper thread and the agent driver reach of the user
// interface: progress and errors for the status line and the error screen,
// the busy-agent, silent-server and downloading-again notes, work posted to the UI thread, and
// the quit, done and hold flags. The GUI controller implements it; the Bootstrap gets it at
// construction. Callable from any thread unless noted.
#pragma once

#include <functional>

#include "bootstrapper/ui_link/ui_vocabulary.h"

namespace Bootstrapper {

class UiController {
public:
    virtual ~UiController() = default;

    // The current zone; the worker's download progress reports within it.
    virtual ProgressZone GetProgressZone() = 0;
    // Zone and fraction (0..1 within the zone) of the overall progress.
    virtual void SetProgress(ProgressZone zone, float fraction) = 0;
    // The overall progress the bar shows (0..1).
    virtual float GetProgress() = 0;
    // The bar starts at `overall` (0..1), where the copy that restarted
    // into this run left it; it never moves back from there.
    virtual void StartProgressAt(float overall) = 0;
    // The error-code text and localised message for the error screen.
    virtual void SetError(const std::string& errorCode, const std::string& message) = 0;
    // The agent answers that another operation is in progress.
    virtual void SetWaitingForAgent(bool waiting) = 0;
    // A content server keeps the download waiting (it went silent); false
    // once the download moves again or ends.
    virtual void SetWaitingForServer(bool waiting) = 0;
    // A package failed its check and is downloaded again from its start:
    // true says so on the status line until the new download has come
    // (false), and takes the bar back to the start of the download zone,
    // the one step that moves it back, so that it moves with the new
    // download instead of standing where the failed one left it.
    virtual void SetDownloadingAgain(bool again) = 0;
    // Runs `task` on the UI thread at a later tick, with no lock held.
    virtual void PostTask(std::function<void()> task) = 0;
    // Shows the install form, or keeps it until the interstitial screen is
    // confirmed; call it from a posted task (UI thread).
    virtual void UpdateInstallForm(const InstallFormInfo& info) = 0;
    // Asks for a UI state at the next tick; UI thread (a posted task).
    virtual void RequestUiState(UiState state) = 0;

    // The user asked to quit: the worker's loops end on it.
    virtual bool IsQuitRequested() = 0;
    // The worker's last step.
    virtual void SetDone() = 0;
    // Before an elevated respawn: this run's window is never shown.
    virtual void SetHold() = 0;
};

}  // namespace Bootstrapper
