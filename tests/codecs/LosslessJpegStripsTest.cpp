// Streams whose restart intervals are coded side by side equal the one-thread stream byte for
// byte, and each interval decodes on its own from its restart marker with the headers of the
// stream's start; a strip without its marker is refused.

#include "core/codecs/LosslessJpegReader.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/TaskParallel.h"

#include "codecs/CodecTestImages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

// A layout for the parameterized test. Rows hold width * components samples, and interval counts
// image rows. Encode takes its thread count as a separate argument, so the same case can be coded
// both ways.
struct sStripCase {
    const char* name;
    uint16_t width;
    uint16_t height;
    uint8_t components;
    int32_t selectionValue;
    int32_t interval;  // rows per restart interval, 0 for none
    uint32_t threads;
};

// What one encode left behind: the stream trimmed to its length, the byte offset of each
// interval's restart marker, and the rows coded, which fall short of the height when the encode
// failed.
struct sEncoded {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> restarts;
    uint32_t rowsDone = 0;
};

// A thread count of 0 selects the plain EncodeImage, the reference for the comparisons. Other
// values, 1 included, go through EncodeImageInParallel.
sEncoded Encode(const sStripCase& c, const std::vector<uint16_t>& samples, uint32_t threads)
{
    CLosslessJpegWriter writer(c.width, c.height, samples.data(), c.selectionValue, c.components);
    writer.SetRestartInterval(c.interval);
    sEncoded e;
    // Room for 2.5 bytes per sample plus 4096, so 64 x 16 samples get 6656 bytes. The filler is
    // nonzero, so a result that relied on a zeroed buffer would not pass unnoticed.
    e.bytes.assign(samples.size() * 5 / 2 + 4096, 0xAA);
    const uint32_t capacity = uint32_t(e.bytes.size());
    const uint32_t length = threads == 0 ? writer.EncodeImage(e.bytes.data(), capacity)
                                         : writer.EncodeImageInParallel(e.bytes.data(), capacity, threads);
    // Trimming to the coded length makes the vector comparison in the tests check the length too
    // and leaves the filler out.
    e.bytes.resize(length);
    e.restarts = writer.GetRestartPositions();
    e.rowsDone = writer.GetRowsDone();
    return e;
}

// Each interval decoded by a reader of its own, in reverse order, into one image.
std::vector<uint16_t> DecodeIntervals(const sStripCase& c, const sEncoded& e, std::vector<int32_t>& results)
{
    const uint64_t rowWidth = uint64_t(c.width) * c.components;
    std::vector<uint16_t> image(rowWidth * c.height, 0);
    const size_t count = e.restarts.size();
    results.assign(count, 0);
    // The test and decrement in one expression let the unsigned index reach 0 without wrapping,
    // and an empty list runs no pass. Going backwards means no interval can lean on rows decoded
    // before it.
    for (size_t k = count; k-- > 0;) {
        // Interval 0 is fed from byte 0, headers included, while the others start at their own
        // marker. The last one runs to the end of the stream.
        const uint32_t begin = k == 0 ? 0 : e.restarts[k];
        const uint32_t end = k + 1 < count ? e.restarts[k + 1] : uint32_t(e.bytes.size());
        const int32_t firstRow = int32_t(k) * c.interval;
        // The last interval may be short: with 165 rows and an interval of 10, k = 16 covers rows
        // 160 to 164.
        const int32_t endRow = std::min<int32_t>(firstRow + c.interval, c.height);
        CLosslessJpegReader reader;
        int32_t r = reader.BeginStrip(firstRow, endRow, e.bytes.data(), uint32_t(std::min<size_t>(e.bytes.size(), 4096)));
        // The output pointer is the start of the image, not of the strip, because the reader
        // places the rows itself from BeginStrip's first row. The end pointer stops it after the
        // strip's last row. An error from BeginStrip is kept as the result.
        if (r >= 0)
            r = reader.DecodeBuffer(image.data(), e.bytes.data() + begin, end - begin, true,
                                    image.data() + uint64_t(endRow) * rowWidth);
        results[k] = r;
    }
    return image;
}

class LosslessJpegStrips : public testing::TestWithParam<sStripCase> {};

TEST_P(LosslessJpegStrips, SideBySideEqualsOneThreadAndEachStripDecodesAlone)
{
    const sStripCase& c = GetParam();
    const std::vector<uint16_t> samples = lgtest::SmoothSamples(c.width, c.height, c.components, c.width + c.height);
    const sEncoded serial = Encode(c, samples, 0);
    // An incomplete reference stream would make the comparisons below meaningless, hence the
    // assert.
    ASSERT_EQ(serial.rowsDone, c.height);
    const sEncoded parallel = Encode(c, samples, c.threads);
    EXPECT_EQ(parallel.rowsDone, c.height);
    EXPECT_EQ(parallel.bytes, serial.bytes);
    EXPECT_EQ(parallel.restarts, serial.restarts);

    // The whole stream still decodes as one.
    EXPECT_EQ(lgtest::DecodeWhole(parallel.bytes), samples);
    // Without restart intervals there are no strips to decode alone, and interval is the step used
    // below.
    if (c.interval <= 0)
        return;
    std::vector<int32_t> results;
    const std::vector<uint16_t> image = DecodeIntervals(c, parallel, results);
    for (size_t k = 0; k < results.size(); ++k) {
        // A strip's result counts samples from the top of the image, not from its own first row.
        // For 64 x 165 in tens, interval 16 must return 165 * 64 = 10560.
        const int32_t endRow = std::min<int32_t>(int32_t(k + 1) * c.interval, c.height);
        EXPECT_EQ(results[k], endRow * int32_t(c.width) * c.components) << "interval " << k;
    }
    EXPECT_EQ(image, samples);
}

// The cases cover more threads than intervals, short last intervals and intervals of one row.
// Seventeen intervals also take the marker numbers, which run modulo 8, through two full rounds.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LosslessJpegStrips,
    testing::Values(sStripCase{"Word8OneInterval", 64, 16, 1, 8, 16, 4},
                    sStripCase{"Word8ThreeIntervals", 96, 48, 1, 8, 16, 4},
                    sStripCase{"Word8SeventeenShortLast", 64, 165, 1, 8, 10, 4},
                    sStripCase{"Word8SeventeenOneThread", 64, 165, 1, 8, 10, 1},
                    sStripCase{"Word8NoRestarts", 64, 40, 1, 8, 0, 4},
                    sStripCase{"Bytes6OddWidth", 77, 33, 1, 6, 8, 3},
                    sStripCase{"Bytes6IntervalOfOneRow", 31, 9, 1, 6, 1, 2},
                    sStripCase{"Word10Pairs", 50, 30, 1, 10, 7, 4},
                    sStripCase{"Word11SixComponents", 20, 21, 6, 11, 4, 4}),
    [](const testing::TestParamInfo<sStripCase>& info) { return std::string(info.param.name); });

TEST(LosslessJpegStripsFaults, StripWithoutItsRestartIsRefused)
{
    const sStripCase c{"", 64, 48, 1, 8, 16, 2};
    const std::vector<uint16_t> samples = lgtest::SmoothSamples(c.width, c.height, 1, 5);
    sEncoded e = Encode(c, samples, 2);
    ASSERT_EQ(e.restarts.size(), 3u);
    // The marker of interval 1 is damaged: that interval fails, the others decode.
    e.bytes[e.restarts[1]] = 0x12;
    std::vector<int32_t> results;
    const std::vector<uint16_t> image = DecodeIntervals(c, e, results);
    // The results are counts from the image start, so interval 2 reports 48 rows although it
    // decoded 16.
    EXPECT_EQ(results[0], 16 * 64);
    EXPECT_EQ(results[1], -int32_t(kJpegErrRestart));
    EXPECT_EQ(results[2], 48 * 64);
    EXPECT_TRUE(std::equal(image.begin() + 32 * 64, image.end(), samples.begin() + 32 * 64));

    // A first row that is not the start of an interval, and headers without restarts.
    CLosslessJpegReader reader;
    // Row 8 lies inside the first interval of 16 rows, so no marker stands there to start from.
    EXPECT_EQ(reader.BeginStrip(8, 16, e.bytes.data(), uint32_t(e.bytes.size())), -int32_t(kJpegErrRestart));
    const sStripCase plain{"", 64, 48, 1, 8, 0, 1};
    const sEncoded none = Encode(plain, samples, 0);
    CLosslessJpegReader other;
    EXPECT_EQ(other.BeginStrip(16, 32, none.bytes.data(), uint32_t(none.bytes.size())), -int32_t(kJpegErrRestart));
    CLosslessJpegReader empty;
    EXPECT_LT(empty.BeginStrip(16, 32, nullptr, 0), 0);
    CLosslessJpegReader backwards;
    // Row 16 does start an interval, but the end row equals it; the empty range gives the start
    // row error, not the restart error.
    EXPECT_EQ(backwards.BeginStrip(16, 16, e.bytes.data(), uint32_t(e.bytes.size())), -int32_t(kJpegErrStartRow));
}

TEST(LosslessJpegStripsFaults, StripOutputEndIsNeverPassed)
{
    const sStripCase c{"", 64, 48, 1, 8, 16, 2};
    const std::vector<uint16_t> samples = lgtest::SmoothSamples(c.width, c.height, 1, 9);
    const sEncoded e = Encode(c, samples, 2);
    // Interval 2 (rows 32..47) into an output that ends after row 40: refused, nothing past it.
    std::vector<uint16_t> image(64 * 48, 7);
    CLosslessJpegReader reader;
    ASSERT_EQ(reader.BeginStrip(32, 48, e.bytes.data(), 4096), 0);
    // The output end leaves rows 32 to 39 writable. Their contents are not checked, just the rows
    // on either side of them.
    const int32_t r = reader.DecodeBuffer(image.data(), e.bytes.data() + e.restarts[2],
                                          uint32_t(e.bytes.size() - e.restarts[2]), true, image.data() + 40 * 64);
    EXPECT_EQ(r, -int32_t(kJpegErrOutputEnd));
    EXPECT_TRUE(std::all_of(image.begin() + 40 * 64, image.end(), [](uint16_t v) { return v == 7; }));
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + 32 * 64, [](uint16_t v) { return v == 7; }));
}

// Pieces handed on as they are coded: strip 0 is noise (slow to code, larger than its share
// of a tight capacity) and the rest flat, and the first write waits, so later strips finish
// first; the pieces still come in order and make the one-thread stream.
TEST(LosslessJpegStripsPieces, OutOfOrderStripsArriveInOrderAndFailuresStop)
{
    // 90 rows in intervals of 10 make the nine strips expected below.
    const sStripCase c{"", 128, 90, 1, 8, 10, 4};
    std::vector<uint16_t> samples(size_t(c.width) * c.height, 1000);
    const std::vector<uint16_t> noise = lgtest::RandomSamples(size_t(c.width) * c.interval, 3);
    std::copy(noise.begin(), noise.end(), samples.begin());
    const sEncoded serial = Encode(c, samples, 0);
    ASSERT_EQ(serial.rowsDone, c.height);

    for (uint32_t capacity : {0u, uint32_t(samples.size())}) {
        CLosslessJpegWriter writer(c.width, c.height, samples.data(), c.selectionValue, c.components);
        writer.SetRestartInterval(c.interval);
        std::vector<uint8_t> joined;
        std::vector<uint32_t> order;
        // The callback appends to plain vectors without a lock, so it depends on the pieces being
        // handed on one at a time.
        const bool ok = writer.EncodeImageInPieces(capacity, c.threads, [&](uint32_t k, const uint8_t* data, uint64_t n) {
            if (k == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            order.push_back(k);
            joined.insert(joined.end(), data, data + n);
            return true;
        });
        EXPECT_TRUE(ok) << capacity;
        EXPECT_EQ(writer.GetRowsDone(), c.height);
        EXPECT_EQ(joined, serial.bytes) << capacity;
        std::vector<uint32_t> expected(9);
        std::iota(expected.begin(), expected.end(), 0u);
        EXPECT_EQ(order, expected);
        // The positions must refer to the joined stream, not to the separate pieces.
        EXPECT_EQ(writer.GetRestartPositions(), serial.restarts);
    }

    // A write that fails stops the encode: nothing more is handed on, and it reports failure.
    for (uint32_t threads : {1u, 4u}) {
        CLosslessJpegWriter writer(c.width, c.height, samples.data(), c.selectionValue, c.components);
        writer.SetRestartInterval(c.interval);
        uint32_t calls = 0;
        // Pieces 0 and 1 are accepted and piece 2 is refused, so the callback runs three times
        // whatever the thread count.
        EXPECT_FALSE(writer.EncodeImageInPieces(0, threads, [&](uint32_t k, const uint8_t*, uint64_t) {
            ++calls;
            return k < 2;
        }));
        EXPECT_EQ(calls, 3u) << threads;
        EXPECT_LT(writer.GetRowsDone(), c.height);
    }
}

TEST(TaskParallel, EveryJobRunsOnceOnBoundedThreads)
{
    for (uint32_t threads : {0u, 1u, 3u}) {
        std::vector<int> runs(37, 0);
        // Each job touches its own element, so the workers need no lock. A skipped job leaves 0
        // and a repeated one 2, and either lowers the count of ones below 37.
        RunParallel(uint32_t(runs.size()), threads, "Test Worker", [&](uint32_t k) { ++runs[k]; });
        EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 37) << threads << " threads";
    }
    // With no jobs the body must not run, even though four threads are allowed.
    RunParallel(0, 4, "Test Worker", [](uint32_t) { FAIL(); });
    SetParallelWidth(2);
    EXPECT_EQ(GetParallelWidth(), 2u);
    // Setting 0 must still give a usable width, and it also keeps the 2 from reaching later tests.
    SetParallelWidth(0);
    EXPECT_GE(GetParallelWidth(), 1u);
}

}  // namespace
