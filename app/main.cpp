// The program entry of Cardhaven Setup: takes the command line and the
// bundle's settings, selects the product, opens the window and runs the
// application shell, whose controller makes the Bootstrap object and sends
// the user interface's reports through analytics. The inherited
// file-creation mask is kept.
//
//   Cardhaven Setup [options]   (options: see bootstrapper/options/)
//
// The exit status is the shell's: 0 when the road finished or the user
// quit, 1 when the run ended on the error screen, the elevated copy's when
// the run restarted with administrator rights; 1 as well when no window
// can be opened (the message says which display was tried and how to run
// the program without a screen).
#include <cstdio>
#include <memory>
#include <string>

#include "bootstrapper/entry/bootstrap_owner.h"
#include "bootstrapper/errors/error_tables.h"
#include "bootstrapper/product/personality.h"
#include "bootstrapper/product/static_personality.h"
#include "platform/arguments.h"
#include "platform/bundle_settings.h"
#include "ui/canvas/cairo_canvas.h"
#include "ui/canvas/font_sanitizer_suppressions.h"
#include "ui/canvas/x11_window.h"
#include "ui/controller/analytics_ui_reporter.h"
#include "ui/localization/localization_table.h"
#include "ui/shell/app_shell.h"

// Sanitizer builds: what the uninstrumented font libraries do inside
// themselves is theirs (ui/canvas/font_sanitizer_suppressions.h).
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return ui::kTsanFontSuppressions; }
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return ui::kLsanFontSuppressions; }

namespace {

constexpr int32_t kProgramProduct = 3;
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 400;

}  // namespace

int main(int argc, char** argv) {
    using namespace Bootstrapper;
    Platform::CaptureArguments(argc, argv);
    std::string settingsError;
    if (!Platform::InstallMainBundleSettings(&settingsError)) {
        std::fprintf(stderr, "Info.plist not read, build defaults apply: %s\n", settingsError.c_str());
    }
    SetStaticPersonalityProduct(kProgramProduct);
    SetPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
    SetLocalizationLocaleSource(GetLocalizationLocale);

    std::string error;
    std::unique_ptr<ui::X11Window> window = ui::X11Window::Open(std::string(), kWindowWidth, kWindowHeight, &error);
    if (!window) {
        const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "Cardhaven Setup";
        std::fprintf(stderr,
                     "Cardhaven Setup shows its window on an X display and cannot run without one.\n"
                     "%s\n"
                     "Run it from a desktop session, or headless under a virtual X server:\n"
                     "  xvfb-run -a \"%s\" [options]\n"
                     "or start one yourself and name it in DISPLAY:\n"
                     "  Xvfb :99 & DISPLAY=:99 \"%s\" [options]\n",
                     error.c_str(), program, program);
        return AppShell::kExitFailed;
    }
    int code = 0;
    {
        ui::X11Window* shown = window.get();
        AppShell shell(window.get(), [shown](UiController* controller) {
            BootstrapOwnerHooks hooks = ProgramHooks();
            hooks.selectLanguage = [shown](const std::string& locale) {
                SetLocalizationLocale(locale.c_str());
                shown->SetTextLanguage(ui::TextLanguageForLocale(GetLocalizationLocale()));
            };
            return std::make_shared<BootstrapOwner>(controller, std::move(hooks));
        }, nullptr, std::make_shared<AnalyticsUiReporter>());
        code = shell.Run();
    }
    window.reset();
    SetLocalizationLocaleSource(nullptr);
    ui::ReleaseFontCaches();
    return code;
}
