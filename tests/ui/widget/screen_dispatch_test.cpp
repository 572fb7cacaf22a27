/*
 * Checks how a screen built from a JSON layout routes mouse events to its widgets. The fixture
 * loads the layout afresh for each test and wires recorders to it: a click counter shared by three
 * buttons and a list of opened URLs. The tests then send presses, releases, drags and hover events
 * at fixed points and compare the recorders and widget states. A press picks the widget that gets
 * the following drags and the release, so the order of calls matters.
 */
#include "ui/layout/screen_loader.h"
#include "ui/widget/resolvers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

// Layout coordinates (top-down) in a 200-high screen; the tests click in
// flipped coordinates, so y = 200 - layout y - something inside.
const char* kLayout = R"({"screen": [
    {"frame":    {"bounds": [0, 0, 300, 200], "box": [0, 0, 300, 20], "id": "frame"}},
    {"button":   {"bounds": [10, 50, 100, 30], "id": "button", "state": 2}},
    {"label":    {"bounds": [10, 50, 100, 30], "id": "over_button"}},
    {"button":   {"bounds": [150, 50, 100, 30], "id": "blocked", "state": 2}},
    {"progress": {"bounds": [150, 50, 100, 30], "id": "blocker"}},
    {"button":   {"bounds": [10, 100, 100, 30], "id": "disabled"}},
    {"link":     {"bounds": [150, 100, 100, 30], "id": "link", "url": "https://example.test/"}},
    {"link":     {"bounds": [150, 140, 100, 30], "id": "link2", "url": "https://example.test/2"}},
    {"checkbox": {"bounds": [10, 140, 20, 20], "id": "check"}}]})";

class ScreenDispatchTest : public ::testing::Test {
protected:
    // The lookups are dereferenced unchecked, so these ids must stay in the layout.
    void SetUp() override {
        SetUrlOpener([this](const std::string& url) { opened.push_back(url); });
        LoadScreen(screen, kLayout);
        screen.FindButton("button")->onClick = [this](Button&) { ++clicks; };
        screen.FindButton("blocked")->onClick = [this](Button&) { ++clicks; };
        // The disabled button gets a callback too, so a count of zero shows that its state stopped
        // the click and not a missing handler.
        screen.FindButton("disabled")->onClick = [this](Button&) { ++clicks; };
    }
    // The opener captures the fixture, so it has to be cleared before the fixture is destroyed.
    void TearDown() override { SetUrlOpener(nullptr); }

    Screen screen{"test"};
    int clicks = 0;
    std::vector<std::string> opened;
};

// Points inside each widget, in view coordinates.
constexpr float kButton[] = {50, 135};
constexpr float kBlocked[] = {200, 135};
// Layout y 100 with height 30 covers view y 70 to 100, and 85 is the middle.
constexpr float kDisabled[] = {50, 85};
constexpr float kLink[] = {200, 85};
// Within the frame's bounds but far below its box, which covers view y 180 to 200.
constexpr float kOutside[] = {290, 10};

TEST_F(ScreenDispatchTest, TopmostHitSkipsLabelsButNotBlockingLayers) {
    struct Case {
        float x, y;
        const char* expected;
    };
    const Case cases[] = {
        {kButton[0], kButton[1], "button"},    // the label above it never takes the mouse
        {kBlocked[0], kBlocked[1], "blocker"},  // a progress bar above a button blocks it
        {150, 190, "frame"},                    // inside the drag box
        {kOutside[0], kOutside[1], nullptr},    // the frame outside its box takes nothing
    };
    for (const Case& c : cases) {
        Layer* hit = screen.TopmostHit(c.x, c.y);
        if (c.expected == nullptr) {
            EXPECT_EQ(hit, nullptr) << c.x << "," << c.y;
        } else {
            // Must be an ASSERT, since the next line dereferences the hit.
            ASSERT_NE(hit, nullptr) << c.expected;
            EXPECT_EQ(hit->id, c.expected);
        }
    }
    // With the button hidden, the label and the frame's bounds still cover the point, and neither
    // may take it.
    screen.FindButton("button")->visible = false;
    EXPECT_EQ(screen.TopmostHit(kButton[0], kButton[1]), nullptr);
}

TEST_F(ScreenDispatchTest, ButtonClicksOnlyWhenReleasedInsideAfterAPress) {
    Button* button = screen.FindButton("button");
    screen.MouseDown(kButton[0], kButton[1]);
    EXPECT_EQ(button->state, Button::kDown);
    // The release goes to the pressed button although the pointer is over nothing, which is how
    // the button gets back to kUp without a click.
    screen.MouseUp(kOutside[0], kOutside[1]);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button->state, Button::kUp);

    screen.MouseDown(kButton[0], kButton[1]);
    screen.MouseUp(kButton[0], kButton[1]);
    EXPECT_EQ(clicks, 1);
    // The pointer is still over the button, hence kHover and not kUp.
    EXPECT_EQ(button->state, Button::kHover);
    EXPECT_EQ(screen.pressed(), nullptr);
}

TEST_F(ScreenDispatchTest, ReleaseWithoutPressGoesToTheTopmostHit) {
    Button* button = screen.FindButton("button");
    // With no press to follow, the release only marks the button as hovered.
    screen.MouseUp(kButton[0], kButton[1]);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button->state, Button::kHover);
}

TEST_F(ScreenDispatchTest, DisabledButtonIgnoresEverything) {
    Button* button = screen.FindButton("disabled");
    screen.MouseEntered(kDisabled[0], kDisabled[1]);
    screen.MouseDown(kDisabled[0], kDisabled[1]);
    screen.MouseUp(kDisabled[0], kDisabled[1]);
    screen.MouseExited(kDisabled[0], kDisabled[1]);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button->state, Button::kDisabled);
}

TEST_F(ScreenDispatchTest, HoverComesAndGoes) {
    Button* button = screen.FindButton("button");
    screen.MouseEntered(kButton[0], kButton[1]);
    EXPECT_EQ(button->state, Button::kHover);
    EXPECT_EQ(screen.hovered(), button);
    screen.MouseExited(0, 0);
    EXPECT_EQ(button->state, Button::kUp);
    EXPECT_EQ(screen.hovered(), nullptr);
}

TEST_F(ScreenDispatchTest, LinkOpensItsUrlUnlessItHasACallback) {
    Link* link = screen.FindLink("link");
    screen.MouseDown(kLink[0], kLink[1]);
    EXPECT_EQ(link->state, Link::kDown);
    screen.MouseUp(kLink[0], kLink[1]);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/"});
    EXPECT_TRUE(link->visited);
    EXPECT_EQ(link->state, Link::kHover);

    int called = 0;
    // The callback replaces the opener: the list keeps the one URL from the first click.
    link->onClick = [&](Link&) { ++called; };
    screen.MouseDown(kLink[0], kLink[1]);
    screen.MouseUp(kLink[0], kLink[1]);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(opened.size(), 1u);

    // Released outside: no activation, back to normal.
    screen.MouseDown(kLink[0], kLink[1]);
    screen.MouseUp(kOutside[0], kOutside[1]);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(link->state, Link::kNormal);
}

TEST_F(ScreenDispatchTest, CheckboxTogglesOnEveryPress) {
    Checkbox* check = screen.FindCheckbox("check");
    // The checkbox covers view x 10 to 30 and y 40 to 60, so (20, 45) hits it. It starts
    // unchecked, and the state is read after each full press and release.
    for (bool expected : {true, false, true}) {
        screen.MouseDown(20, 45);
        screen.MouseUp(20, 45);
        EXPECT_EQ(check->checked, expected);
    }
}

TEST_F(ScreenDispatchTest, DragsGoToThePressedFrame) {
    std::vector<std::pair<float, float>> drags;
    // The cast is unchecked, so the id must belong to a frame.
    static_cast<Frame*>(screen.Find("frame"))->onDrag = [&](float x, float y) { drags.emplace_back(x, y); };
    screen.MouseDragged(5, 5);  // nothing pressed
    screen.MouseDown(150, 190);
    // y 150 is below the frame's box, yet the drag reaches the frame because the press at y 190
    // began there.
    screen.MouseDragged(160, 150);
    screen.MouseUp(160, 150);
    // The release ended the drag, so this move must not be recorded.
    screen.MouseDragged(170, 150);
    EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{160, 150}}));
}

}  // namespace
}  // namespace ui
