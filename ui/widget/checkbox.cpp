/*
 * Draws a box with an optional check over it and flips the flag on the press itself, so moving
 * away before the release does not undo the change.
 */
#include "ui/widget/checkbox.h"

#include "ui/draw/draw.h"
#include "ui/layout/layout_values.h"

namespace ui {

void Checkbox::Draw(Canvas& canvas) const {
    DrawImage(canvas, background, bounds());
    if (checked) DrawImage(canvas, check, bounds());
}

void Checkbox::OnMouseDown(float, float) { checked = !checked; }

void Checkbox::Read(const json::Object& keys) {
    Layer::Read(keys);
    ReadImage(keys, "image_checked_bg", background);
    ReadImage(keys, "image_checked", check);
    ReadBool(keys, "checked", checked);
}

}  // namespace ui
