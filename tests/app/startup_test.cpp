// The real program bundle under Xvfb against the stand-ins: a copy of the
// built "Cardhaven Setup.app" whose Info.plist points the report intake, the
// pixel and the elevation helper at 127.0.0.1 and the temporary folder,
// started with the patch service's URL. It must open its window, write its
// start-up lines, ask the patch service once about the setup and the agent,
// send the session report, reach the error screen where the road ends
// today, and exit 0 when the window is closed.
#include "platform/process_spawn.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/analytics_pixel.h"
#include "tools/standins/patch_service.h"
#include "tools/standins/report_intake.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <csignal>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "tests/support/setup_window.h"  // after gtest: X11 defines None and Bool
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::shared_ptr<Platform::ChildProcess> Start(const std::string& program, std::vector<std::string> arguments,
                                              Platform::ChildOutput output = Platform::ChildOutput::Pipe) {
    Platform::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.output = output;
    request.nullInput = true;
    int error = 0;
    return Platform::Spawn(request, &error);
}

bool ReadUntil(Platform::ChildProcess& child, std::string* output, const std::string& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (output->find(text) == std::string::npos) {
        if (Clock::now() > deadline || !child.ReadOutput(output, 65536, 100)) {
            return output->find(text) != std::string::npos;
        }
    }
    return true;
}

// What a window manager does for the close button.
void AskToClose(Display* display, ::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Copies the built bundle into `folder` with `settings` added to its Info.plist.
std::string MakeProgramBundle(const std::string& folder, const std::map<std::string, std::string>& settings) {
    const std::string bundle = folder + "/Cardhaven Setup.app";
    fs::copy(HCY_PROGRAM_BUNDLE, bundle, fs::copy_options::recursive);
    std::ifstream in(bundle + "/Contents/Info.plist");
    std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string keys;
    for (const auto& [key, value] : settings) {
        keys += "\t<key>" + XmlEscape(key) + "</key>\n\t<string>" + XmlEscape(value) + "</string>\n";
    }
    plist.insert(plist.rfind("</dict>"), keys);
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << plist;
    return bundle;
}

// The path of the first log file whose name starts with `name`.
std::string FindLog(const std::string& folder, const std::string& name) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (file.rfind(name, 0) == 0 && file.size() > 4 && file.compare(file.size() - 4, 4, ".log") == 0) {
            return it->path().string();
        }
    }
    return std::string();
}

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

TEST(ProgramStartupTest, BundleStartsReportsAndExitsWhenClosed) {
    Reaper reaper;
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is missing (Debian xvfb; scripts/install-deps.sh installs it)";
    }
    auto server = Start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server);
    reaper.Add(server);
    std::string number;
    ASSERT_TRUE(ReadUntil(*server, &number, "\n", 20)) << "Xvfb gave no display number";
    const std::string display = ":" + number.substr(0, number.find('\n'));

    Testing::TempDir dir;
    Standins::PatchService patch;
    Standins::ReportIntake intake;
    Standins::AnalyticsPixel pixel;
    const std::string bundle = MakeProgramBundle(
        dir.path(), {{"ReportIntakeHost", "127.0.0.1"},
                     {"ReportIntakePort", std::to_string(intake.Port())},
                     {"ReportIntakePath", intake.Path()},
                     {"AnalyticsHost", pixel.Host()},
                     {"AnalyticsAccount", "UA-00000000-1"},
                     {"SharedUserDataFolder", dir.MakeDirectory("Shared")},
                     {"PatchServiceHost", "127.0.0.1"},
                     {"RedirectServiceHost", "127.0.0.1"},
                     {"ElevationHelper", "/bin/false"},
                     {"UrlOpener", "/bin/true"},
                     {"FolderChooser", "/bin/false"}});

    setenv("DISPLAY", display.c_str(), 1);
    auto program = Start(bundle + "/Contents/MacOS/Cardhaven Setup",
                         {"--patchurl=" + patch.Url(), "--hcydir=" + dir.At("Halcyra"), "--setupdir=" + dir.At("Setup")});
    ASSERT_TRUE(program);
    reaper.Add(program);

    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr) << display;
    std::unique_ptr<Display, int (*)(Display*)> connection(x, XCloseDisplay);

    // The road ends today where a worker still on its way is needed: the
    // error screen, after the start-up lines and the session report.
    std::string log, logFile;
    ::Window window = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && (window == 0 || log.find("Posting exception to controller") == std::string::npos)) {
        if (window == 0) window = Testing::FindSetupWindow(x);
        if (logFile.empty()) logFile = FindLog(dir.path(), "halcyra-setup");
        if (!logFile.empty()) log = Testing::TempDir::Read(logFile);
        if (program->WaitForExit(0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string said;
    program->ReadOutput(&said, 65536, 10);
    ASSERT_NE(window, 0u) << "no window; the program said: " << said;
    ASSERT_FALSE(logFile.empty()) << said;
    EXPECT_NE(log.find("Halcyra Setup 1.10.2.2254 started. "), std::string::npos) << log;
    EXPECT_NE(log.find("Running from: " + bundle), std::string::npos) << log;
    EXPECT_NE(log.find("Posting exception to controller"), std::string::npos) << log;

    AskToClose(x, window);
    ASSERT_TRUE(program->WaitForExit(30000)) << "the program did not end after its window was closed";
    while (program->ReadOutput(&said, 1 << 20, 100)) {
    }
    EXPECT_EQ(program->ExitStatus(), 0) << said;

    // One version query, asking about this product's setup and the agent.
    const auto queries = patch.Requests();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].method, "POST");
    bool agentAsked = false, setupAsked = false;
    for (const auto& record : Standins::PatchService::QueriedRecords(queries[0])) {
        ASSERT_GE(record.size(), 2u);
        agentAsked |= record[0] == "Agnt" && record[1] == "Mac";
        setupAsked |= record[0] != "Agnt" && record[1] == "Mac";
    }
    EXPECT_TRUE(agentAsked && setupAsked) << queries[0].body;

    // The analytics worker drains its queue before the program ends.
    bool sessionReported = false;
    for (const std::string& line : intake.Lines()) sessionReported |= line.find("setup-start") != std::string::npos;
    EXPECT_TRUE(sessionReported) << "the intake got " << intake.Lines().size() << " reports";
}

}  // namespace
