// The Bayer passes hand the samples whose neighbourhood is below the blend starts to vector row
// loops, and with AVX-512 rebuild the others eight at a time: at every vector width their
// output must be the per-sample functions' bit for bit, on random mosaics with clipped areas
// at every edge, samples on either side of the blend starts, black areas, rows that repeat,
// odd widths and even ones whose last block overlaps the one before, without a burn-out map,
// with the mosaic's own and with one of any bytes.
#include "processing/tone/highlight/HighlightRecoverer.h"
#include "processing/tone/highlight/HighlightRowsSimd.h"

#include "HighlightSupport.h"
#include "core/image/GenImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using hltest::Make;
using hltest::sSetup;

namespace {

constexpr int kColour[4] = {0, 1, 1, 2};

int ColourAt(int x, int y)
{
    return kColour[2 * (y & 1) + (x & 1)];
}


/// Noise below the blend starts, with samples just under, at and just over them scattered
/// about, a black rectangle, clipped rectangles on each edge and inside, and a band of rows
/// that repeat.
std::vector<uint16_t> RandomMosaic(const CHighlightRecoverer& hr, int w, int h, int stride, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> m(size_t(stride) * size_t(h), 0);
    auto at = [&](int x, int y) -> uint16_t& { return m[size_t(y) * size_t(stride) + size_t(x)]; };
    double edge[3];
    for (int c = 0; c < 3; ++c)
        edge[c] = std::floor(hr.fBlendStart[c] / hr.fNormGain[c]);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < stride; ++x) {
            const int c = ColourAt(x, y);
            const double u = unit(rng);
            if (u < 0.01)
                at(x, y) = uint16_t(std::clamp(edge[c] + double(rng() % 3) - 1, 0.0, 65535.0));
            else
                at(x, y) = uint16_t(std::clamp(edge[c] * unit(rng) * 0.97, 0.0, 65535.0));
        }
    }
    auto fill = [&](int x0, int y0, int x1, int y1, uint16_t v) {
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x)
                at(x, y) = v;
    };
    const auto level = uint16_t(std::min(hr.fTruncLevel, 65535));
    fill(0, h / 3, 3, h / 3 + 7, 65535);   // left edge
    fill(w - 2, h / 2, w, h / 2 + 5, level);  // right edge
    fill(w / 4, 0, w / 4 + 9, 2, level);     // top edge
    fill(w / 2, h - 3, w / 2 + 20, h, 65535);  // bottom edge
    fill(w - 5, h - 4, w, h, level);          // a corner
    fill(w / 3, h / 4, w / 3 + 18, h / 4 + 6, 0);  // black
    fill(w / 8, h / 2 - 6, w / 8 + 40, h / 2 + 6, level);  // wide enough for whole blocks
    // A band whose rows repeat two rows down, clipped samples and those at the blend starts
    // included: its windows are those two rows up.
    for (int x = 0; x < w; x += 7)
        at(x, 2 * h / 3) = 65535;
    for (int y = 2 * h / 3 + 2; y < std::min(h, 2 * h / 3 + 10); ++y)
        for (int x = 0; x < stride; ++x)
            at(x, y) = at(x, y - 2);
    for (int k = 0; k < 4; ++k) {
        const int x = int(rng() % unsigned(w)), y = int(rng() % unsigned(h));
        fill(x, y, x + 1 + int(rng() % 12), y + 1 + int(rng() % 5), k % 2 == 0 ? level : uint16_t(65535));
    }
    return m;
}

/// Samples that mostly pass their blend starts, so that nearly every window needs the rebuild:
/// random high values and a few round ones (the level, full scale, the raw values at the blend
/// starts and values 2000 apart), which make equal terms and differences that meet the
/// thresholds exactly.
std::vector<uint16_t> HighMosaic(const CHighlightRecoverer& hr, int h, int stride, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> m(size_t(stride) * size_t(h));
    const auto level = uint16_t(std::min(hr.fTruncLevel, 65535));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < stride; ++x) {
            const int c = ColourAt(x, y);
            const double edge = std::floor(hr.fBlendStart[c] / hr.fNormGain[c]);
            const double round[] = {edge - 1, edge, edge + 1, double(level), 65535, 30000, 40000, 42000, 44000, 60000};
            const double v = rng() % 5 < 2 ? 0.9 * edge + double(rng() % 65536) * (65535 - 0.9 * edge) / 65535
                                           : round[rng() % std::size(round)];
            m[size_t(y) * size_t(stride) + size_t(x)] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    }
    // A band of one value per colour, green 1000 above red and 2000 above blue on the left,
    // the other way round on the right: differences of estimates just inside and just at a
    // neutrality threshold of 2000.
    constexpr uint16_t kBands[2][3] = {{61000, 62000, 60000}, {60000, 62000, 61000}};
    for (int y = h / 2; y < std::min(h, h / 2 + 4); ++y)
        for (int x = 0; x < stride; ++x)
            m[size_t(y) * size_t(stride) + size_t(x)] = kBands[x < stride / 2 ? 0 : 1][ColourAt(x, y)];
    return m;
}

/// The passes' own per-sample functions over every destination sample.
std::vector<uint16_t> PerSample(const CHighlightRecoverer& hr, bool fast, const std::vector<uint16_t>& src, int w,
                                int h, int stride, const CGenImage* map)
{
    const int dw = w - 4, dh = h - 4;
    std::vector<uint16_t> out(size_t(dw) * size_t(dh));
    for (int i = 0; i < dh; ++i) {
        for (int j = 0; j < dw; ++j) {
            const size_t at = size_t(i + 2) * size_t(stride) + size_t(j + 2);
            const int site = 2 * (i & 1) + (j & 1);
            out[size_t(i) * size_t(dw) + size_t(j)] =
                fast ? hr.RecoverBayerPixelFast(src.data() + at, stride, site)
                     : hr.RecoverBayerPixel(src.data() + at, stride, site,
                                            map != nullptr ? map->GetRow(0) + at : nullptr, 0, stride, hr.fAmount);
        }
    }
    return out;
}

}  // namespace

TEST(HighlightRows, PassesGiveThePerSampleResults)
{
    auto curve = [](std::array<double, 3> gains, int amount, int trunc) {
        sSetup s;
        s.gains = gains;
        s.amountPercent = amount;
        s.truncLevel = trunc;
        return s;
    };
    sSetup strong = curve({2, 1, 1.5}, 35, 60000);
    strong.gainFactor = 4;
    strong.isoGain = 2;
    sSetup plain = curve({1, 1, 1}, 100, 65535);
    plain.noCurveGain = true;
    sSetup margin = curve({2, 1, 1.5}, 80, 60000);
    margin.boMargin = 30000;
    sSetup preview = curve({1.2, 1, 2.4}, 70, -1);
    preview.preview = true;
    auto noBlendWidths = [](CHighlightRecoverer& hr) {
        std::fill(hr.fBlendDiff, hr.fBlendDiff + 3, 0.0);
        hr.SetupLevels(1.0);
    };
    auto wideNeutrality = [](CHighlightRecoverer& hr) { hr.fNNRGBDiffThr16 = 2000; };
    const struct {
        const char* name;
        sSetup setup;
        void (*tweak)(CHighlightRecoverer&);
    } setups[] = {
        {"gains 2 1 1.5, full amount, level 60000", curve({2, 1, 1.5}, 100, 60000), nullptr},
        {"large gain factor: outputs clip and reach the burn-out level", strong, nullptr},
        {"burn-out margin 30000: quiet sums pass the curve's end", margin, nullptr},
        {"unit gains without compression", plain, nullptr},
        {"preview, default level", preview, nullptr},
        {"gains below 1", curve({0.8, 0.9, 0.7}, 60, 62000), nullptr},
        {"equal gains with compression: one colour the smallest, middle and largest gain",
         curve({1, 1, 1}, 100, 60000), nullptr},
        {"no blend widths: past its start a colour takes its target", curve({1.3, 1, 1.9}, 90, 61000),
         noBlendWidths},
        {"wide neutrality threshold: rebuilt samples lifted to their largest target", curve({2, 1, 1.5}, 100, 60000),
         wideNeutrality},
    };
    const struct {
        int w, h, stride;
    } sizes[] = {{101, 67, 101}, {37, 41, 40}, {263, 33, 263}, {21, 9, 21}, {20, 6, 23}, {58, 12, 61}, {68, 10, 68}};
    uint32_t seed = 1;
    for (const auto& setup : setups) {
        auto hr = Make(setup.setup);
        if (setup.tweak != nullptr)
            setup.tweak(*hr);
        for (int high = 0; high < 2; ++high) {
            for (const auto& size : sizes) {
                const int w = size.w, h = size.h, stride = size.stride;
                const auto src =
                    high != 0 ? HighMosaic(*hr, h, stride, seed++) : RandomMosaic(*hr, w, h, stride, seed++);
                const CXRect srcRect(0, 0, w, h), dstRect(2, 2, w - 2, h - 2);
                auto map = GenerateBoMap(const_cast<uint16_t*>(src.data()), srcRect, stride, hr->fBoAbs, 0, 0);
                ASSERT_NE(map, nullptr);
                // A caller's map may hold any byte: the sums of a pair or of four neighbours that
                // flag an estimate (256 and 766) and those just below them.
                auto marks = std::make_unique<CGenImage>(stride, h, 1, 0, CGenImage::kZeroed, nullptr);
                std::mt19937 markRng(seed);
                constexpr uint8_t kMarks[] = {0, 0, 0, 1, 127, 128, 129, 254, 255, 255};
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < stride; ++x)
                        marks->GetRow(y)[x] = kMarks[markRng() % std::size(kMarks)];
                const CXRect mapRect(0, 0, stride, h);
                for (int pass = 0; pass < 4; ++pass) {
                    const bool fast = pass == 0;
                    const CGenImage* passMap = pass == 1 ? map.get() : pass == 3 ? marks.get() : nullptr;
                    const auto expected = PerSample(*hr, fast, src, w, h, stride, passMap);
                    // Each vector width the processor runs, and none.
                    for (int width : {512, 256, 0}) {
                        hr->fVectorWidth = width;
                        std::vector<uint16_t> got(size_t(w - 4) * size_t(h - 4), 1);
                        if (fast)
                            ASSERT_TRUE(hr->RunBayerFast(src.data(), srcRect, stride, got.data(), dstRect, w - 4));
                        else
                            ASSERT_TRUE(hr->RunBayer(src.data(), srcRect, stride, got.data(), dstRect, w - 4, {}, 1, {},
                                                     1, passMap, mapRect));
                        const auto miss = std::mismatch(got.begin(), got.end(), expected.begin());
                        EXPECT_TRUE(miss.first == got.end())
                            << setup.name << (high != 0 ? ", high samples, " : ", ") << w << " x " << h
                            << ", pass " << pass << ", width " << width << ": sample " << (miss.first - got.begin())
                            << " is "
                            << (miss.first != got.end() ? *miss.first : 0) << ", per sample "
                            << (miss.second != expected.end() ? *miss.second : 0);
                    }
                }
            }
        }
    }
}

// The vector loops test each estimate against its blend start on the integer sum it is gained
// from: over every sum a window can give, the limit must split them where the gained value
// passes the start, for awkward gains and starts on and beside a product.
TEST(HighlightRows, PassLimitsSplitEverySumWhereTheGainedValuePassesTheStart)
{
    // How each colour's estimate is scaled at the even and odd columns of red and of blue
    // rows: the own sample, the mean of a pair or of four neighbours.
    constexpr double kScale[2][3][2] = {{{1, 0.5}, {0.25, 1}, {0.25, 0.5}}, {{0.5, 0.25}, {1, 0.25}, {0.5, 1}}};
    constexpr int kMaxSum = 4 * 65535;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double gain[3];
        double start[3];
    } cases[] = {
        {{1, 0.5, 0.75}, {30000, 15000, 22500}},
        {{1.0 / 3, 0.1, 0.7}, {10000.0 / 3, 0.1 * 7777, 0.7 * 12345 * 0.25}},
        {{3.7, 1, 1e-300}, {65535 * 3.7, 0, 1e-300 * 100}},
        {{1, 1, 1}, {-1, 65535, 262140}},
        {{0.9, 0.3, 2}, {nan, 1e300, std::nextafter(4000.0, 0.0)}},
    };
    for (const auto& c : cases) {
        for (int blueRow = 0; blueRow < 2; ++blueRow) {
            HighlightRows::sRowParams params{};
            params.blueRow = blueRow != 0;
            for (int k = 0; k < 3; ++k) {
                params.normGain[k] = c.gain[k];
                params.blendStart[k] = c.start[k];
            }
            HighlightRows::SetPassLimits(params);
            for (int k = 0; k < 3; ++k) {
                for (int odd = 0; odd < 2; ++odd) {
                    const double factor = kScale[blueRow][k][odd] * c.gain[k];
                    const int limit = params.passLimit[k][odd];
                    int wrong = -1;
                    for (int sum = 0; sum <= kMaxSum && wrong < 0; ++sum) {
                        if ((sum > limit) != (double(sum) * factor > c.start[k]))
                            wrong = sum;
                    }
                    EXPECT_EQ(wrong, -1) << "gain " << c.gain[k] << ", start " << c.start[k] << ", blue row "
                                         << blueRow << ", colour " << k << ", odd " << odd << ": limit " << limit;
                }
            }
        }
    }
}

// Sixteen windows compared at once with those two rows up: a sample or a burn-out mark that
// differs in one column clears exactly the lanes whose windows hold that column, in any of
// the five rows either window reads; the columns just beside the sixteen count too.
TEST(HighlightRows, RepeatedWindowsAreFoundLaneByLane)
{
    if (HighlightRows::VectorWidth(512) != 512)
        GTEST_SKIP() << "no AVX-512 on this processor";
    constexpr int kStride = 24, kRows = 5;
    // Rows 0..4: the windows of row 3 (rows 2..4) against those of row 1 (rows 0..2); the
    // sixteen centres are columns 4..19.
    std::vector<uint16_t> samples(kStride * kRows);
    std::vector<uint8_t> marks(kStride * kRows);
    for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kStride; ++x) {
            samples[size_t(y * kStride + x)] = uint16_t(1000 * (y % 2) + 37 * x);
            marks[size_t(y * kStride + x)] = uint8_t(x % 3 == 0 ? 255 : 0);
        }
    }
    constexpr int kFirst = 4;
    const size_t centre = size_t(3 * kStride + kFirst);
    ASSERT_EQ(HighlightRows::SameAsTwoRowsUp(samples.data() + centre, kStride, marks.data() + centre, kStride),
              0xffffu);
    const struct {
        int row, column;
        bool mark;
    } changes[] = {
        {2, 9, false}, {3, 4, false}, {4, 19, false}, {0, 12, false}, {1, 3, false},
        {4, 20, false}, {2, 3, true}, {3, 15, true}, {0, 20, true}, {4, 10, true},
    };
    for (const auto& change : changes) {
        auto s = samples;
        auto m = marks;
        const size_t at = size_t(change.row * kStride + change.column);
        if (change.mark)
            m[at] = uint8_t(m[at] ^ 1);
        else
            s[at] = uint16_t(s[at] + 1);
        uint32_t expected = 0xffff;
        for (int lane = 0; lane < 16; ++lane) {
            if (std::abs(kFirst + lane - change.column) <= 1)
                expected &= ~(1u << lane);
        }
        EXPECT_EQ(HighlightRows::SameAsTwoRowsUp(s.data() + centre, kStride, m.data() + centre, kStride), expected)
            << "row " << change.row << ", column " << change.column << (change.mark ? ", mark" : ", sample");
        if (change.mark) {
            EXPECT_EQ(HighlightRows::SameAsTwoRowsUp(s.data() + centre, kStride, nullptr, kStride), 0xffffu)
                << "without marks, row " << change.row << ", column " << change.column;
        }
    }
}
