// The application window on X11 (Xlib), drawn with cairo: a top-level
// window without decorations, with a 32-bit ARGB visual when the server
// offers one (so the rounded corners are see-through under a compositor),
// its class "cardhaven-setup", and the window manager's close button wired
// to a close request. Every frame is drawn into an image first and copied
// in one step, so the window shows exactly what the golden renders show.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "ui/canvas/window.h"

namespace ui {

class X11Window : public Window {
public:
    // Opens the display (empty: the X library's default) and creates the
    // window of that size centred on the screen, not yet shown. Null with
    // `error` when there is no display.
    static std::unique_ptr<X11Window> Open(const std::string& display, int width, int height, std::string* error);
    ~X11Window() override;

    void SetTitle(const std::string& title) override;
    WindowFrame GetFrame() override;
    void SetFrame(const WindowFrame& frame) override;
    WindowFrame ScreenFrame() override;
    void Show() override;
    void Hide() override;
    bool IsVisible() override;
    bool IsMinimized() override;
    void Minimize() override;
    void Restore() override;
    void PointerPosition(int* x, int* y) override;
    void Present(const std::function<void(Canvas& canvas, const Box& dirty)>& paint) override;
    bool WaitEvent(WindowEvent* event, uint32_t timeoutMs) override;

    // The language the texts are shaped for ("ko", "zh-cn").
    void SetTextLanguage(const std::string& language);

    struct Native;

private:
    explicit X11Window(std::unique_ptr<Native> native);
    std::unique_ptr<Native> m_native;
};

}  // namespace ui
