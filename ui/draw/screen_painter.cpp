/*
 * Clears the dirty area once; a call without a screen does not use that up.
 */
#include "ui/draw/screen_painter.h"

namespace ui {

void ScreenPainter::Paint(Canvas& canvas, const Screen* screen, const Box& dirty) {
    if (screen == nullptr) return;
    if (m_firstDrawing) {
        canvas.Clear(dirty);
        m_firstDrawing = false;
    }
    screen->Draw(canvas);
}

}  // namespace ui
