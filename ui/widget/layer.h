// ui::Layer, the base of every widget of a screen: its bounds, visibility,
// layout id and action, hit-testing, drawing and the mouse events the
// screen dispatches to it. A plain layer draws nothing but takes the mouse,
// so it blocks what lies under it. Widgets live on the main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "json/elements.h"
#include "ui/canvas/canvas.h"

namespace ui {

class Layer {
public:
    Layer() = default;
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // x <= px < x + w and y <= py < y + h.
    virtual bool HitTest(float px, float py) const;
    virtual void Draw(Canvas& canvas) const;
    virtual bool AcceptsMouse() const { return true; }
    virtual void OnMouseDown(float, float) {}
    virtual void OnMouseUp(float, float) {}
    virtual void OnMouseDragged(float, float) {}
    virtual void OnMouseEntered(float, float) {}
    virtual void OnMouseExited(float, float) {}
    // True makes the window report entering and leaving the widget.
    virtual bool TracksMouse() const { return false; }
    // From the layout's top-down y to bottom-up: y = height - y - h.
    virtual void FlipY(int32_t height);

    // Reads the widget's layout keys over its defaults ("bounds", "id",
    // "action", "visible" here; each type adds its own).
    virtual void Read(const json::Object& keys);

    Box bounds() const { return Box{x, y, w, h}; }

    float x = 0, y = 0, w = 0, h = 0;
    bool visible = true;
    std::string id;
    std::string action;
};

}  // namespace ui
