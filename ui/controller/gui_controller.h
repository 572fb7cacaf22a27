// Bootstrapper::GuiController, the platform-independent heart of the user
// interface. It owns the Bootstrap (made through a factory) and its worker
// thread, receives what the worker reports, and on every tick of the
// shell's 0.33-second timer runs the UI state machine that picks the
// screen, runs the work other threads posted, and refreshes the status
// line and widgets. The window-system operations are hooks that the
// application shell implements.
//
// Threads: everything runs on the main thread except the UiController
// entries (SetProgress, SetError, SetWaitingForAgent, SetWaitingForServer,
// SetDownloadingAgain, PostTask, SetDone, SetHold, IsQuitRequested). The
// recursive controller lock guards what the worker writes (zone, progress,
// error texts, the busy-agent, silent-server and downloading-again flags) and the install form's widgets; the UI reads those fields under it, the widget
// refresh only tries it once per tick, and posted tasks run with no lock
// held, so a task may post again or take the lock itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bootstrapper/ui_link/bootstrap_interface.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "core/util/queue.h"
#include "core/util/run_control.h"
#include "ui/controller/ui_reporter.h"
#include "ui/widget/screen.h"

namespace Bootstrapper {

class GuiController : public UiController {
public:
    using BootstrapFactory = std::function<std::shared_ptr<BootstrapInterface>(UiController* controller)>;
    // Low 32 bits of the millisecond clock.
    using Clock = std::function<uint32_t()>;

    // Makes the Bootstrap, registers the text and asset resolvers of the
    // widget library, and sets the show delay (0 ms in setup mode, 1500 ms
    // in launcher mode). A null clock is the monotonic clock; a null
    // reporter reports nothing.
    GuiController(const BootstrapFactory& makeBootstrap, Clock clock = nullptr,
                  std::shared_ptr<UiReporter> reporter = nullptr);
    ~GuiController() override;
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // Starts the worker thread; once, after the view exists.
    void Start();
    // One UI tick.
    void Process();
    void SetUiState(UiState state);
    // The loaded screen of that name, loading and binding it on first use.
    ui::Screen* GetScreen(const std::string& name);
    void SetActiveScreen(const std::string& name);
    // The user asked to quit (close button, quit command, "exit" action).
    void RequestQuit();
    // Enter or Return.
    void OnKeyDown();

    void UpdateStatusText();
    void UpdateWidgets();
    // Applies a form at once (the held form runs this).
    void ApplyInstallForm(const InstallFormInfo& info);

    // A chosen folder the install path cannot hold: the landing screen
    // shows the invalid-folder notice on the location line until the next
    // form arrives.
    void ShowInstallLocationRefused();

    // Layout action handlers.
    void OnInstall();
    void OnContinueInstall();
    void OnChangeInstallFolder();
    void OnLearnMore();
    void OnErrorLink();

    // UiController.
    ProgressZone GetProgressZone() override;
    float GetProgress() override { return progress(); }
    void StartProgressAt(float overall) override;
    void SetProgress(ProgressZone zone, float fraction) override;
    void SetError(const std::string& errorCode, const std::string& message) override;
    void SetWaitingForAgent(bool waiting) override;
    void SetWaitingForServer(bool waiting) override;
    void SetDownloadingAgain(bool again) override;
    void PostTask(std::function<void()> task) override;
    void UpdateInstallForm(const InstallFormInfo& info) override;
    void RequestUiState(UiState state) override;
    bool IsQuitRequested() override { return m_quit.load(); }
    void SetDone() override { m_done.store(true); }
    void SetHold() override { m_hold.store(true); }

    // For the shell and the tests.
    ui::Screen* activeScreen() const { return m_activeScreen; }
    const std::string& activeScreenName() const { return m_activeScreenName; }
    UiState uiState() const { return m_uiState; }
    std::string statusText() const;
    float progress();
    BootstrapInterface* bootstrap() const { return m_bootstrap.get(); }
    // An error reached the controller (the run ends on the error screen).
    bool HasError() const { return m_hasError.load(); }
    // The locale code for link paths: the run's, or "enUS" when it is not
    // a four-letter code.
    std::string RunLocale();

protected:
    // Window-system hooks.
    virtual void OnActiveScreenChanged() = 0;
    // Lets the user pick a folder starting at `location`; on success
    // `location` becomes the chosen folder joined with `folderName`.
    virtual bool ChooseFolder(std::string& location, const std::string& folderName) = 0;
    virtual void Repaint() = 0;
    virtual void Terminate() = 0;
    virtual void CloseWindow() = 0;
    // Takes the window off the screen: the run goes on unseen.
    virtual void HideWindow() = 0;
    virtual void DragWindow(float x, float y) = 0;
    virtual void MinimizeWindow() = 0;

    // Fill the "bootstrap" and "error" screens; the shell may override.
    virtual void UpdateBootstrapScreen();
    virtual void UpdateErrorScreen();

    uint32_t Now() const { return m_clock(); }

private:
    void RunStateMachine(uint32_t now);
    void RunPostedTasks();
    // Lock held: logs the bar's whole percent when it changed.
    void LogShownProgress();
    void BindActions(ui::Screen& screen);
    bool IsPlatformApp() const;

    Clock m_clock;
    std::shared_ptr<UiReporter> m_reporter;
    std::shared_ptr<BootstrapInterface> m_bootstrap;

    ProgressZone m_progressZone = ZONE_VERSIONCHECK;
    float m_progress = 0;  // never lower than before within a run, but for a download begun again
    int m_loggedPercent = -1;
    Valdrex::RunControl::QuitFlag m_quit;  // setting it wakes every wait of the worker
    std::string m_errorCode;
    std::string m_errorMessage;
    // m_errorCode is not empty; written under the lock, read by the state
    // machine without it, so the tick never waits for the worker there.
    std::atomic<bool> m_hasError{false};
    std::string m_statusText;
    bool m_waitingForAgent = false;
    bool m_waitingForServer = false;
    bool m_downloadingAgain = false;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_hold{false};
    std::string m_installFolderName;
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> m_screens;
    ui::Screen* m_activeScreen = nullptr;
    std::string m_activeScreenName;
    std::unique_ptr<UiReporter::Benchmark> m_uiStateBenchmark;
    UiState m_uiState = UISTATE_RUNNING_INVISIBLE;
    UiState m_requestedUiState = UISTATE_RUNNING_INVISIBLE;
    uint32_t m_startTick = 0;
    uint32_t m_quitTick = 0;
    mutable std::recursive_mutex m_mutex;
    Valdrex::Util::ThreadSafeQueue<std::function<void()>> m_postedTasks;
    std::deque<std::function<void()>> m_runningTasks;
    std::function<void()> m_heldInstallForm;
    bool m_installConfirmed = false;
    uint32_t m_showDelay = 0;
    std::string m_lastErrorShown;
};

}  // namespace Bootstrapper
