// ui::Link: a clickable text. Released inside after a press it becomes
// visited and calls its callback, or, without one, opens its address
// through the URL opener (ui::OpenUrl).
#pragma once

#include <functional>
#include <string>

#include "ui/widget/label.h"

namespace ui {

class Link : public Label {
public:
    enum State { kNormal = 1, kDown = 2, kHover = 4 };

    void Draw(Canvas& canvas) const override;
    bool AcceptsMouse() const override { return true; }
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEntered(float px, float py) override;
    void OnMouseExited(float px, float py) override;
    bool TracksMouse() const override { return true; }
    // Also flips the image box inside the link's own height.
    void FlipY(int32_t height) override;
    void Read(const json::Object& keys) override;

    Color hilightColor, downColor, visitedColor;
    int state = kNormal;
    bool visited = false;
    std::function<void(Link&)> onClick;
    const Picture* image = nullptr;
    Box imageBox;
    std::string url;
};

}  // namespace ui
