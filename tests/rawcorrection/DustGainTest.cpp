// The dust gain estimator: the directional sweeps one rule at a time, the plane fit and the
// median, and whole estimates of windows whose truth is known (uniform windows, and flat
// fields with a disk dimmed by 20 %).

#include "processing/rawcorrection/DustGain.h"

#include "core/image/GenImage.h"
#include "processing/rawcorrection/DustRemoval.h"
#include "rawcorrection/DustFixtures.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>

namespace {

constexpr int32_t kFloat = 5;

std::unique_ptr<CGenImage> FloatImage(int32_t side, int32_t channels)
{
    return std::make_unique<CGenImage>(side, side, channels, kFloat, CGenImage::kZeroed, nullptr);
}

float* Px(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<float*>(image.GetRow(y)) + size_t(x) * image.fChannels;
}

// A state image as the estimator starts a pass: confidence 0 inside the disk, 1 outside, gain 1.
std::unique_ptr<CGenImage> StartState(int32_t side, double radius)
{
    auto state = FloatImage(side, 3);
    const float c = side * 0.5f;
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
            const float d2 = (x - c) * (x - c) + (y - c) * (y - c);
            Px(*state, x, y)[0] = d2 < float(radius * radius) ? 0.0f : 1.0f;
            Px(*state, x, y)[1] = 1.0f;
        }
    return state;
}

TEST(DustGain, PlaneTolerance)
{
    EXPECT_NEAR(DustPlaneTolerance(1, 0.0004f), 1.0f, 1e-5f);
    EXPECT_NEAR(DustPlaneTolerance(101, 0.0004f), 4.0f, 1e-4f);
    EXPECT_TRUE(std::isinf(DustPlaneTolerance(1, 0.0f)));
}

// The three cases of the per-pixel rule on a 5 x 5 state, for the centre pixel (2, 2) of a
// forward sweep at angle 0. Column 1 holds gain 2, everything else gain 1.
TEST(DustGain, PropagateGainPixelRule)
{
    struct sCase {
        const char* name;
        float centreConfidence;
        float neighbourConfidence;
        float a, weight;
        float gain, confidence;
    } const cases[] = {
        // Known pixels are reset to confidence 1, gain 1.
        {"known", 0.5f, 1, 1, 0.5f, 1, 1},
        // Plane z = x + 10: neighbours give Zn / Yc times their gain, Yc = 12:
        // 3 * (11 * 2) / 12 + 2 * 12 / 12 + 3 * 13 / 12 over 8 neighbours.
        {"plane", 0, 1, 1, 0.5f, (5.5f + 2 + 3.25f) / 8, 0.5f},
        // No neighbour is known: the mean of (1, 1), (2, 1), (3, 1) and (1, 2), weight kept.
        {"plane without neighbours", 0, 0, 1, 0.5f, (2 + 1 + 1 + 2) / 4.0f, 0.5f},
        // A plane too steep for the tolerance, or no plane: the mean of three, unknown.
        {"steep plane", 0, 1, 5, 0.5f, (2 + 1 + 2) / 3.0f, 0},
        {"no plane", 0, 1, 1, 0.0f, (2 + 1 + 2) / 3.0f, 0},
    };
    for (const auto& c : cases) {
        auto state = FloatImage(5, 3);
        auto planes = FloatImage(5, 4);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                Px(*state, x, y)[0] = c.neighbourConfidence;
                Px(*state, x, y)[1] = x == 1 ? 2.0f : 1.0f;
                float* p = Px(*planes, x, y);
                p[0] = c.a, p[1] = 0, p[2] = 10, p[3] = c.weight;
            }
        Px(*state, 2, 2)[0] = c.centreConfidence;
        PropagateGainPixel(*state, *planes, 2, 2, 0, true, 10.0f);
        EXPECT_FLOAT_EQ(Px(*state, 2, 2)[1], c.gain) << c.name;
        EXPECT_FLOAT_EQ(Px(*state, 2, 2)[0], c.confidence) << c.name;
    }
}

// Without any plane every disk pixel is filled from the fallback means, so gain 1 stays 1,
// whatever the sweep's angle; visited pixels outside the disk are reset to (1, 1).
TEST(DustGain, PassWithoutPlanesKeepsGainOne)
{
    const CDustPoint spot(0, 0, 0, 6, 1);
    const int32_t side = spot.GetWindowSize();
    for (int32_t angle : {0, 90, 180, 270}) {
        auto state = StartState(side, 6);
        auto planes = FloatImage(side, 4);
        PropagateGainPass(spot, side, *state, *planes, angle, 0.0004f);
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x)
                ASSERT_FLOAT_EQ(Px(*state, x, y)[1], 1.0f) << angle << " " << x << "," << y;
        EXPECT_FLOAT_EQ(Px(*state, side / 2, side / 2)[0], 0.0f) << angle;
    }
}

// A band of 10 rows: the first 3 keep the first image, 4 fade, the last 3 take the second. At
// 90 degrees the sweep rows are the columns w - 1 - y'.
TEST(DustGain, BlendSweepResultsOverTenRows)
{
    const float expected[10] = {0, 0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 1, 1};
    for (int32_t angle : {0, 90}) {
        auto first = FloatImage(20, 3);
        auto second = FloatImage(20, 3);
        for (int32_t y = 0; y < 20; ++y)
            for (int32_t x = 0; x < 20; ++x)
                Px(*second, x, y)[0] = Px(*second, x, y)[1] = 1.0f;
        BlendSweepResults(*first, *second, 5, 15, angle);
        for (int32_t row = 0; row < 10; ++row) {
            const int32_t sweepRow = 5 + row;
            const int32_t x = angle == 0 ? 8 : 20 - 1 - sweepRow;
            const int32_t y = angle == 0 ? sweepRow : 8;
            EXPECT_FLOAT_EQ(Px(*first, x, y)[1], expected[row]) << angle << " row " << row;
            EXPECT_FLOAT_EQ(Px(*first, x, y)[0], expected[row]) << angle << " row " << row;
        }
        // Columns outside the band are left alone.
        EXPECT_FLOAT_EQ(Px(*first, angle == 0 ? 2 : 8, angle == 0 ? 12 : 2)[1], 0.0f) << angle;
    }
}

// Gaps of one sweep row are bridged by a straight line between their ends; a gap at the
// band's first column starts at the column before; one open at the row's end stays.
TEST(DustGain, InterpolateGainGapsFillsClosedGaps)
{
    // Radius 2 in a window of 24: the band runs from column 8 to 15.
    const CDustPoint spot(0, 0, 0, 2, 1);
    auto state = FloatImage(24, 3);
    for (int32_t x = 0; x < 24; ++x) {
        Px(*state, x, 10)[0] = 1;  // a closed gap at 10..12 between 9 (gain 1) and 13 (gain 3)
        Px(*state, x, 10)[1] = x == 13 ? 3.0f : 1.0f;
        Px(*state, x, 11)[0] = 1;  // a gap from the band's start (8) to 9; column 7 has gain 4
        Px(*state, x, 11)[1] = x == 7 ? 4.0f : 1.0f;
        Px(*state, x, 12)[0] = 1;  // a gap from 14 to the band's end
        Px(*state, x, 12)[1] = 5.0f;
    }
    for (int32_t x : {10, 11, 12})
        Px(*state, x, 10)[0] = 0;
    for (int32_t x : {8, 9})
        Px(*state, x, 11)[0] = 0, Px(*state, x, 11)[1] = 0;
    for (int32_t x : {14, 15})
        Px(*state, x, 12)[0] = 0, Px(*state, x, 12)[1] = 0;
    InterpolateGainGaps(spot, 24, *state, 0);
    EXPECT_FLOAT_EQ(Px(*state, 10, 10)[1], 1.5f);
    EXPECT_FLOAT_EQ(Px(*state, 11, 10)[1], 2.0f);
    EXPECT_FLOAT_EQ(Px(*state, 12, 10)[1], 2.5f);
    EXPECT_FLOAT_EQ(Px(*state, 10, 10)[0], 0.0f);  // confidence untouched
    EXPECT_FLOAT_EQ(Px(*state, 8, 11)[1], 3.0f);
    EXPECT_FLOAT_EQ(Px(*state, 9, 11)[1], 2.0f);
    EXPECT_FLOAT_EQ(Px(*state, 14, 12)[1], 0.0f);
    EXPECT_FLOAT_EQ(Px(*state, 15, 12)[1], 0.0f);
}

// Each pixel's plane, evaluated at that pixel's sweep coordinates, gives the value the
// unrotated plane gives at the pixel.
TEST(DustGain, RotatedPlanesKeepTheirValues)
{
    const int32_t n = 7;
    auto source = FloatImage(n, 4);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            float* q = Px(*source, j, i);
            q[0] = 0.5f + 0.25f * j, q[1] = -0.75f + 0.5f * i, q[2] = 3.0f + i - j, q[3] = 0.1f * (i + 1);
        }
    // The sweep coordinates of actual pixel (j, i) at each angle.
    struct sCase {
        int32_t angle;
        int32_t (*sx)(int32_t j, int32_t i);
        int32_t (*sy)(int32_t j, int32_t i);
    } const cases[] = {
        {0, [](int32_t j, int32_t) { return j; }, [](int32_t, int32_t i) { return i; }},
        {90, [](int32_t, int32_t i) { return i; }, [](int32_t j, int32_t) { return n - 1 - j; }},
        {180, [](int32_t j, int32_t) { return n - 1 - j; }, [](int32_t, int32_t i) { return n - 1 - i; }},
        {270, [](int32_t, int32_t i) { return n - 1 - i; }, [](int32_t j, int32_t) { return j; }},
    };
    for (const auto& c : cases) {
        auto rotated = FloatImage(n, 4);
        RotatePlaneCoefficients(*source, c.angle, *rotated);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                const float* q = Px(*source, j, i);
                const float* p = Px(*rotated, j, i);
                const float before = q[0] * j + q[1] * i + q[2];
                const float after = p[0] * c.sx(j, i) + p[1] * c.sy(j, i) + p[2];
                ASSERT_NEAR(after, before, 1e-4f) << c.angle << " " << j << "," << i;
                ASSERT_EQ(p[3], q[3]);
            }
    }
}

TEST(DustGain, FitPlane)
{
    std::vector<sPlanePoint> points;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            points.push_back({double(x), double(y), 2.0 * x - 0.5 * y + 7});
    float a = 0, b = 0, c = 0;
    ASSERT_TRUE(FitPlane(points, a, b, c));
    EXPECT_NEAR(a, 2.0f, 1e-5f);
    EXPECT_NEAR(b, -0.5f, 1e-5f);
    EXPECT_NEAR(c, 7.0f, 1e-5f);
    // Points on one line leave the plane undetermined.
    const std::vector<sPlanePoint> line = {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}, {3, 3, 4}, {4, 4, 5}, {5, 5, 6}};
    EXPECT_FALSE(FitPlane(line, a, b, c));
    EXPECT_EQ(a, FLT_MAX);
    EXPECT_EQ(c, FLT_MAX);
}

// An outlier inside the spot's square is removed by the 3 x 3 median; one outside the square
// and h = 0 leave the channel as it is.
TEST(DustGain, MedianFilterChannel)
{
    const CDustPoint spot(0, 0, 0, 2, 1);  // square 9 .. 14 of a 24-pixel window
    for (int32_t h : {0, 1}) {
        auto image = FloatImage(24, 3);
        Px(*image, 11, 11)[1] = 9;
        Px(*image, 2, 2)[1] = 9;
        Px(*image, 11, 11)[0] = 5;
        MedianFilterChannel(spot, *image, 1, h);
        EXPECT_FLOAT_EQ(Px(*image, 11, 11)[1], h == 0 ? 9.0f : 0.0f);
        EXPECT_FLOAT_EQ(Px(*image, 2, 2)[1], 9.0f);
        EXPECT_FLOAT_EQ(Px(*image, 11, 11)[0], 5.0f);
    }
}

TEST(DustGain, ComputeDustGainMapsRefusesMissingInput)
{
    tDustPoints spots = {CDustPoint(0, 20, 20, 3, 1)};
    EXPECT_EQ(ComputeDustGainMaps({}, spots, 3), kVarERROR);
    EXPECT_FALSE(spots[0].HasGainMap());
    // More buffers than spots would read past the list.
    std::vector<uint16_t> window(size_t(26) * 26 * 3, 1000);
    EXPECT_EQ(ComputeDustGainMaps({window.data(), window.data()}, spots, 3), kVarERROR);
    EXPECT_FALSE(spots[0].HasGainMap());
}

// A window without a shadow gives a map of 1.0 everywhere, with the side its radius makes;
// a single-channel window is estimated as grey, and a black one (a ring without level to
// normalise by) as well.
TEST(DustGain, UniformWindowsGiveMapsOfOne)
{
    struct sCase {
        double radius, amount;
        int32_t channels;
        const char* key;
        uint16_t level = 30000;
    } const cases[] = {
        {2.5, 1, 3, nullptr}, {4, 0, 3, nullptr}, {8.3, 1, 1, nullptr}, {3, 2, 3, "maxGainLimit"},
        {5, 2, 3, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<lgtest::ScopedKey> key;
        if (c.key != nullptr)
            key = std::make_unique<lgtest::ScopedKey>(c.key, 0);
        tDustPoints spots = {CDustPoint(0, 50, 50, c.radius, c.amount)};
        const int32_t side = spots[0].GetWindowSize();
        std::vector<uint16_t> window(size_t(side) * side * c.channels, c.level);
        ASSERT_EQ(ComputeDustGainMaps({window.data()}, spots, c.channels), kVarOK);
        uint32_t count = 0;
        const float* map = spots[0].GetGainMap(count);
        const int32_t n = 2 * int32_t(std::ceil(c.radius));
        ASSERT_EQ(count, uint32_t(n * n)) << c.radius;
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_NEAR(map[i], 1.0f, 1e-6f) << c.radius << " element " << i;
    }
}

TEST(DustGain, WithoutAColourMatrixTheIdentityIsUsedAndLoggedOnce)
{
    SetDustColorMatrixProvider(nullptr);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(GetDustColorMatrix(5000, 11, 4, 0), CMatrix3x3());
    GetDustColorMatrix(5000, 11, 4, 0);
    int lines = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        lines += line.find("no sensor colour matrices") != std::string::npos;
    EXPECT_LE(lines, 1);
    int32_t asked[4] = {};
    SetDustColorMatrixProvider([&asked](int32_t k, int32_t t, int32_t v, int32_t f) {
        asked[0] = k, asked[1] = t, asked[2] = v, asked[3] = f;
        return CMatrix3x3(2, 0, 0, 0, 2, 0, 0, 0, 2);
    });
    EXPECT_EQ(GetDustColorMatrix(5000, 11, 4, 0), CMatrix3x3(2, 0, 0, 0, 2, 0, 0, 0, 2));
    EXPECT_EQ(asked[1], 11);
    EXPECT_EQ(asked[2], 4);
    SetDustColorMatrixProvider(nullptr);
}

// Known truth: a flat field whose disk is dimmed by 20 %, at the strength that lets all eight
// iterations run. The gain is smoothed (medians, 3 x 3 weighting), so a hard-edged disk keeps a
// rim about two pixels wide that is lifted only part of the way; the disk's inside comes back
// to the ring's level and the ring beyond the map's reach is untouched.
TEST(DustGain, StoredMapsLiftADimmedDisk)
{
    for (double radius : {8.0, 8.3}) {
        DustTest::sField field = DustTest::FlatField(200, 160);
        const DustTest::sField clean = field;
        DustTest::DimDisk(field, 100, 80, radius, 0.8);
        tDustPoints spots = {CDustPoint(0, 100, 80, radius, 10)};
        std::vector<uint16_t> window = DustTest::SpotWindow(field, spots[0]);
        ASSERT_EQ(ComputeDustGainMaps({window.data()}, spots, 3), kVarOK);
        ASSERT_TRUE(spots[0].HasUsableGainMap());
        sDustBufferFrame frame;
        frame.width = frame.fullWidth = 200;
        frame.height = frame.fullHeight = 160;
        ApplyDustGainMaps(spots, field.samples.data(), frame);
        DustTest::ExpectDiskLifted(field, clean, 100, 80, radius);
    }
}

}  // namespace

namespace {

// A caller's workspace, kept over estimates of windows of the same side (radii whose ceilings
// agree) and of other sides, larger and smaller, gives each spot the gains of an estimate in
// images of its own, bit for bit.
TEST(DustGain, WorkspaceKeptOverSpotsGivesTheGainsOfFreshImages)
{
    DustTest::sField field = DustTest::FlatField(300, 120, 0.3);
    struct sSpot {
        double x, radius, amount, dim;
    } const spots[] = {{30, 8.3, 10, 0.8},    {85, 8.9, 6, 0.7},     {140, 8.1, 8, 0.75},
                       {195, 12.0, 10, 0.85}, {255, 11.5, 10, 0.8}};
    for (const sSpot& s : spots)
        DustTest::DimDisk(field, s.x, 60, s.radius, s.dim);
    sDustGainWorkspace workspace;
    for (const sSpot& s : spots) {
        const CDustPoint spot(0, s.x, 60, s.radius, s.amount);
        std::vector<uint16_t> window = DustTest::SpotWindow(field, spot);
        const int32_t side = spot.GetWindowSize();
        const CGenImage source(side, side, 3, 1, CGenImage::kWrap, window.data());
        auto kept = FloatImage(side, 3), fresh = FloatImage(side, 3);
        ASSERT_TRUE(EstimateDustGain(spot, source, *kept, CMatrix3x3(), workspace));
        ASSERT_TRUE(EstimateDustGain(spot, source, *fresh, CMatrix3x3()));
        bool lifted = false;
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x) {
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(Px(*kept, x, y)[c], Px(*fresh, x, y)[c]) << s.x << " at " << x << "," << y;
                lifted = lifted || Px(*fresh, x, y)[1] > 1.01f;
            }
        EXPECT_TRUE(lifted) << s.x;
    }
}

}  // namespace
