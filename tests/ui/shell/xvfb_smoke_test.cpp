// The real shell under a real X server: starts Xvfb, runs the demo program
// (the shell, the X11 window and a demonstration Bootstrap), waits for the
// landing screen, takes a screenshot with the server's own xwd, clicks the
// install button through XTEST and checks the run goes to its end.
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "tests/support/setup_window_driver.h"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The colour of one window pixel as 0xRRGGBB.
unsigned long PixelAt(Display* display, ::Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

TEST(XvfbSmokeTest, ShellRunsTicksTakesAClickAndQuits) {
    if (!Testing::XvfbServer::Installed() || access("/usr/bin/xwd", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb or xwd is missing (Debian xvfb and x11-apps; scripts/install-deps.sh installs them)";
    }
    Testing::XvfbServer xvfb;
    std::string problem;
    ASSERT_TRUE(xvfb.Start(&problem)) << problem;
    const std::string display = xvfb.Name();
    Testing::ChildReaper reaper;

    const std::string resources = HCY_UI_RESOURCES;
    auto demo = Testing::StartProgram(HCY_UI_DEMO, {"--display", display, "--resources", resources + "/layouts",
                                                    "--resources", resources + "/images"});
    ASSERT_TRUE(demo);
    reaper.Add(demo);

    Testing::SetupWindowDriver driver(display, resources + "/layouts");
    ASSERT_TRUE(driver.Connected()) << display;
    Testing::LayoutBox button;
    ASSERT_TRUE(Testing::FindLayoutBox(resources + "/layouts", "splash", "install_button", &button));
    std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(display.c_str()), XCloseDisplay);
    ASSERT_TRUE(connection);
    Display* x = connection.get();
    ::Window window = 0;
    unsigned long pixel = 0;
    // The install button turns gold once the landing screen shows an
    // install form without notice.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        window = Testing::FindSetupWindow(x);
        if (window != 0) {
            pixel = PixelAt(x, window, static_cast<int>(button.x) + 12, static_cast<int>(button.y) + 6);
            if ((pixel >> 16) > 0xC0 && ((pixel >> 8) & 0xFF) > 0x80 && (pixel & 0xFF) < 0x80) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (window == 0 || (pixel >> 16) <= 0xC0) {
        std::string said;
        demo->ReadOutput(&said, 65536, 100);
        ADD_FAILURE() << "demo said: " << said << (demo->WaitForExit(0) ? " (ended)" : " (running)");
    }
    ASSERT_NE(window, 0u) << "no setup window appeared";
    ASSERT_GT(pixel >> 16, 0xC0u) << "the landing screen never showed an enabled install button: " << std::hex
                                  << pixel;

    Testing::TempDir dir;
    const std::string shot = dir.At("screen.xwd");
    auto xwd = Testing::StartProgram("/usr/bin/xwd", {"-display", display, "-root", "-silent", "-out", shot});
    ASSERT_TRUE(xwd);
    reaper.Add(xwd);
    ASSERT_TRUE(xwd->WaitForExit(20000));
    EXPECT_EQ(xwd->ExitStatus(), 0);
    struct stat info {};
    ASSERT_EQ(stat(shot.c_str(), &info), 0);
    EXPECT_GT(info.st_size, 1024 * 768 * 3);  // a full-screen dump, not an error stub

    ASSERT_TRUE(driver.Click("splash", "install_button")) << "no XTEST extension";

    std::string said;
    EXPECT_TRUE(Testing::ReadUntil(*demo, &said, "ConfirmInstall", 20)) << said;
    EXPECT_TRUE(demo->WaitForExit(30000)) << "the shell did not end after the install";
    EXPECT_EQ(demo->ExitStatus(), 0);
}

}  // namespace
