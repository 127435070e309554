// The preferences window offscreen: its values before and after the record is given, the
// GPU switch without a GPU, the tabs, the trigger menus over a layout controller, and the
// application chooser confirmed, cancelled or given something that is no application.
#include "app/ui/PreferenceController.h"
#include "core/records/Preferences.h"
#include "platform/plist/UserDefaults.h"
#include "support/TempFolder.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "preference_controller_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

class CLayouts : public ILayoutTriggerController {
public:
    std::vector<std::pair<std::string, int32_t>> layoutMenu() override
    {
        return {{"All Panes", 0}, {"Browse", 1}, {"Viewer", 2}, {"Studio", 7}};
    }
    int32_t triggerID(int32_t trigger) override { return trigger == 2 ? 7 : trigger == 6 ? 1 : -5; }
    void setTriggerID(int32_t id, int32_t trigger) override { set.emplace_back(id, trigger); }
    std::vector<std::pair<int32_t, int32_t>> set;
};

}  // namespace

TEST(PreferenceController, ValuesComeFromTheRecordOnceGiven)
{
    App();
    PreferenceController controller;
    EXPECT_FALSE(controller.flashDelay().has_value());
    EXPECT_FALSE(controller.adjustmentsFlow().has_value());
    EXPECT_EQ(controller.previewSize(), 0);
    EXPECT_TRUE(controller.showCaptures());
    EXPECT_TRUE(controller.autoCropZRM());
    controller.setFlashDelay(3);
    controller.setShowCaptures(0);
    controller.setPreviewSize(2);
    EXPECT_FALSE(controller.flashDelay().has_value());
    EXPECT_TRUE(controller.showCaptures());

    CPreferences record;
    record.SetShowCaptures(false);
    controller.setPreferences(&record);
    EXPECT_FALSE(controller.showCaptures());
    controller.setShowCaptures(5);
    EXPECT_TRUE(record.GetShowCaptures());
    controller.setFlashDelay(3);
    controller.setPreviewSize(2);
    controller.setInitialApprovalLevelItem(4);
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
    defaults->SetValue(PreferenceController::kGpuExportKey, PropertyList::Value::Boolean(true));
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu);
        PreferenceController::SetGpuCheck(gpu ? std::function<bool()>([] { return true; }) : nullptr);
        PreferenceController controller;
        EXPECT_EQ(controller.metalAvailable(), gpu);
        EXPECT_EQ(controller.extendedGPUUsage(), gpu);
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
    controller.enableEizo();
    ASSERT_EQ(controller.toolbarItemCount(), 4);
    controller.selectTabWithTag(3);
    ASSERT_NE(controller.selectedToolbarItem(), nullptr);
    EXPECT_EQ(controller.selectedToolbarItem()->text(), "Eizo");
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
        for (int i = 2; i < popup->count(); ++i)
            tags.push_back(popup->itemData(i).toInt());
        EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 7}));
        const int expected = trigger == 2 ? 5 : trigger == 6 ? 3 : 0;
        EXPECT_EQ(popup->currentIndex(), expected);
    }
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
    chmod((folder / "tool").c_str(), 0755);
    std::ofstream(folder / "notes.txt") << "not a program\n";

    PreferenceController controller;
    const std::string initial = controller.linkName();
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
        controller.setApplicationChooser([&](const std::string& start) {
            starts.push_back(start);
            return c.chosen;
        });
        controller.selectLinkToApplication();
        EXPECT_EQ(controller.linkName(), c.link);
    }
    EXPECT_EQ(starts[0], "/usr/share/applications/");
    EXPECT_EQ(starts[4], folder.Path());
    std::optional<PropertyList::Value> stored = defaults->CopyValue(PreferenceController::kOpenWithApplicationKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->AsString(), "file://" + folder / "tool");
    defaults->RemoveValue(PreferenceController::kOpenWithApplicationKey);
}
