// The real program bundle under Xvfb against the stand-ins: a copy of the
// built "Cardhaven Setup.app" whose Info.plist points the report intake, the
// pixel and the elevation helper at 127.0.0.1 and the temporary folder,
// started with the patch service's URL. It must open its window, write its
// start-up lines, ask the patch service once about the setup and the agent,
// send the session report, reach the error screen where the road ends
// today, and exit 1 (a run that ended on an error) when the window is
// closed. Without a display it says so and how to run it headless.
#include "tests/support/child_process.h"
#include "tests/support/program_bundle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
#include "tools/standins/analytics_pixel.h"
#include "tools/standins/patch_service.h"
#include "tools/standins/report_intake.h"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "tests/support/setup_window_driver.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(ProgramStartupTest, BundleStartsReportsAndExitsWhenClosed) {
    if (!Testing::XvfbServer::Installed()) {
        GTEST_SKIP() << "Xvfb is missing (Debian xvfb; scripts/install-deps.sh installs it)";
    }
    Testing::XvfbServer xvfb;
    std::string problem;
    ASSERT_TRUE(xvfb.Start(&problem)) << problem;
    const std::string display = xvfb.Name();
    Testing::ChildReaper reaper;

    Testing::TempDir dir;
    Standins::PatchService patch;
    Standins::ReportIntake intake;
    Standins::AnalyticsPixel pixel;
    const std::string bundle =
        Testing::MakeProgramBundle(HCY_PROGRAM_BUNDLE, dir.path(),
                                   {{"ReportIntakeHost", "127.0.0.1"},
                                    {"ReportIntakePort", std::to_string(intake.Port())},
                                    {"ReportIntakePath", intake.Path()},
                                    {"AnalyticsHost", pixel.Host()},
                                    {"AnalyticsAccount", "UA-00000000-1"},
                                    {"SharedUserDataFolder", dir.MakeDirectory("Shared")},
                                    {"PatchServiceHost", "127.0.0.1"},
                                    {"RedirectServiceHost", "127.0.0.1"},
                                    {"ElevationHelper", "/bin/false"},
                                    {"UrlOpener", "/bin/true"},
                                    {"FolderChooser", "/bin/false"}},
                                   Testing::UniqueBundleName("Cardhaven Setup"));

    setenv("DISPLAY", display.c_str(), 1);
    auto program = Testing::StartProgram(Testing::BundleExecutable(bundle), {"--patchurl=" + patch.Url(), "--hcydir=" + dir.At("Halcyra"),
                                                                          "--setupdir=" + dir.At("Setup")});
    ASSERT_TRUE(program);
    reaper.Add(program);

    Testing::SetupWindowDriver window(display, bundle + "/Contents/Resources");
    ASSERT_TRUE(window.Connected()) << display;

    // The road ends today where a worker still on its way is needed: the
    // error screen, after the start-up lines and the session report.
    std::string log, logFile;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline &&
           (window.Find() == 0 || log.find("Posting exception to controller") == std::string::npos)) {
        if (logFile.empty()) logFile = Testing::FindLog(dir.path(), "halcyra-setup");
        if (!logFile.empty()) log = Testing::TempDir::Read(logFile);
        if (program->WaitForExit(0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string said;
    program->ReadOutput(&said, 65536, 10);
    ASSERT_NE(window.Find(), 0u) << "no window; the program said: " << said;
    ASSERT_FALSE(logFile.empty()) << said;
    EXPECT_NE(log.find("Halcyra Setup 1.10.2.2254 started. "), std::string::npos) << log;
    EXPECT_NE(log.find("Running from: " + bundle), std::string::npos) << log;
    EXPECT_NE(log.find("Posting exception to controller"), std::string::npos) << log;

    ASSERT_TRUE(window.Close());
    ASSERT_TRUE(program->WaitForExit(30000)) << "the program did not end after its window was closed";
    while (program->ReadOutput(&said, 1 << 20, 100)) {
    }
    EXPECT_EQ(program->ExitStatus(), 1) << "a run that ended on the error screen; " << said;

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

TEST(ProgramStartupTest, WithoutADisplayItSaysWhichItTriedAndHowToRunHeadless) {
    const char* kept = std::getenv("DISPLAY");
    const std::string previous = kept != nullptr ? kept : "";
    struct Case {
        const char* display;  // null: unset
        const char* named;
    } cases[] = {{":8191", "\":8191\""}, {nullptr, "DISPLAY is not set"}};
    for (const Case& c : cases) {
        if (c.display != nullptr) {
            setenv("DISPLAY", c.display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        Testing::ChildReaper reaper;
        // What it says goes to its standard error.
        auto program = Testing::StartProgram("/bin/sh", {"-c", "exec \"$0\" 2>&1",
                                                         Testing::BundleExecutable(HCY_PROGRAM_BUNDLE)});
        ASSERT_TRUE(program);
        reaper.Add(program);
        ASSERT_TRUE(program->WaitForExit(30000)) << c.named;
        std::string said;
        while (program->ReadOutput(&said, 1 << 20, 100)) {
        }
        EXPECT_NE(program->ExitStatus(), 0) << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_NE(said.find("xvfb-run"), std::string::npos) << said;
    }
    if (kept != nullptr) {
        setenv("DISPLAY", previous.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

}  // namespace
