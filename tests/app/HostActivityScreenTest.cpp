// The control panel against a real X server (Xvfb): the test plays the window manager's part
// in the EWMH properties, setting _NET_ACTIVE_WINDOW to a window whose _NET_WM_PID is or is
// not the host's, and the panel follows at each poll; showing the panel asks the window
// manager to activate the host's window; a screen grab (xwd, read by ImageMagick) shows the
// white-balance menu and the folded options where they belong. The host's process is also
// found by name in a folder laid out as /proc is.
#include "app/HostActivity.h"
#include "app/HostActivityX11.h"
#include "app/ui/ControlPanel.h"
#include "core/foundation/MessageFactory.h"
#include "support/TempFolder.h"
#include "support/VirtualScreen.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A process folder of the names given: pid -> comm.
void MakeProcess(const std::string& proc, int pid, const std::string& name)
{
    std::filesystem::create_directories(proc + "/" + std::to_string(pid));
    std::ofstream(proc + "/" + std::to_string(pid) + "/comm") << name << "\n";
}

std::string Hex(QRgb rgb)
{
    return std::to_string(qRed(rgb)) + "," + std::to_string(qGreen(rgb)) + "," + std::to_string(qBlue(rgb));
}

}  // namespace

TEST(HostProcess, FoundByPatternWhenExactlyOneProcessHasTheName)
{
    lgtest::TempFolder proc;
    MakeProcess(proc.Path(), 100, "Host 3");  // version 3 is below the versions asked
    MakeProcess(proc.Path(), 101, "Host 6");
    MakeProcess(proc.Path(), 102, "Host 6");  // two of them: not this one
    MakeProcess(proc.Path(), 103, "HostBeta 7");
    MakeProcess(proc.Path(), 104, "Host 9");
    MakeProcess(proc.Path(), 105, "Host %n");
    struct sCase {
        std::vector<std::string> patterns;
        std::optional<pid_t> host;
    } cases[] = {
        {{"Host %d"}, 104},
        {{"Host %d", "HostBeta %d"}, 103},
        {{"Host %n"}, 105},  // no placeholder: the name itself, never a format
        {{"Nothing %d"}, std::nullopt},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.patterns[0]);
        EXPECT_EQ(FindHostProcess(c.patterns, proc.Path()), c.host);
    }
    EXPECT_EQ(FindHostProcess({}), std::optional<pid_t>(getppid()));
}

TEST(HostActivityScreen, PanelFollowsTheHostsActiveWindow)
{
    if (!lgtest::HasXvfb())
        GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    lgtest::CVirtualScreen screen("400x320x24");
    ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", screen.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    int argc = 1;
    char name[] = "host_activity_screen_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    Display* x = XOpenDisplay(screen.Display().c_str());
    ASSERT_NE(x, nullptr);
    const Window root = DefaultRootWindow(x);
    const Atom wmPid = XInternAtom(x, "_NET_WM_PID", False);
    const Atom activeWindow = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    const Atom clientList = XInternAtom(x, "_NET_CLIENT_LIST", False);
    auto makeWindow = [&](unsigned long pid) {
        const Window window = XCreateSimpleWindow(x, root, 300, 250, 20, 20, 0, 0, 0);
        XChangeProperty(x, window, wmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        return window;
    };
    // The host is the test's parent process, as the helper's is the host.
    const Window hostWindow = makeWindow(static_cast<unsigned long>(getppid()));
    const Window otherWindow = makeWindow(static_cast<unsigned long>(getpid()));
    const unsigned long clients[] = {otherWindow, hostWindow};
    XChangeProperty(x, root, clientList, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(clients), 2);
    auto setActive = [&](Window window) {
        const unsigned long value = window;
        XChangeProperty(x, root, activeWindow, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(x, False);
    };
    // The client messages a window manager would get.
    XSelectInput(x, root, SubstructureNotifyMask);
    XSync(x, False);

    // The menu's texts, as the service's message store gives them.
    CreateMessageFactory();
    VNControlPanel panel;
    CControlPanelController controller(&panel, NewX11HostActivity());
    VNControlPanel::sBindings bindings;
    bindings.closed = [&] { controller.windowWillClose(); };
    bindings.wbIndex = [] { return 3; };
    panel.Bind(bindings);
    panel.move(20, 20);

    // Shown while the host is inactive: the host is asked to the front first.
    setActive(otherWindow);
    controller.setControlPanelShown(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    bool asked = false;
    while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        asked = asked || (event.type == ClientMessage && event.xclient.message_type == activeWindow &&
                          event.xclient.window == hostWindow);
    }
    EXPECT_TRUE(asked) << "no _NET_ACTIVE_WINDOW request for the host's window";

    struct sStep {
        const char* what;
        Window active;
        bool userHides;
        bool shown;
    } steps[] = {
        {"host active", hostWindow, false, true},
        {"host inactive: hidden at once", otherWindow, false, false},
        {"active again, first poll", hostWindow, false, false},
        {"second poll", hostWindow, false, false},
        {"third poll: back", hostWindow, false, true},
        {"the user hides it", hostWindow, true, false},
        {"inactive host", otherWindow, false, false},
        {"active again", hostWindow, false, false},
        {"second poll", hostWindow, false, false},
        {"third poll: the user's choice stays", hostWindow, false, false},
    };
    for (const sStep& s : steps) {
        SCOPED_TRACE(s.what);
        setActive(s.active);
        if (s.userHides)
            panel.close();
        controller.PollHostActivity();
        QApplication::processEvents();
        EXPECT_EQ(panel.isVisible(), s.shown);
    }

    // The panel shown with its options folded, grabbed from the screen.
    controller.setControlPanelShown(true);
    panel.SetMobileOptionsShown(false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
    ASSERT_EQ(panel.height(), 174);
    const QImage drawn = panel.grab().toImage();
    const QPoint origin = panel.mapToGlobal(QPoint(0, 0));
    lgtest::TempFolder folder;
    const std::string grab = folder / "screen.xwd";
    ASSERT_EQ(std::system(("xwd -root -silent -display " + screen.Display() + " -out '" + grab + "'").c_str()), 0);
    auto onScreen = [&](int px, int py) { return lgtest::PixelOf(grab, origin.x() + px, origin.y() + py); };
    EXPECT_EQ(panel.whiteBalanceMenu()->currentText(), "Fluorescent");
    const QRect menu = panel.whiteBalanceMenu()->geometry();
    for (const QPoint& p : {menu.center(), menu.topLeft() + QPoint(4, menu.height() / 2),
                            menu.topRight() + QPoint(-6, menu.height() / 2)}) {
        SCOPED_TRACE(testing::Message() << "menu at " << p.x() << "," << p.y());
        EXPECT_EQ(onScreen(p.x(), p.y()), Hex(drawn.pixel(p)));
    }
    // The folded part is no longer the panel's: the screen's background shows there.
    EXPECT_EQ(onScreen(10, 170), Hex(drawn.pixel(10, 170)));
    EXPECT_EQ(onScreen(10, 200), lgtest::PixelOf(grab, 5, 310));
    EXPECT_NE(onScreen(10, 150), lgtest::PixelOf(grab, 5, 310));
    XCloseDisplay(x);
}
