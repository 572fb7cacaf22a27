// Reading the values of a widget's layout keys. A key that is absent or has
// a value of another kind leaves the field as it was (its default); array
// elements of another kind are skipped.
#pragma once

#include <string>
#include <vector>

#include "json/elements.h"
#include "ui/canvas/canvas.h"

namespace ui {

// The first up to four numbers as x, y, w, h (or r, g, b, a); fewer numbers
// change only the first fields.
void ReadBox(const json::Object& keys, const std::string& name, Box& box);
void ReadColor(const json::Object& keys, const std::string& name, Color& color);

void ReadString(const json::Object& keys, const std::string& name, std::string& value);
// A non-empty value passes through the text resolver ("{Btn_Start}").
void ReadText(const json::Object& keys, const std::string& name, std::string& value);
// "face": an empty value gives the default face.
void ReadFace(const json::Object& keys, std::string& face);
// The value passes through the asset resolver and names an image resource.
void ReadImage(const json::Object& keys, const std::string& name, const Picture*& image);

void ReadBool(const json::Object& keys, const std::string& name, bool& value);
// An unsigned 32-bit number, kept as the widget's int32 state.
void ReadState(const json::Object& keys, const std::string& name, int& state);
void ReadFloat(const json::Object& keys, const std::string& name, float& value);
void ReadDouble(const json::Object& keys, const std::string& name, double& value);
void ReadFlags(const json::Object& keys, const std::string& name, std::vector<bool>& flags);

}  // namespace ui
