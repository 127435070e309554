// The camera object over a scripted reading device: binding and the connect trace, the
// parameter lists, the parameter callbacks and the values they record, the typed reads and
// writes, the calibration load, the capture policy, the raw buffer and the progress.
#include "camera/control/Camera.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "camera/device/CameraActions.h"
#include "camera/device/UsbInterface.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/RecordServices.h"
#include "CameraFixture.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace CameraDevice;
using lgtest::CameraFixture;
using lgtest::CStandIns;
using lgtest::CTestCamera;
using lgtest::CTestPixelReadDevice;
using lgtest::LogContains;
using lgtest::MakeDevice;

// A denominator of 0 is valid input here, because some shutter codes are written that way: 3/0 is
// the word 0x00030000.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Builds a value with exactly one fraction, the form in which the callbacks below receive
// apertures, shutters and focal lengths.
sCameraParameter Rational(uint32_t numerator, uint32_t denominator)
{
    sCameraParameter value;
    value.type = kParameterRational;
    value.values = {Packed(numerator, denominator)};
    return value;
}

// Entries go through uint32_t, so a negative number would be stored as its 32-bit pattern.
sCameraParameterRange IntList(std::vector<int32_t> values)
{
    sCameraParameterRange range;
    range.type = kParameterInt;
    range.isList = 1;
    for (int32_t v : values)
        range.values.push_back(static_cast<uint32_t>(v));
    return range;
}

// Stores the bit pattern of each double. That is why 0.5 can show up as 3fe0000000000000 in the
// range texts further down.
sCameraParameterRange DoubleList(std::vector<double> values)
{
    sCameraParameterRange range;
    range.type = kParameterDouble;
    range.isList = 1;
    for (double v : values)
        range.values.push_back(std::bit_cast<uint64_t>(v));
    return range;
}

/// A 'GAIN' block of the given length with its version byte.
std::vector<uint8_t> GainBlock(size_t length)
{
    // The length must be at least 4 for the tag to fit. Everything after the tag is 0x11,
    // including bytes 4 to 7, so a length written there later is easy to tell from the filling.
    std::vector<uint8_t> block(length, 0x11);
    std::memcpy(block.data(), "GAIN", 4);
    return block;
}

/// A calibration engine that accepts every block and keeps its head.
class CTestCalibration : public CameraControl::CQubrixQFCalibration {
public:
    CTestCalibration() = default;
    explicit CTestCalibration(CStream& stream)
    {
        // Goes back to the start of the stream, as the caller may already have read from it, and
        // copies the first 512 bytes. The header is a copy, so it does not depend on the stream
        // afterwards.
        header.resize(512);
        stream.SetPosition(0);
        stream.ReadBytes(header.data(), header.size());
    }
    const uint8_t* GetHeaderConst() const override { return header.data(); }
    uint32_t GetReadinessFlags() const override { return 7; }
    std::vector<uint8_t> header;
};

class CameraTest : public CameraFixture {};

// A live video that is running from the start and only notes what it is told. Tests hand its
// ownership to the camera and keep a plain pointer, through which they read running and aperture.
class CTestLiveVideo : public CVideoCameraInterface {
public:
    bool IsRunning() override { return running; }
    bool IsBusy() override { return false; }
    void Stop() override { running = false; }
    void SetCalibration(sCameraCalibration*) override {}
    void SetAperture(uint32_t value) override { aperture = value; }
    double GetIso() override { return 400; }
    void SetIso(int, double value) override { iso = value; }
    void ReinitFrameGeometry(CRawImageBuffer*) override {}
    int32_t GetSensorType() override { return 6; }
    int32_t GetProtocol() override { return 0; }
    bool running = true;
    uint32_t aperture = 0;
    double iso = 0;
};

// ---- Binding, the connect trace and the trace limit -------------------------------------

TEST_F(CameraTest, ConnectTraceByLinkRevisionAndSpeed)
{
    struct Case {
        int32_t speed, revision, reduced, unit;
        const char* expected;
    };
    // A known speed is printed first, with "(reduced)" only beside it: the rows for 100 and 300
    // have the reduced flag set and show neither. Revisions 4, 6 and 7 become revC, revD and revE,
    // 0x200 and 0x300 become USB versions, an unknown 9 is printed as rev9 and -1 is left out. The
    // SU number always closes the text.
    const Case cases[] = {
        {5000, 0x300, 0, 52, " 5Gb/s USB3.0.0 SU=52)"},
        {480, 0x200, 1, 0, " 480Mb/s (reduced) USB2.0.0 SU=0)"},
        {400, 4, 0, 32, " FW400 revC SU=32)"},
        {800, 6, 1, 0, " FW800 (reduced) revD SU=0)"},
        {800, 7, 0, 0, " FW800 revE SU=0)"},
        {0, 7, 0, 0, " revE SU=0)"},
        {100, -1, 1, 62, " SU=62)"},
        {300, 9, 1, 0, " rev9 SU=0)"},
    };
    for (const Case& c : cases) {
        auto device = MakeDevice();
        device->AddInt("LinkSpeed", c.speed);
        device->AddInt("LinkRevision", c.revision);
        device->AddInt("ReducedLinkSpeed", c.reduced);
        device->AddInt("SensorUnitType", c.unit);
        CTestCamera camera;
        Connect(camera, *device);
        const std::string& trace = camera.GetInitDebug();
        const size_t at = trace.find(" Connect(");
        ASSERT_NE(at, std::string::npos) << c.expected;
        // " Connect(" is nine characters long, so the search starts behind its own leading space
        // and finds the one after the first word in the parentheses. That word is not compared,
        // only what follows it.
        const size_t paren = trace.find(' ', at + 9);
        EXPECT_EQ(trace.substr(paren), c.expected) << "revision " << c.revision << " speed " << c.speed;
        EXPECT_EQ(camera.GetDevice(), device.get());
        EXPECT_TRUE(device->connected);
        EXPECT_EQ(camera.GetEventFlags(), CCamera::kConnectEvents);
    }
}

TEST_F(CameraTest, InitDebugIsLoggedAndRestartedBeforeItWouldReach250)
{
    CTestCamera camera;
    const std::string first(240, 'a');
    camera.AppendInitDebug(first);
    // 240 + 9 = 249 characters stay in one piece. One more would make 250, so the old text goes to
    // the log and the new piece starts the trace again on its own.
    camera.AppendInitDebug(std::string(9, 'b'));  // 249: still fits
    EXPECT_EQ(camera.GetInitDebug().size(), 249u);
    camera.AppendInitDebug("c");  // 250 would be reached
    EXPECT_EQ(camera.GetInitDebug(), "c");
    EXPECT_TRUE(LogContains("CCamera fInitDebug " + first + std::string(9, 'b')));
}

TEST_F(CameraTest, ReservedConnectInstallsCallbacksButListsNothing)
{
    auto device = MakeDevice();
    device->AddInt("LinkSpeed", 400);
    CTestCamera camera;
    // Live video has to reserve the device before Connect, because the parameter lists and the
    // connect trace are made during Connect and are skipped for a reserved device.
    ASSERT_TRUE(camera.SetLiveVideo(true));
    EXPECT_FALSE(camera.SetLiveVideo(true)) << "a second reservation is refused while the first holds";
    Connect(camera, *device);
    EXPECT_TRUE(camera.IsDeviceReserved());
    EXPECT_TRUE(camera.GetReadableParameters().empty()) << "no DeviceCapabilities";
    EXPECT_EQ(camera.GetInitDebug().find("Connect("), std::string::npos);
    // The callbacks are in place: a body type change reaches the camera.
    ASSERT_TRUE(device->EmitChanged("Device:BodyType", MakeIntParameter(42)));
    EXPECT_EQ(camera.GetCameraType(), 42);
    // Takes all pending flags away, so that the comparison below sees only what the range change
    // sets.
    camera.TakeEventFlags(0xFFFFFFFF);
    ASSERT_TRUE(device->EmitRangeChanged("Device:Aperture"));
    EXPECT_EQ(camera.GetEventFlags(), CCamera::kParametersChanged);
}

TEST_F(CameraTest, ConnectOverABoundDeviceReleasesItFirst)
{
    auto first = MakeDevice();
    auto second = MakeDevice();
    CTestCamera camera;
    Connect(camera, *first);
    ASSERT_EQ(camera.GetDevice(), first.get());
    // There is no Disconnect in between. Both the camera and its device holder must point to the
    // second device afterwards, or one of them would go on using the first.
    Connect(camera, *second);
    EXPECT_EQ(camera.GetDevice(), second.get());
    EXPECT_EQ(camera.GetDeviceHolder()->GetCurrentDevice(), second.get());
}

class CTestUsbInterface : public CUsbInterface {
public:
    CameraDevice::CCameraDevice* GetCurrentDevice() const override { return current; }
    // Set by the test to decide which device the interface claims to hold at the moment of the
    // disconnect.
    CameraDevice::CCameraDevice* current = nullptr;
};

TEST_F(CameraTest, DisconnectKeepsTheDeviceTheUsbInterfaceStillHolds)
{
    auto device = MakeDevice();
    CTestCamera camera;
    auto usb = std::make_unique<CTestUsbInterface>();
    // Ownership moves into the camera on the next line, so this plain pointer is the only way left
    // to change current.
    CTestUsbInterface* interface = usb.get();
    camera.fUsbInterface = std::move(usb);
    Connect(camera, *device);
    // The interface now names the same device the camera is bound to. Disconnect then keeps the
    // camera's pointer and sets fDeviceKept, although the holder no longer has a current device.
    interface->current = device.get();
    Disconnect(camera, *device);
    EXPECT_TRUE(camera.fDeviceKept);
    EXPECT_EQ(camera.GetDevice(), device.get());
    EXPECT_EQ(camera.GetDeviceHolder()->GetCurrentDevice(), nullptr) << "deactivated all the same";
    EXPECT_EQ(camera.GetEventFlags(), CCamera::kDisconnectEvents);
    EXPECT_NE(camera.GetInitDebug().find(" Disconnect("), std::string::npos);

    // With the interface holding nothing, the same connect and disconnect must drop the pointer
    // and leave fDeviceKept false, so the earlier kept state may not linger.
    interface->current = nullptr;
    Connect(camera, *device);
    Disconnect(camera, *device);
    EXPECT_FALSE(camera.fDeviceKept);
    EXPECT_EQ(camera.GetDevice(), nullptr);
}

TEST_F(CameraTest, VersionAndDeviceUseWithoutMutex)
{
    auto device = MakeDevice();
    CTestCamera camera;
    EXPECT_NE(camera.GetVersionString().find(" Linux"), std::string::npos);
    Connect(camera, *device);
    EXPECT_EQ(camera.BeginDeviceUse("GetBatteryState"), nullptr) << "no mutex before the task manager";
}

TEST_F(CameraTest, ShutdownLeavesTetheredModeAndDropsTheCaptureParts)
{
    auto device = MakeDevice();
    CTestCamera camera;
    Connect(camera, *device);
    camera.fCaptureFetcher = std::make_unique<CCaptureFetcher>();
    camera.fCaptureManager = std::make_unique<CCaptureManager>();
    auto live = std::make_unique<CTestLiveVideo>();
    // Read again after Shutdown. That works because Shutdown stops the video but leaves the object
    // alive in the camera; destroying it there would leave this pointer dangling.
    CTestLiveVideo* video = live.get();
    camera.fLiveVideo = std::move(live);
    camera.Shutdown();
    EXPECT_FALSE(video->running) << "live video stopped";
    const auto actions = device->Actions();
    ASSERT_FALSE(actions.empty());
    // Leaving tethered mode has to be the last thing sent to the device: mode 0 with flag 1.
    EXPECT_EQ(actions.back().action, kSetTetheredAction);
    EXPECT_EQ(sTetherModeArgument::Mode(actions.back().bytes.data()), 0);
    EXPECT_EQ(sTetherModeArgument::Flag(actions.back().bytes.data()), 1);
    EXPECT_FALSE(camera.HasCaptureFetcher());
    EXPECT_EQ(camera.fCaptureManager, nullptr);
    EXPECT_EQ(camera.GetCameraMemory(), nullptr);
}

// ---- Parameter lists and their texts -----------------------------------------------------

TEST_F(CameraTest, ParameterListsAndNoRange)
{
    // The key must be set before Connect, since that is when the parameters are listed and their
    // ranges logged. It is removed right after, so later tests do not inherit it.
    gDebugManager->SetValue("ListCameraParameters", false, 1);
    auto device = MakeDevice();
    sCameraParameterRange fixed;
    fixed.type = kParameterInt;
    // With equal bounds there is only one possible value. Such a parameter is logged as NoRange
    // and left out of both lists, even though the device lets it be read and written.
    fixed.first = fixed.second = 7;
    device->AddParameter("Fixed", true, true, fixed);
    device->AddParameter("ReadOnly", true, false);
    device->AddParameter("WriteOnly", false, true);
    device->AddParameter("Shutter", true, true, IntList({1, 2}));
    // This name lacks the "Device:" prefix, so it must appear in neither list.
    device->listed.push_back("Other:NotADeviceName");
    CTestCamera camera;
    Connect(camera, *device);
    gDebugManager->RemoveKey("ListCameraParameters", false);

    const std::vector<std::string> readable = {"SensorType", "ReadOnly", "Shutter"};
    const std::vector<std::string> writable = {"SensorType", "WriteOnly", "Shutter"};
    EXPECT_EQ(camera.GetReadableParameters(), readable);
    EXPECT_EQ(camera.GetWritableParameters(), writable);
    EXPECT_TRUE(LogContains("Device:Fixed R/W(NoRange) MLi7,7,0"));
    // A lookup ignores everything from the comma on, so "ReadOnly,3" finds ReadOnly.
    // AddParameterAccess does the same below, where "Extra,2" is found as "Extra".
    EXPECT_TRUE(camera.IsParameterReadable("ReadOnly,3"));
    EXPECT_FALSE(camera.IsParameterReadable("Fixed"));

    // A refreshed write test follows the device.
    device->access["Device:Shutter"].canWrite = false;
    // The second argument asks the device again instead of trusting the lists made at connect. The
    // answer changes in both directions: Shutter loses its write access and ReadOnly gains it.
    EXPECT_FALSE(camera.IsParameterWritableCached("Shutter", true));
    device->access["Device:ReadOnly"].canWrite = true;
    EXPECT_TRUE(camera.IsParameterWritableCached("ReadOnly", true));
    camera.AddParameterAccess("Extra,2", true, false);
    EXPECT_TRUE(camera.IsParameterReadable("Extra"));
}

TEST_F(CameraTest, ParameterListsStopAtANonPrintableNameAndAreBounded)
{
    auto device = MakeDevice();
    device->AddInt("Before", 1);
    // The control character ends the whole listing, not only this entry: Before, added earlier, is
    // kept and After never arrives.
    device->AddInt(std::string("Bad\x01Name"), 1);
    device->AddInt("After", 1);
    CTestCamera camera;
    Connect(camera, *device);
    EXPECT_TRUE(LogContains("DeviceCapabilities(): Invalid parameter"));
    const auto& names = camera.GetReadableParameters();
    EXPECT_EQ(std::count(names.begin(), names.end(), "After"), 0) << "the listing stopped";
    EXPECT_EQ(std::count(names.begin(), names.end(), "Before"), 1);

    // 5000 names are offered and the list ends at kMaxParameterNames, so the device cannot decide
    // how much the camera stores.
    auto huge = MakeDevice();
    for (int i = 0; i < 5000; ++i)
        huge->AddInt(std::string("P").append(std::to_string(i)), i);
    CTestCamera second;
    Connect(second, *huge);
    EXPECT_EQ(second.GetReadableParameters().size(), CCamera::kMaxParameterNames);

    auto failing = MakeDevice();
    // When the listing call itself fails, the lists stay empty, and the result code is logged as
    // unsigned hexadecimal.
    failing->listResult = kDeviceFailed;
    CTestCamera third;
    Connect(third, *failing);
    EXPECT_TRUE(third.GetReadableParameters().empty());
    EXPECT_TRUE(LogContains("DeviceCapabilities(): ControllableParameters returned 0x80d60006"));
}

TEST_F(CameraTest, ValueAndRangeTexts)
{
    sCameraParameter empty;
    empty.type = kParameterInt;
    sCameraParameter ints;
    for (int i = 1; i <= 5; ++i)
        ints.AddInt(i);
    sCameraParameter two;
    two.AddInt(-3);
    two.AddInt(4);
    sCameraParameter text;
    text.SetString("Hello");
    sCameraParameter longText;
    longText.SetString(std::string(40, 'x') + "z");
    sCameraParameter unprintable;
    unprintable.SetString(std::string("a\x01", 2));
    const uint8_t bytes[12] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF};
    const sCameraParameter byteValue(bytes, sizeof bytes);
    struct Case {
        sCameraParameter value;
        std::string expected;
    };
    // One value stands alone and a few are put in brackets. Longer ones start with the count and
    // keep only the head and the last element: five integers show 1, 2 and 5, twelve bytes show
    // the first nine and the last, and 41 characters show 29 and the final z. Text with an
    // unprintable character is written as numbers.
    const Case cases[] = {
        {empty, "(I)Empty"},
        {MakeIntParameter(7), "(I)7"},
        {Rational(1, 125), "(R)1/125"},
        {MakeDoubleParameter(2.5), "(F)2.5"},
        {two, "(I)[-3, 4]"},
        {ints, "(I)5[1, 2, ... ,5]"},
        {text, "(S)\"Hello\""},
        {longText, "(S)41\"" + std::string(29, 'x') + ", ... ,z\""},
        {unprintable, "(S)[97, 1]"},
        {byteValue, "(B)12[ab, 1, 2, 3, 4, 5, 6, 7, 8, ... ,ff]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCamera::FormatParameterValue(c.value), c.expected);

    // The length argument also picks the form. With 1001 the fractions are written out, and with
    // 100 the packed words appear in hexadecimal: 1/8000 is 1 << 16 | 0x1f40, printed as 11f40.
    sCameraParameterRange bounds;
    bounds.type = kParameterRational;
    bounds.first = Packed(1, 8000);
    bounds.second = Packed(30, 1);
    bounds.third = Packed(1, 3);
    EXPECT_EQ(CCamera::FormatParameterRange(bounds, 1001), "MLr1/8000,30/1,1/3");
    EXPECT_EQ(CCamera::FormatParameterRange(bounds, 100), "MLr11f40,1e0001,10003");
    EXPECT_EQ(CCamera::FormatParameterRange(IntList({1, 2, 4}), 1001), "LI3,1,2,4");
    // Whole doubles are written as plain numbers under LG. One fractional value turns the list
    // into LF, where 0.5 is given as its bit pattern and 1 is still written plainly.
    EXPECT_EQ(CCamera::FormatParameterRange(DoubleList({50, 100}), 1001), "LG2,50,100");
    EXPECT_EQ(CCamera::FormatParameterRange(DoubleList({0.5, 1}), 1001), "LF2,3fe0000000000000,1");
    // The full text would be "LI4,1,2,3,4", eleven characters. It does not fit in 8, and the
    // result is empty rather than cut off.
    EXPECT_EQ(CCamera::FormatParameterRange(IntList({1, 2, 3, 4}), 8), "") << "past the length";
    sCameraParameterRange none;
    none.type = 0;
    EXPECT_EQ(CCamera::FormatParameterRange(none, 1001), "");
    sCameraParameterRange chars;
    chars.type = kParameterString;
    chars.isList = 1;
    // A zero among the characters makes the whole text empty, and not just shorter.
    chars.values = {'a', 0};
    EXPECT_EQ(CCamera::FormatParameterRange(chars, 1001), "") << "a zero character";
    chars.values = {'a', 'b'};
    chars.secondFlag = 1;
    EXPECT_EQ(CCamera::FormatParameterRange(chars, 1001), "LS2,a,b");
}

// ---- Parameter callbacks --------------------------------------------------------------------

TEST_F(CameraTest, ParameterChangedEventFlags)
{
    struct Case {
        const char* name;
        sCameraParameter value;
        uint32_t flags;
    };
    // The last column is the exact set of flags after one callback. CurrentImages and an unknown
    // name set none, although the first of them still has an effect on the device.
    const Case cases[] = {
        {"Device:ExposureTime", MakeIntParameter(1), CCamera::kParametersChanged},
        {"Device:FocusModeParam", MakeIntParameter(1), CCamera::kParametersChanged},
        {"Device:MirroPosition", MakeIntParameter(1), CCamera::kParametersChanged},
        {"Device:SerialNumber", MakeIntParameter(1), CCamera::kSerialNumberChanged},
        {"Device:BodyType", MakeIntParameter(3), CCamera::kBodyChanged},
        {"Device:RealBodyType", MakeIntParameter(3), CCamera::kBodyChanged},
        {"Device:Battery", MakeIntParameter(3), CCamera::kBodyChanged},
        {"Device:VolumeLabel", MakeIntParameter(3), CCamera::kImageDirectoryChanged | CCamera::kMemoryCardChanged},
        {"Device:MemoryCard", MakeIntParameter(1),
         CCamera::kImageDirectoryChanged | CCamera::kMemoryCardChanged | CCamera::kMemoryCardPresent},
        {"Device:MemoryCard", MakeIntParameter(0), CCamera::kImageDirectoryChanged | CCamera::kMemoryCardChanged},
        {"Device:AutoIso", MakeIntParameter(1), CCamera::kAutoIsoChanged},
        {"Device:LensMounted", MakeIntParameter(1), CCamera::kParametersChanged},
        {"Device:CurrentImages", MakeIntParameter(4), 0},
        {"Device:NoSuchParameter", MakeIntParameter(4), 0},
    };
    auto device = MakeDevice();
    CTestCamera camera;
    Connect(camera, *device);
    for (const Case& c : cases) {
        camera.TakeEventFlags(0xFFFFFFFF);
        // The flags are emptied before each row, but the memory card rows start with the card
        // marked present. A value of 0 must therefore take that flag away, and a value of 1 must
        // leave it set.
        camera.SetEventFlags(c.name == std::string("Device:MemoryCard") ? uint32_t{CCamera::kMemoryCardPresent} : 0u);
        camera.ParameterChanged(c.name, c.value);
        EXPECT_EQ(camera.GetEventFlags(), c.flags) << c.name;
    }
    EXPECT_EQ(device->hostValue, 4) << "CurrentImages goes to the device";
    // The type is 3 because the body type rows carried that value, and none of the rows after them
    // may change it.
    EXPECT_EQ(camera.GetCameraType(), 3);
}

TEST_F(CameraTest, ShutterSpecialsApertureNamesAndUnknownNames)
{
    auto device = MakeDevice();
    CTestCamera camera;
    Connect(camera, *device);
    // A zero denominator is not refused outright: 3/0 is recorded, while 5/0 leaves the last value
    // in place.
    camera.ParameterChanged("Device:Shutter", Rational(3, 0));
    EXPECT_EQ(camera.GetShutterValue(), Packed(3, 0)) << "3/0 is a value";
    camera.ParameterChanged("Device:Shutter", Rational(5, 0));
    EXPECT_EQ(camera.GetShutterValue(), Packed(3, 0)) << "5/0 is ignored";
    camera.ParameterChanged("Device:Shutter", Rational(1, 60));
    EXPECT_EQ(camera.GetShutterValue(), Packed(1, 60));

    sCameraParameter name;
    // The name arrives in a callback of its own and stays until a numeric aperture comes in, so a
    // stale name is never shown beside a newer number.
    name.SetString("f/5.6 (lens)");
    camera.ParameterChanged("Device:ApertureName", name);
    EXPECT_EQ(camera.GetApertureName(), "f/5.6 (lens)");
    camera.ParameterChanged("Device:Aperture", Rational(56, 10));
    EXPECT_EQ(camera.GetApertureValue(), Packed(56, 10));
    EXPECT_EQ(camera.GetApertureName(), "") << "a numeric value clears the name";

    const uint32_t before = camera.GetEventFlags();
    camera.ParameterChanged("Device:Unheard", MakeIntParameter(1));
    EXPECT_EQ(camera.GetEventFlags(), before);

    // A mode change on a USB camera marks the parameters stale and clears the cache.
    camera.ParameterChanged("Device:ExposureMode", MakeIntParameter(2));
    EXPECT_TRUE(camera.fParametersStale.load());
    // Exactly one clearing since the device was made, so neither connecting nor the aperture and
    // shutter changes above cleared the cache.
    EXPECT_EQ(device->clearCacheCalls, 1);
    EXPECT_EQ(camera.fRealBodyType.load(), -1);
}


TEST_F(CameraTest, ApertureDuringLiveVideoAndDeferredFocalLength)
{
    auto device = MakeDevice();
    device->AddParameter("LiveCapabilities", true, false, IntList({2, 4}));
    CTestCamera camera;
    Connect(camera, *device);
    auto live = std::make_unique<CTestLiveVideo>();
    CTestLiveVideo* video = live.get();
    camera.fLiveVideo = std::move(live);
    // While live video runs, a new aperture goes to the video alone. The camera's own value is
    // still 0, as no aperture was recorded before.
    camera.ParameterChanged("Device:Aperture", Rational(8, 1));
    EXPECT_EQ(video->aperture, Packed(8, 1));
    EXPECT_EQ(camera.GetApertureValue(), 0u) << "live video takes it alone";

    camera.TakeEventFlags(0xFFFFFFFF);
    // During live video a focal length change is only remembered and raises no flag. The stop of
    // live video below settles it, which is why kParametersChanged then appears together with
    // kLiveVideoStopped.
    camera.ParameterChanged("Device:FocalLength", Rational(80, 1));
    EXPECT_TRUE(camera.fFocalLengthPending.load());
    EXPECT_EQ(camera.GetEventFlags(), 0u);
    camera.ParameterChanged("Device:LiveVideo", MakeIntParameter(0));
    EXPECT_FALSE(video->running);
    EXPECT_FALSE(camera.fFocalLengthPending.load());
    EXPECT_EQ(camera.GetEventFlags(), CCamera::kLiveVideoStopped | CCamera::kParametersChanged);
    EXPECT_TRUE(camera.fParametersStale.load());
}

TEST_F(CameraTest, ExposureTimeFallbackAndRationalWrites)
{
    struct Case {
        double milliseconds;
        uint32_t expected;
    };
    // Milliseconds become a packed time in seconds: 2500 is 25/10, 25000 is 25/1, and 40 turns
    // into 1/25 because 1000 / 40 = 25. A time of 0 gives no fraction, so the variable keeps its
    // starting 0xDEAD.
    const Case cases[] = {{2500, Packed(25, 10)}, {25000, Packed(25, 1)}, {40, Packed(1, 25)}, {0, 0xDEAD}};
    for (const Case& c : cases) {
        auto device = MakeDevice();
        device->AddParameter("ExposureTime", true, true);
        device->SetValue("ExposureTime", MakeDoubleParameter(c.milliseconds));
        CTestCamera camera;
        Connect(camera, *device);
        uint32_t value = 0xDEAD;
        EXPECT_FALSE(camera.ReadRationalParameter("Shutter", value)) << "a fallback still reports no Shutter";
        EXPECT_EQ(value, c.expected) << c.milliseconds;
    }
    auto device = MakeDevice();
    device->AddParameter("ExposureTime", true, true);
    CTestCamera camera;
    Connect(camera, *device);
    // The write takes the opposite way. The device has no Shutter, so 1/4 s is written to
    // ExposureTime as 250 ms, and unlike the read this counts as success.
    EXPECT_TRUE(camera.WriteRationalParameter("Shutter", Packed(1, 4)));
    double written = 0;
    ASSERT_EQ(ReadParameterDouble(*device, "Device:ExposureTime", written), kVarOK);
    EXPECT_DOUBLE_EQ(written, 250);
    EXPECT_FALSE(camera.WriteIntParameter("NotListed", 1));
}

TEST_F(CameraTest, IsoFromGainsAndBaseIso)
{
    CStandIns standIns;
    auto device = MakeDevice();
    // The 0 is there to be passed over and the rest is out of order, so the base ISO of 50 has to
    // be searched for and cannot simply be the first entry.
    device->AddParameter("Iso", true, true, DoubleList({0, 100, 50, 200}));
    CTestCamera camera;
    Connect(camera, *device);
    bool created = false;
    ASSERT_TRUE(camera.AllocateRawBuffer(40, 30, created));
    double base = 0;
    EXPECT_EQ(camera.GetBaseIso(base), kVarOK);
    EXPECT_EQ(base, 50) << "the smallest value above 0";

    EXPECT_EQ(camera.GetIso(false), 50) << "a new buffer's gains are 1: the base ISO";
    // An ISO of 0 unsets the gains of the raw buffer. GetIso then answers -1, which differs from
    // gains of 1, where it answers the base ISO.
    camera.SetISOValue("test", 0);
    EXPECT_EQ(camera.GetIso(false), -1) << "gains unset";
    camera.SetIso(200);
    EXPECT_DOUBLE_EQ(camera.GetIso(false), 200);
    double iso = 0;
    ASSERT_EQ(ReadParameterDouble(*device, "Device:Iso", iso), kVarOK);
    EXPECT_EQ(iso, 200) << "written to the camera";

    // Unequal gains go through the green gain and the reference gain.
    CRawImageBuffer* buffer = camera.GetRawImageBuffer();
    ASSERT_NE(buffer, nullptr);
    // With unequal gains only the green one counts: 2.2 * 50 / 1.1 is about 100. The expected
    // value divides by the float 1.1f, because the double 1.1 differs by more than
    // EXPECT_DOUBLE_EQ allows.
    const double gains[3] = {1, 2.2, 3};
    buffer->SetRGBiGain(gains);
    EXPECT_DOUBLE_EQ(camera.GetIso(false), 2.2 * 50 / 1.1f);
    camera.SetISOValue("test", 0);
    double out[3];
    EXPECT_FALSE(buffer->GetRGBiGain(out));

    CTestCamera unbound;
    // Without a device the call reports an error and leaves the output alone, so base still holds
    // the 50 read earlier.
    EXPECT_EQ(unbound.GetBaseIso(base), kDeviceNotConnected);
    EXPECT_EQ(base, 50);
}

// ---- Capture policy, raw correction, calibration ----------------------------------------

TEST_F(CameraTest, RawCorrectionInApplicationBySensorAndFirmware)
{
    struct Case {
        int32_t sensor, firmware;
        bool key, expected;
    };
    // Sensor types 12 and 14 are corrected in the application in these rows, while 16 and 6 are
    // not. The last row shows that the key alone is enough to turn it on for type 6.
    const Case cases[] = {{12, 343, false, true}, {14, 100, false, true}, {16, 344, false, false},
                          {6, 100, false, false}, {6, 900, true, true}};
    for (const Case& c : cases) {
        auto device = MakeDevice();
        device->SetValue("SensorType", MakeIntParameter(c.sensor));
        device->AddInt("FirmwareVersion", c.firmware);
        CTestCamera camera;
        Connect(camera, *device);
        if (c.key)
            gDebugManager->SetValue("RawCorrectInLumigrade", false, 1);
        EXPECT_EQ(camera.IsRawCorrectionInApplication(), c.expected) << c.sensor << " " << c.firmware;
        // Removed in every round, whether or not it was set, so a row without the key never sees
        // the one from the row before.
        gDebugManager->RemoveKey("RawCorrectInLumigrade", false);
    }
}

TEST_F(CameraTest, CalibrationLocationAndBufferBySensorType)
{
    struct Case {
        int32_t sensor;
        bool application;
        uint32_t size, index;
    };
    // The sizes are 5, 60, 256 and 450 MiB. Type 16 gives the same size and index with either
    // flag, and types 14 and 9 are asked with the application flag set and get index 2.
    const Case cases[] = {{6, false, 0x500000, 1},   {12, false, 0x3C00000, 1}, {14, true, 0x10000000, 2},
                          {16, false, 0x1C200000, 3}, {16, true, 0x1C200000, 3}, {9, true, 0x10000000, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(CCamera::CalibrationBufferSize(c.sensor, c.application), c.size) << c.sensor;
        EXPECT_EQ(CCamera::CalibrationLocationIndex(c.sensor, c.application), c.index) << c.sensor;
    }
}

TEST_F(CameraTest, CapturePolicyBits)
{
    struct Case {
        uint16_t modeBits;
        int32_t unit;
        bool expected;
        const char* line;
    };
    // Bit 0x08 decides before 0x02, as the row with 0x0A shows. The bits choose the logged line,
    // but the result also depends on the sensor unit: 0x02 is accepted with unit 52 and refused
    // with unit 40.
    const Case cases[] = {
        {0x08, 52, false, "(calibrated for 4 shots Only)"},
        {0x0A, 52, false, "(calibrated for 4 shots Only)"},
        {0x02, 52, true, "with temperature Correction"},
        {0x02, 40, false, "with temperature Correction"},
        {0x01, 62, true, "WITHOUT temperature Correction"},
        {0x00, 32, false, "No Pizeo calibration"},
    };
    for (const Case& c : cases) {
        auto device = MakeDevice();
        uint8_t eeprom[144] = {};
        // The mode bits are the two bytes at offset 88 of the sensor unit's EEPROM block, and the
        // rest of the block stays zero.
        std::memcpy(eeprom + 88, &c.modeBits, 2);
        device->AddParameter("SensorUnitEeprom", true, false);
        device->SetValue("SensorUnitEeprom", MakeBytesParameter(eeprom, sizeof eeprom));
        device->AddInt("SensorUnitType", c.unit);
        CTestCamera camera;
        Connect(camera, *device);
        EXPECT_EQ(camera.CheckCapturePolicy(7), c.expected) << c.modeBits << " " << c.unit;
        EXPECT_TRUE(LogContains(c.line)) << c.line;
    }
    // Without a device there are no mode bits to read, so the answer rests on the argument alone:
    // 1 and 4 are allowed, 2 and 7 are not.
    CTestCamera unbound;
    EXPECT_TRUE(unbound.CheckCapturePolicy(1));
    EXPECT_FALSE(unbound.CheckCapturePolicy(2));
    EXPECT_TRUE(unbound.CheckCapturePolicy(4));
    EXPECT_FALSE(unbound.CheckCapturePolicy(7));
    EXPECT_TRUE(LogContains("Unable to read Piezo params"));
}

TEST_F(CameraTest, CaptureTypesOfFlashSyncBodiesAndTheDeviceAnswer)
{
    auto device = MakeDevice();
    CTestCamera camera;
    Connect(camera, *device);
    camera.fStatus = 1;
    // The body type narrows the choice before anything else: type 124 accepts capture type 0 and
    // refuses 1, with the status and the other arguments unchanged.
    camera.SetCameraTypeValue(124, "test");
    EXPECT_TRUE(camera.CanDoThisCaptureType(0, true, false));
    EXPECT_FALSE(camera.CanDoThisCaptureType(1, true, false));
    camera.SetCameraTypeValue(30, "test");
    EXPECT_FALSE(camera.CanDoThisCaptureType(7, true, false)) << "not initialised";
    // The same question is asked before and after this line, and only the init level differs.
    // Capture type 7 needs bit 0x10 to be set.
    camera.fInitLevel = 0x10;
    EXPECT_TRUE(camera.CanDoThisCaptureType(7, true, false));
    device->canDo[kTakePictureAction] = kDeviceFailed;
    EXPECT_FALSE(camera.CanDoThisCaptureType(2, true, true));
    EXPECT_TRUE(LogContains("CCamera::CanDoThisCaptureType(Micro,T) Camera=30 Stat=1 (cda=F)F"));
    // Five questions to the camera led to only three to the device, so some are settled without
    // asking it. The last option, Count16, belongs to the final call, which the device refused.
    ASSERT_EQ(device->askedOptions.size(), 3u);
    EXPECT_EQ(device->askedOptions.front(), "Count6");
    EXPECT_EQ(device->askedOptions.back(), "Count16");
}

class CalibrationTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // The builder is shared by all cameras and not owned by one, so it is installed before a
        // test makes its camera. The second argument of the builder is ignored.
        SetCalibrationBuilder([](CStream& stream, bool) { return std::make_unique<CTestCalibration>(stream); });
    }
    void TearDown() override
    {
        // The builder and the debug value outlive the fixture. Both are reset here, so a later
        // test neither builds test calibrations nor writes the dump.
        SetCalibrationBuilder(nullptr);
        gDebugValues[38] = 0;
    }
    // Index 1 is where the camera looks for sensor type 6 without application correction, in line
    // with CalibrationLocationIndex. Data placed under another index would not be found.
    const Location location = MakeLocation(kCalibrationCameraData, 1);
};

TEST_F(CalibrationTest, GainBlockBecomesTheCalibrationAndItsCopy)
{
    auto device = MakeDevice();
    std::vector<uint8_t> block = GainBlock(4096);
    device->data[location] = block;
    CTestCamera camera;
    Connect(camera, *device);
    ASSERT_TRUE(camera.LoadCalibrationData());
    ASSERT_NE(camera.GetCalibrationHolder(), nullptr);
    ASSERT_NE(camera.GetCalibrationHolder()->calibration, nullptr);
    const uint8_t* copy = camera.GetCalibrationData();
    ASSERT_NE(copy, nullptr);
    // The block was filled with 0x11 here, so 4096 must have been written into the copy by the
    // camera. Byte 8 is the first one after the length and still holds the filling.
    uint32_t length;
    std::memcpy(&length, copy + 4, 4);
    EXPECT_EQ(length, 4096u) << "bytes 4-7 hold the length";
    EXPECT_EQ(copy[8], 0x11);
    EXPECT_FALSE(camera.IsDeviceReserved()) << "restored";
    // The tethered mode is sent again.
    const auto actions = device->Actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().action, kSetTetheredAction);
    EXPECT_EQ(sTetherModeArgument::Mode(actions.back().bytes.data()), 1);
}

TEST_F(CalibrationTest, NoCalibrationShortBlocksFailuresAndOverlongLengths)
{
    {
        auto device = MakeDevice();
        // This answer means that the camera has no calibration. Loading succeeds and leaves a
        // holder marked kNoCalibration, which is different from having no holder at all.
        device->dataResults[location] = kDeviceImageUnusable;
        CTestCamera camera;
        Connect(camera, *device);
        EXPECT_TRUE(camera.LoadCalibrationData());
        ASSERT_NE(camera.GetCalibrationHolder(), nullptr);
        EXPECT_EQ(camera.GetCalibrationHolder()->flag, sCameraCalibration::kNoCalibration);
        EXPECT_EQ(camera.GetCalibrationData(), nullptr);
    }
    {
        auto device = MakeDevice();
        // A block of 300 bytes is dropped without a holder, yet the load still returns true, as
        // nothing went wrong in the transfer.
        device->data[location] = GainBlock(300);
        CTestCamera camera;
        Connect(camera, *device);
        EXPECT_TRUE(camera.LoadCalibrationData());
        EXPECT_EQ(camera.GetCalibrationHolder(), nullptr) << "too short: ignored";
    }
    {
        auto device = MakeDevice();
        // A device that does not answer is the one case in this test where the load returns false.
        // The tethered mode must go out even then, or the device would be left in the mode used
        // for reading.
        device->dataResults[location] = kDeviceNoAnswer;
        CTestCamera camera;
        Connect(camera, *device);
        EXPECT_FALSE(camera.LoadCalibrationData());
        EXPECT_EQ(camera.GetCalibrationHolder(), nullptr);
        EXPECT_EQ(device->Actions().back().action, kSetTetheredAction) << "the mode is still sent";
    }
    {
        // A device that claims more than the buffer holds is held to the buffer.
        auto device = MakeDevice();
        device->data[location] = GainBlock(1024);
        // The claim is close to 4 GiB while only 1024 bytes exist. The length in the copy must be
        // the buffer size of 0x500000, never the claimed one.
        device->reportedLength = 0xFFFFFFF0;
        CTestCamera camera;
        Connect(camera, *device);
        EXPECT_TRUE(camera.LoadCalibrationData());
        uint32_t length;
        ASSERT_NE(camera.GetCalibrationData(), nullptr);
        std::memcpy(&length, camera.GetCalibrationData() + 4, 4);
        EXPECT_EQ(length, CCamera::CalibrationBufferSize(6, false));
    }
    {
        // Another header form, unconverted, is read again and then counts as no calibration.
        auto device = MakeDevice();
        std::vector<uint8_t> other = GainBlock(1024);
        // The log prints the first four bytes as decimal numbers: '2', 'I', 'A' and 'G' are 50,
        // 73, 65 and 71. As the conversion does not accept this block, it is read a second time
        // before being given up.
        std::memcpy(other.data(), "2IAG", 4);
        device->data[location] = other;
        CTestCamera camera;
        Connect(camera, *device);
        EXPECT_TRUE(camera.LoadCalibrationData());
        EXPECT_EQ(device->readDataCalls, 2);
        EXPECT_TRUE(LogContains("LoadCalibrationData() retry read 1024 50 73 65 71"));
        ASSERT_NE(camera.GetCalibrationHolder(), nullptr);
        EXPECT_EQ(camera.GetCalibrationHolder()->flag, sCameraCalibration::kNoCalibration);
    }
}

TEST_F(CalibrationTest, ConvertedBlocksAndTheDump)
{
    // Switches on the dump of the loaded calibration. It must be set before LoadCalibrationData,
    // and TearDown sets it back to 0.
    gDebugValues[38] = 1;
    auto device = MakeDevice();
    std::vector<uint8_t> other = GainBlock(2048);
    std::memcpy(other.data(), "2IAG", 4);
    const uint8_t kind2[4] = {2, 0, 0, 0};  // a sensor layout the conversion knows
    // With this value at offset 0x50 the block can be converted at once, so a single read is
    // enough, where the unconverted block in the test above took two.
    std::memcpy(other.data() + 0x50, kind2, 4);
    device->data[location] = other;
    CTestCamera camera;
    Connect(camera, *device);
    EXPECT_TRUE(camera.LoadCalibrationData());
    EXPECT_EQ(device->readDataCalls, 1);
    ASSERT_NE(camera.GetCalibrationHolder(), nullptr);
    EXPECT_NE(camera.GetCalibrationHolder()->calibration, nullptr);

    const std::string dump = GetApplicationSupportSpec().GetFullPath() + "/dbgcal1.ccd";
    EXPECT_EQ(std::filesystem::file_size(dump), 512u) << "written whole";
    // A name that starts with a dot would be a temporary file that was never renamed or removed.
    for (const auto& entry : std::filesystem::directory_iterator(GetApplicationSupportSpec().GetFullPath()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << "no temporary file left: " << entry.path();
}

TEST_F(CalibrationTest, InitCaptureLoadsWhileRunningAndGetCalibrationByIdDigit)
{
    CStandIns standIns;
    auto device = MakeDevice();
    device->data[location] = GainBlock(1024);
    device->AddInt("SerialNumber", 4711);
    device->AddInt("Running", 1);
    CTestCamera camera;
    Connect(camera, *device);
    bool created = false;
    ASSERT_TRUE(camera.AllocateRawBuffer(40, 30, created));
    // The first call comes before the status is right and must not set bit 0x10. With status 19
    // the same call loads the calibration, reads the serial number and sets both bits of 0x18.
    camera.InitCapture();
    EXPECT_EQ(camera.fInitLevel & 0x10, 0u) << "status 6: not yet";
    camera.fStatus = 19;
    camera.InitCapture();
    EXPECT_EQ(camera.fInitLevel & 0x18, 0x18u);
    EXPECT_EQ(camera.fSerialNumber, 4711u);
    EXPECT_NE(camera.GetInitDebug().find(" 4711 T T)"), std::string::npos) << camera.GetInitDebug();
    ASSERT_NE(camera.GetCalibrationHolder(), nullptr);

    struct Case {
        int32_t calibrationId, asked;
        bool found;
    };
    // An exact match is always found, as with 150000000. When 0 is asked for, the stored id
    // decides: 160000000 and -1 are given out, 150000000 is not. Two different ids such as 12 and
    // 13 do not match.
    const Case cases[] = {{160000000, 0, true}, {150000000, 0, false}, {150000000, 150000000, true},
                          {12, 13, false},      {-1, 0, true}};
    for (const Case& c : cases) {
        camera.fCalibrationId = c.calibrationId;
        EXPECT_EQ(camera.GetCalibration(c.asked) != nullptr, c.found) << c.calibrationId << " " << c.asked;
    }
}

TEST_F(CalibrationTest, TheUpdateMarkerLoadsOnceItHasBeenSeenFor15Seconds)
{
    CStandIns standIns;
    const std::string medium = GetSupportFolderSpec().GetFullPath() + "/medium";
    std::filesystem::create_directories(medium);
    SetCalibrationUpdateFolder(medium);
    // The stream is a temporary and closes at the end of the statement, so the marker is on disk
    // before the camera looks for it.
    std::ofstream(medium + "/UpdatedCalFile.ccd") << "marker";
    auto device = MakeDevice();
    device->data[location] = GainBlock(1024);
    device->AddInt("SerialNumber", 99);
    device->AddInt("Running", 0);
    CTestCamera camera;
    uint32_t now = 50000;
    // The camera reads the time through this pointer, so the test moves it by changing now and
    // never has to wait.
    camera.clock = &now;
    Connect(camera, *device);
    bool created = false;
    ASSERT_TRUE(camera.AllocateRawBuffer(40, 30, created));
    camera.fStatus = 19;
    const auto initCapture = [&] {
        // Clears the init level first, as a bit left from an earlier call would look like a fresh
        // load.
        camera.fInitLevel = 0;
        camera.InitCapture();
        return (camera.fInitLevel & 0x10) != 0;
    };
    EXPECT_FALSE(initCapture()) << "first seen with the marker";
    // The camera is first seen at 50000. At 64999 the difference is 14999, which is not yet
    // enough, and at 65001 it is 15001 and the calibration is loaded.
    now += 14999;
    EXPECT_FALSE(initCapture());
    now += 2;
    EXPECT_TRUE(initCapture()) << "seen for more than 14999 ms: loaded";
    EXPECT_EQ(device->readDataCalls, 1);
    // The waiting time belongs to one serial number. A different one starts the count again,
    // although the clock is already past the limit for the first.
    device->SetValue("SerialNumber", MakeIntParameter(100));
    EXPECT_FALSE(initCapture()) << "another camera starts again";
}

// ---- Remote-3FR mode ---------------------------------------------------------------------

TEST_F(CameraTest, RemoteModeDisablesCaptureOnlyWhenItChanges)
{
    auto device = MakeDevice();
    device->AddInt("Running", 1);
    device->AddInt("RoduduedCaptureEnabled", 1);
    CTestCamera camera;
    Connect(camera, *device);
    // Connecting already sends actions of its own, so the checks below count from here.
    const size_t before = device->Actions().size();
    ASSERT_TRUE(camera.SetRemote3FRMode(0, nullptr, nullptr));
    auto actions = device->Actions();
    ASSERT_EQ(actions.size(), before + 1) << "same mode: only the tethered mode";
    EXPECT_EQ(sTetherModeArgument::Mode(actions.back().bytes.data()), 1);

    // A real change of mode sends two actions in a fixed order: capture is disabled first, then
    // the tethered mode is sent, now 2 instead of 1. With the one action from before that makes
    // before + 3.
    ASSERT_TRUE(camera.SetRemote3FRMode(1, nullptr, nullptr));
    actions = device->Actions();
    ASSERT_EQ(actions.size(), before + 3);
    EXPECT_EQ(sTetherModeArgument::Flag(actions[before + 1].bytes.data()), 1) << "capture disabled first";
    EXPECT_EQ(sTetherModeArgument::Mode(actions.back().bytes.data()), 2);

    // Every action fails from here on. Going back from mode 1 to 0 is a change again, so it
    // already fails at disabling capture.
    device->actionResult = kDeviceFailed;
    EXPECT_FALSE(camera.SetRemote3FRMode(0, nullptr, nullptr));
    EXPECT_TRUE(LogContains("CCamera::SetRemote3FRMode( 0 ), DisableCapture failed"));
}

// ---- Firmware files ----------------------------------------------------------------------

TEST_F(CameraTest, FirmwareNamesAndFilesFromTheSupportFolder)
{
    struct Case {
        uint32_t type;
        const char* name;
    };
    // Numbers without a file of their own, here 6, 15 and 77, fall back to CCD.bit, so the
    // function always has a name to return for these rows.
    const Case cases[] = {{0, "FwDebug.bin"},      {2, "PgaDebug.bin"},  {3, "OSCodeCC.bin"},
                          {5, "Link.bit"},         {9, "Chinese_3.bit"}, {13, "PartnerB_CygnalB.bin"},
                          {18, "PartnerB_LoaderCode.bin"}, {24, "ccdcpld.xsvf"}, {25, "VARNLX29.CIM"},
                          {6, "CCD.bit"},          {15, "CCD.bit"},      {77, "CCD.bit"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(CCamera::FirmwareFileName(c.type), c.name) << c.type;
        // For types 10 to 18 except 15 the name must have its first underscore at index 8, right
        // behind the eight letters of "PartnerB". The other types pass through the range
        // conditions, among them type 9, whose underscore stands at index 7.
        EXPECT_EQ(std::string(CCamera::FirmwareFileName(c.type)).find('_') == 8 ||
                      c.type < 10 || c.type > 18 || c.type == 15,
                  true);
    }
    CTestCamera camera;
    uint32_t length = 0;
    EXPECT_EQ(camera.LoadFirmwareFile(length, 4), nullptr) << "missing";
    const std::string path = GetApplicationSupportSpec().GetFullPath() + "/Bank.bit";
    // Written through a temporary that closes at once, so the file is complete before it is
    // loaded. Type 4 stands for Bank.bit, the file reported missing just above.
    std::ofstream(path, std::ios::binary) << "FPGA-BITS";
    const uint8_t* file = camera.LoadFirmwareFile(length, 4);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file), length), "FPGA-BITS");
}

// ---- Raw buffer, capture memory and progress ---------------------------------------------

TEST_F(CameraTest, RawBufferPoolSizesAndModes)
{
    CStandIns standIns;
    {
        CTestCamera camera;  // no device: three planes, mode 2, sensor type 6 laid out
        // Nothing was allocated before, so asking for the buffer creates it. Without a device it
        // gets three planes and the layout of sensor type 6.
        CRawImageBuffer* buffer = camera.GetRawImageBuffer();
        ASSERT_NE(buffer, nullptr);
        EXPECT_NE(buffer->GetPlane(4, nullptr), nullptr);
        EXPECT_NE(buffer->GetPlane(5, nullptr), nullptr);
        EXPECT_EQ(buffer->GetWidth(), GetSensorWidth(6));
        EXPECT_EQ(buffer->GetCropRect().left, 3) << "without a device: the default borders";
        EXPECT_NE(buffer->GetDefectBitmap(), nullptr);
        EXPECT_EQ(camera.GetCameraMemory()->GetMode(), CCameraMemory::kThreePlanesMode);
        EXPECT_EQ(camera.GetBufferSensorType(), 6);
    }
    auto device = MakeDevice();
    CTestCamera camera;
    Connect(camera, *device);
    bool created = false;
    ASSERT_TRUE(camera.AllocateRawBuffer(100, 50, created));
    EXPECT_TRUE(created);
    CCameraMemory* memory = camera.GetCameraMemory();
    // The block has one line of pixels for each row plus 100 more lines and 50000 extra: 100 * (50
    // + 100) + 50000 = 65000. The second size follows the same rule with 60 * (40 + 100) + 50000 =
    // 58400.
    EXPECT_EQ(memory->GetBlockSize(), 100u * 150 + 50000);
    EXPECT_EQ(memory->GetMode(), CCameraMemory::kFirstPlaneMode);
    EXPECT_NE(camera.GetRawImageBuffer()->GetRawPlane(), nullptr);
    EXPECT_EQ(camera.GetRawImageBuffer()->GetPlane(4, nullptr), nullptr) << "with a device: one plane";

    CRawImageBuffer* buffer = camera.GetRawImageBuffer();
    // Asking for the same size again reports success but not a creation, and the buffer pointer
    // taken above stays valid. A different size makes a new buffer.
    ASSERT_TRUE(camera.AllocateRawBuffer(100, 50, created));
    EXPECT_FALSE(created) << "same size: kept";
    EXPECT_EQ(camera.GetRawImageBuffer(), buffer);

    ASSERT_TRUE(camera.AllocateRawBuffer(60, 40, created));
    EXPECT_TRUE(created);
    EXPECT_EQ(camera.GetCameraMemory()->GetBlockSize(), 60u * 140 + 50000);

    int32_t width = 0, height = 0;
    // The first two borders reduce the width and the last two the height: 60 - 10 - 6 = 44 and 40
    // - 4 - 2 = 34. At an orientation of 90 the two sizes change places, so the width becomes 34.
    camera.GetRawImageBuffer()->SetBorders(10, 6, 4, 2);
    EXPECT_EQ(camera.GetActiveSize(width, height), 44);
    EXPECT_EQ(height, 34);
    camera.GetRawImageBuffer()->SetOrientation(90);
    camera.GetActiveSize(width, height);
    EXPECT_EQ(width, 34);

    // A type without a known size is refused before anything changes, so the buffer still reports
    // type 6.
    EXPECT_FALSE(camera.SetBufferSensorType(5, 0)) << "a type without a size";
    EXPECT_EQ(camera.GetBufferSensorType(), 6);
    EXPECT_TRUE(camera.SetBufferSensorType(7, 0));
    int32_t margins[4] = {-1, -1, -1, -1};
    GetSensorFrameMargins(7, &margins[0], &margins[1], &margins[2], &margins[3]);
    EXPECT_EQ(camera.GetRawImageBuffer()->GetCropRect().left, margins[0]) << "the layout of type 7";
    EXPECT_EQ(camera.GetRawImageBuffer()->GetWidth(), GetSensorWidth(7));
    EXPECT_EQ(camera.GetBufferSensorType(), 7);

    // With no maker there is no capture memory to be had, and a camera made after this point
    // returns a null buffer and logs the reason.
    SetCameraMemoryMaker(nullptr);
    CTestCamera empty;
    EXPECT_EQ(empty.GetRawImageBuffer(), nullptr) << "no planes, no buffer";
    EXPECT_TRUE(LogContains("CCameraMemory::EntryBuffer(0) no capture memory"));
}

class CTestProgress : public CProgressBackground {
public:
    CTestProgress() : CProgressBackground(nullptr) {}
    void SetCaptureProgress(uint32_t step, uint32_t count, uint32_t seconds) override
    {
        // Keeps every call in order, so the tests can check both the last display and whether a
        // call was made at all.
        steps.push_back({step, count, seconds});
    }
    struct Step {
        uint32_t step, count, seconds;
        bool operator==(const Step&) const = default;
    };
    std::vector<Step> steps;
};

TEST_F(CameraTest, CaptureProgressAndMultiShotBlack)
{
    CTestCamera camera;
    uint32_t now = 1000;
    camera.clock = &now;
    CTestProgress progress;
    camera.fProgress = &progress;
    // Milliseconds are rounded up to whole seconds, so 1500 shows 2. The deadline is 1000 + 1500 =
    // 2500: at 1500 there is 1 second left, and at 3500 it has passed and 0 is shown.
    camera.StartCaptureProgress(1500);
    ASSERT_EQ(progress.steps.size(), 1u);
    EXPECT_EQ(progress.steps[0], (CTestProgress::Step{1, 1, 2})) << "1500 ms shows 2 s";
    now += 500;
    camera.EndCaptureProgress(false);
    EXPECT_EQ(progress.steps.back(), (CTestProgress::Step{1, 1, 1})) << "still ahead";
    now += 2000;
    camera.EndCaptureProgress(false);
    EXPECT_EQ(progress.steps.back(), (CTestProgress::Step{1, 1, 0}));
    const size_t count = progress.steps.size();
    // The call before reached the deadline and cleared it, so ending once more must not add
    // another step.
    camera.EndCaptureProgress(true);
    EXPECT_EQ(progress.steps.size(), count) << "the deadline is gone";
    camera.ShowCaptureProgress(2, 4, 2001);
    EXPECT_EQ(progress.steps.back(), (CTestProgress::Step{2, 4, 3}));
    // A step and count of 0 clear the display, and the time passed along is dropped instead of
    // being shown as 3 seconds.
    camera.ShowCaptureProgress(0, 0, 2001);
    EXPECT_EQ(progress.steps.back(), (CTestProgress::Step{0, 0, 0}));

    struct Case {
        uint32_t shutter;
        double key;
        bool expected;
    };
    // The limit is 1 second unless the key gives another, and a time equal to it counts: 1/1 needs
    // the black frame, 1/2 does not. A key of 0.4 brings 1/2 in, and a key of 4 shuts 2/1 out. The
    // code 3/0 needs it as well, although it is no numeric time.
    const Case cases[] = {{Packed(1, 2), 0, false}, {Packed(2, 1), 0, true},   {Packed(1, 1), 0, true},
                          {Packed(3, 0), 0, true},  {Packed(1, 2), 0.4, true}, {Packed(2, 1), 4, false}};
    for (const Case& c : cases) {
        if (c.key > 0)
            gDebugManager->SetValue("BlackMulti", false, c.key);
        camera.SetCameraShutterValue(c.shutter, "test");
        EXPECT_EQ(camera.NeedsMultiShotBlack(), c.expected) << std::hex << c.shutter << " " << c.key;
        gDebugManager->RemoveKey("BlackMulti", false);
    }
}

TEST_F(CameraTest, CalibrationGainFromTheHeader)
{
    CTestCamera camera;
    EXPECT_EQ(camera.GetCalibrationGain(0), 1.0) << "no calibration";
    camera.fCalibration = std::make_unique<sCameraCalibration>();
    auto calibration = std::make_unique<CTestCalibration>();
    // The reference is used to fill the header before ownership moves into the camera.
    std::vector<uint8_t>& header = calibration->header;
    header.assign(512, 0);
    header[41] = 12;                      // 4096 = 1.0
    const uint16_t overall = 8192;        // 2.0
    const uint16_t second = 6144;         // 1.5
    std::memcpy(header.data() + 188, &overall, 2);
    // Offset 84 holds the second factor for index 1, 6144 / 4096 = 1.5, which multiplies the
    // overall 8192 / 4096 = 2.0 to give 3.0. With the top bit set, as in 0x8001, only the overall
    // factor is used.
    std::memcpy(header.data() + 84, &second, 2);
    camera.fCalibration->calibration = std::move(calibration);
    EXPECT_DOUBLE_EQ(camera.GetCalibrationGain(1), 3.0);
    EXPECT_DOUBLE_EQ(camera.GetCalibrationGain(0x8001), 2.0);
    EXPECT_DOUBLE_EQ(camera.GetCalibrationGain(5000), 2.0) << "beyond the header: the overall factor";
}

}  // namespace
