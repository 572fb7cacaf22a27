// The X11 window under real X servers of three kinds: 24-bit with the
// ARGB visual (Composite), 24-bit without it, and 16-bit, where the frame
// goes through cairo's conversion. The window counts as visible only once
// its map has been seen, and what it shows is the frame as drawn.
#include "platform/process_spawn.h"
#include "tests/support/temp_dir.h"
#include "ui/canvas/cairo_canvas.h"
#include "ui/canvas/x11_window.h"

#include <cairo.h>

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <csignal>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "tests/support/setup_window.h"  // after gtest: X11 defines None and Bool
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Stops the server however the test leaves.
struct Server {
    // Shared with the caller of StartServer; null when the server did not start.
    std::shared_ptr<Platform::ChildProcess> process;
    ~Server() {
        // A failed start leaves nothing to stop: the ASSERT_TRUE that follows the construction
        // then ends the test through here with a null process.
        if (!process) return;
        process->Signal(SIGTERM);
        process->WaitForExit(5000);
    }
};

// Passing 1 to -displayfd makes the server write the number of the display it took to its standard
// output, which is the pipe set up here. The number may come in pieces, so reading goes on until
// the newline: "99\n" gives ":99" in `display`. The result is null, with `display` untouched, when
// the spawn fails or when no newline came before ReadOutput returned false or 20 seconds were
// over.
std::shared_ptr<Platform::ChildProcess> StartServer(const std::vector<std::string>& screen, std::string* display) {
    Platform::SpawnRequest request;
    request.program = "/usr/bin/Xvfb";
    request.arguments = {"-displayfd", "1", "-nolisten", "tcp"};
    request.arguments.insert(request.arguments.end(), screen.begin(), screen.end());
    request.output = Platform::ChildOutput::Pipe;
    request.nullInput = true;
    int error = 0;
    auto server = Platform::Spawn(request, &error);
    if (!server) return nullptr;
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The newline is looked for first, so no further read is started once the line is whole.
    while (number.find('\n') == std::string::npos && Clock::now() < deadline && server->ReadOutput(&number, 64, 100)) {
    }
    if (number.find('\n') == std::string::npos) return nullptr;
    *display = ":" + number.substr(0, number.find('\n'));
    return server;
}

// One colour channel of a pixel, scaled to 0..255 from the mask's width.
int Channel(unsigned long pixel, unsigned long mask) {
    // A zero mask has no set bit for the loop below to stop at.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    // The mask shifted down is also the largest value the channel can hold. With a 5-bit red mask
    // of 0xF800 the shift is 11 and `bits` is 31, so a stored 25 becomes 25 * 255 / 31 = 205; with
    // an 8-bit mask the value comes out unchanged.
    const unsigned long bits = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / bits);
}

// Signed, so that the differences taken in the test can go below zero before std::abs.
struct Rgb {
    int r, g, b;
};

// Drops the alpha byte, so it is meant for opaque words: 0xFFCC1A40 gives 204, 26, 64.
Rgb ArgbWord(uint32_t word) { return Rgb{static_cast<int>((word >> 16) & 0xFF), static_cast<int>((word >> 8) & 0xFF),
                                         static_cast<int>(word & 0xFF)}; }

// The same picture is drawn into a canvas in memory and into the window; the window is then read
// back from the server and compared with the canvas at a grid of points, once for each kind of
// server.
TEST(X11WindowTest, ShowsTheFrameAsDrawnOnceMapped) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is missing (Debian xvfb; scripts/install-deps.sh installs it)";
    }
    struct Case {
        const char* name;
        std::vector<std::string> screen;
        int tolerance;  // per channel, for the server's fewer bits
    };
    // Eight bits a channel must match exactly. Five bits make steps of 255 / 31, a little over 8,
    // so 9 allows the loss of one step and no more.
    const Case cases[] = {
        {"24-bit with the ARGB visual", {"-screen", "0", "640x480x24"}, 0},
        {"24-bit without Composite", {"-screen", "0", "640x480x24", "-extension", "Composite"}, 0},
        {"16-bit through cairo", {"-screen", "0", "640x480x16", "-extension", "Composite"}, 9},
    };
    // Four bands that tell the channels apart, the last half transparent.
    const int width = 320, height = 200;
    Testing::TempDir dir;
    const std::string bands = dir.At("bands.png");
    {
        ui::ImageCanvas art(width, height);
        cairo_t* context = cairo_create(art.surface());
        const double colours[4][4] = {{0.8, 0.1, 0.25, 1}, {0.1, 0.7, 0.35, 1}, {0.15, 0.3, 0.85, 1}, {1, 1, 1, 0.5}};
        for (int i = 0; i < 4; ++i) {
            // A band is 320 / 4 = 80 pixels wide, so the three opaque ones end at x 240.
            cairo_set_source_rgba(context, colours[i][0], colours[i][1], colours[i][2], colours[i][3]);
            cairo_rectangle(context, i * width / 4.0, 0, width / 4.0, height);
            cairo_fill(context);
        }
        cairo_destroy(context);
        ASSERT_TRUE(art.WritePng(bands));
    }
    auto picture = ui::LoadPngPicture(bands);
    ASSERT_TRUE(picture);
    // Draws the picture at its own size, so no scaling blends the bands. The reference and the
    // window share this function, which leaves the way to the screen as the difference under test.
    auto paint = [&](ui::Canvas& canvas, const ui::Box&) {
        canvas.DrawPicture(*picture, ui::Box{0, 0, static_cast<float>(width), static_cast<float>(height)}, nullptr,
                           1.0f);
    };
    ui::ImageCanvas reference(width, height);
    paint(reference.canvas(), ui::Box{0, 0, static_cast<float>(width), static_cast<float>(height)});
    const std::vector<uint32_t> expected = reference.Pixels();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string display;
        // Declared outside the inner block, so that the window and the second connection are
        // closed before this destructor ends the server. Xlib's default handler ends the whole
        // process when a connection breaks.
        Server server{StartServer(c.screen, &display)};
        ASSERT_TRUE(server.process) << "Xvfb did not start";
        {
            std::string error;
            auto window = ui::X11Window::Open(display, width, height, &error);
            ASSERT_TRUE(window) << error;
            EXPECT_FALSE(window->IsVisible());
            window->Show();
            EXPECT_FALSE(window->IsVisible()) << "visible before the server has mapped it";
            bool exposed = false;
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            // Both signs are needed before drawing, in whichever order they come. WaitEvent runs
            // in the loop because the window learns of its mapping from the events it reads.
            while (!(exposed && window->IsVisible()) && Clock::now() < deadline) {
                ui::WindowEvent event;
                if (window->WaitEvent(&event, 100) && event.type == ui::WindowEvent::kExpose) exposed = true;
            }
            ASSERT_TRUE(exposed && window->IsVisible()) << "no map and exposure";
            window->Present(paint);

            // A connection of the test's own, so that the pixels come from the server and not from
            // anything the window object holds.
            Display* x = XOpenDisplay(display.c_str());
            ASSERT_NE(x, nullptr);
            std::unique_ptr<Display, int (*)(Display*)> connection(x, XCloseDisplay);
            const ::Window shown = Testing::FindSetupWindow(x);
            ASSERT_NE(shown, 0u);
            // It names its process, so that two copies' windows are told apart.
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* value = nullptr;
            ASSERT_EQ(XGetWindowProperty(x, shown, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                                         &type, &format, &items, &left, &value),
                      Success);
            // XGetWindowProperty returns Success for a missing property too, so the value and its
            // format have to be checked as well.
            ASSERT_TRUE(value != nullptr && items == 1 && format == 32) << "no _NET_WM_PID";
            // Xlib hands back format 32 items as longs, even where a long has 64 bits, hence the
            // cast.
            EXPECT_EQ(*reinterpret_cast<unsigned long*>(value), static_cast<unsigned long>(getpid()));
            XFree(value);
            XWindowAttributes attributes;
            ASSERT_NE(XGetWindowAttributes(x, shown, &attributes), 0);
            // XGetImage needs a mapped window whose area lies on the screen; 320x200 fits the
            // 640x480 of the servers above.
            XImage* image = XGetImage(x, shown, 0, 0, width, height, AllPlanes, ZPixmap);
            ASSERT_NE(image, nullptr);
            int compared = 0, coloured = 0, wrong = 0;
            for (int y = 5; y < height; y += 17) {
                for (int px = 3; px < width; px += 13) {
                    const uint32_t word = expected[static_cast<size_t>(y) * width + px];
                    if ((word >> 24) != 0xFF) continue;  // what the server cannot show without alpha
                    const Rgb want = ArgbWord(word);
                    const unsigned long pixel = XGetPixel(image, px, y);
                    const Rgb got{Channel(pixel, attributes.visual->red_mask),
                                  Channel(pixel, attributes.visual->green_mask),
                                  Channel(pixel, attributes.visual->blue_mask)};
                    ++compared;
                    coloured += std::abs(want.r - want.b) > 40 ? 1 : 0;
                    if (std::abs(got.r - want.r) > c.tolerance || std::abs(got.g - want.g) > c.tolerance ||
                        std::abs(got.b - want.b) > c.tolerance) {
                        // Three mismatches are enough to show the pattern; the rest are still
                        // counted for the check after the loop.
                        if (wrong++ < 3) {
                            ADD_FAILURE() << "at " << px << "," << y << " want " << want.r << "," << want.g << ","
                                          << want.b << " got " << got.r << "," << got.g << "," << got.b;
                        }
                    }
                }
            }
            XDestroyImage(image);
            // The grid has 12 rows, with 19 points of each in the opaque bands (x 3 to 237), so
            // about 228 are expected. The bound catches a run that skipped nearly everything and
            // so proved nothing.
            EXPECT_GT(compared, 100);
            EXPECT_GT(coloured, 0) << "the samples cannot tell red from blue";
            EXPECT_EQ(wrong, 0);

            // Hidden, it leaves the screen until it is shown again.
            window->Hide();
            EXPECT_FALSE(window->IsVisible());
            const auto unmapDeadline = Clock::now() + std::chrono::seconds(10);
            XWindowAttributes after{};
            // The server unmaps some time after Hide, so its own view is polled while the window
            // goes on reading its events.
            while (XGetWindowAttributes(x, shown, &after) != 0 && after.map_state != IsUnmapped &&
                   Clock::now() < unmapDeadline) {
                ui::WindowEvent event;
                window->WaitEvent(&event, 50);
            }
            EXPECT_EQ(after.map_state, IsUnmapped);
        }
    }
}

}  // namespace
