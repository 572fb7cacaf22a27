/*
 * Draws widgets on a canvas that writes each operation down as a line of text, then compares the
 * lines, so that order, coordinates and skipped operations are checked together. The widgets get
 * named fake pictures, and the names tell which image was chosen. Later tests go through the real
 * resources: layouts are loaded from JSON, images come from the shared cache, and the last test
 * draws on a Cairo image instead of the recorder. Resource folders are state that outlives a test,
 * so a test that needs the source tree selects it first.
 */
#include "tests/ui/ui_test_support.h"
#include "ui/canvas/cairo_canvas.h"
#include "ui/draw/draw.h"
#include "ui/draw/image_cache.h"
#include "ui/draw/resources.h"
#include "ui/layout/screen_loader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ui {
namespace {

// The name is what the recorder prints for a picture. It is kept as a plain pointer, so it must
// outlive the picture; the string literals used here do.
class FakePicture : public Picture {
public:
    explicit FakePicture(const char* name) : name(name) {}
    int Width() const override { return 16; }
    int Height() const override { return 12; }
    const char* name;
};

// Records every operation as text; a text needs 7 points per character and
// its line is 10 high.
class RecordingCanvas : public Canvas {
public:
    void Clear(const Box&) override { ops.push_back("clear"); }
    void FillRect(const Box&, const Color&) override { ops.push_back("fill"); }
    // The cast is unchecked: every picture drawn on this canvas must be a FakePicture, so a screen
    // with images from the cache cannot be recorded here. A null source box leaves out the "from"
    // part and an opacity of 1 leaves out "alpha", which keeps the expected strings short. Whole
    // floats print without decimals, 110.0f as "110".
    void DrawPicture(const Picture& picture, const Box& d, const Box* s, float opacity) override {
        std::ostringstream line;
        line << static_cast<const FakePicture&>(picture).name << " " << d.x << "," << d.y << "," << d.w << ","
             << d.h;
        if (s != nullptr) line << " from " << s->x << "," << s->y << "," << s->w << "," << s->h;
        if (opacity != 1.0f) line << " alpha " << opacity;
        ops.push_back(line.str());
    }
    // The last argument is ignored, so a text is measured as one line whatever room it has: "Link"
    // is 28 wide and "Go" is 14.
    TextSize MeasureText(const std::string& text, const TextStyle&, float) override {
        return TextSize{7.0f * static_cast<float>(text.size()), 10};
    }
    float LineHeight(const TextStyle&) override { return 10; }
    // Face, size and colour are not written down, so a test on this canvas cannot notice a change
    // in them.
    void DrawText(const std::string& text, const TextStyle& style, const Box& b) override {
        std::ostringstream line;
        line << "text " << text << " " << b.x << "," << b.y << "," << b.w << "," << b.h << " "
             << (style.lineBreak == LineBreak::Wrap ? "wrap" : style.lineBreak == LineBreak::Clip ? "clip" : "middle")
             << (style.centered ? " centered" : "");
        ops.push_back(line.str());
    }
    std::vector<std::string> ops;
};

// The widgets hold these by address, and the pictures are globals so that they outlive each widget
// built in a test.
FakePicture kEmpty("empty"), kFull("full"), kLead("lead"), kUp("up"), kDisabled("disabled"), kArrow("arrow");

// The filled part runs from x 10 over 200 points inside a bar 220 wide, so its right edge is 10 +
// 200 * percent. The lead picture is 16 wide and starts 8 points left of that edge, which centres
// it on the edge.
std::unique_ptr<Progress> Bar(double percent) {
    auto bar = std::make_unique<Progress>();
    Progress& b = *bar;
    b.x = 100;
    b.y = 50;
    b.w = 220;
    b.h = 12;
    b.percent = percent;
    b.imageEmpty = &kEmpty;
    b.imageFull = &kFull;
    b.imageLead = &kLead;
    b.barRange = Box{10, 0, 200, 0};
    b.leadBox = Box{-8, 0, 16, 12};
    return bar;
}

// At 0.5 the edge is 10 + 100 = 110 and the lead starts at 110 - 8 = 102, which is 202 on the
// canvas. At 0.01 the edge is 12 and the lead would start at 4, before the range begins at 10, so
// its first 6 points are cut from both source and target. At 2.0 the edge of 410 is held to the
// width of 220. An empty bar and a full one draw no lead.
TEST(WidgetDrawingTest, ProgressBarParts) {
    struct Case {
        double percent;
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        {0.0, {"empty 100,50,220,12"}},
        {1.0, {"empty 100,50,220,12", "full 100,50,210,12 from 0,0,210,12"}},
        // W = 12, L = 10, V = 10: the right 10 points of the lead at x + 10.
        {0.01, {"empty 100,50,220,12", "full 100,50,12,12 from 0,0,12,12", "lead 110,50,10,12 from 6,0,10,12"}},
        {0.5, {"empty 100,50,220,12", "full 100,50,110,12 from 0,0,110,12", "lead 202,50,16,12 from 0,0,16,12"}},
        {2.0, {"empty 100,50,220,12", "full 100,50,220,12 from 0,0,220,12"}},  // never wider than the bar
    };
    for (const Case& c : cases) {
        RecordingCanvas canvas;
        Bar(c.percent)->Draw(canvas);
        EXPECT_EQ(canvas.ops, c.ops) << c.percent;
    }
}

TEST(WidgetDrawingTest, ButtonDrawsByStateUndefinedStatesAsDisabled) {
    struct Case {
        int state;
        const char* image;
    };
    // 0 and 3 are neither of the two named states and must still give a picture, the disabled one.
    const Case cases[] = {{Button::kUp, "up"}, {Button::kDisabled, "disabled"}, {0, "disabled"}, {3, "disabled"}};
    for (const Case& c : cases) {
        Button button;
        button.w = 100;
        button.h = 40;
        button.state = c.state;
        button.imageUp = &kUp;
        button.imageDisabled = &kDisabled;
        button.text = "Go";
        RecordingCanvas canvas;
        button.Draw(canvas);
        // Stops here on a wrong count, because the next lines index both entries.
        ASSERT_EQ(canvas.ops.size(), 2u);
        EXPECT_EQ(canvas.ops[0], std::string(c.image) + " 0,0,100,40") << c.state;
        // Clip, centre and centre vertically: y moves by (40 - 10) / 2, h is the text's.
        EXPECT_EQ(canvas.ops[1], "text Go 0,15,100,10 clip centered");
    }
}

// The flags go by position: the first selects clip, the second centres, the third centres
// vertically and the fourth selects the middle break, which wins over clip when both are set. A
// short list leaves the rest off. The arrow starts 6 points after the text's right end, 10 + 28 +
// 6 = 44. With the third flag the text moves down by (30 - 10) / 2 = 10, and the arrow moves with
// it from 22 to 32.
TEST(WidgetDrawingTest, TextFlagsAndTrailingImage) {
    struct Case {
        std::vector<bool> flags;
        const char* text;
        const char* arrow;
    };
    const Case cases[] = {
        {{}, "text Link 10,20,200,30 wrap", "arrow 44,22,8,8 alpha 0.5"},
        {{true}, "text Link 10,20,200,30 clip", "arrow 44,22,8,8 alpha 0.5"},
        {{true, false, false, true}, "text Link 10,20,200,30 middle", "arrow 44,22,8,8 alpha 0.5"},
        // Centred: the image follows the centred text's right end, (28 + 200) / 2.
        {{false, true}, "text Link 10,20,200,30 wrap centered", "arrow 130,22,8,8 alpha 0.5"},
        // Vertical centring only with more than two flags.
        {{false, false, true}, "text Link 10,30,200,10 wrap", "arrow 44,32,8,8 alpha 0.5"},
        {{false, false}, "text Link 10,20,200,30 wrap", "arrow 44,22,8,8 alpha 0.5"},
    };
    for (const Case& c : cases) {
        RecordingCanvas canvas;
        // The colour's alpha of 0.5 must carry over to the arrow, which is where "alpha 0.5" in
        // the expected lines comes from.
        DrawText(canvas, "Link", "Face", 12, Color{1, 1, 1, 0.5f}, Box{10, 20, 200, 30}, c.flags, &kArrow,
                 Box{6, 2, 8, 8});
        EXPECT_EQ(canvas.ops, (std::vector<std::string>{c.text, c.arrow})) << c.text;
    }
}

TEST(WidgetDrawingTest, StatusAlternateLookIndentsPastItsImage) {
    Status status;
    status.x = 40;
    status.y = 100;
    status.w = 300;
    status.h = 20;
    status.text = "Low";
    status.image = &kUp;
    // The x of 99 must not show up in the result: the image is drawn at the status's own x, and
    // only y, width and height of this box count. The text then starts at 40 + 16 + 4 = 60 and
    // loses the same 20 points of width, 300 - 20 = 280.
    status.imageBox = Box{99, 2, 16, 16};
    RecordingCanvas plain;
    status.Draw(plain);
    EXPECT_EQ(plain.ops, std::vector<std::string>{"text Low 40,100,300,20 wrap"});
    status.alt = true;
    RecordingCanvas alt;
    status.Draw(alt);
    EXPECT_EQ(alt.ops, (std::vector<std::string>{"up 40,102,16,16", "text Low 60,100,280,20 wrap"}));
}

TEST(WidgetDrawingTest, ScreenDrawsVisibleLayersInOrder) {
    Bootstrapper::testing::UseSourceResources();
    Screen screen("s");
    LoadScreen(screen, R"({"screen": [{"frame": {"bounds": [0, 0, 10, 10]}},
        {"label": {"text": "a"}}, {"label": {"text": "b", "visible": false}}, {"label": {"text": "c"}}]})");
    RecordingCanvas canvas;
    screen.Draw(canvas);
    // The frame has no asset and the label "b" is hidden, so neither leaves an operation.
    ASSERT_EQ(canvas.ops.size(), 2u);
    EXPECT_EQ(canvas.ops[0].substr(0, 7), "text a ");
    EXPECT_EQ(canvas.ops[1].substr(0, 7), "text c ");
}

TEST(ImageCacheTest, ImagesAreSharedAndMissingOnesAreNull) {
    Bootstrapper::testing::UseSourceResources();
    const Picture* first = GetImage("button_up.png");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Width(), 160);
    // The pointer itself is compared: a second request must return the same picture, not an equal
    // copy.
    EXPECT_EQ(GetImage("button_up.png"), first);
    EXPECT_EQ(GetImage("no_such_image.png"), nullptr);
    // A name that climbs out of the image folder gives null like a missing one.
    EXPECT_EQ(GetImage("../layouts/screen.error.json"), nullptr);
    EXPECT_EQ(GetImage("screen.error.json"), nullptr);  // a file, but not an image
    Screen screen("s");
    LoadScreen(screen, R"({"screen": [{"frame": {"bounds": [0, 0, 10, 10], "asset": "button_up.png"}},
                                      {"image": {"id": "i", "asset": "button_up.png"}}]})");
    EXPECT_EQ(screen.FindImage("i")->image, first);
}

TEST(LayoutResourcesTest, ScreenNamesSelectTheirResource) {
    struct Case {
        const char* screen;
        const char* resource;
    };
    // Names are matched whole, so "options2" does not count as "options"; it falls to the error
    // layout, as the empty name does.
    const Case cases[] = {{"bootstrap", "screen.bootstrap"}, {"install", "screen.install"},
                          {"splash", "screen.splash"},       {"interstitial", "screen.interstitial"},
                          {"options", "screen.options"},     {"options2", "screen.error"},
                          {"error", "screen.error"},         {"", "screen.error"}};
    for (const Case& c : cases) EXPECT_EQ(LayoutResourceName(c.screen), c.resource) << c.screen;
    Bootstrapper::testing::UseSourceResources();
    EXPECT_NE(LoadLayoutText("splash").find("install_button"), std::string::npos);
    EXPECT_NE(LoadLayoutText("options").find("Options_Header"), std::string::npos);
    // Replaces the folders for the whole process. "splash" was loaded just above, so the empty
    // answer also shows that layout text is read anew, and the last line puts the source folders
    // back for later tests.
    SetResourceFolders({"/nonexistent"});
    EXPECT_EQ(LoadLayoutText("splash"), "");  // no such resource: an empty screen
    Bootstrapper::testing::UseSourceResources();
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// Hostile layout numbers (huge, negative, NaN-free but out of every range)
// draw without an undefined conversion or a crash; run under UBSan.
TEST(CairoDrawingTest, WildLayoutNumbersDrawSafely) {
    Bootstrapper::testing::UseSourceResources();
    Screen screen("wild");
    LoadScreen(screen, R"({"screen": [
        {"frame": {"bounds": [0, 0, 1e30, 3e38], "asset": "cv_background.png", "box": [-1e30, 1e30, 1e30, -5]}},
        {"label": {"bounds": [-1e20, 5, 1e30, 1e30], "text": "wide", "size": 1e30, "layout": [true, true, true, true]}},
        {"label": {"bounds": [10, 10, 100, 20], "text": "tiny", "size": -4}},
        {"progress": {"bounds": [0, 0, 1e25, 12], "percent": 1e300, "image_progress_empty": "progress_empty.png",
                      "image_progress_full": "progress_full.png", "bar_range": [1e30, 0, -1e30, 0]}},
        {"button": {"bounds": [0, 0, 50, 20], "text": "b", "size": 3e38, "state": 4294967295}}]})");
    ImageCanvas image(64, 64);
    screen.Draw(image.canvas());
    // The size is fixed by the canvas; reaching this line is the actual result.
    EXPECT_EQ(image.Pixels().size(), 64u * 64u);
}

}  // namespace
}  // namespace ui
