// The view's drawing: the active screen's visible layers in list order.
// The very first drawing of the process starts from a fully transparent
// area, so the window's rounded, translucent corners show what lies behind.
#pragma once

#include "ui/canvas/canvas.h"
#include "ui/widget/screen.h"

namespace ui {

class ScreenPainter {
public:
    // Nothing without a screen.
    void Paint(Canvas& canvas, const Screen* screen, const Box& dirty);

private:
    bool m_firstDrawing = true;
};

}  // namespace ui
