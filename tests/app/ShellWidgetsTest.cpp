// The desktop shell's building blocks, drawn offscreen: the interface colours, composed
// button images, the background view, the pop-up button's image sets, the disclosure's cell,
// the value slider's binding, clicks and wheel, the marked menu item, the utility sheets and
// the main loop driven from inside the toolkit's loop.

#include "app/ValueTransformers.h"
#include "app/ui/Appearance.h"
#include "app/ui/Buttons.h"
#include "app/ui/Formatters.h"
#include "app/ui/QtShell.h"
#include "app/ui/Slider.h"
#include "app/ui/UtilitySheets.h"
#include "core/foundation/MessageFactory.h"
#include "platform/plist/UserDefaults.h"
#include "platform/runloop/RunLoop.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

// Qt allows one application object per process, so the tests share this one: it is made on the
// first call and never deleted. argc and argv are static because QApplication keeps references to
// them for its whole life.
QApplication& App()
{
    static int argc = 1;
    static char name[] = "shell_widgets_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Must come before the constructor, which reads it to choose the platform plugin. With
        // "offscreen" no display is needed.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Makes sure the application exists before a test body runs, since a QWidget cannot be built
// without one. Tests that need it therefore use TEST_F with this fixture.
class ShellWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
};

// Draws a widget into an image of its own size. DrawWindowBackground is left out of the flags and
// the image starts transparent, so the result holds just what the widget and its children paint
// themselves, and a half-transparent drawing keeps its alpha.
QImage Render(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A 10 x 10 icon: an opaque 4 x 4 square in its middle, transparent around it.
QImage SquareIcon()
{
    QImage icon(10, 10, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.fillRect(3, 3, 4, 4, Qt::white);
    return icon;
}

// The value carries alpha 255, so comparing it with a pixel of an ARGB image also demands that the
// pixel is fully opaque.
QRgb Rgb(int r, int g, int b)
{
    return qRgb(r, g, b);
}

}  // namespace

TEST_F(ShellWidgetsTest, InterfaceColours)
{
    using namespace InterfaceColors;
    EXPECT_EQ(DarkBackground().rgb(), Rgb(15, 15, 15));
    EXPECT_EQ(MediumBackground().rgb(), Rgb(30, 30, 30));
    EXPECT_EQ(LightBackground().rgb(), Rgb(45, 45, 45));
    EXPECT_EQ(VeryLightBackground().rgb(), Rgb(205, 205, 205));
    EXPECT_EQ(GeneralText().rgb(), Rgb(170, 170, 170));
    EXPECT_EQ(Active().rgb(), Rgb(217, 94, 0));
    // Compares addresses, not colours: both calls must return a reference to the same object.
    EXPECT_EQ(&DarkBackground(), &DarkBackground()) << "made once";
    const QRgb grey[] = {Rgb(0, 0, 0), Rgb(15, 15, 15), Rgb(45, 45, 45), Rgb(128, 128, 128), Rgb(170, 170, 170),
                         Rgb(255, 255, 255)};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(IndexedGrayScale(i)->rgb(), grey[i]) << i;
    // Valid indexes run from 0 to 5. Either side of that range gives no colour instead of the
    // nearest one.
    EXPECT_FALSE(IndexedGrayScale(6).has_value());
    EXPECT_FALSE(IndexedGrayScale(-1).has_value());
}

TEST_F(ShellWidgetsTest, AppearanceAndScreenModes)
{
    EXPECT_TRUE(AppearanceController::IsCustomAppearanceNeeded());
    // An explicit argument decides the result by itself; the calls without one further down depend
    // on the stored setting.
    EXPECT_FALSE(AppearanceController::CustomAppearance(false).has_value());
    ASSERT_TRUE(AppearanceController::CustomAppearance(true).has_value());
    EXPECT_TRUE(AppearanceController::CustomAppearance(true)->contains("QWidget"));
    auto defaults = CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
    // Removed first, so that a value already stored cannot decide the unset case, and removed
    // again at the end so that later tests find it unset.
    defaults->RemoveValue("customAppearanceIsActive");
    EXPECT_FALSE(AppearanceController::CustomAppearance().has_value()) << "unset: content follows its window";
    defaults->SetValue("customAppearanceIsActive", PropertyList::Value::Boolean(true));
    EXPECT_TRUE(AppearanceController::CustomAppearance().has_value());
    defaults->RemoveValue("customAppearanceIsActive");

    QWidget window;
    // The screen mode is set through static calls and outlives this test's objects. The test
    // therefore sets the mode it starts from and returns to normal mode at the end.
    FullScreenManager::SetNormalScreenMode();
    FullScreenManager::AdaptWindowToScreenMode(&window, 0);
    EXPECT_EQ(FullScreenManager::WindowLevel(&window), 0);
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    FullScreenManager().AdaptWindowToFullScreenMode(&window);
    EXPECT_EQ(FullScreenManager::WindowLevel(&window), 0) << "left alone outside full-screen mode";
    FullScreenManager::SetFullScreenMode();
    EXPECT_TRUE(FullScreenManager::FullScreenMode());
    // The level expected is one above the shielding level although 5 is passed: the argument is
    // not simply added to it.
    FullScreenManager::AdaptWindowToScreenMode(&window, 5);
    EXPECT_EQ(FullScreenManager::WindowLevel(&window), FullScreenManager::kShieldingLevel + 1);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    FullScreenManager::SetNormalScreenMode();
}

// The tree has a button directly under the root, one inside a plain view and one inside a progress
// bar. Together they tell apart three outcomes: tinted, walked through without a tint, and tinted
// but not entered. The root owns the others and deletes them when it goes out of scope.
TEST_F(ShellWidgetsTest, ControlTintWalkStopsAtProgressBars)
{
    QWidget root;
    auto* button = new QPushButton(&root);
    auto* inner = new QWidget(&root);
    auto* innerButton = new QPushButton(inner);
    auto* progress = new QProgressBar(&root);
    auto* belowProgress = new QPushButton(progress);
    AdjustControlTint(&root);
    EXPECT_EQ(ControlTint(button), 7);
    EXPECT_EQ(ControlTint(innerButton), 7);
    EXPECT_EQ(ControlTint(inner), 0) << "a plain view is walked, not tinted";
    EXPECT_EQ(ControlTint(progress), 7);
    EXPECT_EQ(ControlTint(belowProgress), 0) << "the walk stops at the progress bar";
}

TEST_F(ShellWidgetsTest, ComposedButtonImages)
{
    // The tag selects the edge colour. With 0 the edge is the dark 15 grey; with 1 it is 45, the
    // same as the button's background, so no line stands out.
    for (int tag : {0, 1}) {
        SCOPED_TRACE(tag);
        CImageButton button;
        button.resize(30, 20);
        SetViewTag(&button, tag);
        button.SetImage(SquareIcon());
        CompositeButtonImage(button);
        // RGB32 has no alpha of its own and its pixels read back as opaque, so they can be
        // compared with Rgb directly.
        const QImage normal = button.Image().convertToFormat(QImage::Format_RGB32);
        const QImage pressed = button.AlternateImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(normal.size(), QSize(30, 20));
        // The icon centred at (10, 5): its square covers (13 … 16, 8 … 11).
        EXPECT_EQ(normal.pixel(14, 9), Rgb(255, 255, 255));
        EXPECT_EQ(pressed.pixel(14, 9), Rgb(217, 94, 0)) << "the icon's shape in the active colour";
        // This is pixel (1, 1) of the icon, transparent but within its box. It shows that the
        // active colour follows the icon's alpha and does not fill the whole box.
        EXPECT_EQ(pressed.pixel(11, 6), Rgb(45, 45, 45)) << "outside the shape: the background";
        const QRgb edge = tag >= 1 ? Rgb(45, 45, 45) : Rgb(15, 15, 15);
        EXPECT_EQ(normal.pixel(0, 10), edge);
        EXPECT_EQ(normal.pixel(29, 10), edge);
        EXPECT_EQ(pressed.pixel(0, 10), edge);
        // A second composition changes nothing.
        const QImage before = button.Image();
        CompositeButtonImage(button);
        EXPECT_EQ(button.Image(), before);
    }
    // A tool button woken twice composes once; a new image composes again.
    ToolButton tool;
    tool.resize(30, 20);
    tool.SetImage(SquareIcon());
    tool.Awake();
    const QImage composed = tool.standardImage;
    // Waking must keep the bare icon apart from the composed image. If the second Awake took the
    // 30 x 20 result for the icon, the same check after it would fail.
    EXPECT_EQ(tool.originalImage, SquareIcon());
    tool.Awake();
    EXPECT_EQ(tool.standardImage, composed);
    EXPECT_EQ(tool.originalImage, SquareIcon());
    QImage other = SquareIcon();
    other.fill(Qt::white);
    // The solid white image has no transparent border, so its composition has to differ from that
    // of the small square.
    tool.UpdateFromImage(other);
    EXPECT_EQ(tool.originalImage, other);
    EXPECT_NE(tool.standardImage, composed);
    EXPECT_TRUE(tool.AllowsVibrancy());
}

TEST_F(ShellWidgetsTest, BackgroundViewDrawsItsColour)
{
    BackgroundView view;
    view.resize(40, 20);
    view.Awake();
    EXPECT_EQ(Render(view).pixel(20, 10), Rgb(15, 15, 15)) << "the dark background unless a colour is given";
    view.SetBgColor(QColor(Qt::red));
    EXPECT_EQ(Render(view).pixel(20, 10), Rgb(255, 0, 0));
    // The frame colours the border alone: the corner turns blue while the middle stays red.
    view.SetFrameColor(QColor(Qt::blue));
    const QImage framed = Render(view);
    EXPECT_EQ(framed.pixel(0, 0), Rgb(0, 0, 255));
    EXPECT_EQ(framed.pixel(20, 10), Rgb(255, 0, 0));
    BackgroundView given;
    // Here the colour is set before Awake, the reverse of the first view, to show that Awake fills
    // in the dark default just when no colour is there.
    given.SetBgColor(QColor(Qt::green));
    given.Awake();
    EXPECT_EQ(*given.BgColor(), QColor(Qt::green)) << "a given colour is kept";
    view.SetText("Mobile");
    // The view is 40 x 20, so its centre is (20, 10) and the text's centre is expected at (20, 9).
    // The tolerance leaves room for rounding of the text's size.
    const QRectF text = view.TextRect();
    EXPECT_NEAR(text.center().x(), 20.0, 0.5);
    EXPECT_NEAR(text.center().y(), 9.0, 0.5) << "centred, one point up";
}

TEST_F(ShellWidgetsTest, PopupButtonImageSetsAndAlpha)
{
    CustomPopupButton popup;
    popup.resize(120, 22);
    popup.addItem("Daylight");
    struct sCase {
        int size;
        const char* type;
        const char* prefix;
    };
    // Sizes 0, 1 and 2 select "r", "s" and "m". The type "inv" turns the mini prefix into "mi",
    // and size 3 has no image set, which gives an empty prefix.
    for (const sCase& c : {sCase{0, "", "r"}, sCase{1, "", "s"}, sCase{2, "", "m"}, sCase{2, "inv", "mi"},
                           sCase{3, "", ""}}) {
        popup.controlSize = c.size;
        popup.customType = c.type;
        EXPECT_EQ(popup.ImageSetPrefix(), QString(c.prefix)) << c.size << " " << c.type;
    }
    for (const char* prefix : {"r", "s", "m", "mi"})
        for (const QImage& part : CustomPopupButton::ImageSetWithPrefix(prefix))
            EXPECT_FALSE(part.isNull()) << prefix;
    popup.controlSize = CustomPopupButton::kMini;
    popup.customType = "inv";
    EXPECT_EQ(popup.DrawingAlpha(), 1.0);
    EXPECT_EQ(popup.TitleColor().rgb(), Rgb(170, 170, 170));
    // The inverted mini set is light: its middle shows through at full alpha, half when off.
    const QImage enabled = Render(popup);
    popup.setEnabled(false);
    EXPECT_EQ(popup.DrawingAlpha(), 0.5);
    EXPECT_EQ(popup.TitleColor(), QColor(Qt::gray));
    const QImage disabled = Render(popup);
    // 205 is the very light background's grey. Switched off, the same pixel is drawn at alpha 0.5,
    // and 0.5 x 255 is about 128; this can be read because Render starts from a transparent image.
    EXPECT_EQ(qRed(enabled.pixel(60, 3)), 205);
    EXPECT_NEAR(qAlpha(disabled.pixel(60, 3)), 128, 2);
}

TEST_F(ShellWidgetsTest, DisclosureKeepsItsTargetAcrossTheCellReplacement)
{
    DisclosureButton disclosure;
    disclosure.resize(13, 13);
    int actions = 0;
    QObject target;
    // The action, target and state are put on the first cell, before Awake replaces it. The checks
    // after Awake therefore read the new cell, and the click shows that the action came across
    // too.
    disclosure.Cell().action = [&] { actions++; };
    disclosure.Cell().target = &target;
    disclosure.Cell().state = true;
    QImage triangle(13, 13, QImage::Format_ARGB32_Premultiplied);
    triangle.fill(Qt::white);
    disclosure.SetImage(triangle);
    disclosure.Awake();
    EXPECT_EQ(disclosure.Cell().target, &target);
    EXPECT_TRUE(disclosure.Cell().state);
    EXPECT_EQ(disclosure.Cell().Image(), triangle) << "made on the button's image";
    // A click fires the action once and flips the state, here from open to closed.
    QTest::mouseClick(&disclosure, Qt::LeftButton);
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(disclosure.Cell().state);
    // Closed: turned by -90 degrees about the frame's lower left corner.
    QImage out(13, 13, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    QImage corner(13, 13, QImage::Format_ARGB32_Premultiplied);
    corner.fill(Qt::transparent);
    // The square covers x and y 0 to 2. Turned by -90 degrees in the 13 x 13 frame it lands on x 0
    // to 2 and y 10 to 12, so (1, 11) is opaque and (1, 1) is empty. The temporary painter ends
    // with this statement, before the image is used.
    QPainter(&corner).fillRect(0, 0, 3, 3, Qt::white);  // the image's top left corner
    DisclosureCell closed(corner);
    closed.DrawInterior(painter, QRectF(0, 0, 13, 13), false);
    // Drawing must be finished before the image's pixels are read.
    painter.end();
    EXPECT_EQ(qAlpha(out.pixel(1, 11)), 255) << "the top left corner turns to the bottom left";
    EXPECT_EQ(qAlpha(out.pixel(1, 1)), 0);
}

TEST_F(ShellWidgetsTest, SliderDefaultsWheelAndBinding)
{
    VNSlider slider;
    slider.resize(200, 20);
    double stored = -1000;
    // Double-click defaults.
    struct sClick {
        double minimum, maximum;
        int tag;
        double expected;  // -1: nothing happens
    };
    // Range and tag decide together. Range -100 to 100 gives 0 and 0.5 to 1.5 gives 1, both with
    // tag 0. Range 1 to 5 has a default only with tag 25, and that is 25, outside the range
    // itself; the same tag on 0 to 156 gives none.
    for (const sClick& c : {sClick{-100, 100, 0, 0}, sClick{0.5, 1.5, 0, 1}, sClick{1, 5, 0, -1}, sClick{1, 5, 25, 25},
                            sClick{0, 156, 25, -1}}) {
        slider.SetRange(c.minimum, c.maximum);
        SetViewTag(&slider, c.tag);
        EXPECT_EQ(slider.DoubleClickDefault(), c.expected) << c.minimum << ".." << c.maximum << " tag " << c.tag;
    }
    // Back to tag 0, so that the double click below takes its default from the range alone.
    SetViewTag(&slider, 0);
    // Without a binding nothing is written; with one, through the transformer's reverse.
    slider.SetRange(-100, 100);
    slider.UpdateValue(3);
    slider.BindValue([&](double v) { stored = v; }, nullptr);
    // stored starts at -1000, outside the slider's range, so reading 0 proves that the binding was
    // written.
    QTest::mouseDClick(&slider, Qt::LeftButton);
    EXPECT_EQ(stored, 0.0) << "a double click sets the default";
    // The factor is undone on the way to the binding: 50 on the slider is stored as 50 / 100 =
    // 0.5.
    slider.BindValue([&](double v) { stored = v; }, std::make_shared<FactorTransformer>(100));
    slider.UpdateValue(50);
    EXPECT_DOUBLE_EQ(stored, 0.5);
    // Reset to the marker value, so that a write of any slider value would show.
    stored = -1000;
    slider.BindValue([&](double v) { stored = v; }, std::make_shared<NotPositiveTransformer>());
    slider.UpdateValue(50);
    EXPECT_EQ(stored, -1000) << "a transformer that does not reverse writes nothing";

    // Wheel steps: 10 a notch across 0 … 100, 50 across 0 … 1000, never out of range.
    slider.BindValue([&](double v) { stored = v; }, nullptr);
    slider.SetRange(0, 100);
    slider.SetDoubleValue(50);
    // The arguments are vertical input second and sideways input first. One notch up gives 50 + 10
    // = 60, and the inverted flag turns that into 40. Two sideways give 50 - 2 x 5 = 40, and nine
    // notches would reach 140 but stop at 100.
    EXPECT_DOUBLE_EQ(slider.WheelTarget(0, 1, false), 60);
    EXPECT_DOUBLE_EQ(slider.WheelTarget(0, 1, true), 40);
    EXPECT_DOUBLE_EQ(slider.WheelTarget(2, 0, false), 40) << "sideways: half a step the other way";
    EXPECT_DOUBLE_EQ(slider.WheelTarget(0, 9, false), 100);
    slider.SetRange(0, 1000);
    slider.SetDoubleValue(500);
    EXPECT_DOUBLE_EQ(slider.WheelTarget(0, 1, false), 550);
    // Qt counts wheel turns in eighths of a degree, and 120 is one notch of a common mouse. The
    // event thus asks for the step just computed, 500 to 550, but goes through the real handler
    // and the binding.
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&slider, &wheel);
    EXPECT_NEAR(stored, 550, 0.01);
    slider.ignoreScrollWheel = true;
    stored = -1000;
    // The same event again; with the flag set, the binding must not be written.
    QApplication::sendEvent(&slider, &wheel);
    EXPECT_EQ(stored, -1000);
}

TEST_F(ShellWidgetsTest, SliderSignalsTrackingOnlyWhenEnabled)
{
    VNSlider slider;
    slider.resize(200, 20);
    slider.signalTracking = true;
    // The spies count emissions. The start signal belongs to the press and the stop signal to the
    // release, so the move between them must add to neither count.
    QSignalSpy starts(&slider, &VNSlider::SliderTrackingStart);
    QSignalSpy stops(&slider, &VNSlider::SliderTrackingStop);
    QTest::mousePress(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    EXPECT_EQ(starts.count(), 1);
    EXPECT_EQ(stops.count(), 0);
    QTest::mouseMove(&slider, QPoint(120, 10));
    QTest::mouseRelease(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    EXPECT_EQ(starts.count(), 1);
    EXPECT_EQ(stops.count(), 1);
    // A disabled widget does not act on mouse events, so both counts stay where the drag left
    // them.
    slider.setEnabled(false);
    QTest::mouseClick(&slider, Qt::LeftButton);
    EXPECT_EQ(starts.count(), 1) << "a disabled slider posts nothing";
    EXPECT_EQ(stops.count(), 1);
}

TEST_F(ShellWidgetsTest, MarkedMenuItemFontsAndAction)
{
    // The item's height picks its style: 14 gives a smaller bold font, 20 a larger plain one. In
    // both, the text starts 21 pixels in, leaving 60 - 21 = 39 for its width.
    MarkedMenuItemView small;
    small.resize(60, 14);
    EXPECT_TRUE(small.LabelFont().bold());
    EXPECT_EQ(small.TextRect(), QRectF(21, 0, 39, 14));
    MarkedMenuItemView large;
    large.resize(60, 20);
    EXPECT_FALSE(large.LabelFont().bold());
    EXPECT_GT(large.LabelFont().pointSizeF(), small.LabelFont().pointSizeF());
    EXPECT_EQ(large.TextRect(), QRectF(21, -1, 39, 20)) << "one point higher";
    EXPECT_EQ(large.LabelColor().rgb(), Rgb(170, 170, 170));
    large.SetHighlighted(true);
    EXPECT_EQ(large.LabelColor(), QColor(Qt::white));
    large.marked = true;
    large.label = "1/125";
    const QImage highlighted = Render(large);
    // x = 5 lies left of the text area, so the pixel shows the background: 45 when highlighted and
    // 15 when not.
    EXPECT_EQ(highlighted.pixel(5, 10), Rgb(45, 45, 45));
    large.SetHighlighted(false);
    EXPECT_EQ(Render(large).pixel(5, 10), Rgb(15, 15, 15)) << "marked, not highlighted";

    QAction action("1/125");
    int triggered = 0;
    QObject::connect(&action, &QAction::triggered, [&] { triggered++; });
    // The view does not act on the click itself but passes it to the menu action it stands for.
    large.item = &action;
    QTest::mouseClick(&large, Qt::LeftButton);
    EXPECT_EQ(triggered, 1);
}

TEST_F(ShellWidgetsTest, UtilitySheets)
{
    CreateMessageFactory();
    CocoaUtilityController& sheets = CocoaUtilityController::GetCocoaUtilityController();
    EXPECT_EQ(&sheets, &CocoaUtilityController::GetCocoaUtilityController());
    QWidget window;
    window.resize(500, 300);
    window.show();
    // Labels gain a colon unless they hold one or a question mark; the confirm title falls
    // back to "Button#0".
    sheets.UpdateParameters({{"Label", "Name"}, {"Title", "New preset"}, {"OKButtonLabel", ""}}, true);
    EXPECT_EQ(sheets.NameLabel(), "Name:");
    // An empty OKButtonLabel counts as no label, so the button does not end up blank.
    EXPECT_EQ(sheets.NameOKButtonLabel(), "OK");
    // The second argument decides whether the name can be edited; false leaves the field visible
    // but read-only.
    sheets.UpdateParameters({{"Label", "Delete?"}}, false);
    EXPECT_EQ(sheets.NameLabel(), "Delete?");
    EXPECT_FALSE(sheets.NameIsEditable());
    EXPECT_TRUE(sheets.NameField()->isReadOnly());
    // A long title widens the sheet to its width plus 44.
    const QString title(200, 'W');
    sheets.UpdateParameters({{"Label", "x"}, {"Title", title.toStdString()}}, true);
    // Measured in the sheet's own font, so the expected width holds whatever fonts the machine
    // has.
    EXPECT_EQ(sheets.Sheet()->width(),
              QFontMetrics(sheets.Sheet()->font()).horizontalAdvance(title) + 44);

    // -1 is neither answer: OK reports 1 and cancel reports 0, so it shows whether the callback
    // ran.
    int response = -1;
    QString name = "unset";
    // The call returns while the sheet is still open, which lets the test type into it. The answer
    // comes later through the callback, which writes to locals by reference, so these must outlive
    // the dialog.
    sheets.ShowNameDialog({{"Name", "Portraits"}, {"Label", "Name"}}, &window, [&](int r, const QString& n) {
        response = r;
        name = n;
    });
    EXPECT_EQ(sheets.Sheet()->parentWidget(), &window);
    EXPECT_EQ(sheets.NameField()->text(), "Portraits");
    // Moves the cursor behind the text and drops a selection, so the typed "2" is appended and
    // does not replace the name.
    QTest::keyClick(sheets.NameField(), Qt::Key_End);
    QTest::keyClicks(sheets.NameField(), "2");
    sheets.NameDialogOK();
    EXPECT_EQ(response, 1);
    EXPECT_EQ(name, "Portraits2");
    CocoaUtilityController::SetMainWindow(&window);
    sheets.ShowNameDialog({{"Name", "Landscapes"}}, nullptr, [&](int r, const QString& n) {
        response = r;
        name = n;
    });
    EXPECT_EQ(sheets.Sheet()->parentWidget(), &window) << "no window given: the main window";
    sheets.NameDialogCancel();
    EXPECT_EQ(response, 0);
    EXPECT_EQ(name, "") << "a cancelled name is empty";
    int deleted = -1;
    sheets.ShowDeleteDialog({{"Name", "Old"}}, &window, [&](int r) { deleted = r; });
    // The delete sheet is confirmed through the same method as the name sheet, but its callback
    // gets the response without a name.
    sheets.NameDialogOK();
    EXPECT_EQ(deleted, 1);
    // The window is a local while the main window setting is static, so the pointer is cleared
    // before the window is destroyed.
    CocoaUtilityController::SetMainWindow(nullptr);
}

TEST_F(ShellWidgetsTest, MainLoopRunsInsideTheToolkitLoop)
{
    CRunLoop loop;
    // Connects the loop to Qt's: nothing here runs the CRunLoop directly, so its calls and timers
    // get their turn during exec().
    CQtRunLoopDriver driver(loop);
    std::vector<std::string> seen;
    // A call posted from another thread, a timer it starts, and a quit from a later timer.
    std::thread poster([&] {
        loop.Post([&] {
            seen.push_back("posted");
            loop.AddTimer(5, false, [&] { seen.push_back("timer"); });
            loop.AddTimer(30, false, [&] {
                seen.push_back("quit");
                loop.Quit();
            });
        });
    });
    // The thread has ended before exec() starts, so the posted call must wait in the queue until
    // then. Its callbacks run on the main thread, which is why seen needs no lock.
    poster.join();
    // A guard so that a broken driver fails the test rather than hanging it.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(2); });
    // 0 means that Quit on the inner loop also ended Qt's loop. The guard would have returned 2.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"posted", "timer", "quit"}));
    EXPECT_GT(driver.Passes(), 0u);
}

TEST_F(ShellWidgetsTest, FieldValidatorsAndFactoryIcons)
{
    // Records the texts it is handed, so the test can see exactly when the validator turns to the
    // handler.
    struct sHandler : CShortcutHandler {
        void HandleShortcut(const std::string& text, std::optional<int32_t>) override { texts.push_back(text); }
        std::vector<std::string> texts;
    };
    auto handler = std::make_shared<sHandler>();
    StrictNumberFormatter::RegisterShortcutHandler(handler);
    QLineEdit field;
    field.setValidator(new CStrictNumberValidator(&field));
    // Keys arrive one at a time. The "x" is tried as "12x", refused and passed to the handler in
    // that form; the field stays at "12" and the next key makes it "123".
    QTest::keyClicks(&field, "12x3");
    EXPECT_EQ(field.text(), "123") << "the letter is refused";
    EXPECT_EQ(handler->texts, (std::vector<std::string>{"12x"}));

    CNonNilNumberValidator nonNil;
    // With nothing entered, fixup falls back on the minimum, so the empty text becomes "5".
    nonNil.formatter.minimum = 5;
    QString empty;
    nonNil.fixup(empty);
    EXPECT_EQ(empty, "5");

    // The integer 1 gives the named icon, while a value holding nothing gives an image that is
    // transparent in its middle.
    const FactoryIconTransformer icons("r_popup_right");
    EXPECT_EQ(icons.Transform(PropertyList::Value::Integer(1)).size(), QSize(16, 16));
    EXPECT_FALSE(icons.Transform(PropertyList::Value::Integer(1)).isNull());
    EXPECT_EQ(qAlpha(icons.Transform(PropertyList::Value()).pixel(8, 8)), 0) << "none: the empty image";
}
