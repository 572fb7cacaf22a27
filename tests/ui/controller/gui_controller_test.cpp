/*
 * Drives the GUI controller tick by tick against a scripted bootstrap, a recording reporter and a
 * clock that the test moves by hand. Requests, progress, errors and install forms are handed to
 * the controller as the worker would do it; most take effect at the next Process call, which is
 * why the tests tick before they look at states and screens. The results are read from the widgets
 * of the real layouts, the calls the bootstrap received and the lines the reporter kept. A few
 * tests add a second thread, to check waking, locking and tasks.
 */
#include "ui/controller/gui_controller.h"

#include "core/util/run_control.h"
#include "tests/ui/ui_test_support.h"
#include "ui/localization/localization_table.h"
#include "ui/widget/resolvers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <tuple>

namespace Bootstrapper {
namespace {

using testing::PersonalityAnswers;
using testing::RecordingReporter;
using testing::ScopedPersonality;
using testing::ScriptedBootstrap;
using testing::TestController;

// The controller is given the address of `now`, so moving that variable is all it takes to let
// time pass. The bootstrap and the reporter are shared with it, and a test changes their answers
// before calling Make or between ticks.
class GuiControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::UseSourceResources();
        SetLocalizationLocale("enUS");
        // The opener captures this fixture, so TearDown has to take it out again before the
        // fixture goes.
        ui::SetUrlOpener([this](const std::string& url) { opened.push_back(url); });
    }
    void TearDown() override {
        controller.reset();
        ui::SetUrlOpener(nullptr);
        SetLocalizationLocale("enUS");
    }

    // Replaces the controller with a fresh one, in its first state and with an empty bar. The
    // bootstrap, the reporter and the clock carry on, so their counts and lines add up over a loop
    // that calls Make several times.
    TestController& Make() {
        controller = std::make_unique<TestController>(bootstrap, &now, reporter);
        return *controller;
    }
    // Ticks, advancing the clock by `stepMs` before each.
    void Tick(int times = 1, uint32_t stepMs = 330) {
        for (int i = 0; i < times; ++i) {
            now += stepMs;
            controller->Process();
        }
    }
    // A requested state is entered at the next tick, so this takes one. A failed ASSERT leaves
    // this helper but not the calling test, which runs on with the failure recorded.
    void ReachState(UiState state) {
        controller->RequestUiState(state);
        Tick();
        ASSERT_EQ(controller->uiState(), state);
    }
    // A valid form when `notice` is 0. An empty `folder` stands for a form that is not filled in
    // yet.
    InstallFormInfo Form(int32_t notice, const std::string& folder = "Cardhaven") {
        InstallFormInfo info;
        info.installPath = "/home/player/Games/" + folder;
        info.locationText = "/home/player/Games";
        info.folderName = folder;
        info.requiredSpace = 1536000000;
        info.noticeCode = notice;
        return info;
    }
    ui::Screen* Splash() { return controller->GetScreen("splash"); }

    PersonalityAnswers answers;
    ScopedPersonality personality{&answers};
    std::shared_ptr<ScriptedBootstrap> bootstrap = std::make_shared<ScriptedBootstrap>();
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    uint32_t now = 100000;
    std::unique_ptr<TestController> controller;
    std::vector<std::string> opened;
};

TEST_F(GuiControllerTest, SetupModeShowsTheBootstrapScreenAtTheFirstTick) {
    Make().Start();
    EXPECT_EQ(bootstrap->starts, 1);
    controller->Process();
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_BOOTSTRAP);
    // The whole list is compared, so a screen shown in passing would fail the test as well.
    EXPECT_EQ(controller->screensShown, std::vector<std::string>{"bootstrap"});
}

TEST_F(GuiControllerTest, LauncherModeWaitsBeforeShowing) {
    bootstrap->setupMode = false;
    Make();
    // The controller is still invisible 1480 ms after it was made and shows itself at 1480 + 20 =
    // 1500 ms, which pins the wait down to these 20 ms.
    Tick(4, 370);  // 1480 ms
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_INVISIBLE);
    Tick(1, 20);
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_BOOTSTRAP);
}

TEST_F(GuiControllerTest, QuickLauncherRunsAndHeldRunsNeverShowAScreen) {
    for (bool hold : {false, true}) {
        bootstrap->setupMode = false;
        Make();
        // Two ticks take 660 ms, and the one after SetDone makes 990, still short of the 1500 at
        // which a launcher run would show itself.
        Tick(2);
        if (hold) {
            controller->SetHold();
            // Ten more ticks bring the run to 3960 ms, far beyond the usual wait, so it is the
            // hold that keeps it invisible.
            Tick(10);
            EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_INVISIBLE);
            // A quit request while invisible changes nothing either.
            controller->RequestQuit();
            Tick(10);
            EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_INVISIBLE);
        }
        controller->SetDone();
        Tick();
        EXPECT_EQ(controller->uiState(), UISTATE_SHUTDOWN) << hold;
        EXPECT_TRUE(controller->screensShown.empty()) << hold;
    }
}

TEST_F(GuiControllerTest, AnErrorWhileInvisibleGoesStraightToTheErrorScreen) {
    bootstrap->setupMode = false;
    Make();
    // Set within the first 330 ms, before a launcher run would show the bootstrap screen; the list
    // of shown screens proves that it was skipped.
    controller->SetError("VDXHLCBTS0000007D", "The download failed.");
    Tick();
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_ERROR);
    EXPECT_EQ(controller->screensShown, std::vector<std::string>{"error"});
    EXPECT_EQ(controller->GetScreen("error")->FindLabel("error_text")->text, "The download failed.");
    EXPECT_EQ(controller->GetScreen("error")->FindLink("error_link")->text, "More help: VDXHLCBTS0000007D");
}

TEST_F(GuiControllerTest, QuitOnTheBootstrapScreenWaitsOneSecondFromTheLatestRequest) {
    Make();
    Tick();
    controller->RequestQuit();
    Tick(1, 600);
    EXPECT_EQ(controller->statusText(), "Cleaning up");
    controller->RequestQuit();  // restarts the wait
    // 600 and 300 ms make 900 since the second request, so the screen stays, although 1500 have
    // passed since the first. The last 100 complete the second.
    Tick(1, 600);
    Tick(1, 300);
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_BOOTSTRAP);
    Tick(1, 100);
    EXPECT_EQ(controller->uiState(), UISTATE_SHUTDOWN);
}

TEST_F(GuiControllerTest, QuitOnEveryOtherVisibleScreenShutsDownAtTheNextTick) {
    for (UiState state : {UISTATE_RUNNING_INTERSTITIAL, UISTATE_RUNNING_INSTALL_INIT,
                          UISTATE_RUNNING_INSTALL_PROGRESS, UISTATE_RUNNING_ERROR}) {
        // The round before ended in shutdown, so each state needs a controller of its own.
        Make();
        Tick();
        ReachState(state);
        controller->RequestQuit();
        // One millisecond is enough here, which shows that these screens have no wait like that of
        // the bootstrap screen.
        Tick(1, 1);
        EXPECT_EQ(controller->uiState(), UISTATE_SHUTDOWN) << GetUiStateName(state);
    }
}

TEST_F(GuiControllerTest, DoneAloneDoesNotEndTheLandingOrInterstitialScreen) {
    for (UiState state : {UISTATE_RUNNING_INTERSTITIAL, UISTATE_RUNNING_INSTALL_INIT}) {
        Make();
        Tick();
        ReachState(state);
        // These two screens wait for the user, so the end of the worker's run must not close them.
        // An error still takes over.
        controller->SetDone();
        Tick(5);
        EXPECT_EQ(controller->uiState(), state);
        controller->SetError("VDXHLCBTS00000001", "x");
        Tick();
        EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_ERROR);
        controller->SetDone();
        Tick(3);
        EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_ERROR);  // only quit leaves it
    }
}

// The user's quit is the program's: a worker's wait sleeping on it (a
// fail-over, a streamed chunk) ends at once, not at its next look.
TEST_F(GuiControllerTest, TheUsersQuitWakesTheWorkersWaitAtOnce) {
    Make();
    Tick();
    // Nobody sets this event, and the wait on it is a minute long, so a prompt return can come
    // from the quit alone.
    Valdrex::Lock::Event never;
    Valdrex::Lock::CreateEvent(never);
    std::atomic<bool> entered{false};
    std::chrono::steady_clock::time_point ended;
    Valdrex::RunControl::WaitEnd end = Valdrex::RunControl::WaitEnd::kDone;
    std::thread worker([&] {
        // Set just before the wait, so the quit may arrive slightly before the worker sleeps; the
        // wait has to end at once in that case too.
        entered = true;
        end = Valdrex::RunControl::WaitForEvent(never, 60000);
        ended = std::chrono::steady_clock::now();
    });
    while (!entered.load()) std::this_thread::yield();
    controller->RequestQuit();
    const auto quitAt = std::chrono::steady_clock::now();
    // `end` and `ended` are plain variables written by the worker, so they may be read only after
    // the join. The event must likewise stay open until the worker has left it.
    worker.join();
    Valdrex::Lock::CloseEvent(never);
    EXPECT_EQ(end, Valdrex::RunControl::WaitEnd::kQuit);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 50);
}

TEST_F(GuiControllerTest, QuitMidRunTerminatesOnlyAfterTheWorkerHasExited) {
    Make();
    Tick();
    ReachState(UISTATE_RUNNING_INSTALL_PROGRESS);
    controller->RequestQuit();
    EXPECT_TRUE(controller->IsQuitRequested());
    // The first tick enters the shutdown state; the following ones keep asking the worker to exit.
    // As `exitReady` is still false, the program must not terminate yet.
    Tick(4);
    EXPECT_EQ(controller->uiState(), UISTATE_SHUTDOWN);
    EXPECT_EQ(controller->terminations, 0);
    EXPECT_GE(bootstrap->exitRequests, 3);
    bootstrap->exitReady = true;
    Tick();
    EXPECT_EQ(controller->terminations, 1);
}

TEST_F(GuiControllerTest, StateEntriesAreReportedOnce) {
    Make();
    Tick();
    controller->SetUiState(UISTATE_RUNNING_BOOTSTRAP);  // the current state: nothing at all
    ReachState(UISTATE_RUNNING_INSTALL_INIT);
    ReachState(UISTATE_RUNNING_INSTALL_PROGRESS);
    controller->SetError("VDXHLCBTS00000002", "x");
    Tick();
    controller->RequestQuit();
    Tick();
    // The full list fixes the order as well as the number. Entering a state gives its benchmark
    // line first, then the line of the screen, if it has one. Quitting from the error screen gives
    // "exit error" before the shutdown benchmark, and "stop" comes last. The 0 after "error" marks
    // the error being shown; a click on its link is recorded with 1.
    EXPECT_EQ(reporter->lines, (std::vector<std::string>{
                                   "benchmark UISTATE_RUNNING_BOOTSTRAP",
                                   "benchmark UISTATE_RUNNING_INSTALL_INIT",
                                   "install install-landing /landing/ 4711 0",
                                   "benchmark UISTATE_RUNNING_INSTALL_PROGRESS",
                                   "install install-hcy /install/hcy/ -1 -1",
                                   "benchmark UISTATE_RUNNING_ERROR",
                                   "error 0 VDXHLCBTS00000002",
                                   "exit error",
                                   "benchmark UISTATE_SHUTDOWN",
                                   "stop",
                               }));
}

TEST_F(GuiControllerTest, ProgressZonesMapOntoTheOverallScale) {
    Make();
    struct Case {
        ProgressZone zone;
        float fraction;
        float expected;
    };
    // A zone covers a stretch of the whole bar, and the fraction says how far into it the step is.
    // ZONE_EXTRACTAGENT runs from 0.30 to 0.35, so half of it is 0.30 + 0.5 * 0.05 = 0.325. The
    // end of ZONE_DOWNLOADSETUP, 0.25, lies below the start of the extraction, since another zone
    // sits between them.
    const Case cases[] = {
        {ZONE_VERSIONCHECK, 0.0f, 0.0f}, {ZONE_DOWNLOADSETUP, 1.0f, 0.25f}, {ZONE_EXTRACTAGENT, 0.5f, 0.325f},
        {ZONE_UPDATEAGENT, 0.0f, 0.35f}, {ZONE_DONE, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        Make();  // each on a fresh bar, which never moves back
        controller->SetProgress(c.zone, c.fraction);
        EXPECT_FLOAT_EQ(controller->progress(), c.expected) << GetProgressZoneName(c.zone);
        EXPECT_EQ(controller->GetProgressZone(), c.zone);
    }
}

TEST_F(GuiControllerTest, InstallPercentIsComputedInFloat) {
    // 0.42f times 100 is 41.99999869 in double, which would show 41.
    Make();
    Tick();
    ReachState(UISTATE_RUNNING_INSTALL_PROGRESS);
    ui::Label* text = controller->GetScreen("install")->FindLabel("install_progress_text");
    ASSERT_NE(text, nullptr);
    struct Case {
        ProgressZone zone;
        float fraction;
        const char* expected;
    };
    // ZONE_UPDATEAGENT runs from 0.35 to 0.60, so 0.28 of it gives 0.35 + 0.07 = 0.42. The percent
    // is cut off, not rounded: ZONE_DONE at 0.98 is 0.999 and shows 99. The cases rise from one to
    // the next because they share a bar that does not go back.
    const Case cases[] = {
        {ZONE_VERSIONCHECK, 0.0f, "Installing Halcyra... (0%)"},
        {ZONE_UPDATEAGENT, 0.28f, "Installing Halcyra... (42%)"},
        {ZONE_EXTRACTCLIENT, 0.0f, "Installing Halcyra... (60%)"},
        {ZONE_DONE, 0.98f, "Installing Halcyra... (99%)"},
        {ZONE_DONE, 1.0f, "Installing Halcyra... (100%)"},
    };
    for (const Case& c : cases) {
        controller->SetProgress(c.zone, c.fraction);
        Tick(1, 1);
        EXPECT_EQ(text->text, c.expected) << c.fraction;
    }
}

// Within a run the bar never moves back, whatever the steps report (an
// install stage counted from 0 again, a wild or missing fraction); a step
// fills its zone and no more, and the tick that ends the run shows the
// last step full. Each whole percent shown is logged once.
TEST_F(GuiControllerTest, TheBarNeverMovesBackAndTheLastStepEndsFull) {
    Make();
    Tick();
    ReachState(UISTATE_RUNNING_INSTALL_PROGRESS);
    ui::Progress* bar = controller->GetScreen("install")->FindProgress("install_progress");
    ui::Label* text = controller->GetScreen("install")->FindLabel("install_progress_text");
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(text, nullptr);
    // `shown` is the highest position reached so far, not that of the step itself.
    // ZONE_UPDATECLIENT runs from 0.65 to 0.95, so 0.733 gives 0.8699, and the later 0.24, which
    // would be 0.722, leaves the bar alone. 1e30 is cut to the end of the zone, 0.95, and a
    // fraction that is not a number changes nothing.
    const struct Step {
        ProgressZone zone;
        float fraction;
        float shown;
    } steps[] = {
        {ZONE_DOWNLOADSETUP, 0.5f, 0.15f},   {ZONE_DOWNLOADSETUP, 0.0f, 0.15f},  // fetched again
        {ZONE_EXTRACTAGENT, 0.0f, 0.30f},    {ZONE_UPDATECLIENT, 0.733f, 0.8699f},
        {ZONE_UPDATECLIENT, 0.24f, 0.8699f}, {ZONE_UPDATECLIENT, 0.733f, 0.8699f},  // 87, 72, 87
        {ZONE_UPDATECLIENT, 1e30f, 0.95f},   {ZONE_UPDATECLIENT, std::nanf(""), 0.95f},
        {ZONE_VERSIONCHECK, 0.0f, 0.95f},    {ZONE_DONE, 0.0f, 0.95f},
    };
    float before = 0.0f;
    for (const Step& s : steps) {
        controller->SetProgress(s.zone, s.fraction);
        Tick(1, 1);
        EXPECT_NEAR(bar->percent, s.shown, 1e-3) << GetProgressZoneName(s.zone) << " " << s.fraction;
        EXPECT_GE(bar->percent, before);
        before = static_cast<float>(bar->percent);
    }
    // The launch confirmed: the run's last step, then its end in one tick.
    controller->SetProgress(ZONE_DONE, 1.0f);
    // Both calls come before a single tick, so that tick has to refresh the widgets as well as
    // enter the shutdown state; otherwise the bar would stay at 95%.
    controller->SetDone();
    Tick(1, 1);
    EXPECT_EQ(controller->uiState(), UISTATE_SHUTDOWN);
    EXPECT_DOUBLE_EQ(bar->percent, 1.0);
    EXPECT_EQ(text->text, "Installing Halcyra... (100%)");
}

// A copy restarted into: its bar starts where the copy before left it
// and goes on from there, never below; a start beyond the bar is full.
TEST_F(GuiControllerTest, TheBarStartsWhereTheCopyBeforeLeftIt) {
    Make();
    // Given before the first tick, so the bar is already at 0.3 when its screen first appears.
    controller->StartProgressAt(0.3f);
    Tick();
    ui::Progress* bar = controller->GetScreen("bootstrap")->FindProgress("bootstrap_progress");
    ASSERT_NE(bar, nullptr);
    EXPECT_NEAR(bar->percent, 0.3, 1e-6);
    // The first entry names the tuple type, and the list takes its element type from it. The start
    // of ZONE_EXTRACTAGENT is exactly 0.3, so the bar first moves at half of that zone, 0.325.
    for (const auto& [zone, fraction, shown] : {std::tuple<ProgressZone, float, float>{ZONE_VERSIONCHECK, 0.0f, 0.3f},
                                                {ZONE_EXTRACTAGENT, 0.0f, 0.3f},
                                                {ZONE_EXTRACTAGENT, 0.5f, 0.325f}}) {
        controller->SetProgress(zone, fraction);
        Tick(1, 1);
        EXPECT_NEAR(bar->percent, shown, 1e-6) << GetProgressZoneName(zone) << " " << fraction;
    }
    controller->StartProgressAt(0.1f);  // never back
    EXPECT_NEAR(controller->GetProgress(), 0.325f, 1e-6);
    // Anything beyond the end of the bar is cut to 1.
    controller->StartProgressAt(7.0f);
    EXPECT_FLOAT_EQ(controller->GetProgress(), 1.0f);
}

// A package that failed its check is downloaded again: the status line
// says so (a silent server, a busy agent and a quit still come first) until
// the new download has come, and the bar goes back to the download's start
// once, so that it moves with the new download instead of standing where
// the failed one left it; otherwise it still never moves back.
TEST_F(GuiControllerTest, ADownloadBegunAgainSaysSoAndItsBarMovesWithIt) {
    Make();
    // ZONE_DOWNLOADSETUP runs from 0.05 to 0.25. When the check fails the bar drops from 0.30 to
    // 0.05, and half of the new download puts it at 0.05 + 0.5 * 0.20 = 0.15. The quarter reported
    // after that would be 0.10, so the bar stays: the drop is allowed once for a repeated
    // download, not for each report.
    const struct Step {
        const char* what;
        ProgressZone zone;
        float fraction;
        int again;    // -1: no change, else SetDownloadingAgain
        bool silent;  // SetWaitingForServer
        float shown;
        const char* status;
    } steps[] = {
        {"the download", ZONE_DOWNLOADSETUP, 1.0f, -1, false, 0.25f, "Downloading new files"},
        {"its check", ZONE_EXTRACTAGENT, 0.0f, -1, false, 0.30f, "Updating Halcyra Agent"},
        {"the check failed", ZONE_EXTRACTAGENT, 0.0f, 1, false, 0.05f, "The download was damaged; downloading it again"},
        {"the new download", ZONE_DOWNLOADSETUP, 0.5f, -1, false, 0.15f, "The download was damaged; downloading it again"},
        {"its server is silent", ZONE_DOWNLOADSETUP, 0.5f, -1, true, 0.15f, "Waiting for the download server"},
        {"a step reported again", ZONE_DOWNLOADSETUP, 0.25f, -1, false, 0.15f, "The download was damaged; downloading it again"},
        {"it came", ZONE_DOWNLOADSETUP, 1.0f, 0, false, 0.25f, "Downloading new files"},
        {"its check", ZONE_EXTRACTAGENT, 0.5f, -1, false, 0.325f, "Updating Halcyra Agent"},
        {"cleared twice", ZONE_EXTRACTAGENT, 0.5f, 0, false, 0.325f, "Updating Halcyra Agent"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The progress is set before the flag, so in the failed-check step the bar is moved back
        // after the extraction zone was reported, as in a real run.
        controller->SetProgress(s.zone, s.fraction);
        controller->SetWaitingForServer(s.silent);
        if (s.again >= 0) controller->SetDownloadingAgain(s.again == 1);
        controller->UpdateStatusText();
        EXPECT_NEAR(controller->GetProgress(), s.shown, 1e-6);
        EXPECT_EQ(controller->statusText(), s.status);
    }
}

TEST_F(GuiControllerTest, StatusTextFollowsQuitBusyAgentSilentServerAndZone) {
    Make();
    struct Case {
        ProgressZone zone;
        const char* expected;
    };
    // The order of the rows matters for the last one: an unknown zone keeps the text that is
    // there, which ZONE_DONE has just set.
    const Case cases[] = {
        {ZONE_VERSIONCHECK, "Starting Halcyra"},         {ZONE_DOWNLOADSETUP, "Downloading new files"},
        {ZONE_EXTRACTSETUP, "Downloading new files"},    {ZONE_EXTRACTAGENT, "Updating Halcyra Agent"},
        {ZONE_UPDATEAGENT, "Updating Halcyra Agent"},    {ZONE_EXTRACTCLIENT, "Updating Halcyra"},
        {ZONE_UPDATECLIENT, "Updating Halcyra"},         {ZONE_DONE, "Starting Halcyra"},
        {static_cast<ProgressZone>(42), "Starting Halcyra"},  // unchanged
    };
    EXPECT_EQ(controller->statusText(), "Initializing");
    for (const Case& c : cases) {
        controller->SetProgress(c.zone, 0);
        controller->UpdateStatusText();
        EXPECT_EQ(controller->statusText(), c.expected) << c.zone;
    }
    // From here on the reasons pile up, and the text shows which one wins: a quit before a busy
    // agent, a busy agent before a silent server, and that before the text of the zone.
    controller->SetProgress(ZONE_EXTRACTAGENT, 0.5f);
    controller->SetWaitingForServer(true);
    controller->UpdateStatusText();
    EXPECT_EQ(controller->statusText(), "Waiting for the download server");
    controller->SetWaitingForServer(false);
    controller->UpdateStatusText();
    EXPECT_EQ(controller->statusText(), "Updating Halcyra Agent");
    controller->SetWaitingForServer(true);
    // The silent server is still set, so this shows that the agent's text comes first.
    controller->SetWaitingForAgent(true);
    controller->UpdateStatusText();
    EXPECT_EQ(controller->statusText(), "Waiting. Another update is in progress");
    controller->RequestQuit();
    controller->UpdateStatusText();
    EXPECT_EQ(controller->statusText(), "Cleaning up");
}

TEST_F(GuiControllerTest, BootstrapLineCyclesItsDots) {
    Make();
    // The clock is put at 0 before the first tick, so that the number of dots follows from `at`
    // alone: 1500 gives three dots, and 2000 gives 4 % 4 = 0, the start of the next round.
    now = 0;
    controller->Process();
    ui::Label* text = controller->GetScreen("bootstrap")->FindLabel("bootstrap_text");
    for (uint32_t at : {0u, 500u, 1000u, 1500u, 2000u}) {
        now = at;
        controller->UpdateWidgets();
        EXPECT_EQ(text->text, std::string("Starting Halcyra") + std::string(at / 500 % 4, '.')) << at;
    }
}

TEST_F(GuiControllerTest, NoticesHighlightAndDisableThenClear) {
    Make();
    Tick();
    // Notice 801 is about space, so it highlights the space line and leaves the location as it
    // was.
    controller->UpdateInstallForm(Form(801));
    ui::Status* space = Splash()->FindStatus("hcy_install_space");
    ui::Status* location = Splash()->FindStatus("hcy_install_location");
    ui::Label* notice = Splash()->FindLabel("install_form_error");
    ui::Button* install = Splash()->FindButton("install_button");
    EXPECT_TRUE(space->alt);
    EXPECT_FALSE(location->alt);
    EXPECT_TRUE(notice->visible);
    EXPECT_EQ(notice->text, "Insufficient disk space");
    EXPECT_EQ(install->state, ui::Button::kDisabled);
    // Sizes are shown in decimal units: 1536000000 bytes are 1.536 GB, rounded to 1.54.
    EXPECT_EQ(space->text, "1.54 GB Required, 250 GB Available");
    EXPECT_EQ(location->text, "/home/player/Games");

    controller->UpdateInstallForm(Form(0));
    EXPECT_FALSE(space->alt);
    EXPECT_FALSE(location->alt);
    EXPECT_FALSE(notice->visible);
    EXPECT_EQ(install->state, ui::Button::kUp);

    struct Case {
        int32_t code;
        bool locationAlt;
        const char* text;
    };
    // The first three codes concern the folder and highlight the location. 999 is a code without a
    // text of its own: nothing is shown or highlighted, but the button is disabled all the same,
    // so an unknown notice cannot be installed past.
    const Case cases[] = {{800, true, "Invalid installation folder"}, {806, true, "Invalid installation folder"},
                          {808, true, "Invalid folder name"}, {999, false, nullptr}};
    for (const Case& c : cases) {
        // Clears the marks of the case before, so that a highlight seen below comes from this
        // code.
        controller->UpdateInstallForm(Form(0));
        controller->UpdateInstallForm(Form(c.code));
        EXPECT_EQ(location->alt, c.locationAlt) << c.code;
        EXPECT_EQ(notice->visible, c.text != nullptr) << c.code;
        if (c.text != nullptr) {
            EXPECT_EQ(notice->text, c.text) << c.code;
        }
        EXPECT_EQ(install->state, ui::Button::kDisabled) << c.code;
    }
}

TEST_F(GuiControllerTest, FormWithAFolderNameRequestsTheLandingScreen) {
    Make();
    Tick();
    // A form without a folder name is not ready to be shown, so three ticks later the bootstrap
    // screen is still there.
    controller->UpdateInstallForm(Form(0, ""));
    Tick(3);
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_BOOTSTRAP);
    controller->UpdateInstallForm(Form(0));
    Tick();
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(controller->activeScreenName(), "splash");
}

TEST_F(GuiControllerTest, InterstitialHoldsTheLatestFormUntilContinue) {
    answers.interstitial = true;
    Make();
    Tick();
    InstallFormInfo first = Form(801), second = Form(0), third = Form(808);
    second.locationText = "/second";
    third.locationText = "/third";
    controller->UpdateInstallForm(first);
    // Replaces the form that is being held; the first one never reaches the splash screen.
    controller->UpdateInstallForm(second);
    Tick();
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_INTERSTITIAL);
    // Still empty: the form waits for the button and is not applied behind the interstitial.
    EXPECT_EQ(Splash()->FindStatus("hcy_install_location")->text, "");
    // The click fills in the splash screen at once, while the change of state waits for the tick.
    // That way the landing screen never appears with empty fields.
    controller->GetScreen("interstitial")->FindButton("continue_button")->Click();
    EXPECT_EQ(Splash()->FindStatus("hcy_install_location")->text, "/second");
    Tick();
    EXPECT_EQ(controller->uiState(), UISTATE_RUNNING_INSTALL_INIT);
    // Once the user has continued, nothing is held any more and a new form goes straight to the
    // widgets.
    controller->UpdateInstallForm(third);
    EXPECT_EQ(Splash()->FindStatus("hcy_install_location")->text, "/third");
}

TEST_F(GuiControllerTest, EnterInstallsOnlyWithAnEnabledButton) {
    Make();
    Tick();
    // The notice disables the install button, and Enter has to respect that.
    controller->UpdateInstallForm(Form(801));
    Tick();
    ASSERT_EQ(controller->activeScreenName(), "splash");
    controller->OnKeyDown();
    EXPECT_TRUE(bootstrap->calls.empty());
    controller->UpdateInstallForm(Form(0));
    controller->OnKeyDown();
    // The shortcut choice goes to the bootstrap before the confirmation, so that it is known when
    // the install begins.
    EXPECT_EQ(bootstrap->calls, (std::vector<std::string>{"SetCreateShortcuts false", "ConfirmInstall"}));
    // The button itself answers the same way.
    ui::Button* install = Splash()->FindButton("install_button");
    // One pixel inside the button's corner; press and release together make the click, which adds
    // the same number of calls as Enter did, 2 + 2 = 4.
    Splash()->MouseDown(install->x + 1, install->y + 1);
    Splash()->MouseUp(install->x + 1, install->y + 1);
    EXPECT_EQ(bootstrap->calls.size(), 4u);
}

TEST_F(GuiControllerTest, EnterClosesTheErrorScreen) {
    Make();
    controller->SetError("VDXHLCBTS00000003", "x");
    Tick();
    controller->OnKeyDown();
    EXPECT_EQ(controller->closes, 1);
}

TEST_F(GuiControllerTest, SplashWidgetsFollowPersonalityModeAndLanguage) {
    struct Case {
        bool platformApp;
        bool setupMode;
        const char* locale;
        bool logo, header, gameSpace, uninstall;
    };
    // The logo and the header exclude each other, and `platformApp` decides between them. The note
    // on the game's space needs setup mode and a personality that is not the platform app. The
    // uninstall instructions appear for koKR alone among these cases.
    const Case cases[] = {
        {false, true, "enUS", true, false, true, false},
        {true, true, "enUS", false, true, false, false},
        {false, false, "enUS", true, false, false, false},
        {false, true, "koKR", true, false, true, true},
    };
    for (const Case& c : cases) {
        answers.platformApp = c.platformApp;
        bootstrap->setupMode = c.setupMode;
        SetLocalizationLocale(c.locale);
        Make();
        // Shows the screen directly, without a form or a tick, so what is checked is how the
        // screen is set up and not what a form changed.
        controller->SetActiveScreen("splash");
        ui::Screen* s = Splash();
        EXPECT_EQ(s->FindImage("install_logo")->visible, c.logo) << c.locale << c.platformApp;
        EXPECT_EQ(s->FindLabel("install_header")->visible, c.header);
        EXPECT_EQ(s->FindLabel("game_required_space_description")->visible, c.gameSpace);
        EXPECT_EQ(s->FindLabel("uninstall_instructions_description")->visible, c.uninstall);
        EXPECT_FALSE(s->FindCheckbox("hcy_shortcut_checkbox")->visible);
        EXPECT_FALSE(s->FindCheckbox("hcy_shortcut_checkbox")->checked);
        EXPECT_FALSE(s->FindButton("win_close_button")->visible);
    }
}

TEST_F(GuiControllerTest, PostedTasksRunInOrderWithNoLockHeld) {
    Make();
    std::vector<int> order;
    controller->PostTask([&] {
        order.push_back(1);
        // The worker must get the lock while a task runs.
        auto worker = std::async(std::launch::async, [&] { controller->SetProgress(ZONE_DONE, 0.5f); });
        EXPECT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A task posted by a running task waits for the next tick, so a task that posts itself
        // again cannot keep one tick going forever. Hence 1 and 2 after the first tick, and 3
        // after the second.
        controller->PostTask([&] { order.push_back(3); });
    });
    // An empty task must be dropped; calling an empty std::function would throw.
    controller->PostTask(nullptr);
    controller->PostTask([&] { order.push_back(2); });
    Tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    Tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The progress set by the worker from inside the first task has arrived: 0.95 + 0.5 * 0.05 =
    // 0.975.
    EXPECT_FLOAT_EQ(controller->progress(), 0.975f);
}

// Holds the controller lock on another thread: the disk-space query runs
// inside the form application, which holds the lock throughout.
class BlockingBootstrap : public ScriptedBootstrap {
public:
    int64_t GetAvailableDiskSpace(const std::string&) override {
        // Tells the test that the query has begun, then blocks until the test lets go. Both
        // promises serve a single call; a second one would throw.
        entered.set_value();
        release.get_future().wait();
        return 0;
    }
    std::promise<void> entered, release;
};

TEST_F(GuiControllerTest, WidgetRefreshNeverWaitsForTheLock) {
    auto blocking = std::make_shared<BlockingBootstrap>();
    // Exchanged before Make, which hands the bootstrap to the controller.
    bootstrap = blocking;
    Make();
    Tick();
    int before = controller->repaints;
    std::thread holder([&] { controller->ApplyInstallForm(Form(0)); });
    // From here on the other thread is known to be inside the form application, and so to hold the
    // lock.
    blocking->entered.get_future().wait();
    // Were this to wait for the lock, the test would hang, since the release comes after it on
    // this same thread.
    controller->UpdateWidgets();  // returns at once, skipping the refresh
    EXPECT_EQ(controller->repaints, before);
    blocking->release.set_value();
    holder.join();
    // With the lock free again, the same call does refresh, once.
    controller->UpdateWidgets();
    EXPECT_EQ(controller->repaints, before + 1);
}

TEST_F(GuiControllerTest, ChangeFolderAsksTheChooserAndForwardsTheAnswer) {
    Make();
    Tick();
    controller->UpdateInstallForm(Form(0));
    Tick();
    // `chosenFolder` is still empty, which stands for a cancelled chooser: it was asked, but
    // nothing may reach the bootstrap.
    controller->OnChangeInstallFolder();  // cancelled
    EXPECT_TRUE(bootstrap->calls.empty());
    controller->chosenFolder = "/mnt/games";
    Splash()->FindLink("change_link")->onClick(*Splash()->FindLink("change_link"));
    EXPECT_EQ(controller->chooserAsked,
              (std::vector<std::string>{"/home/player/Games|Cardhaven", "/home/player/Games|Cardhaven"}));
    // The chooser names the parent folder, and the form's folder name is put below it:
    // "/mnt/games" and "Cardhaven".
    EXPECT_EQ(bootstrap->calls, std::vector<std::string>{"SetInstallLocation /mnt/games/Cardhaven"});
}

TEST_F(GuiControllerTest, ErrorScreenKeepsTheFirstMessageOfACodeAndReportsTheClick) {
    bootstrap->locale = "deDE";
    Make();
    controller->SetError("VDXHLCBTS00000004", "first");
    Tick();
    // The same code again changes nothing on the screen. A different code, further down, does
    // replace the text.
    controller->SetError("VDXHLCBTS00000004", "second");
    Tick();
    ui::Screen* error = controller->GetScreen("error");
    EXPECT_EQ(error->FindLabel("error_text")->text, "first");
    ui::Link* link = error->FindLink("error_link");
    // The address is built from the bootstrap's locale and the error code, so the locale is set
    // before the controller is made.
    EXPECT_EQ(link->url, "http://redirect.halcyra.net/App/deDE/setup/error/VDXHLCBTS00000004");
    error->MouseDown(link->x + 1, link->y + 1);
    error->MouseUp(link->x + 1, link->y + 1);
    EXPECT_EQ(opened, std::vector<std::string>{link->url});
    // Recorded with 1, the click, as against the 0 that is recorded when an error is shown.
    EXPECT_EQ(reporter->lines.back(), "error 1 VDXHLCBTS00000004");
    controller->SetError("VDXHLCBTS00000005", "third");
    Tick();
    EXPECT_EQ(error->FindLabel("error_text")->text, "third");
}

TEST_F(GuiControllerTest, LearnMoreOpensTheLocalisedAddressWithACheckedLocale) {
    // The locale becomes a part of the address's path. "../x" does not have the form of a locale,
    // so enUS takes its place.
    for (const char* locale : {"frFR", "../x"}) {
        bootstrap->locale = locale;
        Make();
        controller->OnLearnMore();
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"https://redirect.halcyra.net/App/frFR/setup/app",
                                                "https://redirect.halcyra.net/App/enUS/setup/app"}));
}

TEST_F(GuiControllerTest, LayoutActionsBindToTheirWidgetTypes) {
    Make();
    ui::Screen* error = controller->GetScreen("error");
    ui::Button* close = error->FindButton("close_button");
    ASSERT_NE(close, nullptr);
    ASSERT_TRUE(close->onClick);
    close->Click();
    EXPECT_EQ(controller->closes, 1);
    // The drag handler belongs to the frame, which has to be the first layer of the screen;
    // another type there makes the cast null.
    auto* frame = dynamic_cast<ui::Frame*>(error->layers().front().get());
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->onDrag);
    frame->onDrag(1, 2);
    EXPECT_EQ(controller->drags, 1);
    ASSERT_TRUE(error->FindButton("win_minimize_button")->onClick);
    error->FindButton("win_minimize_button")->Click();
    EXPECT_EQ(controller->minimizes, 1);
}

TEST_F(GuiControllerTest, LayoutKeysResolveThroughPersonalityAndTable) {
    // Set before Make, so that the layouts are loaded with the German texts.
    SetLocalizationLocale("deDE");
    Make();
    ui::Screen* splash = Splash();
    EXPECT_EQ(splash->FindButton("install_button")->text, "Starten");
    EXPECT_EQ(splash->FindLabel("game_required_space_description")->text,
              "*Für Cardhaven wird zusätzlicher Speicherplatz benötigt");
    EXPECT_EQ(splash->FindLink("eula_link")->url, "https://www.halcyra.net/");
    // A key that nothing resolves comes back as it was written, braces included, so a missing text
    // shows up on the screen. A string without braces passes through unchanged.
    EXPECT_EQ(ui::ResolveText("{}"), "{}");
    EXPECT_EQ(ui::ResolveText("{Nope}"), "{Nope}");
    EXPECT_EQ(ui::ResolveAsset("{WindowBackground}"), "cv_background.png");
    EXPECT_EQ(ui::ResolveAsset("plain.png"), "plain.png");
}

}  // namespace
}  // namespace Bootstrapper
