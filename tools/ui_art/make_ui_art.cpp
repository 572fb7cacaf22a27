// Draws the user interface's images into ui/resources/images/. The PNG
// files are committed; run this after changing a drawing:
//   build/<dir>/tools/ui_art/make_ui_art ui/resources/images
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Channels are fractions from 0 to 1, the range cairo's colour calls take.
struct Rgb {
    double r, g, b;
};

// Splits a 0xRRGGBB number into its channels: 0xE8B44C gives 232/255, 180/255 and 76/255, about
// 0.91, 0.71 and 0.30. Bits above the lowest 24 are masked away.
Rgb Hex(unsigned value) {
    return Rgb{((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

// Only builds the path; the caller fills, strokes or clips it. cairo_arc draws a straight line
// from the current point to its own start, so the four corner arcs make the sides too, and the new
// sub path keeps a line from an earlier point out. The y axis points down, so the angles run
// clockwise from the top right corner. The radius must not exceed half the shorter side.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Sets the gradient as the source and paints nothing. The ramp runs from y = 0 to y = h in the
// coordinates valid at the call, so a translation made before it moves the ramp too; beyond both
// ends the end colours continue.
void VerticalGradient(cairo_t* cr, double h, Rgb top, Rgb bottom, double alpha = 1.0) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, alpha);
    cairo_pattern_add_color_stop_rgba(p, 1, bottom.r, bottom.g, bottom.b, alpha);
    cairo_set_source(cr, p);
    // The context holds its own reference to the pattern, so only ours is dropped here.
    cairo_pattern_destroy(p);
}

// Prints one line for success and failure alike, so a failed image is named while the caller goes
// on. The folder must exist already, since cairo does not create it.
bool Save(cairo_surface_t* surface, const std::string& folder, const char* name) {
    std::string path = folder + "/" + name;
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
}

// The new ARGB32 surface starts fully transparent, so whatever the painter leaves alone, such as
// the corners outside a rounded shape, stays see-through in the PNG. The painter gets the size
// back as arguments and need not repeat the numbers.
template <class Paint>
bool Make(const std::string& folder, const char* name, int w, int h, Paint paint) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    paint(cr, w, h);
    cairo_destroy(cr);
    bool ok = Save(surface, folder, name);
    cairo_surface_destroy(surface);
    return ok;
}

// The window background: a rounded dark panel with a soft glow of the
// product's accent colour in one corner and a thin title band for dragging.
void Background(cairo_t* cr, int w, int h, Rgb accent) {
    // The clip keeps all later drawing inside the rounded shape and uses up the path. It is still
    // in force after the return, so what a caller paints on top is cut to the same shape.
    RoundedRect(cr, 0, 0, w, h, 12);
    cairo_clip(cr);
    VerticalGradient(cr, h, Hex(0x17233A), Hex(0x0B1220));
    cairo_paint(cr);
    // Both circles share one centre. At 640 by 400 that is (544, 40), with the glow fading from
    // radius 10 to radius 448, beyond which its alpha stays 0 and the gradient below is unchanged.
    cairo_pattern_t* glow = cairo_pattern_create_radial(w * 0.85, h * 0.1, 10, w * 0.85, h * 0.1, w * 0.7);
    cairo_pattern_add_color_stop_rgba(glow, 0, accent.r, accent.g, accent.b, 0.35);
    cairo_pattern_add_color_stop_rgba(glow, 1, accent.r, accent.g, accent.b, 0.0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
    // Faint diagonal lines, like card backs.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.025);
    cairo_set_line_width(cr, 1);
    // Each line rises at 45 degrees from the bottom edge to the top. Starting at -h makes the
    // first one end in the top left corner, so the left side is covered as well: at 640 by 400, x
    // runs from -400 to 626.
    for (int x = -h; x < w; x += 18) {
        cairo_move_to(cr, x, h);
        cairo_line_to(cr, x + h, 0);
    }
    cairo_stroke(cr);
    // The band fills rows 0 to 35 and the line below it row 36; whole coordinates keep both edges
    // sharp.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.05);
    cairo_rectangle(cr, 0, 0, w, 36);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
    cairo_rectangle(cr, 0, 36, w, 1);
    cairo_fill(cr);
}

// The inset of 1 leaves room for the outline, which is centred on the path and so covers 0.5 to
// 1.5 from the edge. The fill keeps the path for the stroke, and the outline fades along with
// `alpha`.
void Button(cairo_t* cr, int w, int h, Rgb top, Rgb bottom, double alpha) {
    RoundedRect(cr, 1, 1, w - 2, h - 2, 8);
    VerticalGradient(cr, h, top, bottom, alpha);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.25 * alpha);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// A fanned pair of cards with a keyhole: the Cardhaven emblem.
void Emblem(cairo_t* cr, double cx, double cy, double size, Rgb accent) {
    // The back card comes first, turned about 13 degrees anticlockwise, then the front one, turned
    // 8 degrees clockwise over it. Save and restore undo each card's move and turn, so the keyhole
    // below is placed in the caller's coordinates.
    for (int i = 0; i < 2; ++i) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_rotate(cr, i == 0 ? -0.22 : 0.14);
        RoundedRect(cr, -size * 0.32, -size * 0.45, size * 0.64, size * 0.9, size * 0.08);
        if (i == 0) {
            cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
        } else {
            // The origin is now the card's centre, so the upper half is plain accent and only the
            // lower half shades, reaching 45 percent of the way at the bottom edge.
            VerticalGradient(cr, size, accent, Hex(0xB07A1E));
            cairo_translate(cr, 0, 0);
        }
        cairo_fill(cr);
        cairo_restore(cr);
    }
    // The circle and the widening foot share the middle line cx + 0.04 * size and overlap between
    // -0.05 and +0.02 of the size, so they read as one shape.
    cairo_set_source_rgb(cr, 0.06, 0.09, 0.15);
    cairo_arc(cr, cx + size * 0.04, cy - size * 0.08, size * 0.1, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_move_to(cr, cx - size * 0.02, cy - size * 0.05);
    cairo_line_to(cr, cx + size * 0.1, cy - size * 0.05);
    cairo_line_to(cr, cx + size * 0.13, cy + size * 0.2);
    cairo_line_to(cr, cx - size * 0.05, cy + size * 0.2);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// `x` and `y` give the left end of the baseline, not the top of the letters. If the font is not
// installed, another face is used and the word's width changes.
void Wordmark(cairo_t* cr, double x, double y, double size, const char* word) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_set_source_rgb(cr, 0.96, 0.95, 0.92);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, word);
}

}  // namespace

// Each image is tried even after a failure, because &= evaluates its right side every time. The
// exit code is 1 if one of them failed and 2 for a wrong call.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_ui_art <images folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    const Rgb gold = Hex(0xE8B44C);
    bool ok = true;

    struct Product {
        const char* file;
        unsigned accent;
    };
    // These backgrounds differ in the accent colour of the glow alone.
    const Product products[] = {{"cv_background.png", 0xE8B44C}, {"hcy_background.png", 0x4CC3E8},
                                {"gs_background.png", 0x8C6CE8}, {"ir_background.png", 0x9BB0C4},
                                {"emh_background.png", 0xE86A4C}, {"duskward_background.png", 0x6C7CE8}};
    for (const Product& p : products) {
        ok &= Make(out, p.file, 640, 400, [&](cairo_t* cr, int w, int h) { Background(cr, w, h, Hex(p.accent)); });
    }
    ok &= Make(out, "interstitial_art.png", 640, 400, [&](cairo_t* cr, int w, int h) {
        Background(cr, w, h, Hex(0x4CC3E8));
        Emblem(cr, w * 0.5, 150, 120, Hex(0x4CC3E8));
    });

    // The button images share size and outline and differ only in their gradient, so one can
    // replace another without a shift.
    ok &= Make(out, "button_up.png", 160, 40,
               [&](cairo_t* cr, int w, int h) { Button(cr, w, h, Hex(0xF0C060), Hex(0xD39A2E), 1.0); });
    ok &= Make(out, "button_hover.png", 160, 40,
               [&](cairo_t* cr, int w, int h) { Button(cr, w, h, Hex(0xFAD37E), Hex(0xE2AC45), 1.0); });
    ok &= Make(out, "button_down.png", 160, 40,
               [&](cairo_t* cr, int w, int h) { Button(cr, w, h, Hex(0xC98F2A), Hex(0xB07A1E), 1.0); });
    ok &= Make(out, "button_disabled.png", 160, 40,
               [&](cairo_t* cr, int w, int h) { Button(cr, w, h, Hex(0x3A465C), Hex(0x2C364A), 1.0); });
    ok &= Make(out, "button_quiet.png", 160, 40,
               [&](cairo_t* cr, int w, int h) { Button(cr, w, h, Hex(0x34425C), Hex(0x26324A), 1.0); });
    ok &= Make(out, "button_quiet_hover.png", 160, 40,
               [&](cairo_t* cr, int w, int h) { Button(cr, w, h, Hex(0x42526E), Hex(0x323F5A), 1.0); });

    // A radius of half the height, here 6, makes both ends half circles.
    ok &= Make(out, "progress_empty.png", 440, 12, [&](cairo_t* cr, int w, int h) {
        RoundedRect(cr, 0, 0, w, h, h / 2.0);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.10);
        cairo_fill(cr);
    });
    ok &= Make(out, "progress_full.png", 440, 12, [&](cairo_t* cr, int w, int h) {
        RoundedRect(cr, 0, 0, w, h, h / 2.0);
        cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, 0);
        cairo_pattern_add_color_stop_rgb(p, 0, 0.82, 0.55, 0.18);
        cairo_pattern_add_color_stop_rgb(p, 1, gold.r, gold.g, gold.b);
        cairo_set_source(cr, p);
        cairo_fill(cr);
        cairo_pattern_destroy(p);
    });
    ok &= Make(out, "progress_lead.png", 16, 12, [&](cairo_t* cr, int w, int h) {
        cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, 0);
        cairo_pattern_add_color_stop_rgba(p, 0, 1, 1, 1, 0.0);
        cairo_pattern_add_color_stop_rgba(p, 1, 1, 0.97, 0.85, 0.9);
        RoundedRect(cr, 0, 0, w, h, h / 2.0);
        cairo_set_source(cr, p);
        cairo_fill(cr);
        cairo_pattern_destroy(p);
    });

    ok &= Make(out, "checkbox_bg.png", 18, 18, [&](cairo_t* cr, int w, int h) {
        RoundedRect(cr, 1, 1, w - 2, h - 2, 4);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.12);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.4);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    });
    // Same size as the box image, so it can lie on it at the same position; with the round caps
    // the mark spans 3.25 to 14.75 across, inside the box's outline.
    ok &= Make(out, "checkbox_check.png", 18, 18, [&](cairo_t* cr, int, int) {
        cairo_set_source_rgb(cr, gold.r, gold.g, gold.b);
        cairo_set_line_width(cr, 2.5);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 4.5, 9.5);
        cairo_line_to(cr, 7.5, 12.5);
        cairo_line_to(cr, 13.5, 5.5);
        cairo_stroke(cr);
    });

    ok &= Make(out, "cv_logo.png", 340, 80, [&](cairo_t* cr, int, int h) {
        Emblem(cr, 40, h / 2.0, 62, gold);
        Wordmark(cr, 84, 52, 32, "CARDHAVEN");
    });
    ok &= Make(out, "notice_warning.png", 16, 16, [&](cairo_t* cr, int, int) {
        cairo_move_to(cr, 8, 1.5);
        cairo_line_to(cr, 15, 14.5);
        cairo_line_to(cr, 1, 14.5);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.95, 0.42, 0.33);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.08, 0.1, 0.16);
        // The bar and the dot are both 1.8 wide from 7.1, which centres them on the tip at x = 8.
        cairo_rectangle(cr, 7.1, 5.5, 1.8, 5);
        cairo_rectangle(cr, 7.1, 11.5, 1.8, 1.8);
        cairo_fill(cr);
    });
    ok &= Make(out, "link_arrow.png", 8, 8, [&](cairo_t* cr, int, int) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, 2, 1);
        cairo_line_to(cr, 6, 4);
        cairo_line_to(cr, 2, 7);
        cairo_stroke(cr);
    });
    ok &= Make(out, "panel_border.png", 400, 80, [&](cairo_t* cr, int w, int h) {
        // The half pixel inset puts a line of width 1 exactly on the outermost pixel row, so the
        // straight sides stay sharp.
        RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 8);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.05);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    });
    ok &= Make(out, "window_close.png", 16, 16, [&](cairo_t* cr, int, int) {
        // Both strokes go into one path, so the crossing is painted once and is no brighter than
        // the arms.
        cairo_set_source_rgba(cr, 1, 1, 1, 0.7);
        cairo_set_line_width(cr, 1.6);
        cairo_move_to(cr, 4, 4);
        cairo_line_to(cr, 12, 12);
        cairo_move_to(cr, 12, 4);
        cairo_line_to(cr, 4, 12);
        cairo_stroke(cr);
    });
    ok &= Make(out, "window_minimize.png", 16, 16, [&](cairo_t* cr, int, int) {
        cairo_set_source_rgba(cr, 1, 1, 1, 0.7);
        cairo_rectangle(cr, 4, 10, 8, 1.6);
        cairo_fill(cr);
    });
    return ok ? 0 : 1;
}
