/*
 * Runs a button whose state picks both its image and its caption colour. A press sets kDown, a
 * release inside while the state is still kDown calls Click, and entering or leaving moves it
 * between hover and up. While the state is kDisabled, all four mouse handlers leave it unchanged.
 */
#include "ui/widget/button.h"

#include "ui/draw/draw.h"
#include "ui/layout/layout_values.h"
#include "ui/widget/resolvers.h"

namespace ui {

void Button::Draw(Canvas& canvas) const {
    // Starting from the disabled look means a state value that matches no case is drawn as
    // disabled.
    const Picture* image = imageDisabled;
    Color color = textColorDisabled;
    switch (state) {
        case kHover:
            image = imageHover;
            color = textColorHover;
            break;
        case kDown:
            image = imageDown;
            color = textColorDown;
            break;
        case kUp:
            image = imageUp;
            color = textColorUp;
            break;
        default:
            break;
    }
    DrawImage(canvas, image, bounds());
    if (!text.empty()) {
        // The default face is looked up at each draw, so a later SetDefaultFace reaches buttons
        // that name no face.
        DrawText(canvas, text, face.empty() ? DefaultFace() : face, size, color, bounds(), {true, true, true});
    }
}

void Button::OnMouseDown(float, float) {
    if (state != kDisabled) state = kDown;
}

void Button::OnMouseUp(float px, float py) {
    if (state == kDisabled) return;
    bool hit = HitTest(px, py);
    // A release over the button without a press before it, as in kHover, does not click.
    if (hit && state == kDown) Click();
    state = hit ? kHover : kUp;
}

void Button::OnMouseEntered(float, float) {
    if (state != kDisabled) state = kHover;
}

void Button::OnMouseExited(float, float) {
    // A held button keeps its down look when the pointer leaves; the release then sets the state
    // from where it happens.
    if (state == kHover) state = kUp;
}

void Button::Click() {
    if (onClick) onClick(*this);
}

void Button::Read(const json::Object& keys) {
    Layer::Read(keys);
    ReadState(keys, "state", state);
    ReadImage(keys, "image_disabled", imageDisabled);
    ReadImage(keys, "image_up", imageUp);
    ReadImage(keys, "image_down", imageDown);
    ReadImage(keys, "image_hover", imageHover);
    ReadText(keys, "text", text);
    ReadFace(keys, face);
    ReadFloat(keys, "size", size);
    ReadColor(keys, "text_color_up", textColorUp);
    ReadColor(keys, "text_color_down", textColorDown);
    ReadColor(keys, "text_color_hover", textColorHover);
    ReadColor(keys, "text_color_disabled", textColorDisabled);
}

}  // namespace ui
