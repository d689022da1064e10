/*
 * Logs windows mapped directly under the X root, using a separate Xlib connection subscribed to
 * the root's substructure events. From construction on, mappings wait in that connection's queue
 * until poll() drains them and reads geometry, pid and name into the seen list, which
 * mappedByThisProcess() later filters. If the display can't be opened, poll() does nothing and the
 * list stays empty.
 */
#include "x_top_level_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h> // the connection's resource id mask
#include <X11/Xutil.h>

#include <unistd.h>

namespace velmora::test::gl {

namespace {

// A window may be gone by the time it is read; that error is expected and not fatal.
int ignoreError(Display*, XErrorEvent*)
{
    // Xlib ignores this value; the failed request reports failure to its caller, so the fields of
    // Seen keep their defaults.
    return 0;
}

} // namespace

struct TopLevelWatch::Connection {
    Display* display = nullptr;
    Window root = 0;
    Atom pidAtom = 0;
    // Bits of a resource id that the client chooses; the remaining bits identify the connection
    // that made it.
    unsigned long resourceMask = 0;
};

TopLevelWatch::TopLevelWatch()
    : connection(std::make_unique<Connection>())
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    connection->display = display;
    connection->root = DefaultRootWindow(display);
    connection->pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    connection->resourceMask = display->resource_mask;
    // The XSync after this makes the server handle the selection before the constructor returns,
    // so a window mapped right afterwards is reported.
    XSelectInput(display, connection->root, SubstructureNotifyMask);
    XSync(display, False);
}

TopLevelWatch::~TopLevelWatch()
{
    if (connection->display)
        XCloseDisplay(connection->display);
}

bool TopLevelWatch::isValid() const
{
    return connection->display != nullptr;
}

void TopLevelWatch::poll()
{
    Display* display = connection->display;
    if (!display)
        return;
    XSync(display, False);
    auto* previous = XSetErrorHandler(ignoreError);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify || event.xmap.event != connection->root)
            continue;
        Seen window;
        window.window = event.xmap.window;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window.window, &attributes)) {
            window.x = attributes.x;
            window.y = attributes.y;
            window.width = attributes.width;
            window.height = attributes.height;
        }
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window.window, connection->pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data)
                == Success
            && data) {
            // Xlib returns format 32 items as longs, even where a long has 64 bits, hence the
            // cast.
            if (format == 32 && count == 1)
                window.pid = static_cast<long long>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        char* name = nullptr;
        if (XFetchName(display, window.window, &name) && name) {
            window.name = QString::fromLocal8Bit(name);
            XFree(name);
        }
        seen.push_back(window);
    }
    // The handler is process-wide, so late errors must arrive before the previous one is restored.
    XSync(display, False);
    XSetErrorHandler(previous);
}

std::vector<TopLevelWatch::Seen> TopLevelWatch::mappedByThisProcess(unsigned long knownWindow) const
{
    const long long self = getpid();
    // With a mask of 0x1fffff, 0x2a00007 gives base 0x2a00000, which 0x2a00013 shares.
    const unsigned long base = knownWindow & ~connection->resourceMask;
    std::vector<Seen> ours;
    for (const Seen& window : seen) {
        const bool sameClient = (window.window & ~connection->resourceMask) == base;
        // A pid that was read decides alone; the id bits count only without one.
        if (window.pid == self || (window.pid < 0 && sameClient))
            ours.push_back(window);
    }
    return ours;
}

QString TopLevelWatch::describe(const Seen& window) const
{
    return QStringLiteral("0x%1 \"%2\" %3x%4 at %5,%6")
        .arg(window.window, 0, 16)
        .arg(window.name)
        .arg(window.width)
        .arg(window.height)
        .arg(window.x)
        .arg(window.y);
}

} // namespace velmora::test::gl
