// The application menu of the real shell under a real X server: the demo
// program shows its landing screen, a right click opens the menu over the
// window, and a click on Quit ends the run within a second. The items'
// places come from the menu's own geometry for the same open point.
#include "tests/support/child_process.h"
#include "tests/support/xvfb_server.h"
#include "ui/localization/localization_table.h"
#include "ui/shell/main_menu.h"
#include "ui/shell/menu_popup.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "tests/support/setup_window_driver.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

unsigned long PixelAt(Display* display, ::Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

void ClickAt(Display* d, int x, int y, unsigned int button) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XFlush(d);
}

TEST(XvfbMenuTest, RightClickOpensTheMenuAndQuitEndsTheRunWithinASecond) {
    if (!Testing::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is missing (Debian xvfb)";
    Testing::XvfbServer xvfb;
    std::string problem;
    ASSERT_TRUE(xvfb.Start(&problem)) << problem;
    const std::string display = xvfb.Name();
    Testing::ChildReaper reaper;
    const std::string resources = HCY_UI_RESOURCES;
    auto demo = Testing::StartProgram(HCY_UI_DEMO, {"--display", display, "--resources", resources + "/layouts",
                                                    "--resources", resources + "/images", "--locale", "enUS"});
    ASSERT_TRUE(demo);
    reaper.Add(demo);

    std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(display.c_str()), XCloseDisplay);
    ASSERT_TRUE(connection);
    Display* x = connection.get();
    // The window goes away while it is looked for; Xlib's default handler
    // would end the test on the error that gives.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(x, &event, &error, &major, &minor)) << "no XTEST extension";

    // The landing screen: its install button turns gold.
    Testing::LayoutBox button;
    ASSERT_TRUE(Testing::FindLayoutBox(resources + "/layouts", "splash", "install_button", &button));
    ::Window window = 0;
    unsigned long pixel = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
        window = Testing::FindSetupWindow(x);
        if (window != 0) {
            pixel = PixelAt(x, window, static_cast<int>(button.x) + 12, static_cast<int>(button.y) + 6);
            if ((pixel >> 16) > 0xC0 && ((pixel >> 8) & 0xFF) > 0x80 && (pixel & 0xFF) < 0x80) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(window, 0u) << "no setup window appeared";
    ASSERT_GT(pixel >> 16, 0xC0u) << "the landing screen never showed";

    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(x, window, &attributes), 0);
    int left = 0, top = 0;
    ::Window child;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
    const int width = attributes.width, height = attributes.height;

    // Where the program puts the menu for a right click at (60, 40) from
    // the window's top left.
    const int openX = 60, openY = 40;
    Bootstrapper::SetLocalizationLocale("enUS");
    Bootstrapper::MenuPopup menu;
    menu.SetItems(Bootstrapper::LocalizedMainMenu());
    menu.Open(static_cast<float>(openX), static_cast<float>(height - openY), static_cast<float>(width),
              static_cast<float>(height), false);
    ASSERT_EQ(std::string(menu.items().back().command), "quit");
    const ui::Box quit = menu.ItemBox(menu.items().size() - 1);
    const ui::Box frame = menu.Frame();
    // A point of the menu's background between the edge and the titles.
    const int probeX = static_cast<int>(frame.x) + 6, probeY = height - static_cast<int>(frame.y + frame.h) + 2;
    const unsigned long before = PixelAt(x, window, probeX, probeY);

    ClickAt(x, left + openX, top + openY, 3);
    unsigned long shown = before;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline && shown == before;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = PixelAt(x, window, probeX, probeY);
    }
    ASSERT_NE(shown, before) << "the menu did not appear";
    EXPECT_GT(shown & 0xFF, 0xE0u) << std::hex << shown << ": not the menu's light background";

    const auto clicked = Clock::now();
    ClickAt(x, left + static_cast<int>(quit.x + quit.w / 2), top + height - static_cast<int>(quit.y + quit.h / 2), 1);
    // The run has ended when its window is gone (the process then still
    // tears down, sanitizers' exit checks included).
    auto gone = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < gone && Testing::FindSetupWindow(x) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    ASSERT_EQ(Testing::FindSetupWindow(x), 0u) << "Quit did not end the run";
    EXPECT_LE(took.count(), 1000) << "the run ended " << took.count() << " ms after Quit";
    ASSERT_TRUE(demo->WaitForExit(10000)) << "the program did not exit after its run";
    EXPECT_EQ(demo->ExitStatus(), 0);
}

}  // namespace
