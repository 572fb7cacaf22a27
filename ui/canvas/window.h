// The application window as the shell sees it: a borderless, per-pixel
// translucent top-level window with its frame, visibility, pointer and
// input events, drawn through the canvas. X11Window implements it; tests
// of the shell can use a fake. Coordinates of frames and the pointer are
// the screen's (origin top left); event points are the view's (origin
// bottom left, as the widgets use them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/canvas/canvas.h"

namespace ui {

struct WindowEvent {
    enum Type {
        kNone,          // nothing the shell handles
        kMouseDown,     // first button
        kMenuRequest,   // third button pressed: the menu, at the point
        kMouseUp,
        kMouseMoved,    // no button held
        kMouseDragged,  // first button held
        kMouseLeft,     // the pointer left the window
        kKeyEnter,      // Return or keypad Enter
        kKeyQuit,       // the Quit command (Ctrl+Q)
        kKeyHide,       // the Hide command (Ctrl+H)
        kKeyMenu,       // the Menu key or F10: the menu
        kKeyEscape,
        kKeyUp,         // arrow keys
        kKeyDown,
        kCloseRequest,  // the window manager's close button
        kExpose,        // part of the window needs drawing
    };
    Type type = kNone;
    float x = 0, y = 0;
};

struct WindowFrame {
    int x = 0, y = 0, width = 0, height = 0;
};

class Window {
public:
    virtual ~Window() = default;

    virtual void SetTitle(const std::string& title) = 0;
    virtual WindowFrame GetFrame() = 0;
    virtual void SetFrame(const WindowFrame& frame) = 0;
    // The size of the screen the window is on.
    virtual WindowFrame ScreenFrame() = 0;
    // Maps the window, raises it and gives it the keyboard.
    virtual void Show() = 0;
    // Takes the window off the screen (and out of the window list) until
    // the next Show.
    virtual void Hide() = 0;
    // Shown, mapped by the server and not minimised: a frame drawn now is seen.
    virtual bool IsVisible() = 0;
    virtual bool IsMinimized() = 0;
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    // The pointer's position on the screen, outside the event stream.
    virtual void PointerPosition(int* x, int* y) = 0;
    // Paints the whole window through `paint` (into a back buffer first).
    virtual void Present(const std::function<void(Canvas& canvas, const Box& dirty)>& paint) = 0;
    // The next event, waiting at most `timeoutMs`; false when none came.
    virtual bool WaitEvent(WindowEvent* event, uint32_t timeoutMs) = 0;
};

}  // namespace ui
