// The X side of bench/support/real_window.h, apart so that the X headers' macros meet no Qt header.
#include "bench/support/real_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

// The test extension is loaded at run time: only its library is on the machine, not its headers.
struct Screen::Connection {
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned int, int, unsigned long);
    using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
    // One connection carries the faked input, the window queries and the screen reads, so the
    // server handles them in the order they were sent.
    Display* display = nullptr;
    // The library must stay loaded for as long as the three function pointers below are called.
    void* xtest = nullptr;
    FakeMotion fakeMotion = nullptr;
    FakeButton fakeButton = nullptr;
    FakeKey fakeKey = nullptr;
};

// A constructor that throws gets no destructor call, so each failing path here deletes the
// connection itself before it throws.
Screen::Screen()
    : connection(new Connection)
{
    connection->display = XOpenDisplay(nullptr);
    if (!connection->display) {
        delete connection;
        throw std::runtime_error("no X display");
    }
    connection->xtest = dlopen("libXtst.so.6", RTLD_NOW);
    if (connection->xtest) {
        connection->fakeMotion = reinterpret_cast<Connection::FakeMotion>(dlsym(connection->xtest, "XTestFakeMotionEvent"));
        connection->fakeButton = reinterpret_cast<Connection::FakeButton>(dlsym(connection->xtest, "XTestFakeButtonEvent"));
        connection->fakeKey = reinterpret_cast<Connection::FakeKey>(dlsym(connection->xtest, "XTestFakeKeyEvent"));
    }
    // One test covers both a library that did not load and one that lacks a symbol, since the
    // pointers start as null and dlsym gives null for an unknown name.
    if (!connection->fakeMotion || !connection->fakeButton || !connection->fakeKey) {
        XCloseDisplay(connection->display);
        delete connection;
        throw std::runtime_error("the X test extension's library (libXtst.so.6) is missing");
    }
}

Screen::~Screen()
{
    // The display closes before the library is unloaded: the test extension hooks into the
    // display's closing with code of its own, which must still be in memory then.
    XCloseDisplay(connection->display);
    if (connection->xtest)
        dlclose(connection->xtest);
    delete connection;
}

// The press and the release follow each other with only the server's round trip between them.
// clickAsAHand uses the two halves directly, to wait for the window's reports in between.
std::int64_t Screen::click(int x, int y)
{
    const std::int64_t at = press(x, y);
    release();
    return at;
}

std::int64_t Screen::press(int x, int y)
{
    // Screen -1 means the one the pointer is on, and the last 0 asks for no delay before the
    // event.
    connection->fakeMotion(connection->display, -1, x, y, 0);
    // XSync waits until the server has handled the motion, so the 30 ms below count from the move
    // and not from a request still in Xlib's buffer.
    XSync(connection->display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the hover the widget sees first
    // The clock is read before the press is sent, so a delay measured from it includes the round
    // trip to the server.
    const std::int64_t at = epochMicroseconds();
    connection->fakeButton(connection->display, 1, True, 0);
    XSync(connection->display, False);
    return at;
}

void Screen::release()
{
    connection->fakeButton(connection->display, 1, False, 0);
    XSync(connection->display, False);
}

// Every name is turned into a key code before the first key goes down, so an unknown name returns
// false with no key left held. An empty string also gives false.
bool Screen::key(const char* keys)
{
    std::vector<unsigned int> codes;
    std::string rest(keys);
    while (!rest.empty()) {
        // For "Alt_L+F4" the first pass takes "Alt_L" and leaves "F4"; the second finds no plus,
        // takes the whole "F4" and leaves an empty rest, which ends the loop.
        const std::size_t plus = rest.find('+');
        const std::string name = rest.substr(0, plus);
        rest = plus == std::string::npos ? std::string() : rest.substr(plus + 1);
        const KeySym symbol = XStringToKeysym(name.c_str());
        // A key code stands for the key itself, not for its shifted level, so a symbol that needs
        // Shift must have the Shift key named before it.
        const unsigned int code = symbol == NoSymbol ? 0 : XKeysymToKeycode(connection->display, symbol);
        if (code == 0)
            return false;
        codes.push_back(code);
    }
    for (const unsigned int code : codes)
        connection->fakeKey(connection->display, code, True, 0);
    // Reverse order keeps a modifier down until the key it modifies is up: Alt down, F4 down, F4
    // up, Alt up.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        connection->fakeKey(connection->display, *code, False, 0);
    XSync(connection->display, False);
    return !codes.empty();
}

void Screen::pointTo(int x, int y)
{
    connection->fakeMotion(connection->display, -1, x, y, 0);
    XSync(connection->display, False);
}

namespace {

// Xlib's error handler takes no argument of the caller's, so the result has to pass through a
// variable outside it. Once set it stays set until hasWindowManager or toleratingGoneWindows
// clears it.
bool badWindow = false;
// Returning at all is what keeps the program alive, as Xlib's default handler exits. Errors other
// than BadWindow are passed over too, but leave the flag as it was.
int noteBadWindow(Display*, XErrorEvent* error)
{
    badWindow = badWindow || error->error_code == BadWindow;
    return 0;
}

// Gives -1 when the window carries no usable process id, which equals no real process.
long windowPid(Display* display, Window window, Atom pidAtom)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit systems, hence the cast
    // to unsigned long and not to a 32-bit type.
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = long(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// The process's client window at or below a top-level window, 0 for none: the window itself where
// no window manager runs, or the one a window manager reparented into its frame (openbox one
// level down; a few more levels allowed for others). Windows may go while they are looked at.
Window clientBelow(Display* display, Window window, long pid, Atom pidAtom, int levels = 3)
{
    XWindowAttributes attributes{};
    // Hidden windows and those that bypass the window manager, such as menus and tooltips, are
    // ruled out together with everything below them.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.override_redirect
        || attributes.map_state != IsViewable)
        return 0;
    // The window is tested before its children, so the outermost match wins and the program's own
    // child windows are not searched.
    if (windowPid(display, window, pidAtom) == pid)
        return window;
    // With the default of 3, the starting window and three levels beneath it are tested; the last
    // level is tested but not opened further.
    if (levels == 0)
        return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i)
            found = clientBelow(display, children[i], pid, pidAtom, levels - 1);
        if (children)
            XFree(children);
    }
    return found;
}

// Runs the call with X's BadWindow errors noted instead of ending the program (Xlib's default).
template <typename Call>
auto toleratingGoneWindows(Display* display, Call call)
{
    // Sends out what was requested earlier, so that errors from it still reach the previous
    // handler and are not swallowed here.
    XSync(display, False);
    const auto previous = XSetErrorHandler(noteBadWindow);
    auto result = call();
    // Errors arrive later than the requests that cause them; without this second round trip one
    // could reach the restored handler and end the program.
    XSync(display, False);
    XSetErrorHandler(previous);
    badWindow = false;
    return result;
}

// Every viewable client window of the process among the top-level windows, framed or not.
std::vector<Window> topLevelClientsOf(Display* display, long pid)
{
    // With False the atom is created if the server does not know it yet, so the lookup gives a
    // usable atom even when no window has the property.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    return toleratingGoneWindows(display, [&] {
        std::vector<Window> found;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            // Each top-level window adds at most one client, as clientBelow stops at its first
            // match.
            for (unsigned int i = 0; i < count; ++i)
                if (const Window client = clientBelow(display, children[i], pid, pidAtom))
                    found.push_back(client);
            if (children)
                XFree(children);
        }
        return found;
    });
}

} // namespace

// Works in three steps: climb from the client to its frame, find the client's top edge on the
// screen, then search the frame's windows for the right-most fitting square above that edge.
ScreenRect Screen::frameCloseButtonOf(unsigned long client)
{
    Display* display = connection->display;
    return toleratingGoneWindows(display, [&] {
        ScreenRect best;
        // The frame: the client's ancestor just below the root.
        Window frame = client, root = 0;
        for (;;) {
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            // A client that has gone ends here, and the untouched rectangle with its zero size
            // reads as invalid.
            if (!XQueryTree(display, frame, &root, &parent, &children, &count))
                return best;
            if (children)
                XFree(children);
            if (parent == root || parent == 0)
                break;
            frame = parent;
        }
        // The client sits directly on the root, so nothing has framed it.
        if (frame == client)
            return best;
        int clientX = 0, clientY = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display, client, root, 0, 0, &clientX, &clientY, &child))
            return best;
        // Breadth-first over the frame's windows, the client's own left out.
        std::vector<Window> pending{frame};
        while (!pending.empty()) {
            const Window window = pending.back();
            pending.pop_back();
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count))
                continue;
            for (unsigned int i = 0; i < count; ++i) {
                // Leaving out the client keeps the program's own square widgets from being taken
                // for a frame button.
                if (children[i] == client)
                    continue;
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                    continue;
                // Queued before the shape is tested, because a button may lie inside a title bar
                // that is not square itself.
                pending.push_back(children[i]);
                int x = 0, y = 0;
                if (!XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child))
                    continue;
                const bool square = attributes.width == attributes.height && attributes.width >= 6 && attributes.width <= 48;
                // With the client's top at 124, a 16 pixel square at y 104 ends at 120 and counts,
                // while one at y 110 ends at 126 and does not. Of those that count, a larger x
                // replaces the earlier find.
                if (square && y + attributes.height <= clientY && x > best.x)
                    best = ScreenRect{x, y, attributes.width, attributes.height};
            }
            if (children)
                XFree(children);
        }
        return best;
    });
}

// The number returned counts messages sent, not windows closed: the program may still ask its user
// or ignore the request.
int Screen::closeWindowsOf(long pid)
{
    Display* display = connection->display;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int asked = 0;
    for (const Window window : topLevelClientsOf(display, pid)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the message to the client that created the
        // window, whatever events that client selected.
        XSendEvent(display, window, False, NoEventMask, &event);
        ++asked;
    }
    XSync(display, False);
    return asked;
}

void Screen::wheel(int notches)
{
    // Each notch is one press and release of the button, so -2 sends button 4 twice and 0 sends
    // nothing.
    const unsigned int button = notches > 0 ? 5 : 4;
    for (int n = std::abs(notches); n > 0; --n) {
        connection->fakeButton(connection->display, button, True, 0);
        connection->fakeButton(connection->display, button, False, 0);
    }
    XSync(connection->display, False);
}

std::vector<std::uint8_t> Screen::grey(const ScreenRect& rect, int step)
{
    std::vector<std::uint8_t> values;
    for (const std::uint32_t pixel : rgb(rect, step)) {
        const int r = int((pixel >> 16) & 0xff), g = int((pixel >> 8) & 0xff), b = int(pixel & 0xff);
        // Greyscale image pixels only: the interface's coloured marks do not count.
        const bool greyish = std::abs(r - g) < 12 && std::abs(g - b) < 12;
        values.push_back(greyish ? std::uint8_t((r + g + b) / 3) : 0);
    }
    return values;
}

void Screen::watchTopLevelMaps()
{
    Display* display = connection->display;
    // The root's substructure events cover its direct children only. They queue on this connection
    // until waitForMapOf reads them, which is why a map that comes before that call is not lost.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
}

// Takes events off the queue until one leads to a window of the process. Maps of other programs
// are used up on the way, so a later call does not see them again.
Screen::MappedWindow Screen::waitForMapOf(long pid, int waitMs)
{
    Display* display = connection->display;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const std::int64_t deadline = epochMicroseconds() + std::int64_t(waitMs) * 1000;
    MappedWindow found;
    while (!found.window) {
        // XPending reads what has arrived without blocking, so XNextEvent is called only when an
        // event is there to take.
        while (!found.window && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Read before the window queries below, whose round trips would otherwise add to the
            // measured time.
            const std::int64_t seenUs = epochMicroseconds();
            if (event.type != MapNotify || event.xmap.override_redirect)
                continue;
            // Without a window manager the process's own window is mapped on the root; with one,
            // the manager's frame is, the client already mapped inside it.
            const Window mapped = event.xmap.window;
            // A map of another process gives an empty result with window 0, which keeps both loops
            // running.
            found = toleratingGoneWindows(display, [&] {
                MappedWindow seen;
                const Window client = clientBelow(display, mapped, pid, pidAtom);
                XWindowAttributes attributes{};
                if (!client || !XGetWindowAttributes(display, client, &attributes))
                    return seen;
                Window child = 0;
                // The position is the client's own on the screen, not the frame's, so it leaves
                // out the title bar and borders.
                XTranslateCoordinates(display, client, DefaultRootWindow(display), 0, 0, &seen.rect.x, &seen.rect.y,
                                      &child);
                seen.rect.width = attributes.width;
                seen.rect.height = attributes.height;
                seen.seenUs = seenUs;
                seen.window = client;
                return seen;
            });
        }
        const std::int64_t left = deadline - epochMicroseconds();
        // Checked after the queue is emptied, so even a wait of 0 ms finds a map that was already
        // reported.
        if (found.window || left <= 0)
            break;
        // Until the server has more to say, or the time is up.
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        // Rounded up so that a rest under a millisecond does not become a busy loop: 500
        // microseconds wait 1 ms. Long rests are cut to 20 ms, after which the queue and the
        // deadline are looked at again.
        poll(&fd, 1, int(std::min<std::int64_t>(left / 1000 + 1, 20)));
    }
    return found;
}

std::vector<std::uint32_t> Screen::rgb(const ScreenRect& rect, int step)
{
    Display* display = connection->display;
    // Reading from the root gives the screen as it shows, including any window that lies over the
    // watched one.
    XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, unsigned(rect.width),
                              unsigned(rect.height), AllPlanes, ZPixmap);
    std::vector<std::uint32_t> values;
    if (!image)
        return values;
    // An upper bound on the samples, exact for width 10 and step 4 (x at 0, 4 and 8, and 10 / 4 +
    // 1 is 3). The step must be at least 1, as it divides here and advances the loops below.
    values.reserve(std::size_t(rect.width / step + 1) * std::size_t(rect.height / step + 1));
    for (int y = 0; y < rect.height; y += step)
        for (int x = 0; x < rect.width; x += step)
            values.push_back(std::uint32_t(XGetPixel(image, x, y) & 0xffffff));
    XDestroyImage(image);
    return values;
}

namespace {

// The window a property of `window` names, 0 when there is none (or the window is gone).
Window windowProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = 0;
    // A missing property still returns Success, with type None, so the type has to be checked as
    // well as the status.
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data)
            == Success
        && type == XA_WINDOW && format == 32 && count == 1 && data)
        named = *reinterpret_cast<const Window*>(data);
    if (data)
        XFree(data);
    return named;
}

} // namespace

// The root names the manager's check window, which names itself; a manager that has ended may have
// left the root's property behind, its window gone.
bool Screen::hasWindowManager()
{
    Display* display = connection->display;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const Window named = windowProperty(display, DefaultRootWindow(display), check);
    if (!named)
        return false;
    // The handler is swapped by hand because toleratingGoneWindows clears badWindow before it
    // returns, and the flag is part of the answer here.
    XSync(display, False);
    badWindow = false;
    const auto previous = XSetErrorHandler(noteBadWindow);
    const Window self = windowProperty(display, named, check);
    XSync(display, False);
    XSetErrorHandler(previous);
    // A check window that has gone sets the flag. If its id has since passed to another window,
    // that one does not name itself, so the comparison fails.
    return !badWindow && self == named;
}

namespace {

std::vector<unsigned long> rootWindows(Display* display, const char* property)
{
    const Atom atom = XInternAtom(display, property, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> windows;
    // The length is counted in 32-bit units, so at most 4096 windows are read. A property that is
    // missing or of another type leaves the list empty.
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data)
            == Success
        && type == XA_WINDOW && format == 32 && data) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        windows.assign(ids, ids + count);
    }
    if (data)
        XFree(data);
    return windows;
}

} // namespace

std::vector<unsigned long> Screen::clientStacking()
{
    return rootWindows(connection->display, "_NET_CLIENT_LIST_STACKING");
}

unsigned long Screen::activeWindow()
{
    const std::vector<unsigned long> active = rootWindows(connection->display, "_NET_ACTIVE_WINDOW");
    // The property may be absent or hold 0 when no window is active; both come out as 0.
    return active.empty() ? 0 : active.front();
}

unsigned long Screen::openWindow(const ScreenRect& rect)
{
    Display* display = connection->display;
    XSetWindowAttributes attributes{};
    // The window manager leaves such a window alone, with no frame and no place in its client
    // list; waitForMapOf passes over its map too.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    const Window window = XCreateWindow(display, DefaultRootWindow(display), rect.x, rect.y, unsigned(rect.width),
                                        unsigned(rect.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    // After this round trip the server has handled the creation and the map, so a screen read that
    // follows finds the window there.
    XSync(display, False);
    return window;
}

void Screen::closeWindow(unsigned long window)
{
    XDestroyWindow(connection->display, window);
    XSync(connection->display, False);
}

bool Screen::grabPointer(unsigned long window)
{
    // False for owner events sends the pointer's events to the grabbing window, and of these only
    // button presses and releases are asked for. The server refuses when another client holds the
    // pointer or the window is not viewable.
    const int status = XGrabPointer(connection->display, window, False, ButtonPressMask | ButtonReleaseMask,
                                    GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XSync(connection->display, False);
    return status == GrabSuccess;
}

void Screen::ungrabPointer()
{
    XUngrabPointer(connection->display, CurrentTime);
    // Once this returns the server has ended the grab, so a click sent next goes to the window
    // under the pointer again.
    XSync(connection->display, False);
}

} // namespace velmora::bench
