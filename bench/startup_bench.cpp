// Start to first frame and peak memory of the program under Xvfb: from the
// spawn of "Cardhaven Setup" until its window shows a drawn frame, and the
// peak resident size (VmHWM) once it has drawn. The rival is the shell and
// window alone (tools/ui_demo, with a demonstration Bootstrap), started and
// measured the same way; the ratio is the cost of the real Bootstrap.
//
// The bundle copy points every host at a closed port of 127.0.0.1, so that
// no figure waits on the network. Goals: under 100 ms and under 40 MB
// (measure a build without sanitizers).
#include "tests/support/child_process.h"
#include "tests/support/program_bundle.h"
#include "tests/support/setup_window.h"
#include "tests/support/xvfb_server.h"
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

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The X server and a bundle copy shared by every run of the process.
struct Stage {
    Testing::XvfbServer xvfb;
    std::string display;
    std::string folder;
    std::string program;
    bool ready = false;

    Stage() {
        std::string problem;
        if (!Testing::XvfbServer::Installed() || !xvfb.Start(&problem)) return;
        display = xvfb.Name();
        setenv("DISPLAY", display.c_str(), 1);

        char pattern[] = "/tmp/startup_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder = pattern;
        fs::create_directories(folder + "/Shared");
        const std::string bundle =
            Testing::MakeProgramBundle(HCY_PROGRAM_BUNDLE, folder,
                                       {{"ReportIntakeHost", "127.0.0.1"},
                                        {"ReportIntakePort", "9"},
                                        {"AnalyticsHost", "127.0.0.1:9"},
                                        {"PatchServiceHost", "127.0.0.1"},
                                        {"SharedUserDataFolder", folder + "/Shared"},
                                        {"ElevationHelper", "/bin/false"}},
                                       Testing::UniqueBundleName("Cardhaven Setup"));
        program = Testing::BundleExecutable(bundle);
        ready = !program.empty();
    }
    ~Stage() {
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
        auto child = real ? Testing::StartProgram(stage.program, {"--hcydir=" + hcy, "--patchurl=http://127.0.0.1:9/patch"},
                                  Platform::ChildOutput::Null)
                          : Testing::StartProgram(HCY_UI_DEMO,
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
        if (window != 0) Testing::AskToClose(x, window);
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
