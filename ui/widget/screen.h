// ui::Screen: one screen of the window, a flat list of widgets in drawing
// order read from its layout (ui::LoadScreen), with an id map for the
// application's lookups and the mouse dispatch: the topmost hit is, from
// the last layer to the first, the first visible, mouse-accepting layer
// whose hit test holds. The screen owns its layers; main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/widget/button.h"
#include "ui/widget/checkbox.h"
#include "ui/widget/image.h"
#include "ui/widget/label.h"
#include "ui/widget/layer.h"
#include "ui/widget/link.h"
#include "ui/widget/progress.h"

namespace ui {

class Screen {
public:
    explicit Screen(std::string name);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    const std::string& name() const { return m_name; }
    const std::vector<std::unique_ptr<Layer>>& layers() const { return m_layers; }

    // Appends a layer; a non-empty id replaces an earlier entry of that id
    // in the map, while both stay in the drawing list.
    void Add(std::unique_ptr<Layer> layer);

    // The widget of that id as that type; null when absent or of another type.
    Layer* Find(const std::string& id) const;
    Label* FindLabel(const std::string& id) const { return As<Label>(id); }
    Image* FindImage(const std::string& id) const { return As<Image>(id); }
    Checkbox* FindCheckbox(const std::string& id) const { return As<Checkbox>(id); }
    Button* FindButton(const std::string& id) const { return As<Button>(id); }
    Progress* FindProgress(const std::string& id) const { return As<Progress>(id); }
    Status* FindStatus(const std::string& id) const { return As<Status>(id); }
    Link* FindLink(const std::string& id) const { return As<Link>(id); }

    Layer* TopmostHit(float px, float py) const;

    // Mouse dispatch, points in view coordinates.
    void MouseDown(float px, float py);
    void MouseUp(float px, float py);
    void MouseDragged(float px, float py);
    void MouseEntered(float px, float py);
    void MouseExited(float px, float py);

    // Every visible layer in list order.
    void Draw(Canvas& canvas) const;

    Layer* pressed() const { return m_pressed; }
    Layer* hovered() const { return m_hovered; }

private:
    template <class T>
    T* As(const std::string& id) const {
        return dynamic_cast<T*>(Find(id));
    }

    Layer* m_pressed = nullptr;
    Layer* m_hovered = nullptr;
    std::vector<std::unique_ptr<Layer>> m_layers;
    std::map<std::string, Layer*> m_ids;
    std::string m_name;
};

}  // namespace ui
