// Drives the program's window as a user does, for tests of the real program
// under an X server: finds the window, clicks a widget of the screen shown
// (its place read from the layout the program itself loads, never a pixel
// written into the test) with the XTEST extension, and asks the window to
// close as a window manager's close button does (WM_DELETE_WINDOW).
//
//     Testing::SetupWindowDriver window(xvfb.Name(), bundle + "/Contents/Resources");
//     while (!window.Find()) ...;
//     window.Click("splash", "install_button");
//     window.Close();
//
// Include it after gtest: Xlib defines None and Bool as macros.
#pragma once

#include "json/elements.h"
#include "json/reader.h"
#include "tests/support/setup_window.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace Testing {

struct LayoutBox {
    double x = 0, y = 0, width = 0, height = 0;  // window pixels from the top left
};

// The "bounds" of the widget with `id` in the layout file "screen.<screen>.json"
// of `resources`; false when the file or the widget is missing.
inline bool FindLayoutBox(const std::string& resources, const std::string& screen, const std::string& id,
                          LayoutBox* box) {
    std::ifstream in(resources + "/screen." + screen + ".json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        json::Object layout;
        json::Reader::Read(layout, text);
        const auto widgets = layout.FindMemberConst("screen");
        if (widgets == layout.end()) return false;
        for (const json::UnknownElement& entry : widgets->element.CastToArray()) {
            for (const json::Object::Member& kind : entry.CastToObject()) {
                const json::Object& widget = kind.element.CastToObject();
                const auto name = widget.FindMemberConst("id");
                const auto bounds = widget.FindMemberConst("bounds");
                if (name == widget.end() || bounds == widget.end() ||
                    name->element.CastToString().Value() != id) {
                    continue;
                }
                const json::Array& values = bounds->element.CastToArray();
                if (values.Size() != 4) return false;
                auto at = values.begin();
                box->x = at++->CastToNumber();
                box->y = at++->CastToNumber();
                box->width = at++->CastToNumber();
                box->height = at->CastToNumber();
                return true;
            }
        }
    } catch (const json::Exception&) {
    }
    return false;
}

class SetupWindowDriver {
public:
    SetupWindowDriver(const std::string& display, const std::string& resources)
        : m_display(XOpenDisplay(display.c_str()), XCloseDisplay), m_resources(resources) {}

    bool Connected() const { return m_display != nullptr; }

    // The program's mapped window, looked up again while there is none.
    ::Window Find() {
        if (m_window == 0 && m_display) m_window = FindSetupWindow(m_display.get());
        return m_window;
    }

    // Moves the pointer to the middle of the widget and clicks button 1.
    // False when there is no window, no such widget or no XTEST.
    bool Click(const std::string& screen, const std::string& id) {
        LayoutBox box;
        int event = 0, error = 0, major = 0, minor = 0;
        if (Find() == 0 || !FindLayoutBox(m_resources, screen, id, &box) ||
            !XTestQueryExtension(m_display.get(), &event, &error, &major, &minor)) {
            return false;
        }
        Display* d = m_display.get();
        int left = 0, top = 0;
        ::Window child;
        XTranslateCoordinates(d, m_window, DefaultRootWindow(d), 0, 0, &left, &top, &child);
        const int x = left + static_cast<int>(box.x + box.width / 2), y = top + static_cast<int>(box.y + box.height / 2);
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
        return true;
    }

    // What a window manager sends for its close button.
    bool Close() {
        if (Find() == 0) return false;
        AskToClose(m_display.get(), m_window);
        return true;
    }

private:
    std::unique_ptr<Display, int (*)(Display*)> m_display;
    std::string m_resources;
    ::Window m_window = 0;
};

}  // namespace Testing
