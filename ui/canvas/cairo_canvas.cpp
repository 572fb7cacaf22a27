/*
 * Draws boxes, pictures and text with cairo and pango, turning the canvas's bottom-left
 * coordinates into cairo's top-left ones at each call. Measuring and drawing build the same
 * short-lived Layout, so a text wraps alike in both. Every drawing call saves and restores the
 * borrowed context, so clips, scales and operators do not leak into the next one. ImageCanvas owns
 * a surface and a context and lends the context to a CairoCanvas; the PNG reader paints into such
 * an image to get one pixel format.
 */
#include "ui/canvas/cairo_canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

class CairoPicture : public Picture {
public:
    // Takes over the caller's reference to the surface; the destructor drops it.
    explicit CairoPicture(cairo_surface_t* surface) : m_surface(surface) {}
    ~CairoPicture() override { cairo_surface_destroy(m_surface); }
    int Width() const override { return cairo_image_surface_get_width(m_surface); }
    int Height() const override { return cairo_image_surface_get_height(m_surface); }
    cairo_surface_t* surface() const { return m_surface; }

private:
    cairo_surface_t* m_surface;
};

// Layout values are floats from a file: widths beyond pango's integer
// units (or NaN) would overflow the conversion, so they are bounded first.
int PangoUnits(float points) {
    // Written as a negated comparison so that NaN, which compares false with everything, gives 0
    // too.
    if (!(points > 0)) return 0;
    constexpr float kMax = 1.0e6f;
    // The bound keeps the product in an int: 1.0e6 * 1024 is 1,024,000,000, below 2,147,483,647.
    return static_cast<int>(std::min(points, kMax) * PANGO_SCALE);
}

// Maps 0..1 onto 0..65535, rounding to nearest: 0.5 gives 32767.5 + 0.5 = 32768, and 1.0 gives
// 65535.5, cut to 65535. NaN and negatives give 0.
guint16 Channel16(float component) {
    if (!(component > 0)) return 0;
    return static_cast<guint16>(std::min(component, 1.0f) * 65535.0f + 0.5f);
}

// NaN needs its own test because std::clamp would pass it through.
float FontSize(float size) { return std::isnan(size) ? 1.0f : std::clamp(size, 1.0f, 1000.0f); }

// Pango owns the layout; the description is built anew for every text, as
// the UI redraws at most once per tick.
struct Layout {
    // A negative width leaves the layout unbounded. The context made along with the layout is its
    // own, so the language set here does not reach other layouts.
    Layout(cairo_t* context, const std::string& language, const std::string& text, const TextStyle& style,
           float width)
        : layout(pango_cairo_create_layout(context)) {
        if (!language.empty()) {
            pango_context_set_language(pango_layout_get_context(layout),
                                       pango_language_from_string(language.c_str()));
            // A layout does not notice changes made to its context, so it has to be told to drop
            // what it derived from the old language.
            pango_layout_context_changed(layout);
        }
        // "Family" or "Family Bold": pango's own font-name syntax.
        PangoFontDescription* font = pango_font_description_from_string(style.face.c_str());
        // An absolute size is in device units, not scaled by a screen resolution, which keeps one
        // point at one pixel. It also replaces any size named in the face text.
        pango_font_description_set_absolute_size(font, FontSize(style.size) * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
        if (style.underlined) {
            PangoAttrList* attributes = pango_attr_list_new();
            // The list takes ownership of each inserted attribute, so only the list itself is
            // released below, once the layout holds its own reference.
            pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
            pango_attr_list_insert(attributes, pango_attr_underline_color_new(Channel16(style.color.r),
                                                                              Channel16(style.color.g),
                                                                              Channel16(style.color.b)));
            pango_layout_set_attributes(layout, attributes);
            pango_attr_list_unref(attributes);
        }
        pango_layout_set_spacing(layout, 0);
        pango_layout_set_alignment(layout, style.centered ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
        if (width >= 0) pango_layout_set_width(layout, PangoUnits(width));
        switch (style.lineBreak) {
            case LineBreak::Wrap:
                pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
                break;
            case LineBreak::Clip:
                // One line per paragraph: no width to wrap at, but keep the
                // width for centring by laying out unbounded and shifting.
                pango_layout_set_width(layout, -1);
                break;
            case LineBreak::TruncateMiddle:
                pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
                // Line breaks inside the text no longer start new paragraphs, so the result stays
                // on one line. The ellipsis appears only when a width was set above.
                pango_layout_set_single_paragraph_mode(layout, TRUE);
                break;
        }
    }
    ~Layout() { g_object_unref(layout); }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    PangoLayout* layout;
};

}  // namespace

// Only Chinese keeps its region, as its glyph variants depend on it: "zhCN" gives "zh-cn", "enUS"
// just "en". Setting bit 0x20 lower-cases an ASCII letter ('C' 0x43 becomes 'c' 0x63). A locale of
// another length falls back to "en".
std::string TextLanguageForLocale(const std::string& locale) {
    if (locale.size() != 4) return "en";
    std::string language = locale.substr(0, 2);
    if (language == "zh") language += "-" + std::string{static_cast<char>(locale[2] | 0x20), static_cast<char>(locale[3] | 0x20)};
    return language;
}

std::unique_ptr<Picture> LoadPngPicture(const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    // On failure cairo returns an error surface rather than null, so the status must be asked and
    // the surface still destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return std::make_unique<CairoPicture>(surface);
}

// The height must be that of the context's target, since every vertical flip is computed from it.
CairoCanvas::CairoCanvas(cairo_t* context, float height) : m_context(context), m_height(height) {}

CairoCanvas::~CairoCanvas() = default;

void CairoCanvas::SetLanguage(const std::string& language) { m_language = language; }

void CairoCanvas::Clear(const Box& area) {
    cairo_save(m_context);
    cairo_set_operator(m_context, CAIRO_OPERATOR_CLEAR);
    // The box's y is its lower edge, cairo's the upper one: in a target 600 tall, y 10 and h 20
    // start at 600 - 10 - 20 = 570.
    cairo_rectangle(m_context, area.x, m_height - area.y - area.h, area.w, area.h);
    cairo_fill(m_context);
    cairo_restore(m_context);
}

void CairoCanvas::FillRect(const Box& area, const Color& color) {
    if (area.w <= 0 || area.h <= 0) return;
    cairo_save(m_context);
    cairo_set_operator(m_context, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(m_context, color.r, color.g, color.b, color.a);
    cairo_rectangle(m_context, area.x, m_height - area.y - area.h, area.w, area.h);
    cairo_fill(m_context);
    cairo_restore(m_context);
}

void CairoCanvas::DrawPicture(const Picture& picture, const Box& destination, const Box* source,
                              float opacity) {
    // The cast is unchecked: the picture must be a CairoPicture, as LoadPngPicture makes them.
    const auto& image = static_cast<const CairoPicture&>(picture);
    double iw = image.Width(), ih = image.Height();
    Box part = source != nullptr ? *source : Box{0, 0, static_cast<float>(iw), static_cast<float>(ih)};
    if (part.w <= 0 || part.h <= 0 || destination.w <= 0 || destination.h <= 0) return;
    // Both rectangles to cairo's top-left space.
    double dy = m_height - destination.y - destination.h;
    // Flipped within the picture's own height: for a picture 100 tall, a part at y 10 with h 30
    // starts at row 60.
    double sy = ih - part.y - part.h;
    cairo_save(m_context);
    cairo_rectangle(m_context, destination.x, dy, destination.w, destination.h);
    // Clipped before scaling, while units are still the target's; without it the paint would also
    // show the picture around the part.
    cairo_clip(m_context);
    cairo_translate(m_context, destination.x, dy);
    cairo_scale(m_context, destination.w / part.w, destination.h / part.h);
    // After the translate and scale one unit is one picture pixel, so this offset puts the part's
    // top-left corner on the destination's. The filter follows because setting a source makes a
    // new pattern.
    cairo_set_source_surface(m_context, image.surface(), -part.x, -sy);
    cairo_pattern_set_filter(cairo_get_source(m_context), CAIRO_FILTER_GOOD);
    cairo_set_operator(m_context, CAIRO_OPERATOR_OVER);
    cairo_paint_with_alpha(m_context, std::clamp(opacity, 0.0f, 1.0f));
    cairo_restore(m_context);
}

TextSize CairoCanvas::MeasureText(const std::string& text, const TextStyle& style, float width) {
    Layout layout(m_context, m_language, text, style, width);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout.layout, &w, &h);
    return TextSize{static_cast<float>(w), static_cast<float>(h)};
}

float CairoCanvas::LineHeight(const TextStyle& style) {
    Layout layout(m_context, m_language, "", style, -1);
    PangoContext* context = pango_layout_get_context(layout.layout);
    PangoFontMetrics* metrics =
        pango_context_get_metrics(context, pango_layout_get_font_description(layout.layout), nullptr);
    // Pango gives the descent as a positive distance below the baseline, so it is added; both
    // values are in 1/PANGO_SCALE units.
    float height = static_cast<float>(pango_font_metrics_get_ascent(metrics) +
                                      pango_font_metrics_get_descent(metrics)) /
                   PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return height;
}

void CairoCanvas::DrawText(const std::string& text, const TextStyle& style, const Box& box) {
    if (text.empty() || box.w <= 0 || box.h <= 0) return;
    Layout layout(m_context, m_language, text, style, box.w);
    double top = m_height - box.y - box.h;
    double x = box.x;
    // This layout has no width for pango to centre in, so the block is shifted by hand. A text 260
    // wide in a box of 200 moves by -30 and is cut equally on both sides.
    if (style.lineBreak == LineBreak::Clip && style.centered) {
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout.layout, &w, &h);
        x += (box.w - w) / 2.0;
    }
    cairo_save(m_context);
    cairo_rectangle(m_context, box.x, top, box.w, box.h);
    cairo_clip(m_context);
    cairo_set_operator(m_context, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(m_context, style.color.r, style.color.g, style.color.b, style.color.a);
    // Must follow the clip, which clears the current path and the current point with it.
    cairo_move_to(m_context, x, top);
    pango_cairo_show_layout(m_context, layout.layout);
    cairo_restore(m_context);
}

// The members initialise in their declared order, each from the ones before it. Sizes below 1
// become 1.
ImageCanvas::ImageCanvas(int width, int height)
    : m_width(std::max(1, width)),
      m_height(std::max(1, height)),
      m_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_width, m_height)),
      m_context(cairo_create(m_surface)),
      m_canvas(std::make_unique<CairoCanvas>(m_context, static_cast<float>(m_height))) {
    // Fixed hinting and antialiasing, so renders do not follow the
    // desktop's font settings.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    // Set on the context because layouts created from it take their font options there.
    cairo_set_font_options(m_context, options);
    cairo_font_options_destroy(options);
}

ImageCanvas::~ImageCanvas() {
    // The canvas borrows the context, so it goes first.
    m_canvas.reset();
    cairo_destroy(m_context);
    cairo_surface_destroy(m_surface);
}

bool ImageCanvas::WritePng(const std::string& path) {
    cairo_surface_flush(m_surface);
    return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::vector<uint32_t> ImageCanvas::Pixels() {
    // Pending drawing must reach the memory before it is read directly.
    cairo_surface_flush(m_surface);
    std::vector<uint32_t> pixels(static_cast<size_t>(m_width) * static_cast<size_t>(m_height));
    const unsigned char* data = cairo_image_surface_get_data(m_surface);
    int stride = cairo_image_surface_get_stride(m_surface);
    for (int y = 0; y < m_height; ++y) {
        // Rows are found by cairo's stride in bytes, while the result is packed at m_width pixels
        // per row.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        std::copy(row, row + m_width, pixels.begin() + static_cast<size_t>(y) * m_width);
    }
    return pixels;
}

void PrepareFonts() { pango_cairo_font_map_get_default(); }

// Pango keeps its default font map per thread, so this drops the calling thread's; a later layout
// there would create a new one.
void ReleaseFontCaches() {
    // Neither cairo_debug_reset_static_data nor FcFini: both abort while a
    // font or cache they made is still referenced, and pango lets go of its
    // fonts lazily, from its own fontconfig thread too. What they keep stays
    // reachable from their statics, which leak checks accept.
    pango_cairo_font_map_set_default(nullptr);
}

// The outputs are written only on success.
bool ReadPngPixels(const std::string& path, int* width, int* height, std::vector<uint32_t>* pixels) {
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return false;
    }
    // Repaint into ARGB32 so every PNG kind reads the same way.
    int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
    ImageCanvas copy(w, h);
    cairo_t* context = cairo_create(copy.surface());
    cairo_set_source_surface(context, png, 0, 0);
    // SOURCE copies the pixels with their alpha instead of blending them over the target.
    cairo_set_operator(context, CAIRO_OPERATOR_SOURCE);
    cairo_paint(context);
    cairo_destroy(context);
    cairo_surface_destroy(png);
    *width = w;
    *height = h;
    *pixels = copy.Pixels();
    return true;
}

}  // namespace ui
