// ui::Progress: a bar drawn from three images. The empty image fills the
// bounds; the filled part of the full image grows over the bar range; the
// lead image rides on the end of the filled part, showing only its right
// part near the start so it never reaches left of the range.
#pragma once

#include "ui/widget/layer.h"

namespace ui {

class Progress : public Layer {
public:
    void Draw(Canvas& canvas) const override;
    void Read(const json::Object& keys) override;

    double percent = 0.0;  // 0.0 to 1.0
    const Picture* imageEmpty = nullptr;
    const Picture* imageFull = nullptr;
    const Picture* imageLead = nullptr;
    Box leadBox;   // "lead_box"
    Box barRange;  // "bar_range"
};

}  // namespace ui
