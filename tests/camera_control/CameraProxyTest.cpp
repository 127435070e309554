// The camera proxy: the base's defaults, the direct proxy without a camera and over the
// scripted device (polls and cached records, the picture action, the battery, the device
// information, block reads of camera files).
#include "camera/control/CameraProxyDirect.h"
#include "camera/control/FirmwareImage.h"

#include "camera/control/CalibrationEngine.h"
#include "camera/control/Camera.h"
#include "camera/device/CameraActions.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/TaskManagerMac.h"
#include "core/records/Preferences.h"
#include "core/rawimage/RawImageFile.h"
#include "CameraFixture.h"
#include "FakeCameraProxy.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace CameraDevice;
using lgtest::CameraFixture;
using lgtest::CTestCamera;
using lgtest::CTestPixelReadDevice;

using lgtest::CBaseProxy;

TEST(CameraProxyBase, Defaults)
{
    CBaseProxy proxy;
    EXPECT_EQ(proxy.GetRealBodyType(), 99);
    // Starts non-empty, so the empty result shows that the name was written and not left alone.
    char name[8] = "x";
    proxy.GetImageDirectoryName(name, sizeof name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(proxy.MaxBlockSize(), 0x100000u);
    EXPECT_EQ(proxy.InitCamera(nullptr), -1);
    EXPECT_EQ(proxy.UpdateFirmware(nullptr, {}, 0), -2);
    EXPECT_EQ(proxy.UpdateBodyFirmware(nullptr, CFileSpec(), nullptr, 0), -1);
    EXPECT_EQ(proxy.SetRodudued(true, 1), -1);
    EXPECT_EQ(proxy.GetGPSState(), kVarERROR);
    EXPECT_FALSE(proxy.HasDevice());
    // The transfer is a temporary that lives until the end of the statement. Importing an image
    // and fetching camera data fail with different codes here, -4 and -1.
    EXPECT_EQ(proxy.CreateTransfer(true)->TransferImage(nullptr, nullptr, nullptr, nullptr), -4);
    EXPECT_EQ(proxy.CreateTransfer(false)->TransferCameraData(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(proxy.controlCapabilities.bodyType, 99);
    EXPECT_EQ(proxy.initPreferences.isoValue, 100u);
    EXPECT_TRUE(proxy.lensRange.mounted);
}

TEST(CameraProxyBase, CaptureTypesOnlyWhenValid)
{
    CBaseProxy proxy;
    // With every type flag set, a refusal cannot come from the flags. Before valid is set it comes
    // from valid; afterwards types 3, 4 and 6 are turned down for what they are.
    for (bool& type : proxy.controlCapabilities.captureTypes)
        type = true;
    EXPECT_FALSE(proxy.CanDoCaptureType(0)) << "not valid yet";
    proxy.controlCapabilities.valid = true;
    for (int type : {0, 1, 2, 7})
        EXPECT_TRUE(proxy.CanDoCaptureType(type)) << type;
    for (int type : {3, 4, 6})
        EXPECT_FALSE(proxy.CanDoCaptureType(type)) << type;
}

TEST(CameraProxyBase, PreviewGains)
{
    CBaseProxy proxy;
    // Setting the gains writes the user setting even with no preview attached. Reading them needs
    // the preview and otherwise leaves the caller's values alone, which the 7s below make visible.
    proxy.SetPreviewGains(1.5, 1.0, 2.0);
    EXPECT_EQ(proxy.userSetting.captureGains[2], 2.0) << "stored without preview data";
    double r = 7, g = 7, b = 7;
    proxy.GetPreviewGains(r, g, b);
    EXPECT_EQ(r, 7) << "untouched without preview data";

    sShowPreviewData preview;
    preview.hasPreviewHeader = true;
    preview.previewKind = 16;
    // The proxy holds a bare pointer to this local, which is declared after the proxy and so
    // destroyed before it. The pointer therefore has to be cleared at the end of the test.
    proxy.previewData = &preview;
    proxy.SetUseCameraGains(true);
    // While the camera's gains are in use, these 3s must not reach the preview's factors, which
    // stay at 1.0. The same kind of call gets through once the switch is off again.
    proxy.SetPreviewGains(3, 3, 3);
    EXPECT_EQ(preview.factors[0], 1.0) << "the camera's gains are used";
    proxy.SetUseCameraGains(false);
    // Three different values, so that swapped channels would show.
    proxy.SetPreviewGains(3, 2, 1);
    proxy.GetPreviewGains(r, g, b);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(b, 1);
    proxy.previewData = nullptr;  // the camera's; the proxy never frees it
}

TEST(CameraProxyBase, SensorFactor)
{
    CBaseProxy proxy;
    // The factor is the sensor gain times the channel gain: 2 * 1.5 = 3.0 for channel 1. A channel
    // gain of 0 is skipped, which gives 2.0 and not 0. Until the device information is valid the
    // result is 1.0, whatever the settings say.
    proxy.userSetting.sensorGain = 2;
    proxy.userSetting.sensorChannelGains[1] = 1.5;
    EXPECT_EQ(proxy.GetSensorFactor(1), 1.0) << "no device information yet";
    proxy.deviceInfo.valid = true;
    EXPECT_EQ(proxy.GetSensorFactor(1), 3.0);
    EXPECT_EQ(proxy.GetSensorFactor(0), 2.0) << "a channel gain of 0 is not used";
    EXPECT_EQ(proxy.GetSensorFactor(3), 2.0);
}

TEST(CameraProxyDirectNoCamera, AnswersAsWithoutCamera)
{
    // Without a camera each call still has to give an answer. Some of them differ from the base
    // class: the block size is 0x10000 instead of 0x100000, the body firmware gives 134 instead of
    // -1, and the firmware gives -1 instead of -2.
    CCameraProxyDirect proxy(nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(proxy.MaxBlockSize(), 0x10000u);
    EXPECT_EQ(proxy.GetBatteryState(), 0);
    EXPECT_EQ(proxy.TakePictureFromCamera(0, 0), -1);
    EXPECT_EQ(proxy.GetRealBodyType(), 99);
    EXPECT_EQ(proxy.GetFocusMode(), 255);
    EXPECT_EQ(proxy.GetExposureMode(), 255);
    EXPECT_TRUE(proxy.GetLiveVideo());
    EXPECT_EQ(proxy.UpdateDeviceInfo(), kVarERROR);
    EXPECT_EQ(proxy.UpdateBodyFirmware(nullptr, CFileSpec(), nullptr, 0), 134);
    EXPECT_EQ(proxy.UpdateFirmware(nullptr, {}, 0), -1);
    EXPECT_EQ(proxy.Write3F(nullptr, 0), kVarFalse);
    EXPECT_EQ(proxy.CopyCameraFile(CFileSpec(), 0, nullptr, 0), static_cast<ResultCode>(-4));
    EXPECT_EQ(proxy.PollCamera(), 0);
    uint8_t buffer[4];
    uint32_t size = 4;
    EXPECT_EQ(proxy.ReadFile(9, buffer, size, 0), -1);
    std::unique_ptr<CCameraTransfer> transfer = proxy.CreateTransfer(false);
    ASSERT_NE(transfer->engine, nullptr) << "the older-back transfer";
    // This -1 comes from a transfer that has an engine. The transfer built by hand in the next
    // check has none and answers -4, so the two codes tell the cases apart.
    EXPECT_EQ(transfer->TransferImage(nullptr, nullptr, nullptr, nullptr), -1) << "nothing to import";
    EXPECT_EQ(CCameraTransferDirect(nullptr).TransferImage(nullptr, nullptr, nullptr, nullptr), -4)
        << "no transfer engine";
}

// Holds a proxy over a scripted device. The proxy owns the camera, and the raw camera pointer
// stays valid until TearDown resets the proxy. SetUp leaves the device unplugged: a test calls
// Plug for a connected camera, or BringToReady for one that has also been polled until it can be
// controlled.
class CameraProxyTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // Set before the camera and the proxy are made and held by the fixture, so the setting is
        // in force for as long as they exist.
        keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{{"nocf", 1}});
        device->AddInt("Running", 1);
        lgtest::AddBackIdentity(*device);
        auto owned = std::make_unique<CTestCamera>();
        camera = owned.get();
        camera->SetTaskManager(&tasks);
        proxy = std::make_unique<CCameraProxyDirect>(std::move(owned), nullptr, nullptr, 1);
    }
    void TearDown() override
    {
        // The device is disconnected while the camera still exists, since resetting the proxy
        // destroys the camera. A test that disconnects by itself clears connected, so that it is
        // not done twice.
        if (connected)
            Disconnect(*camera, *device);
        proxy.reset();
    }
    void Plug()
    {
        Connect(*camera, *device);
        connected = true;
    }
    /// Connected and polled until the camera is ready for control.
    void BringToReady()
    {
        Plug();
        std::vector<int> events;
        // Each poll returns one event: 0, then 2, then 19, after which cameraReady is set. The
        // order is checked as well as the end state. A failed ASSERT leaves this helper, not the
        // test that called it.
        for (int i = 0; i < 3; ++i)
            events.push_back(proxy->PollCamera());
        ASSERT_EQ(events, (std::vector<int>{0, 2, 19}));
        ASSERT_TRUE(proxy->cameraReady);
    }
    // Counts over the device's whole action log, which grows during a test, so callers compare the
    // number before a call with the number after it.
    size_t PictureActions()
    {
        size_t count = 0;
        for (const auto& action : device->Actions())
            count += action.action == kTakePictureAction ? 1 : 0;
        return count;
    }

    // The camera memory stays the empty base: no test here needs the raw buffer planes.
    CTaskManagerMac tasks;
    std::unique_ptr<lgtest::ScopedKeys> keys;
    std::unique_ptr<CTestPixelReadDevice> device = lgtest::MakeDevice();
    // Not owned: points at the camera inside the proxy.
    CTestCamera* camera = nullptr;
    std::unique_ptr<CCameraProxyDirect> proxy;
    bool connected = false;
};

TEST_F(CameraProxyTest, PollsKeepTheCachedRecords)
{
    BringToReady();
    EXPECT_TRUE(proxy->deviceInfo.valid);
    EXPECT_EQ(proxy->deviceInfo.sensorType, 6);
    EXPECT_EQ(proxy->deviceInfo.backType, 41u);
    // Both low bits have to be set; the higher ones are not looked at.
    EXPECT_EQ(camera->fInitLevel & 0x03u, 0x03u) << "event 2 ran the back stage";
    // Set by hand before the disconnection. The poll that reports event 6 resets the cached
    // records, and this setting has to come through while the device information does not.
    proxy->userSetting.useCameraGains = true;
    Disconnect(*camera, *device);
    connected = false;
    EXPECT_EQ(proxy->PollCamera(), 6);
    EXPECT_FALSE(proxy->cameraReady);
    EXPECT_FALSE(proxy->deviceInfo.valid);
    EXPECT_TRUE(proxy->userSetting.useCameraGains) << "kept over the reset";
    EXPECT_EQ(proxy->TakePictureFromCamera(0, 0), -1);
}

// While the tether flag is set the camera starts with zero gains (its own), also after a
// disconnection; the progress object attached through the proxy is the camera's.
TEST_F(CameraProxyTest, TheTetherFlagAndTheProgressReachTheCamera)
{
    CProgressBackground progress(nullptr);
    proxy->SetProgress(&progress);
    EXPECT_EQ(camera->fProgress, &progress);
    CCameraProxyDirect(nullptr, nullptr, nullptr, 1).SetProgress(&progress);  // no camera: nothing

    proxy->SetRoduduFlag(true);
    // Non-zero on purpose and written after the flag was set, so the zeros checked below come from
    // bringing the camera up and not from SetRoduduFlag itself.
    std::fill(std::begin(proxy->initPreferences.cameraGains), std::end(proxy->initPreferences.cameraGains), 1.5);
    BringToReady();
    EXPECT_TRUE(proxy->GetUseCameraGains());
    for (double gain : proxy->initPreferences.cameraGains)
        EXPECT_EQ(gain, 0.0);
    Disconnect(*camera, *device);
    connected = false;
    EXPECT_EQ(proxy->PollCamera(), 6);
    EXPECT_TRUE(proxy->GetUseCameraGains()) << "the flag survives the reset";
}

TEST_F(CameraProxyTest, TakePicture)
{
    struct sCase {
        const char* name;
        uint32_t type;
        // A fraction in one word, the upper 16 bits over the lower 16: 1 << 16 | 125 is 1/125 and
        // 2 << 16 | 1 is 2/1. The shift binds tighter than the bar, so no brackets are needed.
        uint32_t shutter;
        ResultCode device;
        int32_t result;
        const char* option;  // null: nothing sent
    };
    // Types 4 and 6 are turned down with -8 before anything is sent. Type 1 picks its option by
    // the shutter value, Auto4B at 2/1 and Auto4 at 1/125. The last four cases do send the action
    // and translate the device's answer: a bad argument and an unsupported action both become -8,
    // busy becomes 2 and failed becomes -2.
    const sCase cases[] = {
        {"Single", 0, 1 << 16 | 125, kVarOK, 0, ""},
        {"Black", 4, 1 << 16 | 125, kVarOK, -8, nullptr},
        {"PreShot", 6, 1 << 16 | 125, kVarOK, -8, nullptr},
        {"FourShotLong", 1, 2 << 16 | 1, kVarOK, 0, "Auto4B"},
        {"FourShotShort", 1, 1 << 16 | 125, kVarOK, 0, "Auto4"},
        {"SixShot", 7, 1 << 16 | 125, kVarOK, 0, "Auto6"},
        {"BadType", 0, 1 << 16 | 125, kDeviceInvalidArgument, -8, ""},
        {"NotSupported", 0, 1 << 16 | 125, kDeviceNotSupported, -8, ""},
        {"Busy", 0, 1 << 16 | 125, kDeviceBusy, 2, ""},
        {"Failed", 0, 1 << 16 | 125, kDeviceFailed, -2, ""},
    };
    BringToReady();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        camera->SetCameraShutterValue(c.shutter, "test");
        device->actionResult = c.device;
        const size_t before = PictureActions();
        EXPECT_EQ(proxy->TakePictureFromCamera(c.type, 0), c.result);
        if (!c.option) {
            EXPECT_EQ(PictureActions(), before) << "nothing sent";
            continue;
        }
        // Asserted and not just expected: with exactly one new picture action in the log, the next
        // line can take the option from the last entry.
        ASSERT_EQ(PictureActions(), before + 1) << "one action";
        EXPECT_EQ(device->Actions().back().option, c.option);
    }
}

TEST_F(CameraProxyTest, BatteryLevels)
{
    BringToReady();
    // 80 and 255 pass through. The other two give 0 rather than a value cut to one byte, which
    // would be 44 for 300 and 251 for -5.
    for (const auto& [reported, level] : std::vector<std::pair<int32_t, int>>{{80, 80}, {255, 255}, {300, 0}, {-5, 0}}) {
        device->SetValue("Battery", MakeIntParameter(reported));
        EXPECT_EQ(proxy->GetBatteryState(), level) << reported;
    }
    // The device's table is keyed by the full parameter name, so the short name has to be expanded
    // before erasing.
    device->values.erase(FullParameterName("Battery"));
    EXPECT_EQ(proxy->GetBatteryState(), 0) << "unreadable";
}

TEST_F(CameraProxyTest, DeviceInformationFallsBackOnTheBackType)
{
    struct sCase {
        const char* name;
        bool unit;
        bool back;
        bool valid;
        int32_t unitType;
    };
    // SensorUnitType wins with 17 although the back type 41 is there too; when it is missing, 41
    // is used. With neither, the information is invalid and both strings stay empty although the
    // device reports them.
    const sCase cases[] = {
        {"SensorUnitType", true, true, true, 17},
        {"BackType", false, true, true, 41},
        {"Neither", false, false, false, 0},
    };
    Plug();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are removed first, so each case starts from a device with neither and adds its own.
        device->values.erase(FullParameterName("SensorUnitType"));
        device->values.erase(FullParameterName("BackType"));
        if (c.unit)
            device->SetValue("SensorUnitType", MakeIntParameter(17));
        if (c.back)
            device->SetValue("BackType", MakeIntParameter(41));
        sCameraParameter text;
        text.SetString("HX-100");
        device->SetValue("SensorUnitString", text);
        text.SetString("XK000123");
        device->SetValue("SerialString", text);
        // Cleared so that values left from the previous case cannot satisfy the checks.
        proxy->deviceInfo = {};
        const ResultCode result = proxy->UpdateDeviceInfo();
        EXPECT_EQ(result == kVarOK, c.valid);
        EXPECT_EQ(proxy->deviceInfo.valid, c.valid);
        EXPECT_EQ(proxy->deviceInfo.sensorUnitType, c.unitType);
        EXPECT_EQ(proxy->deviceInfo.sensorUnitString, c.valid ? "HX-100" : "");
        EXPECT_EQ(proxy->deviceInfo.serialString, c.valid ? "XK000123" : "");
        if (c.valid) {
            EXPECT_EQ(proxy->deviceInfo.protocol, 3);
        }
    }
}

TEST_F(CameraProxyTest, ReadFileKeepsItsOwnOffset)
{
    std::vector<uint8_t> file(16);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i);
    // The key holds the flags in its upper 32 bits and the number 5 in the lower ones. This entry
    // and the next differ in the flags alone and hold opposite contents, so the first byte read
    // tells which one was reached: 0 or 15.
    device->data[uint64_t(0x80000000u) << 32 | 5] = file;  // kinds 8 and 9 set bit 31 of the flags
    device->data[5] = std::vector<uint8_t>(file.rbegin(), file.rend());
    Plug();
    uint8_t buffer[4] = {};
    uint32_t size = 4;
    EXPECT_EQ(proxy->ReadFile(9, buffer, size, 0), 0);
    EXPECT_EQ(buffer[0], 0);
    // The arguments are the same as before, so the position comes from the proxy and not from the
    // caller. Two reads of 4 bytes leave the offset at 8.
    EXPECT_EQ(proxy->ReadFile(9, buffer, size, 0), 0);
    EXPECT_EQ(buffer[0], 4) << "the second read continues where the first ended";
    EXPECT_EQ(proxy->GetReadOffset(), 8u);

    CCameraProxyDirect other(nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(other.GetReadOffset(), 0u) << "each proxy has its own offset";

    // Had the offset of 8 carried over from kind 9, the reversed file would give 7 here and not
    // 15.
    EXPECT_EQ(proxy->ReadFile(7, buffer, size, 0), 0);
    EXPECT_EQ(buffer[0], 15) << "kind 7 restarts at 0";
    device->dataResults[5] = kDeviceFailed;
    EXPECT_EQ(proxy->ReadFile(7, buffer, size, 0), -2);
}

TEST_F(CameraProxyTest, RefusedGuardReachesNothing)
{
    // A camera without its device mutex gives no device to any use.
    auto owned = std::make_unique<CTestCamera>();
    // Taken before ownership moves into the proxy; the reference is good for as long as unguarded
    // lives.
    CTestCamera& bare = *owned;
    CCameraProxyDirect unguarded(std::move(owned), nullptr, nullptr, 1);
    Connect(bare, *device);
    // A battery that reads 80 and cameraReady set by hand take away the other reasons for a
    // refusal, so the 0 below is due to the guard.
    device->SetValue("Battery", MakeIntParameter(80));
    unguarded.cameraReady = true;
    EXPECT_EQ(unguarded.GetBatteryState(), 0);
    EXPECT_EQ(unguarded.TakePictureFromCamera(0, 0), -1);
    EXPECT_EQ(unguarded.MaxBlockSize(), 0x10000u);
    uint8_t buffer[4];
    uint32_t size = 4;
    EXPECT_EQ(unguarded.ReadFile(9, buffer, size, 0), -1);
    EXPECT_EQ(unguarded.UpdateDeviceInfo(), kVarERROR);
    EXPECT_EQ(unguarded.UpdateFirmware(nullptr, BuildFirmwareImage(2, 19, {{19, 2}}, {1, 2, 3}), 0), -1);
    // The return codes alone would not show a request that was sent and then reported as refused,
    // so the device's logs must be empty too.
    EXPECT_EQ(PictureActions(), 0u);
    EXPECT_TRUE(device->DataWrites().empty());
    // TearDown looks after the fixture's own camera. This one has to be disconnected here, while
    // unguarded still holds it.
    Disconnect(bare, *device);
}

TEST_F(CameraProxyTest, FirmwareUpdatesReachTheCameraOnlyWhenReady)
{
    // The firmware update puts a question to the user, which needs a message factory.
    CreateMessageFactory();
    const std::vector<uint8_t> image = BuildFirmwareImage(2, 19, {{19, 2}}, {1, 2, 3});
    // The camera exists but is not ready yet, and the codes are the same as for a proxy with no
    // camera at all: -1 here and 134 for the body.
    EXPECT_EQ(proxy->UpdateFirmware(nullptr, image, 0), -1);
    EXPECT_EQ(proxy->UpdateBodyFirmware(nullptr, CFileSpec(), nullptr, 0), 134);
    BringToReady();
    // Getting ready must write nothing, otherwise the single write counted below could not be put
    // down to the update.
    EXPECT_TRUE(device->DataWrites().empty());
    // The camera holds the image: the plain write is all that is sent (the headless
    // presenter answers the question with its first button).
    EXPECT_EQ(proxy->UpdateFirmware(nullptr, image, 0), 0);
    ASSERT_EQ(device->DataWrites().size(), 1u);
    EXPECT_EQ(device->DataWrites()[0].location, MakeLocation(kFirmwareCameraData, 0));
    EXPECT_EQ(device->DataWrites()[0].bytes, image);
    // A file that is not there is read as nothing and sends nothing.
    EXPECT_EQ(proxy->UpdateBodyFirmware(nullptr, CFileSpec("/nonexistent/body.qmtf", CFileSpec::kReadOnly), nullptr, 0),
              0x80);
    // Still the one write of the firmware image from above.
    EXPECT_EQ(device->DataWrites().size(), 1u);
}

TEST_F(CameraProxyTest, ConfigurationAndBlockSize)
{
    device->AddInt("MaxBlockSize", 0x40000);
    Plug();
    // The device's own figure is returned as it stands; 0x10000 is the answer when no device can
    // be asked.
    EXPECT_EQ(proxy->MaxBlockSize(), 0x40000u);
    const uint8_t bytes[3] = {1, 2, 3};
    // The 3 is the number of bytes. The 2 reappears behind the name in the write that the device
    // logged.
    EXPECT_TRUE(proxy->WriteConfiguration(bytes, 3, 2));
    const std::vector<std::string> writes = device->Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "Device:Configuration,2");
}

}  // namespace

namespace {

/// An engine that records what the transfer handed it.
class CRecordingEngine : public ICameraTransferEngine {
public:
    // Keeps a bare pointer, so the variable given must outlive the engine.
    explicit CRecordingEngine(int32_t* option) : option_(option) {}
    bool TransferPreview(const sPreviewRequest&) override { return true; }
    bool ReadPreviewFromBuffer(const sCameraPreviewRecord*) override { return true; }
    int32_t TransferImage(CRawImageFile*, CRawImageFile*, CProgress*, const sTransferOptions*,
                          int32_t transferOption) override
    {
        *option_ = transferOption;
        // Differs from the -1 and -4 that a transfer gives without this engine, so a 0 shows that
        // the call arrived here.
        return 0;
    }
    void NotifyWriter(int32_t, int32_t) override {}
    int32_t TransferCameraData(CStream*, CRawImageFile*, CProgress*) override { return 0; }

private:
    int32_t* option_;
};

TEST(CameraTransferDirect, ForwardsToTheRegisteredEngine)
{
    int32_t seen = -1;
    // The factory is shared by the whole process and holds a reference to a local. It is taken
    // away again as soon as the transfer has its engine, which keeps it from reaching later tests.
    SetCameraTransferEngineFactory([&](CCameraProxy&) { return std::make_unique<CRecordingEngine>(&seen); });
    CCameraProxyDirect proxy(nullptr, nullptr, nullptr, 1);
    std::unique_ptr<CCameraTransfer> transfer = proxy.CreateTransfer(false);
    SetCameraTransferEngineFactory(nullptr);
    ASSERT_NE(transfer->engine, nullptr);
    transfer->transferOption = 3;
    EXPECT_EQ(transfer->TransferImage(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(seen, 3) << "the transfer's option goes to the engine first";
    EXPECT_TRUE(transfer->TransferPreview({}));
    EXPECT_EQ(transfer->TransferCameraData(nullptr, nullptr, nullptr), 0);
}

TEST_F(CameraProxyTest, InitPreferencesGoBothWays)
{
    CPreferences stored;
    // Packed like the shutter values: 8 over 1 here and 1 over 60 on the next line.
    proxy->initPreferences.apertureValue = 8 << 16 | 1;
    proxy->initPreferences.shutterValue = 1 << 16 | 60;
    proxy->initPreferences.isoValue = 400;
    proxy->initPreferences.cameraType = 120;
    proxy->initPreferences.controlCamera = true;
    // Put in so that there is a text to clear when the preferences are saved.
    stored.SetCaptureShutterText("1/60");
    proxy->SaveInitPreferences(&stored);
    EXPECT_EQ(stored.GetCaptureISO(), 400);
    EXPECT_EQ(stored.GetCameraType(), 120u);
    EXPECT_EQ(stored.GetCaptureShutterText(), "") << "the shutter text is cleared";

    // Emptied first, so the values checked after loading must have come from stored.
    proxy->initPreferences = {};
    proxy->LoadInitPreferences(&stored);
    EXPECT_EQ(proxy->initPreferences.apertureValue, 8u << 16 | 1);
    EXPECT_EQ(proxy->initPreferences.shutterValue, 1u << 16 | 60);
    EXPECT_TRUE(proxy->initPreferences.controlCamera);
    EXPECT_TRUE(proxy->GetControlCamera()) << "the record given is the proxy's from now on";
    EXPECT_EQ(camera->GetBodyType(), 120) << "the first load initialised the camera with the values";
}

TEST_F(CameraProxyTest, CameraStoresItsValuesUnlessTheBodyKeepsNone)
{
    struct sCase {
        int32_t body;
        const char* name;
        int32_t shutter;
        std::string text;
    };
    // Body 250 leaves the stored shutter alone, so both the 0 and the old text remain. Body 120
    // stores the value and its name, and there an empty name replaces the old text as well.
    const sCase cases[] = {{250, "Named", 0, "old"}, {120, "Named", 1 << 16 | 30, "Named"}, {120, "", 1 << 16 | 30, ""}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.body);
        CPreferences stored;
        stored.SetCaptureShutter(0);
        // A text that no case writes, which tells an untouched record from one whose text was
        // replaced by an empty name.
        stored.SetCaptureShutterText("old");
        camera->SetCameraTypeValue(c.body, "test");
        camera->SetCameraShutterValue(1 << 16 | 30, "test");
        camera->SetShutterName(c.name);
        camera->UpdatePreferences(&stored);
        EXPECT_EQ(stored.GetCaptureShutter(), c.shutter);
        EXPECT_EQ(stored.GetCaptureShutterText(), c.text);
    }
}

}  // namespace

namespace {

TEST_F(CameraProxyTest, DeletingTheImageOfAFileAsksTheCameraByItsPath)
{
    Plug();
    CRawImageFile file(CFileSpec("/CARD1/DCIM/B0000012.3FR", CFileSpec::kReadOnly), true);
    proxy->DeleteImageOfFile(&file, false);
    // The whole log is searched, since plugging in may have sent other actions; the delete must
    // occur exactly once.
    size_t deletes = 0;
    for (const auto& action : device->Actions()) {
        if (action.action == kDeleteAction) {
            ++deletes;
            EXPECT_EQ(action.option, "/CARD1/DCIM/B0000012.3FR");
        }
    }
    EXPECT_EQ(deletes, 1u);
    // The size of the complete log, so an action of another kind would be noticed as well as a
    // second delete.
    const size_t sent = device->Actions().size();
    proxy->DeleteImageOfFile(nullptr, false);
    EXPECT_EQ(device->Actions().size(), sent) << "no file, nothing sent";
}

}  // namespace

namespace {

TEST_F(CameraProxyTest, CaptureReadiness)
{
    EXPECT_FALSE(proxy->IsCaptureReady(true)) << "not ready for control yet";
    EXPECT_FALSE(proxy->CanStartCapture(true, 0));
    BringToReady();
    struct sCase {
        const char* name;
        bool liveVideoFlag;
        ResultCode canTakePicture;
        bool readyFetching, readyRemote, startRemote;
    };
    // The four cases are the full table of the live video flag against the device's answer.
    // Readiness with true depends on the flag alone. The other two results are true while the flag
    // is off and follow the device's answer while it is on.
    const sCase cases[] = {
        {"Idle", false, kVarOK, true, true, true},
        {"LiveVideoFlag", true, kVarOK, false, true, true},
        {"LiveVideoFlagNoRemote", true, kDeviceNotSupported, false, false, false},
        {"NoRemote", false, kDeviceNotSupported, true, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Switched off first, so that the flag does not carry over from the case before.
        camera->SetLiveVideo(false);
        if (c.liveVideoFlag) {
            ASSERT_TRUE(camera->SetLiveVideo(true));
        }
        device->canDo[kTakePictureAction] = c.canTakePicture;
        EXPECT_EQ(proxy->IsCaptureReady(true), c.readyFetching);
        EXPECT_EQ(proxy->IsCaptureReady(false), c.readyRemote);
        EXPECT_EQ(proxy->CanStartCapture(true, 0), c.startRemote);
    }
    camera->SetLiveVideo(false);
}

}  // namespace

namespace {

/// A camera image that records what the proxy asked of it.
class CRecordingImage : public ICameraImage {
public:
    // Kept outside the image, which belongs to the proxy, so that the test can read it directly.
    // It must outlive the image.
    struct sLog {
        CTaskManager* taskManager = nullptr;
        int clears = 0;
        int setups = 0;
    };
    explicit CRecordingImage(sLog* log) : log_(log) {}
    // Answers from what SetTaskManager stored, so the image reports none until it has been given
    // one.
    bool HasTaskManager() const override { return log_->taskManager != nullptr; }
    void SetTaskManager(CTaskManager* taskManager) override { log_->taskManager = taskManager; }
    bool HasCalibrationData() const override { return false; }
    void SetCalibrationData(std::vector<uint8_t>) override {}
    void ClearCalibrationData() override { ++log_->clears; }
    // Returns the running number of the call, so the result shows how often the image has been set
    // up.
    int32_t Setup(int32_t, int32_t, int32_t, int32_t) override { return ++log_->setups; }
    bool HasRawBuffer() const override { return false; }
    void ShowPreview(const sShowPreviewData&) override {}

private:
    sLog* log_;
};

TEST_F(CameraProxyTest, TheRegisteredCameraImageFollowsThePolls)
{
    lgtest::CStandIns standIns;  // the camera lays its raw buffer out: its sensor is set up
    CRecordingImage::sLog log;
    // In place just while withImage is built; the fixture's own proxy was made earlier, in SetUp,
    // and so has no image. log is declared before withImage and therefore outlives the image that
    // writes to it.
    SetCameraImageFactory([&](CCamera*) { return std::make_unique<CRecordingImage>(&log); });
    auto owned = std::make_unique<CTestCamera>();
    CTestCamera& own = *owned;
    own.SetTaskManager(&tasks);
    CCameraProxyDirect withImage(std::move(owned), nullptr, nullptr, 1);
    SetCameraImageFactory(nullptr);
    ASSERT_NE(withImage.cameraImage, nullptr);
    EXPECT_EQ(proxy->cameraImage, nullptr) << "made without a factory: no camera image";

    Connect(own, *device);
    EXPECT_EQ(withImage.PollCamera(), 0);
    EXPECT_EQ(log.taskManager, &tasks) << "the camera's task manager";
    EXPECT_EQ(withImage.PollCamera(), 2);
    // Since Setup numbers its calls, the 1 also says that the two polls had not set the image up
    // already.
    EXPECT_EQ(withImage.SetupCameraImage(), 1) << "sized for the sensor once the device is known";
    Disconnect(own, *device);
    EXPECT_EQ(withImage.PollCamera(), 6);
    EXPECT_EQ(log.clears, 1) << "the camera's calibration goes with the camera";
}

}  // namespace

namespace {

// A calibration block of the given version with a readout area from (4, 2) down to line 58,
// the image area at (6, 2), the given split row, and four bad columns: two above the split,
// one below it and one past the readout bottom.
std::vector<uint8_t> DefectBlock(uint16_t version, uint16_t split)
{
    lgtest::CalibrationBlockBuilder b(version, 48, 60);
    // Fields at fixed byte offsets: 48 and 50 hold the left and top of the readout area, 54 its
    // bottom, 58 and 60 the corner of the image area and 254 the split row. The word list added
    // next starts with the entry count, 4, followed by four words for each entry.
    b.Set16(48, 4).Set16(50, 2).Set16(52, 46).Set16(54, 58).Set16(58, 6).Set16(60, 2).Set16(254, split);
    // Entries: column, kind, first line, value.
    b.AddWords(108, {4, 12, 4, 5, 100, 3, 1, 1, 7, 20, 7, 40, 200, 30, 4, 70, 300});
    return b.Bytes();
}

} // namespace

TEST_F(CameraProxyTest, CalibrationDefectsComeFromTheCamerasCalibration)
{
    EXPECT_TRUE(proxy->GetCalibrationDefects().empty()) << "no calibration";
    // Puts a calibration builder in place for the whole process; the last line of the test takes
    // it away again.
    CameraControl::RegisterCalibrationEngine();
    struct sCase {
        const char* name;
        uint16_t version;
        // The split counts from version 30 on and when it is not 0: row 30 becomes 30 - 2 = 28 as
        // the end row. Otherwise the end is 58 - 2 = 56. The last entry starts at 70 - 2 = 68,
        // which is cut to 56 with a split and stays 68 without one.
        uint16_t split;
        std::vector<sCalibrationDefect> expected;
    };
    // Left 4, top 2, bottom 58: with the split at 30 every defect ends at row 28; those
    // below it start no lower than the bottom (56). Without a split they end at the bottom.
    const sCase cases[] = {
        {"split halves", 30, 30, {{8, 28, 3, 100}, {-1, 28, 0, 7}, {16, 28, 38, 200}, {26, 28, 56, 300}}},
        {"split row 0", 30, 0, {{8, 56, 3, 100}, {-1, 56, 0, 7}, {16, 56, 38, 200}, {26, 56, 68, 300}}},
        {"before version 30", 29, 30, {{8, 56, 3, 100}, {-1, 56, 0, 7}, {16, 56, 38, 200}, {26, 56, 68, 300}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = DefectBlock(c.version, c.split);
        // The stream works on the memory of bytes, which therefore has to stay alive and unchanged
        // until the data are read. Swapping must be turned off before that, as it would alter the
        // 16-bit values.
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(false);
        // A new calibration for each case, so nothing is carried over from the previous block.
        camera->fCalibration = std::make_unique<sCameraCalibration>();
        camera->fCalibration->SetDNGConversionData(stream, true);
        // Asserted ahead of the comparison, so that a block that did not load is told apart from
        // one that gave wrong defects.
        ASSERT_NE(camera->fCalibration->calibration, nullptr);
        ASSERT_NE(camera->fCalibration->calibration->GetHeaderConst(), nullptr);
        EXPECT_EQ(proxy->GetCalibrationDefects(), c.expected);
    }

    // A calibration without a usable header gives none.
    std::vector<uint8_t> old = DefectBlock(5, 30);
    CStreamDirectMemory stream(old.data(), old.size());
    stream.SetSwap(false);
    camera->fCalibration = std::make_unique<sCameraCalibration>();
    camera->fCalibration->SetDNGConversionData(stream, true);
    // At version 5 the block gives the same empty list as a camera with no calibration at all.
    EXPECT_TRUE(proxy->GetCalibrationDefects().empty());
    // The calibration goes before the builder is removed, which leaves the camera as the test
    // found it.
    camera->fCalibration.reset();
    SetCalibrationBuilder(nullptr);
}
