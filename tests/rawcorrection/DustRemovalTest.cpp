// Dust removal: estimation on worker threads (parts, thread counts, edges of the image) and
// the application of stored gain maps at the render's scale, its debug view and its refusals.

#include "processing/rawcorrection/DustRemoval.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/DustGain.h"
#include "rawcorrection/DustFixtures.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using Parts = std::vector<std::pair<size_t, size_t>>;

TEST(DustRemoval, WorkParts)
{
    struct sCase {
        size_t spots;
        uint32_t threads;
        Parts parts;
    } const cases[] = {
        {12, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 12}}},
        {1, 8, {{0, 1}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {10, 3, {{0, 3}, {3, 6}, {6, 10}}},
        // No reported thread count counts as 8.
        {9, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 9}}},
        {0, 4, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DustWorkParts(c.spots, c.threads), c.parts) << c.spots << " on " << c.threads;
}

// Twelve spots, some overlapping and one reaching past the left edge, give the same image on
// one thread and on eight: every spot is estimated on the image as it was. Workers the system
// refuses to start leave their spots to the calling thread, with the same result.
TEST(DustRemoval, ThreadCountDoesNotChangeTheResult)
{
    DustTest::sField field = DustTest::FlatField(240, 180, 0.3);
    tDustPoints spots;
    for (int i = 0; i < 12; ++i) {
        const double x = i == 0 ? 3 : 20 + 17.5 * i, y = 40 + (i % 3) * 45 + (i % 2) * 7;
        const double radius = 4 + i % 4;
        DustTest::DimDisk(field, x, y, radius, 0.85);
        spots.emplace_back(i, x, y, radius, 2);
    }
    struct sCase {
        uint32_t threads;
        size_t refusedFrom;  // the first part whose worker is refused; SIZE_MAX for none
    } const cases[] = {{1, SIZE_MAX}, {8, SIZE_MAX}, {3, SIZE_MAX}, {4, 2}, {8, 0}};
    std::vector<uint16_t> first;
    for (const auto& c : cases) {
        DustTest::sField copy = field;
        CDust dust(CXRect(0, 0, copy.width, copy.height), copy.samples.data(), CMatrix3x3(), 3);
        dust.SetThreadCount(c.threads);
        size_t asked = 0;
        dust.SetThreadStartGate([&asked, &c](size_t part) {
            ++asked;
            return part < c.refusedFrom;
        });
        gDebugManager->ClearLogLines();
        EXPECT_EQ(dust.RemoveDust(spots), 0);
        EXPECT_EQ(asked, c.threads == 1 ? 0u : c.refusedFrom == SIZE_MAX ? c.threads : c.refusedFrom + 1) << c.threads;
        EXPECT_EQ(lgtest::LogContains("not started"), c.refusedFrom != SIZE_MAX) << lgtest::LogText();
        if (first.empty()) {
            first = copy.samples;
            EXPECT_NE(first, field.samples);
        } else {
            EXPECT_EQ(copy.samples, first) << c.threads << " threads, refused from " << c.refusedFrom;
        }
    }
}

// A disk dimmed by 20 % comes back through the estimation on the image itself; a single spot
// is estimated on the calling thread.
TEST(DustRemoval, RemoveDustLiftsADimmedDisk)
{
    for (double radius : {8.0, 8.3}) {
        DustTest::sField field = DustTest::FlatField(200, 160);
        const DustTest::sField clean = field;
        DustTest::DimDisk(field, 100, 80, radius, 0.8);
        CDust dust(CXRect(0, 0, 200, 160), field.samples.data(), CMatrix3x3(), 3);
        dust.SetThreadCount(8);
        // A single spot is estimated on the calling thread.
        dust.SetThreadStartGate([](size_t) {
            ADD_FAILURE() << "a worker was started for one spot";
            return true;
        });
        dust.RemoveDust({CDustPoint(0, 100, 80, radius, 10)});
        DustTest::ExpectDiskLifted(field, clean, 100, 80, radius);
    }
}

// A spot whose window misses the image is logged and changes nothing; a spot a settings file
// made unusable is skipped without any allocation; a window past the edge is estimated on
// repeated edge pixels and its gains land at their own offsets.
TEST(DustRemoval, WindowsAtAndBeyondTheEdges)
{
    DustTest::sField field = DustTest::FlatField(120, 90);
    const DustTest::sField clean = field;
    gDebugManager->ClearLogLines();
    CDust dust(CXRect(0, 0, 120, 90), field.samples.data(), CMatrix3x3(), 3);
    dust.RemoveDust({CDustPoint(0, -100, -100, 5, 1), CDustPoint(0, 50, 50, std::numeric_limits<double>::infinity(), 1),
                     CDustPoint(0, 50, 50, 5, std::numeric_limits<double>::quiet_NaN())});
    EXPECT_EQ(field.samples, clean.samples);
    EXPECT_TRUE(lgtest::LogContains("Invalid dustpoint at -100.000000x-100.000000")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("is unusable")) << lgtest::LogText();

    DustTest::DimDisk(field, 2, 45, 6, 0.8);
    const DustTest::sField dimmed = field;
    dust.RemoveDust({CDustPoint(0, 2, 45, 6, 10)});
    // The part of the disk inside the image is lifted toward the ring.
    EXPECT_GT(field.At(1, 45)[1], dimmed.At(1, 45)[1]);
    EXPECT_GT(field.At(4, 45)[1], dimmed.At(4, 45)[1]);
    EXPECT_EQ(field.At(30, 45)[1], clean.At(30, 45)[1]);
}

TEST(DustRemoval, RemoveDustScaledLeavesTheListAlone)
{
    DustTest::sField field = DustTest::FlatField(100, 100);
    DustTest::DimDisk(field, 25, 25, 4, 0.8);
    const DustTest::sField dimmed = field;
    const tDustPoints spots = {CDustPoint(0, 50, 50, 8, 10)};
    CDust dust(CXRect(0, 0, 100, 100), field.samples.data(), CMatrix3x3(), 3);
    dust.RemoveDustScaled(spots, 0.5);
    EXPECT_EQ(spots[0].GetX(), 50);
    EXPECT_GT(field.At(25, 25)[1], dimmed.At(25, 25)[1]);
}

// A map of one value per spot, of the side its radius makes.
CDustPoint SpotWithConstantMap(double x, double y, double radius, float value)
{
    CDustPoint spot(0, x, y, radius, 1);
    const int32_t n = spot.GetGainMapSide();
    const std::vector<float> map(size_t(n) * n, value);
    spot.SetGainMap(map.data(), uint32_t(map.size()));
    return spot;
}

sDustBufferFrame FullFrame(int32_t width, int32_t height)
{
    sDustBufferFrame frame;
    frame.width = frame.fullWidth = frame.imageWidth = width;
    frame.height = frame.fullHeight = frame.imageHeight = height;
    return frame;
}

size_t ChangedPixels(const DustTest::sField& a, const DustTest::sField& b)
{
    size_t changed = 0;
    for (size_t i = 0; i < a.samples.size(); i += 3)
        changed += a.samples[i] != b.samples[i] || a.samples[i + 1] != b.samples[i + 1];
    return changed;
}

// Spots without a map of their own shape are reported, one line each, and change nothing:
// no map, a map of another radius, and the short map a keyed form of 10 bytes gives.
TEST(DustRemoval, SpotsWithoutUsableMapsAreLoggedAndSkipped)
{
    DustTest::sField field = DustTest::FlatField(100, 100);
    const DustTest::sField clean = field;
    const CDustPoint wrongSide = SpotWithConstantMap(50, 50, 3, 2.0f);
    CDustPoint other(0, 50, 50, 4, 1);
    uint32_t count = 0;
    const float* map = wrongSide.GetGainMap(count);
    other.SetGainMap(map, count);  // 36 values for a spot that needs 64
    CDustPoint shortMap(0, 50, 50, 1, 1);
    const float two[2] = {2, 2};
    shortMap.SetGainMap(two, 2);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(ApplyDustGainMaps({CDustPoint(0, 50, 50, 3, 1), other, shortMap}, field.samples.data(), FullFrame(100, 100)),
              0);
    EXPECT_EQ(field.samples, clean.samples);
    for (const char* line : {"Dustpoint without gain map: 0 of 3", "Dustpoint without gain map: 1 of 3",
                             "Dustpoint without gain map: 2 of 3"})
        EXPECT_TRUE(lgtest::LogContains(line)) << line << "\n" << lgtest::LogText();
}

// A keyed map from a settings file may hold any floats: factors that are no number leave
// their pixels as they were, infinite and huge ones give the limits, negative ones 0, in the
// normal application and in the debug view alike.
TEST(DustRemoval, HostileMapValuesStayWithinTheSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        float value;
        bool preview;
        int32_t expected;  // the first sample at the spot's centre; -1 for unchanged
    } const cases[] = {
        {nan, false, -1}, {inf, false, 65535}, {-inf, false, 0}, {1e30f, false, 65535}, {-5, false, 0},
        {nan, true, -1},  {inf, true, 65535},  {-inf, true, 0},  {-1e30f, true, 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<lgtest::ScopedKey> key;
        if (c.preview)
            key = std::make_unique<lgtest::ScopedKey>("debDustPrev", 1);
        DustTest::sField field = DustTest::FlatField(100, 100);
        const DustTest::sField clean = field;
        const std::vector<float> map(64, c.value);
        CKeyCoderMac coder;
        CDustPoint(0, 50, 50, 4, 1).WriteKeys(coder);
        coder.SetData("GainMap", map.data(), map.size() * sizeof(float));
        CDustPoint spot;
        spot.ReadKeys(coder);
        ASSERT_TRUE(spot.HasUsableGainMap());
        ApplyDustGainMaps({spot}, field.samples.data(), FullFrame(100, 100));
        const int32_t expected = c.expected < 0 ? clean.At(50, 50)[0] : c.expected;
        EXPECT_EQ(field.At(50, 50)[0], expected) << c.value << (c.preview ? " preview" : "");
        // The debug view leaves the other channels alone.
        EXPECT_EQ(field.At(50, 50)[1], c.preview || c.expected < 0 ? clean.At(50, 50)[1] : expected) << c.value;
    }
}

// The debug view paints (g - 1) * 10000 into the first channel only: a map of 1.0 changes
// nothing; the normal application of a map of 0.5 halves every channel.
TEST(DustRemoval, DebugViewAndNormalApplication)
{
    DustTest::sField field = DustTest::FlatField(100, 100);
    const DustTest::sField clean = field;
    {
        lgtest::ScopedKey key("debDustPrev", 1);
        ApplyDustGainMaps({SpotWithConstantMap(50, 50, 4, 1.0f)}, field.samples.data(), FullFrame(100, 100));
        EXPECT_EQ(field.samples, clean.samples);
        ApplyDustGainMaps({SpotWithConstantMap(50, 50, 4, 1.5f)}, field.samples.data(), FullFrame(100, 100));
        EXPECT_EQ(field.At(50, 50)[0], clean.At(50, 50)[0] + 5000);
        EXPECT_EQ(field.At(50, 50)[1], clean.At(50, 50)[1]);
    }
    field = clean;
    ApplyDustGainMaps({SpotWithConstantMap(50, 50, 4, 0.5f)}, field.samples.data(), FullFrame(100, 100));
    // The square of side 8 from int(50 - 4) = 46.
    EXPECT_EQ(ChangedPixels(field, clean), 64u);
    EXPECT_EQ(field.At(46, 46)[2], clean.At(46, 46)[2] / 2);
    EXPECT_EQ(field.At(53, 53)[0], clean.At(53, 53)[0] / 2);
    EXPECT_EQ(field.At(54, 53)[0], clean.At(54, 53)[0]);
}

// A buffer of the whole image at half size: the factor is 2 and the spot's square covers
// f / 2 buffer pixels.
TEST(DustRemoval, HalfSizeBufferHasScaleTwo)
{
    DustTest::sField half = DustTest::FlatField(200, 150);
    const DustTest::sField clean = half;
    sDustBufferFrame frame;
    frame.width = frame.imageWidth = 200;
    frame.height = frame.imageHeight = 150;
    frame.fullWidth = 400;
    frame.fullHeight = 300;
    ApplyDustGainMaps({SpotWithConstantMap(100, 100, 4, 0.5f)}, half.samples.data(), frame);
    // sl = 96: columns and rows 48 .. 51.
    EXPECT_EQ(ChangedPixels(half, clean), 16u);
    EXPECT_NE(half.At(48, 48)[1], clean.At(48, 48)[1]);
    EXPECT_NE(half.At(51, 51)[1], clean.At(51, 51)[1]);
    EXPECT_EQ(half.At(52, 51)[1], clean.At(52, 51)[1]);
}

// A tile anywhere in the render gets the pixels the whole render gets there, whatever its
// size: the scale comes from the render, not from where the tile lies.
TEST(DustRemoval, OffCentreTileMatchesTheFullRender)
{
    // A map with structure, so that any misplacement shows.
    CDustPoint spot(0, 130, 70, 6, 1);
    const int32_t n = spot.GetGainMapSide();
    std::vector<float> map(size_t(n) * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            map[size_t(i) * n + j] = 0.5f + 0.04f * i + 0.01f * j;
    spot.SetGainMap(map.data(), uint32_t(map.size()));
    struct sCase {
        int32_t orientation;
        CXRect tile;
    } const cases[] = {
        {0, {100, 50, 250, 150}}, {0, {0, 0, 150, 200}}, {180, {150, 100, 260, 180}}, {0, {125, 60, 131, 200}},
    };
    for (const auto& c : cases) {
        DustTest::sField full = DustTest::FlatField(300, 200, 0.2);
        DustTest::sField tile = DustTest::FlatField(c.tile.GetWidth(), c.tile.GetHeight());
        for (int32_t y = 0; y < tile.height; ++y)
            for (int32_t x = 0; x < tile.width; ++x)
                std::copy_n(full.At(c.tile.left + x, c.tile.top + y), 3, tile.At(x, y));
        sDustBufferFrame frame = FullFrame(300, 200);
        frame.orientation = c.orientation;
        ApplyDustGainMaps({spot}, full.samples.data(), frame);
        frame.width = tile.width;
        frame.height = tile.height;
        frame.left = c.tile.left;
        frame.top = c.tile.top;
        ApplyDustGainMaps({spot}, tile.samples.data(), frame);
        for (int32_t y = 0; y < tile.height; ++y)
            for (int32_t x = 0; x < tile.width; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(tile.At(x, y)[ch], full.At(c.tile.left + x, c.tile.top + y)[ch])
                        << c.orientation << " " << c.tile.ToShortString() << " at " << x << "," << y;
    }
}

// The vector loops of the application against the scalar ones (the program's SIMD switch
// off), bit for bit: spots whose squares are not whole blocks of the vectors, cut by the
// edges, on renders at full, half and quarter scale (map positions one, two and four entries
// apart), in every orientation, on a tile and on rows with room after them, and in the debug
// view; maps with noise and with values that are no number, infinite or far out of range,
// and a map whose values are all finite but far out of range; random samples with the ends
// among them. On a processor without the vector loops both runs
// take the scalar ones.
TEST(DustRemoval, VectorRowsEqualTheScalarRows)
{
    std::mt19937 rng(97);
    std::uniform_real_distribution<float> noise(0.3f, 1.9f);
    std::uniform_int_distribution<int> sample(0, 65535);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -3.0f, 0.0f};
    // Finite factors only, far out of range among them: products past 65535, past 2^31 and
    // past 2^32 for bright samples, and negative ones.
    const float finiteExtremes[] = {40000.0f, 70000.0f, 1e30f, -3.0f, 0.0f, 1.0000153f, -1e-30f};
    struct sPlace {
        double x, y, radius;
        bool finite;  // the map's specials are finiteExtremes
    } const places[] = {{150.3, 100.6, 2.5, false},  {60.0, 70.2, 7.0, false},    {3.0, 5.0, 8.3, false},
                        {296.5, 198.2, 13.0, false}, {140.0, 90.0, 50.0, false}, {230.6, 60.3, 21.0, true}};
    tDustPoints spots;
    for (const sPlace& place : places) {
        CDustPoint spot(0, place.x, place.y, place.radius, 1);
        std::vector<float> map(size_t(spot.GetGainMapSide()) * size_t(spot.GetGainMapSide()));
        for (size_t i = 0; i < map.size(); ++i)
            map[i] = i % 37 != 5       ? noise(rng)
                     : place.finite ? finiteExtremes[(i / 37) % std::size(finiteExtremes)]
                                    : specials[(i / 37) % std::size(specials)];
        spot.SetGainMap(map.data(), uint32_t(map.size()));
        spots.push_back(spot);
    }
    struct sCase {
        const char* name;
        int32_t scale;
        int32_t orientation;
        CXRect tile;  // empty: the whole render
        size_t room;  // samples after each row
        bool preview;
    } const cases[] = {
        {"full", 1, 0, {}, 0, false},        {"90", 1, 90, {}, 0, false},          {"180", 1, 180, {}, 0, false},
        {"270", 1, 270, {}, 0, false},       {"half", 2, 0, {}, 0, false},         {"quarter", 4, 0, {}, 0, false},
        {"tile", 1, 0, {37, 21, 211, 163}, 0, false}, {"room", 1, 180, {}, 7, false}, {"preview", 1, 0, {}, 0, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<lgtest::ScopedKey> key;
        if (c.preview)
            key = std::make_unique<lgtest::ScopedKey>("debDustPrev", 1);
        const int32_t imageWidth = 300 / c.scale, imageHeight = 200 / c.scale;
        const CXRect tile = c.tile.IsEmpty() ? CXRect(0, 0, imageWidth, imageHeight) : c.tile;
        sDustBufferFrame frame;
        frame.width = tile.GetWidth();
        frame.height = tile.GetHeight();
        frame.left = tile.left;
        frame.top = tile.top;
        frame.fullWidth = 300;
        frame.fullHeight = 200;
        frame.imageWidth = imageWidth;
        frame.imageHeight = imageHeight;
        frame.orientation = c.orientation;
        frame.samplesPerRow = size_t(frame.width) * 3 + c.room;
        std::vector<uint16_t> buffer(frame.samplesPerRow * size_t(frame.height));
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = i % 101 == 0 ? 65535 : i % 103 == 0 ? 0 : uint16_t(sample(rng));
        std::vector<uint16_t> vector = buffer, scalar = buffer;
        EXPECT_EQ(ApplyDustGainMaps(spots, vector.data(), frame), 0);
        SetSimdEnabled(false);
        EXPECT_EQ(ApplyDustGainMaps(spots, scalar.data(), frame), 0);
        SetSimdEnabled(true);
        EXPECT_NE(scalar, buffer);
        ASSERT_EQ(vector.size(), scalar.size());
        for (size_t i = 0; i < vector.size(); ++i)
            ASSERT_EQ(vector[i], scalar[i]) << "sample " << i << " of row " << i / frame.samplesPerRow;
    }
}

}  // namespace
