/*
 * Opens one Xlib window, paints whole frames into it and turns X events into WindowEvent values.
 * Open fills a Native with the connection and the server's resources; the window object then owns
 * it, and the other methods work on that shared record. Show, Hide and Minimize send a request and
 * note what was asked for, while WaitEvent learns from the server whether the window is mapped and
 * how large it is. Events therefore have to be pumped before IsVisible can turn true and for
 * Present to draw at the size the window really has.
 */
#include "ui/canvas/x11_window.h"

#include "ui/canvas/cairo_canvas.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ui {

// The defaults mean "not acquired", so the destructor can also release a record that Open filled
// only in part.
struct X11Window::Native {
    Display* display = nullptr;
    ::Window window = 0;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    int depth = 0;
    GC gc = nullptr;
    // The back buffer's ARGB32 words are the window's pixels as they are.
    bool directPut = false;
    // Size in pixels for the back buffer and the y flip. SetFrame writes the size it asks for, and
    // ConfigureNotify later overwrites it with the real one.
    int width = 0, height = 0;
    // Follows MapNotify and UnmapNotify, so it lags behind the request that causes them.
    bool mapped = false;
    bool showRequested = false;
    bool minimized = false;
    Atom deleteWindow = 0;
    std::string language;

    // Each release needs the live connection, so the display is closed last, and the window goes
    // before the colormap it uses.
    ~Native() {
        if (display == nullptr) return;
        if (gc != nullptr) XFreeGC(display, gc);
        if (window != 0) XDestroyWindow(display, window);
        if (colormap != 0) XFreeColormap(display, colormap);
        XCloseDisplay(display);
    }
};

namespace {

// Requests that race with the window manager (focus before the map is
// seen) may fail; such errors are not fatal for a setup window.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

void RemoveDecorations(Display* display, ::Window window) {
    // _MOTIF_WM_HINTS: flags (decorations), functions, decorations (none), input mode, status.
    long hints[5] = {2, 0, 0, 0, 0};
    Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    // Xlib reads format 32 data as an array of long, even where a long has 64 bits, and counts it
    // in items: 5, not a number of bytes.
    XChangeProperty(display, window, atom, atom, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
}

// The process that owns the window and its host, as EWMH gives them
// (_NET_WM_PID with WM_CLIENT_MACHINE), so that a window manager or a
// tool tells the windows of two copies of the program apart.
void NameOwningProcess(Display* display, ::Window window) {
    // Zero-filled and passed one byte short, because gethostname need not terminate a name that it
    // had to cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        char* names[] = {host};
        XTextProperty machine;
        if (XStringListToTextProperty(names, 1, &machine) != 0) {
            XSetWMClientMachine(display, window, &machine);
            XFree(machine.value);
        }
    }
    const unsigned long pid = static_cast<unsigned long>(::getpid());  // format 32 travels as long
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
}

// True when a 24- or 32-bit true-colour visual keeps its pixels as 32-bit
// words 0xAARRGGBB, which is how cairo's ARGB32 images hold them.
bool TakesArgbWords(Display* display, const Visual* visual, int depth) {
    if (depth != 24 && depth != 32) return false;
    if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) return false;
    int count = 0;
    // The depth does not tell the storage size: a depth of 24 may be stored in 24 or 32 bits per
    // pixel, and only 32 matches cairo's words.
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool words = false;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) words = formats[i].bits_per_pixel == 32;
    }
    if (formats != nullptr) XFree(formats);
    return words;
}

// Looks at the first byte in memory of the number 1: a little-endian host stores 1 there, a
// big-endian one 0.
int HostByteOrder() {
    const uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1 ? LSBFirst : MSBFirst;
}

}  // namespace

// Only a failed connection gives null. Later requests such as XCreateWindow return an id at once,
// and their errors arrive afterwards through the error handler.
std::unique_ptr<X11Window> X11Window::Open(const std::string& displayName, int width, int height,
                                           std::string* error) {
    auto native = std::make_unique<Native>();
    native->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (native->display == nullptr) {
        if (error != nullptr) {
            // The name Xlib tried: the given one, else DISPLAY's.
            const char* tried = XDisplayName(displayName.empty() ? nullptr : displayName.c_str());
            *error = tried != nullptr && tried[0] != '\0'
                         ? std::string("Open window - cannot open display \"") + tried + "\""
                         : std::string("Open window - cannot open a display: DISPLAY is not set");
        }
        return nullptr;
    }
    // The handler holds for the whole process. Xlib's default one ends the program on a protocol
    // error, so it is replaced before the first request for the window.
    XSetErrorHandler(IgnoreXError);
    Display* display = native->display;
    int screen = DefaultScreen(display);
    XVisualInfo info;
    XSetWindowAttributes attributes{};
    unsigned long mask = CWEventMask | CWBorderPixel | CWBackPixel;
    // A 32-bit visual has room for alpha. Without one the screen's default visual is used and the
    // window is opaque.
    if (XMatchVisualInfo(display, screen, 32, TrueColor, &info) != 0) {
        native->visual = info.visual;
        native->depth = 32;
        // A window whose visual differs from its parent's needs a colormap made for that visual,
        // or the server refuses it with BadMatch.
        native->colormap = XCreateColormap(display, RootWindow(display, screen), info.visual, AllocNone);
        attributes.colormap = native->colormap;
        mask |= CWColormap;
    } else {
        native->visual = DefaultVisual(display, screen);
        native->depth = DefaultDepth(display, screen);
    }
    // Set explicitly because the default border is copied from the parent, which fails when the
    // depths differ. Background 0 is fully transparent on the ARGB visual.
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    // Only selected events reach WaitEvent; StructureNotifyMask brings the map, unmap and
    // configure notices that keep the record true. The close request is a client message, which
    // needs no mask.
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            StructureNotifyMask | LeaveWindowMask;
    native->width = width;
    native->height = height;
    // Half of the space left over goes on each side: an 800x600 window on a 1920x1080 screen lands
    // at 560, 240.
    int x = (DisplayWidth(display, screen) - width) / 2, y = (DisplayHeight(display, screen) - height) / 2;
    native->window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, native->depth, InputOutput, native->visual,
                                   mask, &attributes);
    RemoveDecorations(display, native->window);
    XClassHint classHint;
    // Writable arrays, since XClassHint takes char* and a string literal does not convert to that.
    char name[] = "cardhaven-setup", className[] = "CardhavenSetup";
    classHint.res_name = name;
    classHint.res_class = className;
    XSetClassHint(display, native->window, &classHint);
    XSizeHints sizeHints{};
    sizeHints.flags = PPosition | PSize;
    sizeHints.x = x;
    sizeHints.y = y;
    sizeHints.width = width;
    sizeHints.height = height;
    XSetWMNormalHints(display, native->window, &sizeHints);
    NameOwningProcess(display, native->window);
    native->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    native->gc = XCreateGC(display, native->window, 0, nullptr);
    native->directPut = TakesArgbWords(display, native->visual, native->depth);
    // Fontconfig reads its configuration and caches in pango's own thread
    // from here on, while the first screen is loaded.
    PrepareFonts();
    // With this protocol registered, the window manager's close arrives as a ClientMessage that
    // WaitEvent can report, instead of the connection being cut.
    XSetWMProtocols(display, native->window, &native->deleteWindow, 1);
    XFlush(display);
    return std::unique_ptr<X11Window>(new X11Window(std::move(native)));
}

X11Window::X11Window(std::unique_ptr<Native> native) : m_native(std::move(native)) {}

X11Window::~X11Window() = default;

void X11Window::SetTitle(const std::string& title) {
    Display* d = m_native->display;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // Window managers that follow EWMH read this UTF-8 title; XStoreName below sets the older
    // WM_NAME for the others. Format 8 makes the count a number of bytes.
    XChangeProperty(d, m_native->window, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XStoreName(d, m_native->window, title.c_str());
    XFlush(d);
}

WindowFrame X11Window::GetFrame() {
    Display* d = m_native->display;
    ::Window child;
    int x = 0, y = 0;
    // Asks the server, because a window manager may have put the window inside a frame of its own,
    // which makes its stored position relative to that frame.
    XTranslateCoordinates(d, m_native->window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return WindowFrame{x, y, m_native->width, m_native->height};
}

void X11Window::SetFrame(const WindowFrame& frame) {
    // X refuses a size of 0, and a negative one would become huge in the unsigned cast, so 0 or -5
    // turns into 1. Storing the size now lets the next Present use it before the server answers.
    m_native->width = frame.width > 0 ? frame.width : 1;
    m_native->height = frame.height > 0 ? frame.height : 1;
    XMoveResizeWindow(m_native->display, m_native->window, frame.x, frame.y,
                      static_cast<unsigned>(m_native->width), static_cast<unsigned>(m_native->height));
    XFlush(m_native->display);
}

WindowFrame X11Window::ScreenFrame() {
    Display* d = m_native->display;
    int screen = DefaultScreen(d);
    return WindowFrame{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
}

void X11Window::Show() {
    m_native->showRequested = true;
    m_native->minimized = false;
    XMapRaised(m_native->display, m_native->window);
    // Focusing a window that is not viewable is an X error. On a first show the focus is therefore
    // left to the MapNotify branch of WaitEvent.
    if (m_native->mapped) XSetInputFocus(m_native->display, m_native->window, RevertToParent, CurrentTime);
    XFlush(m_native->display);
}

void X11Window::Hide() {
    // Cleared before the server answers, so IsVisible is false at once and not only after
    // UnmapNotify.
    m_native->showRequested = false;
    // Withdrawn, not only unmapped: the window manager forgets it too.
    XWithdrawWindow(m_native->display, m_native->window, DefaultScreen(m_native->display));
    XFlush(m_native->display);
}

// Drawing before the map is seen would be lost; the map's exposure draws.
bool X11Window::IsVisible() { return m_native->showRequested && m_native->mapped && !m_native->minimized; }

bool X11Window::IsMinimized() { return m_native->minimized; }

void X11Window::Minimize() {
    m_native->minimized = true;
    XIconifyWindow(m_native->display, m_native->window, DefaultScreen(m_native->display));
    XFlush(m_native->display);
}

// Mapping a window also brings it back from the iconic state, and Show clears the minimized mark.
void X11Window::Restore() { Show(); }

void X11Window::PointerPosition(int* x, int* y) {
    ::Window root, child;
    int wx, wy;
    unsigned int buttons;
    *x = 0;
    *y = 0;
    // The caller gets root coordinates, the same space as GetFrame; the position within the window
    // is dropped.
    XQueryPointer(m_native->display, m_native->window, &root, &child, x, y, &wx, &wy, &buttons);
}

// Calls paint before it returns, with the whole window as the dirty box, so a frame never depends
// on what was drawn before.
void X11Window::Present(const std::function<void(Canvas& canvas, const Box& dirty)>& paint) {
    Native& n = *m_native;
    ImageCanvas back(n.width, n.height);
    back.canvas().SetLanguage(n.language);
    paint(back.canvas(), Box{0, 0, static_cast<float>(n.width), static_cast<float>(n.height)});
    // Cairo may still hold back drawing; without the flush the raw pixels read below could be
    // incomplete.
    cairo_surface_flush(back.surface());
    // If no XImage can be made, control falls through to the cairo copy below and the frame is
    // still shown.
    if (n.directPut) {
        // One image request, without cairo's per-surface set-up of the
        // display's extensions; Xlib reorders the bytes for the server.
        XImage* image = XCreateImage(n.display, n.visual, static_cast<unsigned>(n.depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(cairo_image_surface_get_data(back.surface())),
                                     static_cast<unsigned>(back.width()), static_cast<unsigned>(back.height()), 32,
                                     cairo_image_surface_get_stride(back.surface()));
        if (image != nullptr) {
            // XCreateImage assumes the server's byte order, but these words are in the host's.
            // Marking that makes XPutImage swap them when the two differ.
            image->byte_order = HostByteOrder();
            XPutImage(n.display, n.window, n.gc, image, 0, 0, 0, 0, static_cast<unsigned>(back.width()),
                      static_cast<unsigned>(back.height()));
            // XDestroyImage would otherwise free the pixels, which belong to the back buffer.
            image->data = nullptr;  // the back buffer's
            XDestroyImage(image);
            XFlush(n.display);
            return;
        }
    }
    cairo_surface_t* target = cairo_xlib_surface_create(n.display, n.window, n.visual, n.width, n.height);
    cairo_t* context = cairo_create(target);
    // SOURCE replaces the pixels, alpha included. The default OVER would let old content show
    // through the transparent corners.
    cairo_set_operator(context, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(context, back.surface(), 0, 0);
    cairo_paint(context);
    cairo_destroy(context);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    XFlush(n.display);
}

void X11Window::SetTextLanguage(const std::string& language) { m_native->language = language; }

// False means that no event came in time. True means that one was taken from the queue, even when
// it has no counterpart; the event then keeps its default type.
bool X11Window::WaitEvent(WindowEvent* event, uint32_t timeoutMs) {
    Native& n = *m_native;
    // Xlib may already have read events into its own queue, where poll on the socket cannot see
    // them, so the queue is checked first.
    if (XPending(n.display) == 0) {
        pollfd entry{ConnectionNumber(n.display), POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(timeoutMs));
        // Readable bytes need not make up an event, and XNextEvent would block without one, hence
        // the second XPending. A poll cut short by a signal also ends here.
        if (ready <= 0 || XPending(n.display) == 0) return false;
    }
    XEvent x;
    XNextEvent(n.display, &x);
    *event = WindowEvent();
    // X counts y from the top, the views from the bottom: in a window 600 high, y 10 becomes 590.
    auto viewPoint = [&](int px, int py) {
        event->x = static_cast<float>(px);
        event->y = static_cast<float>(n.height - py);
    };
    switch (x.type) {
        case ButtonPress:
            // Other buttons, among them the wheel's, leave the event at its default type.
            if (x.xbutton.button == Button1 || x.xbutton.button == Button3) {
                event->type = x.xbutton.button == Button1 ? WindowEvent::kMouseDown : WindowEvent::kMenuRequest;
                viewPoint(x.xbutton.x, x.xbutton.y);
            }
            break;
        case ButtonRelease:
            if (x.xbutton.button == Button1) {
                event->type = WindowEvent::kMouseUp;
                viewPoint(x.xbutton.x, x.xbutton.y);
            }
            break;
        case MotionNotify:
            event->type = (x.xmotion.state & Button1Mask) != 0 ? WindowEvent::kMouseDragged : WindowEvent::kMouseMoved;
            viewPoint(x.xmotion.x, x.xmotion.y);
            break;
        case LeaveNotify:
            event->type = WindowEvent::kMouseLeft;
            viewPoint(x.xcrossing.x, x.xcrossing.y);
            break;
        case KeyPress: {
            // Index 0 is the key without modifiers, so Ctrl+Q is found as XK_q with Shift or Caps
            // Lock on as well.
            KeySym key = XLookupKeysym(&x.xkey, 0);
            bool control = (x.xkey.state & ControlMask) != 0;
            if (key == XK_Return || key == XK_KP_Enter) event->type = WindowEvent::kKeyEnter;
            if (control && key == XK_q) event->type = WindowEvent::kKeyQuit;
            if (control && key == XK_h) event->type = WindowEvent::kKeyHide;
            if (key == XK_Menu || key == XK_F10) event->type = WindowEvent::kKeyMenu;
            if (key == XK_Escape) event->type = WindowEvent::kKeyEscape;
            if (key == XK_Up || key == XK_KP_Up) event->type = WindowEvent::kKeyUp;
            if (key == XK_Down || key == XK_KP_Down) event->type = WindowEvent::kKeyDown;
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(x.xclient.data.l[0]) == n.deleteWindow) event->type = WindowEvent::kCloseRequest;
            break;
        case Expose:
            // The count tells how many Expose events still follow. Present redraws everything, so
            // one report after the last is enough.
            if (x.xexpose.count == 0) event->type = WindowEvent::kExpose;
            break;
        case MapNotify:
            // From here on drawing is not lost, so the map itself is reported as an exposure to
            // get the first frame drawn.
            n.mapped = true;
            n.minimized = false;
            XSetInputFocus(n.display, n.window, RevertToParent, CurrentTime);
            event->type = WindowEvent::kExpose;
            break;
        case UnmapNotify:
            n.mapped = false;
            break;
        case ConfigureNotify:
            // The window manager may grant another size than the one asked for; this is the one
            // that counts.
            n.width = x.xconfigure.width;
            n.height = x.xconfigure.height;
            break;
        default:
            break;
    }
    return true;
}

}  // namespace ui
