// The content view of the window: forwards the window's mouse events to
// the active screen, reports entering and leaving the widgets that track
// the mouse (the window system only reports the whole window, so the view
// keeps their areas itself), remembers where the last press or release
// happened for dragging the window, and paints the active screen.
#pragma once

#include <vector>

#include "ui/canvas/window.h"
#include "ui/draw/screen_painter.h"
#include "ui/widget/screen.h"

namespace ui {

class ScreenView {
public:
    // Rebuilds the tracking areas from the layers whose TracksMouse is
    // true, from the last layer to the first.
    void SetScreen(Screen* screen);
    Screen* screen() const { return m_screen; }

    // Mouse events; nothing happens while no screen is active.
    void HandleMouse(const WindowEvent& event);
    void Paint(Canvas& canvas, const Box& dirty);

    // The last press or release, in view coordinates.
    float locationX() const { return m_locationX; }
    float locationY() const { return m_locationY; }

private:
    void Track(float x, float y);

    Screen* m_screen = nullptr;
    std::vector<Box> m_areas;
    int m_inside = -1;
    float m_locationX = 0, m_locationY = 0;
    ScreenPainter m_painter;
};

}  // namespace ui
