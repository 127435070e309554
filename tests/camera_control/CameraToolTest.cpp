// The camera tool model over a proxy whose answers the tests set: no camera, the exposure
// modes that detach the device or change ISO and live video, the capture preference, the
// stand-in battery, and the control bits the direct proxy answers with.
#include "camera/control/CameraTool.h"

#include "camera/control/Camera.h"
#include "camera/control/CameraProxyDirect.h"
#include "core/foundation/LocalizedText.h"
#include "core/records/Preferences.h"
#include "FakeCameraProxy.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Stands in for a camera by combining two sources: the getters return the public fields or fixed
// numbers, while capability data lives in members inherited from the base. Tests must finish
// adjusting it before they construct a CCameraTool from it.
class CModelProxy : public lgtest::CBaseProxy {
public:
    // Mode 3 is the neutral default: once attached, it leaves ISO and live video enabled, so a
    // test that ignores exposure modes sees neither switched off.
    int32_t exposureMode = 3;
    int32_t focusMode = 1;
    int32_t mirror = 0;
    uint8_t battery = 77;
    int32_t GetExposureMode() override { return exposureMode; }
    int32_t GetFocusMode() override { return focusMode; }
    int32_t GetMirrorPosition() override { return mirror; }
    uint8_t GetBatteryState() override { return battery; }
    double GetEvAdjust() override { return -0.5; }
    uint32_t GetStepTwelfths(bool) override { return 4; }
    int32_t GetLightmeterMode() override { return 2; }
    bool CanUpdateFirmware() override { return true; }
    // Both flags are ignored and the answer comes from the capability table, so the slots filled
    // in Attach decide what the tool lists.
    bool CanDoThisCaptureType(int type, bool, bool) override { return controlCapabilities.CanDoCaptureType(type); }

    // A body that offers everything.
    void Attach()
    {
        lensRange.valid = true;
        deviceInfo.sensorUnitString = "Test back";
        auto& c = controlCapabilities;
        c.valid = c.canSetShutter = c.canSetAperture = c.supportsLiveVideo = c.canControlFocus = true;
        c.canSetEvAdjust = c.canLiveVideo = c.canSetExposureMode = c.exposureModeSupported = true;
        c.hasBattery = c.canSetConfiguration = c.canSetFocusMode = true;
        // Three slots are on and slot 2 is skipped, which is why the attached test expects exactly
        // three entries.
        c.captureTypes[0] = c.captureTypes[1] = c.captureTypes[3] = true;
        // 0x1F sets bits 0 to 4; the two masks below set bits 0 to 1 and 0 to 2.
        c.exposureModes = 0x1F;
        c.focusModes = 3;
        c.lightmeterModes = 7;
        c.bodyType = 7;
    }
};

class CameraToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        preferences_ = std::make_shared<CPreferences>();
        // High half 1, low half 0x7D = 125. Capture is enabled with this value, so tests start
        // from a usable shutter preference.
        preferences_->SetCaptureShutter(0x0001007D);
        SetPreferences(preferences_);
        // Only one text is answered and every other lookup yields an empty string, so tests
        // compare keys and types rather than other labels.
        SetLocalizedTextProvider([](const std::string& group, int index) {
            return group == "Device" && index == 1 ? std::string("No camera") : std::string();
        });
    }
    void TearDown() override
    {
        // Both were installed through free functions, not on the tool, so they are undone here to
        // keep one test from affecting the next.
        SetLocalizedTextProvider(nullptr);
        SetPreferences(nullptr);
    }
    // Shares ownership of the installed object, so a test can change a preference after SetUp
    // without installing it again.
    std::shared_ptr<CPreferences> preferences_;
};

TEST_F(CameraToolTest, WithoutACameraNothingIsEnabled)
{
    CModelProxy proxy;
    const CCameraTool tool(proxy);
    EXPECT_FALSE(tool.deviceAttached);
    for (const bool flag : {tool.enableISO, tool.enableLiveVideo, tool.enableEVControl, tool.enableFocusControl,
                            tool.enableFocusModeControl, tool.enableExposureModeControl, tool.enableCapture,
                            tool.enableFirmwareUpdate, tool.enableMultiShot, tool.enableMirrorControl,
                            tool.batterySupported, tool.apertureControl, tool.attachedCopy})
        EXPECT_FALSE(flag);
    EXPECT_EQ(tool.deviceDescription, "No camera");
    // The list keeps one entry even without a camera. ASSERT stops the test before the index below
    // could run past the end.
    ASSERT_EQ(tool.captureTypes.size(), 1u);
    EXPECT_EQ(tool.captureTypes[0].key, "CaptureTypes#0");
    EXPECT_EQ(tool.GetControlFlags(), 0);
    EXPECT_EQ(tool.lensRange.maxApertureRational, 0x00160001u);
    EXPECT_EQ(tool.lensRange.minShutterRational, 0x00010008u);
}

TEST_F(CameraToolTest, ExposureModesDecideAttachmentIsoAndLiveVideo)
{
    const struct {
        int32_t mode;
        bool attached;
        bool iso;
        bool liveVideo;
    } cases[] = {
        {3, true, true, true},
        {10, false, false, false},  // a valid lens range, yet not attached
        {9, true, false, true},
        {8, true, true, false},
    };
    // Each case gets a fresh, fully capable proxy, so the exposure mode is the only difference
    // between them.
    for (const auto& test : cases) {
        CModelProxy proxy;
        proxy.Attach();
        proxy.exposureMode = test.mode;
        const CCameraTool tool(proxy);
        EXPECT_EQ(tool.deviceAttached, test.attached) << test.mode;
        EXPECT_EQ(tool.enableISO, test.iso) << test.mode;
        EXPECT_EQ(tool.enableLiveVideo, test.liveVideo) << test.mode;
        // Mode 10 counts as program exposure although it leaves the device detached, so this
        // answer doesn't depend on attachment.
        EXPECT_EQ(tool.IsProgramExposure(), test.mode == 8 || test.mode == 10) << test.mode;
    }
}

TEST_F(CameraToolTest, AnAttachedCameraReportsItsControlsAndBits)
{
    CModelProxy proxy;
    proxy.Attach();
    const CCameraTool tool(proxy);
    EXPECT_EQ(tool.deviceDescription, "Test back");
    ASSERT_EQ(tool.captureTypes.size(), 3u);
    EXPECT_EQ(tool.captureTypes[2].type, 7);
    EXPECT_TRUE(tool.enableMultiShot);
    EXPECT_TRUE(tool.enableFirmwareUpdate);
    EXPECT_TRUE(tool.enableMirrorControl);
    EXPECT_EQ(tool.batteryLevel, 77);
    // The proxy answers 4 twelfths, so the step is 4 / 12, about 0.333.
    EXPECT_DOUBLE_EQ(tool.evStep, 4.0 / 12.0);
    EXPECT_EQ(tool.lightmeterMode, 2);
    EXPECT_FALSE(tool.nonHControl);  // the body reports exposure modes
    // The bits combine to 0xEFF7, leaving out 0x0008 and 0x1000. The comparison is exact, so an
    // extra bit fails as surely as a missing one.
    EXPECT_EQ(tool.GetControlFlags(), 0x0001 | 0x0002 | 0x0004 | 0x0010 | 0x0020 | 0x0040 | 0x0080 | 0x0900 | 0x0200 |
                                          0x0400 | 0x2000 | 0x4000 | 0x8000);

    // A body without exposure modes and with no mirror: EV and mirror control go, and the
    // body counts as controlled without the H protocol.
    proxy.controlCapabilities.exposureModeSupported = false;
    // One cleared flag is the only change; the mirror position is still 0 and the other
    // capabilities stay as Attach set them.
    const CCameraTool plain(proxy);
    EXPECT_TRUE(plain.nonHControl);
    EXPECT_FALSE(plain.enableEVControl);
    EXPECT_FALSE(plain.enableMirrorControl);
    // The mask looks at three bits only: 0x1000 must now be set, while 0x0010 and 0x8000, both
    // present before, must be clear.
    EXPECT_EQ(plain.GetControlFlags() & (0x1000 | 0x0010 | 0x8000), 0x1000);
}

TEST_F(CameraToolTest, ShutterPreferenceAndFakeBattery)
{
    // The first two values have a zero low half and must disable capture; the third, 1 over 125,
    // must enable it.
    for (const int32_t shutter : {0x10000, 0x30000, 0x1007D}) {
        preferences_->SetCaptureShutter(shutter);
        CModelProxy proxy;
        proxy.Attach();
        EXPECT_EQ(CCameraTool(proxy).enableCapture, shutter == 0x1007D) << std::hex << shutter;
    }
    // Declared after the loop, so the tools above are built without the key, and before the tool
    // below, which needs it.
    lgtest::ScopedKeys keys{{"fakebattery", 40}};
    CModelProxy proxy;  // no camera, no battery of its own
    const CCameraTool tool(proxy);
    EXPECT_TRUE(tool.batterySupported);
    // The proxy's getter would still answer 77, so 40 shows that the level came from the key.
    EXPECT_EQ(tool.batteryLevel, 40);
}

TEST_F(CameraToolTest, DirectProxyWithoutACameraAnswersNoControls)
{
    // Asks the direct proxy itself, with no CCameraTool in between: it must construct with null
    // arguments and still answer zero.
    CCameraProxyDirect proxy(nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(proxy.GetControlFlags(), 0u);
}

}  // namespace
