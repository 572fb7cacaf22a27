/*
 * Supplies the hit test, vertical flip and shared layout keys that widgets build on.
 */
#include "ui/widget/layer.h"

#include "ui/layout/layout_values.h"

namespace ui {

Layer::~Layer() = default;

bool Layer::HitTest(float px, float py) const { return x <= px && px < x + w && y <= py && py < y + h; }

void Layer::Draw(Canvas&) const {}

// Applying it twice undoes it: with height 400 and h 30, y = 10 becomes 360, then 10 again.
void Layer::FlipY(int32_t height) { y = static_cast<float>(height) - y - h; }

void Layer::Read(const json::Object& keys) {
    Box box = bounds();
    ReadBox(keys, "bounds", box);
    x = box.x;
    y = box.y;
    w = box.w;
    h = box.h;
    ReadString(keys, "id", id);
    ReadString(keys, "action", action);
    ReadBool(keys, "visible", visible);
}

}  // namespace ui
