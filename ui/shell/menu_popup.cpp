/*
 * Lays out, hit-tests and paints a pop-up column of menu items. Open fixes the top left corner,
 * and Frame and ItemBox derive their rectangles from it, so ItemAt and Paint agree on where a row
 * is. Items must be set before Open, because fitting the menu into the view needs their total
 * height. The highlight is either -1 or the index of an enabled item.
 */
#include "ui/shell/menu_popup.h"

#include <algorithm>

#include "ui/draw/draw.h"

namespace Bootstrapper {

namespace {

const ui::Color kBorder{0.55f, 0.55f, 0.55f, 1};
const ui::Color kBackground{0.96f, 0.96f, 0.96f, 1};
const ui::Color kHighlight{0.21f, 0.47f, 0.85f, 1};
const ui::Color kSeparator{0.80f, 0.80f, 0.80f, 1};
const ui::Color kText{0.08f, 0.08f, 0.08f, 1};
const ui::Color kHighlightedText{1, 1, 1, 1};
const ui::Color kDisabledText{0.62f, 0.62f, 0.62f, 1};

}  // namespace

void MenuPopup::SetItems(std::vector<MenuItem> items) {
    m_items = std::move(items);
    // The old index could lie past the end of the new list or name a disabled item.
    m_highlighted = -1;
}

float MenuPopup::Height() const {
    float height = 2 * kPadding;
    // Five items, two of them with separators, give 8 + 5 * 24 + 2 * 9 = 146.
    for (const MenuItem& item : m_items) height += kItemHeight + (item.separatorBefore ? kSeparatorHeight : 0);
    return height;
}

void MenuPopup::Open(float x, float y, float viewWidth, float viewHeight, bool highlightFirst) {
    const float height = Height();
    m_left = std::max(0.0f, std::min(x, viewWidth - kWidth));
    // With y upward, a menu 146 high opened at y = 100 has its top raised to 146, so its bottom
    // rests at 0. In a view lower than the menu the outer min wins, keeping the top visible and
    // letting the bottom run out.
    m_top = std::min(viewHeight, std::max(y, height));
    m_open = true;
    m_highlighted = -1;
    if (highlightFirst) MoveHighlight(1);
}

void MenuPopup::Close() {
    m_open = false;
    m_highlighted = -1;
}

ui::Box MenuPopup::Frame() const {
    const float height = Height();
    return ui::Box{m_left, m_top - height, kWidth, height};
}

// Walks down from the top edge, subtracting heights. A separator's strip lies between rows and
// belongs to neither, so ItemAt finds nothing there. An index past the end gives a default box.
ui::Box MenuPopup::ItemBox(size_t index) const {
    float top = m_top - kPadding;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].separatorBefore) top -= kSeparatorHeight;
        if (i == index) return ui::Box{m_left, top - kItemHeight, kWidth, kItemHeight};
        top -= kItemHeight;
    }
    return ui::Box{};
}

int MenuPopup::ItemAt(float x, float y) const {
    if (!m_open) return -1;
    for (size_t i = 0; i < m_items.size(); ++i) {
        const ui::Box box = ItemBox(i);
        if (box.x <= x && x < box.x + box.w && box.y <= y && y < box.y + box.h) return static_cast<int>(i);
    }
    return -1;
}

void MenuPopup::Highlight(int index) {
    const bool usable = index >= 0 && static_cast<size_t>(index) < m_items.size() &&
                        m_items[static_cast<size_t>(index)].enabled;
    m_highlighted = usable ? index : -1;
}

void MenuPopup::MoveHighlight(int step) {
    const int count = static_cast<int>(m_items.size());
    if (count == 0) return;
    int at = m_highlighted;
    // Tries each item at most once, so the loop ends and the highlight stays as it was when no
    // item is enabled.
    for (int tried = 0; tried < count; ++tried) {
        // Without a highlight the search starts at the first or last item. Adding count keeps the
        // sum from going negative: one step up from item 0 of five is (0 - 1 + 5) % 5 = 4.
        at = at < 0 ? (step > 0 ? 0 : count - 1) : (at + step + count) % count;
        if (m_items[static_cast<size_t>(at)].enabled) {
            m_highlighted = at;
            return;
        }
    }
}

void MenuPopup::Paint(ui::Canvas& canvas) const {
    if (!m_open) return;
    const ui::Box frame = Frame();
    canvas.FillRect(frame, kBorder);
    // Insetting the background by 1 leaves the border colour showing as a thin outline.
    canvas.FillRect(ui::Box{frame.x + 1, frame.y + 1, frame.w - 2, frame.h - 2}, kBackground);
    ui::TextStyle style;
    style.face = ui::kSystemFontFace;
    style.size = kTextSize;
    style.lineBreak = ui::LineBreak::Clip;
    const float lineHeight = canvas.LineHeight(style);
    for (size_t i = 0; i < m_items.size(); ++i) {
        const MenuItem& item = m_items[i];
        const ui::Box row = ItemBox(i);
        if (item.separatorBefore && i > 0) {
            canvas.FillRect(ui::Box{frame.x + 1, row.y + row.h + kSeparatorHeight / 2, frame.w - 2, 1}, kSeparator);
        }
        const bool lit = static_cast<int>(i) == m_highlighted;
        if (lit) canvas.FillRect(ui::Box{row.x + 1, row.y, row.w - 2, row.h}, kHighlight);
        style.color = !item.enabled ? kDisabledText : lit ? kHighlightedText : kText;
        const float textTop = row.y + (row.h + lineHeight) / 2;  // centred in the row
        canvas.DrawText(item.title, style,
                        ui::Box{row.x + kTextInset, textTop - lineHeight, row.w - 2 * kTextInset, lineHeight});
    }
}

}  // namespace Bootstrapper
