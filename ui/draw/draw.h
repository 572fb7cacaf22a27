// The two drawing operations every widget paints with: an image into a
// rectangle, and a text with its layout flags and an optional trailing
// image (a link's arrow).
#pragma once

#include <string>
#include <vector>

#include "ui/canvas/canvas.h"

namespace ui {

// Layout flags of a label, by index; a flag beyond the list is false.
enum TextFlag { kFlagClip = 0, kFlagCenter = 1, kFlagCenterVertically = 2, kFlagTruncateMiddle = 3 };
bool HasFlag(const std::vector<bool>& flags, int flag);

// The face of the system's user-interface font.
constexpr const char* kSystemFontFace = "Sans";

// The text style of links: the system font at `size`, underlined, with
// `color` for the text and its underline.
TextStyle LinkTextStyle(float size, const Color& color);

// The whole image, or its part `source`, into `destination`; a null image
// draws nothing.
void DrawImage(Canvas& canvas, const Picture* image, const Box& destination, const Box* source = nullptr,
               float opacity = 1.0f);

// The text in the box: clipped (flag 0) or truncated in the middle (flag 3,
// which wins), centred (flag 1), centred vertically (flag 2, only with more
// than two flags given); otherwise wrapped, left-aligned, from the top.
// A trailing image is drawn after the text's end, offset by `imageBox`,
// with the colour's alpha as opacity.
void DrawText(Canvas& canvas, const std::string& text, const std::string& face, float size, const Color& color,
              const Box& box, const std::vector<bool>& flags, const Picture* trailingImage = nullptr,
              const Box& imageBox = Box());

}  // namespace ui
