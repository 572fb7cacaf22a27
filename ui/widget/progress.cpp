/*
 * Draws a bar in up to three passes: the empty image, the full image cropped to the progress, and
 * the lead image while percent lies between 0 and 1.
 */
#include "ui/widget/progress.h"

#include "ui/draw/draw.h"
#include "ui/layout/layout_values.h"

#include <algorithm>

namespace ui {

void Progress::Draw(Canvas& canvas) const {
    DrawImage(canvas, imageEmpty, bounds());
    // The negated test also stops a NaN, which fails every comparison.
    if (!(percent > 0)) return;
    float p = static_cast<float>(percent);
    // A range starting at 10 and 200 wide gives 110 at one half.
    float full = std::min(p * barRange.w + barRange.x, w);
    Box part{0, 0, full, h};
    DrawImage(canvas, imageFull, Box{x, y, full, h}, &part);
    if (!(percent < 1)) return;
    float lead = std::max(barRange.x, full + leadBox.x);
    // With full 12, range start 10 and a lead box at -8, 16 wide, lead is 10 and the right 10 of
    // the image show.
    float visible = full - lead + leadBox.x + leadBox.w;
    if (visible <= 0) return;
    Box leadPart{leadBox.w - visible, 0, visible, leadBox.h};
    DrawImage(canvas, imageLead, Box{x + lead, y + leadBox.y + barRange.y, visible, leadBox.h}, &leadPart);
}

void Progress::Read(const json::Object& keys) {
    Layer::Read(keys);
    ReadDouble(keys, "percent", percent);
    ReadImage(keys, "image_progress_empty", imageEmpty);
    ReadImage(keys, "image_progress_full", imageFull);
    ReadImage(keys, "image_progress_lead", imageLead);
    ReadBox(keys, "lead_box", leadBox);
    ReadBox(keys, "bar_range", barRange);
}

}  // namespace ui
