/*
 * Builds a screen's widgets in three steps: parse the text and find the "screen" array, make and
 * read a widget for each usable element, then flip the finished list. The flip comes last because
 * it needs the first layer's height, which is known only once that layer's keys have been read.
 */
#include "ui/layout/screen_loader.h"

#include "json/reader.h"

#include <cmath>
#include <limits>

namespace ui {

namespace {

std::unique_ptr<Layer> MakeLayer(const std::string& type) {
    if (type == "frame") return std::make_unique<Frame>();
    if (type == "button") return std::make_unique<Button>();
    if (type == "checkbox") return std::make_unique<Checkbox>();
    if (type == "image") return std::make_unique<Image>();
    if (type == "label") return std::make_unique<Label>();
    if (type == "status") return std::make_unique<Status>();
    if (type == "link") return std::make_unique<Link>();
    if (type == "progress") return std::make_unique<Progress>();
    if (type == "layer") return std::make_unique<Layer>();
    return nullptr;
}

// H as a whole number; a height outside the int32 range (or NaN) from a
// broken layout flips as 0 rather than overflowing.
int32_t WholeHeight(float height) {
    // The negated test also catches NaN, for which the comparison is false. 2147483520 is the
    // largest float below 2^31, so whatever passes fits an int32.
    if (!(std::fabs(height) < 2147483520.0f)) return 0;
    return static_cast<int32_t>(height);
}

void Flip(Screen& screen) {
    const auto& layers = screen.layers();
    if (layers.empty()) return;
    float height = layers.front()->h;
    if (auto* frame = dynamic_cast<Frame*>(layers.front().get())) {
        // In a frame 400 high, a box at y 0 with height 40 moves to 400 - 0 - 40 = 360, its lower
        // edge counted upward.
        frame->box.y = height - frame->box.y - frame->box.h;
    }
    int32_t whole = WholeHeight(height);
    // Starts at 1: the first layer supplies the height and is not flipped itself, apart from a
    // frame's inner box above.
    for (size_t i = 1; i < layers.size(); ++i) layers[i]->FlipY(whole);
}

}  // namespace

void LoadScreen(Screen& screen, const std::string& text) {
    json::Object root;
    try {
        json::Reader::Read(root, text);
    } catch (const json::Exception&) {
        return;
    }
    auto member = root.FindMemberConst("screen");
    if (member == root.end()) return;
    const json::Array* elements = nullptr;
    try {
        elements = &member->element.CastToArray();
    } catch (const json::Exception&) {
        return;
    }
    for (const json::UnknownElement& element : *elements) {
        const json::Object* entry = nullptr;
        const json::Object* keys = nullptr;
        try {
            entry = &element.CastToObject();
            // Must come before begin() is dereferenced. Only the first member counts; further ones
            // are ignored.
            if (entry->Empty()) continue;
            keys = &entry->begin()->element.CastToObject();
        } catch (const json::Exception&) {
            continue;
        }
        std::unique_ptr<Layer> layer = MakeLayer(entry->begin()->name);
        if (!layer) continue;
        layer->Read(*keys);
        screen.Add(std::move(layer));
    }
    Flip(screen);
}

}  // namespace ui
