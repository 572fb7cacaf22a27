/*
 * Turns a widget's image or label into canvas calls. DrawText first builds a style from the flag
 * list, then shifts the box if vertical centring is asked for, draws, and finally places the
 * trailing image from the measured text width. Nothing is kept between calls.
 */
#include "ui/draw/draw.h"

namespace ui {

bool HasFlag(const std::vector<bool>& flags, int flag) {
    return flag >= 0 && static_cast<size_t>(flag) < flags.size() && flags[static_cast<size_t>(flag)];
}

TextStyle LinkTextStyle(float size, const Color& color) {
    TextStyle style;
    style.face = kSystemFontFace;
    style.size = size;
    style.color = color;
    style.underlined = true;
    return style;
}

void DrawImage(Canvas& canvas, const Picture* image, const Box& destination, const Box* source, float opacity) {
    if (image == nullptr) return;
    canvas.DrawPicture(*image, destination, source, opacity);
}

void DrawText(Canvas& canvas, const std::string& text, const std::string& face, float size, const Color& color,
              const Box& box, const std::vector<bool>& flags, const Picture* trailingImage, const Box& imageBox) {
    TextStyle style;
    style.face = face;
    style.size = size;
    style.color = color;
    style.lineBreak = LineBreak::Wrap;
    // The order matters: a label with both flags must end up truncated, so that test comes last.
    if (HasFlag(flags, kFlagClip)) style.lineBreak = LineBreak::Clip;
    if (HasFlag(flags, kFlagTruncateMiddle)) style.lineBreak = LineBreak::TruncateMiddle;
    style.centered = HasFlag(flags, kFlagCenter);

    Box area = box;
    // The top comes from one line's height: y 10, h 40 and a line height of 20 give y 20. The box
    // then takes the measured height of the text.
    if (flags.size() > 2 && HasFlag(flags, kFlagCenterVertically)) {
        area.y += (area.h - canvas.LineHeight(style)) * 0.5f;
        area.h = canvas.MeasureText(text, style, area.w).height;
    }
    canvas.DrawText(text, style, area);

    if (trailingImage != nullptr) {
        float t = canvas.MeasureText(text, style, -1).width;
        // Centred text ends half the spare width further right: width 60 in a box of 100 ends at
        // (60 + 100) / 2 = 80.
        if (style.centered) t = (t + area.w) * 0.5f;
        Box place{area.x + t + imageBox.x, area.y + imageBox.y, imageBox.w, imageBox.h};
        canvas.DrawPicture(*trailingImage, place, nullptr, color.a);
    }
}

}  // namespace ui
