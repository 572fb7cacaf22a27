// Finds the program's mapped window ("cardhaven-setup" by its class hint)
// among the X server's top-level windows, and asks it to close as a window
// manager's close button does; shared by the tests and the start-up
// benchmark that watch the real program under Xvfb.
// Include it after gtest: Xlib defines None and Bool as macros.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace Testing {

// 0 while no such window is mapped.
inline ::Window FindSetupWindow(Display* display) {
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XClassHint hint;
        if (XGetClassHint(display, children[i], &hint) != 0) {
            XWindowAttributes attributes;
            if (std::string(hint.res_name) == "cardhaven-setup" &&
                XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
                found = children[i];
            }
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Sends the window WM_DELETE_WINDOW, as a window manager does for its close
// button.
inline void AskToClose(Display* display, ::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace Testing
