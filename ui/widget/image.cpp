/*
 * Draws a picture over the widget's bounds and, for Frame, limits the mouse to a drag box.
 */
#include "ui/widget/image.h"

#include "ui/draw/draw.h"
#include "ui/layout/layout_values.h"

namespace ui {

void Image::Draw(Canvas& canvas) const { DrawImage(canvas, image, bounds()); }

void Image::Read(const json::Object& keys) {
    Layer::Read(keys);
    ReadImage(keys, "asset", image);
}

bool Frame::HitTest(float px, float py) const {
    // The box is compared with the point directly, so it is in the same coordinates as the bounds,
    // not relative to their corner.
    return Layer::HitTest(px, py) && box.x <= px && px < box.x + box.w && box.y <= py && py < box.y + box.h;
}

void Frame::OnMouseDragged(float px, float py) {
    if (onDrag) onDrag(px, py);
}

void Frame::Read(const json::Object& keys) {
    Image::Read(keys);
    ReadBox(keys, "box", box);
}

}  // namespace ui
