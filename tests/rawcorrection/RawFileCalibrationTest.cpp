// The raw file layer's calibration engine as the raw correction registers it: a capture
// written by the raw file writer, read back corrected, carries exactly the engine's own
// correction of the same black rows and image, whole or in blocks; what the engine cannot
// correct leaves the caller's samples as they were.

#include "processing/rawcorrection/RawFileCalibration.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "rawfile/RawDataDoubles.h"
#include "support/CalibrationBlockBuilder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace TiffTags;
using Pixels = std::vector<uint16_t>;

constexpr int32_t kWidth = 32, kHeight = 24, kBlackRows = 8;
// Corrections the capture applied: the per-pixel ones, channel gains and blemishes, and the
// overscan start. The spike clamp, the noise-spot filter, diffusion and the bad columns
// remain for the read.
constexpr uint64_t kAppliedLineFilters = 0x400005BE;
// The same without the black level: the engine crops and corrects every line.
constexpr uint64_t kAppliedCropping = kAppliedLineFilters & ~uint64_t(kQFBlackLevel);

// A version-25 calibration of the capture's size with a diffusion table and a kind-4 and a
// kind-7 bad column, its image below kBlackRows readout lines.
std::vector<uint8_t> Block(uint16_t width = kWidth, uint16_t height = kHeight, uint16_t version = 25)
{
    lgtest::CalibrationBlockBuilder b(version, width, height);
    b.Set8(41, 13);
    b.Set16(60, kBlackRows);  // fImageTop; fReadoutTop stays 0
    b.Set16(66, 8);
    std::vector<uint16_t> table(size_t(height) * 10, 0);
    for (size_t y = 0; y < height; ++y) {
        table[y * 10 + 0] = uint16_t(-300);
        table[y * 10 + 1] = uint16_t(-250);
        table[y * 10 + 3] = uint16_t(-350);
        table[y * 10 + 6] = uint16_t(-100);
    }
    b.AddWords(96, table);
    b.AddWords(108, {2, 10, 4, 0, 0, 20, 7, 0, 0});
    return b.Bytes();
}

Pixels Noise(size_t count, uint32_t seed, uint16_t base, uint16_t spread, bool spikes)
{
    std::mt19937 random(seed);
    Pixels p(count);
    for (uint16_t& v : p) {
        const uint32_t r = random() % 200;
        v = spikes && r == 0 ? 60000 : spikes && r == 1 ? 40 : uint16_t(base + random() % spread);
    }
    return p;
}

// A CCD capture that did not apply the CTE correction, with the block as its correction
// data and kBlackRows black rows above the image.
bool WriteCapture(RawDataTest::sWrittenCapture& file, const std::vector<uint8_t>& block, const Pixels& black,
                  uint64_t applied, bool bigEndian)
{
    CaptureTest::sCapture capture;
    capture.width = kWidth;
    capture.height = kHeight;
    capture.seed = 9;
    return file.Write(capture, bigEndian, [&](CRawTiffHeader& h) {
        h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 16, kTypeShort);
        CRawImageFileData::SetRawCorrection(&h, applied);
        h.SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, block.data(), uint32_t(block.size()), true,
                      kTypeUndefined);
        // UNDEFINED bytes in the file's byte order.
        std::vector<uint8_t> bytes;
        for (uint16_t v : black) {
            bytes.push_back(uint8_t(bigEndian ? v >> 8 : v));
            bytes.push_back(uint8_t(bigEndian ? v : v >> 8));
        }
        h.SetTagBytes(kMakerNoteIfd, kTopBlackDataMaker, bytes.data(), uint32_t(bytes.size()), true, kTypeUndefined);
        int32_t blackSize[2] = {kBlackRows, kWidth};
        h.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, blackSize, 2, kTypeLong);
    });
}

// The engine's own correction of the black rows and the image as one stream.
Pixels EngineCorrection(const std::vector<uint8_t>& block, uint64_t disable, int32_t blackLevel, const Pixels& black,
                        const Pixels& image)
{
    std::vector<uint8_t> bytes = block;
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    RawCorrection::CQubrixQFCalibration engine(stream, bytes.size(), disable, nullptr, blackLevel);
    engine.GetRawCorrection().SetBlackBlock(kWidth, kBlackRows);
    Pixels stream16 = black;
    stream16.insert(stream16.end(), image.begin(), image.end());
    Pixels buffer(stream16.size());
    const int32_t lines =
        engine.CorrectImage(stream16.data(), stream16.size(), 0, 0, true, buffer.data(), buffer.size(), true);
    EXPECT_EQ(lines, kHeight);
    buffer.resize(size_t(kWidth) * kHeight);
    return buffer;
}

struct sRegistered {
    sRegistered() { RegisterRawCorrectionServices(); }
    ~sRegistered()
    {
        SetQFCalibrationMaker(nullptr);
        SetCcdCalibrationStore(nullptr);
    }
};

TEST(RawFileCalibration, CorrectedReadEqualsTheEnginesOwnCorrectionOfTheSameSamples)
{
    sRegistered services;
    struct sCase {
        const char* name;
        uint64_t applied;
        bool bigEndian;
    };
    const sCase cases[] = {
        // The engine measures the black block and drops it.
        {"black block measured, line filters", kAppliedLineFilters, false},
        {"big-endian file", kAppliedLineFilters, true},
        // The black rows are incoming lines above the image: without room for them ahead of
        // the image the engine would end the image.
        {"black rows as readout lines", kAppliedCropping, false},
    };
    const std::vector<uint8_t> block = Block();
    const Pixels black = Noise(size_t(kWidth) * kBlackRows, 3, 1000, 40, false);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawDataTest::sWrittenCapture file;
        ASSERT_TRUE(WriteCapture(file, block, black, c.applied, c.bigEndian));
        const Pixels expected = EngineCorrection(block, c.applied, 300, black, file.raw);
        ASSERT_NE(expected, file.raw) << "the correction changes the capture";

        CRawImageFileData data(file.header.get(), file.stream.get());
        Pixels samples(file.raw.size(), 7);
        CXPoint size;
        int32_t failed = -1;
        ASSERT_TRUE(data.ReadCorrectedRawInto(samples.data(), samples.size(), size, 0, nullptr, 300, &failed));
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(size, CXPoint(kWidth, kHeight));
        EXPECT_EQ(samples, expected);
    }
}

// Straight through the seam, as the raw file layer calls it.
struct sSeam {
    explicit sSeam(std::vector<uint8_t> block, uint64_t flags = kAppliedLineFilters) : bytes(std::move(block))
    {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        calibration = NewQubrixQFCalibration(stream, uint32_t(bytes.size()), flags, 0);
    }
    std::vector<uint8_t> bytes;
    sRegistered services;
    std::unique_ptr<CQubrixQFCalibration> calibration;
};

TEST(RawFileCalibration, ImagesTheEngineCannotCorrectLeaveTheDestinationUnchanged)
{
    const Pixels image = Noise(size_t(kWidth) * kHeight, 4, 2000, 200, true);
    const Pixels black = Noise(size_t(kWidth) * kBlackRows, 5, 1000, 40, false);
    struct sCase {
        const char* name;
        uint16_t blockWidth;
        CXPoint topBlack;
        size_t blackGiven;
        size_t destination;
    };
    const sCase cases[] = {
        {"calibration of another width", kWidth + 2, CXPoint(kWidth, kBlackRows), black.size(), image.size()},
        {"destination of another size", kWidth, CXPoint(kWidth, kBlackRows), black.size(), image.size() - kWidth},
        {"fewer black samples than the black block", kWidth, CXPoint(kWidth, kBlackRows), black.size() - 1,
         image.size()},
        {"black block without black rows", kWidth, CXPoint(kWidth, kBlackRows), 0, image.size()},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sSeam seam(Block(c.blockWidth, kHeight));
        ASSERT_NE(seam.calibration, nullptr);
        seam.calibration->SetTopBlackSize(c.topBlack);
        Pixels destination(c.destination, 77);
        if (c.blackGiven > 0) {
            ASSERT_TRUE(seam.calibration->CorrectImage(black.data(), c.blackGiven, true, destination.data(),
                                                       destination.size(), 7));
        }
        EXPECT_FALSE(seam.calibration->CorrectImage(image.data(), image.size(), false, destination.data(),
                                                    destination.size(), 7));
        EXPECT_EQ(destination, Pixels(c.destination, 77));
    }
}

TEST(RawFileCalibration, TheBlackRowsNeedNotLieBeforeTheImage)
{
    // The raw file reads black rows and image into one buffer; a caller with two buffers
    // gets the same correction.
    const Pixels image = Noise(size_t(kWidth) * kHeight, 6, 2000, 200, true);
    const Pixels black = Noise(size_t(kWidth) * kBlackRows, 7, 1000, 40, false);
    Pixels together = black;
    together.insert(together.end(), image.begin(), image.end());
    Pixels results[2];
    for (int apart = 0; apart < 2; ++apart) {
        sSeam seam(Block());
        ASSERT_NE(seam.calibration, nullptr);
        seam.calibration->SetTopBlackSize(CXPoint(kWidth, kBlackRows));
        results[apart].assign(image.size(), 0);
        const uint16_t* blackRows = apart ? black.data() : together.data();
        const uint16_t* imageRows = apart ? image.data() : together.data() + black.size();
        ASSERT_TRUE(seam.calibration->CorrectImage(blackRows, black.size(), true, results[apart].data(),
                                                   results[apart].size(), 7));
        ASSERT_TRUE(seam.calibration->CorrectImage(imageRows, image.size(), false, results[apart].data(),
                                                   results[apart].size(), 7));
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], EngineCorrection(Block(), kAppliedLineFilters, 0, black, image));
}

TEST(RawFileCalibration, AnImageInBlocksGetsTheSameCorrectionAsAWholeOne)
{
    const Pixels image = Noise(size_t(kWidth) * kHeight, 12, 2000, 200, true);
    const Pixels black = Noise(size_t(kWidth) * kBlackRows, 13, 1000, 40, false);
    const Pixels expected = EngineCorrection(Block(), kAppliedLineFilters, 0, black, image);
    for (size_t block : {size_t(1), size_t(kWidth - 3), size_t(5 * kWidth + 7), image.size()}) {
        SCOPED_TRACE(block);
        sSeam seam(Block());
        ASSERT_NE(seam.calibration, nullptr);
        seam.calibration->SetTopBlackSize(CXPoint(kWidth, kBlackRows));
        Pixels out(image.size(), 0);
        ASSERT_TRUE(seam.calibration->CorrectImage(black.data(), black.size(), true, out.data(), out.size(), 0));
        for (size_t at = 0; at < image.size(); at += block)
            ASSERT_TRUE(seam.calibration->CorrectImage(image.data() + at, std::min(block, image.size() - at), false,
                                                       out.data(), out.size(), 0));
        EXPECT_EQ(out, expected);
    }
}

TEST(RawFileCalibration, DataWithoutAUsableHeaderMakesNoCalibration)
{
    sSeam version5(Block(kWidth, kHeight, 5));
    EXPECT_EQ(version5.calibration, nullptr);
    std::vector<uint8_t> notGain = Block();
    notGain[0] = 'X';
    sSeam wrongTag(notGain);
    EXPECT_EQ(wrongTag.calibration, nullptr);
}

}  // namespace
