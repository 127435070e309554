// The row-at-a-time vector forms of the multi-shot passes' first tests against the scalar tests
// they stand for, pixel by pixel: the red/blue shortcut, the green pass's first test and the
// zero scan, then whole runs with and without vectors.
#include "processing/hotpixels/HotPixKernelsPrivate.h"
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "hotpixels/HotPixMultiFixture.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace lgtest;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Widths whose pass rows hold 7 to 25 pixels of a colour: one short of a block of eight, whole
// blocks and blocks with every tail length, with rows of whole and partial sixteens of pixels.
const int32_t kWidths[] = {25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 61, 62};
constexpr int32_t kHeight = 18;

// A capture of colour levels with noise, ties at the level, zeros, full scale, spikes and any
// value, so that every first test both keeps and lets pixels through.
sMultiImage MixedCapture(std::mt19937& rng, int32_t width, int32_t height)
{
    std::uniform_int_distribution<int> kind(0, 99), noise(-80, 80), any(0, 65535);
    sMultiImage image(4, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int32_t k = 0; k < 4; ++k) {
                const int colour = (x & 1) + 2 * (y & 1);
                const int base = colour == 0 ? 2000 : (colour == 3 ? 900 : 1400);
                const int c = kind(rng);
                int v = base + 10 * ((x + y + k) % 9) + noise(rng);
                if (c < 4)
                    v = 0;
                else if (c < 7)
                    v = 65535;
                else if (c < 12)
                    v = any(rng);
                else if (c < 20)
                    v = base;
                else if (c < 26)
                    v = base + 3000;
                image.At(x, y, k) = uint16_t(std::clamp(v, 0, 65535));
            }
    return image;
}

// A flat field of 40000 whose every other red or blue pixel of the pass's rows has shots near
// 1.15 and 0.85 times it: at that level whole samples come within the shortcut's margin of the
// band edges 1 -+ 0.15 (46000 / 40000 lies 4e-6 inside it), and the pixels between see a
// neighbour ratio off 1.
sMultiImage EdgeCapture(int32_t width, int32_t height)
{
    sMultiImage image(4, width, height, 40000);
    int32_t step = 0;
    for (int32_t y = 6; y <= height - 6; ++y)
        for (int32_t x = 6 + (y & 1); x < width - 6; x += 4, ++step)
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t near = (k + step) % 2 == 0 ? 46000 : 34000;
                image.At(x, y, k) = uint16_t(near - 8 + (step * 3 + k * 5) % 17);
            }
    return image;
}

// A smooth capture with planted defects: single zero samples and hot pixels of both colours on
// a grid, and in a dark patch a green at (12, 9) of 800, below the bright threshold, marked by
// the known hot red or blue pixel below it (see the list of the run test): the first test
// keeps an unmarked green that close to its left neighbour, the pass corrects the marked one.
sMultiImage PlantedCapture(std::mt19937& rng, int32_t width, int32_t height)
{
    std::uniform_int_distribution<int> noise(-30, 30);
    sMultiImage image(4, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int32_t k = 0; k < 4; ++k) {
                const int colour = (x & 1) + 2 * (y & 1);
                const int base = colour == 0 ? 2000 : (colour == 3 ? 900 : 1400);
                image.At(x, y, k) = uint16_t(base + 3 * x + 2 * y + noise(rng));
            }
    int32_t site = 0;
    for (int32_t y = 7; y < height - 6; y += 5)
        for (int32_t x = 7 + (y % 3); x < width - 7; x += 5, ++site) {
            const int32_t shot = site % 4;
            switch (site % 3) {
            case 0: image.At(x, y, shot) = 0; break;
            case 1:
                for (int32_t k = 0; k < 4; ++k)
                    image.At(x, y, k) = uint16_t(image.At(x, y, k) + 5000);
                break;
            default: image.At(x, y, shot) = uint16_t(image.At(x, y, shot) + 4000); break;
            }
        }
    for (int32_t y = 3; y < 16; ++y)
        for (int32_t x = 4; x < 21; ++x)
            for (int32_t k = 0; k < 4; ++k)
                image.At(x, y, k) = uint16_t(500 + noise(rng) / 3);
    for (int32_t k = 0; k < 4; ++k)
        image.At(12, 9, k) = 800;
    return image;
}

// The pass's pixels of row y of one colour start at column first and end before width - 6.
int32_t PassPixels(int32_t width, int32_t first)
{
    return first >= width - 6 ? 0 : (width - 7 - first) / 2 + 1;
}

TEST(HotPixMultiRows, RedBlueRowsEqualTheScalarShortcut)
{
    if (!HotPix::CFourShotRows::Allowed())
        GTEST_SKIP() << "no AVX2";
    struct sLevels {
        int32_t diff, upper, lower, bright;
    };
    const sLevels levels[] = {
        {950, 1900, -633, 819}, {84, 1984, -661, 84}, {0, 0, 0, 0}, {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}};
    const double leasts[] = {0.15, 1e-6, 3.0, kInf};
    std::mt19937 rng(31);
    int mayBeHot = 0, skipped = 0;
    for (int32_t width : kWidths)
        for (int capture = 0; capture < 2; ++capture) {
            sMultiImage image = capture == 0 ? MixedCapture(rng, width, kHeight) : EdgeCapture(width, kHeight);
            for (bool hf : {false, true})
                for (bool twin : {false, true}) {
                    sMultiParams p;
                    p.shots = 4, p.width = width, p.height = kHeight, p.horizontalFirst = hf, p.twin = twin;
                    auto nr = MakeMultiNr(image.samples.data(), p);
                    for (double least : leasts) {
                        nr->fIgnoreColorRatioThr = nr->fForceBadColorRatioThr = least;
                        for (const sLevels& l : levels) {
                            SCOPED_TRACE(testing::Message()
                                         << "width " << width << ", capture " << capture << ", hf " << hf << ", twin "
                                         << twin << ", least " << least << ", diff " << l.diff);
                            const HotPix::sNeighbourGate gate{twin, l.diff, l.upper, l.lower, l.bright};
                            HotPix::CFourShotRows rows(image.samples.data(), width, kHeight, hf);
                            std::vector<uint8_t> flags(size_t(width / 2 + 8), 7);
                            // Top down as the pass goes, then the first rows again.
                            for (int32_t y : {6, 7, 8, 9, 10, 11, 12, 6, 9}) {
                                const int32_t first = 6 + (y & 1), count = PassPixels(width, first);
                                const int32_t settled = rows.RedBlueRow(y, gate, least, flags.data());
                                ASSERT_EQ(settled, count / 8 * 8) << "row " << y;
                                for (int32_t n = 0; n < settled; ++n) {
                                    const bool want = nr->RedBlueMayBeHot(image.Ptr(first + 2 * n, y, 0), l.diff,
                                                                          l.upper, l.lower, l.bright);
                                    ASSERT_EQ(flags[size_t(n)], want ? 1 : 0) << "pixel " << first + 2 * n << "," << y;
                                    mayBeHot += want;
                                    skipped += !want;
                                }
                            }
                        }
                    }
                }
        }
    EXPECT_GT(mayBeHot, 1000);
    EXPECT_GT(skipped, 1000);
}

TEST(HotPixMultiRows, GreenRowsEqualTheScalarFirstTest)
{
    if (!HotPix::CFourShotRows::Allowed())
        GTEST_SKIP() << "no AVX2";
    struct sLevels {
        int32_t diff, bright;
    };
    const sLevels levels[] = {
        {950, 819}, {40, 1400}, {0, 0}, {-5, 65535}, {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}};
    // Ratio factors: the usual ones, an empty band at the mean, bands below zero and beyond
    // int32 (clamped), and NaN (a band at 0).
    const double factors[][2] = {{1 / 1.2, 1.2}, {1.0, 1.0}, {-1.0, 0.5}, {1e6, 1e7}, {-1e10, 1e10}, {kNaN, kNaN}};
    std::mt19937 rng(37);
    int open = 0, kept = 0;
    for (int32_t width : kWidths) {
        sMultiImage image = MixedCapture(rng, width, kHeight);
        for (bool twin : {false, true})
            for (bool multiMean : {true, false}) {
                sMultiParams p;
                p.shots = 4, p.width = width, p.height = kHeight, p.twin = twin;
                auto nr = MakeMultiNr(image.samples.data(), p);
                nr->fMultiMean = multiMean;
                for (const auto& f : factors)
                    for (const sLevels& l : levels) {
                        SCOPED_TRACE(testing::Message()
                                     << "width " << width << ", twin " << twin << ", multi-shot mean " << multiMean
                                     << ", factors " << f[0] << " " << f[1] << ", diff " << l.diff);
                        nr->fRatioLow = f[0], nr->fRatioHigh = f[1];
                        const HotPix::sGreenRowGate gate{l.diff, l.bright, twin, multiMean, f[0], f[1]};
                        HotPix::CFourShotRows rows(image.samples.data(), width, kHeight, false);
                        std::vector<uint8_t> flags(size_t(width / 2 + 8), 7);
                        for (int32_t y = 6; y <= kHeight - 6; ++y) {
                            const int32_t first = 7 - (y & 1), count = PassPixels(width, first);
                            const int32_t settled = rows.GreenRow(y, gate, flags.data());
                            ASSERT_EQ(settled, count / 8 * 8) << "row " << y;
                            for (int32_t n = 0; n < settled; ++n) {
                                const int32_t x = first + 2 * n;
                                int64_t sum = 0;
                                for (int dy : {-1, 1})
                                    for (int dx : {-1, 1})
                                        for (int32_t k = 0; k < 4; ++k)
                                            sum += image.At(x + dx, y + dy, k);
                                CHotPixelMultiNr::sLevelBands band = nr->GreenLevelBands(double(sum) / 16, 0.0);
                                band.sdLow = band.sdHigh = 0;
                                bool want = false;
                                for (int32_t k = 0; k < 4; ++k)
                                    want =
                                        want || (image.At(x, y, k) != 0 &&
                                                 nr->GreenMayBeHot(image.Ptr(x, y, k), l.diff, l.bright, band, false));
                                ASSERT_EQ(flags[size_t(n)], want ? 1 : 0) << "pixel " << x << "," << y;
                                open += want;
                                kept += !want;
                            }
                        }
                    }
            }
    }
    EXPECT_GT(open, 1000);
    EXPECT_GT(kept, 1000);
}

// The float edges of the red/blue shortcut against their definition, by the library's own
// stepping: floats themselves, the doubles on either side of them and halfway between two,
// both zeros and the smallest subnormals, the ends of the float range, infinities and NaN; and
// random doubles at the ratios' scale. Every float of the neighbourhood then compares with the
// bound as with the double.
TEST(HotPixMultiRows, FloatEdgesCompareAsTheDoubles)
{
    if (!HotPix::CFourShotRows::Allowed())
        GTEST_SKIP() << "no AVX2";
    constexpr float kMax = std::numeric_limits<float>::max(), kTiny = std::numeric_limits<float>::denorm_min();
    // Doubles on and around the ends of the float range, zeros and subnormals.
    std::vector<double> xs = {0.0, -0.0, kTiny, -kTiny, kTiny / 2.0, -kTiny / 2.0, 1e-300, -1e-300};
    xs.insert(xs.end(), {kMax, -kMax, double(kMax) * 1.0000001, -double(kMax) * 1.0000001, 1e300, -1e300});
    xs.insert(xs.end(), {kInf, -kInf, kNaN});
    std::mt19937 rng(43);
    std::uniform_real_distribution<double> scale(-3.0, 3.0);
    for (int i = 0; i < 400; ++i) {
        const float f = float(scale(rng));
        const double gap = double(std::nextafter(f, kInf)) - double(f);
        xs.insert(xs.end(), {double(f), double(f) + gap / 2, double(f) + gap / 3, double(f) - gap / 4,
                             std::nextafter(double(f), -kInf), std::nextafter(double(f), kInf)});
    }
    while (xs.size() % 4 != 0)
        xs.push_back(1.0);
    for (size_t i = 0; i < xs.size(); i += 4) {
        float down[4], up[4];
        HotPix::FloatBounds4(&xs[i], down, up);
        for (size_t l = 0; l < 4; ++l) {
            const double x = xs[i + l];
            SCOPED_TRACE(testing::Message() << std::hexfloat << x);
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(down[l]) && std::isnan(up[l]));
                continue;
            }
            // Beyond the finite floats the bounds are the largest float and infinity.
            constexpr float kFloatInf = std::numeric_limits<float>::infinity();
            const float nearest = x > kMax ? kFloatInf : x < -kMax ? -kFloatInf : float(x);
            float below = double(nearest) > x ? std::nextafter(nearest, -kFloatInf) : nearest;
            float above = double(nearest) < x ? std::nextafter(nearest, kFloatInf) : nearest;
            if (std::isinf(x)) {
                below = above = float(x);
            }
            EXPECT_EQ(down[l], below);
            EXPECT_EQ(up[l], above);
            for (float r : {below, above, std::nextafter(below, -kMax), std::nextafter(above, kMax), nearest}) {
                EXPECT_EQ(r > x, r > down[l]) << r;
                EXPECT_EQ(r <= x, r <= down[l]) << r;
                EXPECT_EQ(r < x, r < up[l]) << r;
                EXPECT_EQ(r >= x, r >= up[l]) << r;
            }
        }
    }
}

// Runs of samples around multiples of the 64 a round takes, without a zero and with one at
// every place.
TEST(HotPixMultiRows, ZeroScanFindsEveryZero)
{
    if (!HotPix::CFourShotRows::Allowed())
        GTEST_SKIP() << "no AVX2";
    std::vector<uint16_t> samples(200, 1);
    for (int64_t n : {0, 1, 15, 16, 63, 64, 65, 127, 128, 129, 191, 199}) {
        EXPECT_FALSE(HotPix::HasZeroSampleAvx2(samples.data(), n)) << n;
        for (int64_t at = 0; at < n; ++at) {
            samples[size_t(at)] = 0;
            ASSERT_TRUE(HotPix::HasZeroSampleAvx2(samples.data(), n)) << n << " zero at " << at;
            samples[size_t(at)] = 1;
        }
        samples[size_t(n)] = 0;  // just past the end
        EXPECT_FALSE(HotPix::HasZeroSampleAvx2(samples.data(), n)) << n;
        samples[size_t(n)] = 1;
    }
    // 0x8000 and 0xFFFF are not zero.
    std::vector<uint16_t> tops(128, 0x8000);
    tops[64] = 0xFFFF;
    EXPECT_FALSE(HotPix::HasZeroSampleAvx2(tops.data(), 128));
}

// Whole runs on captures with hot pixels, zeros, a known hot-pixel list (marks) and noise, in
// both layouts, with twin detection and without the multi-shot mean: the vector rows give the
// same image as the scalar passes ("nosimd").
TEST(HotPixMultiRows, RunsWithVectorRowsEqualTheScalarRuns)
{
    if (!HotPix::CFourShotRows::Allowed())
        GTEST_SKIP() << "no AVX2";
    struct sSetting {
        bool hf, twin, noMultiMean;
    };
    const sSetting settings[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    std::mt19937 rng(41);
    for (int32_t width : {34, 45, 61})
        for (int capture = 0; capture < 2; ++capture) {
            constexpr int32_t kRows = 30;
            sMultiImage image = capture == 0 ? MixedCapture(rng, width, kRows) : PlantedCapture(rng, width, kRows);
            // Known hot pixels: a red or blue one in every row from 6 and a green one in row 13; their
            // marks reach the other colour in the rows above and below.
            std::vector<uint16_t> list;
            for (int32_t r = 0; r < kRows; ++r) {
                if (r == 13) {
                    list.insert(list.end(), {1, 14});
                } else if (r >= 6) {
                    list.insert(list.end(), {1, uint16_t(12 + (r & 1))});
                } else {
                    list.push_back(0);
                }
            }
            list.resize(600, 0);
            for (const sSetting& s : settings) {
                SCOPED_TRACE(testing::Message() << "width " << width << ", capture " << capture << ", hf " << s.hf
                                                << ", twin " << s.twin << ", no multi-shot mean " << s.noMultiMean);
                auto run = [&](bool scalar) {
                    sMultiImage out = image;
                    sMultiParams p;
                    p.shots = 4, p.width = width, p.height = kRows, p.crop = CXRect(0, 0, width, kRows);
                    p.horizontalFirst = s.hf, p.twin = s.twin;
                    p.list = list.data(), p.listSize = int32_t(list.size());
                    std::vector<std::pair<std::string, double>> keyList;
                    if (scalar)
                        keyList.emplace_back("nosimd", 1);
                    if (s.noMultiMean)
                        keyList.emplace_back("HotNrNoMultiMean", 1);
                    ScopedKeys keys(keyList);
                    EXPECT_TRUE(MakeMultiNr(out.samples.data(), p)->Run());
                    return out;
                };
                sMultiImage scalar = run(true);
                const sMultiImage vector = run(false);
                EXPECT_NE(scalar.samples, image.samples);
                EXPECT_EQ(vector.samples, scalar.samples);
                if (capture == 1) {
                    // The marked green is corrected, and zeros at red and blue sites are filled
                    // (their pass reuses the green pass's look for zeros).
                    for (int32_t k = 0; k < 4; ++k)
                        EXPECT_LT(scalar.At(12, 9, k), 600) << "shot " << k;
                    int zeros = 0, filled = 0;
                    for (int32_t y = 6; y < kRows - 6; ++y)
                        for (int32_t x = 6 + (y & 1); x < width - 6; x += 2)
                            for (int32_t k = 0; k < 4; ++k) {
                                zeros += image.At(x, y, k) == 0;
                                filled += image.At(x, y, k) == 0 && scalar.At(x, y, k) != 0;
                            }
                    EXPECT_GT(filled, 0) << zeros << " zeros";
                }
            }
        }
}

}  // namespace
