// Every screen of every UI state rendered to PNG in English, German, Korean
// and Chinese, compared with the reference images in tests/ui/golden/, so
// that a layout, font or drawing regression shows as a picture. A render
// that differs is written beside the test's temporary folder for review;
// HCY_UPDATE_GOLDEN=1 rewrites the references (review them by eye).
#include "tests/ui/ui_test_support.h"
#include "ui/canvas/cairo_canvas.h"
#include "ui/draw/screen_painter.h"
#include "ui/localization/localization_table.h"
#include "ui/shell/main_menu.h"
#include "ui/shell/menu_popup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>

namespace Bootstrapper {
namespace {

using testing::PersonalityAnswers;
using testing::ScopedPersonality;
using testing::ScriptedBootstrap;
using testing::TestController;

// A channel counts as different only above this value, so a gap of exactly 24 still passes and 25
// does not.
constexpr int kChannelTolerance = 24;
// At 640 by 400 there are 256000 pixels, so 768 differing pixels still pass and 769 fail.
constexpr double kMaxDifferentShare = 0.003;

// The now that play receives is the same variable the controller was given a pointer to, so a
// scene controls the controller's clock by writing to it.
struct Scene {
    const char* name;
    std::function<void(TestController&, uint32_t& now)> play;
};

InstallFormInfo Form(int32_t notice) {
    InstallFormInfo info;
    info.installPath = "/home/player/Games/Cardhaven";
    info.locationText = "/home/player/Games";
    info.folderName = "Cardhaven";
    info.requiredSpace = 4250000000;
    info.noticeCode = notice;
    return info;
}

// The clock moves before Process so that the pass runs at the new time. Two ticks from zero leave
// it at 660, the same on every run.
void Tick(TestController& c, uint32_t& now) {
    now += 330;
    c.Process();
}

// A scene's position is its test parameter and its name is part of the reference file name, so
// renaming a scene also means renaming its four images.
const Scene kScenes[] = {
    {"bootstrap",
     [](TestController& c, uint32_t& now) {
         c.SetProgress(ZONE_EXTRACTAGENT, 0.5f);
         now = 1500;  // three dots
         c.Process();
     }},
    {"interstitial", [](TestController& c, uint32_t& now) {
         c.RequestUiState(UISTATE_RUNNING_INTERSTITIAL);
         Tick(c, now);
     }},
    {"landing",
     [](TestController& c, uint32_t& now) {
         Tick(c, now);
         c.UpdateInstallForm(Form(0));
         Tick(c, now);
     }},
    {"landing_notice",
     [](TestController& c, uint32_t& now) {
         Tick(c, now);
         c.UpdateInstallForm(Form(801));
         Tick(c, now);
     }},
    {"landing_long_path",
     [](TestController& c, uint32_t& now) {
         Tick(c, now);
         InstallFormInfo info = Form(808);
         // Only the displayed location is replaced; installPath keeps the short value from Form.
         info.locationText = "/home/player/a very long folder name that goes on/and on through many levels/"
                             "of nested folders/until it no longer fits";
         c.UpdateInstallForm(info);
         Tick(c, now);
     }},
    {"installing",
     [](TestController& c, uint32_t& now) {
         Tick(c, now);
         c.RequestUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
         // Progress is set before the tick, so one Process pass sees both the new state and the
         // 0.28.
         c.SetProgress(ZONE_UPDATEAGENT, 0.28f);
         Tick(c, now);
     }},
    // Nothing in a run activates the options screen; it is drawn so its
    // layout stays reviewed with the others.
    {"options",
     [](TestController& c, uint32_t&) {
         c.SetActiveScreen("options");
         c.activeScreen()->FindStatus("hcy_install_location")->text = "/home/player/Games";
     }},
    {"error",
     [](TestController& c, uint32_t& now) {
         // Localize runs when the scene is played, after the test has set the locale, so the
         // sentence follows the language while the path and sizes stay fixed.
         c.SetError("VDXHLCBTS0000007D", Localize("Notice_InsufficientSpace") + " — " +
                                             "/home/player/Games/Cardhaven: 4.25 GB / 1.20 GB");
         Tick(c, now);
     }},
};

const char* const kLocales[] = {"enUS", "deDE", "koKR", "zhCN"};

class GoldenScreensTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

// The result says only whether the buffers could be compared: true may come with any number of
// differing pixels, which the caller must judge. On a length mismatch it returns false and leaves
// the count untouched.
bool Compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t* different) {
    if (a.size() != b.size()) return false;
    *different = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Each pixel is four 8-bit channels. The break counts a pixel once however many channels
        // are off: 0xFF102030 against 0xFF302030 differs by 32 at shift 16 and adds one.
        for (int shift = 0; shift < 32; shift += 8) {
            int da = static_cast<int>((a[i] >> shift) & 0xFF), db = static_cast<int>((b[i] >> shift) & 0xFF);
            if (std::abs(da - db) > kChannelTolerance) {
                ++*different;
                break;
            }
        }
    }
    return true;
}

// Compares the render with its reference (or rewrites the reference).
void CheckGolden(ui::ImageCanvas& image, const std::string& file) {
    std::string golden = std::string(HCY_UI_GOLDEN) + "/" + file;
    const char* update = std::getenv("HCY_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        ASSERT_TRUE(image.WritePng(golden)) << golden;
        // The skip, like the assertions and FAIL here, returns from this function only, so the
        // calling test still goes on to restore the locale.
        GTEST_SKIP() << "rewrote " << golden;
    }
    int w = 0, h = 0;
    std::vector<uint32_t> reference;
    ASSERT_TRUE(ui::ReadPngPixels(golden, &w, &h, &reference)) << "missing reference " << golden;
    size_t different = 0;
    // Width and height are checked first because Compare sees only lengths, and 640 by 400 has as
    // many pixels as 400 by 640.
    bool sameSize = w == image.width() && h == image.height() && Compare(image.Pixels(), reference, &different);
    // A size mismatch is given a share of 1.0 so it always fails; its message then reads 0 pixels
    // and 100%.
    double share = sameSize ? static_cast<double>(different) / reference.size() : 1.0;
    if (!sameSize || share > kMaxDifferentShare) {
        std::string actual = "/tmp/ui-golden-actual." + file;
        image.WritePng(actual);
        FAIL() << file << ": " << different << " pixels differ (" << share * 100 << "%); render written to "
               << actual;
    }
}

TEST_P(GoldenScreensTest, MatchesTheReference) {
    const Scene& scene = kScenes[std::get<0>(GetParam())];
    const char* locale = kLocales[std::get<1>(GetParam())];
    testing::UseSourceResources();
    SetLocalizationLocale(locale);
    PersonalityAnswers answers;
    ScopedPersonality personality(&answers);
    auto bootstrap = std::make_shared<ScriptedBootstrap>();
    // The language is set in three places: the localization table, the bootstrap and, below, the
    // canvas. All three take the same locale.
    bootstrap->locale = locale;
    bootstrap->availableSpace = 1200000000;
    uint32_t now = 0;
    {
        // The controller keeps a pointer to now, which is declared outside this block and so
        // outlives it.
        TestController controller(bootstrap, &now);
        scene.play(controller, now);
        ASSERT_NE(controller.activeScreen(), nullptr);

        ui::ImageCanvas image(640, 400);
        image.canvas().SetLanguage(ui::TextLanguageForLocale(locale));
        ui::ScreenPainter painter;
        painter.Paint(image.canvas(), controller.activeScreen(), ui::Box{0, 0, 640, 400});

        CheckGolden(image, std::string(scene.name) + "." + locale + ".png");
    }
    // The locale is global to the process, so it is put back for the tests that run afterwards.
    SetLocalizationLocale("enUS");
}

// Eight scenes by four locales give 32 tests, with names such as landing_deDE. The ranges are
// literal: an entry added to kScenes or kLocales runs only once its range is raised.
INSTANTIATE_TEST_SUITE_P(EveryStateAndLanguage, GoldenScreensTest,
                         ::testing::Combine(::testing::Range(0, 8), ::testing::Range(0, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::string(kScenes[std::get<0>(info.param)].name) + "_" +
                                    kLocales[std::get<1>(info.param)];
                         });

// The landing screen with the application menu opened by a right click,
// the pointer on "Hide".
class GoldenMenuTest : public ::testing::TestWithParam<int> {};

TEST_P(GoldenMenuTest, MatchesTheReference) {
    const char* locale = kLocales[GetParam()];
    testing::UseSourceResources();
    SetLocalizationLocale(locale);
    PersonalityAnswers answers;
    ScopedPersonality personality(&answers);
    auto bootstrap = std::make_shared<ScriptedBootstrap>();
    bootstrap->locale = locale;
    bootstrap->availableSpace = 1200000000;
    uint32_t now = 0;
    {
        TestController controller(bootstrap, &now);
        Tick(controller, now);
        controller.UpdateInstallForm(Form(0));
        Tick(controller, now);
        ASSERT_NE(controller.activeScreen(), nullptr);

        MenuPopup menu;
        // The items are fetched after the locale is set, so their labels come out in the tested
        // language.
        menu.SetItems(LocalizedMainMenu());
        menu.Open(120, 330, 640, 400, false);
        menu.Highlight(1);
        ui::ImageCanvas image(640, 400);
        image.canvas().SetLanguage(ui::TextLanguageForLocale(locale));
        ui::ScreenPainter painter;
        painter.Paint(image.canvas(), controller.activeScreen(), ui::Box{0, 0, 640, 400});
        // The menu is painted after the screen so that it lies on top of it.
        menu.Paint(image.canvas());
        CheckGolden(image, std::string("menu.") + locale + ".png");
    }
    SetLocalizationLocale("enUS");
}

// The range must match the length of kLocales, here as well as in the screen tests.
INSTANTIATE_TEST_SUITE_P(EveryLanguage, GoldenMenuTest, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kLocales[info.param]); });

}  // namespace
}  // namespace Bootstrapper
