// The real shell under a real X server: starts Xvfb, runs the demo program
// (the shell, the X11 window and a demonstration Bootstrap), waits for the
// landing screen, takes a screenshot with the server's own xwd, clicks the
// install button through XTEST and checks the run goes to its end.
#include "platform/process_spawn.h"
#include "tests/support/temp_dir.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <csignal>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::shared_ptr<Platform::ChildProcess> Start(const std::string& program, std::vector<std::string> arguments) {
    Platform::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.output = Platform::ChildOutput::Pipe;
    request.nullInput = true;
    int error = 0;
    return Platform::Spawn(request, &error);
}

// Reads the child's output until it contains `text`; false after `seconds`.
bool ReadUntil(Platform::ChildProcess& child, std::string* output, const std::string& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (output->find(text) == std::string::npos) {
        if (Clock::now() > deadline || !child.ReadOutput(output, 65536, 100)) {
            return output->find(text) != std::string::npos;
        }
    }
    return true;
}

::Window FindSetupWindow(Display* display) {
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XClassHint hint;
        if (XGetClassHint(display, children[i], &hint) != 0) {
            if (std::string(hint.res_name) == "cardhaven-setup") {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The colour of one window pixel as 0xRRGGBB.
unsigned long PixelAt(Display* display, ::Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

// Ends the started programs however the test leaves, so none outlives it.
class Reaper {
public:
    void Add(std::shared_ptr<Platform::ChildProcess> child) { m_children.push_back(std::move(child)); }
    ~Reaper() {
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
            if ((*it)->WaitForExit(0)) continue;
            (*it)->Signal(SIGTERM);
            (*it)->WaitForExit(10000);
        }
    }

private:
    std::vector<std::shared_ptr<Platform::ChildProcess>> m_children;
};

TEST(XvfbSmokeTest, ShellRunsTicksTakesAClickAndQuits) {
    Reaper reaper;
    if (!Executable("/usr/bin/Xvfb") || !Executable("/usr/bin/xwd")) {
        GTEST_SKIP() << "Xvfb or xwd is missing (Debian xvfb and x11-apps; scripts/install-deps.sh installs them)";
    }
    // The server picks a free display and writes its number to our pipe.
    auto server = Start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server);
    reaper.Add(server);
    std::string number;
    ASSERT_TRUE(ReadUntil(*server, &number, "\n", 20)) << "Xvfb gave no display number";
    const std::string display = ":" + number.substr(0, number.find('\n'));

    const std::string resources = HCY_UI_RESOURCES;
    auto demo = Start(HCY_UI_DEMO, {"--display", display, "--resources", resources + "/layouts", "--resources",
                                   resources + "/images"});
    ASSERT_TRUE(demo);
    reaper.Add(demo);

    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr) << display;
    std::unique_ptr<Display, int (*)(Display*)> connection(x, XCloseDisplay);
    ::Window window = 0;
    int wx = 0, wy = 0;
    unsigned long pixel = 0;
    // The install button (layout [440, 334, 160, 40]) turns gold once the
    // landing screen shows an install form without notice.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        window = FindSetupWindow(x);
        if (window != 0) {
            pixel = PixelAt(x, window, 452, 340);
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
    ::Window child;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &wx, &wy, &child);

    Testing::TempDir dir;
    const std::string shot = dir.At("screen.xwd");
    auto xwd = Start("/usr/bin/xwd", {"-display", display, "-root", "-silent", "-out", shot});
    ASSERT_TRUE(xwd);
    reaper.Add(xwd);
    ASSERT_TRUE(xwd->WaitForExit(20000));
    EXPECT_EQ(xwd->ExitStatus(), 0);
    struct stat info {};
    ASSERT_EQ(stat(shot.c_str(), &info), 0);
    EXPECT_GT(info.st_size, 1024 * 768 * 3);  // a full-screen dump, not an error stub

    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(x, &event, &error, &major, &minor));
    XTestFakeMotionEvent(x, -1, wx + 520, wy + 354, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);

    std::string said;
    EXPECT_TRUE(ReadUntil(*demo, &said, "ConfirmInstall", 20)) << said;
    EXPECT_TRUE(demo->WaitForExit(30000)) << "the shell did not end after the install";
    EXPECT_EQ(demo->ExitStatus(), 0);
}

}  // namespace
