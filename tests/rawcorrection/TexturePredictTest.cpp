#include "processing/rawcorrection/TexturePredict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Three lines of 48 pixels; the predicted pixel is the middle line's pixel 24.
constexpr int32_t kW = 48;
constexpr int32_t kX = 24;

struct Lines {
    std::vector<uint16_t> v = std::vector<uint16_t>(3 * kW, 0);
    uint16_t& At(int32_t x, int32_t y) { return v[size_t(y * kW + x)]; }
    uint16_t* Pixel() { return &v[size_t(kW + kX)]; }
};

using tPredictor = uint16_t (*)(const uint16_t*, int32_t);
struct Predictor {
    const char* name;
    tPredictor predict;
    int32_t reach;   // pixels left of the centre that the signal starts at
    int32_t ranged;  // signal samples that bound a prediction
};
const Predictor kPredictors[] = {{"TexturePredict34", TexturePredict34, 16, 34},
                                 {"TexturePredict26", TexturePredict26, 12, 25}};

// The smallest and largest sample of the predictor's signal: the line's own pixels and the
// vertical means of the lines around it, alternately.
std::pair<int32_t, int32_t> SignalRange(Lines& l, const Predictor& p)
{
    int32_t lo = 65535, hi = 0;
    for (int32_t i = 0; i < p.ranged; ++i) {
        const int32_t x = kX - p.reach + i;
        const int32_t s = (i & 1) == 0 ? l.At(x, 1) : (l.At(x, 0) + l.At(x, 2)) >> 1;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    return {lo, hi};
}

void FillStripes(Lines& l, double period, double amplitude, double phase)
{
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < kW; ++x)
            l.At(x, y) = uint16_t(std::lround(5000 + amplitude * std::cos(2 * M_PI * (x - kX) / period + phase)));
}

TEST(TexturePredict, BlackAndFlatNeighbourhoodsKeepTheCurrentValue)
{
    const struct {
        const char* name;
        uint16_t around, pixel;
    } cases[] = {
        {"black around a small value", 0, 20},
        {"flat grey around a stray value", 4000, 123},
        {"flat bright around black", 60000, 0},
    };
    for (const Predictor& p : kPredictors)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.name);
            Lines l;
            std::fill(l.v.begin(), l.v.end(), c.around);
            *l.Pixel() = c.pixel;
            EXPECT_EQ(p.predict(l.Pixel(), kW), c.pixel);
        }
}

TEST(TexturePredict, PredictionsStayInsideTheRangeOfTheirSignal)
{
    // Stripes of random period, amplitude and phase with noise: many pass the periodicity
    // tests, some do not; a result other than the current value must stay in range.
    std::mt19937 random(61);
    std::uniform_real_distribution<double> period(2.2, 9), amplitude(50, 20000), phase(0, 6.3), noise(-400, 400);
    for (const Predictor& p : kPredictors) {
        SCOPED_TRACE(p.name);
        int32_t predicted = 0;
        for (int32_t trial = 0; trial < 400; ++trial) {
            Lines l;
            const double per = period(random), amp = amplitude(random), ph = phase(random);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const double v = 25000 + amp * std::cos(2 * M_PI * (x - kX) / per + ph) + noise(random);
                    l.At(x, y) = uint16_t(std::clamp<long>(std::lround(v), 0, 65535));
                }
            *l.Pixel() = uint16_t(random() & 0xFFFF);
            const uint16_t current = *l.Pixel();
            const auto [lo, hi] = SignalRange(l, p);
            const uint16_t r = p.predict(l.Pixel(), kW);
            if (r == current)
                continue;
            ++predicted;
            EXPECT_GE(r, lo) << "trial " << trial;
            EXPECT_LE(r, hi) << "trial " << trial;
        }
        EXPECT_GT(predicted, 40);
    }
}

TEST(TexturePredict, AClearTextureIsContinuedCloserToTheTruthThanTheLocalMean)
{
    const struct {
        double period, amplitude, phase;
    } cases[] = {{3.5, 1000, 0}, {4, 1000, 1}, {4, 3000, 0}, {5, 3000, 1}};
    for (const Predictor& p : kPredictors)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << p.name << " period " << c.period << " amplitude " << c.amplitude);
            Lines l;
            FillStripes(l, c.period, c.amplitude, c.phase);
            const int32_t truth = *l.Pixel();
            // A blurring estimate leaves the pixel at the local mean.
            *l.Pixel() = 5000;
            const int32_t r = p.predict(l.Pixel(), kW);
            EXPECT_LT(std::abs(r - truth), std::abs(5000 - truth)) << "prediction " << r << ", truth " << truth;
        }
}

}  // namespace
