// The battery symbol drawn offscreen at levels 0, 50 and 100: the nub and the frame always,
// the inset body filled to the level with its gradient from text grey at the top to light
// grey at the bottom, and a redraw only for a new level.

#include "app/ui/Appearance.h"
#include "app/ui/BatteryIndicatorView.h"

#include <QApplication>
#include <QImage>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "battery_view_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

constexpr int kW = 44, kH = 16;

QImage Render(int level)
{
    BatteryIndicatorView view;
    view.resize(kW, kH);
    view.setLevel(level);
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool IsGray(QRgb pixel, int value, int tolerance = 0)
{
    return qAlpha(pixel) == 255 && std::abs(qRed(pixel) - value) <= tolerance &&
           std::abs(qGreen(pixel) - value) <= tolerance && std::abs(qBlue(pixel) - value) <= tolerance;
}

TEST(BatteryIndicatorView, StartsAtFiftyAndRedrawsOnlyForANewLevel)
{
    App();
    BatteryIndicatorView view;
    EXPECT_EQ(view.level(), 50);
    QSignalSpy spy(&view, &BatteryIndicatorView::levelChanged);
    view.setLevel(50);
    EXPECT_EQ(spy.count(), 0);
    view.setLevel(80);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(view.level(), 80);
}

TEST(BatteryIndicatorView, FillsTheInsetBodyToTheLevel)
{
    App();
    const int text = InterfaceColors::GeneralText().red();
    ASSERT_EQ(text, 170);
    const int light = BatteryIndicatorView::LightGray().red();
    // Inset body in view pixels: x 2 .. kW - 4, y 2 .. kH - 3.
    const int insetLeft = 2, insetRight = kW - 4, insetWidth = insetRight - insetLeft + 1;
    const struct {
        int level;
        int filledUpTo;  // last filled column, -1 none
    } cases[] = {{0, -1}, {50, insetLeft + insetWidth / 2 - 1}, {100, insetRight}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const QImage image = Render(c.level);
        // The nub beside the body, rows 3..5 from the bottom, and the frame.
        EXPECT_TRUE(IsGray(image.pixel(kW - 1, kH - 5), text));
        EXPECT_TRUE(IsGray(image.pixel(kW - 1, kH - 4), text));
        EXPECT_EQ(qAlpha(image.pixel(kW - 1, 1)), 0) << "no nub near the top";
        EXPECT_TRUE(IsGray(image.pixel(0, kH / 2), text));
        EXPECT_TRUE(IsGray(image.pixel(kW - 2, kH / 2), text));
        EXPECT_TRUE(IsGray(image.pixel(kW / 2, 0), text));
        EXPECT_TRUE(IsGray(image.pixel(kW / 2, kH - 1), text));
        // Between frame and fill a transparent ring of one pixel.
        EXPECT_EQ(qAlpha(image.pixel(1, kH / 2)), 0);
        for (int x = insetLeft; x <= insetRight; ++x) {
            const QRgb middle = image.pixel(x, kH / 2);
            if (x <= c.filledUpTo)
                EXPECT_EQ(qAlpha(middle), 255) << x;
            else
                EXPECT_EQ(qAlpha(middle), 0) << x;
        }
        if (c.filledUpTo >= 0) {
            // The gradient runs from text grey at the top to light grey at the bottom.
            const QRgb top = image.pixel(insetLeft, 2), bottom = image.pixel(insetLeft, kH - 3);
            EXPECT_TRUE(IsGray(top, text, 3)) << qRed(top);
            EXPECT_TRUE(IsGray(bottom, light, 3)) << qRed(bottom);
            EXPECT_LT(qRed(top), qRed(bottom));
        }
    }
}

}  // namespace
