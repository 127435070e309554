// The reader of files without a usable raw header: crops of files of the oldest layout (one
// big-endian directory whose private tag holds the samples), their margins, the fixed green
// balance of the backs that need it, and files that lie about their raw data.

#include "CropFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/records/RawCaptureInfo.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace croptest;

namespace {

class OldCropReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the tests write and open their captures.
        InitStreamFactory();
        gDebugManager->ClearLogLines();
    }

    /// A file of the oldest layout holding raw (the pattern unless given), kWidth x kHeight
    /// by its capture info, with that raw crop.
    std::string WriteOld(const std::string& name, const CXRect& rawCrop, const std::vector<uint16_t>& raw = Pattern())
    {
        CRawCaptureInfo info;
        // Width and height come from the constants even when raw holds fewer samples, which is how
        // a test makes a file whose tag is too short for its capture.
        info.SetFromRawVideoFrame(99, 13, 0, 50, 100, 0, 0, kWidth, kHeight, rawCrop);
        const std::string path = folder / name;
        // An empty path means that the write failed, so callers check it before opening the file.
        return RawImageTest::WriteOldLayoutFile(path, info, raw) ? path : std::string();
    }

    lgtest::TempFolder folder;
};

// Checks the read rectangle first and then each sample of the buffer, using the fact that a
// pattern sample names its own place.
TEST_F(OldCropReading, CropsAndMarginsOfTheRawDataTag)
{
    struct sCase {
        const char* name;
        CXRect rawCrop;
        // Given relative to the raw crop's origin, whereas readRect is in sensor coordinates: {30,
        // 20, 44, 34} with the raw crop at (2, 2) reads {32, 22, 46, 36}. An odd raw crop origin
        // moves the whole rectangle by one and keeps its size, so {3, 3, 37, 27} becomes {2, 2,
        // 36, 26}.
        CXRect crop;
        // With the offset keys set, the expected rectangle is the crop moved by the keys alone:
        // {0, 0, 10, 8} by (-3, -2) gives {-3, -2, 7, 6}. The raw crop's (2, 2) is not added and
        // the odd left edge stays.
        std::vector<std::pair<const char*, double>> keys;
        CXRect readRect;
    } cases[] = {
        {"empty crop reads the raw crop", {2, 2, 38, 28}, {}, {}, {2, 2, 38, 28}},
        {"odd origin moves back to the even sample", {3, 3, 37, 27}, {}, {}, {2, 2, 36, 26}},
        {"overhang right and below repeats two steps inside", {2, 2, 38, 28}, {30, 20, 44, 34}, {}, {32, 22, 46, 36}},
        {"offset keys move the crop before the first row and column", {2, 2, 38, 28}, {0, 0, 10, 8},
         {{"LoadRawFromImageFileOldofsX", -3}, {"LoadRawFromImageFileOldofsY", -2}}, {-3, -2, 7, 6}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        lgtest::ScopedKeys keys(c.keys);
        const std::string path = WriteOld("old.3fr", c.rawCrop);
        ASSERT_FALSE(path.empty());
        auto file = Open(path);
        // A precondition of the case: without a raw header the ordinary reader has to take the
        // path to the old one.
        ASSERT_EQ(file->GetRawTiffHeader(), nullptr);
        auto description = Description(c.rawCrop);
        sImage image;
        sCropDescr crop;
        crop.fCrop = c.crop;
        // The ordinary reader hands such a file on to the old one.
        ASSERT_TRUE(image.image.LoadRawFromImageFile(file.get(), description.get(), crop, nullptr, nullptr, nullptr, 0,
                                                     false))
            << lgtest::LogText();
        ASSERT_TRUE(crop.fOwnsBuffer);
        EXPECT_EQ(crop.fReadRect, c.readRect);
        // Stops the case on a mismatch, because fWidth is the row stride in the index below.
        ASSERT_EQ(crop.fWidth, c.readRect.GetWidth());
        const CXRect& f = crop.fReadRect;
        // Walks sensor coordinates and subtracts the origin for the buffer index. Repetition
        // starts at the edge of the 40 x 30 samples and not at the raw crop, so column 38 is still
        // itself, while 40 repeats 38, 41 repeats 39 and -3 repeats 1.
        for (int y = f.top; y < f.bottom; ++y)
            for (int x = f.left; x < f.right; ++x)
                ASSERT_EQ(crop.fBuffer[size_t(y - f.top) * crop.fWidth + size_t(x - f.left)],
                          Sample(Repeated(x, 0, kWidth - 1), Repeated(y, 0, kHeight - 1)))
                    << x << "," << y;
    }
}

// A progress object that asks to cancel once the read has begun.
class CCancelAfterStart : public CProgress {
public:
    // The first question is answered with no and later ones with yes, so a reader that asks before
    // it starts still gets going.
    bool IsCancelled() override { return ++asked > 1; }
    int asked = 0;
};

// Calls the old reader directly, so a refusal and its log line come from there and not from the
// hand-over in the ordinary reader.
TEST_F(OldCropReading, HostileFilesFailWithALogLineAndNoBuffer)
{
    const CXRect rawCrop(2, 2, 38, 28);
    const std::string good = WriteOld("good.3fr", rawCrop);
    std::vector<uint16_t> twentyRows = Pattern();
    // 800 samples remain while the capture info still declares 40 x 30 = 1200.
    twentyRows.resize(size_t(kWidth) * 20);
    const std::string shortTag = WriteOld("short-tag.3fr", rawCrop, twentyRows);
    std::vector<std::string> cuts;
    // The order matters: the case table picks the cuts by index, 95 percent first and 5 percent
    // last.
    for (int percent : {95, 50, 5}) {
        const std::string cut = folder / ("cut" + std::to_string(percent) + ".3fr");
        std::filesystem::copy_file(good, cut);
        std::filesystem::resize_file(cut, std::filesystem::file_size(good) * percent / 100);
        cuts.push_back(cut);
    }
    // A long crop, cancelled after its first 50 rows.
    std::vector<uint16_t> tall(size_t(kWidth) * 200, 7);
    CRawCaptureInfo tallInfo;
    // 200 rows are enough for the reader to ask about cancelling again before it is done.
    tallInfo.SetFromRawVideoFrame(99, 13, 0, 50, 100, 0, 0, kWidth, 200, CXRect(0, 0, kWidth, 200));
    const std::string tallPath = folder / "tall.3fr";
    ASSERT_TRUE(RawImageTest::WriteOldLayoutFile(tallPath, tallInfo, tall));

    struct sCase {
        const char* name;
        std::string path;
        CXRect rawCrop;
        CXRect crop;
        int32_t planes;
        bool cancel;
        // Part of the line expected in the log, so that a case must fail for its own reason. The
        // file cut in its directory is held just to a line naming the function.
        const char* log;
    } cases[] = {
        {"a crop past the raw data", good, rawCrop, {100, 100, 120, 120}, 1, false, "lies outside the raw data"},
        {"a raw data tag shorter than the capture", shortTag, rawCrop, {}, 1, false, "of the raw data tag"},
        {"the file cut in its last row", cuts[0], rawCrop, {}, 1, false, "do not fit the capture"},
        {"the file cut half way through its samples", cuts[1], rawCrop, {}, 1, false, "do not fit the capture"},
        {"the file cut in its directory", cuts[2], rawCrop, {}, 1, false, "LoadRawFromImageFile"},
        {"three planes described for one-plane data", good, {0, 0, 20, 20}, {}, 3, false, "do not fit the capture"},
        {"cancelled", tallPath, {0, 0, kWidth, 200}, {}, 1, true, "cancelled"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines of an earlier case would otherwise satisfy the search below.
        gDebugManager->ClearLogLines();
        auto file = Open(c.path);
        auto description = Description(c.rawCrop, c.planes);
        sImage image;
        sCropDescr crop;
        crop.fCrop = c.crop;
        // Created anew for each case, because its count of questions has to start at 0.
        CCancelAfterStart progress;
        EXPECT_FALSE(image.image.LoadRawFromImageFileOld(file.get(), description.get(), crop,
                                                         c.cancel ? &progress : nullptr));
        EXPECT_TRUE(lgtest::LogContains(c.log)) << lgtest::LogText();
        // After a failure there is nothing for the caller to free: no ownership and no pointer.
        EXPECT_FALSE(crop.fOwnsBuffer);
        EXPECT_EQ(crop.fBuffer, nullptr);
    }
    // Without a mutex nothing is read.
    CCameraImage bare;
    // The image above was given no task manager, unlike the one in sImage; both readers must
    // refuse it although the file and description are good.
    sCropDescr crop;
    auto file = Open(good);
    auto description = Description(rawCrop);
    EXPECT_FALSE(bare.LoadRawFromImageFileOld(file.get(), description.get(), crop, nullptr));
    EXPECT_FALSE(bare.LoadRawFromImageFile(file.get(), description.get(), crop, nullptr, nullptr, nullptr, 0, false));
    EXPECT_EQ(crop.fBuffer, nullptr);
}

// Gains are fractions of 32768, rounded down: 33013 for greens in even sensor rows and 32284 for
// those in odd rows.
TEST(FixedGreenGain, BalancesTheTwoGreenPhases)
{
    // A 4 x 2 crop at an even sensor origin: greens at (1, 0), (3, 0), (0, 1), (2, 1).
    struct sCase {
        const char* name;
        uint16_t value;
        // For 3 the products are 99039 >> 15 = 3 and 96852 >> 15 = 2. For 0xFFF0 the even-row gain
        // gives 66009, which no longer fits 16 bits and is held at 0xFFFE, so that 0xFFFF still
        // marks saturated samples.
        uint16_t evenRowGreen;
        uint16_t oddRowGreen;
    } cases[] = {
        {"ordinary sample", 32768, 33013, 32284},
        {"small sample rounds down", 3, 3, 2},
        {"saturated sample stays", 0xFFFF, 0xFFFF, 0xFFFF},
        {"a near-white sample clamps below saturation", 0xFFF0, 0xFFFE, uint16_t(uint32_t(0xFFF0) * 32284 >> 15)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the read rectangle by one column, which swaps green and non-green in the buffer:
        // the phase has to follow sensor coordinates and not the buffer position.
        for (int originX : {0, 1}) {
            sCropDescr crop;
            // Twice the 4 x 2 = 8 samples of the crop; the second half shows whether the gain runs
            // past the rectangle.
            std::vector<uint16_t> samples(16, c.value);
            crop.fBuffer = samples.data();
            crop.fSampleCount = samples.size();
            crop.fWidth = 4;
            crop.fReadRect = CXRect(originX + 10, 4, originX + 14, 6);
            ApplyFixedGreenGain(crop);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 4; ++x) {
                    // The rectangle starts at column originX + 10 and row 4. Both added numbers
                    // are even, so they can be left out of the parity.
                    const bool green = ((originX + x + y) & 1) != 0;
                    const uint16_t expected = !green ? c.value : y == 0 ? c.evenRowGreen : c.oddRowGreen;
                    EXPECT_EQ(samples[size_t(y) * 4 + x], expected) << originX << ": " << x << "," << y;
                }
            for (size_t i = 8; i < samples.size(); ++i)
                EXPECT_EQ(samples[i], c.value);
            // The samples belong to the vector, which is destroyed before crop, so the borrowed
            // pointer is taken out first.
            crop.fBuffer = nullptr;
        }
    }
}

TEST_F(OldCropReading, BacksOfTheFixedGreenBalanceGetIt)
{
    // The crop covers the whole sensor, so buffer positions equal sensor positions and a row is
    // kWidth samples long.
    const CXRect rawCrop(0, 0, kWidth, kHeight);
    const std::string path = WriteOld("green.3fr", rawCrop);
    struct sCase {
        const char* name;
        // Compared by its low 16 bits: 0x10000 + 68 counts as 68, the last code of the range, and
        // 69 is the first one beyond it.
        int32_t back;
        uint64_t bits;
        int32_t kind8192;
        bool gained;
    } cases[] = {
        {"back 20 with the correction bit", 20, 0x2000, 0, true},
        {"back code in the low 16 bits", 0x10000 + 68, 0x2000, 0, true},
        {"without the correction bit", 20, 0, 0, false},
        {"back outside 15..68", 69, 0x2000, 0, false},
        {"the description has its own green balance", 20, 0x2000, 1, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Open(path);
        auto description = Description(rawCrop);
        description->backModel = c.back;
        description->dngRawCorrectionBits = c.bits;
        // The entry is added just when the case asks for it, so the other cases run with a
        // description that lacks it.
        if (c.kind8192 != 0)
            description->correctionInfo[8192] = c.kind8192;
        sImage image;
        sCropDescr crop;
        ASSERT_TRUE(image.image.LoadRawFromImageFileOld(file.get(), description.get(), crop, nullptr));
        const uint16_t evenGreen = crop.fBuffer[1];          // (1, 0)
        const uint16_t oddGreen = crop.fBuffer[kWidth + 0];  // (0, 1)
        // (0, 0) is not a green position, so it keeps its value in all cases.
        EXPECT_EQ(crop.fBuffer[0], Sample(0, 0));
        EXPECT_EQ(evenGreen, c.gained ? uint16_t(uint32_t(Sample(1, 0)) * 33013 >> 15) : Sample(1, 0));
        // This is the green that shows the gain in the small pattern values: 64 * 32284 >> 15 is
        // 63, while the 1 at (1, 0) stays 1 even with its gain.
        EXPECT_EQ(oddGreen, c.gained ? uint16_t(uint32_t(Sample(0, 1)) * 32284 >> 15) : Sample(0, 1));
    }
}

}  // namespace
