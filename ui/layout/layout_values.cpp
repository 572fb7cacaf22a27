/*
 * Copies values from a layout's JSON keys into widget fields. Callers set their defaults first,
 * since a reader whose lookup fails leaves the field alone. Texts, images and empty font faces
 * also pass through the resolvers, which therefore have to be registered before a layout is read.
 */
#include "ui/layout/layout_values.h"

#include "json/typed_access.h"
#include "ui/draw/image_cache.h"
#include "ui/widget/resolvers.h"

#include <cstdint>

namespace ui {

namespace {

void ReadFour(const json::Object& keys, const std::string& name, float* fields[4]) {
    std::vector<float> numbers;
    if (!JsonTryGet(keys, name, numbers)) return;
    // A short list changes only the leading fields: [10, 20] for a box sets x and y and keeps w
    // and h. Numbers past the fourth are ignored.
    for (size_t i = 0; i < numbers.size() && i < 4; ++i) *fields[i] = numbers[i];
}

}  // namespace

void ReadBox(const json::Object& keys, const std::string& name, Box& box) {
    float* fields[4] = {&box.x, &box.y, &box.w, &box.h};
    ReadFour(keys, name, fields);
}

void ReadColor(const json::Object& keys, const std::string& name, Color& color) {
    float* fields[4] = {&color.r, &color.g, &color.b, &color.a};
    ReadFour(keys, name, fields);
}

void ReadString(const json::Object& keys, const std::string& name, std::string& value) {
    JsonTryGet(keys, name, value);
}

void ReadText(const json::Object& keys, const std::string& name, std::string& value) {
    std::string text;
    if (!JsonTryGet(keys, name, text)) return;
    // An empty text is a valid value that blanks the field without asking the resolver.
    value = text.empty() ? text : ResolveText(text);
}

void ReadFace(const json::Object& keys, std::string& face) {
    std::string value;
    if (!JsonTryGet(keys, "face", value)) return;
    face = value.empty() ? DefaultFace() : value;
}

void ReadImage(const json::Object& keys, const std::string& name, const Picture*& image) {
    std::string value;
    if (!JsonTryGet(keys, name, value)) return;
    // A present key always replaces the picture, with null if the asset cannot be loaded.
    image = GetImage(ResolveAsset(value));
}

void ReadBool(const json::Object& keys, const std::string& name, bool& value) { JsonTryGet(keys, name, value); }

void ReadState(const json::Object& keys, const std::string& name, int& state) {
    uint32_t value = 0;
    if (JsonTryGet(keys, name, value)) state = static_cast<int>(value);
}

void ReadFloat(const json::Object& keys, const std::string& name, float& value) { JsonTryGet(keys, name, value); }

void ReadDouble(const json::Object& keys, const std::string& name, double& value) {
    JsonTryGet(keys, name, value);
}

void ReadFlags(const json::Object& keys, const std::string& name, std::vector<bool>& flags) {
    std::vector<bool> values;
    // Replaced as a whole, not merged by index: [true] over three earlier flags leaves a list of
    // one, and HasFlag then reports the others as false.
    if (JsonTryGet(keys, name, values)) flags = values;
}

}  // namespace ui
