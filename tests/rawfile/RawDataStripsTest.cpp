// Lossless captures in strips: written on one thread or on several, the files are the same
// byte for byte, and both raw reads (the raw data read and the header's image data) give
// back the samples on one thread and on several; a damaged strip fails the read that meets
// it without a write past the caller's block, and a cut file fails cleanly.

#include "core/rawfile/RawImageFileData.h"

#include "core/foundation/TaskParallel.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "rawfile/RawDataDoubles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace TiffTags;
using namespace RawDataTest;

namespace {

using Data = CRawImageFileData;

// Sets the width of the parallel batches for one scope.
struct sParallelWidth {
    explicit sParallelWidth(uint32_t threads) { SetParallelWidth(threads); }
    // The destructor passes 0, not the width in force before, so these scopes do not nest: the end
    // of an inner one would also end the setting of the outer one.
    ~sParallelWidth() { SetParallelWidth(0); }
};

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The count goes in as the room of 500 values and comes back as the number read. A tag that can't
// be read gives an empty list, so the callers' size checks fail before an offset is used.
std::vector<int32_t> StripTag(const CRawTiffHeader& header, uint32_t tag)
{
    std::vector<int32_t> values(500);
    uint32_t n = uint32_t(values.size());
    if (!header.GetMultiIntegerTag(kRawIfd, tag, values.data(), &n))
        n = 0;
    values.resize(n);
    return values;
}

struct sStripCase {
    const char* name;
    int width;
    int height;
    int rowsPerStrip;  // 0: one strip
    bool bigEndian;
    // Height divided by rowsPerStrip, rounded up: 161 rows at 10 a strip give 16 full strips and
    // one of a single row, 17 in all.
    size_t strips;
};

class RawDataStrips : public testing::TestWithParam<sStripCase> {};

TEST_P(RawDataStrips, OneThreadAndManyWriteAndReadTheSameCapture)
{
    const sStripCase& c = GetParam();
    CaptureTest::sCapture capture;
    capture.width = c.width;
    capture.height = c.height;
    capture.compress = true;
    capture.rowsPerStrip = c.rowsPerStrip;
    sWrittenCapture one, many;
    {
        // The inner block ends the width setting right after the write, so the two captures differ
        // only in the number of threads that wrote them.
        sParallelWidth width(1);
        ASSERT_TRUE(one.Write(capture, c.bigEndian));
    }
    {
        sParallelWidth width(4);
        ASSERT_TRUE(many.Write(capture, c.bigEndian));
    }
    EXPECT_EQ(FileBytes(many.path), FileBytes(one.path));
    // Equal files alone would also pass if both ignored rowsPerStrip. The count shows that the
    // strips exist: 63 rows at 22 a strip are 22 + 22 + 19.
    EXPECT_EQ(StripTag(*many.header, kStripOffsets).size(), c.strips);

    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        sParallelWidth width(threads);
        CRawSampleBuffer buffer;
        CXPoint size;
        // Starts at -1, a value neither outcome uses, so the check for 0 also proves that the read
        // set it.
        int32_t failed = -1;
        ASSERT_TRUE(Data::ReadRaw(many.header.get(), many.stream.get(), buffer, size, 0, nullptr, nullptr, &failed));
        EXPECT_EQ(failed, 0);
        // The whole capacity is compared, so a buffer allocated larger or smaller than the capture
        // fails as well as a wrong sample.
        EXPECT_EQ(std::vector<uint16_t>(buffer.Data(), buffer.Data() + buffer.Capacity()), many.raw);
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(many.path);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, many.raw);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, RawDataStrips,
                         testing::Values(sStripCase{"OneStrip", 96, 64, 0, true, 1},
                                         sStripCase{"ThreeStripsLastShort", 96, 63, 22, false, 3},
                                         sStripCase{"SeventeenStrips", 98, 161, 10, true, 17},
                                         sStripCase{"StripsOfOneRow", 40, 5, 1, false, 5}),
                         [](const testing::TestParamInfo<sStripCase>& info) { return std::string(info.param.name); });

// A 17-strip capture with the restart marker of one strip damaged.
TEST(RawDataStripsFaults, DamagedStripFailsTheReadWithoutWritingPastTheBlock)
{
    CaptureTest::sCapture capture;
    capture.width = 64;
    capture.height = 170;
    capture.compress = true;
    capture.rowsPerStrip = 10;
    // First, middle and last of the 17 strips that 170 rows at 10 a strip give.
    for (size_t damaged : {size_t(0), size_t(5), size_t(16)}) {
        SCOPED_TRACE("strip " + std::to_string(damaged));
        // Written anew for each strip, so that the damage of the round before does not add up.
        sWrittenCapture file;
        ASSERT_TRUE(file.Write(capture, true));
        const std::vector<int32_t> offsets = StripTag(*file.header, kStripOffsets);
        ASSERT_EQ(offsets.size(), 17u);
        // Strip 0 starts with the stream's headers: its first bytes are the SOI marker.
        PatchFile(file.path, uint32_t(offsets[damaged]), {0x00, 0x00});
        // Header and stream are opened again after the patch, so the reads below work on the
        // damaged bytes.
        ASSERT_TRUE(file.Reopen());
        for (uint32_t threads : {1u, 4u}) {
            sParallelWidth width(threads);
            const uint64_t capacity = file.raw.size();
            // The buffer is told of the first capacity samples only. The 256 behind them hold a
            // known pattern and belong to the same allocation, so an overrun shows up as a changed
            // value instead of corrupting the heap.
            std::vector<uint16_t> memory(capacity + 256, 0xBEEF);
            CRawSampleBuffer buffer(memory.data(), capacity);
            CXPoint size;
            int32_t failed = -1;
            EXPECT_FALSE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, &failed));
            EXPECT_EQ(failed, 1);
            // Only the samples behind the block are checked. What a failed read leaves inside it
            // is not fixed by this test.
            for (uint64_t i = capacity; i < memory.size(); ++i)
                ASSERT_EQ(memory[i], 0xBEEF) << "sample " << i << " written past the block";
            EXPECT_FALSE(CaptureTest::ReadCapture(file.path).rawRead);
        }
    }
}

TEST(RawDataStripsFaults, CutFileFailsCleanly)
{
    CaptureTest::sCapture capture;
    capture.width = 64;
    capture.height = 170;
    capture.compress = true;
    capture.rowsPerStrip = 10;
    sWrittenCapture file;
    ASSERT_TRUE(file.Write(capture, false));
    const std::vector<int32_t> offsets = StripTag(*file.header, kStripOffsets);
    ASSERT_EQ(offsets.size(), 17u);
    // The later strip comes first because truncate() also lengthens: after a cut in strip 8, a cut
    // at strip 16 would grow the file again with zero bytes.
    for (size_t cutIn : {size_t(16), size_t(8)}) {
        SCOPED_TRACE("cut in strip " + std::to_string(cutIn));
        ASSERT_EQ(truncate(file.path.c_str(), off_t(offsets[cutIn] + 7)), 0);
        // Opening must still succeed with seven bytes of the strip left, so the failure below
        // comes from reading the samples and not from the header.
        ASSERT_TRUE(file.Reopen());
        sParallelWidth width(4);
        CRawSampleBuffer buffer;
        CXPoint size;
        int32_t failed = -1;
        EXPECT_FALSE(Data::ReadRaw(file.header.get(), file.stream.get(), buffer, size, 0, nullptr, nullptr, &failed));
        EXPECT_EQ(failed, 1);
        // This buffer has no block from the caller, and a failed read must not leave it holding a
        // partly decoded image.
        EXPECT_TRUE(buffer.IsEmpty());
        EXPECT_FALSE(CaptureTest::ReadCapture(file.path).rawRead);
    }
}

}  // namespace
