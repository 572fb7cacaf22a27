/*
 * Runs a text link through normal, hover and down states; a press and release inside mark it
 * visited, then call the callback or open the address.
 */
#include "ui/widget/link.h"

#include "ui/draw/draw.h"
#include "ui/layout/layout_values.h"
#include "ui/widget/resolvers.h"

namespace ui {

void Link::Draw(Canvas& canvas) const {
    Color use = visited ? visitedColor : color;
    // Hover and down override the visited colour, which shows only in the normal state.
    if (state == kHover) use = hilightColor;
    if (state == kDown) use = downColor;
    DrawText(canvas, text, Face(), size, use, bounds(), layout, image, imageBox);
}

void Link::OnMouseDown(float, float) { state = kDown; }

void Link::OnMouseUp(float px, float py) {
    bool hit = HitTest(px, py);
    if (hit && state == kDown) {
        // Set before the callback runs, so the callback already sees the link as visited.
        visited = true;
        if (onClick) {
            onClick(*this);
        } else {
            OpenUrl(url);
        }
    }
    state = hit ? kHover : kNormal;
}

void Link::OnMouseEntered(float, float) { state = kHover; }

void Link::OnMouseExited(float, float) {
    if (state == kHover) state = kNormal;
}

void Link::FlipY(int32_t height) {
    Label::FlipY(height);
    // The image box is relative to the link, so it flips within h, not the screen height: with h
    // 20, a box at y 2 and 12 high moves to 6.
    imageBox.y = h - imageBox.y - imageBox.h;
}

void Link::Read(const json::Object& keys) {
    Label::Read(keys);
    ReadColor(keys, "hilight_color", hilightColor);
    ReadColor(keys, "down_color", downColor);
    ReadColor(keys, "visited_color", visitedColor);
    ReadState(keys, "state", state);
    ReadBool(keys, "visited", visited);
    ReadImage(keys, "image", image);
    ReadBox(keys, "image_box", imageBox);
    ReadText(keys, "url", url);
}

}  // namespace ui
