/*
 * Draws text in the widget's own face or the default one, and gives Status a second look while alt
 * is set. That look uses altColor and, when there is an image, shifts the text right to make room
 * for it.
 */
#include "ui/widget/label.h"

#include "ui/draw/draw.h"
#include "ui/layout/layout_values.h"
#include "ui/widget/resolvers.h"

namespace ui {

const std::string& Label::Face() const { return face.empty() ? DefaultFace() : face; }

void Label::Draw(Canvas& canvas) const { DrawText(canvas, text, Face(), size, color, bounds(), layout); }

void Label::Read(const json::Object& keys) {
    Layer::Read(keys);
    ReadText(keys, "text", text);
    ReadColor(keys, "color", color);
    ReadFace(keys, face);
    ReadFloat(keys, "size", size);
    ReadFlags(keys, "layout", layout);
}

void Status::Draw(Canvas& canvas) const {
    if (!alt) {
        Label::Draw(canvas);
        return;
    }
    if (image == nullptr) {
        DrawText(canvas, text, Face(), size, altColor, bounds(), layout);
        return;
    }
    DrawImage(canvas, image, Box{x, y + imageBox.y, imageBox.w, imageBox.h});
    // An image 16 wide moves the text 20 to the right and narrows its box by 20, so the right edge
    // stays in place.
    float indent = imageBox.w + 4;
    DrawText(canvas, text, Face(), size, altColor, Box{x + indent, y, w - indent, h}, layout);
}

void Status::Read(const json::Object& keys) {
    Label::Read(keys);
    ReadImage(keys, "image", image);
    ReadColor(keys, "alt_color", altColor);
    ReadBox(keys, "image_box", imageBox);
}

}  // namespace ui
