/*
 * Checks what the seam base class settles during construction and the strip it later cuts around
 * the vertical seam. MakeSplit() builds a CTestSplit over the caller's samples, and the tests read
 * its fields back. The seam position depends on the sensor type and on debug keys, so keys have to
 * be set before MakeSplit() and taken away afterwards. If the input is refused, fSplitImage stays
 * null and ExtractVerticalRawStrips() returns false; otherwise that call copies the columns around
 * the seam into one mosaic strip and four channel planes.
 */
#include "processing/seams/SplitBase.h"

#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/seams/StitchLog.h"
#include "seams/SeamTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

using seamtest::ScopedKeys;

namespace {

// The base alone: detection and correction are the subclasses' part.
class CTestSplit : public CSplitBase {
public:
    using CSplitBase::CSplitBase;
    // Both overrides do nothing and report false; no test in this suite calls them.
    bool Detect() override { return false; }
    bool CorrectImage() override { return false; }
};

// The object keeps a pointer to the samples of buffer, so buffer must outlive it and keep its
// size.
std::unique_ptr<CTestSplit> MakeSplit(std::vector<uint16_t>& buffer, int32_t width, int32_t height, int32_t type,
                                      std::vector<double> blackSd = {15, 15, 15, 15}, double isoGain = 1)
{
    return std::make_unique<CTestSplit>(buffer.data(), width, height, 0, blackSd, 25.0, isoGain, 256, type, false);
}

TEST(SplitBase, SeamPositionFromTheCatalogueAndTheKeys)
{
    constexpr int32_t kH = 100;
    struct sCase {
        const char* name;
        int32_t type;
        std::vector<std::pair<const char*, double>> keys;
        // A row equal to the buffer height stands for no horizontal seam, since every row then
        // lies above it. The -1 of ForceSplitAlg 5 means no seam row at all.
        int32_t x, y;
    };
    // Type 12 starts from row 3398 and takes off 32, giving 3366; SplitYofs 0 takes off nothing.
    // The column offset loses its fraction, so 3631 with 10.9 becomes 3641. ForceSplitX only fills
    // in a column the type leaves at 0, and ForceSplitAlg gives way to a row the type already has.
    const sCase cases[] = {
        {"type 8", 8, {}, 3271, kH},
        {"type 9", 9, {}, 3631, kH},
        {"type 10 has no column", 10, {}, 0, kH},
        {"type 11", 11, {}, 4141, kH},
        {"type 12 reads 32 rows higher", 12, {}, 4522, 3366},
        {"type 13", 13, {}, 3705, kH},
        {"type 14", 14, {}, 4522, 3366},
        {"type 15", 15, {}, 0, kH},
        {"type 16", 16, {}, 5200, 3888},
        {"SplitYofs replaces the 32 rows", 12, {{"SplitYofs", 0}}, 4522, 3398},
        {"SplitXofs moves the column", 9, {{"SplitXofs", 10.9}}, 3641, kH},
        {"ForceSplitX without a column", 10, {{"ForceSplitX", 50}}, 50, kH},
        {"ForceSplitX with a column is ignored", 9, {{"ForceSplitX", 50}}, 3631, kH},
        {"ForceSplitAlg 1", 10, {{"ForceSplitAlg", 1}}, 0, kH},
        {"ForceSplitAlg 2 halves", 10, {{"ForceSplitAlg", 2}}, 0, kH / 2},
        {"ForceSplitAlg 3 takes ForceSplitY", 10, {{"ForceSplitAlg", 3}, {"ForceSplitY", 40}}, 0, 40},
        {"ForceSplitAlg 5 is none", 10, {{"ForceSplitAlg", 5}}, 0, -1},
        {"ForceSplitAlg with a row is ignored", 16, {{"ForceSplitAlg", 2}}, 5200, 3888},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.keys)
            gDebugManager->SetValue(name, false, value);
        // With 64 columns, most catalogue seams lie outside the buffer. The position is still
        // taken over unchanged and construction succeeds.
        std::vector<uint16_t> buffer(64 * kH, 100);
        auto split = MakeSplit(buffer, 64, kH, c.type);
        EXPECT_EQ(split->fXmiddle, c.x);
        EXPECT_EQ(split->fYmiddle, c.y);
        ASSERT_NE(split->fSplitImage, nullptr);
        EXPECT_EQ(split->fSplitImage->fSplitX, c.x);
        EXPECT_EQ(split->fSplitImage->fSplitY, c.y);
        // The view wraps the caller's buffer.
        EXPECT_EQ(split->fSplitImage->fBuffer.pUS, buffer.data());
        for (const auto& [name, value] : c.keys)
            gDebugManager->RemoveKey(name, false);
    }
}

TEST(SplitBase, ActiveRowsAndCaptureValues)
{
    struct sCase {
        int32_t type;
        int32_t start, end;
        bool catalogueRows;
    };
    // Types 11 and 13 take their active rows from the catalogue although the buffer has only 40
    // rows; types 9 and 16 use the buffer's own rows 0 to 39.
    for (const sCase& c : {sCase{9, 0, 39, false}, sCase{11, 4, 6159, true}, sCase{13, 4, 5505, true},
                           sCase{16, 0, 39, false}}) {
        std::vector<uint16_t> buffer(32 * 40);
        auto split = MakeSplit(buffer, 32, 40, c.type, {3}, 2);
        EXPECT_EQ(split->fYactiveBayerStart, c.start) << c.type;
        EXPECT_EQ(split->fYactiveBayerEnd, c.end) << c.type;
        EXPECT_EQ(split->fCatalogueRowRange, c.catalogueRows) << c.type;
        // A gain of 2 halves the full scale, 65536 / 2 = 32768, and the 50 % level is half of
        // that.
        EXPECT_EQ(split->fSat100atIso, 32768);
        EXPECT_EQ(split->fSat50atIso, 16384);
        EXPECT_EQ(split->fNSamplesColorSide, 8);
        EXPECT_EQ(split->fBlackOffset, 256);
    }
}

TEST(SplitBase, LargestBlackDeviationIsClamped)
{
    struct sCase {
        std::vector<double> sds;
        int32_t maxSd;
    };
    // The largest entry is held between 20 and 500 and loses its fraction: 700 gives 500, 3 gives
    // 20, 35.9 gives 35. Only this derived maximum changes; the list is stored as passed.
    const sCase cases[] = {{{10, 700}, 500}, {{3}, 20}, {{-50, 35.9}, 35}, {{499.9, 12}, 499}};
    for (const sCase& c : cases) {
        std::vector<uint16_t> buffer(16 * 16);
        auto split = MakeSplit(buffer, 16, 16, 9, c.sds);
        EXPECT_EQ(split->fMaxBlackSd, c.maxSd) << c.sds[0];
        EXPECT_EQ(split->fBSdCount, int32_t(c.sds.size()));
        EXPECT_EQ(split->fBlackSd, c.sds);
    }
}

TEST(SplitBase, InitRefusesWhatItCannotCorrect)
{
    struct sCase {
        const char* name;
        std::vector<double> sds;
        double isoGain;
        const char* logged;
    };
    // NaN compares false with every number, so a plain test for a gain below 0.01 would let it
    // through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const sCase cases[] = {
        {"no black deviation", {}, 1, "no blk Sd in CSplitBase::Init()"},
        {"gain not a number", {15}, nan, "isoGain=nan"},
        {"infinite gain", {15}, std::numeric_limits<double>::infinity(), "isoGain=inf"},
        {"gain below 0.01", {15}, 0.005, "isoGain=0.005"},
        {"negative gain", {15}, -1, "isoGain=-1"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> buffer = seamtest::PositionBuffer(32, 8);
        const std::vector<uint16_t> before = buffer;
        auto split = MakeSplit(buffer, 32, 8, 9, c.sds, c.isoGain);
        // The constructor returns no status, so the null view is how a refusal shows.
        EXPECT_EQ(split->fSplitImage, nullptr);
        EXPECT_TRUE(lgtest::LogContains(c.logged));
        EXPECT_FALSE(split->ExtractVerticalRawStrips());
        EXPECT_EQ(buffer, before);
    }
    // The smallest gain accepted.
    std::vector<uint16_t> buffer(32 * 8);
    // 0.01 itself is accepted. The level becomes 65536 / 0.01 = 6553600, so it is not bound to the
    // 16-bit range of the samples.
    auto split = MakeSplit(buffer, 32, 8, 9, {15}, 0.01);
    EXPECT_NE(split->fSplitImage, nullptr);
    EXPECT_EQ(split->fSat100atIso, 6553600);
}

// Row 0 of a 200-column buffer whose even and odd columns both hold the given values.
std::vector<uint16_t> ToplineBuffer(const std::vector<std::pair<int, uint16_t>>& parts)
{
    // Counts are in column pairs and must add up to 100: {40, 0} fills columns 0 to 79 of row 0.
    // The other three rows hold 1000.
    std::vector<uint16_t> values;
    for (const auto& [count, value] : parts)
        values.insert(values.end(), size_t(count), value);
    EXPECT_EQ(values.size(), 100u);
    std::vector<uint16_t> buffer(200 * 4, 1000);
    for (int32_t x = 0; x < 200; ++x)
        buffer[size_t(x)] = values[size_t(x / 2)];
    return buffer;
}

TEST(SplitBase, ToplineBloomingNeedsAllFiveConditions)
{
    struct sCase {
        const char* name;
        std::vector<std::pair<int, uint16_t>> row;
        bool blooming;
    };
    // The rows are built to sit close to a single condition. With 92 pairs at 20000 the 90 %
    // fractile is 20000 although the mean is about 23643. In the next row only 89 pairs are at
    // 7000 or less, so the fractile is 65535, but the mean is (44 * 7000 + 11 * 65535) / 100,
    // about 10289.
    const sCase cases[] = {
        {"flooded", {{40, 0}, {60, 65535}}, true},
        {"maximum below 65531", {{40, 0}, {60, 65530}}, false},
        {"90 % fractile at 20000", {{92, 20000}, {8, 65535}}, false},
        {"mean below 11000", {{45, 0}, {44, 7000}, {11, 65535}}, false},
        {"no spread", {{100, 65535}}, false},
        {"mostly saturated, median 0", {{55, 0}, {45, 65535}}, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> buffer = ToplineBuffer(c.row);
        auto split = MakeSplit(buffer, 200, 4, 9);
        EXPECT_EQ(split->fToplineBlooming, c.blooming);
    }
    // Only one column parity flooded is no blooming.
    std::vector<uint16_t> buffer = ToplineBuffer({{40, 0}, {60, 65535}});
    for (int32_t x = 1; x < 200; x += 2)
        buffer[size_t(x)] = 500;
    EXPECT_FALSE(MakeSplit(buffer, 200, 4, 9)->fToplineBlooming);
}

TEST(SplitBase, VerticalStripAroundTheSeamInPlaneOrder)
{
    // Type 12: seam column 4522, n = 8: columns 4506 to 4537.
    constexpr int32_t kW = 4540, kH = 6;
    std::vector<uint16_t> buffer = seamtest::PositionBuffer(kW, kH);
    auto split = MakeSplit(buffer, kW, kH, 12);
    ASSERT_TRUE(split->ExtractVerticalRawStrips());
    ASSERT_NE(split->fStripMosaic, nullptr);
    // Eight samples per channel on each side, at two raw columns per sample, make 2 * 8 * 2 = 32
    // columns; the first is 4522 - 16.
    EXPECT_EQ(split->fStripMosaic->fWidth, 32);
    EXPECT_EQ(split->fStripMosaic->fHeight, kH);
    const uint16_t* strip = split->fStripMosaic->fBuffer.pUS;
    EXPECT_EQ(strip[0], seamtest::PositionSample(4506, 0));
    EXPECT_EQ(strip[31], seamtest::PositionSample(4537, 0));
    EXPECT_EQ(strip[32 * 5 + 31], seamtest::PositionSample(4537, 5));
    // Red, Green1, Green2, Blue of the phase-0 mosaic.
    const int32_t dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
    // Plane sample (i, j) comes from raw column 4506 + 2i + dx and raw row 2j + dy. Index 16 + 15
    // is i = 15, j = 1, hence column 4536 + dx and row 2 + dy.
    for (int32_t c = 0; c < 4; ++c) {
        ASSERT_NE(split->fStripChannel[c], nullptr);
        EXPECT_EQ(split->fStripChannel[c]->fWidth, 16);
        EXPECT_EQ(split->fStripChannel[c]->fHeight, 3);
        EXPECT_EQ(split->fStripChannel[c]->fBuffer.pUS[0], seamtest::PositionSample(4506 + dx[c], dy[c])) << c;
        EXPECT_EQ(split->fStripChannel[c]->fBuffer.pUS[16 + 15], seamtest::PositionSample(4536 + dx[c], 2 + dy[c]))
            << c;
    }
    // The strip is a copy: the caller's buffer is as it was.
    EXPECT_EQ(buffer, seamtest::PositionBuffer(kW, kH));
}

TEST(SplitBase, StripPastTheBufferIsRefused)
{
    struct sCase {
        const char* name;
        int32_t width;
        std::vector<std::pair<const char*, double>> keys;
    };
    // Eight samples need 16 raw columns on each side. A seam at 4522 reaches column 4537, past a
    // width of 4530, and a seam at 10 would start at column -6. Zero samples would leave an empty
    // strip.
    const sCase cases[] = {
        {"seam beyond a small buffer", 4530, {}},
        {"seam too near the left edge", 64, {{"ForceSplitX", 10}}},
        {"no samples per side", 64, {{"ForceSplitX", 32}, {"SplitNSamplesColorSide", 0}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.keys)
            gDebugManager->SetValue(name, false, value);
        std::vector<uint16_t> buffer(size_t(c.width) * 4, 7);
        // Type 10 has no column of its own, so ForceSplitX takes effect; a type with a column
        // would ignore it.
        auto split = MakeSplit(buffer, c.width, 4, c.keys.empty() ? 12 : 10);
        EXPECT_FALSE(split->ExtractVerticalRawStrips());
        EXPECT_EQ(split->fStripMosaic, nullptr);
        EXPECT_TRUE(lgtest::LogContains("CSplitBase::ExtractVerticalRawStrips() strip x"));
        for (const auto& [name, value] : c.keys)
            gDebugManager->RemoveKey(name, false);
    }
}

TEST(SplitBase, StitchLogOnlyAboveLevelTwoInTheDumpFolder)
{
    std::vector<uint16_t> buffer(32 * 8);
    {
        ScopedKeys keys{{"LogStitch", 2}};
        auto quiet = MakeSplit(buffer, 32, 8, 9);
        EXPECT_FALSE(quiet->fLogFile);
        EXPECT_EQ(CStitchLog::GetPath(), "");
    }
    ScopedKeys keys{{"LogStitch", 3}};
    // Both objects stay alive while the file is read, so their text has to be in the file by then
    // and not waiting in a stream buffer.
    auto first = MakeSplit(buffer, 32, 8, 9);
    auto second = MakeSplit(buffer, 32, 8, 9);
    EXPECT_TRUE(first->fLogFile);
    const std::string path = CStitchLog::GetPath();
    EXPECT_EQ(path, CGenImage::GetDumpFolder() + "Stitch_diff.txt");
    std::ifstream in(path);
    std::stringstream text;
    // The 154 dashes must be unbroken: the second object has to append directly behind the first
    // one's rule, without emptying the file.
    text << in.rdbuf();
    // Each object that logs begins with a rule of 77 dashes; both land in the one file.
    EXPECT_NE(text.str().find(std::string(154, '-')), std::string::npos);
}

}  // namespace
