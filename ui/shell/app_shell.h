// The application shell: binds the GUI controller to the window. It makes
// the controller (a ShellApp, whose window hooks land here), drives it with
// a 0.33-second timer, turns window events into widget events, and ends
// when the controller's shutdown asks to terminate and the worker has
// finished. The timer keeps running while the folder chooser is open, so
// the UI goes on ticking and drawing behind it. The application menu opens
// over the window (a right click, the Menu key or F10) and takes the input
// while it is open. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/canvas/window.h"
#include "ui/controller/gui_controller.h"
#include "ui/shell/main_menu.h"
#include "ui/shell/menu_popup.h"
#include "ui/shell/screen_view.h"

namespace Bootstrapper {

class AppShell;

// The controller with the window hooks.
class ShellApp : public GuiController {
public:
    ShellApp(const BootstrapFactory& makeBootstrap, AppShell* shell, Clock clock,
             std::shared_ptr<UiReporter> reporter);

protected:
    void OnActiveScreenChanged() override;
    bool ChooseFolder(std::string& location, const std::string& folderName) override;
    void Repaint() override {}
    void Terminate() override;
    void CloseWindow() override;
    void HideWindow() override;
    void DragWindow(float x, float y) override;
    void MinimizeWindow() override;

private:
    AppShell* m_shell;
};

class AppShell {
public:
    static constexpr uint32_t kTickMs = 330;
    // Queued events handled at most before one drawing.
    static constexpr int kEventBurst = 64;

    // The window is borrowed; the clock is the monotonic one when null; the
    // controller's reports go to `reporter` (none when null).
    AppShell(ui::Window* window, GuiController::BootstrapFactory makeBootstrap,
             GuiController::Clock clock = nullptr, std::shared_ptr<UiReporter> reporter = nullptr);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // Creates the controller, starts it, titles the window and localises
    // the menu; then runs the timer and the events until termination.
    // Returns the exit status: kExitFailed when the run ended on the error
    // screen, the elevated copy's status when the run restarted into one and
    // waited for it, otherwise kExitDone (the road finished, or the user quit).
    static constexpr int kExitDone = 0;
    static constexpr int kExitFailed = 1;
    int Run();

    GuiController* controller() const { return m_app.get(); }
    const std::vector<MenuItem>& menu() const { return m_popup.items(); }
    const MenuPopup& popup() const { return m_popup; }

    // The hooks of ShellApp.
    void OnActiveScreenChanged();
    void HideWindow();
    bool ChooseFolder(std::string& location, const std::string& folderName);
    void RequestTerminate() { m_terminateRequested = true; }
    void DeferClose() { m_closeRequested = true; }
    void DragWindow();
    void ToggleMinimized();

private:
    void Tick();
    void HandleEvent(const ui::WindowEvent& event, bool modal);
    // An event while the menu is open; false when the menu does not take it.
    bool HandleMenuEvent(const ui::WindowEvent& event);
    void OpenMenu(float x, float y, bool fromKeyboard);
    void ChooseMenuItem(int index);
    // Waits for events until the next tick is due, then ticks.
    void RunOnce(bool modal);
    void ApplicationShouldTerminate();
    void WindowShouldClose();
    void Draw();

    ui::Window* m_window;
    GuiController::BootstrapFactory m_makeBootstrap;
    GuiController::Clock m_clock;
    std::shared_ptr<UiReporter> m_reporter;
    std::shared_ptr<ShellApp> m_app;
    ui::ScreenView m_view;
    MenuPopup m_popup;
    uint32_t m_lastTick = 0;
    bool m_needsDisplay = false;
    bool m_terminateRequested = false;
    bool m_closeRequested = false;
    bool m_terminated = false;
};

}  // namespace Bootstrapper
