// The multi-shot sample tests: zero samples filled from their neighbourhood, green samples
// tested against their neighbours, and the colour model of red and blue samples checked on
// captures sampled from a scene at the shot offsets.
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "hotpixels/HotPixMultiFixture.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>

using namespace lgtest;

namespace {

// Checks the decisions the multi-shot repair makes for single samples, by calling the methods of
// the object directly instead of a whole run. The first tests set up a small flat field, change a
// few neighbours and look at the return value, the counter and the output sample. The later ones
// use random captures to compare a quick test with the full one, or a four-shot form with its
// scalar one. For red and blue, PredictRedBlue leaves predictions and ratios in the object that
// CheckRedBlueSample then uses, so the order of the two calls matters.
constexpr int32_t kSide = 13;

// A 13 x 13 capture with every sample of every shot at `level`, and the object over it.
struct sField {
    // Input and output are separate images, so a test can see whether a sample was written. The
    // object is built over the samples of this one, so its buffer has to stay where it is.
    sMultiImage image;
    sMultiImage out;
    std::unique_ptr<CHotPixelMultiNr> nr;
    sField(uint16_t level, int32_t shots = 4, std::function<void(sMultiParams&)> adjust = nullptr)
        : image(shots, kSide, kSide, level), out(shots, kSide, kSide, level)
    {
        sMultiParams p;
        p.shots = shots, p.width = kSide, p.height = kSide;
        if (adjust)
            adjust(p);
        // The adjustment has been applied by now, so settings such as twin detection are in place
        // when the object is built.
        nr = MakeMultiNr(image.samples.data(), p);
    }
    // Every shot of the pixel at (dy, dx) from (x, y).
    void Set(int32_t x, int32_t y, int dy, int dx, uint16_t v)
    {
        // The output is copied afterwards and starts equal to the input. Tests that write to the
        // image directly, for one shot, have to make that copy themselves.
        for (int32_t s = 0; s < image.shots; ++s)
            image.At(x + dx, y + dy, s) = v;
        out = image;
    }
};

TEST(HotPixMultiSamples, ZeroSamplesFilledOrLeft)
{
    struct sCase {
        const char* name;
        int32_t x, y;
        // Changes the neighbourhood around the sample before the sample itself is set to zero.
        std::function<void(sField&, int32_t, int32_t)> shape;
        bool written;
        uint16_t value;
    };
    const auto none = [](sField&, int32_t, int32_t) {};
    // The value counts just where a write is expected. The last case writes an estimate of 0, so
    // being written and being nonzero are different things.
    const sCase cases[] = {
        {"green in a flat field", 7, 6, none, true, 1000},
        {"red in a flat field", 6, 6, none, true, 1000},
        {"both row neighbours dark but not zero",
         7, 6,
         [](sField& f, int32_t x, int32_t y) {
             f.Set(x, y, 0, -2, 30);
             f.Set(x, y, 0, 2, 30);
         },
         false, 0},
        {"all eight direct neighbours zero",
         6, 6,
         [](sField& f, int32_t x, int32_t y) {
             // The loop passes over the centre too, which does no harm because the test sets it to
             // zero anyway.
             for (int dy = -1; dy <= 1; ++dy)
                 for (int dx = -1; dx <= 1; ++dx)
                     f.Set(x, y, dy, dx, 0);
         },
         false, 0},
        {"green whose same-colour neighbours are all zero: estimate 0, SD -1",
         7, 6,
         [](sField& f, int32_t x, int32_t y) {
             // Four neighbours two steps away in the row and column and four on the diagonals: the
             // eight nearest samples of the same colour around a green.
             for (auto [dy, dx] : {std::pair{0, -2}, {-2, 0}, {0, 2}, {2, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}})
                 f.Set(x, y, dy, dx, 0);
         },
         true, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sField f(1000);
        c.shape(f, c.x, c.y);
        // This has to come before the marker is put into the output, since Set copies the whole
        // input over it.
        f.Set(c.x, c.y, 0, 0, 0);
        // The position of the current pixel is a field of the object, so a test that calls the
        // sample methods directly has to set it.
        f.nr->fCurX = c.x, f.nr->fCurY = c.y;
        // An output sample that a write would change.
        f.out.At(c.x, c.y, 2) = 7;
        const bool written = f.nr->FixDarkSample(f.image.Ptr(c.x, c.y, 2), c.x, c.y, 42, f.out.Ptr(c.x, c.y, 2), 900);
        EXPECT_EQ(written, c.written);
        // The marker 7 tells apart a method that wrote a zero from one that left the output alone,
        // which a zero in the output could not show.
        EXPECT_EQ(f.out.At(c.x, c.y, 2), c.written ? c.value : 7);
    }
}

// A green sample of 200 among greens of 1000: judged hot, replaced only with dark
// interpolation.
TEST(HotPixMultiSamples, DarkGreenCountedButWrittenOnlyWithDarkInterpolation)
{
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        sField f(1000, 4, [dark](sMultiParams& p) { p.darkInterpolation = dark; });
        // One shot is darkened and the other three stay at 1000, so this is a defect of a sample
        // and not of a pixel.
        f.image.At(7, 6, 1) = 200;
        f.out = f.image;
        f.nr->fCurX = 7, f.nr->fCurY = 6;
        int32_t counter = 0;
        const bool result = f.nr->CheckGreenSample(f.image.Ptr(7, 6, 1), 100, 500, -500, 1000.0, 0.0, 100,
                                                   f.out.Ptr(7, 6, 1), 1000, 1000, true, counter, false);
        // The counter records the judgement and the return value the write. Without dark
        // interpolation the sample is counted as hot but the method returns false and 200 stays.
        EXPECT_EQ(counter, 1);
        EXPECT_EQ(result, dark);
        EXPECT_EQ(f.out.At(7, 6, 1), dark ? 1000 : 200);
    }
}

TEST(HotPixMultiSamples, GreenSamplesKeptByTheirNeighbours)
{
    struct sCase {
        const char* name;
        bool twin, marked;
        uint16_t v;
        bool judgedHot;
    };
    // Greens of 1000 around; a neighbour at (0, 2) of 1300 stands close to a sample of 1500.
    const sCase cases[] = {
        {"similar neighbour keeps it", false, false, 1500, false},
        {"marked: the neighbour does not keep it", false, true, 1500, true},
        {"twin clusters: the neighbour does not keep it", true, false, 1500, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Twin detection is a setting of the object, while the mark is an argument of the call, so
        // the cases reach the same outcome by two routes.
        sField f(1000, 4, [&c](sMultiParams& p) { p.twin = c.twin; });
        // The pixel two columns to the right gets 1300 in every shot. It is 200 away from the
        // sample of 1500, while the other greens are 500 away.
        f.Set(7, 6, 0, 2, 1300);
        f.image.At(7, 6, 0) = c.v;
        f.out = f.image;
        f.nr->fCurX = 7, f.nr->fCurY = 6;
        int32_t counter = 0;
        // Not above brightThreshold 5000: the gates apply.
        f.nr->CheckGreenSample(f.image.Ptr(7, 6, 0), 100, 400, -400, 1000.0, 10.0, 5000, f.out.Ptr(7, 6, 0), 960,
                               1000, true, counter, c.marked);
        // Just the counter is compared, because the cases differ in whether the sample is judged
        // hot, not in what replaces it.
        EXPECT_EQ(counter, c.judgedHot ? 1 : 0);
    }
}

TEST(HotPixMultiSamples, FixMeanTakesTheNetworksFirstEight)
{
    // The nine around a green, in the order (0,-2) (-2,0) (0,2) (2,0) (-1,-1) (-1,1) (1,-1)
    // (1,1) and the sample. For the dark sample the largest value sits in the first triple,
    // which the network never moves to the last place.
    const int offsets[8][2] = {{0, -2}, {-2, 0}, {0, 2}, {2, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    struct sCase {
        const char* name;
        uint16_t values[8];
        uint16_t v;
        int32_t lowLevel;
    };
    // Both sets have the median 1050. The bright sample ends up last in the network and drops out
    // of the sum, while the dark one stays among the first eight.
    const sCase cases[] = {
        {"bright", {1190, 930, 1010, 1280, 960, 1120, 990, 1050}, 20000, 960},
        {"dark", {1150, 1400, 1010, 1080, 960, 1120, 990, 1050}, 150, 1000},
    };
    for (const sCase& c : cases) {
        uint16_t nine[9];
        std::copy(c.values, c.values + 8, nine);
        nine[8] = c.v;
        // The median is found by a full sort, independently of the network, and is the fifth of
        // the nine values.
        std::vector<uint16_t> sorted(nine, nine + 9);
        std::sort(sorted.begin(), sorted.end());
        const uint16_t med9 = sorted[4];
        // These exchanges guarantee that the median lands at index 4 but do not sort the rest. The
        // order of the pairs therefore decides which value is left at index 8, and with it the
        // mean below.
        const int pairs[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
                                  {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
        for (const auto& q : pairs)
            if (nine[q[0]] > nine[q[1]])
                std::swap(nine[q[0]], nine[q[1]]);
        // For the bright case the first eight add up to 8530, a mean of 1066.25. For the dark case
        // 1120 is left in the last place, so the sum of 7790 includes the dark 150 and gives
        // 973.75.
        double sum = 0;
        for (int i = 0; i < 8; ++i)
            sum += nine[i];
        for (bool fixMean : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << " fix mean " << fixMean);
            // The key is set before the field builds its object, and an empty key list leaves the
            // setting at its default for the median result.
            ScopedKeys keys(fixMean ? std::vector<std::pair<std::string, double>>{{"HotMultiNrFixMean", 1}}
                                    : std::vector<std::pair<std::string, double>>{});
            sField f(1000);
            for (int i = 0; i < 8; ++i)
                f.Set(7, 6, offsets[i][0], offsets[i][1], c.values[i]);
            // The neighbours are the same in all shots and the defect is in shot 3 alone.
            f.image.At(7, 6, 3) = c.v;
            f.out = f.image;
            f.nr->fCurX = 7, f.nr->fCurY = 6;
            int32_t counter = 0;
            EXPECT_TRUE(f.nr->CheckGreenSample(f.image.Ptr(7, 6, 3), 100, 400, -400, 1000.0, 10.0, 100,
                                               f.out.Ptr(7, 6, 3), c.lowLevel, 1000, true, counter, false));
            EXPECT_EQ(counter, 1);
            // The mean is cut to an integer, not rounded: 1066 for the bright case and 973 for the
            // dark one. Without the key the result is the median 1050 in both.
            EXPECT_EQ(f.out.At(7, 6, 3), fixMean ? uint16_t(sum / 8) : med9);
            // The histogram has to be empty after the call in both modes, so that nothing carries
            // over to the next sample.
            EXPECT_EQ(f.nr->fHist->GetCount(), 0);
        }
    }
}

// Offsets (dy, dx) of the shots: index [horizontalFirst][shot]; shots 4 and 5 one row apart.
constexpr int kShotOffsets[2][6][2] = {{{0, 0}, {1, 0}, {0, -1}, {1, -1}, {0, 0}, {1, 0}},
                                       {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {1, 0}}};

// A smooth scene with colour levels: green L, red 2L, blue L/2, with L varying across the
// image; every shot samples the scene at its offset, through the pixel's colour filter.
sMultiImage SceneCapture(int32_t shots, bool horizontalFirst)
{
    // Sixteen pixels a side leave room around the pixels at 8 and 9 that the tests look at. The
    // highest level is 1000 + 60 * 16 + 35 * 16 = 2520, or 5040 for red, so nothing overflows.
    sMultiImage image(shots, 16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int32_t k = 0; k < shots; ++k) {
                // The flag indexes the table of layouts, and the offsets are in the order dy, dx.
                // Like the scene of a moving sensor, the position shifts and the colour stays with
                // the pixel.
                const int sy = y + kShotOffsets[horizontalFirst][k][0];
                const int sx = x + kShotOffsets[horizontalFirst][k][1];
                const double L = 1000 + 60 * sx + 35 * sy;
                const int colour = (x & 1) + 2 * (y & 1);
                const double gain = colour == 0 ? 2.0 : (colour == 3 ? 0.5 : 1.0);
                image.At(x, y, k) = uint16_t(L * gain);
            }
    return image;
}

TEST(HotPixMultiSamples, PredictionFollowsTheShotOffsetsOfEachLayout)
{
    for (int32_t shots : {4, 6}) {
        for (bool hf : {false, true}) {
            SCOPED_TRACE(testing::Message() << shots << " shots, horizontal first " << hf);
            sMultiImage image = SceneCapture(shots, hf);
            // The object is told each layout in turn, the true one and the other, so the test also
            // shows that the setting has an effect.
            for (bool told : {false, true}) {
                sMultiParams p;
                p.shots = shots, p.width = 16, p.height = 16, p.horizontalFirst = told;
                auto nr = MakeMultiNr(image.samples.data(), p);
                int worst = 0;
                // One red pixel at (8, 8) and one blue at (9, 9), since the two colours have
                // different greens beside them in the row.
                for (auto [x, y] : {std::pair{8, 8}, {9, 9}}) {
                    // One call fills the predictions for all shots. It also has to come before the
                    // checks below, which use what it leaves in the object.
                    nr->PredictRedBlue(image.Ptr(x, y, 0), false);
                    for (int32_t k = 0; k < shots; ++k)
                        worst = std::max(worst, std::abs(nr->fPredicted[k] - int(image.At(x, y, k))));
                    // A clean sample stays.
                    int32_t counter = 0;
                    // The output pointer is the sample itself, so a wrong replacement would change
                    // the capture as well as the counter. The counter has to stay at 0 even when
                    // the object was told the wrong layout.
                    for (int32_t k = 0; k < shots; ++k)
                        nr->CheckRedBlueSample(image.Ptr(x, y, k), k, 84, 1984, -661, 84, 50.0, image.Ptr(x, y, k),
                                               counter);
                    EXPECT_EQ(counter, 0);
                }
                // The limit is 80 counts, 2 percent of a red sample at a level of 2000. Red at (8,
                // 8) is 2 * 1760 = 3520 in shot 0. The mismatch is required for 4 shots and left
                // open for 6.
                if (told == hf) {
                    EXPECT_LE(worst, 0.02 * 2 * 2000) << "prediction off its own layout";
                } else if (shots == 4) {
                    EXPECT_GT(worst, 0.02 * 2 * 2000) << "the other layout should not fit";
                }
            }
        }
    }
}

TEST(HotPixMultiSamples, SixShotPairing)
{
    sMultiImage image = SceneCapture(6, false);
    sMultiParams p;
    p.shots = 6, p.width = 16, p.height = 16;
    auto nr = MakeMultiNr(image.samples.data(), p);
    nr->PredictRedBlue(image.Ptr(8, 8, 0), false);
    // Shot k owns the ratios 2k and 2k + 1. For shots 4 and 5 both entries hold the same value,
    // since each has a single partner.
    EXPECT_EQ(nr->fRatios[8], nr->fRatios[9]);
    EXPECT_EQ(nr->fRatios[10], nr->fRatios[11]);
    // Shot 5 sees the scene one row lower, so its pixel at (8, 7) sees the same point as shot 4 at
    // (8, 8), once through green and once through red. The values are 3520 and 1760, so the ratio
    // is 3521 / 1761, about 2. Adding 1 keeps a zero partner from dividing by zero.
    EXPECT_DOUBLE_EQ(nr->fRatios[8], (image.At(8, 8, 4) + 1.0) / (image.At(8, 7, 5) + 1.0));
    // The same pairing the other way round: shot 5 at (8, 8) and shot 4 one row below both see
    // scene row 9, with 3590 and 1795.
    EXPECT_DOUBLE_EQ(nr->fRatios[10], (image.At(8, 8, 5) + 1.0) / (image.At(8, 9, 4) + 1.0));
}

TEST(HotPixMultiSamples, RedBlueReplacedOnlyWhenBothRatiosLeaveTheBand)
{
    struct sCase {
        const char* name;
        uint16_t v;
        // The two ratios of the tested shot. Both have to leave the band on the same side, as the
        // case with one below and one above shows.
        double t, u;
        bool replaced;
    };
    // Prediction 1000: 833 < v < 1200 keeps it; the band of ratios is [1.9, 2.1].
    const sCase cases[] = {
        {"inside the prediction band", 1199, 3.0, 3.0, false},
        {"both ratios above the band", 1500, 2.1000001, 2.2, true},
        {"one ratio at the band edge", 1500, 2.1, 2.2, false},
        {"both below", 600, 1.0, 1.8999999, true},
        {"one below, one above", 600, 1.0, 2.5, false},
        {"at the prediction band's low edge", 833, 1.0, 1.0, true},
    };
    // The low edge of the prediction band is 1000 / 1.2 = 833.3, so 833 is just outside and is
    // replaced, while 1199 is just inside and stays whatever its ratios are.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sField f(1000, 4, [](sMultiParams& p) { p.twin = true; });
        f.image.At(6, 6, 2) = c.v;
        f.out = f.image;
        // Predictions, ratios and the band are written into the object by hand instead of calling
        // PredictRedBlue, so each case can place them exactly at an edge.
        f.nr->fPredicted[2] = 1000;
        // The sample is in shot 2, so its ratios are entries 4 and 5.
        f.nr->fRatios[4] = c.t;
        f.nr->fRatios[5] = c.u;
        f.nr->fColorRatioLo = 1.9;
        f.nr->fColorRatioHi = 2.1;
        int32_t counter = 0;
        EXPECT_EQ(f.nr->CheckRedBlueSample(f.image.Ptr(6, 6, 2), 2, 84, 1984, -661, 84, 0.0, f.out.Ptr(6, 6, 2),
                                           counter),
                  c.replaced);
        EXPECT_EQ(counter, c.replaced ? 1 : 0);
        // A replaced sample becomes 1000, the prediction set above, and a kept one leaves the
        // copied input in the output.
        EXPECT_EQ(f.out.At(6, 6, 2), c.replaced ? 1000 : c.v);
    }
}

// The shortcut of the red and blue pass against the full test: wherever the full colour model
// judges a sample hot, the shortcut must have let the pixel through. Random captures with
// ties, zeros, full-scale samples and spikes, in both layouts, 4 and 6 shots, twin detection
// on and off, at the pass's usual levels and at levels that let more samples through.
TEST(HotPixMultiSamples, RedBlueShortcutNeverHidesAHotSample)
{
    struct sLevels {
        int32_t diff, upper, lower, bright;
    };
    // The zeros in the last set close the neighbour bands as far as they go, so many more samples
    // reach the colour model than at the usual levels.
    const sLevels levels[] = {{950, 1900, -633, 819}, {84, 1984, -661, 84}, {0, 0, 0, 0}};
    std::mt19937 rng(7);
    for (int32_t shots : {4, 6})
        for (bool hf : {false, true})
            for (bool twin : {false, true}) {
                SCOPED_TRACE(testing::Message() << shots << " shots, horizontal first " << hf << ", twin " << twin);
                constexpr int32_t kSize = 40;
                sMultiImage image(shots, kSize, kSize);
                std::uniform_int_distribution<int> kind(0, 99), noise(-60, 60), any(0, 65535);
                for (int y = 0; y < kSize; ++y)
                    for (int x = 0; x < kSize; ++x)
                        for (int32_t k = 0; k < shots; ++k) {
                            const int colour = (x & 1) + 2 * (y & 1);
                            const int base = colour == 0 ? 2000 : (colour == 3 ? 900 : 1400);
                            // Of 100 draws, 4 give a zero, 3 full scale, 5 any value, 8 the bare
                            // base level and 4 a spike of 3000. The rest keep the level with its
                            // pattern and noise.
                            const int c = kind(rng);
                            int v = base + 20 * ((x + y) % 7) + noise(rng);
                            if (c < 4)
                                v = 0;
                            else if (c < 7)
                                v = 65535;
                            else if (c < 12)
                                v = any(rng);
                            else if (c < 20)
                                v = base;  // ties
                            else if (c < 24)
                                v = base + 3000;
                            image.At(x, y, k) = uint16_t(std::clamp(v, 0, 65535));
                        }
                sMultiParams p;
                p.shots = shots, p.width = kSize, p.height = kSize, p.horizontalFirst = hf, p.twin = twin;
                auto nr = MakeMultiNr(image.samples.data(), p);
                for (const sLevels& l : levels) {
                    int skipped = 0, hot = 0;
                    // Starting at an even column in even rows and an odd one in odd rows, with
                    // steps of 2, visits the red and blue pixels and skips the greens. The margin
                    // of 6 keeps the neighbours inside the capture.
                    for (int y = 6; y < kSize - 6; ++y)
                        for (int x = 6 + (y & 1); x < kSize - 6; x += 2) {
                            // The shortcut is asked once per pixel and is not told about the mark,
                            // so its answer has to hold for the marked and the unmarked test
                            // alike.
                            const bool mayBeHot =
                                nr->RedBlueMayBeHot(image.Ptr(x, y, 0), l.diff, l.upper, l.lower, l.bright);
                            for (bool marked : {false, true}) {
                                const double s8 = nr->PredictRedBlue(image.Ptr(x, y, 0), marked);
                                int32_t counter = 0;
                                for (int32_t k = 0; k < shots; ++k) {
                                    // The result goes to a local copy, so the capture stays as it
                                    // was and a replacement cannot influence the pixels tested
                                    // later.
                                    uint16_t out = image.At(x, y, k);
                                    // Zero samples are left out here, so the comparison covers
                                    // nonzero samples alone.
                                    if (image.At(x, y, k) != 0)
                                        nr->CheckRedBlueSample(image.Ptr(x, y, k), k, l.diff, l.upper, l.lower,
                                                               l.bright, s8, &out, counter);
                                }
                                // The rule goes one way. The shortcut may let a pixel through that
                                // turns out to be fine, which costs time, but must not stop one
                                // that the full test would replace.
                                EXPECT_TRUE(counter == 0 || mayBeHot) << "pixel " << x << "," << y;
                                hot += counter > 0;
                            }
                            skipped += !mayBeHot;
                        }
                    // Both counts have to be above zero, or the check could pass with a shortcut
                    // that stops nothing or a capture without hot samples.
                    EXPECT_GT(skipped, 0);
                    EXPECT_GT(hot, 0);
                }
            }
}

// At the edges of the ratio band the shortcut must let the pixel through exactly where the
// colour model replaces the sample: a flat field (every neighbour ratio 1, band 1 -+ 0.15)
// with the prediction bands closed, so that the ratio test alone decides.
TEST(HotPixMultiSamples, RedBlueShortcutAtTheBandEdges)
{
    for (int32_t shots : {4, 6}) {
        SCOPED_TRACE(testing::Message() << shots << " shots");
        // The range runs past both edges of the ratio band by about 30 counts, one value at a
        // time, so the exact switching points are covered.
        for (int v = 820; v <= 1180; ++v) {
            sField f(1000, shots, [](sMultiParams& p) { p.twin = true; });
            // With both factors at 1 the prediction band has no width, so it cannot keep a sample.
            f.nr->fRatioLow = f.nr->fRatioHigh = 1.0;
            const int32_t shot = shots - 1;
            f.image.At(6, 6, shot) = uint16_t(v);
            f.out = f.image;
            const double s8 = f.nr->PredictRedBlue(f.image.Ptr(6, 6, 0), false);
            int32_t counter = 0;
            f.nr->CheckRedBlueSample(f.image.Ptr(6, 6, shot), shot, 84, 1984, -661, 84, s8, f.out.Ptr(6, 6, shot),
                                     counter);
            // The partners are 1000, so the ratio is (v + 1) / 1001. The first values replaced are
            // 1151, with 1.1508, and 849, with 0.8492, while 1150 and 850 are kept.
            const bool replaced = (v + 1) / 1001.0 > 1.15 || (v + 1) / 1001.0 < 0.85;
            ASSERT_EQ(counter, replaced ? 1 : 0) << v;
            const bool mayBeHot = f.nr->RedBlueMayBeHot(f.image.Ptr(6, 6, 0), 84, 1984, -661, 84);
            // Samples within 139 counts of the level have to be stopped and replaced ones let
            // through. Between them, from 850 to 860 and from 1140 to 1150, either answer passes,
            // since a cautious shortcut may be unsure there.
            if (replaced || std::abs(v - 1000) < 140) {
                ASSERT_EQ(mayBeHot, replaced) << v;
            }
        }
    }
}

// The green shortcut against the full test: a sample it lets go is one CheckGreenSample keeps,
// leaving the output and the counter alone. Random captures with ties, zeros and full scale,
// random multi-shot means around the level, marked and unmarked, with and without the
// multi-shot mean and twin detection.
TEST(HotPixMultiSamples, GreenShortcutNeverHidesAHotSample)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> kind(0, 99), noise(-80, 80), any(0, 65535);
    std::uniform_real_distribution<double> mean(800, 1600), sd(0, 200);
    for (bool twin : {false, true})
        for (bool multiMean : {true, false}) {
            SCOPED_TRACE(testing::Message() << "twin " << twin << ", multi-shot mean " << multiMean);
            constexpr int32_t kSize = 30;
            sMultiImage image(4, kSize, kSize);
            for (uint16_t& v : image.samples) {
                const int c = kind(rng);
                // The noise moves the level of 1200 by 80 at most, so the value fits the sample
                // type without clamping.
                v = uint16_t(c < 4 ? 0 : c < 7 ? 65535 : c < 12 ? any(rng) : c < 20 ? 1200 : 1200 + noise(rng));
            }
            sMultiParams p;
            p.shots = 4, p.width = kSize, p.height = kSize, p.twin = twin;
            auto nr = MakeMultiNr(image.samples.data(), p);
            // The multi-shot mean is switched directly in the finished object, so the four
            // settings differ in nothing else but twin detection.
            nr->fMultiMean = multiMean;
            int let = 0, hot = 0;
            for (int y = 6; y < kSize - 6; ++y)
                for (int x = 7 - (y & 1); x < kSize - 6; x += 2)
                    for (int32_t k = 0; k < 4; ++k) {
                        if (image.At(x, y, k) == 0)
                            continue;
                        // The mean and deviation are drawn at random instead of taken from the
                        // capture, which covers combinations that neighbouring samples would
                        // rarely produce.
                        const double m4 = mean(rng), s4 = sd(rng);
                        const bool marked = kind(rng) < 10;
                        // The shortcut and the full test get the same mean, deviation and mark.
                        // GreenLevelBands turns the first two into the bands that the shortcut
                        // compares with.
                        const bool mayBeHot =
                            nr->GreenMayBeHot(image.Ptr(x, y, k), 950, 819, nr->GreenLevelBands(m4, s4), marked);
                        // The whole capture is copied for each sample, so a write to a wrong place
                        // is caught too when all samples are compared below.
                        sMultiImage out = image;
                        int32_t counter = 0;
                        const bool judged = nr->CheckGreenSample(image.Ptr(x, y, k), 950, 1900, -633, m4, s4, 819,
                                                                 out.Ptr(x, y, k), 0, 65535, (y & 1) == 0, counter,
                                                                 marked);
                        if (!mayBeHot) {
                            ++let;
                            // A sample the shortcut stopped has to be kept in all three senses:
                            // not reported, not counted and not written.
                            ASSERT_FALSE(judged) << x << "," << y << " shot " << k;
                            ASSERT_EQ(counter, 0);
                            ASSERT_TRUE(out.samples == image.samples);
                        }
                        hot += counter;
                    }
            // With twin detection and without the multi-shot mean there is no shortcut.
            EXPECT_EQ(let > 0, !twin || multiMean);
            EXPECT_GT(hot, 0);
        }
}

// A random four-shot capture for the vector forms of the first tests: zeros, full scale, ties
// at one level, spikes above it, noise around it and any value.
sMultiImage RandomFourShots(std::mt19937& rng, int32_t size)
{
    // Of 100 draws, 5 give a zero, 4 full scale, 6 any value, 15 the tied level 1200 and 6 a spike
    // of 4200. The other 64 are 1200 with noise.
    std::uniform_int_distribution<int> kind(0, 99), noise(-80, 80), any(0, 65535);
    sMultiImage image(4, size, size);
    for (uint16_t& v : image.samples) {
        const int c = kind(rng);
        v = uint16_t(c < 5 ? 0 : c < 9 ? 65535 : c < 15 ? any(rng) : c < 30 ? 1200 : c < 36 ? 4200 : 1200 + noise(rng));
    }
    return image;
}

// The four-shot vector forms against the scalar tests they stand for, sample by sample, with
// thresholds from the usual ones to empty, negative and beyond-range bands.
TEST(HotPixMultiSamples, FourShotVectorTestsEqualTheScalarOnes)
{
    std::mt19937 rng(23);
    constexpr int32_t kSize = 24;
    struct sLevels {
        int32_t diff, upper, lower, bright;
    };
    // Apart from the usual set, the thresholds sit at or beyond the ends of the sample range or at
    // the limits of int32_t, where adding a sample to them would overflow. The two forms have to
    // agree there as well.
    const sLevels levels[] = {{950, 1900, -633, 819},        {0, 0, 0, 0},          {1, 1, -1, 65535},
                              {-5, -10, 10, 1200},           {65536, 65536, -65536, -1},
                              {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}};
    int open = 0, shut = 0;
    for (int round = 0; round < 3; ++round) {
        sMultiImage image = RandomFourShots(rng, kSize);
        const int64_t s = image.Stride();
        for (const sLevels& l : levels)
            for (bool twin : {false, true}) {
                SCOPED_TRACE(testing::Message() << "levels " << l.diff << " " << l.upper << " " << l.lower << " "
                                                << l.bright << ", twin " << twin);
                const HotPix::sNeighbourGate gate{twin, l.diff, l.upper, l.lower, l.bright};
                // All pixels are compared and not just red and blue ones, since the two forms have
                // to agree for any input. The margin of 2 keeps the neighbours in the capture.
                for (int32_t y = 2; y < kSize - 2; ++y)
                    for (int32_t x = 2; x < kSize - 2; ++x) {
                        // The result is a mask with one bit per shot, so the comparison shows the
                        // exact shots that differ and not just whether any is open.
                        const uint32_t want = HotPix::RedBlueOpenShots(image.Ptr(x, y, 0), 4, 4, s, gate);
                        ASSERT_EQ(HotPix::RedBlueOpenShots4(image.Ptr(x, y, 0), s, gate), want) << x << "," << y;
                        // Counts pixels with at least one open shot and pixels with at least one
                        // shut, and a pixel with a mixed mask adds to both.
                        open += want != 0;
                        shut += want != 0xF;
                    }
            }
    }
    EXPECT_GT(open, 0);
    EXPECT_GT(shut, 0);

    // The green test with the ratio band alone, against GreenMayBeHot per shot.
    std::uniform_int_distribution<int> band(-100, 70000);
    // The limits reach past both ends of the sample range and are drawn independently, so the
    // lower one may lie above the upper one.
    int let = 0, kept = 0;
    for (bool twin : {false, true})
        for (bool multiMean : {true, false}) {
            sMultiImage image = RandomFourShots(rng, kSize);
            sMultiParams p;
            p.shots = 4, p.width = kSize, p.height = kSize, p.twin = twin;
            auto nr = MakeMultiNr(image.samples.data(), p);
            nr->fMultiMean = multiMean;
            for (const sLevels& l : levels)
                for (bool marked : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "diff " << l.diff << ", bright " << l.bright << ", twin "
                                                    << twin << ", multi-shot mean " << multiMean << ", marked "
                                                    << marked);
                    for (int32_t y = 2; y < kSize - 2; ++y)
                        for (int32_t x = 2; x < kSize - 2; ++x) {
                            int32_t lo = band(rng), hi = band(rng);
                            // In every third column both limits equal one of the four samples,
                            // which tests whether the two forms treat the edge itself in the same
                            // way.
                            if (x % 3 == 0)
                                lo = hi = image.At(x, y, x % 4);  // an empty band at a sample
                            // The last two values are left at zero, because the four-shot gate
                            // takes the first pair alone.
                            const CHotPixelMultiNr::sLevelBands bands{lo, hi, 0, 0};
                            // The expected mask is put together from one scalar call per shot. A
                            // zero sample leaves its bit clear, so the four-shot form has to
                            // reject zeros by itself.
                            uint32_t want = 0;
                            for (int32_t k = 0; k < 4; ++k)
                                if (image.At(x, y, k) != 0 &&
                                    nr->GreenMayBeHot(image.Ptr(x, y, k), l.diff, l.bright, bands, marked))
                                    want |= 1u << k;
                            // The third field is set if the object has no twin detection and the
                            // pixel is not marked, the two conditions under which a similar
                            // neighbour may keep a sample.
                            const HotPix::sGreenGate gate{l.diff, l.bright, !marked && !twin, multiMean, lo, hi};
                            ASSERT_EQ(HotPix::GreenOpenShots4(image.Ptr(x, y, 0), gate), want) << x << "," << y;
                            let += want != 0xF;
                            kept += want != 0;
                        }
                }
            // The diagonal sum of all four shots, against the plain one.
            for (int32_t y = 1; y < kSize - 1; ++y)
                for (int32_t x = 1; x < kSize - 1; ++x) {
                    // Adds 16 samples, four diagonal neighbours in four shots. The largest sum is
                    // 16 * 65535 = 1048560, which no longer fits 16 bits.
                    int64_t sum = 0;
                    for (int dy : {-1, 1})
                        for (int dx : {-1, 1})
                            for (int32_t k = 0; k < 4; ++k)
                                sum += image.At(x + dx, y + dy, k);
                    ASSERT_EQ(HotPix::DiagonalSum4(image.Ptr(x, y, 0), image.Stride()), sum) << x << "," << y;
                }
        }
    EXPECT_GT(let, 0);
    EXPECT_GT(kept, 0);
}

// The ratio test of the red/blue shortcut, four shots against the scalar form: random partners
// and edges, edges exactly at a sample's ratio, infinite and NaN edges, every set of open shots.
TEST(HotPixMultiSamples, FourShotRatioTestEqualsTheScalarOne)
{
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> step(-1, 1), shot(0, 3);
    std::uniform_real_distribution<double> level(0.3, 3.0), width(0.0, 0.4);
    constexpr int32_t kSize = 12;
    // Infinite and NaN edges are included because comparisons with NaN are false. Two forms that
    // agree on ordinary numbers can differ there if one of them tests the negated condition.
    constexpr double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();
    int outside = 0, inside = 0;
    for (int round = 0; round < 40; ++round) {
        sMultiImage image = RandomFourShots(rng, kSize);
        const int64_t s = image.Stride();
        int32_t partners[4][2];
        // Each shot gets two partners as offsets from the first sample of the pixel: up to one row
        // and one pixel away, plus a shot. They stay for the whole round, and the border of one
        // pixel keeps them inside the image.
        for (auto& shotPartners : partners)
            for (int32_t& o : shotPartners)
                o = int32_t(step(rng) * s + step(rng) * 4 + shot(rng));
        for (int32_t y = 1; y < kSize - 1; ++y)
            for (int32_t x = 1; x < kSize - 1; ++x) {
                const uint16_t* p = image.Ptr(x, y, 0);
                const double m = level(rng), least = width(rng);
                // The edges lie a fraction around a centre, with a narrow band for doubtful cases.
                // A centre of 1 and a fraction of 0.15 give 1.15, 0.85 and a band of 0.000115.
                HotPix::sRatioEdges edges{m + least * m, m - least * m, 1e-4 * (1 + least) * m};
                const int k = x % 4;
                // Computed in float and then widened, since a ratio computed in double could
                // differ in the last digits and miss the edge it is meant to hit.
                const double exact = double((float(p[k]) + 1.0f) / (float(p[partners[k][0]]) + 1.0f));
                // Five of the eight remainders place an edge at a critical spot, and the other
                // three keep the random edges.
                switch ((x + y + round) % 8) {
                case 0: edges.hi = exact; break;
                case 1: edges.lo = exact + edges.band; break;
                case 2: edges = {kInf, -kInf, kInf}; break;
                case 3: edges.band = kNaN; break;
                case 4: edges.band = 0; edges.hi = edges.lo = exact; break;
                default: break;
                }
                // All 16 masks are tried, from no open shot to all four, so a shut shot that leaks
                // into the result is found.
                for (uint32_t open = 0; open < 16; ++open) {
                    const bool want = HotPix::RatiosOutsideOrUnsure(p, 4, partners, open, edges);
                    ASSERT_EQ(HotPix::RatiosOutsideOrUnsure4(p, partners, open, edges), want)
                        << x << "," << y << " open " << open << " edges " << edges.hi << " " << edges.lo << " "
                        << edges.band;
                    // Both answers have to occur in the end, so the agreement is not just that of
                    // two functions with a constant result.
                    outside += want;
                    inside += !want;
                }
            }
    }
    EXPECT_GT(outside, 0);
    EXPECT_GT(inside, 0);
}

}  // namespace
