// The application menu as it opens over the window: a column of the menu's
// items in a box, drawn on the window's canvas above the screen. It opens
// where the user right-clicks (or at the top left for the Menu key and
// F10), moved so that it stays inside the window; the pointer or the arrow
// keys highlight an item, a click or Return chooses an enabled one, and a
// press outside or Escape closes it. The geometry depends only on the items
// and the open point, so tests find an item where the user would.
// Coordinates are the view's (origin bottom left, y upward). Main thread only.
#pragma once

#include <cstddef>
#include <vector>

#include "ui/canvas/canvas.h"
#include "ui/shell/main_menu.h"

namespace Bootstrapper {

class MenuPopup {
public:
    static constexpr float kWidth = 240;
    static constexpr float kItemHeight = 24;
    static constexpr float kSeparatorHeight = 9;
    static constexpr float kPadding = 4;     // above the first item and below the last
    static constexpr float kTextInset = 16;  // from the left edge to the titles
    static constexpr float kTextSize = 13;

    void SetItems(std::vector<MenuItem> items);
    const std::vector<MenuItem>& items() const { return m_items; }

    // Opens with its top left corner at (x, y) of a view of that size,
    // moved left and down as far as needed to fit (and never past the
    // view's top left). With `highlightFirst` the first enabled item is
    // highlighted, as when the menu is opened from the keyboard.
    void Open(float x, float y, float viewWidth, float viewHeight, bool highlightFirst);
    void Close();
    bool IsOpen() const { return m_open; }

    // The whole box, and the row of item `index`.
    ui::Box Frame() const;
    ui::Box ItemBox(size_t index) const;
    // The item whose row holds the point, or -1.
    int ItemAt(float x, float y) const;

    int highlighted() const { return m_highlighted; }
    // Highlights item `index` when it is enabled, else nothing (-1).
    void Highlight(int index);
    // Moves the highlight to the next (step 1) or previous (-1) enabled
    // item, wrapping around.
    void MoveHighlight(int step);

    void Paint(ui::Canvas& canvas) const;

private:
    float Height() const;

    std::vector<MenuItem> m_items;
    bool m_open = false;
    float m_left = 0, m_top = 0;
    int m_highlighted = -1;
};

}  // namespace Bootstrapper
