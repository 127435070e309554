// The camera controls' controller over a recording proxy: what reaches the camera and the
// preferences from each setter, nothing while no device is attached, the focus steps and
// modifier keys, the special ISO choice, and the controls adaptUI fills from the model.
#include "app/CameraToolController.h"

#include "camera_control/FakeCameraProxy.h"
#include "core/foundation/LocalizedText.h"
#include "core/records/Preferences.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each setter override appends its name and argument to one list, so a test can check values and
// order together; the fixture's sync callback writes to the same list. The getters return fixed
// answers, apart from the aperture.
class CRecordingProxy : public lgtest::CBaseProxy {
public:
    std::vector<std::string> calls;
    uint32_t aperture = 0;
    // std::to_string prints a double with six decimals, which is why the expected text for -1
    // reads "iso -1.000000".
    void SetIso(double iso) override { calls.push_back("iso " + std::to_string(iso)); }
    void SetShutter(uint32_t s) override { calls.push_back("shutter " + std::to_string(s)); }
    void SetAperture(uint32_t a) override { calls.push_back("aperture " + std::to_string(a)); }
    void AdjustFocus(int32_t steps) override { calls.push_back("focus " + std::to_string(steps)); }
    void SetMirrorPosition(int32_t p) override { calls.push_back("mirror " + std::to_string(p)); }
    void SetEvAdjust(double ev) override { calls.push_back("ev " + std::to_string(ev)); }
    uint32_t GetAperture() override { return aperture; }
    int32_t GetExposureMode() override { return 3; }
    int32_t GetFocusMode() override { return 0; }
    int32_t GetMirrorPosition() override { return 0; }

    // Gives the proxy what a connected camera would report. A test that needs the state without a
    // device leaves this call out.
    void Attach()
    {
        lensRange.valid = true;
        deviceInfo.sensorUnitString = "Test back";
        auto& c = controlCapabilities;
        c.valid = c.canSetShutter = c.canSetAperture = c.canControlFocus = c.canSetEvAdjust = true;
        c.exposureModeSupported = c.usbDeviceFlag = true;
        c.captureTypes[0] = c.captureTypes[1] = true;
        // The special ISO choice is the third entry, so tests reach it as index 2.
        c.isoList = {100, 200, 0xFFFFFFFF};
    }
};

class CameraToolControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ISO 100 is stored before any test calls adaptUI, which then selects index 0, the first
        // entry of the proxy's list.
        preferences_ = std::make_shared<CPreferences>();
        preferences_->SetCaptureISO(100);
        SetPreferences(preferences_);
        // Texts come back as "group#index", so the tests compare message keys and do not depend on
        // wording.
        SetLocalizedTextProvider([](const std::string& group, int index) {
            return group + "#" + std::to_string(index);
        });
        controller_.setCamera(&proxy_);
        controller_.setSyncMobile([this] { proxy_.calls.push_back("sync"); });
    }
    void TearDown() override
    {
        // The provider and the preferences are set through free functions, outside the fixture, so
        // they are cleared here to keep them from reaching the next test.
        SetLocalizedTextProvider(nullptr);
        SetPreferences(nullptr);
    }

    std::shared_ptr<CPreferences> preferences_;
    // Declared before the controller, so it is destroyed after it and the pointer given to
    // setCamera stays valid for the controller's whole life.
    CRecordingProxy proxy_;
    CameraToolController controller_;
};

TEST_F(CameraToolControllerTest, WithoutADeviceNothingPropagates)
{
    controller_.adaptUI();
    EXPECT_FALSE(controller_.propagatesChanges());
    EXPECT_EQ(controller_.deviceDescription, "Device#1");
    EXPECT_EQ(controller_.captureTypeValues, std::vector<std::string>{"CaptureTypes#0"});
    // A known value goes in first; the last check could not otherwise tell an untouched preference
    // from one that was overwritten.
    preferences_->SetCaptureShutter(0x0001007D);
    controller_.setShutterIndex(3);
    controller_.setFocusValue(0.5f);
    controller_.setMirrorUp(true);
    EXPECT_EQ(controller_.shutterIndex(), 3);  // stored, not sent
    EXPECT_TRUE(proxy_.calls.empty());
    EXPECT_EQ(preferences_->GetCaptureShutter(), 0x0001007D);
}

TEST_F(CameraToolControllerTest, AttachedCameraFillsTheControlsAndTakesChanges)
{
    proxy_.Attach();
    controller_.adaptUI();
    EXPECT_TRUE(controller_.propagatesChanges());
    EXPECT_EQ(controller_.deviceDescription, "Test back\n\u26A0\uFE0F USB-2");
    EXPECT_EQ(controller_.captureTypeValues, (std::vector<std::string>{"CaptureTypes#0", "CaptureTypes#1"}));
    EXPECT_EQ(controller_.isoContent.size(), 3u);
    EXPECT_EQ(controller_.isoIndex(), 0);  // the preference's ISO 100
    EXPECT_TRUE(controller_.enableCapture);
    // Drops anything recorded during adaptUI, so the list compared next holds only what
    // setIsoIndex caused.
    proxy_.calls.clear();

    // The camera's special ISO choice goes out as -1 and is kept as the raw value.
    controller_.setIsoIndex(2);
    EXPECT_EQ(proxy_.calls, (std::vector<std::string>{"iso -1.000000", "sync"}));
    EXPECT_EQ(static_cast<uint32_t>(preferences_->GetCaptureISO()), 0xFFFFFFFFu);
    controller_.setIsoIndex(2);  // unchanged: nothing
    EXPECT_EQ(proxy_.calls.size(), 2u);

    proxy_.calls.clear();
    // The steps follow the change from the previous value, at 20 to the unit: 0 to 0.10 gives 2,
    // 0.10 to 0.25 gives 3, and back to 0.10 gives -3.
    controller_.setFocusValue(0.10f);
    controller_.setFocusValue(0.25f);
    controller_.setFocusValue(0.10f);
    EXPECT_EQ(proxy_.calls, (std::vector<std::string>{"focus 2", "focus 3", "focus -3"}));

    proxy_.calls.clear();
    using C = CameraToolController;
    // A plain click moves 125 steps, Alt makes it five times as many (625), and Alt with Ctrl a
    // fifth (25). Segment 2 reverses the sign and segment 1 sends 0.
    controller_.focusControlClick(0, 0);
    controller_.focusControlClick(0, C::kModifierAlt);
    controller_.focusControlClick(0, C::kModifierAlt | C::kModifierCtrl);
    controller_.focusControlClick(2, 0);
    controller_.focusControlClick(1, 0);
    EXPECT_EQ(proxy_.calls,
              (std::vector<std::string>{"focus 125", "focus 625", "focus 25", "focus -125", "focus 0"}));
}

TEST_F(CameraToolControllerTest, CaptureTypeFollowsTheProxyAndTheLastMatchingEntry)
{
    proxy_.Attach();
    controller_.adaptUI();
    controller_.setCaptureType(1);
    EXPECT_EQ(controller_.captureTypeIndex(), 1);
    EXPECT_EQ(proxy_.captureTypeIndex, 1);
    EXPECT_EQ(controller_.captureType(), 1);
    // Attach enabled types 0 and 1 only, so 7 has no entry to select.
    controller_.setCaptureType(7);  // not offered: nothing changes
    EXPECT_EQ(controller_.captureTypeIndex(), 1);
    // Index 9 lies past the two entries, and the type read back is then 0.
    controller_.setCaptureTypeIndex(9);
    EXPECT_EQ(controller_.captureType(), 0);
}

}  // namespace
