/*
 * Loads small JSON layouts into a screen and checks what the loader makes of them: which elements
 * become layers, how coordinates turn, which defaults stay and how ids are looked up. Most texts
 * go through WithFrame, whose frame is 300 high; the loader turns the y of the elements against
 * that height. The text resolver is shared by the whole process, so the one test that sets it also
 * removes it.
 */
#include "ui/layout/screen_loader.h"

#include "ui/widget/resolvers.h"

#include <gtest/gtest.h>

#include <string>

namespace ui {
namespace {

// The caller owns the screen, and widgets found in it are plain pointers into it, so the result
// must be kept in a variable while they are used.
std::unique_ptr<Screen> Load(const std::string& text) {
    auto screen = std::make_unique<Screen>("test");
    LoadScreen(*screen, text);
    return screen;
}

// A background frame of height 300 first, then the element under test.
std::string WithFrame(const std::string& element) {
    // The frame becomes layer 0 and counts in layers().size(). The argument may hold several
    // elements separated by commas, but must not be empty, or the array would end in a comma and
    // the document would not parse.
    return R"({"screen": [{"frame": {"bounds": [0, 0, 400, 300], "box": [0, 0, 400, 30]}}, )" + element + "]}";
}

TEST(ScreenLoaderTest, BrokenDocumentsGiveAnEmptyScreen) {
    // Covers texts that do not parse, a root or a "screen" of the wrong type, a missing "screen"
    // and an array that is cut off. None may leave a partly filled screen.
    const char* cases[] = {
        "", "not json", "{", "[]", R"({"screen": 3})", R"({"screen": {"frame": {}}})", R"({"other": []})",
        R"({"screen": [)",
    };
    for (const char* text : cases) EXPECT_TRUE(Load(text)->layers().empty()) << text;
}

TEST(ScreenLoaderTest, UnknownAndMalformedElementsAreSkipped) {
    auto screen = Load(R"({"screen": [
        {"frame": {"bounds": [0, 0, 100, 100]}},
        {"spinner": {"id": "a"}},
        3, "label", [], {},
        {"label": "not an object"},
        {"label": {"id": "kept"}, "button": {"id": "second member ignored"}},
        {"layer": {"id": "plain"}}]})");
    // The three are the frame, "kept" and "plain". An element is read by its first member alone,
    // so the button beside "kept" never comes into being.
    ASSERT_EQ(screen->layers().size(), 3u);
    EXPECT_NE(screen->FindLabel("kept"), nullptr);
    EXPECT_EQ(screen->FindButton("second member ignored"), nullptr);
    EXPECT_NE(screen->Find("plain"), nullptr);
}

TEST(ScreenLoaderTest, FlipsEverythingButTheFrameBounds) {
    // In a layout of height 300, a widget at y 20 with h 40 ends at y 240;
    // a frame box at y 0 with h 30 ends at y 270.
    auto screen = Load(WithFrame(R"({"label": {"id": "l", "bounds": [10, 20, 50, 40]}})"));
    // The frame has no id to look up, so it is taken by position.
    const auto* frame = dynamic_cast<const Frame*>(screen->layers()[0].get());
    ASSERT_NE(frame, nullptr);
    EXPECT_FLOAT_EQ(frame->y, 0);
    EXPECT_FLOAT_EQ(frame->box.y, 270);
    EXPECT_FLOAT_EQ(screen->FindLabel("l")->y, 240);
    EXPECT_FLOAT_EQ(screen->FindLabel("l")->x, 10);
}

TEST(ScreenLoaderTest, FlipUsesTheWholeHeight) {
    auto screen = Load(R"({"screen": [{"frame": {"bounds": [0, 0, 100, 300.75]}},
                                      {"layer": {"id": "a", "bounds": [0, 10, 5, 20]}}]})");
    // The fraction of the height is dropped before the turn: 300 - 10 - 20 = 270, where the full
    // 300.75 would give 270.75.
    EXPECT_FLOAT_EQ(screen->Find("a")->y, 270);
}

TEST(ScreenLoaderTest, LinkFlipsItsImageBoxInsideItsHeight) {
    auto screen = Load(WithFrame(R"({"link": {"id": "k", "bounds": [0, 0, 100, 20], "image_box": [4, 2, 8, 6]}})"));
    Link* link = screen->FindLink("k");
    ASSERT_NE(link, nullptr);
    EXPECT_FLOAT_EQ(link->y, 280);
    // The image box turns within the link's own height, 20 - 2 - 6 = 12, while the link itself
    // turns within the layout, 300 - 0 - 20 = 280.
    EXPECT_FLOAT_EQ(link->imageBox.y, 12);
}

TEST(ScreenLoaderTest, DefaultsAndKeyKinds) {
    auto screen = Load(WithFrame(R"({"button": {"id": "b"}}, {"button": {"id": "c", "state": 2, "size": "big"}},
        {"label": {"id": "l", "text": "", "color": [1, 0.5], "layout": [true, 3, false, "x", true],
                   "bounds": [1, 2, "w", 4, 99]}},
        {"progress": {"id": "p", "percent": 0.25, "bar_range": [10, 0, 200]}},
        {"checkbox": {"id": "x", "checked": true, "visible": false}},
        {"label": {"id": "f", "face": ""}}, {"label": {"id": "g", "face": "Noto Sans"}})"));
    // A button without a state starts disabled.
    EXPECT_EQ(screen->FindButton("b")->state, Button::kDisabled);
    EXPECT_EQ(screen->FindButton("c")->state, Button::kUp);
    // A value of the wrong type is passed over and leaves the default.
    EXPECT_FLOAT_EQ(screen->FindButton("c")->size, 0);
    Label* label = screen->FindLabel("l");
    EXPECT_EQ(label->text, "");
    EXPECT_FLOAT_EQ(label->color.r, 1);
    EXPECT_FLOAT_EQ(label->color.g, 0.5);
    // The array names only red and green, so alpha keeps its default of 1.
    EXPECT_FLOAT_EQ(label->color.a, 1);
    // The 3 and the "x" are dropped without leaving a gap, so later flags move forward.
    EXPECT_EQ(label->layout, (std::vector<bool>{true, false, true}));
    // Non-numbers are skipped: 1, 2, 4, 99 fill x, y, w, h.
    EXPECT_FLOAT_EQ(label->w, 4);
    EXPECT_FLOAT_EQ(label->h, 99);
    EXPECT_DOUBLE_EQ(screen->FindProgress("p")->percent, 0.25);
    EXPECT_FLOAT_EQ(screen->FindProgress("p")->barRange.w, 200);
    EXPECT_TRUE(screen->FindCheckbox("x")->checked);
    EXPECT_FALSE(screen->FindCheckbox("x")->visible);
    // An empty face counts as no face.
    EXPECT_EQ(screen->FindLabel("f")->face, DefaultFace());
    EXPECT_EQ(screen->FindLabel("g")->face, "Noto Sans");
}

TEST(ScreenLoaderTest, TextsAndUrlsPassTheTextResolver) {
    SetTextResolver([](const std::string& value) { return "<" + value + ">"; });
    auto screen = Load(WithFrame(R"({"link": {"id": "k", "text": "{Btn_Start}", "url": "{URL_Learn_More}"}},
                                    {"label": {"id": "e", "text": ""}})"));
    // The texts were resolved while loading, so the resolver can go before the checks, and a
    // failed check cannot leave it set.
    SetTextResolver(nullptr);
    EXPECT_EQ(screen->FindLink("k")->text, "<{Btn_Start}>");
    EXPECT_EQ(screen->FindLink("k")->url, "<{URL_Learn_More}>");
    // An empty text skips the resolver; otherwise it would read "<>".
    EXPECT_EQ(screen->FindLabel("e")->text, "");
}

TEST(ScreenLoaderTest, TypedLookupAndDuplicateIds) {
    auto screen = Load(WithFrame(R"({"label": {"id": "same", "text": "first"}},
                                    {"status": {"id": "same", "text": "second"}},
                                    {"button": {"id": "btn"}})"));
    // Both elements named "same" stay as layers beside the frame and the button; a repeated id
    // drops nothing.
    EXPECT_EQ(screen->layers().size(), 4u);
    ASSERT_NE(screen->FindStatus("same"), nullptr);
    EXPECT_EQ(screen->FindStatus("same")->text, "second");
    // The id exists, but a lookup for another type gives null, not a wrongly typed pointer.
    EXPECT_EQ(screen->FindButton("same"), nullptr);
    EXPECT_EQ(screen->FindLabel("btn"), nullptr);
    EXPECT_EQ(screen->FindLabel("absent"), nullptr);
}

}  // namespace
}  // namespace ui
