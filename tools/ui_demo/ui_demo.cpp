// The user interface on its own: the real shell and window driven by a
// demonstration Bootstrap that walks through a setup run (progress, the
// install form, the install, the end) in a few seconds. The Xvfb smoke
// test runs it; developers use it to look at the screens.
//
//   ui_demo [--display :1] [--resources <folder>]... [--locale deDE]
//
// It prints "ConfirmInstall" when the install button was used and ends
// with exit code 0 after the run.
#include "bootstrapper/product/static_personality.h"
#include "bootstrapper/ui_link/bootstrap_interface.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "ui/canvas/cairo_canvas.h"
#include "ui/canvas/font_sanitizer_suppressions.h"
#include "ui/canvas/x11_window.h"
#include "ui/draw/resources.h"
#include "ui/localization/localization_table.h"
#include "ui/shell/app_shell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The sanitizer runtimes look these functions up by their plain C names, hence extern "C" and a
// place outside the unnamed namespace.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return ui::kLsanFontSuppressions; }

namespace {

using namespace Bootstrapper;

class DemoPersonalityFactory : public PersonalityFactory {
public:
    std::unique_ptr<Personality> Create() override { return StaticPersonality::Create(kBuildProduct, VARIANT_RETAIL); }
};

// Plays the run on its own thread while the shell calls the overrides. `m_mutex` guards `m_exit`
// and `m_confirmed`, and `m_finished` is atomic so that it can be read without the lock. The
// controller is not owned and must outlive the thread.
class DemoBootstrap : public BootstrapInterface {
public:
    explicit DemoBootstrap(UiController* controller, std::string locale)
        : m_controller(controller), m_locale(std::move(locale)) {}
    // The flag is set under the lock so that a pause about to begin cannot miss it. The thread
    // must be joined before its members go, and joinable() covers a Start that never came.
    ~DemoBootstrap() override {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_exit = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    void Start() override { m_thread = std::thread([this] { ThreadMain(); }); }
    bool IsRunning() override { return !m_finished.load(); }
    bool IsSetupMode() override { return true; }
    // Asks the thread to stop without waiting for it: the answer stays false until ThreadMain has
    // finished.
    bool RequestExit() override {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_exit = true;
        }
        m_wake.notify_all();
        return m_finished.load();
    }
    // Leaves a flag rather than only a signal, so a press is still seen if the thread is not
    // waiting at that moment.
    void ConfirmInstall() override {
        std::printf("ConfirmInstall\n");
        std::fflush(stdout);
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_confirmed = true;
        }
        m_wake.notify_all();
    }
    void SetInstallLocation(const std::string& path) override {
        std::printf("SetInstallLocation %s\n", path.c_str());
        std::fflush(stdout);
    }
    void SetCreateShortcuts(bool) override {}
    std::string GetLocale() override { return m_locale; }
    int32_t GetNewestAgentBuild(int32_t) override { return 0; }
    int64_t GetAvailableDiskSpace(const std::string&) override { return 182000000000; }

private:
    // False when the run should stop (quit or exit).
    bool Pause(int ms) {
        std::unique_lock<std::mutex> hold(m_mutex);
        // Only `m_exit` ends the wait early. A confirmation wakes it but does not satisfy the
        // condition, so it is noticed after the full time; a quit request is also looked at only
        // then.
        m_wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_exit; });
        return !m_exit && !m_controller->IsQuitRequested();
    }

    // Reports both ends of the zone: 8 steps give nine values, 0, 0.125 and so on up to 1, in
    // about 450 ms. `steps` must be above 0, as it is the divisor.
    bool Walk(ProgressZone zone, int steps) {
        for (int i = 0; i <= steps; ++i) {
            m_controller->SetProgress(zone, static_cast<float>(i) / static_cast<float>(steps));
            if (!Pause(50)) return false;
        }
        return true;
    }

    void ThreadMain() {
        if (Walk(ZONE_VERSIONCHECK, 8) && Walk(ZONE_EXTRACTAGENT, 8) && Walk(ZONE_UPDATEAGENT, 8)) {
            // The posted tasks capture this copy and not `this`, so they do not depend on the
            // bootstrap still being alive when they run.
            UiController* controller = m_controller;
            m_controller->PostTask([controller] {
                InstallFormInfo info;
                info.installPath = "/opt/Games/Cardhaven";
                info.locationText = "/opt/Games";
                info.folderName = "Cardhaven";
                info.requiredSpace = 4250000000;
                controller->UpdateInstallForm(info);
            });
            bool confirmed = false;
            // Pause has released the mutex by the time it returns, so the body can lock it again.
            // An exit or quit ends the loop with `confirmed` false and skips the install.
            while (!confirmed && Pause(100)) {
                std::lock_guard<std::mutex> hold(m_mutex);
                confirmed = m_confirmed;
            }
            if (confirmed) {
                m_controller->PostTask([controller] { controller->RequestUiState(UISTATE_RUNNING_INSTALL_PROGRESS); });
                if (Walk(ZONE_EXTRACTCLIENT, 20) && Walk(ZONE_UPDATECLIENT, 20)) {
                    m_controller->SetProgress(ZONE_DONE, 0);
                    m_controller->SetProgress(ZONE_DONE, 1);
                }
            }
        }
        // Reached on every way through, stopped runs included. The finished flag comes last, so
        // IsRunning turns false only after the controller has been told.
        m_controller->SetDone();
        m_finished.store(true);
    }

    UiController* m_controller;
    std::string m_locale;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_exit = false;
    bool m_confirmed = false;
    std::atomic<bool> m_finished{false};
};

}  // namespace

int main(int argc, char** argv) {
    std::string display, locale = "enUS";
    std::vector<std::string> resources;
    // Options come in pairs. An unknown one is skipped with its value, and a last argument without
    // a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--display") == 0) display = argv[i + 1];
        else if (std::strcmp(argv[i], "--resources") == 0) resources.push_back(argv[i + 1]);
        else if (std::strcmp(argv[i], "--locale") == 0) locale = argv[i + 1];
    }
    if (!resources.empty()) ui::SetResourceFolders(resources);
    SetLocalizationLocale(locale.c_str());
    SetPersonalityFactory(std::make_unique<DemoPersonalityFactory>());

    std::string error;
    std::unique_ptr<ui::X11Window> window = ui::X11Window::Open(display, 640, 400, &error);
    if (!window) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    window->SetTextLanguage(ui::TextLanguageForLocale(GetLocalizationLocale()));
    // The inner scope destroys the shell before the window, because the shell holds only a plain
    // pointer to it.
    int code = 0;
    {
        AppShell shell(window.get(), [locale](UiController* controller) {
            return std::make_shared<DemoBootstrap>(controller, locale);
        });
        code = shell.Run();
    }
    window.reset();
    ReleasePersonality();
    SetPersonalityFactory(nullptr);
    ui::ReleaseFontCaches();
    return code;
}
