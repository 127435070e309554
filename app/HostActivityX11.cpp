/*
 * Tells on X11 whether a process owns the active window, and asks the window manager to activate
 * one of its windows. The active window and the client list are read from the root window, and a
 * window is matched to a process by the pid it states about itself. All these reads go through
 * Property, where a failed read becomes an empty list, so a window that vanishes midway simply
 * matches no process.
 */
#include "app/HostActivityX11.h"

#include "core/foundation/DebugManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// A window named in _NET_ACTIVE_WINDOW may be gone by the time it is asked for its pid:
// the error must not end the program, as the library's default handler would.
int IgnoreError(Display*, XErrorEvent*)
{
    return 0;
}

struct sDisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Takes over an open display, which must not be null, and closes it when destroyed.
class CHostActivityX11 : public CHostActivity {
public:
    explicit CHostActivityX11(Display* display) : display_(display)
    {
        activeWindow_ = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        wmPid_ = XInternAtom(display, "_NET_WM_PID", False);
        clientList_ = XInternAtom(display, "_NET_CLIENT_LIST", False);
    }

    std::optional<bool> IsActive(pid_t host) override
    {
        std::vector<unsigned long> active = Property(DefaultRootWindow(display_.get()), activeWindow_, XA_WINDOW);
        if (active.empty())
            return std::nullopt;  // no EWMH window manager: it cannot be told
        // A property that is present but holds None means that no window is active, which is a
        // definite false and not an unknown.
        return active[0] != None && PidOf(Window(active[0])) == host;
    }

    bool Activate(pid_t host) override
    {
        Display* display = display_.get();
        const Window root = DefaultRootWindow(display);
        // The first window in the client list with the host's pid gets the request; later ones are
        // not tried.
        for (unsigned long window : Property(root, clientList_, XA_WINDOW)) {
            if (PidOf(Window(window)) != host)
                continue;
            XEvent event;
            std::memset(&event, 0, sizeof event);
            event.xclient.type = ClientMessage;
            event.xclient.window = Window(window);
            event.xclient.message_type = activeWindow_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1;  // from an application
            event.xclient.data.l[1] = CurrentTime;
            // The request goes to the root window with the masks by which a window manager
            // receives it. A nonzero result means that the event was sent, not that the window
            // became active.
            const bool sent =
                XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
            // No reply is awaited, so without the flush the request could sit in the output
            // buffer.
            XFlush(display);
            return sent;
        }
        return false;
    }

private:
    // The 32-bit items of a property, empty when it is missing, of another type or the
    // window is gone.
    std::vector<unsigned long> Property(Window window, Atom property, Atom type)
    {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> items;
        // The handler is shared by the whole process, so it is replaced only around this read and
        // then put back.
        XErrorHandler previous = XSetErrorHandler(IgnoreError);
        const int status = XGetWindowProperty(display_.get(), window, property, 0, 4096, False, type, &actualType,
                                              &format, &count, &after, &data);
        // Makes pending errors arrive while IgnoreError is still installed; after the next line
        // they would reach the previous handler.
        XSync(display_.get(), False);
        XSetErrorHandler(previous);
        if (status == Success && data != nullptr && actualType == type && format == 32) {
            // Format-32 items come as longs, whatever the size of a long.
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            items.assign(values, values + count);
        }
        // The library allocates the data, which must be freed even when its type or format was
        // refused above.
        if (data != nullptr)
            XFree(data);
        return items;
    }

    pid_t PidOf(Window window)
    {
        std::vector<unsigned long> pid = Property(window, wmPid_, XA_CARDINAL);
        // -1 stands for a window without a readable pid and equals no real process's id.
        return pid.empty() ? pid_t(-1) : pid_t(pid[0]);
    }

    std::unique_ptr<Display, sDisplayCloser> display_;
    Atom activeWindow_ = None;
    Atom wmPid_ = None;
    Atom clientList_ = None;
};

bool IsWaylandSession()
{
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    return (wayland != nullptr && *wayland != '\0') || (session != nullptr && std::strcmp(session, "wayland") == 0);
}

}  // namespace

std::unique_ptr<CHostActivity> NewX11HostActivity(const std::string& displayName)
{
    const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
    // The session checks apply only to the default display; a display named by the caller is tried
    // even under Wayland.
    if (displayName.empty() && (IsWaylandSession() || name == nullptr || *name == '\0'))
        return nullptr;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        DebugLog("NewX11HostActivity: the display %s does not open; the host's activity is unknown", name);
        return nullptr;
    }
    return std::make_unique<CHostActivityX11>(display);
}
