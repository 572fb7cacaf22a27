// Text widgets: ui::Label draws its text with its face, size, colour and
// layout flags and never takes the mouse; ui::Status is a label with an
// alternate look (colour and a leading image) that the application turns
// on to highlight a problem line.
#pragma once

#include <string>
#include <vector>

#include "ui/widget/layer.h"

namespace ui {

class Label : public Layer {
public:
    void Draw(Canvas& canvas) const override;
    bool AcceptsMouse() const override { return false; }
    void Read(const json::Object& keys) override;

    std::string text;
    Color color;
    std::string face;  // the default face when empty at draw time
    float size = 12;
    std::vector<bool> layout;  // the layout flags (ui/draw/draw.h)

protected:
    const std::string& Face() const;
};

class Status : public Label {
public:
    void Draw(Canvas& canvas) const override;
    void Read(const json::Object& keys) override;

    bool alt = false;  // set by the application only
    const Picture* image = nullptr;
    Color altColor;
    Box imageBox;
};

}  // namespace ui
