// ui::Checkbox: a background image with a check image over it while
// checked; every press toggles the flag (no state, no callback).
#pragma once

#include "ui/widget/layer.h"

namespace ui {

class Checkbox : public Layer {
public:
    void Draw(Canvas& canvas) const override;
    void OnMouseDown(float px, float py) override;
    void Read(const json::Object& keys) override;

    const Picture* background = nullptr;  // "image_checked_bg"
    const Picture* check = nullptr;       // "image_checked"
    bool checked = false;
};

}  // namespace ui
