/*
 * Runs the whole application shell against a fake window, a fake clock and a scripted worker. The
 * shell's loop calls WaitEvent; there the test's script runs first and plays both the user, by
 * queueing events, and the worker, by marking the bootstrap as finished. If no event is queued,
 * the clock jumps ahead by the timeout, so seconds of shell time cost almost no real time. Run
 * returns once the worker has ended and the controller is done or was asked to quit, so each
 * script must bring both about. The last tests start a real chooser process, and a table test
 * covers joining install paths.
 */
#include "ui/shell/app_shell.h"

#include "platform/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_test_support.h"
#include "ui/localization/localization_table.h"
#include "ui/shell/install_location.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <functional>

namespace Bootstrapper {
namespace {

using testing::PersonalityAnswers;
using testing::ScopedPersonality;
using testing::ScriptedBootstrap;

// A window on a fake clock: each wait without a scripted event lets the
// time pass, so the shell's timer runs in no real time.
class FakeWindow : public ui::Window {
public:
    // The clock belongs to the fixture and is shared with the shell, which reads the same
    // variable; it must outlive the window.
    explicit FakeWindow(uint32_t* now) : m_now(now) {}

    void SetTitle(const std::string& text) override { title = text; }
    ui::WindowFrame GetFrame() override { return frame; }
    // Keeps the history as well as the last frame, because tests ask for the first resize and for
    // the final drag position.
    void SetFrame(const ui::WindowFrame& next) override {
        frame = next;
        frames.push_back(next);
    }
    ui::WindowFrame ScreenFrame() override { return ui::WindowFrame{0, 0, 1024, 768}; }
    // The time is noted for the first showing only. A test that sets shows back to 0 starts that
    // count afresh. Showing also ends the minimized state, which is why Restore can simply call
    // this.
    void Show() override {
        if (shows == 0) firstShownAt = *m_now;
        shown = true;
        minimized = false;
        ++shows;
    }
    void Hide() override {
        shown = false;
        ++hides;
    }
    // Minimizing leaves shown set, so a test can tell a minimized window from a hidden one.
    bool IsVisible() override { return shown && !minimized; }
    bool IsMinimized() override { return minimized; }
    void Minimize() override { minimized = true; }
    void Restore() override { Show(); }
    void PointerPosition(int* x, int* y) override {
        *x = pointerX;
        *y = pointerY;
    }
    // Counts the request without calling the paint function, so these tests check when the shell
    // draws, not what.
    void Present(const std::function<void(ui::Canvas&, const ui::Box&)>&) override { ++presents; }
    // A queued event is handed out without moving the clock, so a burst arrives at one instant.
    // Otherwise the wait counts as a timeout and the full time passes at once.
    bool WaitEvent(ui::WindowEvent* event, uint32_t timeoutMs) override {
        // Runs before the queue is looked at, so an event the script sends can be returned by this
        // same call.
        if (script) script(*m_now);
        if (!events.empty()) {
            *event = events.front();
            events.pop_front();
            return true;
        }
        *m_now += timeoutMs == 0 ? 1 : timeoutMs;
        // Real time passes too, a little, for the folder chooser's process.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Ends a run that would loop forever, after 40,000 seconds of fake time. The failure does
        // not stop the test, so the loop can still be wound down by onStuck; the flag keeps it
        // from being reported at each later wait.
        if (*m_now > 40000000 && !stuck) {
            stuck = true;
            ADD_FAILURE() << "the shell did not end";
            if (onStuck) onStuck();
        }
        return false;
    }
    // Queues at the back, so a press and a release sent together arrive in that order. The
    // position is in window coordinates with y growing upwards.
    void Send(ui::WindowEvent::Type type, float x = 0, float y = 0) {
        ui::WindowEvent e;
        e.type = type;
        e.x = x;
        e.y = y;
        events.push_back(e);
    }

    std::function<void(uint32_t now)> script;
    std::function<void()> onStuck;
    bool stuck = false;
    std::deque<ui::WindowEvent> events;
    std::string title;
    // Centred on the fake screen: (1024 - 640) / 2 = 192 and (768 - 400) / 2 = 184.
    ui::WindowFrame frame{192, 184, 640, 400};
    std::vector<ui::WindowFrame> frames;
    bool shown = false, minimized = false;
    int shows = 0, hides = 0, presents = 0, pointerX = 0, pointerY = 0;
    uint32_t firstShownAt = 0;

private:
    uint32_t* m_now;
};

// The order of the members matters: the answers come before the personality that points to them,
// and the bootstrap, the clock and the window come before the shell built on them. Destruction
// runs the other way, so the shell goes first.
class AppShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::UseSourceResources();
        SetLocalizationLocale("enUS");
        // Clears the script first, so that it cannot interfere again, then reports the worker as
        // finished and asks to quit, the two things Run waits for. It expects the controller to
        // exist by then.
        window.onStuck = [this] {
            window.script = nullptr;
            bootstrap->exitReady = true;
            bootstrap->running = false;
            shell->controller()->RequestQuit();
        };
    }
    // Removes the override that the chooser tests install; the setting would otherwise reach later
    // tests.
    void TearDown() override { Platform::SetSettingOverride({}); }

    // The bootstrap is copied when this is called, not when the shell asks for it. A test that
    // replaces the bootstrap must build a new shell afterwards, or the shell keeps the old one.
    GuiController::BootstrapFactory Factory() {
        auto b = bootstrap;
        return [b](UiController*) { return b; };
    }
    // Lets the worker finish once `at` has passed.
    void FinishAt(uint32_t at, std::function<void(uint32_t)> more = nullptr) {
        // Replaces any earlier script. The extra step runs first on each wait, also on the one
        // that finishes. After the deadline the same end is reported again on each wait, until Run
        // returns. The extra step may refer to locals of the test, since Run ends before they do.
        window.script = [this, at, more](uint32_t t) {
            if (more) more(t);
            if (t >= at) {
                bootstrap->exitReady = true;
                bootstrap->running = false;
                // The controller can still be null on an early wait.
                if (shell->controller() != nullptr) shell->controller()->SetDone();
            }
        };
    }

    PersonalityAnswers answers;
    ScopedPersonality personality{&answers};
    std::shared_ptr<ScriptedBootstrap> bootstrap = std::make_shared<ScriptedBootstrap>();
    uint32_t now = 1000;
    FakeWindow window{&now};
    // Reads the clock by reference through the fixture, so the shell sees each jump that WaitEvent
    // makes.
    std::unique_ptr<AppShell> shell = std::make_unique<AppShell>(&window, Factory(), [this] { return now; });
};

TEST_F(AppShellTest, RunsTheTimerUntilTheWorkerEndsAndTitlesTheWindow) {
    FinishAt(5000);
    EXPECT_EQ(shell->Run(), 0);
    EXPECT_EQ(bootstrap->starts, 1);
    EXPECT_EQ(window.title, "Cardhaven Setup");
    EXPECT_TRUE(window.shown);
    EXPECT_GT(window.presents, 5);
    EXPECT_GE(now, 5000u);
    // The shell may need a few ticks to notice the end, but no more than three.
    EXPECT_LT(now, 5000u + 3 * AppShell::kTickMs);
    ASSERT_EQ(shell->menu().size(), 5u);
    EXPECT_EQ(shell->menu().back().title, "Quit Halcyra Setup");
}

TEST_F(AppShellTest, SetupShowsItsFirstScreenBeforeTheTimerFirstRuns) {
    const uint32_t start = now;
    FinishAt(start + 2000);
    shell->Run();
    ASSERT_GE(window.shows, 1);
    // The clock moves only in waits, so a first showing less than one tick after the start means
    // that no full timer wait came before it.
    EXPECT_LT(window.firstShownAt - start, AppShell::kTickMs) << "the first screen waited for the timer";
}

TEST_F(AppShellTest, EventsThatArriveTogetherAreDrawnOnce) {
    int before = -1, after = -1;
    FinishAt(6000, [&](uint32_t t) {
        if (t >= 2000 && before < 0) {
            before = window.presents;
            // All five are queued in one script call, so the shell finds them waiting together. It
            // should empty the queue before drawing; one drawing for each event would add five.
            for (int i = 0; i < 5; ++i) window.Send(ui::WindowEvent::kExpose);
        } else if (before >= 0 && after < 0 && window.events.empty()) {
            // Called again once the burst is handled and drawn.
            if (window.presents != before) after = window.presents;
        }
    });
    shell->Run();
    ASSERT_GE(before, 0);
    EXPECT_EQ(after - before, 1) << "five exposures in one burst";
}

TEST_F(AppShellTest, ThePersonalityIsMadeBeforeTheWorkerStarts) {
    // The worker reads the personality without a lock from its first step
    // on, so the shell makes it first (for the window's title).
    struct CountingFactory : PersonalityFactory {
        CountingFactory(const PersonalityAnswers* a, int* n) : answers(a), made(n) {}
        std::unique_ptr<Personality> Create() override {
            ++*made;
            return std::make_unique<testing::TestPersonality>(answers);
        }
        const PersonalityAnswers* answers;
        int* made;
    };
    int made = 0, madeAtStart = -1;
    // Takes the place of the fixture's factory, so creations are counted while the answers stay
    // the same.
    SetPersonalityFactory(std::make_unique<CountingFactory>(&answers, &made));
    // Notes the count at the moment the worker starts; looking at the end alone would not show
    // which came first.
    bootstrap->onStart = [&] { madeAtStart = made; };
    FinishAt(2000);
    EXPECT_EQ(shell->Run(), 0);
    EXPECT_EQ(madeAtStart, 1);
    // Still one after the whole run: later users share the first personality.
    EXPECT_EQ(made, 1);
}

// The quit key arrives at 2000, but the worker goes on until 9000. The shell must pass the request
// to it and keep looping until it has ended.
TEST_F(AppShellTest, QuitWhileTheWorkerRunsOnlyRequestsIt) {
    bool sent = false;
    FinishAt(9000, [&](uint32_t t) {
        if (t >= 2000 && !sent) {
            sent = true;
            window.Send(ui::WindowEvent::kKeyQuit);
        }
    });
    shell->Run();
    EXPECT_TRUE(sent);
    EXPECT_GE(now, 9000u);  // terminated only once the worker had finished
    EXPECT_GE(bootstrap->exitRequests, 1);
}

TEST_F(AppShellTest, TheMenuOpensFromTheMouseOrKeyboardAndItsQuitAsksToQuit) {
    // Each step runs once the events of the one before are handled.
    int step = 0;
    bool openAfterRightClick = false, openAfterDisabledItem = false, closedByEscape = false;
    // -1 marks a step that was never reached, so a script that stalls fails the checks below.
    int keyboardHighlight = -1, afterUp = -1;
    bool quitBeforeEnter = true, closedAfterQuit = false;
    // Asks the popup for the item's box at the time of the click, so the menu must be open when
    // this is called.
    auto centre = [&](int item, ui::WindowEvent::Type type) {
        const ui::Box box = shell->popup().ItemBox(static_cast<size_t>(item));
        window.Send(type, box.x + box.w / 2, box.y + box.h / 2);
    };
    // 60000 is only a way out if the steps stall; the check on the clock after the run shows that
    // Quit ended it.
    FinishAt(60000, [&](uint32_t t) {
        // Waiting for an empty queue gives the shell time to act on the events of the last step
        // before their effect is read.
        if (t < 2000 || !window.events.empty()) return;
        const MenuPopup& menu = shell->popup();
        switch (step++) {
            case 0: window.Send(ui::WindowEvent::kMenuRequest, 100, 300); break;
            case 1:
                openAfterRightClick = menu.IsOpen();
                centre(0, ui::WindowEvent::kMouseDown);  // "About": shown, but nothing on Linux
                centre(0, ui::WindowEvent::kMouseUp);
                break;
            case 2:
                openAfterDisabledItem = menu.IsOpen();
                window.Send(ui::WindowEvent::kKeyEscape);
                break;
            case 3:
                closedByEscape = !menu.IsOpen();
                window.Send(ui::WindowEvent::kKeyMenu);
                break;
            case 4:
                keyboardHighlight = menu.highlighted();
                // The highlight goes up from item 1, passes over item 0, which is disabled, and
                // comes round to item 4, the last of the five.
                window.Send(ui::WindowEvent::kKeyUp);  // wraps past the disabled ones to Quit
                break;
            case 5:
                afterUp = menu.highlighted();
                // Read before Enter is sent, to show that highlighting Quit does not yet ask for
                // it.
                quitBeforeEnter = shell->controller()->IsQuitRequested();
                window.Send(ui::WindowEvent::kKeyEnter);
                break;
            case 6:
                closedAfterQuit = !menu.IsOpen() && shell->controller()->IsQuitRequested();
                // The request alone does not end the run; the worker must be over as well. No
                // SetDone is needed here, as quitting was asked for.
                bootstrap->exitReady = true;
                bootstrap->running = false;
                break;
            default: break;
        }
    });
    shell->Run();
    EXPECT_TRUE(openAfterRightClick);
    EXPECT_TRUE(openAfterDisabledItem);
    EXPECT_TRUE(closedByEscape);
    EXPECT_EQ(keyboardHighlight, 1) << "the keyboard starts on Hide, the first enabled item";
    EXPECT_EQ(afterUp, 4);
    EXPECT_FALSE(quitBeforeEnter);
    EXPECT_TRUE(closedAfterQuit);
    EXPECT_LT(now, 60000u);
    EXPECT_FALSE(window.minimized);
}

TEST_F(AppShellTest, TheMenuTakesThePressesWhileOpenAndHideMinimizes) {
    int step = 0;
    bool closedByOutsidePress = false, minimized = false;
    FinishAt(60000, [&](uint32_t t) {
        if (t < 2000 || !window.events.empty()) return;
        const MenuPopup& menu = shell->popup();
        switch (step++) {
            // Near the right and bottom edges, where a menu hanging down from the pointer would
            // leave the window.
            case 0: window.Send(ui::WindowEvent::kMenuRequest, 600, 20); break;  // moved to fit
            case 1: {
                const ui::Box frame = menu.Frame();
                EXPECT_LE(frame.x + frame.w, 640);
                EXPECT_GE(frame.y, 0);
                window.Send(ui::WindowEvent::kMouseDown, 5, 5);  // outside: closes, the screen sees nothing
                break;
            }
            case 2: {
                closedByOutsidePress = !menu.IsOpen();
                window.Send(ui::WindowEvent::kMenuRequest, 100, 300);
                // The height of Hide's middle, counted down from the top of the menu at 300: the
                // padding, the whole first item, the separator below it and half of the second
                // item.
                const float y = 300 - MenuPopup::kPadding - 1.5f * MenuPopup::kItemHeight - MenuPopup::kSeparatorHeight;
                window.Send(ui::WindowEvent::kMouseMoved, 110, y);
                // No press precedes it: moving onto an item and letting go is enough to choose it,
                // as when a menu is opened and used in one drag.
                window.Send(ui::WindowEvent::kMouseUp, 110, y);
                break;
            }
            case 3:
                minimized = window.minimized && !menu.IsOpen();
                bootstrap->exitReady = true;
                bootstrap->running = false;
                // Nobody asked to quit in this test, so the run has to end as a finished one.
                shell->controller()->SetDone();
                break;
            default: break;
        }
    });
    shell->Run();
    EXPECT_TRUE(closedByOutsidePress);
    EXPECT_TRUE(minimized) << "Hide minimises the window";
    // The press outside the menu and the choice of Hide must both leave the quit flag alone.
    EXPECT_FALSE(shell->controller() != nullptr && shell->controller()->IsQuitRequested());
}

TEST_F(AppShellTest, CloseRequestAsksToQuit) {
    bool closed = false;
    FinishAt(60000, [&](uint32_t t) {
        if (t >= 2000 && !closed) {
            closed = true;
            window.Send(ui::WindowEvent::kCloseRequest);
        }
        // The worker gives way as soon as the request has reached the controller. If it never did,
        // the run would last until 60000 and the check below would fail.
        if (closed && shell->controller()->IsQuitRequested()) {
            bootstrap->exitReady = true;
            bootstrap->running = false;
        }
    });
    shell->Run();
    EXPECT_LT(now, 60000u);
}

// The exit status says how the run ended: 0 for a road that finished or a
// quit, 1 for a run that ended on the error screen.
TEST_F(AppShellTest, TheExitStatusSaysWhetherTheRunEndedOnAnError) {
    // An elevatedExit of -1 stands for a run without an elevated copy. Any other value is the
    // copy's own status and is passed on unchanged, 137 included. An error outranks the quit that
    // closes its screen, so that case gives 1.
    struct Case {
        const char* name;
        bool error;
        bool quit;
        int elevatedExit;
        int status;
    } cases[] = {
        {"the road finished", false, false, -1, 0},
        {"the user quit", false, true, -1, 0},
        {"the error screen, closed by the user", true, true, -1, 1},
        {"the elevated copy finished the road", false, false, 0, 0},
        {"the elevated copy ended on its error screen", false, false, 1, 1},
        {"the elevated copy was killed", false, false, 137, 137},
    };
    for (const Case& c : cases) {
        // Replaced before the shell, because Factory copies the pointer. The window and the clock
        // carry on from one case to the next, hence the times relative to start.
        bootstrap = std::make_shared<ScriptedBootstrap>();
        bootstrap->elevatedExit = c.elevatedExit;
        shell = std::make_unique<AppShell>(&window, Factory(), [this] { return now; });
        bool acted = false;
        const uint32_t start = now;
        window.script = [this, &c, &acted, start](uint32_t t) {
            if (t < start + 1000 || acted || shell->controller() == nullptr) return;
            acted = true;
            // Set before the worker is marked as ended, so the run is already on the error screen
            // by then. That screen stays until the user closes it, which is why the error case
            // also has quit set.
            if (c.error) shell->controller()->SetError("VDXHLCBTS0000004F", "damaged");
            bootstrap->exitReady = true;
            bootstrap->running = false;
            if (c.quit) {
                window.Send(ui::WindowEvent::kCloseRequest);
            } else {
                shell->controller()->SetDone();
            }
        };
        EXPECT_EQ(shell->Run(), c.status) << c.name;
        // The script refers to locals of this round and must not outlive them.
        window.script = nullptr;
    }
}

// Once the run restarts elevated, its window goes away while the elevated
// copy runs: a close request that still reaches it ends nothing, and the
// run ends as the elevated copy did. Refused, the window comes back on the
// error screen.
TEST_F(AppShellTest, WhileTheElevatedCopyRunsTheWindowIsHiddenAndTheRunEndsAsTheCopyDid) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "granted");
        // Both rounds share one window, so the counts and flags of the first are cleared before
        // the second.
        window.shown = false;
        window.stuck = false;
        window.shows = 0;
        window.hides = 0;
        bootstrap = std::make_shared<ScriptedBootstrap>();
        shell = std::make_unique<AppShell>(&window, Factory(), [this] { return now; });
        const uint32_t start = now;
        int step = 0;
        bool hiddenAfterTheClose = false;
        window.script = [&](uint32_t t) {
            GuiController* controller = shell->controller();
            if (controller == nullptr) return;
            if (step == 0 && t >= start + 1000) {
                ASSERT_TRUE(window.shown) << "the setup window shows first";
                // From here the shell is expected to hide the window and go to the invisible
                // state. The next step waits for the hide, so the close request surely arrives
                // behind it.
                controller->SetHold();  // the elevated restart begins
                step = 1;
            } else if (step == 1 && window.hides > 0) {
                window.Send(ui::WindowEvent::kCloseRequest);
                step = 2;
            } else if (step == 2 && t >= start + 10000) {
                // Looked at seconds after the close request, when a shell that obeyed it would
                // already have shown the window or ended.
                hiddenAfterTheClose = !window.shown && controller->uiState() == UISTATE_RUNNING_INVISIBLE;
                if (refused) {
                    controller->SetError("VDXHLCBTS00000023", "not granted");
                } else {
                    // Set before SetDone, so the status is there when the shell ends and reads it.
                    bootstrap->elevatedExit = 3;
                    controller->SetDone();
                }
                // In both rounds the worker is over now. Granted, the run ends by itself; refused,
                // it stays on the error screen until the next step closes it.
                bootstrap->exitReady = true;
                bootstrap->running = false;
                step = 3;
            } else if (step == 3 && refused && controller->uiState() == UISTATE_RUNNING_ERROR) {
                window.Send(ui::WindowEvent::kCloseRequest);
                step = 4;
            }
        };
        const int status = shell->Run();
        window.script = nullptr;
        EXPECT_EQ(window.hides, 1);
        EXPECT_TRUE(hiddenAfterTheClose) << "a close request behind the elevated copy ends nothing";
        if (refused) {
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(window.shown) << "the error is shown";
            // Once for the setup at the start and once for the error.
            EXPECT_EQ(window.shows, 2);
        } else {
            EXPECT_EQ(status, 3) << "the elevated copy's status";
            EXPECT_EQ(window.shows, 1) << "never shown again";
        }
    }
}

TEST_F(AppShellTest, ScreensResizeTheWindowAboutItsCentre) {
    // Set before Run, since the shell takes the present frame as the starting point of its first
    // resize: x becomes 300 - 240 / 2 = 180.
    window.frame = ui::WindowFrame{300, 100, 400, 200};
    FinishAt(2000);
    shell->Run();
    ASSERT_FALSE(window.frames.empty());
    // 640 x 400: grows by 240 x 200 about its centre, the top stopping at 0.
    EXPECT_EQ(window.frames.front().x, 180);
    EXPECT_EQ(window.frames.front().y, 0);
    EXPECT_EQ(window.frames.front().width, 640);
    EXPECT_EQ(window.frames.front().height, 400);
}

TEST_F(AppShellTest, DraggingFollowsThePointerAndStopsAtTheTop) {
    struct Case {
        int pointerX, pointerY;
        int x, y;
    };
    // The press is 100 from the left and 15 below the top, and that spot stays under the pointer:
    // 400 - 100 = 300 and 300 - 15 = 285. In the second case 5 - 15 = -10 is held at 0. Screen y
    // grows downwards, unlike the y of the events.
    const Case cases[] = {{400, 300, 300, 285}, {120, 5, 20, 0}};
    for (const Case& c : cases) {
        bootstrap = std::make_shared<ScriptedBootstrap>();
        shell = std::make_unique<AppShell>(&window, Factory(), [this] { return now; });
        bool pressed = false;
        const uint32_t start = now;
        FinishAt(start + 3000, [&](uint32_t t) {
            if (t >= start + 1000 && !pressed) {
                pressed = true;
                window.pointerX = c.pointerX;
                window.pointerY = c.pointerY;
                window.Send(ui::WindowEvent::kMouseDown, 100, 385);  // the drag band, 15 below the top
                // The event's own position does not decide the result; the window follows the
                // pointer's place on the screen, which does not shift with the window as it moves.
                window.Send(ui::WindowEvent::kMouseDragged, 110, 380);
                window.Send(ui::WindowEvent::kMouseUp, 110, 380);
            }
        });
        // Drops the frames of the round before. The first resize of this run may still be
        // recorded, so the checks look at the last frame.
        window.frames.clear();
        shell->Run();
        ASSERT_FALSE(window.frames.empty());
        EXPECT_EQ(window.frames.back().x, c.x) << c.pointerX;
        EXPECT_EQ(window.frames.back().y, c.y) << c.pointerY;
    }
}

TEST(InstallLocationTest, JoinsWithOneSeparatorAndRefusesWhatWouldBeCut) {
    struct Case {
        std::string chosen, folder;
        bool ok;
        std::string joined;
    };
    // The limit lies at 1024 bytes: a slash, 1013 letters, the separator and the 9 of "Cardhaven"
    // make exactly 1024 and pass; one letter more is refused. An empty folder name adds no
    // separator, and a trailing slash is not doubled.
    const Case cases[] = {
        {"/mnt/games", "Cardhaven", true, "/mnt/games/Cardhaven"},
        {"/mnt/games/", "Cardhaven", true, "/mnt/games/Cardhaven"},
        {"/", "Cardhaven", true, "/Cardhaven"},
        {"/mnt", "", true, "/mnt"},
        {"/" + std::string(1013, 'a'), "Cardhaven", true, "/" + std::string(1013, 'a') + "/Cardhaven"},
        {"/" + std::string(1014, 'a'), "Cardhaven", false, ""},
        {"/" + std::string(5000, 'a'), "x", false, ""},
    };
    for (const Case& c : cases) {
        std::string joined = "unchanged", error;
        EXPECT_EQ(JoinInstallLocation(c.chosen, c.folder, &joined, &error), c.ok) << c.chosen.size();
        if (c.ok) {
            EXPECT_EQ(joined, c.joined);
            EXPECT_LE(joined.size(), kInstallPathBufferSize - 1);
        } else {
            // On refusal the output keeps its old value and only the error is written, so a caller
            // can go on using the earlier path.
            EXPECT_EQ(joined, "unchanged");
            EXPECT_NE(error.find("more than 1024"), std::string::npos) << error;
        }
    }
}

// The folder chooser runs while the timer goes on; its answer (or a path
// too long for the install path) reaches the Bootstrap or the notice.
class ShellChooserTest : public AppShellTest {
protected:
    // Writes a small program that waits 0.3 seconds of real time and prints the answer, then names
    // it as the chooser. The answer stands in single quotes in the script, so it must not contain
    // one.
    void UseChooser(const std::string& answer) {
        std::string script = dir.Write("chooser", "#!/bin/sh\nsleep 0.3\necho '" + answer + "'\n");
        // Without the execute permission the chooser could not be started.
        chmod(script.c_str(), 0700);
        Platform::SetSettingOverride([script](const std::string& name) -> std::optional<std::string> {
            if (name == "FolderChooser") return script;
            // No answer for other settings, so the override concerns the chooser alone.
            return std::nullopt;
        });
    }
    void RunWithForm() {
        bool posted = false, clicked = false;
        // This time lies beyond the window's limit of 40000000, so the run ends by the chooser's
        // answer or fails as stuck, never quietly by the deadline.
        FinishAt(50000000, [&](uint32_t) {
            GuiController* c = shell->controller();
            if (!posted) {
                posted = true;
                // The form goes through the task queue, so it is filled in by the shell's own loop
                // and not in the middle of a wait.
                c->PostTask([c] {
                    InstallFormInfo info;
                    info.installPath = "/home/p/Cardhaven";
                    info.locationText = "/home/p";
                    info.folderName = "Cardhaven";
                    c->UpdateInstallForm(info);
                });
            }
            // The link can be found only once its screen is active. The flag keeps the click to
            // one, so one chooser is started.
            if (!clicked && c->activeScreenName() == "splash") {
                clicked = true;
                ticksAtClick = ticks;
                ui::Link* change = c->activeScreen()->FindLink("change_link");
                // Two points inside the link's lower left corner, so the press and the release
                // both fall on it.
                window.Send(ui::WindowEvent::kMouseDown, change->x + 2, change->y + 2);
                window.Send(ui::WindowEvent::kMouseUp, change->x + 2, change->y + 2);
            }
            // An accepted answer shows up as a call on the bootstrap and a refused one as the
            // visible error label below. Either one ends the run.
            if (clicked && !bootstrap->calls.empty()) {
                bootstrap->exitReady = true;
                bootstrap->running = false;
                c->RequestQuit();
            }
            if (clicked && c->activeScreen()->FindLabel("install_form_error")->visible) {
                refusedShown = true;
                bootstrap->exitReady = true;
                bootstrap->running = false;
                c->RequestQuit();
            }
            // Counts passes through the wait, which stand for turns of the shell's loop.
            ++ticks;
        });
        shell->Run();
    }

    Testing::TempDir dir;
    int ticks = 0, ticksAtClick = 0;
    bool refusedShown = false;
};

TEST_F(ShellChooserTest, TheAnswerBecomesTheInstallLocationWhileTheUiTicks) {
    UseChooser("/mnt/games");
    RunWithForm();
    // The answer is only the parent folder; the form's folder name is added to it before the
    // bootstrap hears of it.
    EXPECT_EQ(bootstrap->calls, std::vector<std::string>{"SetInstallLocation /mnt/games/Cardhaven"});
    EXPECT_GT(ticks - ticksAtClick, 2);  // the loop went on while the chooser was open
}

TEST_F(ShellChooserTest, AnInstallPathTooLongIsRefusedWithTheNotice) {
    // With the folder name this comes to 1101 + 1 + 9 = 1111 bytes, over the limit of 1024.
    UseChooser("/" + std::string(1100, 'a'));
    RunWithForm();
    EXPECT_TRUE(bootstrap->calls.empty());
    EXPECT_TRUE(refusedShown);
}

}  // namespace
}  // namespace Bootstrapper
