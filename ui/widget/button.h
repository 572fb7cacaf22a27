// ui::Button: an image button with an optional caption. It starts disabled
// unless the layout gives a state, ignores the mouse while disabled, and
// clicks when released inside after a press inside.
#pragma once

#include <functional>
#include <string>

#include "ui/widget/layer.h"

namespace ui {

class Button : public Layer {
public:
    enum State { kDisabled = 1, kUp = 2, kDown = 4, kHover = 8 };

    void Draw(Canvas& canvas) const override;
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEntered(float px, float py) override;
    void OnMouseExited(float px, float py) override;
    bool TracksMouse() const override { return true; }
    void Read(const json::Object& keys) override;
    // Calls onClick when set.
    virtual void Click();

    int state = kDisabled;
    const Picture* imageDisabled = nullptr;
    const Picture* imageUp = nullptr;
    const Picture* imageDown = nullptr;
    const Picture* imageHover = nullptr;
    std::function<void(Button&)> onClick;
    std::string text;
    std::string face;  // the default face when empty at draw time
    float size = 0;
    Color textColorUp, textColorDown, textColorHover, textColorDisabled;
};

}  // namespace ui
