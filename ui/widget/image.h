// Picture widgets: ui::Image draws its image into its bounds and never takes
// the mouse; ui::Frame, the screen's background, also hit-tests inside its
// drag box and hands drags there to its callback (moving the window).
#pragma once

#include <functional>

#include "ui/widget/layer.h"

namespace ui {

class Image : public Layer {
public:
    void Draw(Canvas& canvas) const override;
    bool AcceptsMouse() const override { return false; }
    void Read(const json::Object& keys) override;

    const Picture* image = nullptr;  // "asset"
};

class Frame : public Image {
public:
    // Inside the bounds and inside the box.
    bool HitTest(float px, float py) const override;
    bool AcceptsMouse() const override { return true; }
    void OnMouseDragged(float px, float py) override;
    void Read(const json::Object& keys) override;

    Box box;  // "box": where a drag may start
    std::function<void(float, float)> onDrag;
};

}  // namespace ui
