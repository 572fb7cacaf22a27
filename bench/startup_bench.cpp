// Start to first frame and peak memory of the program under Xvfb: from the
// spawn of "Cardhaven Setup" until its window shows a drawn frame, and the
// peak resident size (VmHWM) once it has drawn. The rival is the shell and
// window alone (tools/ui_demo, with a demonstration Bootstrap), started and
// measured the same way; the ratio is the cost of the real Bootstrap.
//
// The bundle copy points every host at a closed port of 127.0.0.1, so that
// no figure waits on the network. Goals: under 100 ms and under 40 MB
// (measure a build without sanitizers).
#include "tests/support/setup_window.h"
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::shared_ptr<Platform::ChildProcess> Start(const std::string& program, std::vector<std::string> arguments,
                                              Platform::ChildOutput output) {
    Platform::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.output = output;
    request.nullInput = true;
    int error = 0;
    return Platform::Spawn(request, &error);
}

// The X server and a bundle copy shared by every run of the process.
struct Stage {
    std::shared_ptr<Platform::ChildProcess> server;
    std::string display;
    std::string folder;
    std::string program;
    bool ready = false;

    Stage() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        // No reset when the last client leaves: the next benchmark's
        // connection would otherwise race the reset and be refused.
        server = Start("/usr/bin/Xvfb",
                       {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                       Platform::ChildOutput::Pipe);
        std::string number;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos && Clock::now() < deadline &&
               server->ReadOutput(&number, 64, 100)) {
        }
        if (number.find('\n') == std::string::npos) return;
        display = ":" + number.substr(0, number.find('\n'));
        setenv("DISPLAY", display.c_str(), 1);

        char pattern[] = "/tmp/startup_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder = pattern;
        const std::string bundle = folder + "/Cardhaven Setup.app";
        fs::copy(HCY_PROGRAM_BUNDLE, bundle, fs::copy_options::recursive);
        std::ifstream in(bundle + "/Contents/Info.plist");
        std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string keys;
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"ReportIntakeHost", "127.0.0.1"}, {"ReportIntakePort", "9"}, {"AnalyticsHost", "127.0.0.1:9"},
                 {"PatchServiceHost", "127.0.0.1"}, {"SharedUserDataFolder", folder + "/Shared"},
                 {"ElevationHelper", "/bin/false"}}) {
            keys += "<key>" + key + "</key><string>" + value + "</string>\n";
        }
        plist.insert(plist.rfind("</dict>"), keys);
        std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << plist;
        fs::create_directories(folder + "/Shared");
        program = bundle + "/Contents/MacOS/Cardhaven Setup";
        ready = true;
    }
    ~Stage() {
        if (server) {
            server->Signal(SIGTERM);
            server->WaitForExit(5000);
        }
        std::error_code error;
        if (!folder.empty()) fs::remove_all(folder, error);
    }
};

Stage& TheStage() {
    static Stage stage;
    return stage;
}

// A drawn frame: the window's title bar is no longer the unpainted black.
bool HasFrame(Display* display, ::Window window) {
    XImage* image = XGetImage(display, window, 20, 12, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel != 0;
}

long PeakResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void CloseWindow(Display* display, ::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

void RunToFirstFrame(benchmark::State& state, bool real) {
    Stage& stage = TheStage();
    if (!stage.ready) {
        state.SkipWithError("Xvfb or the bundle is missing");
        return;
    }
    Display* x = XOpenDisplay(stage.display.c_str());
    if (x == nullptr) {
        state.SkipWithError("cannot open the Xvfb display");
        return;
    }
    long peak = 0;
    int run = 0;
    for (auto _ : state) {
        const std::string hcy = stage.folder + "/Halcyra-" + std::to_string(run++);
        const auto begin = Clock::now();
        auto child = real ? Start(stage.program, {"--hcydir=" + hcy, "--patchurl=http://127.0.0.1:9/patch"},
                                  Platform::ChildOutput::Null)
                          : Start(HCY_UI_DEMO,
                                  {"--display", stage.display, "--resources", HCY_UI_RESOURCES "/layouts",
                                   "--resources", HCY_UI_RESOURCES "/images"},
                                  Platform::ChildOutput::Null);
        if (!child) {
            state.SkipWithError("spawn failed");
            break;
        }
        ::Window window = 0;
        const auto deadline = begin + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (window == 0) window = Testing::FindSetupWindow(x);
            if (window != 0 && HasFrame(x, window)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        peak = std::max(peak, PeakResidentKb(child->Pid()));
        if (window != 0) CloseWindow(x, window);
        if (!child->WaitForExit(10000)) {
            child->Signal(SIGKILL);
            child->WaitForExit(5000);
        }
        if (window == 0) {
            state.SkipWithError("no window appeared");
            break;
        }
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024.0;
    XCloseDisplay(x);
}

void BM_ProgramToFirstFrame(benchmark::State& state) { RunToFirstFrame(state, true); }
void BM_ShellAloneToFirstFrame(benchmark::State& state) { RunToFirstFrame(state, false); }

BENCHMARK(BM_ProgramToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShellAloneToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
