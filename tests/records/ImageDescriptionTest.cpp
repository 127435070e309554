// The image description: output sizes and resolutions, the binary form of version 11 and of
// older versions built by hand, the keyed form read back by Python's plistlib, and the
// relative crops made from the crop, from an output preset and automatically.

#include "core/records/ImageDescription.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/OutputPreset.h"
#include "records/PlistLines.h"
#include "records/RecordTestSupport.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace RecordTest;

// A crop of the given size in centimetres at the top left.
CImageDescription WithCrop(double width, double height, int32_t resolution, int32_t outputPPI = 0, float zoom = 100)
{
    CImageDescription d;
    // SetCrop takes left, top, right and bottom, so with the origin at 0, 0 the size goes in as
    // the right and bottom sides. A negative size therefore makes a reversed crop.
    d.SetCrop(0, 0, width, height);
    d.Resolution = resolution;
    d.OutputPPI = outputPPI;
    d.Zoom = zoom;
    return d;
}

TEST(ImageDescriptionTest, OutputSizesAreRoundedPixelsOfTheCropInThirtyTwoBits)
{
    struct sCase {
        const char* name;
        double width, height;
        int32_t resolution, outputPPI;
        float zoom;
        int32_t pixelsWide, pixelsHigh;
    };
    // At 254 pixels per inch a centimetre is exactly 100 pixels.
    const sCase cases[] = {
        {"10 x 15 cm at 300", 10, 15, 300, 0, 100, 1181, 1772},
        {"halved by the zoom", 10, 15, 300, 0, 50, 591, 886},
        {"65536 pixels stay 65536", 655.36, 1, 254, 0, 100, 65536, 100},
        {"70000 pixels stay 70000", 700, 700, 254, 0, 100, 70000, 70000},
        {"an empty crop gives 1", 0, 0, 300, 0, 100, 1, 1},
        {"a reversed crop gives 1", -3, -3, 300, 0, 100, 1, 1},
        {"unset resolution takes the preset's", 2.54, 2.54, 0, 240, 100, 240, 240},
        {"neither gives 300", 2.54, 2.54, 0, 0, 100, 300, 300},
    };
    // SCOPED_TRACE adds the case name to any failure below it, since all cases share the same
    // expectation lines.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CImageDescription d = WithCrop(c.width, c.height, c.resolution, c.outputPPI, c.zoom);
        EXPECT_EQ(d.GetOutputWidth(), c.pixelsWide);
        EXPECT_EQ(d.GetOutputHeight(), c.pixelsHigh);
    }
}

// The resolution is picked in a fixed order: Resolution if it is above zero, otherwise OutputPPI
// if that is set, otherwise 300. The pixel scale is that resolution times zoom / 100.
TEST(ImageDescriptionTest, OutputResolutionAndPixelScale)
{
    struct sCase {
        int32_t resolution, outputPPI;
        float zoom;
        int32_t expected;
        float scale;
    };
    // The fourth case shows that a negative Resolution counts as unset: -5 gives way to 240, and a
    // zoom of 50 makes the scale 120. The last shows that Resolution wins when both are set: 600
    // at 25 percent is 150, not 60.
    const sCase cases[] = {
        {300, 0, 100, 300, 300}, {0, 0, 100, 300, 300}, {0, 240, 100, 240, 240},
        {-5, 240, 50, 240, 120}, {600, 240, 25, 600, 150},
    };
    for (const sCase& c : cases) {
        const CImageDescription d = WithCrop(1, 1, c.resolution, c.outputPPI, c.zoom);
        // Starts at 0, which no case expects, so the value checked below must have come from
        // GetPixelScale.
        int32_t resolution = 0;
        EXPECT_FLOAT_EQ(d.GetPixelScale(&resolution), c.scale);
        EXPECT_EQ(resolution, c.expected);
        EXPECT_EQ(d.GetOutputResolution(), c.expected);
    }
    EXPECT_EQ(CImageDescription::GetMaxResolution(), 900);
}

// Every field away from its default.
CImageDescription Edited()
{
    // OutputPPI and RelativeCrop stay as constructed here, and the tests that need them set them
    // afterwards. The fractional values are exact in binary, so they pass through 32-bit floats
    // unchanged and can be compared with EXPECT_EQ.
    CImageDescription d;
    d.Zoom = 62.5f;
    d.SetCrop(1.25, 2.5, 20.75, 30.5);
    d.Mirror = true;
    d.Resolution = 240;
    d.CaptureType = 3;
    // Exposure, Descreen and FeederPosition are negative so that a reader or writer that loses the
    // sign is noticed. In the binary form Descreen -2 is the byte 0xFE.
    d.Exposure = -12;
    d.Aperture = 56;
    d.Descreen = -2;
    d.fUnitFlag = false;
    d.AdaptiveLight = 7;
    d.fExtraFlag = false;
    d.Rotation = -90;
    d.ResizeLevel = 4;
    d.AutoFocus = false;
    d.FeederPosition = -3;
    return d;
}

// Pins the exact byte layout, so that moving, widening or adding a field fails here even when
// Write and Read still agree with each other.
TEST(ImageDescriptionTest, BinaryWriteLaysOutVersionElevenWithTheReservedValue)
{
    CImageDescription d = Edited();
    // Rounding would give -91, so this value tells truncation from rounding.
    d.Rotation = -90.8;  // whole degrees, truncated
    // OutputPPI has no place in the binary form. It is set to a value that appears nowhere in the
    // expected bytes, so writing it would change the result.
    d.OutputPPI = 180;
    const std::vector<uint8_t> written = Written([&](CStream& s) { d.Write(s); });
    const std::vector<uint8_t> expected = Bytes({
        U8(11), U8(0), U8(1), U16(240), U8(0xFE), U8(0), U8(0), U8(7),
        F32(62.5f), F32(1.25f), F32(2.5f), F32(20.75f), F32(30.5f),
        U8(0), U16(uint16_t(-90)), U8(3), U16(uint16_t(-12)), U16(56), U8(4),
        F32(50.0f),  // item 16, reserved
        U8(0), U16(uint16_t(-3)),
    });
    EXPECT_EQ(written, expected);
}

// The version byte decides how far Read goes. Fields that a version does not hold must end at
// their defaults, neither keeping what the object had before nor taking bytes that happen to
// follow.
TEST(ImageDescriptionTest, BinaryReadTakesWhatEachVersionHolds)
{
    struct sCase {
        const char* name;
        std::vector<uint8_t> bytes;
        float zoom, right;
        bool extra;
        double rotation;
        int16_t frame;
        uint8_t resizeLevel;
        int16_t feeder;
    };
    // The run of fields that both hand-built versions share: mirror, resolution 240, Descreen -2
    // as 0xFE, and further on AdaptiveLight 7. This is why those are checked with fixed values in
    // the loop, while the rest come from the case.
    const std::vector<sField> head = {U8(1), U16(240), U8(0xFE), U8(0), U8(0), U8(7)};
    // Version 1 has three bytes between the version and the shared fields, and the frame number 9
    // is among them. Version 4 has a single byte there, so its Frame stays 0.
    std::vector<sField> v1 = {U8(1), U8(0), U8(9), U8(0)};
    Append(v1, head);
    // If the version 1 reader went on into these bytes, the zoom would be 50 and the right side 5
    // instead of the defaults 100 and 0.
    Append(v1, {F32(50), F32(1), F32(1), F32(5), F32(5)});  // not part of version 1
    std::vector<sField> v4 = {U8(4), U8(0)};
    Append(v4, head);
    // The crop's right side is 5 while its neighbours are 1 and 6, so reading one float too early
    // or too late shows up. The byte after the crop turns fExtraFlag off, and the 90 that follows
    // must not become the rotation.
    Append(v4, {F32(50), F32(1), F32(1), F32(5), F32(6), U8(0), U16(90)});  // no rotation in 4
    // The current version comes from the writer itself, whose bytes the layout test above pins
    // down.
    const std::vector<uint8_t> v11 = Written([](CStream& s) { Edited().Write(s); });
    const sCase cases[] = {
        {"version 1", Bytes(v1), 100, 0, true, 0, 9, 1, 1},
        {"version 4", Bytes(v4), 50, 5, false, 0, 0, 1, 1},
        {"version 11", v11, 62.5f, 20.75f, false, -90, 0, 4, -3},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.bytes;
        CImageDescription d = Edited();  // a read starts from the defaults
        // These two are absent from every binary version, so 0 and no relative crop afterwards
        // prove that Read resets them too.
        d.OutputPPI = 99;
        d.RelativeCrop = CTemplateRect<double>(0.1, 0.1, 0.5, 0.5);
        ASSERT_TRUE(d.Read(*Over(bytes)));
        EXPECT_TRUE(d.Mirror);
        EXPECT_EQ(d.Resolution, 240);
        EXPECT_EQ(d.Descreen, -2);
        EXPECT_FALSE(d.fUnitFlag);
        EXPECT_EQ(d.AdaptiveLight, 7);
        EXPECT_EQ(d.Zoom, c.zoom);
        EXPECT_EQ(d.CropRight, c.right);
        EXPECT_EQ(d.fExtraFlag, c.extra);
        EXPECT_EQ(d.Rotation, c.rotation);
        EXPECT_EQ(d.Frame, c.frame);
        EXPECT_EQ(d.ResizeLevel, c.resizeLevel);
        EXPECT_EQ(d.FeederPosition, c.feeder);
        EXPECT_EQ(d.OutputPPI, 0);
        EXPECT_TRUE(d.HasNoRelativeCrop());
    }
}

// Each TEST_F runs on a fresh fixture object, so folder_ is not shared between tests. Only the
// test that goes through plistlib needs it, and the others use plain TEST.
class ImageDescriptionFileTest : public ::testing::Test {
protected:
    std::string PlistLib(CKeyCoder& coder) { return PlistLibLines(coder, folder_); }

    lgtest::TempFolder folder_;
};

// The keyed form holds more than the binary one: a rotation with its fraction, OutputPPI and the
// relative crop. fUnitFlag and fExtraFlag, on the other hand, have no key.
TEST_F(ImageDescriptionFileTest, KeyedFormReadByPlistLibAndBack)
{
    CImageDescription d = Edited();
    d.OutputPPI = 180;
    d.Rotation = 12.5;
    d.RelativeCrop = CTemplateRect<double>(0.25, 0.125, 0.75, 0.875);
    CKeyCoderMac coder;
    d.WriteKeys(coder);
    // The whole text is compared, so an added, lost or renamed key fails as well as a wrong value
    // or type. Keys are sorted with capitals before small letters, which puts streamableVersion
    // last, and nested keys carry their parent's name and a dot.
    EXPECT_EQ(PlistLib(coder),
              "AdaptiveLight=int:7\nAperture=int:56\nAutoFocus=bool:False\nCaptureType=int:3\n"
              "CropBottom=float:30.5\nCropLeft=float:1.25\nCropRight=float:20.75\nCropTop=float:2.5\n"
              "Descreen=int:-2\nExposure=int:-12\nFeederPosition=int:-3\nMirror=bool:True\nOutputPPI=int:180\n"
              "RelativeCrop.Bottom=float:0.875\nRelativeCrop.Left=float:0.25\nRelativeCrop.Right=float:0.75\n"
              "RelativeCrop.Top=float:0.125\nRelativeCrop.streamableVersion=int:1\nResizeLevel=int:4\n"
              "Resolution=int:240\nRotation=float:12.5\nZoom=float:62.5\nstreamableVersion=int:11\n");
    // Read into a fresh description, so that each value checked must come from the archive.
    CImageDescription back;
    back.ReadKeys(coder);
    EXPECT_EQ(back.Zoom, 62.5f);
    EXPECT_EQ(back.CropBottom, 30.5f);
    EXPECT_EQ(back.Rotation, 12.5);
    EXPECT_EQ(back.OutputPPI, 180);
    EXPECT_EQ(back.FeederPosition, -3);
    EXPECT_EQ(back.RelativeCrop.top, 0.125);
    EXPECT_EQ(back.RelativeCrop.right, 0.75);
}

// Each side is limited to 0..1. A crop with no area left inside the image, or no stored crop at
// all, becomes the full image 0, 0, 1, 1.
TEST(ImageDescriptionTest, KeyedRelativeCropsAreClampedOrDropped)
{
    struct sCase {
        const char* name;
        bool present;
        CTemplateRect<double> stored, expected;
    };
    const sCase cases[] = {
        {"right beyond the image", true, {0.2, 0.1, 1.5, 0.9}, {0.2, 0.1, 1, 0.9}},
        {"left and top before it", true, {-0.1, -0.2, 0.5, 0.5}, {0, 0, 0.5, 0.5}},
        {"reversed", true, {0.5, 0, 0.4, 1}, {0, 0, 1, 1}},
        {"outside altogether", true, {1.2, 0, 1.5, 1}, {0, 0, 1, 1}},
        {"absent", false, {}, {0, 0, 1, 1}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageDescription d;
        // Neither full nor equal to an expected crop, so a ReadKeys that left the old crop in
        // place would fail in every case, including the absent one.
        d.RelativeCrop = CTemplateRect<double>(0.3, 0.3, 0.6, 0.6);
        CKeyCoderMac coder;
        if (c.present) {
            // The case is const, so a modifiable copy is passed by pointer.
            CTemplateRect<double> stored = c.stored;
            coder.SetStreamable("RelativeCrop", &stored);
        }
        d.ReadKeys(coder);
        // Compared exactly: values such as 0.2 and 0.9 have no exact 32-bit float, so the archive
        // has to keep them as doubles.
        EXPECT_EQ(d.RelativeCrop.left, c.expected.left);
        EXPECT_EQ(d.RelativeCrop.top, c.expected.top);
        EXPECT_EQ(d.RelativeCrop.right, c.expected.right);
        EXPECT_EQ(d.RelativeCrop.bottom, c.expected.bottom);
    }
}

// A side is its centimetres converted to pixels and divided by the image size: 3 cm is 300 pixels,
// and 300 / 3000 = 0.1. An existing relative crop with an area is left alone, while a full or
// empty one counts as not set.
TEST(ImageDescriptionTest, RelativeCropFromTheCrop)
{
    struct sCase {
        const char* name;
        double left, top, right, bottom;  // centimetres at 254 pixels per inch: 100 pixels each
        CTemplateRect<double> before;
        int32_t width, height;
        bool set;
        CTemplateRect<double> expected;
    };
    const CTemplateRect<double> none(0, 0, 1, 1);
    // In the snapping case 0.004 cm is 0.4 pixel and 29.996 cm is pixel 2999.6 of 3000, both less
    // than half a pixel from the edge. In the clamped case 40 cm is 4000 pixels, which would be
    // 1.33 of the width.
    const sCase cases[] = {
        {"a tenth in from every side", 3, 2, 27, 18, none, 3000, 2000, true, {0.1, 0.1, 0.9, 0.9}},
        {"half a pixel from the edges snaps", 0.004, 0.004, 29.996, 19.996, none, 3000, 2000, true, {0, 0, 1, 1}},
        {"beyond the image is clamped", 3, 2, 40, 30, none, 3000, 2000, true, {0.1, 0.1, 1, 1}},
        {"an empty relative crop is replaced", 3, 2, 27, 18, {0.5, 0.5, 0.5, 0.5}, 3000, 2000, true,
         {0.1, 0.1, 0.9, 0.9}},
        {"a set relative crop is kept", 3, 2, 27, 18, {0.2, 0.2, 0.4, 0.4}, 3000, 2000, false, {0.2, 0.2, 0.4, 0.4}},
        {"an empty crop sets nothing", 3, 2, 3, 18, none, 3000, 2000, false, none},
        {"an image without size sets nothing", 3, 2, 27, 18, none, 0, 2000, false, none},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageDescription d;
        d.Resolution = 254;
        d.SetCrop(c.left, c.top, c.right, c.bottom);
        d.RelativeCrop = c.before;
        // The result tells whether a crop was set. When it is false the previous relative crop
        // must still be there, which the expectations below check.
        EXPECT_EQ(d.SetRelativeCropFromCrop(c.width, c.height), c.set);
        // The tolerance allows for rounding in the conversion but not for a missed snap, which
        // would leave 0.4 / 3000, about 0.00013.
        EXPECT_NEAR(d.RelativeCrop.left, c.expected.left, 1e-6);
        EXPECT_NEAR(d.RelativeCrop.top, c.expected.top, 1e-6);
        EXPECT_NEAR(d.RelativeCrop.right, c.expected.right, 1e-6);
        EXPECT_NEAR(d.RelativeCrop.bottom, c.expected.bottom, 1e-6);
    }
}

// Kind 1 is the largest centred square, kind 2 leaves 4 percent free on every side and kind 3
// takes a given box in pixels. Whatever cannot be worked out gives the full image.
TEST(ImageDescriptionTest, AutomaticRelativeCrops)
{
    struct sCase {
        const char* name;
        int32_t kind;
        bool withBox;
        CXRect box;  // position in left and top, size in the width and height
        double width, height;
        CTemplateRect<double> expected;
    };
    // For 6000 x 4000 the square is 4000 wide, leaving 1000 on each side, and 1000 / 6000 = 1/6. A
    // box ending at the right edge is expected at full width, with left 0 instead of 0.6, while
    // its top and bottom stay.
    const sCase cases[] = {
        {"square of a landscape image", 1, false, {}, 6000, 4000, {1.0 / 6, 0, 5.0 / 6, 1}},
        {"square of a portrait image", 1, false, {}, 4000, 6000, {0, 1.0 / 6, 1, 5.0 / 6}},
        {"margin", 2, false, {}, 6000, 4000, {0.04, 0.04, 0.96, 0.96}},
        {"box", 3, true, {100, 200, 400, 600}, 1000, 1000, {0.1, 0.2, 0.4, 0.6}},
        {"box reaching the right edge", 3, true, {600, 200, 1000, 600}, 1000, 1000, {0, 0.2, 1, 0.6}},
        {"box without a box", 3, false, {}, 1000, 1000, {0, 0, 1, 1}},
        {"unknown kind", 9, false, {}, 1000, 1000, {0, 0, 1, 1}},
        {"image without size", 1, false, {}, 0, 0, {0, 0, 1, 1}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CTemplateRect<double> r = MakeAutomaticRelativeCrop(c.kind, c.withBox ? &c.box : nullptr, c.width, c.height);
        EXPECT_DOUBLE_EQ(r.left, c.expected.left);
        EXPECT_DOUBLE_EQ(r.top, c.expected.top);
        EXPECT_DOUBLE_EQ(r.right, c.expected.right);
        EXPECT_DOUBLE_EQ(r.bottom, c.expected.bottom);
    }
}

// The zoom is the largest percentage at which the image, after its relative crop, fits the
// preset's size, and it is never above 100. Formats that take no size return false and leave both
// fields untouched.
TEST(ImageDescriptionTest, ZoomFromAnOutputPreset)
{
    struct sCase {
        const char* name;
        int32_t format, sizeType, ppi;
        double width, height, percentage;
        CTemplateRect<double> crop;
        bool applied;
        float zoom;
        int32_t outputPPI;
    };
    const CTemplateRect<double> full(0, 0, 1, 1);
    // The image is 4000 x 2000 pixels.
    const sCase cases[] = {
        {"pixels", 2, 1, 300, 1000, 1000, 0, full, true, 25, 300},
        {"centimetres", 0, 2, 254, 10, 10, 0, full, true, 25, 254},
        {"inches", 0, 3, 100, 10, 10, 0, full, true, 25, 100},
        {"only a height", 0, 1, 300, 0, 1000, 0, full, true, 50, 300},
        {"no larger than the image", 0, 1, 300, 8000, 8000, 0, full, true, 100, 300},
        {"inside the relative crop", 0, 1, 300, 1000, 1000, 0, {0, 0, 0.5, 0.5}, true, 50, 300},
        {"percentage", 0, 4, 200, 0, 0, 40, full, true, 40, 200},
        {"no size", 0, 0, 72, 0, 0, 40, full, true, 100, 72},
        {"DNG takes no size", 4, 1, 300, 1000, 1000, 0, full, false, 77, 0},
        {"nor movie exports", 1001, 1, 300, 1000, 1000, 0, full, false, 77, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        COutputPreset preset("P", c.format, 10, c.ppi, c.sizeType, c.width, c.height, c.percentage, "", 0);
        CImageDescription d;
        // 77 is not a result of any applied case, so finding it afterwards proves that the zoom
        // was not touched.
        d.Zoom = 77;
        d.RelativeCrop = c.crop;
        EXPECT_EQ(d.SetZoomFromOutputPreset(&preset, 4000, 2000), c.applied);
        EXPECT_FLOAT_EQ(d.Zoom, c.zoom);
        EXPECT_EQ(d.OutputPPI, c.outputPPI);
    }
    CImageDescription d;
    EXPECT_FALSE(d.SetZoomFromOutputPreset(nullptr, 4000, 2000));
}

// A zoom of 50 makes 1000 x 500 into 500 x 250, which is 125000 pixels. The formats from 0 on then
// take 3, 6 and 1 bytes, 1 bit, and 4, 2 and 8 bytes per pixel; the one-bit format gives 125000 /
// 8 = 15625. Unknown formats, here 7 and -1, give 0.
TEST(ImageDescriptionTest, EstimatedOutputBytesByPixelFormat)
{
    CImageDescription d;
    d.Zoom = 50;
    const uint64_t expected[] = {375000, 750000, 125000, 15625, 500000, 250000, 1000000, 0};
    for (int32_t format = 0; format < 8; ++format)
        EXPECT_EQ(d.GetEstimatedOutputBytes(format, 1000, 500), expected[format]) << format;
    EXPECT_EQ(d.GetEstimatedOutputBytes(-1, 1000, 500), 0u);
    // The relative crop counts as well: half the width leaves 250 x 250 pixels.
    d.RelativeCrop = CTemplateRect<double>(0, 0, 0.5, 1);
    EXPECT_EQ(d.GetEstimatedOutputBytes(0, 1000, 500), 250u * 250 * 3);
}

TEST(ImageDescriptionTest, TransformationTexts)
{
    struct sCase {
        double rotation;
        bool mirror;
        std::vector<std::string> expected;
    };
    // The texts come in a fixed order with the mirror last. A turn of -180.2 still gets the
    // right-angle text, so the sign and the fraction of a degree do not matter and the text stands
    // for other multiples of 90 too; 10 degrees gets only the general word.
    const sCase cases[] = {
        {0, false, {}},
        {90, true, {"Rotation", "90 Degree", "Mirror"}},
        {-180.2, false, {"Rotation", "90 Degree"}},
        {10, false, {"Rotation"}},
        {0, true, {"Mirror"}},
    };
    for (const sCase& c : cases) {
        CImageDescription d;
        d.Rotation = c.rotation;
        d.Mirror = c.mirror;
        EXPECT_EQ(d.GetTransformationTexts(), c.expected) << c.rotation;
    }
}

}  // namespace
