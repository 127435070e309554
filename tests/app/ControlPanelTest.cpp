// The control panel drawn offscreen: folding the mobile options keeps the top edge, the close
// button hides the panel once through the controller, the options write the user defaults
// and hand the password to the mobile server only, and the white-balance menu follows its
// bindings.
#include "app/HostActivity.h"
#include "app/MobileServerControl.h"
#include "app/ui/Buttons.h"
#include "app/ui/ControlPanel.h"
#include "app/ui/QtShell.h"
#include "app/ui/Slider.h"
#include "core/foundation/MessageFactory.h"
#include "platform/runloop/RunLoop.h"
#include "platform/plist/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One application object serves all the tests, since Qt allows a single instance per process. It
// is made on the first call and never deleted, so it outlives each test's widgets.
QApplication& App()
{
    // QApplication keeps references to argc and argv for as long as it lives, so they must be
    // static and not locals of one call.
    static int argc = 1;
    static char name[] = "control_panel_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Qt chooses its platform plugin while the application is constructed, so the variable has
        // to be set before that.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The panel as the controller sees it, counting what it was asked.
class CCountingWindow : public CControlPanelWindow {
public:
    explicit CCountingWindow(VNControlPanel& panel) : panel_(panel) {}
    bool IsVisible() const override { return panel_.IsVisible(); }
    void OrderFront() override
    {
        // Counts requests, not changes of visibility, so a repeated request from the controller
        // would show even if the panel was already in front.
        ++fronts;
        panel_.OrderFront();
    }
    void OrderOut() override
    {
        ++outs;
        panel_.OrderOut();
    }
    void SetMobileOptionsShown(bool shown) override { panel_.SetMobileOptionsShown(shown); }
    int fronts = 0, outs = 0;

private:
    VNControlPanel& panel_;
};

// Only passwords are kept; the other calls do nothing, and the connection status is an empty text.
class CRecordingServer : public IMobileServerControl {
public:
    void allowRemoteConnections(bool) override {}
    void setMobilePassword(const std::string& password) override { passwords.push_back(password); }
    std::string connectionStatus() const override { return {}; }
    uint64_t addStatusObserver(StatusObserver) override { return 0; }
    void removeStatusObserver(uint64_t) override {}
    std::vector<std::string> passwords;
};

// The panel is not handed this object: the test and the panel meet only through the values stored
// in the application's domain.
std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

}  // namespace

TEST(ControlPanel, FoldingTheMobileOptionsKeepsTheTopEdge)
{
    App();
    VNControlPanel panel;
    panel.setGeometry(50, 60, VNControlPanel::kWidth, VNControlPanel::kFullHeight);
    ASSERT_EQ(panel.mobileOptionsView()->height(), 100);
    std::vector<bool> disclosed;
    VNControlPanel::sBindings bindings;
    bindings.disclose = [&](bool shown) {
        disclosed.push_back(shown);
        panel.SetMobileOptionsShown(shown);
    };
    panel.Bind(bindings);
    // Folding takes 92 pixels off the height, 266 to 174, although the options view is 100 high,
    // so the two heights are spelled out. The origin stays at 50, 60, which means the bottom edge
    // is the one that moves.
    struct sStep {
        bool show;
        int height;
    } steps[] = {{false, 174}, {true, 266}, {false, 174}};
    for (const sStep& s : steps) {
        SCOPED_TRACE(s.show);
        panel.SetMobileOptionsShown(s.show);
        EXPECT_EQ(panel.geometry(), QRect(50, 60, VNControlPanel::kWidth, s.height));
        EXPECT_EQ(panel.mobileOptionsView()->isHidden(), !s.show);
        EXPECT_EQ(panel.mobileDisclosure()->Cell().state, s.show);
    }
    // The disclosure opens the options.
    panel.mobileDisclosure()->click();
    // A single entry shows that the direct calls in the loop did not go through the disclose
    // binding. The last step left the options folded, so this click opens them.
    EXPECT_EQ(disclosed, std::vector<bool>{true});
    EXPECT_EQ(panel.height(), 266);
}

TEST(ControlPanel, CloseButtonHidesThroughTheControllerOnce)
{
    App();
    VNControlPanel panel;
    CCountingWindow window(panel);
    // The null argument stands where a host activity source would go; this test shows and hides
    // the panel by explicit calls alone.
    CControlPanelController controller(&window, nullptr);
    VNControlPanel::sBindings bindings;
    bindings.closed = [&] { controller.windowWillClose(); };
    panel.Bind(bindings);
    controller.setControlPanelShown(true);
    EXPECT_TRUE(controller.controlPanelShown());
    controller.setControlPanelShown(true);  // shown already: nothing
    EXPECT_EQ(window.fronts, 1);

    // The close runs through the closed binding to windowWillClose and from there to OrderOut.
    // Hiding the panel inside its own close must not start a second round, so outs is 1.
    panel.close();
    EXPECT_FALSE(controller.controlPanelShown());
    EXPECT_EQ(window.outs, 1);

    // Shown again after the close, the panel is hidden by the first false, taking outs from 1 to
    // 2; the second false finds it hidden and adds nothing.
    controller.setControlPanelShown(true);
    controller.setControlPanelShown(false);
    controller.setControlPanelShown(false);
    EXPECT_EQ(window.outs, 2);
    EXPECT_FALSE(panel.isVisible());
}

TEST(ControlPanel, MobileOptionsWriteTheDefaultsAndHandOverThePassword)
{
    App();
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    // Written before the observer is added and the panel is bound, so the box starts unchecked and
    // the observer sees only the two clicks.
    defaults->SetValue(IMobileServerControl::kAllowRemoteKey, PropertyList::Value::Boolean(false));
    std::vector<bool> seen;
    const auto token = defaults->AddObserver(IMobileServerControl::kAllowRemoteKey, [&](const std::string&) {
        seen.push_back(defaults->CopyValue(IMobileServerControl::kAllowRemoteKey)->AsBoolean());
    });
    VNControlPanel panel;
    CRecordingServer server;
    panel.BindMobileServer(&server);
    EXPECT_FALSE(panel.allowRemoteBox()->isChecked());
    panel.allowRemoteBox()->click();
    panel.allowRemoteBox()->click();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    // The observer's lambda refers to locals of this test, so it is removed before they go out of
    // scope.
    defaults->RemoveObserver(token);

    // setText does not emit editingFinished, so the signal is sent by hand, as leaving the field
    // would do.
    panel.passwordField()->setText("s3cret");
    emit panel.passwordField()->editingFinished();
    EXPECT_EQ(server.passwords, std::vector<std::string>{"s3cret"});
    EXPECT_TRUE(panel.passwordField()->text().isEmpty());
    EXPECT_FALSE(defaults->CopyValue(IMobileServerControl::kPasswordKey).has_value());
    // Removes the stored value so that later tests do not start from it.
    defaults->RemoveValue(IMobileServerControl::kAllowRemoteKey);
}

TEST(ControlPanel, WhiteBalanceMenuFollowsItsBindings)
{
    App();
    // The store comes before the panel here, because the last check compares the text of a menu
    // entry.
    CreateMessageFactory();
    int32_t kelvin = 5500, tint = 0, index = 2;
    std::vector<int32_t> chosen;
    VNControlPanel panel;
    VNControlPanel::sBindings bindings;
    bindings.colorTemperature = [&] { return kelvin; };
    bindings.tint = [&] { return tint; };
    bindings.wbIndex = [&] { return index; };
    bindings.setColorTemperature = [&](int32_t k) { kelvin = k; };
    bindings.setTint = [&](int32_t t) { tint = t; };
    // Plays the controller's part: choosing a preset also changes temperature and tint, and the
    // panel has to read both again.
    bindings.setWbIndex = [&](int32_t i) {
        chosen.push_back(i);
        index = i;
        kelvin = 3800;
        tint = 21;
    };
    panel.Bind(bindings);
    EXPECT_EQ(panel.whiteBalanceMenu()->currentIndex(), 2);
    // Emitting activated does not move the combo box itself, so finding index 3 afterwards shows
    // that the panel read it back from wbIndex.
    emit panel.whiteBalanceMenu()->activated(3);
    EXPECT_EQ(chosen, std::vector<int32_t>{3});
    EXPECT_EQ(panel.whiteBalanceMenu()->currentIndex(), 3);
    EXPECT_EQ(panel.tintSlider()->DoubleValue(), 21);
    // The temperature slider writes kelvin through "LinearColorTemp".
    panel.temperatureSlider()->UpdateValue(100);
    // The exact kelvin depends on the slider's transform, so only the direction is checked, from
    // the 3800 that the preset set.
    EXPECT_GT(kelvin, 3800);
    // Changing the variable alone tells the panel nothing; Refresh makes it read the bindings
    // again.
    index = 7;
    panel.Refresh();
    EXPECT_EQ(panel.whiteBalanceMenu()->currentText(), "Custom");
}

// The service makes the message store after the panel: the menu's texts come from the shipped
// strings once the panel is told, and keep their place around the separator.
TEST(ControlPanel, PresetNamesComeFromTheLocalizedStrings)
{
    App();
    // The message store is global and an earlier test may have made it, so the empty texts can be
    // checked only if there was none yet.
    const bool before = gMessageFactory == nullptr;
    VNControlPanel panel;
    QComboBox* menu = panel.whiteBalanceMenu();
    // Six presets, the separator and the entry for other values. The separator counts as entry 6,
    // which puts "Custom" at 7.
    ASSERT_EQ(menu->count(), 8);
    if (before) {
        for (int entry = 0; entry < menu->count(); ++entry)
            EXPECT_TRUE(menu->itemText(entry).isEmpty()) << entry;
    }
    CreateMessageFactory();
    panel.LocalizeTexts();
    const char* const expected[] = {"Cloudy", "Daylight", "Daylight (no tint)", "Fluorescent", "Shade", "Tungsten",
                                    "", "Custom"};
    for (int entry = 0; entry < menu->count(); ++entry)
        EXPECT_EQ(menu->itemText(entry).toStdString(), expected[entry]) << entry;
    // Index 7 is the entry for other values, as the service numbers it.
    menu->setCurrentIndex(VNControlPanel::kCustomEntry);
    EXPECT_EQ(menu->currentText(), "Custom");
}

TEST(ControlPanel, TextsTakeTheBoundColour)
{
    App();
    VNControlPanel panel;
    QLabel* tint = nullptr;
    for (QLabel* label : panel.findChildren<QLabel*>())
        if (label->text() == "Tint")
            tint = label;
    ASSERT_NE(tint, nullptr);
    const QColor unbound = tint->palette().color(QPalette::WindowText);
    for (uint32_t color : {0xFFFFFFu, 0x336699u}) {
        VNControlPanel::sBindings bindings;
        // The colour is captured by value, so the getter does not depend on the loop variable.
        bindings.textColor = [color] { return color; };
        panel.Bind(bindings);
        EXPECT_EQ(tint->palette().color(QPalette::WindowText), QColor::fromRgb(color)) << std::hex << color;
        EXPECT_EQ(panel.allowRemoteBox()->palette().color(QPalette::WindowText), QColor::fromRgb(color));
    }
    // The second colour differs from the unbound one, so its match above cannot come from the
    // default palette.
    EXPECT_NE(unbound, QColor::fromRgb(0x336699u));
}

// The host's end of the session ends the toolkit's loop; the panel stays as it was, so that
// the service stores it as shown, and no close reaches the controller.
TEST(ControlPanel, EndOfTheLoopLeavesThePanelAsItWas)
{
    App();
    VNControlPanel panel;
    int closes = 0;
    VNControlPanel::sBindings bindings;
    bindings.closed = [&] { ++closes; };
    panel.Bind(bindings);
    panel.OrderFront();
    CRunLoop loop;
    CQtRunLoopDriver driver(loop);
    // Posted before the loop starts, so the driver runs it once Qt is running. If Quit did not end
    // Qt's loop as well, exec would not return.
    loop.Post([&loop] { loop.Quit(); });
    QApplication::exec();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(closes, 0);
}
