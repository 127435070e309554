// The preferences window offscreen: its values before and after the record is given, the
// GPU switch without a GPU, the tabs, the trigger menus over a layout controller, and the
// application chooser confirmed, cancelled or given something that is no application, the
// monitor tab's status, white points and help, and the trigger tab over real layout files.
#include "app/Layout.h"
#include "app/LayoutHandler.h"
#include "app/ui/Appearance.h"
#include "app/ui/PreferenceController.h"
#include "core/foundation/MessageFactory.h"
#include "core/records/Preferences.h"
#include "platform/plist/UserDefaults.h"
#include "support/TempFolder.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The tests run the real window on Qt's offscreen platform and act as the user by clicking buttons
// or emitting a menu's signal. Each begins by calling App, because widgets need an application
// object; it is made on the first call, shared from then on and not deleted. Some settings go to
// the record given with setPreferences, others straight to the application's user defaults. Those
// defaults outlast a controller, so tests that write them remove their keys at the end. The
// trigger menus are checked first against a fixed list of layouts, then against layouts read from
// real folders.
QApplication& App()
{
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these must
    // be static and not locals of one call.
    static int argc = 1;
    static char name[] = "preference_controller_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Qt picks its platform plugin while the application is constructed, so the variable has
        // to be set before that.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The domain the controller stores its settings in, which lets the tests prepare values and read
// back what it wrote. Callers check the result for null before using it.
std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

// A layout source with fixed answers. The ids jump from 2 to 7, so code that mistook an id for a
// place in the menu would fail.
class CLayouts : public ILayoutTriggerController {
public:
    std::vector<std::pair<std::string, int32_t>> layoutMenu() override
    {
        return {{"All Panes", 0}, {"Browse", 1}, {"Viewer", 2}, {"Studio", 7}};
    }
    // Trigger 2 has "Studio" and trigger 6 has "Browse"; the others answer -5, an id that is not
    // in the menu.
    int32_t triggerID(int32_t trigger) override { return trigger == 2 ? 7 : trigger == 6 ? 1 : -5; }
    // Just records the call as an id and trigger pair; triggerID goes on giving its fixed answers.
    void setTriggerID(int32_t id, int32_t trigger) override { set.emplace_back(id, trigger); }
    std::vector<std::pair<int32_t, int32_t>> set;
};

}  // namespace

TEST(PreferenceController, ValuesComeFromTheRecordOnceGiven)
{
    App();
    PreferenceController controller;
    // Without a record these two have no value at all, while the getters below fall back to 0 or
    // true.
    EXPECT_FALSE(controller.flashDelay().has_value());
    EXPECT_FALSE(controller.adjustmentsFlow().has_value());
    EXPECT_EQ(controller.previewSize(), 0);
    EXPECT_TRUE(controller.showCaptures());
    EXPECT_TRUE(controller.autoCropZRM());
    // Values set before a record is given are dropped, not kept for later, as the unchanged
    // getters show.
    controller.setFlashDelay(3);
    controller.setShowCaptures(0);
    controller.setPreviewSize(2);
    EXPECT_FALSE(controller.flashDelay().has_value());
    EXPECT_TRUE(controller.showCaptures());

    CPreferences record;
    record.SetShowCaptures(false);
    controller.setPreferences(&record);
    EXPECT_FALSE(controller.showCaptures());
    // Any number other than 0 should count as on; 5 turns the record's flag to true.
    controller.setShowCaptures(5);
    EXPECT_TRUE(record.GetShowCaptures());
    controller.setFlashDelay(3);
    controller.setPreviewSize(2);
    controller.setInitialApprovalLevelItem(4);
    // The setters write through to the record itself, so its own getters show the new values at
    // once.
    EXPECT_EQ(record.GetFlashDelay(), 3);
    EXPECT_EQ(controller.flashDelay(), 3);
    EXPECT_EQ(record.GetNewPreviewSize25(), 2);
    EXPECT_EQ(record.GetDefaultApprovalLevel(), 4);
}

TEST(PreferenceController, GpuUsageNeedsARegisteredGpu)
{
    App();
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    // The stored wish is on from the start, so the pass without a GPU shows that the getter
    // reports false even then.
    defaults->SetValue(PreferenceController::kGpuExportKey, PropertyList::Value::Boolean(true));
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu);
        // The check is shared by all controllers and not part of one, so it is set before the
        // controller is made and taken away again after the loop.
        PreferenceController::SetGpuCheck(gpu ? std::function<bool()>([] { return true; }) : nullptr);
        PreferenceController controller;
        EXPECT_EQ(controller.metalAvailable(), gpu);
        EXPECT_EQ(controller.extendedGPUUsage(), gpu);
        // The choice is stored with or without a GPU; just the reading depends on one. Setting it
        // back to true below also gives the second pass its starting value.
        controller.setExtendedGPUUsage(false);
        EXPECT_FALSE(defaults->CopyValue(PreferenceController::kGpuExportKey)->AsBoolean());
        controller.setExtendedGPUUsage(true);
        EXPECT_TRUE(defaults->CopyValue(PreferenceController::kGpuExportKey)->AsBoolean());
    }
    PreferenceController::SetGpuCheck(nullptr);
    defaults->RemoveValue(PreferenceController::kGpuExportKey);
}

TEST(PreferenceController, TabsAndTriggerMenus)
{
    App();
    PreferenceController controller;
    controller.enableEizo();
    // Enabling the tab a second time must not add another; the count stays at 4.
    controller.enableEizo();
    ASSERT_EQ(controller.toolbarItemCount(), 4);
    controller.selectTabWithTag(3);
    ASSERT_NE(controller.selectedToolbarItem(), nullptr);
    EXPECT_EQ(controller.selectedToolbarItem()->text(), "Eizo");
    // No tab has tag 7: the selection is cleared and the general view is shown.
    controller.selectTabWithTag(7);
    EXPECT_EQ(controller.selectedToolbarItem(), nullptr);
    EXPECT_EQ(controller.currentView(), controller.generalView());

    CLayouts layouts;
    controller.setLayoutController(&layouts);
    controller.updateTriggerMenus();  // again: still two fixed items and the four layouts
    EXPECT_EQ(controller.triggerPopUp(7), nullptr);
    for (int32_t trigger = 0; trigger < PreferenceController::kTriggerCount; ++trigger) {
        SCOPED_TRACE(trigger);
        QComboBox* popup = controller.triggerPopUp(trigger);
        ASSERT_NE(popup, nullptr);
        ASSERT_EQ(popup->count(), 6);
        std::vector<int> tags;
        // The first two items are fixed, so layouts start at index 2, each with its id as item
        // data.
        for (int i = 2; i < popup->count(); ++i)
            tags.push_back(popup->itemData(i).toInt());
        EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 7}));
        // Id 7 is the fourth layout, so its index is 2 + 3 = 5; id 1 is the second, so 2 + 1 = 3.
        // An id missing from the menu selects the first fixed item.
        const int expected = trigger == 2 ? 5 : trigger == 6 ? 3 : 0;
        EXPECT_EQ(popup->currentIndex(), expected);
    }
    // Emits the signal a user's choice would send. Index 4 is the third layout, whose id is 2.
    // That the list below holds this one pair also shows that filling the menus stored nothing.
    emit controller.triggerPopUp(4)->activated(4);
    EXPECT_EQ(layouts.set, (std::vector<std::pair<int32_t, int32_t>>{{2, 4}}));
}

TEST(PreferenceController, ApplicationChooserStoresOnlyAConfirmedApplication)
{
    App();
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    defaults->RemoveValue(PreferenceController::kOpenWithApplicationKey);
    lgtest::TempFolder folder;
    std::ofstream(folder / "viewer.desktop") << "[Desktop Entry]\nType=Application\nExec=viewer %f\n";
    std::ofstream(folder / "tool") << "#!/bin/sh\n";
    // The executable bit is what makes this script acceptable as an application, while the plain
    // text file without it is refused.
    chmod((folder / "tool").c_str(), 0755);
    std::ofstream(folder / "notes.txt") << "not a program\n";

    PreferenceController controller;
    // Taken from the controller instead of being spelled out, since the test needs only that a
    // cancelled or refused choice leaves it unchanged.
    const std::string initial = controller.linkName();
    // The cases build on one another: each expects the name left by the last accepted choice, so
    // their order matters.
    struct sCase {
        std::optional<std::string> chosen;
        std::string link;
    } cases[] = {
        {std::nullopt, initial},  // cancelled
        {folder / "notes.txt", initial},
        {folder / "missing.desktop", initial},
        {folder / "viewer.desktop", "viewer.desktop"},
        {std::nullopt, "viewer.desktop"},
        {folder / "tool", "tool"},
    };
    std::vector<std::string> starts;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chosen.value_or("cancelled"));
        // The chooser stands in for the file dialog. It notes the folder it was asked to start in
        // and answers with the case's path, or with nothing for a cancel.
        controller.setApplicationChooser([&](const std::string& start) {
            starts.push_back(start);
            return c.chosen;
        });
        controller.selectLinkToApplication();
        EXPECT_EQ(controller.linkName(), c.link);
    }
    EXPECT_EQ(starts[0], "/usr/share/applications/");
    // The fifth call comes right after viewer.desktop was accepted, so the chooser starts in that
    // file's folder.
    EXPECT_EQ(starts[4], folder.Path());
    std::optional<PropertyList::Value> stored = defaults->CopyValue(PreferenceController::kOpenWithApplicationKey);
    ASSERT_TRUE(stored.has_value());
    // The choice is stored as a file URL. The slash operator binds tighter than the plus, so the
    // path is joined before the prefix is added.
    EXPECT_EQ(stored->AsString(), "file://" + folder / "tool");
    defaults->RemoveValue(PreferenceController::kOpenWithApplicationKey);
}

TEST(PreferenceController, MonitorTabStatusAndWhitePoints)
{
    App();
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    // A choice left in the defaults would already mark one of the buttons.
    defaults->RemoveValue(PreferenceController::kEizoWhiteBalanceKey);
    {
        PreferenceController controller;
        EXPECT_EQ(controller.eizoStatus(), "Never calibrated");
        EXPECT_EQ(controller.connectedEizoID(), "No self-calibrating EIZO monitor connected");
        EXPECT_EQ(controller.eizoStatusLabel()->text(), "Never calibrated");
        EXPECT_EQ(controller.connectedEizoLabel()->text(), "No self-calibrating EIZO monitor connected");
        EXPECT_TRUE(controller.eizoScheduleMessage().empty());
        EXPECT_FALSE(controller.eizoConnected());
        // The setter must update the label as well as the stored text, with no further refresh
        // call.
        controller.setEizoScheduleMessage("Next calibration in 3 days");
        EXPECT_EQ(controller.eizoScheduleLabel()->text(), "Next calibration in 3 days");
        // A tag that is no white point has no button.
        EXPECT_EQ(controller.eizoPresetButton(1234), nullptr);

        // The last click, 5500, is also the choice that the later window must find.
        struct sClick {
            int tag;
        } clicks[] = {{6500}, {5000}, {5500}};
        for (const sClick& c : clicks) {
            SCOPED_TRACE(c.tag);
            QPushButton* button = controller.eizoPresetButton(c.tag);
            ASSERT_NE(button, nullptr);
            button->click();
            std::optional<PropertyList::Value> stored = defaults->CopyValue(PreferenceController::kEizoWhiteBalanceKey);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->AsInteger(), c.tag);
            // The buttons exclude one another: after a click, just the clicked one is checked.
            for (int tag : PreferenceController::kEizoWhitePoints)
                EXPECT_EQ(controller.eizoPresetButton(tag)->isChecked(), tag == c.tag) << tag;
        }
        // No white point changes while the monitor calibrates.
        controller.setEizoCalibrationActive(true);
        for (int tag : PreferenceController::kEizoWhitePoints)
            EXPECT_FALSE(controller.eizoPresetButton(tag)->isEnabled()) << tag;
    }
    // A window made later shows the stored choice.
    PreferenceController later;
    // The first window is gone by now, so the choice can have come only from the user defaults.
    EXPECT_TRUE(later.eizoPresetButton(5500)->isChecked());
    EXPECT_FALSE(later.eizoPresetButton(6500)->isChecked());
    defaults->RemoveValue(PreferenceController::kEizoWhiteBalanceKey);
}

TEST(PreferenceController, MonitorHelpOpensOnePopoverBesideTheSender)
{
    App();
    PreferenceController controller;
    controller.enableEizo();
    // Set away from the left screen edge, so there is room for the popover to the left of the
    // button.
    controller.setGeometry(300, 200, 480, 320);
    controller.openPrefWindow();
    controller.selectTabWithTag(3);
    EXPECT_EQ(controller.eizoPopover(), nullptr);
    // The help button has no accessor, so it is found by its text among the window's children.
    QPushButton* help = nullptr;
    for (QPushButton* button : controller.findChildren<QPushButton*>())
        if (button->text() == "?")
            help = button;
    ASSERT_NE(help, nullptr);
    help->click();
    QFrame* popover = controller.eizoPopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags() & Qt::Popup);
    // The middle of the button's left edge in screen coordinates, the point the popover should
    // touch.
    const QPoint left = help->mapToGlobal(QPoint(0, help->height() / 2));
    // QRect::right() is the last column inside the rectangle: one that starts at 100 and is 50
    // wide gives 149. Adding 1 gives the column where the button must begin.
    EXPECT_EQ(popover->frameGeometry().right() + 1, left.x());
    // Half heights are rounded to whole pixels, so the two centres may be 1 apart.
    EXPECT_LE(std::abs(popover->frameGeometry().center().y() - left.y()), 1);
    // The help itself is there to read.
    bool text = false;
    for (QLabel* label : controller.eizoHelpView()->findChildren<QLabel*>())
        text = text || label->text().contains("white point");
    EXPECT_TRUE(text);
    EXPECT_EQ(popover->palette().color(QPalette::Window), AppearanceController::Appearance().color(QPalette::Window));

    // Hidden and opened again, the same popover object must come back instead of a second one.
    popover->hide();
    controller.showEizoHelp(help);
    EXPECT_EQ(controller.eizoPopover(), popover);
    EXPECT_TRUE(popover->isVisible());
    controller.showEizoHelp(nullptr);  // no sender: nothing
    EXPECT_EQ(controller.eizoPopover(), popover);
}

TEST(PreferenceController, MobileTabIsEnabledAndTextsTakeTheSystemColour)
{
    App();
    // Kept so that it can be put back at the end; the palette belongs to the application that all
    // tests share.
    const QPalette system = QApplication::palette();
    QPalette palette = system;
    // A colour unlikely to be in any standard palette, so a match shows that it came from here.
    palette.setColor(QPalette::Text, QColor(12, 200, 34));
    QApplication::setPalette(palette);
    {
        PreferenceController controller;
        EXPECT_TRUE(controller.enableMobile());
        EXPECT_TRUE(controller.mobileView()->isEnabled());
        EXPECT_TRUE(controller.remoteStatus().empty());
        EXPECT_EQ(controller.textColor(), QColor(12, 200, 34));
        // The window takes the dark appearance later; its status texts keep the colour.
        CPreferences record;
        controller.setPreferences(&record);
        // The colour is taken from the palette's Text role, but labels draw with WindowText, so it
        // must arrive in that role.
        EXPECT_EQ(controller.eizoStatusLabel()->palette().color(QPalette::WindowText), QColor(12, 200, 34));
    }
    QApplication::setPalette(system);
}

// The shell's own layout controller: the trigger tab lists the layouts of the layout folders,
// and a layout chosen in one window is the one selected in the next, over a list read again.
TEST(PreferenceController, TriggerTabListsTheLayoutFiles)
{
    App();
    // The names of the built-in layouts come from the message store, so it must exist before they
    // are asked for or a handler loads.
    CreateMessageFactory();
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    ASSERT_TRUE(defaults);
    defaults->RemoveValue(CLayoutTriggerController::kLayoutTriggersKey);
    lgtest::TempFolder folder;
    const std::string user = folder / "user", bundle = folder / "bundle";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(bundle);
    {
        // Writes a real file to the user folder through the handler's exporter; the handler made
        // here is a temporary that loads nothing.
        CLayout studio;
        CFileSpec spec(user.c_str(), CFileSpec::kReadWrite);
        std::string name = "Studio";
        ASSERT_TRUE(CLayoutHandler(user, bundle).ExportLayout(studio, spec, name));
    }
    // The expected menu order: the four built-in layouts first, then the one from the user folder.
    const std::vector<std::string> names = {gMessageFactory->GetMessage("FactoryLayoutName#0", -1),
                                            gMessageFactory->GetMessage("FactoryLayoutName#1", -1),
                                            gMessageFactory->GetMessage("FactoryLayoutName#2", -1),
                                            gMessageFactory->GetMessage("FactoryLayoutName#3", -1), "Studio"};
    constexpr int32_t kCapture = 2;
    {
        CLayoutHandler handler(user, bundle);
        handler.LoadAll();
        CLayoutTriggerController layouts(handler);
        PreferenceController controller;
        controller.setLayoutController(&layouts);
        for (int32_t trigger = 0; trigger < PreferenceController::kTriggerCount; ++trigger) {
            SCOPED_TRACE(trigger);
            QComboBox* popup = controller.triggerPopUp(trigger);
            // Two fixed items and five layouts, 7 in all.
            ASSERT_EQ(popup->count(), 2 + int(names.size()));
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(popup->itemText(int(i) + 2).toStdString(), names[i]);
            EXPECT_EQ(popup->currentIndex(), 0);
        }
        QComboBox* capture = controller.triggerPopUp(kCapture);
        const int studio = capture->findText("Studio");
        // In Qt, setCurrentIndex does not send activated, which is kept for a user's choice. So
        // the item is selected first and the signal emitted by hand after it, and that is what
        // stores the choice.
        capture->setCurrentIndex(studio);
        emit capture->activated(studio);
    }
    CLayout shipped;
    CFileSpec spec(bundle.c_str(), CFileSpec::kReadWrite);
    std::string name = "Shipped";
    // The new file goes to the bundle folder, whose layouts are listed before the user's, so
    // "Studio" gets another id than the one it was chosen under.
    ASSERT_TRUE(CLayoutHandler(user, bundle).ExportLayout(shipped, spec, name));
    // A new handler, trigger controller and window, so nothing but the stored choice carries over.
    // The order of declaration matters too: the window is destroyed first, ahead of the objects it
    // refers to.
    CLayoutHandler handler(user, bundle);
    handler.LoadAll();
    CLayoutTriggerController layouts(handler);
    PreferenceController controller;
    controller.setLayoutController(&layouts);
    EXPECT_EQ(controller.triggerPopUp(kCapture)->currentText(), "Studio");
    // Compared with the id of the new list: the choice follows the layout's name, not its old
    // number.
    EXPECT_EQ(controller.triggerPopUp(kCapture)->currentData().toInt(), handler.GetLayoutId("Studio"));
    // A trigger that was given no layout still shows the first fixed item.
    EXPECT_EQ(controller.triggerPopUp(0)->currentIndex(), 0);
    defaults->RemoveValue(CLayoutTriggerController::kLayoutTriggersKey);
}
