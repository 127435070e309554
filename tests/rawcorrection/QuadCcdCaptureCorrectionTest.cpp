/*
 * Checks the dark and defect corrections of a four-quadrant CCD on small images whose results can
 * be worked out by hand. The first tests store a calibration, load it through sLoadedCcd and call
 * the correction object directly. The later ones add a capture header and go through
 * CorrectCcdCapture, which rewrites the image in place and may also update the header. Samples
 * occur in three forms: raw unsigned, signed working values at half the raw scale, and the output
 * form 2 * v + 512. The last test unpacks 13-bit rows into the working form.
 */
#include "processing/rawcorrection/QuadCcdCaptureCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/GenImage.h"
#include "core/rawfile/RawImageFileData.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/DarkCalibrationFiles.h"
#include "support/TestLog.h"
#include "tests/rawfile/CaptureFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

namespace {

using lgtest::CalibrationBlockBuilder;
using lgtest::sCcdCalibration;
using namespace TiffTags;

// As int16_t this is -32767, the working-form mark of a saturated sample. A raw 0xFFFF turns into
// it, and the output form shows it as 0xFFFF again.
constexpr int16_t kMarker = int16_t(0x8001);

// A correction that holds the calibration as the camera's cache gives it.
struct sLoadedCcd {
    explicit sLoadedCcd(const sCcdCalibration& c) : bytes(c.Bytes())
    {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        ccd = std::make_unique<CQuadCcdCorrection>(stream);
        // The file must be stored before the load, which gets only the serial and the cache to
        // find it by. EXPECT is used because gtest's ASSERT macros return from the function and do
        // not compile in a constructor.
        EXPECT_TRUE(StoreCcdCalibrationFile(bytes));
        EXPECT_TRUE(ccd->LoadCcdCalibration(c.serial, &cache));
    }
    std::vector<uint8_t> bytes;
    tQuadCcdCache cache;
    // Declared last and so destroyed first, while the cache it was loaded with still exists.
    std::unique_ptr<CQuadCcdCorrection> ccd;
};

std::vector<int16_t> Flat(int width, int height, int16_t value)
{
    return std::vector<int16_t>(size_t(width) * height, value);
}

// A row's list holds a column, a kind and that kind's parameters, so {1, 2, 64, 128} in row 0 is
// column 1, kind 2. The position picks the level: quadrant 0 is upper left, 1 upper right, 2 lower
// left and 3 lower right.
TEST(QuadCcdPixelCorrections, EntriesRemoveTheirModelledDarkSignal)
{
    // Exposure 1 s; quadrant levels 50, 60, 200, 300.
    sCcdCalibration c;
    c.pixels[0] = {1, 2, 64, 128};            // g^1 * 128 / 128 = 50
    c.pixels[1] = {5, 3, 10, 1, 0, 0};        // no rows above: nothing
    c.pixels[4] = {6, 5};                     // four marked neighbours: nothing
    c.pixels[6] = {12, 5};                    // the excess over its neighbours
    c.pixels[10] = {3, 4, 112, 2};            // (2 * 200 + 112) / 128 = 4
    // Column 10 of row 12 lies in quadrant 3, level 300: a = (1 * 300 + 84) / 128 = 3 and b = (12
    // * 300 + 240) / 128 = 30. The sample is 30 above its neighbours, so b is removed and 1030
    // becomes 1000.
    c.pixels[12] = {10, 3, 84, 1, 240, 12};   // a = 3, b = 30; an excess of 30 picks b
    c.pixels[14] = {2, 2, 64, 128};           // a marker stays
    sLoadedCcd loaded(c);
    std::vector<int16_t> image = Flat(16, 16, 1000);
    auto at = [&](int r, int x) -> int16_t& { return image[size_t(r) * 16 + x]; };
    // Marks the neighbours two samples away from row 4, column 6, the spacing of equal colours in
    // a Bayer pattern. With nothing left to compare against, the 1300 there stays, while the same
    // excess at row 6, column 12 is removed.
    for (auto [r, x] : {std::pair{2, 4}, {2, 6}, {2, 8}, {4, 4}})
        at(r, x) = kMarker;
    at(4, 6) = 1300;
    at(6, 12) = 1300;
    at(12, 10) = 1030;
    at(14, 2) = kMarker;
    const double levels[4] = {50, 60, 200, 300};
    loaded.ccd->ApplyPixelCorrections(image, levels, 1);

    struct sCase {
        int row, column;
        int16_t expected;
    };
    for (const sCase& k : std::initializer_list<sCase>{
             {0, 1, 950}, {1, 5, 1000}, {4, 6, 1300}, {6, 12, 1000}, {10, 3, 996}, {12, 10, 1000}, {14, 2, kMarker}})
        EXPECT_EQ(at(k.row, k.column), k.expected) << k.row << "," << k.column;
    EXPECT_EQ(at(0, 0), 1000) << "pixels without entries stay";
}

// Each defect is a column and a mask. Bit 0x400 asks for the kernel; low bits name single
// neighbours, such as 0x10 for the right one and 0x40 for the one below. These lie two samples
// away, not one.
TEST(QuadCcdPixelCorrections, DefectsTakeTheirNeighboursOrTheKernel)
{
    sCcdCalibration c;
    c.defects[2] = {{0, 0}, {5, 0}};  // no neighbours: column 0 stays, column 5 takes column 3
    c.defects[8] = {{8, 0x410}};      // kernel next to a marker: falls back to the right neighbour
    c.defects[12] = {{12, 0x400}};    // the kernel over clean neighbours
    c.defects[13] = {{4, 0x5A}};      // up, left, right and down
    sLoadedCcd loaded(c);
    std::vector<int16_t> image = Flat(16, 16, 1000);
    auto at = [&](int r, int x) -> int16_t& { return image[size_t(r) * 16 + x]; };
    at(2, 0) = 7000;
    at(2, 3) = 1234;
    at(2, 5) = 7000;
    // Two rows up and two columns right of the defect at row 8, column 8. This marker rules out
    // the kernel, so bit 0x10 supplies the 1500 from column 10.
    at(6, 10) = kMarker;
    at(8, 10) = 1500;
    at(8, 8) = 7000;
    at(12, 13) = 1800;  // weight 2 in the kernel
    at(12, 12) = 7000;
    // The defect below it reads rows 11 and 15. Had its upper neighbour come from row 12, the mean
    // would be (20000 + 1400 + 1000 + 1000) / 4 = 5850 instead of 1100.
    at(12, 4) = 20000;  // at distance 1: no neighbour
    at(13, 2) = 1400;
    at(13, 4) = 7000;
    const double levels[4] = {0, 0, 0, 0};
    loaded.ccd->ApplyPixelCorrections(image, levels, 1);
    EXPECT_EQ(at(2, 0), 7000);
    EXPECT_EQ(at(2, 5), 1234);
    EXPECT_EQ(at(8, 8), 1500);
    EXPECT_EQ(at(12, 12), 1200) << "(8000 + 2 * 800) / 8";
    EXPECT_EQ(at(13, 4), 1100) << "(1000 + 1400 + 1000 + 1000) / 4";
}

TEST(QuadCcdPixelCorrections, NoiseLevelsOfTheDarkRegions)
{
    // Left dark columns 0..1, right 13..15; rows 0..7 above the split, 15..8 below it.
    sCcdCalibration c;
    c.header = {{256, 0}, {264, 3}, {268, 12}, {260, 16}, {258, 0}, {262, 16}};
    sLoadedCcd loaded(c);
    std::vector<int16_t> image = Flat(16, 16, 0);
    // A checkerboard of +4 and -4 gives each sample the magnitude 4, so the expected level is 4.0
    // in all quadrants although their dark regions differ in size.
    for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 16; ++x)
            image[size_t(r) * 16 + x] = int16_t((x + r) % 2 ? 4 : -4);
    image[0] = 3000;  // an outlier outside the central 80 %
    ASSERT_TRUE(loaded.ccd->MeasureNoiseLevels(image));
    double levels[4];
    EXPECT_TRUE(loaded.ccd->GetNoiseLevels(levels));
    for (double v : levels)
        EXPECT_DOUBLE_EQ(v, 4.0);

    // Without right dark columns the second quadrant fails; the first keeps its new level.
    sCcdCalibration empty = c;
    empty.serial = 101;
    // The right dark region starts at column 13 and this value bounds its end, so 13 leaves no
    // column to measure.
    empty.header[260] = 13;
    sLoadedCcd second(empty);
    // Starting levels that differ from the measured 4 show which quadrants were overwritten before
    // the failure.
    second.ccd->SetNoiseLevels({7, 7, 7, 7});
    EXPECT_FALSE(second.ccd->MeasureNoiseLevels(image));
    second.ccd->GetNoiseLevels(levels);
    EXPECT_DOUBLE_EQ(levels[0], 4.0);
    EXPECT_DOUBLE_EQ(levels[1], 7.0);
    EXPECT_DOUBLE_EQ(levels[3], 7.0);
}

// The frame is corrected in place and also written in the output form. A dark value counts only
// when its magnitude exceeds its quadrant's threshold: -6 is beyond 5.9 and gives 1000 + 6 = 1006,
// 41 is beyond 40 and gives 959. A marker on either side leaves the sample as it was.
TEST(QuadCcdPixelCorrections, DarkFrameIsSubtractedOutsideItsThreshold)
{
    sLoadedCcd loaded(sCcdCalibration{});
    std::vector<int16_t> first = Flat(16, 16, 1000), dark = Flat(16, 16, 0);
    dark[0] = 5;     // within +-5.9 of quadrant 0: kept
    dark[1] = -6;    // outside
    dark[15] = 30;   // quadrant 1, threshold 40: kept
    dark[255] = 41;  // quadrant 3, threshold 40: subtracted
    dark[2] = kMarker;
    first[3] = kMarker;
    dark[3] = 100;
    const double thresholds[4] = {5.9, 40, 40, 40};
    // Makes the subtraction write its BlackSum files. The setting is global, so it goes back to 0
    // right after the call to keep it from affecting later tests.
    gDebugManager->SetValue("DumpMulti", false, 1);
    std::error_code ec;
    // Removes the whole dump folder, so that files left by an earlier run cannot satisfy the size
    // checks below.
    std::filesystem::remove_all(CGenImage::GetDumpFolder(), ec);
    std::vector<uint16_t> output(256);
    loaded.ccd->SubtractDarkFrame(output.data(), first, dark, thresholds);
    gDebugManager->SetValue("DumpMulti", false, 0);
    EXPECT_EQ(first[0], 1000);
    EXPECT_EQ(first[1], 1006);
    EXPECT_EQ(first[15], 1000);
    EXPECT_EQ(first[255], 959);
    EXPECT_EQ(first[2], 1000) << "a marked dark value";
    EXPECT_EQ(first[3], kMarker);
    EXPECT_EQ(output[1], 2 * 1006 + 512);
    EXPECT_EQ(output[3], 0xFFFF);
    const std::string folder = CGenImage::GetDumpFolder();
    // 256 samples of two bytes make 512 bytes. The name is appended without a separator, so the
    // folder string has to end in one.
    EXPECT_EQ(std::filesystem::file_size(folder + "BlackSum_I.raw"), 512u);
    EXPECT_EQ(std::filesystem::file_size(folder + "BlackSum_B.raw"), 512u);
    EXPECT_FALSE(std::filesystem::exists("BlackSum_I.raw")) << "nothing in the working directory";
}

// ------------------------------------------------------------------------------------------
// Captures

// A capture of width x height with the maker-note values of the dark correction.
std::unique_ptr<CRawTiffHeader> Capture(int32_t ccdType, uint32_t serial, int width = 16, int height = 16,
                                        int32_t exposureMs = 1000)
{
    CaptureTest::sCapture c;
    c.width = width;
    c.height = height;
    c.mainPreview = false;
    c.previewIfd = false;
    c.gps = false;
    std::unique_ptr<CRawTiffHeader> h = CaptureTest::MakeCapture(c, CaptureTest::BayerImage(width, height, 3));
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, ccdType, kTypeLong);
    // The first value is the exposure in milliseconds; the default 1000 is the 1 s that the
    // expected results are worked out with.
    const int32_t timing[7] = {exposureMs, 0, 0, 0, 0, 0, 0};
    CRawImageFileData::SetExposureTimingVariables(h.get(), timing);
    // The upper 32 bits carry the serial by which the calibration is found. The cast comes first
    // because shifting a 32-bit value by 32 is undefined.
    CRawImageFileData::SetImageUniqueID(h.get(), uint64_t(serial) << 32 | 77);
    CRawImageFileData::SetRawCorrection(h.get(), 0x1);
    return h;
}

// A later call for the same tag replaces the earlier list; the tests use this to spoil or adjust
// one setting after SetCalibratedValues.
void SetDoubles(CRawTiffHeader& h, uint16_t tag, std::vector<double> values)
{
    h.SetMultiDoubleTag(kMakerNoteIfd, tag, values.data(), uint32_t(values.size()), kTypeSRational);
}

// The calibrated dark values: per quadrant an offset of 10.5 and no slope; overclock levels;
// equal deviations (no added noise).
void SetCalibratedValues(CRawTiffHeader& h, double overclock)
{
    SetDoubles(h, kDarkCalculationValuesMaker, {10.5, 0, 0, 10.5, 0, 0, 10.5, 0, 0, 10.5, 0, 0});
    SetDoubles(h, kVerticalOverClockLevelMaker, {overclock, overclock, overclock, overclock});
    SetDoubles(h, kHorizontalOverClockStdDeviationMaker, {0, 3, 0, 3, 0, 3, 0, 3});
}

// Fills the unsigned buffer that CorrectCcdCapture takes. For CCD types 12 and 14 the values are
// raw, so 2000 means a working 1000; the type 13 test passes working values in the same kind of
// buffer.
std::vector<uint16_t> RawImage(int width, int height, uint16_t value)
{
    return std::vector<uint16_t>(size_t(width) * height, value);
}

TEST(CcdCaptureCorrection, CalibratedDarkSignal)
{
    struct sCase {
        const char* what;
        int16_t darkCurrent;  // stored value; x 16 in the plane
        double overclock;
        int16_t expected;  // from raw 2000 (working 1000)
    };
    // The exposure is 1000 ms in each case, so only the overclock level changes B. Level 10 gives
    // 10 * 256 = 2560; level 1000 gives 256000, clamped to 32767, which subtracts 16 * 32767 * 128
    // / 2^23, just under 8. From 1000 - 10.5 = 989.5 that leaves about 981.5, stored as 981.
    const sCase cases[] = {
        {"gain 1, no offset or dark current: v - A / 256", 0, 0, 989},
        {"B clamped at 32767 for a long exposure", 1, 1000, 981},
        {"a short one", 1, 10, 988},  // B = 2560: 16 * 2560 * 128 / 2^23 = 0.625
    };
    uint32_t serial = 200;
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.what);
        sCcdCalibration c;
        // A serial of its own ties each case to its own stored calibration.
        c.serial = ++serial;
        c.darkCurrent.assign(256, k.darkCurrent);
        sLoadedCcd loaded(c);
        auto h = Capture(12, c.serial);
        SetCalibratedValues(*h, k.overclock);
        std::vector<uint16_t> image = RawImage(16, 16, 2000);
        image[16 * 5 + 5] = 0xFFFF;
        uint64_t applied = 0;
        tQuadCcdCache cache;
        // Index -1 stands for a single capture; 0 and 1 are the exposure and the dark frame of a
        // pair.
        EXPECT_TRUE(CorrectCcdCapture(*loaded.ccd, applied, image, {}, h.get(), -1, 0, &cache));
        EXPECT_EQ(applied, 0x180009CFEull);
        EXPECT_EQ(int16_t(image[16 * 3 + 7]), k.expected);
        EXPECT_EQ(int16_t(image[16 * 3]), 1000) << "a row's first sample is left alone";
        EXPECT_EQ(image[16 * 5 + 5], 0x8001) << "a saturated sample stays marked";
    }
}

TEST(CcdCaptureCorrection, SecondPassMarksAndRemovesHotPixels)
{
    sCcdCalibration c;
    c.serial = 300;
    c.defects[6] = {{6, 0x400}};  // three marked direct neighbours
    c.defects[9] = {{9, 0x1A}};   // up, left, right: one marked, counted as 32768
    // Two entries of four values each, one after the other in the same row list.
    c.pixels[10] = {4, 2, 64, 0, 12, 2, 64, 128};  // s = 0 at column 4, L * t at column 12
    sLoadedCcd loaded(c);
    auto h = Capture(14, c.serial);
    SetCalibratedValues(*h, 0);
    // 2042 / 2 = 1021, less the offset of 10.5 is 1010.5, kept as 1010.
    std::vector<uint16_t> image = RawImage(16, 16, 2042);  // 1010 after the first pass
    auto at = [&](int r, int x) -> uint16_t& { return image[size_t(r) * 16 + x]; };
    for (auto [r, x] : {std::pair{4, 6}, {6, 4}, {6, 8}, {7, 9}})
        at(r, x) = 0xFFFF;
    at(10, 4) = 0xFFFF;
    at(10, 12) = 0xFFFF;
    uint64_t applied = 0;
    tQuadCcdCache cache;
    // Must follow SetCalibratedValues, which set all four levels to 0. Row 10, column 12 lies in
    // quadrant 3 and so sees the 64.
    SetDoubles(*h, kVerticalOverClockLevelMaker, {0, 0, 0, 64});
    ASSERT_TRUE(CorrectCcdCapture(*loaded.ccd, applied, image, {}, h.get(), -1, 0, &cache));
    EXPECT_EQ(at(6, 6), 0x8004);
    // The marker enters the mean as a very bright sample: (32768 + 2020) / 3 = 11596.
    EXPECT_EQ(at(9, 9), (32768 + 2 * 1010) / 3) << "one marker against two valid neighbours";
    // Nothing is subtracted from 32768 here, and the result is held at 32767, the largest int16_t.
    EXPECT_EQ(at(10, 4), 32767) << "a marker with s = 0";
    // Quadrant 3's level 64 over 1 s: 64 * 128 / 128 = 64.
    EXPECT_EQ(at(10, 12), 32768 - 64);
}

TEST(CcdCaptureCorrection, RefusalsLeaveTheImageUnchanged)
{
    sCcdCalibration c;
    c.serial = 400;
    sLoadedCcd loaded(c);
    const std::vector<uint16_t> original = RawImage(16, 16, 2000);
    struct sCase {
        const char* what;
        std::function<void(CRawTiffHeader&)> spoil;
        int32_t ccdType;
    };
    const sCase cases[] = {
        {"no .CCD file for the back", [](CRawTiffHeader& h) { CRawImageFileData::SetImageUniqueID(&h, 999ull << 32); }, 12},
        {"a short dark-calculation list", [](CRawTiffHeader& h) { SetDoubles(h, kDarkCalculationValuesMaker, {1, 2, 3}); }, 12},
        {"three overclock levels", [](CRawTiffHeader& h) { SetDoubles(h, kVerticalOverClockLevelMaker, {1, 2, 3}); }, 16},
        {"another CCD type without its eight dark values", [](CRawTiffHeader&) {}, 13},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.what);
        auto h = Capture(k.ccdType, c.serial);
        SetCalibratedValues(*h, 0);
        // Runs after valid values are in place, so that each case has one reason to fail. The last
        // case changes nothing: type 13 needs eight dark values and the list holds twelve.
        k.spoil(*h);
        std::vector<uint16_t> image = original;
        uint64_t applied = 0;
        tQuadCcdCache cache;
        EXPECT_FALSE(CorrectCcdCapture(*loaded.ccd, applied, image, {}, h.get(), -1, 0, &cache));
        EXPECT_EQ(image, original);
    }
    uint64_t applied = 0;
    std::vector<uint16_t> image = original;
    EXPECT_FALSE(CorrectCcdCapture(*loaded.ccd, applied, image, {}, nullptr, -1, 0, nullptr));
}

TEST(CcdCaptureCorrection, OtherCcdTypesTakeThePixelCorrectionsAndPairs)
{
    sCcdCalibration c;
    c.serial = 500;
    c.header = {{256, 0}, {264, 3}, {268, 12}, {260, 16}, {258, 0}, {262, 16}};
    // Kind 4 with both parameters 0 removes (0 * level + 0) / 128 = 0, so no sample changes.
    c.pixels[3] = {5, 4, 0, 0};  // keeps the list present
    sLoadedCcd loaded(c);
    auto h = Capture(13, c.serial);
    SetDoubles(*h, kVerticalOverClockLevelMaker, {0, 0, 0, 0});
    SetDoubles(*h, kDarkCalculationValuesMaker, {0, 0, 0, 0, 0, 0, 0, 0});

    // A single capture in the working form comes out in the output form.
    std::vector<uint16_t> image(256);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(1000 + (i % 2 ? 4 : -4));
    uint64_t applied = 0;
    tQuadCcdCache cache;
    ASSERT_TRUE(CorrectCcdCapture(*loaded.ccd, applied, image, {}, h.get(), -1, 0, &cache));
    EXPECT_EQ(applied, 0x18BEu);
    EXPECT_EQ(image[1], 2 * 1004 + 512);
    // Capture set the flags to 0x1; the successful correction adds 0x400.
    EXPECT_EQ(CRawImageFileData::GetRawCorrection(h.get()), 0x401u);
    uint16_t black = 0;
    EXPECT_TRUE(CRawImageFileData::GetBlackLevel(h.get(), &black));
    // A working value of 0 comes out as 2 * 0 + 512, which makes 512 the black level.
    EXPECT_EQ(black, 512);

    // A pair: the exposure is kept, the dark frame is subtracted where it is outside its noise.
    CRawImageFileData::SetRawCorrection(h.get(), 0x2);
    std::vector<uint16_t> exposure = RawImage(16, 16, 1000);
    // The exposure stays inside the correction object until the dark frame arrives, so both calls
    // of a pair must use the same object, exposure first.
    ASSERT_TRUE(CorrectCcdCapture(*loaded.ccd, applied, exposure, {}, h.get(), 0, 0, &cache));
    EXPECT_EQ(loaded.ccd->StoredFrame().size(), 256u);
    CRawImageFileData::SetRawCorrection(h.get(), 0x8);
    std::vector<uint16_t> dark(256);
    for (size_t i = 0; i < dark.size(); ++i)
        dark[i] = uint16_t(int16_t(i % 2 ? 4 : -4));
    dark[16 * 5 + 6] = 200;
    ASSERT_TRUE(CorrectCcdCapture(*loaded.ccd, applied, dark, {}, h.get(), 1, 0, &cache));
    // The corrected exposure is returned in the dark frame's buffer: 1000 - 200 = 800 in the
    // working form, 2112 in the output form.
    EXPECT_EQ(dark[16 * 5 + 6], 2 * 800 + 512);
    EXPECT_EQ(dark[16 * 5 + 7], 2 * 1000 + 512) << "a dark value within its noise";
    EXPECT_EQ(CRawImageFileData::GetRawCorrection(h.get()), 0x402u) << "the exposure's flags";

    // exiftool reads the black level the correction wrote.
    const std::string path = std::string(getenv("TMPDIR")) + "/OtherCcdTypes.tif";
    {
        // The enclosing block destroys the writer before exiftool opens the file.
        auto out = CaptureTest::NewFile(path, false);
        ASSERT_TRUE(CaptureTest::WriteCapture(*h, *out, false));
    }
    // With -s3 only the value is printed, and 2>&1 adds error output to the text that a failed
    // check shows.
    FILE* tool = popen(("exiftool -s3 -BlackLevel '" + path + "' 2>&1").c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char line[256] = {};
    std::string text;
    while (std::fgets(line, sizeof(line), tool) != nullptr)
        text += line;
    pclose(tool);
    EXPECT_NE(text.find("512"), std::string::npos) << text;
}

TEST(CcdCaptureCorrection, UnpacksPackedRows)
{
    // Two rows of three 13-bit samples: 39 bits, two words per row, read from the top bit.
    struct sCase {
        uint16_t code;
        int16_t working;
    };
    // Codes expand along three lines: 2 * c, then 2 * (2 * c - 4096), then 2 * (4 * c - 16384).
    // They meet at 4096 and 6144, giving 8192 and 16384, so 6143 is the last code before the
    // steepest part. The top code 8191 becomes the marker instead of 32760.
    const sCase cases[] = {{100, 200}, {4095, 8190}, {5000, 2 * (2 * 5000 - 4096)}, {6143, 16380},
                           {7000, 2 * (4 * 7000 - 16384)}, {8191, kMarker}};
    std::vector<uint8_t> bytes(16, 0);
    auto put = [&](int row, int index, uint16_t code) {
        for (int b = 0; b < 13; ++b) {
            const int bit = index * 13 + b;  // from the most significant bit of the row
            // The words are little-endian: the first bit of a row is bit 31 of word 0, stored in
            // byte 3. The third sample takes bits 26 to 38 and so crosses from word 0 into word 1.
            const int word = bit / 32, inWord = 31 - bit % 32;
            if (code & (1u << (12 - b)))
                bytes[size_t(row * 8 + word * 4 + inWord / 8)] |= uint8_t(1u << (inWord % 8));
        }
    };
    for (int i = 0; i < 6; ++i)
        put(i / 3, i % 3, cases[i].code);
    std::vector<int16_t> image(6, 0);
    ASSERT_TRUE(UnpackRawRows(image, {bytes.data(), bytes.size()}, 3, 2, 13));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(image[size_t(i)], cases[i].working) << cases[i].code;

    std::vector<int16_t> untouched(6, 5);
    // Two rows of two 4-byte words need 16 bytes. With 15 the call must refuse before it writes a
    // sample.
    EXPECT_FALSE(UnpackRawRows(untouched, {bytes.data(), 15}, 3, 2, 13)) << "a source one byte short";
    EXPECT_EQ(untouched, std::vector<int16_t>(6, 5));
    // Here the source is complete, but the destination has room for five of the 3 * 2 samples.
    EXPECT_FALSE(UnpackRawRows(std::span<int16_t>(untouched).first(5), {bytes.data(), 16}, 3, 2, 13));
}

}  // namespace
