// The camera's host settings, its lens and exposure ranges and its control capabilities over
// the scripted device.
#include "camera/control/Camera.h"

#include "CameraFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace CameraDevice;
using lgtest::CameraFixture;
using lgtest::CTestCamera;
using lgtest::CTestPixelReadDevice;
using lgtest::LogContains;

// Packs a fraction into one word, numerator in the upper 16 bits and denominator in the lower 16:
// 56/10 becomes 56 << 16 | 10 = 0x0038000A. Both parts must stay below 65536, since a larger
// denominator would run into the numerator.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Each packed fraction becomes one list entry, in the order given. GetStepTwelfths is tested on
// neighbouring entries, so the order of the arguments matters.
sCameraParameterRange RationalList(std::vector<uint32_t> values)
{
    sCameraParameterRange range;
    range.type = kParameterRational;
    range.isList = 1;
    range.values.assign(values.begin(), values.end());
    return range;
}

// A range rather than a list: only the two bounds are set, and isList and third keep their
// defaults. The bounds are stored exactly as passed, which lets the RangeSwapped case hand over an
// aperture range the camera has to turn round.
sCameraParameterRange RationalRange(uint32_t minimum, uint32_t maximum)
{
    sCameraParameterRange range;
    range.type = kParameterRational;
    range.first = minimum;
    range.second = maximum;
    return range;
}

// Spreads the text over the values, one character per entry, with several names joined by tabs.
// The cast to uint8_t keeps a character above 0x7F from being sign-extended when it is widened.
sCameraParameterRange Names(const std::string& text)
{
    sCameraParameterRange range;
    range.type = kParameterString;
    range.isList = 1;
    for (char c : text)
        range.values.push_back(static_cast<uint8_t>(c));
    return range;
}

// Negative numbers pass through uint32_t, so -2 is stored as 0xFFFFFFFE with the upper half of the
// wider entry left at zero.
sCameraParameterRange IntList(std::vector<int32_t> values)
{
    sCameraParameterRange range;
    range.type = kParameterInt;
    range.isList = 1;
    for (int32_t v : values)
        range.values.push_back(static_cast<uint32_t>(v));
    return range;
}

// The bounds and the step travel as the bit patterns of doubles. An ordinary conversion to an
// integer would turn a step of 1.0 / 3 into 0.
sCameraParameterRange DoubleRange(double minimum, double maximum, double step)
{
    sCameraParameterRange range;
    range.type = kParameterDouble;
    range.first = std::bit_cast<uint64_t>(minimum);
    range.second = std::bit_cast<uint64_t>(maximum);
    range.third = std::bit_cast<uint64_t>(step);
    return range;
}

// Holds one scripted device and one camera that start out unconnected. A test describes the
// parameters it needs on the device and then calls Plug, while a test that skips Plug sees the
// camera without a device.
class CameraSettingsTest : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        camera = std::make_unique<CTestCamera>();
        device->AddInt("SensorType", 6);
        // Drops what was logged while the camera was being built, so that a later look at the log
        // finds lines the test itself caused.
        gDebugManager->ClearLogLines();
    }
    // Disconnects only if Plug has run, as some tests never connect. The camera is destroyed here
    // while the device it was bound to still exists.
    void TearDown() override
    {
        if (connected)
            Disconnect(*camera, *device);
        camera.reset();
    }
    // Sets the flag that makes TearDown undo the connection, so tests on the shared camera should
    // connect through here rather than call Connect themselves.
    void Plug()
    {
        Connect(*camera, *device);
        connected = true;
    }
    /// A lens with focal lengths, capabilities and a settable ISO, listed before the camera
    /// learns its parameters.
    void AddLens()
    {
        device->AddParameter("FocalLength", true, false, RationalRange(Packed(80, 1), Packed(150, 1)));
        device->AddParameter("CameraCapabilities", true, false, IntList({0x40000000}));
        device->AddParameter("Iso", true, true, IntList({100, 200, 400}));
    }
    // Counts the entries in the device's write record that match the full parameter name exactly.
    // A write the device answers with an error is counted too, as the BodyTypeWrite cases rely on
    // with their own device.
    size_t WritesOf(const std::string& name)
    {
        const std::vector<std::string> writes = device->Writes();
        return static_cast<size_t>(std::count(writes.begin(), writes.end(), FullParameterName(name)));
    }

    // The camera memory stays the empty base: no test here needs the raw buffer planes.
    std::unique_ptr<CTestPixelReadDevice> device = lgtest::MakeDevice();
    // Declared after the device, so even without the reset in TearDown it would be destroyed
    // first.
    std::unique_ptr<CTestCamera> camera;
    bool connected = false;
};

TEST_F(CameraSettingsTest, IntegerSettingsWithoutDeviceAreUnknown)
{
    // The lambdas capture by reference and look at the camera only when called. All four getters
    // share the answer 255 for a value that cannot be had.
    const std::vector<std::function<int32_t()>> getters = {
        [&] { return camera->GetExposureMode(); }, [&] { return camera->GetMirrorPosition(); },
        [&] { return camera->GetLightmeterMode(); }, [&] { return camera->GetFocusMode(); }};
    for (const auto& get : getters)
        EXPECT_EQ(get(), 255);
    camera->SetExposureMode(3);  // nothing to write to
    double ev = 7;
    EXPECT_FALSE(camera->GetEvAdjust(ev));

    device->AddInt("ExposureMode", 2);
    device->AddInt("FocusModeParam", 1);
    Plug();
    EXPECT_EQ(camera->GetExposureMode(), 2);
    // The device starts with focus mode 1, so reading 4 afterwards shows that the setter took
    // effect.
    camera->SetFocusMode(4);
    EXPECT_EQ(camera->GetFocusMode(), 4);
    EXPECT_EQ(camera->GetLightmeterMode(), 255) << "a parameter the camera lacks";
}

TEST_F(CameraSettingsTest, RationalSettersRecordAndWrite)
{
    device->AddParameter("Aperture", true, true);
    device->SetValue("Aperture", MakeRationalParameter(Packed(56, 10)));
    Plug();

    // A zero denominator is refused before any write, so the count is still 0 here and the valid
    // 11/1 below brings it to exactly 1.
    camera->SetCameraAperture(Packed(8, 0));
    EXPECT_EQ(WritesOf("Aperture"), 0u) << "no denominator: nothing goes to the camera";

    camera->SetCameraAperture(Packed(11, 1));
    EXPECT_EQ(WritesOf("Aperture"), 1u);
    EXPECT_EQ(camera->GetAperture(), Packed(11, 1)) << "the camera's value read back";

    // The scripted failure is keyed by the full name, and applies to the writes after this line.
    // The getter must then give 16/1, the requested value, and not the 11/1 of the last successful
    // write.
    device->writeResults[FullParameterName("Aperture")] = kDeviceFailed;
    camera->SetCameraAperture(Packed(16, 1));
    EXPECT_EQ(camera->GetAperture(), Packed(16, 1)) << "a failed write keeps the requested value";
}

TEST_F(CameraSettingsTest, ValuesWithNames)
{
    // The result is 0 when no shutter is recorded, 1 for a value without a name and 2 for a value
    // with one. No device is connected, so the values come from the camera object's own record.
    struct sCase {
        uint32_t shutter;
        const char* name;
        int result;
    };
    // 5/0 is no shutter time: it is not recorded.
    const sCase cases[] = {{Packed(5, 0), "", 0}, {Packed(3, 0), "", 1}, {Packed(3, 0), "Toggle", 2},
                           {Packed(1, 0), "", 1}, {Packed(5, 0), "", 1}, {Packed(1, 125), "", 1}};
    // The cases share one camera and depend on their order. The first 5/0 finds nothing recorded
    // and gives 0, but the fifth case gives 1 for the same 5/0, because the 1/0 of the case before
    // it is still recorded.
    for (const sCase& c : cases) {
        camera->SetCameraShutterValue(c.shutter, "test");
        camera->SetShutterName(c.name);
        uint32_t value = 0;
        std::string name;
        SCOPED_TRACE(c.shutter);
        EXPECT_EQ(camera->GetShutterWithName(value, name), c.result);
        EXPECT_EQ(name, c.name);
    }
    uint32_t aperture = 1;
    std::string name = "x";
    EXPECT_EQ(camera->GetApertureWithName(aperture, name), 0) << "no aperture yet";
}

TEST_F(CameraSettingsTest, CameraBodyRecordsAndReads)
{
    device->AddParameter("Aperture", true, true);
    device->SetValue("Aperture", MakeRationalParameter(Packed(8, 1)));
    device->AddParameter("Shutter", true, true);
    device->SetValue("Shutter", MakeRationalParameter(Packed(1, 60)));
    Plug();
    // The key is set before both calls. With it on, body 99 makes the getters return the values
    // passed in, while body 120 makes them return what the device holds.
    lgtest::ScopedKeys keys{{"SynchCamera", 1}};

    EXPECT_EQ(camera->SetCameraBody(99, Packed(4, 1), Packed(1, 500), 0xFFFFFFFF), 0);
    EXPECT_EQ(camera->GetBodyType(), 99);
    EXPECT_EQ(camera->GetAperture(), Packed(4, 1)) << "body 99: the camera's values are read, not recorded";
    EXPECT_EQ(camera->GetShutter(), Packed(1, 500));
    // The ISO argument 0xFFFFFFFF appears in the log as a signed number, hence -1.
    EXPECT_TRUE(LogContains("SetISOValue(-1 SetCameraBody)")) << lgtest::LogText();

    // The same aperture and shutter are passed as before, yet 8/1 and 1/60 come back. That also
    // shows the call with body 99 did not overwrite the device's own values.
    EXPECT_EQ(camera->SetCameraBody(120, Packed(4, 1), Packed(1, 500), 100), 0);
    EXPECT_EQ(camera->GetAperture(), Packed(8, 1));
    EXPECT_EQ(camera->GetShutter(), Packed(1, 60));
}

TEST_F(CameraSettingsTest, BodyTypeWrite)
{
    // The result is -15 only when the device answers kDeviceNotSupported. Another failure, or a
    // parameter that cannot be set, gives 0, and the last column counts attempted writes whether
    // or not they succeed.
    struct sCase {
        const char* name;
        bool settable;
        ResultCode write;
        int32_t result;
        size_t writes;
    };
    const sCase cases[] = {
        {"NotSettable", false, kVarOK, 0, 0},
        {"Written", true, kVarOK, 0, 1},
        {"NotSupported", true, kDeviceNotSupported, -15, 1},
        {"OtherFailure", true, kDeviceFailed, 0, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = lgtest::MakeDevice();
        own->AddParameter("BodyType", true, c.settable);
        own->SetValue("BodyType", MakeIntParameter(1));
        own->writeResults[FullParameterName("BodyType")] = c.write;
        CTestCamera local;
        Connect(local, *own);
        EXPECT_EQ(local.SetBodyType(143), c.result);
        // The camera reports 143 in all four cases, even where the device refused the write or was
        // never asked and still started with body type 1.
        EXPECT_EQ(local.GetBodyType(), 143);
        const std::vector<std::string> writes = own->Writes();
        EXPECT_EQ(static_cast<size_t>(std::count(writes.begin(), writes.end(), FullParameterName("BodyType"))),
                  c.writes);
        Disconnect(local, *own);
    }
}

TEST_F(CameraSettingsTest, CalibrationCopyNeverPassesTheStoredBlock)
{
    // The copy takes the smaller of the length declared in the block and the 600 bytes stored: 300
    // gives 300, while 0x7FFFFFFF is cut to 600.
    struct sCase {
        uint32_t declared;
        size_t copied;
    };
    const sCase cases[] = {{600, 600}, {300, 300}, {0x7FFFFFFF, 600}};
    for (const sCase& c : cases) {
        camera->fCalibrationData = std::make_unique<uint8_t[]>(600);
        std::memset(camera->fCalibrationData.get(), 0x5A, 600);
        // The declared length sits in bytes 4 to 7 of the block, in the machine's own byte order.
        std::memcpy(camera->fCalibrationData.get() + 4, &c.declared, 4);
        camera->fCalibrationDataSize = 600;
        std::vector<uint8_t> out;
        EXPECT_FALSE(camera->GetCalibrationData(out)) << "not ready";
        EXPECT_EQ(out.size(), c.copied);
    }
    camera->fCalibrationData.reset();
    camera->fCalibrationDataSize = 0;
    // The vector starts with five bytes, so an empty result shows that the call clears old
    // contents when no block is stored.
    std::vector<uint8_t> out(5);
    camera->GetCalibrationData(out);
    EXPECT_TRUE(out.empty());
}

// Lens ranges from the camera's control descriptions.
struct sLensCase {
    const char* name;
    sCameraParameterRange aperture;
    std::string apertureNames;  // empty: no name control
    sCameraParameterRange shutter;
    // The minimum aperture is the smallest opening and so the largest f-number: f4 to f8 gives a
    // minimum of 8/1 and a maximum of 4/1. For the shutter the minimum is the shortest time.
    uint32_t minAperture, maxAperture, minShutter, maxShutter;
    size_t apertureNameCount;
    /// The shutter list holds 3/0, or no shutter list or names were given.
    bool toggle;
};

class LensRangeTest : public CameraSettingsTest, public ::testing::WithParamInterface<sLensCase> {};

TEST_P(LensRangeTest, RangeFromDescriptions)
{
    const sLensCase& c = GetParam();
    AddLens();
    device->AddParameter("Aperture", true, true, c.aperture);
    // The name control is left off the device altogether when the case has no text, which differs
    // from a control with an empty list.
    if (!c.apertureNames.empty())
        device->AddParameter("ApertureName", true, false, Names(c.apertureNames));
    device->AddParameter("Shutter", true, true, c.shutter);
    device->AddInt("LensMounted", 0);
    Plug();
    sCameraLensRange range;
    ASSERT_TRUE(camera->GetCameraLensRange(range));
    EXPECT_EQ(range.minApertureRational, c.minAperture);
    EXPECT_EQ(range.maxApertureRational, c.maxAperture);
    EXPECT_EQ(range.minShutterRational, c.minShutter);
    EXPECT_EQ(range.maxShutterRational, c.maxShutter);
    EXPECT_EQ(range.apertureListNames.size(), c.apertureNameCount);
    EXPECT_EQ(range.minFocalLength, Packed(80, 1));
    EXPECT_EQ(range.maxFocalLength, Packed(150, 1));
    EXPECT_TRUE(range.bulbSupport);
    EXPECT_EQ(range.toggleSupport, c.toggle);
    EXPECT_FALSE(range.mounted);
}

// In NamesCountDiffers the text does not yield three names for three apertures, so all names are
// dropped and the count is 0. Its 3/0 shutter switches toggle on but stays out of the range,
// leaving 1/125 as both ends. RangeSwapped has no shutter list, so toggle is on there as well.
INSTANTIATE_TEST_SUITE_P(
    Lens, LensRangeTest,
    ::testing::Values(
        sLensCase{"ListsWithNames", RationalList({Packed(4, 1), Packed(56, 10), Packed(8, 1)}), "f4\tf5.6\tf8",
                  RationalList({Packed(1, 125), Packed(1, 8), Packed(2, 1)}), Packed(8, 1), Packed(4, 1),
                  Packed(1, 125), Packed(2, 1), 3, false},
        sLensCase{"NamesCountDiffers", RationalList({Packed(4, 1), Packed(56, 10), Packed(8, 1)}), "f4\tf5.6\t",
                  RationalList({Packed(1, 125), Packed(3, 0)}), Packed(8, 1), Packed(4, 1), Packed(1, 125),
                  Packed(1, 125), 0, true},
        sLensCase{"RangeSwapped", RationalRange(Packed(4, 1), Packed(22, 1)), "",
                  RationalRange(Packed(1, 1000), Packed(30, 1)), Packed(22, 1), Packed(4, 1), Packed(1, 1000),
                  Packed(30, 1), 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraSettingsTest, LensRangeFallsBackOnTheIso)
{
    sCameraLensRange range;
    EXPECT_FALSE(camera->GetCameraLensRange(range)) << "no device";
    device->AddParameter("Iso", true, true, IntList({100, 200}));
    Plug();
    // Set to false beforehand so that the true expected below must have been written by the call.
    // This device has no LensMounted parameter.
    range.mounted = false;
    EXPECT_TRUE(camera->GetCameraLensRange(range)) << "no aperture, but the ISO can be set";
    EXPECT_TRUE(range.mounted);
    EXPECT_TRUE(range.apertureList.empty());
}

TEST_F(CameraSettingsTest, StepTwelfths)
{
    // The step is counted in twelfths of a stop, which makes a third 4, a half 6 and a whole stop
    // 12. Nominal shutter times only come close: 1/125 to 1/100 is log2(1.25) * 12, about 3.86,
    // and must still give 4. A single value has no neighbour to measure against and gives 0.
    struct sCase {
        const char* name;
        bool evAdjust;
        sCameraParameterRange range;
        uint32_t twelfths;
    };
    const sCase cases[] = {
        {"ThirdStops", false, RationalList({Packed(1, 125), Packed(1, 100), Packed(1, 80)}), 4},
        {"HalfStops", false, RationalList({Packed(1, 125), Packed(1, 90), Packed(1, 60)}), 6},
        {"WholeStops", false, RationalList({Packed(1, 250), Packed(1, 125), Packed(1, 60)}), 12},
        {"OneValue", false, RationalList({Packed(1, 125)}), 0},
        {"RangeThird", true, DoubleRange(-3, 3, 1.0 / 3), 4},
        {"RangeHalf", true, DoubleRange(-3, 3, 0.5), 6},
        {"RangeWhole", true, DoubleRange(-3, 3, 1), 12},
    };
    Plug();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The description is put in place after Plug and replaced in each round, so the step has
        // to come from what the device describes at the time of the call.
        device->AddParameter(c.evAdjust ? "EvAdjust" : "Shutter", true, true, c.range);
        EXPECT_EQ(camera->GetStepTwelfths(c.evAdjust), c.twelfths);
    }
}

TEST_F(CameraSettingsTest, CompareByType)
{
    struct sCase {
        uint64_t a, b;
        int type;
        bool less;
    };
    // Packed words cannot be compared as plain integers: 1/125 is 65661 and 1/60 is 65596,
    // although 1/125 is the shorter time. Type 1 compares as fractions and does not count 1/0 as
    // less than 1/60, type 2 compares as signed 32-bit, type 3 as doubles, and type 4 is not
    // ordered at all.
    const sCase cases[] = {
        {Packed(1, 125), Packed(1, 60), 1, true},
        {Packed(1, 60), Packed(1, 125), 1, false},
        {Packed(1, 0), Packed(1, 60), 1, false},
        {static_cast<uint32_t>(-5), 3, 2, true},
        {std::bit_cast<uint64_t>(0.5), std::bit_cast<uint64_t>(0.25), 3, false},
        {1, 2, 4, false},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(CCamera::IsLessByType(c.a, c.b, c.type), c.less) << c.a << " " << c.b << " type " << c.type;
}

TEST_F(CameraSettingsTest, ModeMasks)
{
    // A stepped range from -2 to 6 by 2. The negative mode has no bit, so 0, 2, 4 and 6 remain: 1
    // + 4 + 16 + 64 = 85, which is 0x55.
    sCameraParameterRange stepped;
    stepped.type = kParameterInt;
    stepped.first = static_cast<uint32_t>(-2);
    stepped.second = 6;
    stepped.third = 2;
    // Each mode sets the bit of its number, taken modulo 32. Modes 1 and 3 give 0x02 | 0x08 =
    // 0x0A, and 33 falls on bit 1 again.
    device->AddParameter("ExposureMode", true, true, IntList({1, 3, 33}));
    device->AddParameter("FocusModeParam", true, true, stepped);
    device->AddParameter("LightmeterMode", true, false, IntList({0, 1}));
    Plug();
    EXPECT_EQ(camera->GetExposureModeMask(), 0x0Au) << "33 & 31 is 1";
    EXPECT_EQ(camera->GetFocusModeMask(), 0x55u) << "from 0 to 6 in steps of 2";
    EXPECT_EQ(camera->GetLightmeterModeMask(), 0u) << "not settable";
}

TEST_F(CameraSettingsTest, CapabilitiesForceFocusControlForTwoBodies)
{
    sControlCapabilities caps;
    camera->CanGetControlCapabilities(caps);
    EXPECT_FALSE(caps.valid) << "no device";
    for (int32_t body : {143, 150, 120}) {
        SCOPED_TRACE(body);
        auto own = lgtest::MakeDevice();
        own->AddInt("BodyType", body);
        own->AddParameter("Iso", true, true, IntList({100, 400, 800}));
        own->AddParameter("Battery", true, false);
        // Both actions are refused for every body in the loop. Bodies 143 and 150 must report
        // focus control regardless, while 120 follows the refusal, and autofocus stays off for all
        // three.
        own->canDo[3] = kDeviceNotSupported;
        own->canDo[2] = kDeviceNotSupported;
        CTestCamera local;
        Connect(local, *own);
        // Sets by hand the init level bit that InitCapture otherwise sets once the calibration is
        // loaded, so no calibration data is needed here.
        local.fInitLevel |= 0x10;
        sControlCapabilities fresh;
        local.CanGetControlCapabilities(fresh);
        EXPECT_TRUE(fresh.valid);
        EXPECT_EQ(fresh.bodyType, body);
        EXPECT_EQ(fresh.canControlFocus, body != 120);
        EXPECT_FALSE(fresh.canAutoFocus);
        EXPECT_TRUE(fresh.hasBattery);
        EXPECT_EQ(fresh.isoList, (std::vector<uint32_t>{100, 400, 800}));
        EXPECT_EQ(fresh.maximumIso, 800);
        Disconnect(local, *own);
    }
}

}  // namespace

namespace {

TEST_F(CameraSettingsTest, ModeChangesMarkTheCapabilities)
{
    Plug();
    EXPECT_FALSE(camera->TakeCapabilitiesChanged());
    // Taking the mark also clears it, so each name must set it afresh and a second take gives
    // false. A change of Iso does not set it.
    for (const char* name : {"ExposureMode", "MirroPosition", "FocalLength"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(device->EmitChanged(FullParameterName(name), MakeIntParameter(1)));
        EXPECT_TRUE(camera->TakeCapabilitiesChanged());
        EXPECT_FALSE(camera->TakeCapabilitiesChanged()) << "taken";
    }
    device->EmitChanged(FullParameterName("Iso"), MakeIntParameter(100));
    EXPECT_FALSE(camera->TakeCapabilitiesChanged());
}

}  // namespace

namespace {

TEST_F(CameraSettingsTest, DeviceCountsAreBounded)
{
    std::vector<uint32_t> shutters;
    // Makes 3000 distinct times, 1/1 to 1/3000. The camera keeps 1024 of them, while the log line
    // still names the 3000 the device listed.
    for (uint32_t d = 1; d <= 3000; ++d)
        shutters.push_back(1u << 16 | d);
    AddLens();
    device->AddParameter("Aperture", true, true, RationalRange(Packed(4, 1), Packed(22, 1)));
    device->AddParameter("Shutter", true, true, RationalList(shutters));
    Plug();
    sCameraLensRange range;
    ASSERT_TRUE(camera->GetCameraLensRange(range));
    EXPECT_EQ(range.shutterList.size(), 1024u);
    EXPECT_TRUE(LogContains("Shutter lists 3000 values"));

    struct sCase {
        uint32_t reported;
        size_t size;
    };
    const Location location12 = MakeLocation(kTestCmdData, 0);
    device->data[location12] = {1, 2, 3, 4, 5, 6};
    // The block starts with three bytes, so both outcomes differ from the start: a reported length
    // of 6 resizes it to 6, and a reported 1 << 30 leaves it empty instead of causing a huge
    // allocation.
    for (const sCase& c : {sCase{6, 6}, sCase{1u << 30, 0}}) {
        device->reportedLength = c.reported;
        std::vector<uint8_t> block(3, 9);
        camera->ReadLocation12(block);
        EXPECT_EQ(block.size(), c.size) << c.reported;
    }
}

}  // namespace
