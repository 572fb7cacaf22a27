// The cairo and pango implementation of the canvas, with two targets: an
// in-memory ARGB image (ImageCanvas, for the window's back buffer and for
// rendering screens to PNG in tests) and any cairo context given by the
// caller. Texts are laid out by pango with fontconfig's fallback, so Korean
// and Chinese glyphs come from the Noto CJK fonts whatever face is named.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/canvas/canvas.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace ui {

// The language tag pango picks glyph variants by, for a four-letter locale
// ("koKR" gives "ko", "zhTW" gives "zh-tw").
std::string TextLanguageForLocale(const std::string& locale);

// An image read from a PNG file; null when the file is missing or not a PNG.
std::unique_ptr<Picture> LoadPngPicture(const std::string& path);

// Draws through a cairo context whose target is `height` points tall
// (one point is one pixel). The context is borrowed.
class CairoCanvas : public Canvas {
public:
    CairoCanvas(cairo_t* context, float height);
    ~CairoCanvas() override;

    // The language pango uses to pick glyph variants ("ko", "zh-cn", ...).
    void SetLanguage(const std::string& language);

    void Clear(const Box& area) override;
    void FillRect(const Box& area, const Color& color) override;
    void DrawPicture(const Picture& picture, const Box& destination, const Box* source,
                     float opacity) override;
    TextSize MeasureText(const std::string& text, const TextStyle& style, float width) override;
    float LineHeight(const TextStyle& style) override;
    void DrawText(const std::string& text, const TextStyle& style, const Box& box) override;

private:
    cairo_t* m_context;
    float m_height;
    std::string m_language;
};

// A transparent ARGB image with its canvas.
class ImageCanvas {
public:
    ImageCanvas(int width, int height);
    ~ImageCanvas();
    ImageCanvas(const ImageCanvas&) = delete;
    ImageCanvas& operator=(const ImageCanvas&) = delete;

    CairoCanvas& canvas() { return *m_canvas; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    cairo_surface_t* surface() const { return m_surface; }

    // Writes the image as PNG; false when it cannot.
    bool WritePng(const std::string& path);
    // Premultiplied ARGB pixels, row by row.
    std::vector<uint32_t> Pixels();

private:
    int m_width, m_height;
    cairo_surface_t* m_surface;
    cairo_t* m_context;
    std::unique_ptr<CairoCanvas> m_canvas;
};

// Creates this thread's font map now, so fontconfig reads its
// configuration and caches (in pango's own thread) while the caller goes
// on, and the first text drawn does not wait for all of it.
void PrepareFonts();

// Frees pango's process-wide font map and its fonts; call it
// once at the end, after the last drawing (the program's exit, a test
// program's end), so leak checks see only real leaks.
void ReleaseFontCaches();

// The pixels of a PNG file (premultiplied ARGB) and its size; false when it
// cannot be read.
bool ReadPngPixels(const std::string& path, int* width, int* height, std::vector<uint32_t>* pixels);

}  // namespace ui
