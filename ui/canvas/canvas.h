// The one drawing surface of the user interface. Widgets and the drawing
// functions above them paint through this interface only; the cairo/pango
// implementation (cairo_canvas.h) and the X11 window (x11_window.h) are the
// only code that knows the libraries, so the same screen renders into the
// window or into an image for the golden tests.
//
// Coordinates are points with the origin at the bottom left of the target,
// y growing upward, as the screen layouts use them after loading. Drawing
// composites with source-over.
#pragma once

#include <string>

namespace ui {

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

// sRGB components in 0..1; omitted layout colours are opaque black.
struct Color {
    float r = 0, g = 0, b = 0, a = 1;
};

// A loaded image, owned by the image cache for the life of the process.
class Picture {
public:
    virtual ~Picture() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
};

// How a text that does not fit its box is laid out.
enum class LineBreak {
    Wrap,            // wrapped at word boundaries, cut at the box's bottom
    Clip,            // one line per paragraph, cut at the box's edge
    TruncateMiddle,  // one line, an ellipsis replaces the middle
};

struct TextStyle {
    std::string face;  // a font family; fontconfig falls back per glyph (CJK included)
    float size = 12;   // points
    Color color;
    LineBreak lineBreak = LineBreak::Wrap;
    bool centered = false;
    bool underlined = false;  // a single line under the text, in its colour
};

struct TextSize {
    float width = 0, height = 0;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    // Makes the area fully transparent.
    virtual void Clear(const Box& area) = 0;
    // Paints the area in the colour (source-over).
    virtual void FillRect(const Box& area, const Color& color) = 0;
    // The picture, or the part `source` of it (picture points, origin at its
    // bottom left), scaled into `destination`, at the given opacity.
    virtual void DrawPicture(const Picture& picture, const Box& destination, const Box* source,
                             float opacity) = 0;
    // The size the text needs; `width` < 0 means unbounded (one line per paragraph).
    virtual TextSize MeasureText(const std::string& text, const TextStyle& style, float width) = 0;
    // Ascender minus descender of the style's font.
    virtual float LineHeight(const TextStyle& style) = 0;
    // Draws the text from the top of the box down, clipped to the box.
    virtual void DrawText(const std::string& text, const TextStyle& style, const Box& box) = 0;
};

}  // namespace ui
