#include "ui/canvas/cairo_canvas.h"
#include "ui/draw/draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ui {
namespace {

struct Ink {
    int left = 1 << 30, right = -1;
    // Rows with ink in at least 90% of the columns from the leftmost to the
    // rightmost inked one: a line drawn under the whole text.
    int fullRows = 0;
    // Whether every inked pixel is the style's colour (premultiplied, fully opaque).
    bool onlyColour = true;
};

Ink Measure(const TextStyle& style, const std::string& text, uint32_t opaqueColour) {
    ImageCanvas image(240, 40);
    image.canvas().DrawText(text, style, Box{10, 0, 220, 40});
    const std::vector<uint32_t> pixels = image.Pixels();
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y * image.width() + x)];
            if ((p >> 24) == 0) continue;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            if ((p >> 24) == 0xFF && p != opaqueColour) ink.onlyColour = false;
        }
    }
    for (int y = 0; y < image.height(); ++y) {
        int inked = 0;
        for (int x = ink.left; x <= ink.right; ++x) inked += (pixels[static_cast<size_t>(y * image.width() + x)] >> 24) > 0x80;
        if (ink.right > ink.left && inked * 10 >= (ink.right - ink.left + 1) * 9) ++ink.fullRows;
    }
    return ink;
}

TEST(LinkTextStyle, IsTheSystemFontUnderlinedInTheTextColour) {
    const Color red{1, 0, 0, 1};
    const TextStyle link = LinkTextStyle(14, red);
    EXPECT_EQ(link.face, kSystemFontFace);
    EXPECT_EQ(link.size, 14);
    EXPECT_TRUE(link.underlined);

    TextStyle plain = link;
    plain.underlined = false;
    // Spaced letters: without an underline no row is inked across the text.
    const std::string text = "i . i . i . i";
    const Ink underlined = Measure(link, text, 0xFFFF0000);
    const Ink bare = Measure(plain, text, 0xFFFF0000);
    ASSERT_GT(bare.right, bare.left) << "no text drawn";
    EXPECT_EQ(bare.fullRows, 0);
    EXPECT_GE(underlined.fullRows, 1) << "no line under the text";
    EXPECT_TRUE(underlined.onlyColour) << "the underline is not in the text's colour";
}

}  // namespace
}  // namespace ui
