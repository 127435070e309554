// The shell's controls on a real X server: a window with a composed tool button in both
// states, a disclosure, a background view and a marked menu item is shown on Xvfb, the
// server's screen is grabbed with xwd and read back by ImageMagick, and known pixels have
// the interface's colours.

#include "app/ui/Appearance.h"
#include "app/ui/Buttons.h"
#include "app/ui/Slider.h"

#include <QApplication>
#include <QPainter>
#include <QTest>

#include "support/VirtualScreen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// On a 30 x 20 button the icon is centred at (10, 5), so its opaque square covers x 13 to 16 and y
// 8 to 11 there.
QImage SquareIcon()
{
    QImage icon(10, 10, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter(&icon).fillRect(3, 3, 4, 4, Qt::white);
    return icon;
}

}  // namespace

TEST(ShellScreen, ControlsShowTheirColoursOnAnXServer)
{
    using lgtest::CVirtualScreen;
    using lgtest::PixelOf;
    // Declared before the application and the widgets, so it is destroyed after them and the
    // display outlives its clients.
    CVirtualScreen screen;
    ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";
    // Both variables must be set before QApplication is built, because Qt picks its platform
    // plugin and connects to the display in that constructor.
    setenv("DISPLAY", screen.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "shell_screen_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.setGeometry(0, 0, 200, 100);
    window.setAutoFillBackground(true);
    window.setPalette(AppearanceController::Appearance());
    ToolButton normal(&window), pressed(&window);
    for (ToolButton* b : {&normal, &pressed}) {
        b->resize(30, 20);
        b->SetImage(SquareIcon());
        b->Awake();
    }
    normal.move(0, 0);
    pressed.move(40, 0);
    pressed.setDown(true);
    DisclosureButton disclosure(&window);
    QImage triangle(13, 13, QImage::Format_ARGB32_Premultiplied);
    triangle.fill(Qt::white);
    disclosure.SetImage(triangle);
    disclosure.Awake();
    disclosure.Cell().state = true;
    disclosure.setGeometry(80, 0, 13, 13);
    BackgroundView background(&window);
    background.setGeometry(0, 40, 60, 30);
    background.Awake();
    MarkedMenuItemView item(&window);
    item.setGeometry(100, 40, 60, 20);
    item.marked = true;
    item.label = "f/8";
    item.SetHighlighted(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Exposure only says that the window is on screen. These rounds, at least 100 ms together,
    // give the painted contents time to reach the server before the grab.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
    const QPoint origin = window.mapToGlobal(QPoint(0, 0));

    // The test home's own temporary folder.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/shell_screen_XXXXXX";
    char* grab = pattern.data();
    // mkstemp replaces the X characters inside the string's own buffer, so grab and pattern name
    // the same file afterwards. The descriptor is closed at once because xwd opens the file by its
    // path.
    const int fd = mkstemp(grab);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string command = "xwd -root -silent -display " + screen.Display() + " -out '" + grab + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto at = [&](int x, int y) { return PixelOf(pattern, origin.x() + x, origin.y() + y); };
    EXPECT_EQ(at(14, 9), "255,255,255") << "the icon on the normal button";
    EXPECT_EQ(at(40 + 14, 9), "217,94,0") << "the icon's shape on the pressed button";
    // (11, 6) on the button is pixel (1, 1) of the icon: inside its box but transparent, so the
    // background shows.
    EXPECT_EQ(at(40 + 11, 6), "45,45,45") << "the control background";
    EXPECT_EQ(at(40, 10), "15,15,15") << "the edge line";
    EXPECT_EQ(at(86, 6), "255,255,255") << "the open disclosure's image";
    EXPECT_EQ(at(30, 55), "15,15,15") << "a background view without a colour";
    // Ten pixels into the item, left of its label, whose area starts 21 pixels in.
    EXPECT_EQ(at(110, 50), "45,45,45") << "the highlighted item";
    unlink(grab);
}
