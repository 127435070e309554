/*
 * Runs synthetic 16 x 8 readouts through the multi-shot CCD correction and checks the 8 x 8
 * result, the capture's tags and the diagnostic files. Frames are made in image order; the tests
 * of FpgaCorrect first turn them into readout order, while the others hand them straight to
 * CorrectMultiShotFrame. The correction object carries state between calls: shot 0 of a pair is
 * stored in it and shot 1 consumes it, so both must go to the same object in that order. Shot
 * number -1 stands for a single exposure.
 */
#include "processing/rawcorrection/QuadCcdMultiShot.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/GenImage.h"
#include "core/rawfile/RawImageFileData.h"
#include "support/CalibrationBlockBuilder.h"
#include "tests/rawfile/CaptureFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>

namespace {

using namespace TiffTags;

// A raw line is twice as wide as a corrected one, so the same pixel has index y * 16 + x in the
// readout and y * 8 + x in the output.
constexpr int32_t kRawWidth = 16, kRawHeight = 8, kWidth = 8, kHeight = 8;

// A calibration of an 8 x 8 image read as a 16 x 8 readout: the first part of a readout
// line fills columns 0..7, the rest the overclock columns 8..15; split at column 4 and row 4.
// Without dark windows unless the header says otherwise; no planes (gain 1, no dark current).
std::unique_ptr<CQuadCcdCorrection> Calibration(const std::map<size_t, uint16_t>& values = {})
{
    lgtest::CalibrationBlockBuilder b(30, kWidth, kHeight);
    b.Set16(66, 16).Set32(140, 1);
    b.Set16(248, 8).Set16(250, 8).Set16(252, 4).Set16(254, 4);
    // Read as left 1, top 2, right 7, bottom 6, these give the origin 1 2 and the size 6 4 that
    // exiftool is expected to report.
    b.Set16(48, 1).Set16(50, 2).Set16(52, 7).Set16(54, 6);  // the crop written to the capture
    for (const auto& [at, v] : values)
        b.Set16(at, v);
    // The bytes and the stream end with this function while the correction lives on, so the tests
    // rely on the constructor having taken what it needs.
    std::vector<uint8_t> bytes = b.Bytes();
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    return std::make_unique<CQuadCcdCorrection>(stream);
}

// An image-order frame whose every value is distinct and even in its two low bits pattern.
std::vector<uint16_t> ImageFrame()
{
    // Values run from 1000 to 1000 + 8 * 127 = 2016. Being multiples of 8 they have clear low
    // bits, and they stay far below the saturation codes.
    std::vector<uint16_t> frame(size_t(kRawWidth) * kRawHeight);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint16_t(1000 + 8 * i);
    return frame;
}

TEST(QuadCcdMultiShot, SortingUndoesTheReadoutOrder)
{
    auto ccd = Calibration();
    std::vector<uint16_t> image = ImageFrame(), readout(image.size());
    ToReadoutOrder(*ccd, readout, image, kRawWidth, kRawHeight);
    EXPECT_NE(readout, image);
    std::vector<int16_t> output(size_t(kWidth) * kHeight);
    double means[4], intercepts[4], slopes[4];
    FpgaCorrect(*ccd, output, kRawWidth, kRawHeight, readout, means, intercepts, 1.0, slopes, nullptr);
    // Just the first 8 of the 16 columns are compared, since the overclock columns do not reach
    // the output.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            EXPECT_EQ(output[size_t(y) * kWidth + x], image[size_t(y) * kRawWidth + x]) << x << "," << y;
    // The same in place, and the readout is recognised by its low bits only where the frame
    // holds row 100.
    std::vector<uint16_t> inPlace = image;
    // An empty destination selects the in-place form, which must give the same order as the
    // copying one.
    ToReadoutOrder(*ccd, {}, inPlace, kRawWidth, kRawHeight);
    EXPECT_EQ(inPlace, readout);
    EXPECT_FALSE(IsReadoutOrder(readout, kRawWidth, kRawHeight)) << "too small: image order";
    std::vector<uint16_t> large(200 * 120, 0);
    // Four neighbours in row 100 carry 0, 1, 2, 3 in their two low bits (4, 5, 6, 7), which marks
    // readout order. Changing the last to 4 clears its low bits and breaks the pattern.
    for (int i = 0; i < 4; ++i)
        large[100 * 200 + 100 + i] = uint16_t(4 + i);
    EXPECT_TRUE(IsReadoutOrder(large, 200, 120));
    large[100 * 200 + 103] = 4;
    EXPECT_FALSE(IsReadoutOrder(large, 200, 120));
}

TEST(QuadCcdMultiShot, SaturationMarksTheSampleAndItsSuccessor)
{
    // Output 0's readout-line correction subtracts twice its previous sample (B = 4096).
    auto ccd = Calibration({{298, 4096}});
    std::vector<uint16_t> image = ImageFrame(), readout(image.size());
    ToReadoutOrder(*ccd, readout, image, kRawWidth, kRawHeight);
    std::vector<int16_t> output(size_t(kWidth) * kHeight);
    double means[4], intercepts[4], slopes[4];
    FpgaCorrect(*ccd, output, kRawWidth, kRawHeight, readout, means, intercepts, 1.0, slopes, nullptr);
    // With 1000 and 1008 as the first two samples this is 1008 - 2000 = -992, so negative results
    // are kept.
    EXPECT_EQ(output[1], image[1] - 2 * image[0]) << "output 0 reads row 0 from the left";
    // The lowest saturated raw code goes into the first sample of output 0.
    readout[0] = 0xFFFC;
    FpgaCorrect(*ccd, output, kRawWidth, kRawHeight, readout, means, intercepts, 1.0, slopes, nullptr);
    EXPECT_EQ(uint16_t(output[0]), 0x8001);
    // 1008 - 2 * 32767 lies far below the range, so the result stops at -16384. Sample 3 is normal
    // again, as its predecessor is not saturated.
    EXPECT_EQ(output[1], -16384) << "its successor sees a previous value of 32767";
    EXPECT_EQ(output[3], image[3] - 2 * image[2]);
}

TEST(QuadCcdMultiShot, DarkLevelIsFittedAndDitheredPerRow)
{
    // Quadrant dark windows: columns 0..4 (left) and 8..12 (right), rows 0..3 above the split
    // and 7..4 below it. Dark values 2, 3, 3, 2 fit a level of 2.5 with slope 0.
    auto ccd = Calibration({{256, 0}, {264, 5}, {268, 7}, {258, 0}, {262, 8}});
    std::vector<uint16_t> image = ImageFrame();
    const uint16_t dark[4] = {2, 3, 3, 2};
    for (int j = 0; j < 4; ++j)
        for (int x : {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}) {
            // The same value goes into row j and its mirror row 7 - j, so the quadrants above and
            // below the split see the same sequence from the outer edge inwards.
            image[size_t(j) * kRawWidth + x] = dark[j];
            image[size_t(7 - j) * kRawWidth + x] = dark[j];
        }
    std::vector<uint16_t> readout(image.size());
    ToReadoutOrder(*ccd, readout, image, kRawWidth, kRawHeight);
    std::vector<int16_t> output(size_t(kWidth) * kHeight);
    // Residuals start at -1, a value no fit can yield, so one left unwritten would fail.
    double means[4], intercepts[4], slopes[4], residuals[4] = {-1, -1, -1, -1};
    FpgaCorrect(*ccd, output, kRawWidth, kRawHeight, readout, means, intercepts, 1.0, slopes, residuals);
    for (int q = 0; q < 4; ++q) {
        EXPECT_DOUBLE_EQ(slopes[q], 0) << q;
        EXPECT_DOUBLE_EQ(intercepts[q], 2.5) << q;
        // Each dark value lies 0.5 from the level of 2.5, hence a residual of 0.5.
        EXPECT_DOUBLE_EQ(residuals[q], 0.5) << q;
    }
    // A level of 2.5 cannot be subtracted from whole numbers, so 3 and 2 alternate along the row
    // and average to it.
    const int offsets[4] = {3, 2, 3, 2};
    for (int x = 0; x < 4; ++x) {
        // Row 5 is checked in the left half and row 2 in the right, which covers two diagonally
        // opposite quadrants.
        EXPECT_EQ(output[size_t(5) * kWidth + x], image[size_t(5) * kRawWidth + x] - offsets[x]) << x;
        EXPECT_EQ(output[size_t(2) * kWidth + 4 + x], image[size_t(2) * kRawWidth + 4 + x] - offsets[x]) << x;
    }
}

std::unique_ptr<CRawTiffHeader> MultiShotCapture()
{
    CaptureTest::sCapture c;
    c.width = kRawWidth;
    c.height = kRawHeight;
    c.mainPreview = false;
    c.previewIfd = false;
    c.gps = false;
    auto h = CaptureTest::MakeCapture(c, CaptureTest::BayerImage(kRawWidth, kRawHeight, 5));
    const int32_t timing[7] = {500, 0, 0, 0, 0, 0, 0};
    CRawImageFileData::SetExposureTimingVariables(h.get(), timing);
    // A known starting word lets the tests tell added correction bits from a word left untouched.
    CRawImageFileData::SetRawCorrection(h.get(), 0x10000);
    return h;
}

TEST(QuadCcdMultiShot, PairsAndSingleShotsWriteTheCorrectedCapture)
{
    auto ccd = Calibration();
    auto h = MultiShotCapture();
    // The image is filled with 7 so that any write during the first shot would show.
    std::vector<uint16_t> first = ImageFrame(), image(size_t(kRawWidth) * kRawHeight, 7);
    const std::vector<uint16_t> untouched = image;
    EXPECT_EQ(CorrectMultiShotFrame(*ccd, image, first, h.get(), 0), kWidth * kHeight * 2);
    EXPECT_EQ(image, untouched) << "the first shot of a pair is only kept";
    EXPECT_EQ(ccd->StoredFrame().size(), size_t(kRawWidth) * kRawHeight);

    // The dark frame of the pair: the stored shot less the dark values outside its noise.
    std::vector<uint16_t> dark(size_t(kRawWidth) * kRawHeight, 0);
    dark[3 * kRawWidth + 2] = 100;
    ASSERT_EQ(CorrectMultiShotFrame(*ccd, image, dark, h.get(), 1), kWidth * kHeight * 2);
    // The first shot holds 1000 + 8 * 50 = 1400 here, so the result is 2 * (1400 - 100) + 512 =
    // 3112. The neighbour has a dark value of 0 and keeps its full signal.
    EXPECT_EQ(image[3 * kWidth + 2], 2 * (first[3 * kRawWidth + 2] - 100) + 512);
    EXPECT_EQ(image[3 * kWidth + 3], 2 * first[3 * kRawWidth + 3] + 512);
    EXPECT_TRUE(ccd->StoredFrame().empty());

    // A single shot of a capture of its own; exiftool reads what the capture now says.
    h = MultiShotCapture();
    std::vector<uint16_t> single = ImageFrame();
    ASSERT_EQ(CorrectMultiShotFrame(*ccd, image, single, h.get(), -1), kWidth * kHeight * 2);
    // Index 9 is row 1, column 1, which is raw index 17 with the value 1136, giving 2784. The
    // expectation uses a fresh frame, so it does not depend on what the call does to its source.
    EXPECT_EQ(image[9], 2 * ImageFrame()[kRawWidth + 1] + 512);
    EXPECT_EQ(CRawImageFileData::GetRawCorrection(h.get()), 0x10000u | 0x5FE);
    const std::string path = std::string(getenv("TMPDIR")) + "/MultiShot.tif";
    {
        // The raw data now has the corrected size.
        h->SetImage(kRawIfd, image.data(), 16, 1, CXPoint(kWidth, kHeight), 0, false, 1);
        CRawImageFileData::SetRawCorrection(h.get(), 0x10000u | 0x5FE);
        // The file object goes out of scope at the end of this block, before exiftool opens the
        // path.
        auto out = CaptureTest::NewFile(path, false);
        ASSERT_TRUE(CaptureTest::WriteCapture(*h, *out, false));
    }
    // Error output is merged into the text, so a failed run of the tool shows up in the test's
    // message.
    FILE* tool = popen(("exiftool -s -SubIFD:BlackLevel -SubIFD:DefaultCropOrigin -SubIFD:DefaultCropSize "
                        "-SubIFD:ImageWidth -SubIFD:ImageHeight '" + path + "' 2>&1").c_str(), "r");
    ASSERT_NE(tool, nullptr);
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof(line), tool) != nullptr)
        text += line;
    pclose(tool);
    // The pattern " *:" absorbs the spaces with which exiftool aligns its columns. The black level
    // is the 512 added to each corrected value.
    for (const char* expected : {"BlackLevel *: 512", "DefaultCropOrigin *: 1 2", "DefaultCropSize *: 6 4",
                                 "ImageWidth *: 8", "ImageHeight *: 8"})
        EXPECT_TRUE(std::regex_search(text, std::regex(expected))) << expected << "\n" << text;
}

TEST(QuadCcdMultiShot, DiagnosticsGoToTheDumpFolderOnlyUnderTheirKey)
{
    const char* names[] = {"BlackSum_I.raw", "BlackSum_B.raw", "Temps.raw", "Fpga.raw", "BlackSub.raw",
                           "QuadCcdCorrection.txt"};
    // Each run uses its own calibration and capture, so nothing stored by the first run can affect
    // the second.
    auto pair = [] {
        auto ccd = Calibration();
        auto h = MultiShotCapture();
        std::vector<uint16_t> first = ImageFrame(), dark(first.size(), 0), image(first.size(), 0);
        EXPECT_GT(CorrectMultiShotFrame(*ccd, image, first, h.get(), 0), 0);
        EXPECT_GT(CorrectMultiShotFrame(*ccd, image, dark, h.get(), 1), 0);
    };
    std::error_code ec;
    // Files left by an earlier run would break the check that nothing is written without the key.
    std::filesystem::remove_all(CGenImage::GetDumpFolder(), ec);
    pair();
    const std::string folder = CGenImage::GetDumpFolder();
    for (const char* name : names)
        EXPECT_FALSE(std::filesystem::exists(folder + name)) << name;
    gDebugManager->SetValue("DumpMulti", false, 1);
    pair();
    // The key is global, so it is reset at once to keep later tests from writing dumps.
    gDebugManager->SetValue("DumpMulti", false, 0);
    for (const char* name : names) {
        EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
        EXPECT_FALSE(std::filesystem::exists(name)) << "nothing in the working directory: " << name;
    }
    EXPECT_EQ(std::filesystem::file_size(folder + "BlackSub.raw"), size_t(kWidth) * kHeight * 2);
}

TEST(QuadCcdMultiShot, RefusesWithoutRawFileData)
{
    auto ccd = Calibration();
    std::vector<uint16_t> source = ImageFrame(), image(source.size(), 0);
    EXPECT_EQ(CorrectMultiShotFrame(*ccd, image, source, nullptr, -1), 0);
    auto h = MultiShotCapture();
    // Ten samples cannot hold the 64 of the result, so the call must return 0 before it changes
    // the capture's correction word.
    EXPECT_EQ(CorrectMultiShotFrame(*ccd, std::span<uint16_t>(image).first(10), source, h.get(), -1), 0);
    EXPECT_EQ(CRawImageFileData::GetRawCorrection(h.get()), 0x10000u) << "nothing written";
}

}  // namespace
