#include "ui/shell/screen_view.h"

#include "ui/layout/screen_loader.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

WindowEvent At(WindowEvent::Type type, float x, float y) {
    WindowEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    return event;
}

// The window reports only the whole window; the view makes the widgets'
// enter and leave events from the pointer's moves.
TEST(ScreenViewTest, PointerMovesBecomeEnterAndLeaveOfTrackedWidgets) {
    Screen screen("s");
    LoadScreen(screen, R"({"screen": [{"frame": {"bounds": [0, 0, 200, 100]}},
        {"button": {"id": "a", "bounds": [10, 10, 50, 20], "state": 2}},
        {"link": {"id": "k", "bounds": [100, 10, 50, 20]}},
        {"label": {"id": "l", "bounds": [10, 60, 50, 20]}}]})");
    ScreenView view;
    view.SetScreen(&screen);
    Button* button = screen.FindButton("a");
    Link* link = screen.FindLink("k");

    view.HandleMouse(At(WindowEvent::kMouseMoved, 20, 80));  // over the button (flipped y)
    EXPECT_EQ(button->state, Button::kHover);
    view.HandleMouse(At(WindowEvent::kMouseMoved, 25, 75));  // still inside: nothing new
    EXPECT_EQ(screen.hovered(), button);
    view.HandleMouse(At(WindowEvent::kMouseMoved, 110, 80));  // from the button straight to the link
    EXPECT_EQ(button->state, Button::kUp);
    EXPECT_EQ(link->state, Link::kHover);
    view.HandleMouse(At(WindowEvent::kMouseMoved, 20, 30));  // over the label: tracks nothing
    EXPECT_EQ(link->state, Link::kNormal);
    view.HandleMouse(At(WindowEvent::kMouseMoved, 20, 80));
    view.HandleMouse(At(WindowEvent::kMouseLeft, 0, 0));
    EXPECT_EQ(button->state, Button::kUp);
    EXPECT_EQ(screen.hovered(), nullptr);
}

TEST(ScreenViewTest, PressAndReleaseAreRememberedAndNothingHappensWithoutAScreen) {
    ScreenView view;
    view.HandleMouse(At(WindowEvent::kMouseDown, 5, 6));  // no screen: ignored
    EXPECT_EQ(view.locationX(), 0);
    Screen screen("s");
    LoadScreen(screen, R"({"screen": [{"frame": {"bounds": [0, 0, 200, 100]}}]})");
    view.SetScreen(&screen);
    view.HandleMouse(At(WindowEvent::kMouseDown, 5, 6));
    EXPECT_EQ(view.locationX(), 5);
    EXPECT_EQ(view.locationY(), 6);
    view.HandleMouse(At(WindowEvent::kMouseUp, 7, 8));
    EXPECT_EQ(view.locationX(), 7);
}

}  // namespace
}  // namespace ui
