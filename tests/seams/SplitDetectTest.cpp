// The split correction's detection: the row filter, the profiles, the model fits and the
// choice of strategy, and detection followed by correction on rendered split-sensor mosaics
// whose seam steps are known.

#include "processing/seams/SplitCorrection.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/image/GenImage.h"
#include "processing/seams/SeamInterface.h"
#include "processing/seams/SeamServices.h"
#include "processing/seams/SplitImage.h"
#include "seams/SeamTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using seamtest::ScopedKeys;
using seamtest::SplitScene;

namespace {

std::unique_ptr<CSplitCorrection> MakeCorrection(std::vector<uint16_t>& buffer, int32_t width, int32_t height,
                                                 int32_t type)
{
    return std::make_unique<CSplitCorrection>(buffer.data(), width, height, 0, std::vector<double>{15, 15, 15, 15},
                                              20.0, 1.0, 256, type, false);
}

// Keys that put a sensor type's seams at (x, y) of a small mosaic.
std::vector<std::pair<std::string, double>> SeamAt(int32_t type, int32_t x, int32_t y)
{
    std::vector<std::pair<std::string, double>> keys{{"SplitXofs", x - GetSensorSplitColumn(type)}};
    if (GetSensorSplitRow(type) >= 0)
        keys.emplace_back("SplitYofs", y - GetSensorSplitRow(type));
    return keys;
}

// Four planes of 16 columns (the seam between 7 and 8) and the given rows, all at level v.
struct sPlanes {
    sPlanes(int32_t rows, uint16_t v)
    {
        for (auto& p : planes) {
            p = std::make_unique<CGenImage>(16, rows, 1, 1, CGenImage::kZeroed, nullptr);
            for (int32_t y = 0; y < rows; ++y)
                std::fill_n(reinterpret_cast<uint16_t*>(p->GetRow(y)), 16, v);
        }
    }
    uint16_t* Row(int32_t c, int32_t y) { return reinterpret_cast<uint16_t*>(planes[c]->GetRow(y)); }
    std::unique_ptr<CGenImage> planes[4];
};

uint16_t Code(const CGenImage& codes, int32_t y, int32_t c) { return reinterpret_cast<uint16_t*>(codes.GetRow(y))[c]; }

TEST(SplitDetect, RowFilterRejectsRowsAndTheirNeighbours)
{
    std::vector<uint16_t> buffer(64 * 16, 400);
    auto s = MakeCorrection(buffer, 64, 16, 12);
    s->fMinConsecutive = 8;
    const int32_t limits[4] = {768, 768, 768, 768};
    const int32_t rows = 60;
    sPlanes p(rows, 400);
    // Row 5: one channel noisy (code 5), forgiven. Row 10: two channels noisy. Row 40: a
    // five-row run between rejected rows 34 and 40 (rows 35 to 39 accepted but too short).
    for (int32_t x = 2; x < 8; ++x) {
        p.Row(1, 5)[x] = x % 2 ? 300 : 500;
        p.Row(0, 10)[x] = x % 2 ? 300 : 500;
        p.Row(3, 10)[x] = x % 2 ? 300 : 500;
        for (int32_t y : {33, 34, 40, 41})
            p.Row(0, y)[x] = p.Row(2, y)[x] = x % 2 ? 300 : 500;
    }
    int32_t accepted[4];
    CGenImage codes(4, rows, 1, 1, CGenImage::kZeroed, nullptr);
    ASSERT_TRUE(s->ValueSdDiffFilter(30, 1000, 0.5, p.planes, 0, 2, 16, 8, 1, limits, nullptr, accepted, &codes));
    EXPECT_EQ(Code(codes, 5, 1), 0) << "a single channel's rejection is forgiven";
    EXPECT_EQ(Code(codes, 10, 0), 5);
    EXPECT_EQ(Code(codes, 10, 3), 5);
    EXPECT_EQ(Code(codes, 10, 1), 7);
    EXPECT_EQ(Code(codes, 9, 2), 8);
    EXPECT_EQ(Code(codes, 11, 2), 8) << "the row after is not examined";
    // Rows 33/34 and 40/41 rejected: 32, 34, 39 and 41 go as their neighbours, and the
    // accepted rows 35 to 38 between them are too short a run.
    for (int32_t y = 35; y < 39; ++y)
        EXPECT_EQ(Code(codes, y, 1), 9) << y;
    EXPECT_EQ(Code(codes, 39, 1), 8);
    EXPECT_EQ(Code(codes, 20, 0), 0);
    // Rejected rows are blanked over the whole plane width; accepted ones keep their samples.
    EXPECT_EQ(p.Row(1, 10)[0], 65535);
    EXPECT_EQ(p.Row(1, 37)[15], 65535);
    EXPECT_EQ(p.Row(1, 20)[0], 400);
    EXPECT_EQ(p.Row(1, 5)[2], 500);
    // Channel 1 lost rows 9-11, 32-34 and 39-41; the short run's rows still count.
    EXPECT_EQ(accepted[1], rows - 9);
}

TEST(SplitDetect, RampTestAndValueLimit)
{
    std::vector<uint16_t> buffer(64 * 16, 400);
    auto s = MakeCorrection(buffer, 64, 16, 12);
    const int32_t rows = 40;
    struct sCase {
        int16_t left, right;
        bool rejected;
    } cases[] = {{4, 4, true}, {4, -4, false}, {3, 3, false}, {7, 0, false}, {8, 0, true}, {-7, 2, false}, {-7, -2, true}};
    for (const sCase& c : cases) {
        sPlanes p(rows, 400);
        CGenImage ramp(2, rows, 1, 2, CGenImage::kZeroed, nullptr);
        reinterpret_cast<int16_t*>(ramp.GetRow(20))[0] = c.left;
        reinterpret_cast<int16_t*>(ramp.GetRow(20))[1] = c.right;
        const int32_t limits[4] = {768, 768, 768, 768};
        int32_t accepted[4];
        CGenImage codes(4, rows, 1, 1, CGenImage::kZeroed, nullptr);
        s->ValueSdDiffFilter(30, 1000, 0.5, p.planes, 0, 2, 16, 8, 1, limits, &ramp, accepted, &codes);
        // A ramp rejects the row in all channels: they take row 19 and 21 with them.
        EXPECT_EQ(Code(codes, 20, 0) != 0, c.rejected) << c.left << ", " << c.right;
    }
    // Everything above the pass's value limit: no row survives.
    sPlanes bright(rows, 1000);
    const int32_t limits[4] = {768, 768, 768, 768};
    int32_t accepted[4];
    CGenImage codes(4, rows, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(
        s->ValueSdDiffFilter(30, 1000, 0.5, bright.planes, 0, 2, 16, 8, 1, limits, nullptr, accepted, &codes));
    EXPECT_EQ(accepted[0] + accepted[1] + accepted[2] + accepted[3], 0);
    EXPECT_EQ(Code(codes, 0, 0), 4);
}

TEST(SplitDetect, ProfilesAndBlockMeans)
{
    CGenImage plane(16, 6, 1, 1, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < 6; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(plane.GetRow(y));
        for (int32_t x = 0; x < 16; ++x)
            row[x] = x < 8 ? 405 : 400;
    }
    reinterpret_cast<uint16_t*>(plane.GetRow(3))[12] = 65535;  // skipped, not a value
    // A left side still too noisy once its extremes are out.
    reinterpret_cast<uint16_t*>(plane.GetRow(4))[2] = 900;
    reinterpret_cast<uint16_t*>(plane.GetRow(4))[3] = 900;
    reinterpret_cast<uint16_t*>(plane.GetRow(4))[4] = 100;
    auto means = CSplitCorrection::ComputeSideMeans(plane, 2, 6, 6, 0, 6, 30, 22.5, 65535);
    ASSERT_NE(means, nullptr);
    auto diff = CSplitCorrection::DiffProfile(*means);
    ASSERT_NE(diff, nullptr);
    const double expected[6] = {5, 5, 5, 5, 65535, 5};
    for (int32_t y = 0; y < 6; ++y)
        EXPECT_DOUBLE_EQ(reinterpret_cast<double*>(diff->GetRow(y))[0], expected[y]) << y;
    EXPECT_EQ(CSplitCorrection::ComputeSideMeans(plane, 2, 6, 6, 3, 4, 30, 22.5, 65535), nullptr);

    // Blocks of 4 over 6 rows: rows 0-3, then the last four rows 2-5 (one rejected).
    auto blocks = CSplitCorrection::BlockMeans(*diff, 4, 0, 6, 22.5, 33.75);
    ASSERT_NE(blocks, nullptr);
    ASSERT_EQ(blocks->fHeight, 2);
    EXPECT_DOUBLE_EQ(reinterpret_cast<double*>(blocks->GetRow(1))[0], 5);
    EXPECT_EQ(CSplitCorrection::BlockMeans(*diff, 7, 0, 6, 22.5, 33.75), nullptr) << "fewer rows than a block";
    EXPECT_EQ(CSplitCorrection::BlockMeans(*diff, 0, 0, 6, 22.5, 33.75), nullptr);
}

TEST(SplitDetect, FitsAndTheirStatuses)
{
    std::vector<uint16_t> buffer(64 * 16, 400);
    auto s = MakeCorrection(buffer, 64, 16, 12);
    s->fMaxMseY = 100;
    s->fMaxMseValue = 100;
    // Y profiles: 15 usable rows are too few; 60 rows evenly filled reach order 2.
    auto profile = [](int32_t rows, int32_t usable, auto f) {
        auto p = std::make_unique<CGenImage>(1, rows, 1, 6, CGenImage::kZeroed, nullptr);
        for (int32_t j = 0; j < rows; ++j)
            reinterpret_cast<double*>(p->GetRow(j))[0] = j < usable ? f(j) : 65535;
        return p;
    };
    sStitchModelFit model;
    EXPECT_EQ(s->FitYModel(*profile(60, 15, [](int32_t) { return 5.0; }), model, "few"), 1);
    EXPECT_EQ(model.order, -1);
    const auto curve = [](int32_t j) { return 4 + 0.2 * j - 0.004 * j * j; };
    EXPECT_EQ(s->FitYModel(*profile(60, 60, curve), model, "curve"), 0);
    ASSERT_EQ(model.order, 2);
    EXPECT_NEAR(model.coef[2], -0.004, 1e-9);

    // An order-1 fit only 0.5 better than the accepted order 0 gains nothing.
    sStitchModelFit zero;
    const double c0[1] = {5};
    zero.SetPolynomial(0, c0);
    zero.mse = 2.0;
    const double line[2] = {2, 0.2};
    EXPECT_EQ(s->EvaluateYOrder(1.5, 1, 60, line, zero), 6);
    EXPECT_EQ(zero.order, 0);

    // Value polynomials.
    sStitchModelFit value;
    const double growing[2] = {10, 0.01};
    EXPECT_EQ(s->EvaluateValueOrder(1, 1, growing, value), 4) << "the correction grows with the value";
    EXPECT_EQ(value.order, -1);
    s->fValueLimit[2] = 40;
    const double small[3] = {1.5, -0.01, 0.000605};
    EXPECT_EQ(s->EvaluateValueOrder(1, 2, small, value), 5) << "negligible";
    EXPECT_EQ(value.order, 2);
    EXPECT_TRUE(CSplitCorrection::ModelAcceptable(5, true));
    EXPECT_FALSE(CSplitCorrection::ModelAcceptable(5, false));
    EXPECT_FALSE(CSplitCorrection::ModelAcceptable(9, true));
}

TEST(SplitDetect, LowerPartModelsCountRowsFromTheTop)
{
    ScopedKeys keys{{"SplitVerticalResamplingFactor", 2}};
    std::vector<uint16_t> buffer(64 * 16, 400);
    auto s = MakeCorrection(buffer, 64, 16, 12);
    s->fYmiddle = 10;
    // Fitted over block rows of the lower strip: q(b) = 1 + 2b + 3b^2, b = (y - 10) / 4.
    const double c[3] = {1, 2, 3};
    s->fSplitYModel[1][0].SetPolynomial(2, c);
    s->fSplitYModel[1][1].SetPolynomial(1, c);
    s->fSplitYModel[0][0].SetPolynomial(2, c);
    s->RescaleYModels(1);
    for (int32_t y = 10; y < 30; ++y) {
        const double b = (y - 10) / 4.0;
        EXPECT_NEAR(s->fSplitYModel[1][0].Evaluate(y), 1 + 2 * b + 3 * b * b, 1e-9) << y;
        EXPECT_NEAR(s->fSplitYModel[1][1].Evaluate(y), 1 + 2 * b, 1e-9) << y;
    }
    EXPECT_EQ(s->fSplitYModel[0][0].coef, (std::vector<double>{1, 2, 3})) << "only split 1 is rescaled";
}

TEST(SplitDetect, StrategyChoiceRules)
{
    std::vector<uint16_t> buffer(64 * 16, 400);
    auto s = MakeCorrection(buffer, 64, 16, 12);
    const int32_t failed[4] = {1, 1, 1, 1};
    auto choose = [&](const int32_t (&improved)[6][4], const int32_t (&worsened)[6][4], const double (&gain)[6][4]) {
        return s->CompareStrategies(failed, 1, failed, 1, improved, worsened, gain, 0, 10);
    };
    const int32_t none[6][4] = {};
    const double noGain[6][4] = {};
    int32_t worse[6][4] = {};
    double loss[6][4] = {};
    for (int32_t m = 1; m < 6; ++m)
        for (int32_t c = 0; c < 4; ++c) {
            worse[m][c] = 10;
            loss[m][c] = -3;
        }
    EXPECT_EQ(choose(none, worse, loss), 0) << "nothing improves";

    // Strategy 1 improves 40 rows and worsens 10; strategy 5 scores higher.
    int32_t improved[6][4] = {}, worsened[6][4] = {};
    double gain[6][4] = {};
    improved[1][0] = 40;
    worsened[1][0] = 10;
    gain[1][0] = 20;
    improved[5][0] = 80;
    gain[5][0] = 90;
    EXPECT_EQ(choose(improved, worsened, gain), 5);
    {
        ScopedKeys prefer{{"PreferChannelOfs", 1}};
        EXPECT_EQ(choose(improved, worsened, gain), 1);
    }
    {
        ScopedKeys noChanPoly{{"SplitNoChanPoly", 1}};
        EXPECT_EQ(choose(improved, worsened, gain), 1) << "strategy 5's tallies do not count";
    }
    {
        ScopedKeys forced{{"ForceYChannel", 1}};
        EXPECT_EQ(choose(none, none, noGain), 4);
    }
}

// The step across the vertical seam in rows [y0, y1): the mean of the two columns before it
// minus the mean of the two after it.
double VerticalStep(const std::vector<uint16_t>& b, int32_t w, int32_t seamX, int32_t y0, int32_t y1)
{
    double left = 0, right = 0;
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t i = 0; i < 2; ++i) {
            left += b[size_t(y) * w + seamX - 2 + i];
            right += b[size_t(y) * w + seamX + i];
        }
    return (left - right) / (2.0 * (y1 - y0));
}

double HorizontalStep(const std::vector<uint16_t>& b, int32_t w, int32_t seamY, int32_t x0, int32_t x1)
{
    double above = 0, below = 0;
    for (int32_t x = x0; x < x1; ++x)
        for (int32_t i = 0; i < 2; ++i) {
            above += b[size_t(seamY - 2 + i) * w + x];
            below += b[size_t(seamY + i) * w + x];
        }
    return (above - below) / (2.0 * (x1 - x0));
}

TEST(SplitDetect, DetectionFindsKnownStepsAndTheCorrectionRemovesThem)
{
    const int32_t type = 12, w = 128, h = 256, seamX = 64, seamY = 128;
    ScopedKeys keys(SeamAt(type, seamX, seamY));
    std::vector<uint16_t> buffer = SplitScene(w, h, seamX, seamY, 6, -4, -5);
    EXPECT_NEAR(VerticalStep(buffer, w, seamX, 0, seamY), 6, 1);
    EXPECT_NEAR(VerticalStep(buffer, w, seamX, seamY, h), -4, 1);
    EXPECT_NEAR(HorizontalStep(buffer, w, seamY, seamX + 8, w), 5, 1);
    auto s = MakeCorrection(buffer, w, h, type);
    ASSERT_EQ(s->fXmiddle, seamX);
    ASSERT_EQ(s->fYmiddle, seamY);
    ASSERT_TRUE(s->CanDetect());
    ASSERT_TRUE(s->Detect());
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(s->fSplitChannelOffset[0][c], 6, 1.5) << c;
        EXPECT_NEAR(s->fSplitChannelOffset[1][c], -4, 1.5) << c;
    }
    EXPECT_NE(s->GetSplitStrategy(0), 0);
    EXPECT_NE(s->GetSplitStrategy(1), 0);
    ASSERT_TRUE(s->CorrectImage());
    EXPECT_NEAR(VerticalStep(buffer, w, seamX, 0, seamY), 0, 1);
    EXPECT_NEAR(VerticalStep(buffer, w, seamX, seamY, h), 0, 1);
    EXPECT_NEAR(HorizontalStep(buffer, w, seamY, seamX + 8, w), 0, 1.5);
}

TEST(SplitDetect, FlatStepOfFiveIsTheChannelOffset)
{
    const int32_t type = 12, w = 128, h = 256, seamX = 64, seamY = 128;
    ScopedKeys keys(SeamAt(type, seamX, seamY));
    std::vector<uint16_t> buffer(size_t(w) * h, 400);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < seamX; ++x)
            buffer[size_t(y) * w + x] += 5;
    auto s = MakeCorrection(buffer, w, h, type);
    ASSERT_TRUE(s->Detect());
    for (int32_t split = 0; split < 2; ++split)
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_DOUBLE_EQ(s->fSplitChannelOffset[split][c], 5) << split << " " << c;
    EXPECT_EQ(s->GetSplitStrategy(0), eChannelOffset);
}

TEST(SplitDetect, SeamsThatCannotBeMeasuredKeepNoCorrection)
{
    {
        SCOPED_TRACE("every sample above the value limit, with a horizontal seam");
        const int32_t type = 12, w = 128, h = 256;
        ScopedKeys keys(SeamAt(type, 64, 128));
        std::vector<uint16_t> buffer(size_t(w) * h, 1000);
        auto s = MakeCorrection(buffer, w, h, type);
        EXPECT_TRUE(s->Detect()) << "the horizontal seam was looked at";
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(s->GetSplitStrategy(i), 0) << i;
    }
    {
        SCOPED_TRACE("no horizontal seam");
        const int32_t type = 13, w = 128, h = 128;
        ASSERT_LT(GetSensorSplitRow(type), 0);
        ScopedKeys keys(SeamAt(type, 64, 0));
        std::vector<uint16_t> buffer(size_t(w) * h, 3000);
        auto s = MakeCorrection(buffer, w, h, type);
        ASSERT_EQ(s->fYmiddle, h);
        EXPECT_FALSE(s->Detect());
        EXPECT_EQ(s->GetSplitStrategy(0), 0);
    }
    {
        SCOPED_TRACE("a seam outside the image");
        const int32_t type = 13, w = 32, h = 64;
        ScopedKeys keys(SeamAt(type, 30, 0));
        std::vector<uint16_t> buffer(size_t(w) * h, 400);
        auto s = MakeCorrection(buffer, w, h, type);
        EXPECT_FALSE(s->CanDetect());
        EXPECT_FALSE(s->Detect());
    }
}

TEST(SplitDetect, TheStitchInterfaceDetectsAndCorrectsASplitSensorWithoutRecipe)
{
    const int32_t type = 12, w = 128, h = 256, seamX = 64, seamY = 128;
    ScopedKeys keys(SeamAt(type, seamX, seamY));
    std::vector<uint16_t> buffer = SplitScene(w, h, seamX, seamY, 6, -4, -5);
    sStitchSensorValues values;
    values.blackStandardDeviations = {15, 15, 15, 15};
    values.temperature = 25;
    values.rawGain = 1;
    values.blackLevel = 256;
    values.sensorType = type;
    values.backModel = 7;
    RegisterSeamServices();
    CStitchInterface stitch;
    bool detected = false;
    EXPECT_TRUE(stitch.ConditionallyApply(buffer.data(), w, h, 0, values, false, &detected));
    EXPECT_TRUE(detected);
    for (uint8_t strategy : stitch.GetSplitRecipe().strategy)
        EXPECT_NE(strategy, FORCE_RE_DETECTION);
    EXPECT_NE(stitch.GetSplitRecipe().strategy[0], eNoCorrection);
    EXPECT_NEAR(VerticalStep(buffer, w, seamX, 0, seamY), 0, 1);
    EXPECT_NEAR(VerticalStep(buffer, w, seamX, seamY, h), 0, 1);

}

}  // namespace

namespace {

// A type-14 capture of 9044 x 6732 with black 256, noise of SD 20 and a level that steps from
// 300 to 700 in bands of 64 rows, so that both halves of the vertical seam see every level and
// the horizontal seam lies inside one band; step(x, y, v) gives what is added to the sample v
// at (x, y).
template <class Step>
std::vector<uint16_t> Type14Scene(Step step)
{
    constexpr int32_t w = 9044, h = 6732;
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0, 20);
    std::vector<double> noise(65536);
    for (double& n : noise)
        n = normal(random);
    std::vector<uint16_t> buffer(size_t(w) * h);
    uint32_t state = 1;
    for (int32_t y = 0; y < h; ++y) {
        const double level = 300 + 50.0 * ((y / 64) % 9) + (y % 2 ? 20 : 0);
        for (int32_t x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            double v = level + (x % 2 ? 15 : 0) + noise[state >> 16];
            v += step(x, y, v);
            buffer[size_t(y) * w + x] = uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
        }
    }
    return buffer;
}

struct sType14 {
    static constexpr int32_t kType = 14, kWidth = 9044, kHeight = 6732;
    explicit sType14(std::vector<uint16_t> samples) : buffer(std::move(samples))
    {
        correction = std::make_unique<CSplitCorrection>(buffer.data(), kWidth, kHeight, 0,
                                                        std::vector<double>{20, 20, 20, 20}, 20.0, 1.0, 256, kType,
                                                        false);
    }
    int32_t X() const { return correction->fXmiddle; }
    int32_t Y() const { return correction->fYmiddle; }
    std::vector<uint16_t> buffer;
    std::unique_ptr<CSplitCorrection> correction;
};

}  // namespace

TEST(SplitDetectType14, AStepOfFiveOnEverySeamIsFoundAndRemoved)
{
    const int32_t x0 = GetSensorSplitColumn(14);
    const int32_t y0 = GetSensorSplitRow(14) - 32;
    sType14 t(Type14Scene([&](int32_t x, int32_t y, double) { return (x < x0 ? 5 : 0) + (y < y0 ? 5 : 0); }));
    ASSERT_EQ(t.X(), x0);
    ASSERT_EQ(t.Y(), y0);
    ASSERT_TRUE(t.correction->Detect());
    // The seam-bridging median pulls the samples next to the seam towards the other side, so
    // under this noise the step is measured a fifth short.
    for (int32_t s = 0; s < 2; ++s)
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_NEAR(t.correction->fSplitChannelOffset[s][c], 4.5, 1) << s << " " << c;
    ASSERT_TRUE(t.correction->CorrectImage());
    const int32_t w = sType14::kWidth, h = sType14::kHeight;
    EXPECT_NEAR(VerticalStep(t.buffer, w, t.X(), 0, t.Y()), 0, 1);
    EXPECT_NEAR(VerticalStep(t.buffer, w, t.X(), t.Y(), h), 0, 1);
    EXPECT_NEAR(HorizontalStep(t.buffer, w, t.Y(), 0, t.X() - 8), 0, 1);
    EXPECT_NEAR(HorizontalStep(t.buffer, w, t.Y(), t.X() + 8, w), 0, 1);
}

TEST(SplitDetectType14, AStepThatFallsWithTheLevelIsCorrectedAlongTheLevels)
{
    // The left half is 24 - 0.03 v higher: 15 in the dark top rows, 3 in the bright
    // bottom ones. (A value polynomial whose correction grows with the level is refused as
    // implausible, so a step proportional to the signal is left to the channel offsets.)
    const int32_t x0 = GetSensorSplitColumn(14);
    sType14 t(Type14Scene([&](int32_t x, int32_t, double v) { return x < x0 ? 24 - 0.03 * v : 0; }));
    ASSERT_TRUE(t.correction->Detect());
    EXPECT_NE(t.correction->GetSplitStrategy(0), eNoCorrection);
    ASSERT_TRUE(t.correction->CorrectImage());
    const int32_t w = sType14::kWidth, h = sType14::kHeight;
    // Checked in bands of rows, from the dark top to the bright bottom.
    for (int32_t band = 0; band < 8; ++band) {
        const int32_t a = band * h / 8, b = (band + 1) * h / 8;
        if (a < t.Y() && b > t.Y())
            continue;
        EXPECT_NEAR(VerticalStep(t.buffer, w, t.X(), a, b), 0, 2.5) << "rows " << a << " to " << b;
    }
    EXPECT_NEAR(HorizontalStep(t.buffer, w, t.Y(), t.X() + 8, w), 0, 1) << "no horizontal step made";
}

TEST(SplitDetectType14, NoStepStaysWithoutStep)
{
    // The offsets measured in the noise are below a unit; the choice keeps a strategy that
    // worsens nothing, so samples may move by their rounding, never more.
    sType14 t(Type14Scene([](int32_t, int32_t, double) { return 0.0; }));
    const std::vector<uint16_t> original = t.buffer;
    ASSERT_TRUE(t.correction->Detect());
    for (int32_t s = 0; s < 3; ++s)
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_LT(std::fabs(t.correction->fSplitChannelOffset[s][c]), 1) << s << " " << c;
    ASSERT_TRUE(t.correction->CorrectImage());
    int32_t largest = 0;
    for (size_t i = 0; i < original.size(); ++i)
        largest = std::max(largest, std::abs(int32_t(original[i]) - int32_t(t.buffer[i])));
    EXPECT_LE(largest, 1);
    const int32_t w = sType14::kWidth, h = sType14::kHeight;
    EXPECT_NEAR(VerticalStep(t.buffer, w, t.X(), 0, t.Y()), 0, 0.5);
    EXPECT_NEAR(VerticalStep(t.buffer, w, t.X(), t.Y(), h), 0, 0.5);
    EXPECT_NEAR(HorizontalStep(t.buffer, w, t.Y(), 0, w), 0, 0.5);
}



