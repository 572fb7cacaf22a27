/*
 * Ties each mouse gesture to one layer: a press or enter hit-tests and stores its target, and
 * later drags, the release or the exit go to that stored layer wherever the pointer is by then.
 * The stored pointers and the id map borrow from the owning list.
 */
#include "ui/widget/screen.h"

namespace ui {

Screen::Screen(std::string name) : m_name(std::move(name)) {}

Screen::~Screen() = default;

void Screen::Add(std::unique_ptr<Layer> layer) {
    // Reads the id and raw pointer before the move below empties the argument, which must not be
    // null.
    if (!layer->id.empty()) m_ids[layer->id] = layer.get();
    m_layers.push_back(std::move(layer));
}

Layer* Screen::Find(const std::string& id) const {
    auto found = m_ids.find(id);
    return found == m_ids.end() ? nullptr : found->second;
}

Layer* Screen::TopmostHit(float px, float py) const {
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        Layer* layer = it->get();
        if (layer->visible && layer->AcceptsMouse() && layer->HitTest(px, py)) return layer;
    }
    return nullptr;
}

void Screen::MouseDown(float px, float py) {
    m_pressed = TopmostHit(px, py);
    if (m_pressed != nullptr) m_pressed->OnMouseDown(px, py);
}

void Screen::MouseUp(float px, float py) {
    if (m_pressed != nullptr) {
        Layer* pressed = m_pressed;
        // Cleared before the call, so the handler already sees pressed() as null.
        m_pressed = nullptr;
        pressed->OnMouseUp(px, py);
        return;
    }
    // Without a stored press, the release goes to whatever lies under the pointer.
    if (Layer* hit = TopmostHit(px, py)) hit->OnMouseUp(px, py);
}

void Screen::MouseDragged(float px, float py) {
    if (m_pressed != nullptr) m_pressed->OnMouseDragged(px, py);
}

void Screen::MouseEntered(float px, float py) {
    m_hovered = TopmostHit(px, py);
    if (m_hovered != nullptr) m_hovered->OnMouseEntered(px, py);
}

void Screen::MouseExited(float px, float py) {
    if (m_hovered == nullptr) return;
    Layer* hovered = m_hovered;
    m_hovered = nullptr;
    hovered->OnMouseExited(px, py);
}

void Screen::Draw(Canvas& canvas) const {
    // Later layers paint over earlier ones, matching the reverse walk in TopmostHit.
    for (const auto& layer : m_layers) {
        if (layer->visible) layer->Draw(canvas);
    }
}

}  // namespace ui
