#include "ui/shell/app_shell.h"

#include "bootstrapper/product/personality.h"
#include "core/time/time.h"
#include "diagnostics/crash/crash_handler.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/folder_chooser.h"
#include "ui/localization/localization_table.h"
#include "ui/shell/install_location.h"

#include <algorithm>

namespace Bootstrapper {

namespace {

uint32_t MonotonicMs() { return static_cast<uint32_t>(Valdrex::Time::NowMilliseconds()); }

// A window side from a layout's float; 0 (no resize) for what no screen
// could show, which would also overflow the conversion.
int WindowSide(float points) {
    if (!(points >= 1.0f) || points > 16384.0f) return 0;
    return static_cast<int>(points);
}

}  // namespace

ShellApp::ShellApp(const BootstrapFactory& makeBootstrap, AppShell* shell, Clock clock,
                   std::shared_ptr<UiReporter> reporter)
    : GuiController(makeBootstrap, std::move(clock), std::move(reporter)), m_shell(shell) {}

void ShellApp::OnActiveScreenChanged() { m_shell->OnActiveScreenChanged(); }

bool ShellApp::ChooseFolder(std::string& location, const std::string& folderName) {
    return m_shell->ChooseFolder(location, folderName);
}

void ShellApp::Terminate() { m_shell->RequestTerminate(); }

void ShellApp::CloseWindow() { m_shell->DeferClose(); }

void ShellApp::HideWindow() { m_shell->HideWindow(); }

void ShellApp::DragWindow(float, float) { m_shell->DragWindow(); }

void ShellApp::MinimizeWindow() { m_shell->ToggleMinimized(); }

AppShell::AppShell(ui::Window* window, GuiController::BootstrapFactory makeBootstrap, GuiController::Clock clock,
                   std::shared_ptr<UiReporter> reporter)
    : m_window(window),
      m_makeBootstrap(std::move(makeBootstrap)),
      m_clock(clock ? std::move(clock) : GuiController::Clock(MonotonicMs)),
      m_reporter(std::move(reporter)) {}

AppShell::~AppShell() = default;

int AppShell::Run() {
    m_app = std::make_shared<ShellApp>(m_makeBootstrap, this, m_clock, m_reporter);
    // The title makes the personality (its edition is chosen by now) before
    // the worker starts: both threads read it without a lock, so its first
    // creation must not race with the worker's first use.
    std::string key = m_app->bootstrap()->IsSetupMode() ? "WindowTitle_Setup" : "WindowTitle_Launcher";
    if (Personality* personality = GetPersonality()) key = personality->RemapTextKey(key);
    m_window->SetTitle(Localize(key));
    m_app->Start();
    m_popup.SetItems(LocalizedMainMenu());
    // The first tick comes as soon as the application has finished
    // launching, so a setup run shows its window at once; the timer ticks
    // every kTickMs from there.
    Tick();
    while (!m_terminated) RunOnce(false);
    // The worker has ended (termination waits for it), so its last error
    // is in: a run that ended on the error screen is a failed run. A run
    // that restarted with administrator rights ends as its elevated copy
    // did. A quit ends as the application's terminate does, with 0.
    const int elevated = m_app->bootstrap()->GetElevatedExitStatus();
    const int status = m_app->HasError() ? kExitFailed : elevated >= 0 ? elevated : kExitDone;
    // applicationWillTerminate: the controller goes, joining the worker.
    m_view.SetScreen(nullptr);
    m_app.reset();
    return status;
}

void AppShell::RunOnce(bool modal) {
    // A first SIGTERM's hang check sees the loop alive while it waits.
    Valdrex::Debug::NoteMainLoopTurn();
    uint32_t elapsed = m_clock() - m_lastTick;
    uint32_t wait = elapsed >= kTickMs ? 0 : kTickMs - elapsed;
    ui::WindowEvent event;
    if (m_window->WaitEvent(&event, wait)) {
        HandleEvent(event, modal);
        // What has already arrived is handled before the next drawing, so
        // a burst (the map's notice and its exposure) is drawn once.
        for (int more = 0; more < kEventBurst && m_window->WaitEvent(&event, 0); ++more) HandleEvent(event, modal);
    }
    if (m_clock() - m_lastTick >= kTickMs) Tick();
    if (m_closeRequested) {
        m_closeRequested = false;
        WindowShouldClose();
    }
    if (m_terminateRequested) {
        m_terminateRequested = false;
        ApplicationShouldTerminate();
    }
    if (m_needsDisplay) Draw();
}

void AppShell::Tick() {
    m_lastTick = m_clock();
    m_needsDisplay = true;
    m_app->Process();
}

void AppShell::Draw() {
    m_needsDisplay = false;
    if (!m_window->IsVisible() || m_view.screen() == nullptr) return;
    m_window->Present([this](ui::Canvas& canvas, const ui::Box& dirty) {
        m_view.Paint(canvas, dirty);
        m_popup.Paint(canvas);
    });
}

void AppShell::OpenMenu(float x, float y, bool fromKeyboard) {
    if (m_view.screen() == nullptr || !m_window->IsVisible()) return;
    const ui::WindowFrame frame = m_window->GetFrame();
    const float width = static_cast<float>(frame.width), height = static_cast<float>(frame.height);
    // From the keyboard it opens at the top left, as a menu bar's would.
    if (fromKeyboard) m_popup.Open(4, height - 4, width, height, true);
    else m_popup.Open(x, y, width, height, false);
    m_needsDisplay = true;
}

void AppShell::ChooseMenuItem(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_popup.items().size()) return;
    const MenuItem item = m_popup.items()[static_cast<size_t>(index)];
    if (!item.enabled) return;
    m_popup.Close();
    m_needsDisplay = true;
    const std::string command = item.command;
    if (command == "quit") {
        ApplicationShouldTerminate();
    } else if (command == "hide") {
        m_window->Minimize();
    }
}

bool AppShell::HandleMenuEvent(const ui::WindowEvent& event) {
    switch (event.type) {
        case ui::WindowEvent::kMouseMoved:
        case ui::WindowEvent::kMouseDragged:
            m_popup.Highlight(m_popup.ItemAt(event.x, event.y));
            break;
        case ui::WindowEvent::kMouseLeft:
            m_popup.Highlight(-1);
            break;
        case ui::WindowEvent::kMouseDown: {
            // A press outside closes the menu; the screen never sees it.
            const ui::Box frame = m_popup.Frame();
            const bool inside = frame.x <= event.x && event.x < frame.x + frame.w && frame.y <= event.y &&
                                event.y < frame.y + frame.h;
            if (!inside) m_popup.Close();
            break;
        }
        case ui::WindowEvent::kMouseUp:
            ChooseMenuItem(m_popup.ItemAt(event.x, event.y));
            break;
        case ui::WindowEvent::kMenuRequest:
            OpenMenu(event.x, event.y, false);
            break;
        case ui::WindowEvent::kKeyMenu:
        case ui::WindowEvent::kKeyEscape:
            m_popup.Close();
            break;
        case ui::WindowEvent::kKeyUp:
            m_popup.MoveHighlight(-1);
            break;
        case ui::WindowEvent::kKeyDown:
            m_popup.MoveHighlight(1);
            break;
        case ui::WindowEvent::kKeyEnter:
            ChooseMenuItem(m_popup.highlighted());
            break;
        default:
            return false;
    }
    m_needsDisplay = true;
    return true;
}

void AppShell::HandleEvent(const ui::WindowEvent& event, bool modal) {
    if (m_popup.IsOpen() && (modal || !m_window->IsVisible())) m_popup.Close();
    if (m_popup.IsOpen() && HandleMenuEvent(event)) return;
    switch (event.type) {
        case ui::WindowEvent::kMenuRequest:
            if (!modal) OpenMenu(event.x, event.y, false);
            break;
        case ui::WindowEvent::kKeyMenu:
            if (!modal) OpenMenu(0, 0, true);
            break;
        case ui::WindowEvent::kKeyEscape:
        case ui::WindowEvent::kKeyUp:
        case ui::WindowEvent::kKeyDown:
            break;
        case ui::WindowEvent::kExpose:
            m_needsDisplay = true;
            break;
        case ui::WindowEvent::kCloseRequest:
            WindowShouldClose();
            break;
        case ui::WindowEvent::kKeyQuit:
            ApplicationShouldTerminate();
            break;
        case ui::WindowEvent::kKeyHide:
            if (!modal) m_window->Minimize();
            break;
        case ui::WindowEvent::kKeyEnter:
            if (!modal && m_app->activeScreen() != nullptr) {
                m_app->OnKeyDown();
                m_needsDisplay = true;
            }
            break;
        case ui::WindowEvent::kNone:
            break;
        default:
            // The folder chooser is modal: the window takes no input meanwhile.
            if (!modal) {
                m_view.HandleMouse(event);
                m_needsDisplay = true;
            }
            break;
    }
}

void AppShell::ApplicationShouldTerminate() {
    BootstrapInterface* bootstrap = m_app->bootstrap();
    if (bootstrap != nullptr && bootstrap->IsRunning()) {
        m_app->RequestQuit();
        return;
    }
    m_terminated = true;
}

void AppShell::WindowShouldClose() { m_app->RequestQuit(); }

void AppShell::OnActiveScreenChanged() {
    ui::Screen* screen = m_app->activeScreen();
    m_view.SetScreen(screen);
    if (screen != nullptr && !screen->layers().empty()) {
        const ui::Layer& background = *screen->layers().front();
        int width = WindowSide(background.w), height = WindowSide(background.h);
        ui::WindowFrame frame = m_window->GetFrame();
        ui::WindowFrame next{frame.x, frame.y, width, height};
        // Grow about the centre, never above the top of the screen; a
        // shrinking window keeps its origin.
        if (frame.height < height) next.y = std::max(0, frame.y - (height - frame.height) / 2);
        if (frame.width < width) next.x = frame.x - (width - frame.width) / 2;
        if (next.width > 0 && next.height > 0) m_window->SetFrame(next);
        m_needsDisplay = true;
    }
    m_window->Show();
}

void AppShell::HideWindow() {
    if (m_popup.IsOpen()) m_popup.Close();
    m_window->Hide();
}

void AppShell::DragWindow() {
    int px = 0, py = 0;
    m_window->PointerPosition(&px, &py);
    ui::WindowFrame frame = m_window->GetFrame();
    // The press point in the window's top-left coordinates.
    int downX = static_cast<int>(m_view.locationX());
    int downY = frame.height - static_cast<int>(m_view.locationY());
    frame.x = px - downX;
    frame.y = std::max(0, py - downY);
    m_window->SetFrame(frame);
}

void AppShell::ToggleMinimized() {
    if (m_window->IsMinimized()) {
        m_window->Restore();
    } else {
        m_window->Minimize();
    }
}

bool AppShell::ChooseFolder(std::string& location, const std::string& folderName) {
    std::string error;
    auto chooser = Platform::FolderChooser::Start(Localize("WindowTitle_Choose_Folder"), location, &error);
    if (!chooser) {
        HCY_LOG(hcy::log::MainSource(), 4) << error;
        return false;
    }
    // The UI keeps ticking while the user chooses.
    while (!chooser->Poll(0)) {
        if (m_terminated) {
            chooser->Cancel();
            return false;
        }
        RunOnce(true);
    }
    std::string chosen;
    if (!chooser->Chosen(&chosen)) return false;
    std::string joined;
    if (!JoinInstallLocation(chosen, folderName, &joined, &error)) {
        HCY_LOG(hcy::log::MainSource(), 4) << error;
        m_app->ShowInstallLocationRefused();
        return false;
    }
    location = joined;
    return true;
}

}  // namespace Bootstrapper
