/*
 * Passes the window's mouse events to the active screen and works out enter and leave calls from
 * pointer movement. SetScreen copies the bounds of the tracking layers, and Track compares the
 * area under the pointer with m_inside, the area it was in before. Because the bounds are copies,
 * SetScreen has to run again after a tracking layer moves.
 */
#include "ui/shell/screen_view.h"

namespace ui {

void ScreenView::SetScreen(Screen* screen) {
    m_screen = screen;
    m_areas.clear();
    m_inside = -1;
    if (screen == nullptr) return;
    const auto& layers = screen->layers();
    // Track stops at the first match, so where two areas overlap the later layer wins.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if ((*it)->TracksMouse()) m_areas.push_back((*it)->bounds());
    }
}

void ScreenView::Track(float x, float y) {
    int inside = -1;
    for (size_t i = 0; i < m_areas.size(); ++i) {
        const Box& a = m_areas[i];
        if (a.x <= x && x < a.x + a.w && a.y <= y && y < a.y + a.h) {
            inside = static_cast<int>(i);
            break;
        }
    }
    if (inside == m_inside) return;
    // The exit call goes out before the enter call, also when the pointer jumps straight from one
    // area to another.
    if (m_inside >= 0) m_screen->MouseExited(x, y);
    m_inside = inside;
    if (inside >= 0) m_screen->MouseEntered(x, y);
}

void ScreenView::HandleMouse(const WindowEvent& event) {
    if (m_screen == nullptr) return;
    switch (event.type) {
        case WindowEvent::kMouseDown:
            m_locationX = event.x;
            m_locationY = event.y;
            m_screen->MouseDown(event.x, event.y);
            break;
        case WindowEvent::kMouseUp:
            m_locationX = event.x;
            m_locationY = event.y;
            m_screen->MouseUp(event.x, event.y);
            break;
        case WindowEvent::kMouseDragged:
            // The stored location is left alone here, so during a drag it still holds the point of
            // the press.
            m_screen->MouseDragged(event.x, event.y);
            Track(event.x, event.y);
            break;
        case WindowEvent::kMouseMoved:
            Track(event.x, event.y);
            break;
        case WindowEvent::kMouseLeft:
            if (m_inside >= 0) m_screen->MouseExited(event.x, event.y);
            m_inside = -1;
            break;
        default:
            break;
    }
}

void ScreenView::Paint(Canvas& canvas, const Box& dirty) { m_painter.Paint(canvas, m_screen, dirty); }

}  // namespace ui
