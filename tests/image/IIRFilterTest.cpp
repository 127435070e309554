#include "core/image/IIRFilter.h"

#include "core/foundation/DebugManager.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// scipy's Butterworth designs for every period of the tables: one line per entry, the
// second-order (b0 b1 b2 a1 a2), then the two sections of the fourth order, each scaled to a
// DC gain of 1 and ordered by falling a2 (the lightly damped section first, as our tables).
constexpr const char* kScipyScript = R"(
import numpy as np
from scipy.signal import butter
periods = [2.1, 2.3, 2.5, 2.75, 3, 3.5, 4, 4.5, 5] + [n - 4 for n in range(10, 45)]
for p in periods:
    b, a = butter(2, 2.0 / p)
    row = [b[0], b[1], b[2], a[1], a[2]]
    sections = []
    for s in butter(4, 2.0 / p, output='sos'):
        bs, as_ = s[:3], s[3:]
        g = as_.sum() / bs.sum()
        sections.append([bs[0] * g, bs[1] * g, bs[2] * g, as_[1], as_[2]])
    sections.sort(key=lambda s: -s[4])
    for s in sections:
        row += s
    print(' '.join('%.12g' % v for v in row))
)";

TEST(IIRFilter, TablesMatchScipyButterworthDesigns)
{
    lgtest::TempFolder folder;
    const std::string script = folder / "butter.py";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kScipyScript, f);
    std::fclose(f);
    // The system interpreter carries python3-scipy.
    lgtest::CommandResult run = lgtest::RunCommand("/usr/bin/python3 " + script + " 2>&1");
    if (run.status != 0 && run.output.find("No module named") != std::string::npos)
        GTEST_SKIP() << "python3-scipy is missing: " << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    for (int32_t n = 1; n < kIIRTableSize; ++n) {
        double v[15];
        for (double& x : v)
            ASSERT_TRUE(lines >> x) << "entry " << n;
        const tIIR2Coefficients& e2 = kIIR2OrderTable[size_t(n)];
        const int idx2[5] = {0, 1, 2, 5, 6};
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(e2[size_t(idx2[i])], v[i], 2e-7 + 1e-6 * std::fabs(v[i])) << "order 2 entry " << n << " " << i;
        EXPECT_EQ(e2[3], 0);
        EXPECT_EQ(e2[4], 1);
        EXPECT_EQ(e2[7], 0);
        const tIIR4Coefficients& e4 = kIIR4OrderTable[size_t(n)];
        for (int s = 0; s < 2; ++s) {
            for (int i = 0; i < 5; ++i) {
                const double expected = v[5 + s * 5 + i];
                EXPECT_NEAR(e4[size_t(s * 8 + idx2[i])], expected, 2e-7 + 1e-6 * std::fabs(expected))
                    << "order 4 entry " << n << " section " << s << " " << i;
            }
            EXPECT_EQ(e4[size_t(s * 8 + 4)], 1);
        }
    }
}

TEST(IIRFilter, FixedPointEntriesAndIdentity)
{
    EXPECT_EQ(GetIIRCoefficientsFixed(7, 12), (tIIR2Fixed{1199, 2399, 1199, 0, 4096, 0, 702, 0}));
    EXPECT_EQ(GetIIRCoefficientsFixed(0, 12), (tIIR2Fixed{4096, 0, 0, 0, 4096, 0, 0, 0}));
    // Truncation toward zero: -0.942809 * 4096 = -3861.7.
    EXPECT_EQ(GetIIRCoefficientsFixed(12, 12)[5], -3861);
    EXPECT_NEAR(GetIIRCoefficients(12)[0], 0.09763107, 1e-7);
    EXPECT_NEAR(GetIIRCoefficients(12)[6], 0.3333333, 1e-7);
    const tIIR4Fixed four = GetIIR4CoefficientsFixed(20, 12);
    const tIIR4Coefficients floats = CopyIIRCoefficientSet(20);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(four[i], int32_t(floats[i] * 4096)) << i;
    EXPECT_EQ(GetIIRCutoffPeriod(44), 40);
    EXPECT_EQ(GetIIRCutoffPeriod(10), 6);
    // Out of range: brought into the table.
    EXPECT_EQ(GetIIRCoefficients(99), GetIIRCoefficients(44));
    EXPECT_EQ(GetIIRCoefficients(-1), GetIIRCoefficients(0));
}

std::vector<float> RandomFloats(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0, 1000);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

TEST(IIRFilter, IdentityEntryPassesImagesThrough)
{
    const int32_t w = 13, h = 7, stride = 16;
    std::vector<float> f = RandomFloats(size_t(stride * h), 1);
    std::vector<float> out(f.size(), -1);
    C2DIIRFilter2Order_Float f2(stride, h);
    ASSERT_TRUE(f2.Filter(f.data(), out.data(), w, h, kIIR2OrderTable[0].data(), 1e9f, -1e9f));
    C2DIIRFilter4Order_FloatSSE2 f4(stride, h);
    std::vector<float> out4(f.size(), -1);
    ASSERT_TRUE(f4.Filter(f.data(), out4.data(), w, h, kIIR4OrderTable[0].data(), 1e9f, -1e9f));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            EXPECT_EQ(out[size_t(y * stride + x)], f[size_t(y * stride + x)]);
            EXPECT_EQ(out4[size_t(y * stride + x)], f[size_t(y * stride + x)]);
        }
    std::vector<int16_t> s(size_t(w * h));
    std::vector<uint16_t> u(size_t(w * h));
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = int16_t(int(i) * 97 - 3000);
        u[i] = uint16_t(i * 401);
    }
    std::vector<int16_t> s2 = s, s4 = s;
    std::vector<uint16_t> u2 = u;
    C2DIIRFilter2Order_Short(w, h, 12).Filter(s2.data(), s2.data(), GetIIRCoefficientsFixed(0, 12));
    C2DIIRFilter4Order_Short(w, h, 12).Filter(s4.data(), s4.data(), GetIIR4CoefficientsFixed(0, 12));
    C2DIIRFilter2Order_UShort(w, h, 12).Filter(u2.data(), u2.data(), GetIIRCoefficientsFixed(0, 12));
    EXPECT_EQ(s2, s);
    EXPECT_EQ(s4, s);
    EXPECT_EQ(u2, u);
}

TEST(IIRFilter, ConstantImageKeepsItsLevelInsideAndDarkensTheEdges)
{
    // A single sample: row forward b0 v, row backward b0² v, column down b0³ v, then column up
    // from the state the downward pass left: b0 x + b1 x1 - a1 y1 with x = b0³ v,
    // x1 = b0² v, y1 = b0³ v.
    const tIIR2Coefficients& c = kIIR2OrderTable[12];
    const float v = 1000;
    const float down = c[0] * (c[0] * (c[0] * v));
    const float expected = c[0] * down + c[1] * (c[0] * (c[0] * v)) - c[5] * down;
    float sample = v;
    C2DIIRFilter2Order_Float one(1, 1);
    ASSERT_TRUE(one.Filter(&sample, &sample, 1, 1, c.data(), 1e9f, -1e9f));
    EXPECT_NEAR(sample, expected, 1e-3);

    const int32_t n = 200;
    std::vector<float> image(size_t(n * n), v);
    C2DIIRFilter4Order_FloatSSE2 filter(n, n);
    ASSERT_TRUE(filter.Filter(image.data(), image.data(), n, n, kIIR4OrderTable[12].data(), 1e9f, -1e9f));
    EXPECT_NEAR(image[size_t(100 * n + 100)], v, 1e-2);
    EXPECT_LT(image[0], 0.5f * v);

    std::vector<uint16_t> u(size_t(n * n), 40000);
    C2DIIRFilter2Order_UShort(n, n, 12).Filter(u.data(), u.data(), GetIIRCoefficientsFixed(12, 12));
    // The coefficients truncated to 12 bits lose a little of the DC gain in each of the passes.
    EXPECT_NEAR(u[size_t(100 * n + 100)], 40000, 400);
    EXPECT_LT(u[0], 20000);
}

TEST(IIRFilter, SSE2MatchesScalarForEveryWidth)
{
    for (int32_t width = 1; width <= 19; ++width) {
        for (int32_t height : {1, 3, 4, 6, 9}) {
            const int32_t stride = width + 3;
            std::vector<float> src = RandomFloats(size_t(stride * height), uint32_t(width * 31 + height));
            for (int32_t entry : {1, 12, 30}) {
                std::vector<float> scalar(src.size(), 0), vector(src.size(), 0);
                std::fill(vector.begin(), vector.end(), std::numeric_limits<float>::quiet_NaN());
                std::fill(scalar.begin(), scalar.end(), std::numeric_limits<float>::quiet_NaN());
                C2DIIRFilter2Order_Float s2(stride, height);
                C2DIIRFilter2Order_FloatSSE2 v2(stride, height);
                ASSERT_TRUE(s2.Filter(src.data(), scalar.data(), width, height, kIIR2OrderTable[size_t(entry)].data(),
                                      1e9f, -1e9f));
                ASSERT_TRUE(v2.Filter(src.data(), vector.data(), width, height, kIIR2OrderTable[size_t(entry)].data(),
                                      1e9f, -1e9f));
                std::vector<float> scalar4(src.size(), 0), vector4(src.size(), 0);
                C2DIIRFilter4Order_Float s4(stride, height);
                C2DIIRFilter4Order_FloatSSE2 v4(stride, height);
                ASSERT_TRUE(s4.Filter(src.data(), scalar4.data(), width, height,
                                      kIIR4OrderTable[size_t(entry)].data(), 1e9f, -1e9f));
                // In place, as callers use it.
                vector4 = src;
                ASSERT_TRUE(v4.Filter(vector4.data(), vector4.data(), width, height,
                                      kIIR4OrderTable[size_t(entry)].data(), 1e9f, -1e9f));
                for (int32_t y = 0; y < height; ++y) {
                    for (int32_t x = 0; x < width; ++x) {
                        const size_t i = size_t(y * stride + x);
                        ASSERT_NEAR(vector[i], scalar[i], 1e-4 * std::fabs(scalar[i]) + 1e-4)
                            << "order 2 width " << width << " height " << height << " at " << x << "," << y;
                        ASSERT_NEAR(vector4[i], scalar4[i], 1e-4 * std::fabs(scalar4[i]) + 1e-4)
                            << "order 4 width " << width << " height " << height << " at " << x << "," << y;
                    }
                    // The stride gap stays as it was.
                    for (int32_t x = width; x < stride; ++x) {
                        ASSERT_TRUE(std::isnan(vector[size_t(y * stride + x)]));
                        ASSERT_EQ(vector4[size_t(y * stride + x)], src[size_t(y * stride + x)]);
                    }
                }
            }
        }
    }
}

TEST(IIRFilter, WideVectorPathsGiveTheSameBits)
{
    // Where the processor has AVX2 the float filters take eight rows and eight columns a
    // vector (two groups of eight rows side by side where sixteen remain, the columns in
    // strips of sixteen or eight down the whole height); with vector code refused they keep
    // the four-lane paths. Both must give the same bits: widths and heights around the groups
    // of eight and four and the strips and pairs of groups of sixteen, both orders, a clamp
    // that bites, in place and not.
    for (int32_t width : {1, 7, 8, 9, 12, 16, 17, 21, 24, 33, 37}) {
        for (int32_t height : {1, 7, 8, 9, 15, 16, 17, 20, 31, 33}) {
            const int32_t stride = width + 5;
            std::vector<float> src = RandomFloats(size_t(stride * height), uint32_t(width * 131 + height));
            for (int32_t entry : {1, 12, 30}) {
                auto run = [&](bool narrow, bool fourth) {
                    if (narrow)
                        gDebugManager->SetValue("nosimd", false, 1);
                    std::vector<float> out = src;
                    if (fourth) {
                        C2DIIRFilter4Order_FloatSSE2 f(stride, height);
                        EXPECT_TRUE(f.Filter(out.data(), out.data(), width, height,
                                             kIIR4OrderTable[size_t(entry)].data(), 800.0f, 50.0f));
                    } else {
                        C2DIIRFilter2Order_FloatSSE2 f(stride, height);
                        EXPECT_TRUE(f.Filter(src.data(), out.data(), width, height,
                                             kIIR2OrderTable[size_t(entry)].data(), 800.0f, 50.0f));
                    }
                    if (narrow)
                        gDebugManager->RemoveKey("nosimd", false);
                    return out;
                };
                for (bool fourth : {false, true}) {
                    const std::vector<float> wide = run(false, fourth), narrow = run(true, fourth);
                    EXPECT_EQ(std::memcmp(wide.data(), narrow.data(), wide.size() * sizeof(float)), 0)
                        << (fourth ? "order 4" : "order 2") << " width " << width << " height " << height
                        << " entry " << entry;
                }
            }
        }
    }
}

TEST(IIRFilter, ForwardRowPassesClampTheirInput)
{
    // Samples beyond the bounds count as the bounds.
    const int32_t w = 9, h = 5;
    std::vector<float> wild = RandomFloats(size_t(w * h), 3);
    wild[7] = 1e7f;
    wild[20] = -5e6f;
    std::vector<float> tame = wild;
    tame[7] = 1000;
    tame[20] = 0;
    for (bool simd : {false, true}) {
        std::vector<float> a(wild.size()), b(wild.size());
        std::unique_ptr<C2DIIRFilter4Order_Float> filter = simd ? std::make_unique<C2DIIRFilter4Order_FloatSSE2>(w, h)
                                                                : std::make_unique<C2DIIRFilter4Order_Float>(w, h);
        ASSERT_TRUE(filter->Filter(wild.data(), a.data(), w, h, kIIR4OrderTable[5].data(), 1000, 0));
        ASSERT_TRUE(filter->Filter(tame.data(), b.data(), w, h, kIIR4OrderTable[5].data(), 1000, 0));
        EXPECT_EQ(a, b) << simd;
    }
}

TEST(IIRFilter, SignedFiltersSaturateInsteadOfWrapping)
{
    // A hard step to 32000 overshoots by several percent: stored results stop at 32767. The
    // row looked at lies far from the top and bottom, where the column passes start.
    const int32_t w = 64, h = 64;
    std::vector<int16_t> step(size_t(w * h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            step[size_t(y * w + x)] = x < 32 ? 0 : 32000;
    for (int order : {2, 4}) {
        std::vector<int16_t> out(step.size());
        if (order == 2)
            ASSERT_TRUE(C2DIIRFilter2Order_Short(w, h, 12).Filter(step.data(), out.data(), GetIIRCoefficientsFixed(2, 12)));
        else
            ASSERT_TRUE(
                C2DIIRFilter4Order_Short(w, h, 12).Filter(step.data(), out.data(), GetIIR4CoefficientsFixed(2, 12)));
        const auto [lo, hi] = std::minmax_element(out.begin() + 32 * w, out.begin() + 33 * w);
        EXPECT_GT(*hi, 32000) << order;
        EXPECT_GT(*lo, -4000) << order << ": overshoot wrapped into its opposite";
    }
    std::vector<uint16_t> ustep(size_t(w * h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            ustep[size_t(y * w + x)] = x < 32 ? 0 : 65535;
    std::vector<uint16_t> uout(ustep.size());
    ASSERT_TRUE(C2DIIRFilter2Order_UShort(w, h, 12).Filter(ustep.data(), uout.data(), GetIIRCoefficientsFixed(2, 12)));
    const uint16_t* row = uout.data() + 32 * w;
    EXPECT_GT(*std::max_element(row, row + w), 65000) << "the overshoot past the step clips at 65535";
    EXPECT_EQ(*std::min_element(row + 4, row + 32), 0) << "the undershoot before the step clips at 0";
    EXPECT_GT(row[40], 60000);
}

/// The fixed-point filter of an image as its sections define it, in 64-bit sums: each row
/// forward and backward through every section in turn, then the columns down and, from the
/// state they leave, up with the sections in the other order (one section of a second-order
/// filter, two of a fourth-order one). Signed samples saturate and the recursion goes on with
/// the stored value; unsigned ones clamp the stored value and the recursion keeps the exact
/// one.
template <class T>
std::vector<T> FilterIn64Bits(const std::vector<T>& in, int32_t w, int32_t h,
                              const std::vector<const int32_t*>& sections, int32_t shift)
{
    struct sState {
        int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    constexpr bool kSigned = std::is_signed_v<T>;
    auto step = [shift](sState& s, int64_t x, const int32_t* c) {
        const int64_t acc = c[0] * x + c[1] * s.x1 + c[2] * s.x2 - c[5] * s.y1 - c[6] * s.y2;
        const int64_t y = acc >> shift;
        const int64_t stored = std::clamp<int64_t>(y, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        s = {x, s.x1, kSigned ? stored : y, s.y1};
        return T(stored);
    };
    std::vector<T> out = in;
    for (int32_t y = 0; y < h; ++y) {
        T* row = out.data() + size_t(y) * size_t(w);
        for (const int32_t* c : sections) {
            sState s;
            for (int32_t x = 0; x < w; ++x)
                row[x] = step(s, row[x], c);
        }
        for (auto c = sections.rbegin(); c != sections.rend(); ++c) {
            sState s;
            for (int32_t x = w - 1; x >= 0; --x)
                row[x] = step(s, row[x], *c);
        }
    }
    std::vector<std::vector<sState>> states(sections.size(), std::vector<sState>(size_t(w)));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (size_t k = 0; k < sections.size(); ++k) {
                T& v = out[size_t(y) * size_t(w) + size_t(x)];
                v = step(states[k][size_t(x)], v, sections[k]);
            }
    for (int32_t y = h - 1; y >= 0; --y)
        for (int32_t x = 0; x < w; ++x)
            for (size_t k = sections.size(); k-- > 0;) {
                T& v = out[size_t(y) * size_t(w) + size_t(x)];
                v = step(states[k][size_t(x)], v, sections[k]);
            }
    return out;
}

std::vector<int16_t> SignedFilterIn64Bits(const std::vector<int16_t>& in, int32_t w, int32_t h,
                                          const std::vector<const int32_t*>& sections, int32_t shift)
{
    return FilterIn64Bits<int16_t>(in, w, h, sections, shift);
}

// The signed filters against the 64-bit definition over the table entries the interpolators
// take (and the sharpest), odd and even sizes and images that saturate: noise at full scale,
// extreme steps and a single impulse.
TEST(IIRFilter, SignedFiltersAgainstTheirDefinitionIn64Bits)
{
    const struct {
        int32_t width, height, index;
    } cases[] = {{37, 29, 1}, {64, 48, 4}, {51, 70, 14}, {90, 33, 24}, {33, 41, 44}, {40, 40, 5}};
    std::mt19937 random(11);
    for (const auto& c : cases)
        for (int pattern = 0; pattern < 3; ++pattern) {
            std::vector<int16_t> image(size_t(c.width) * size_t(c.height));
            for (size_t i = 0; i < image.size(); ++i) {
                const int32_t x = int32_t(i % size_t(c.width)), y = int32_t(i / size_t(c.width));
                if (pattern == 0)
                    image[i] = int16_t(int32_t(random() % 65536) - 32768);
                else if (pattern == 1)
                    image[i] = ((x / 5 + y / 7) & 1) != 0 ? int16_t(32767) : int16_t(-32768);
                else
                    image[i] = x == c.width / 2 && y == c.height / 3 ? int16_t(32767) : int16_t(0);
            }
            const tIIR2Fixed two = GetIIRCoefficientsFixed(c.index, 12);
            const tIIR4Fixed four = GetIIR4CoefficientsFixed(c.index, 12);
            std::vector<int16_t> out(image.size());
            ASSERT_TRUE(C2DIIRFilter2Order_Short(c.width, c.height, 12).Filter(image.data(), out.data(), two));
            EXPECT_TRUE(out == SignedFilterIn64Bits(image, c.width, c.height, {two.data()}, 12))
                << "second order, entry " << c.index << " pattern " << pattern;
            ASSERT_TRUE(C2DIIRFilter4Order_Short(c.width, c.height, 12).Filter(image.data(), out.data(), four));
            EXPECT_TRUE(out == SignedFilterIn64Bits(image, c.width, c.height, {four.data(), four.data() + 8}, 12))
                << "fourth order, entry " << c.index << " pattern " << pattern;
        }
}

// The unsigned filter against its definition (the recursion unclamped), and both filters
// where the rows go in blocks of sixteen and where they cannot: heights below, at and just
// past a block and a width of one; images whose overshoot is largest (full-scale blocks and
// stripes, a single full-scale sample among zeros, noise); entries whose input terms are
// b0 (1, 2, 1) in fixed point (5, 14, 24) and ones whose are not (0, 1, 44); and a shift of
// 20, whose coefficients are too large for 32-bit sums, so the 64-bit steps must give the same.
TEST(IIRFilter, UnsignedAndBlockedFiltersAgainstTheirDefinitionIn64Bits)
{
    const struct {
        int32_t width, height, index, shift;
    } cases[] = {{23, 15, 14, 12}, {40, 16, 14, 12}, {1, 33, 14, 12}, {57, 17, 1, 12}, {31, 48, 24, 12},
                 {64, 35, 44, 12}, {19, 40, 5, 12},  {29, 21, 0, 12},  {26, 34, 14, 20}};
    std::mt19937 random(5);
    for (const auto& c : cases)
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<uint16_t> image(size_t(c.width) * size_t(c.height));
            for (size_t i = 0; i < image.size(); ++i) {
                const int32_t x = int32_t(i % size_t(c.width)), y = int32_t(i / size_t(c.width));
                if (pattern == 0)
                    image[i] = uint16_t(random() % 65536);
                else if (pattern == 1)
                    image[i] = ((x / 4 + y / 6) & 1) != 0 ? 65535 : 0;
                else if (pattern == 2)
                    image[i] = x == c.width / 2 && y == c.height / 3 ? 65535 : 0;
                else
                    image[i] = (x % 3 == 0) != (y % 2 == 0) ? 65535 : 0;
            }
            const tIIR2Fixed two = GetIIRCoefficientsFixed(c.index, c.shift);
            std::vector<uint16_t> out(image.size());
            ASSERT_TRUE(C2DIIRFilter2Order_UShort(c.width, c.height, c.shift).Filter(image.data(), out.data(), two));
            EXPECT_TRUE(out == FilterIn64Bits<uint16_t>(image, c.width, c.height, {two.data()}, c.shift))
                << "unsigned, " << c.width << "x" << c.height << " entry " << c.index << " shift " << c.shift
                << " pattern " << pattern;
            std::vector<uint16_t> inPlace = image;
            ASSERT_TRUE(
                C2DIIRFilter2Order_UShort(c.width, c.height, c.shift).Filter(inPlace.data(), inPlace.data(), two));
            EXPECT_TRUE(inPlace == out) << "unsigned in place, entry " << c.index << " pattern " << pattern;

            std::vector<int16_t> signedImage(image.size());
            for (size_t i = 0; i < image.size(); ++i)
                signedImage[i] = int16_t(int32_t(image[i]) - 32768);
            const tIIR4Fixed four = GetIIR4CoefficientsFixed(c.index, c.shift);
            std::vector<int16_t> signedOut(image.size());
            ASSERT_TRUE(
                C2DIIRFilter2Order_Short(c.width, c.height, c.shift).Filter(signedImage.data(), signedOut.data(), two));
            EXPECT_TRUE(signedOut == SignedFilterIn64Bits(signedImage, c.width, c.height, {two.data()}, c.shift))
                << "signed second order, entry " << c.index << " shift " << c.shift << " pattern " << pattern;
            ASSERT_TRUE(C2DIIRFilter4Order_Short(c.width, c.height, c.shift)
                            .Filter(signedImage.data(), signedOut.data(), four));
            EXPECT_TRUE(signedOut == SignedFilterIn64Bits(signedImage, c.width, c.height,
                                                          {four.data(), four.data() + 8}, c.shift))
                << "signed fourth order, entry " << c.index << " shift " << c.shift << " pattern " << pattern;
        }
}

// Where the processor has AVX2 the signed filters take sixteen rows a vector (two blocks side
// by side where 32 rows remain, the last rows in a block filled up with zero rows) and strips
// of 32 or 16 columns, the last columns by the plain steps; with AVX-512 as well, groups of 32
// rows a vector, sixteen columns at a time transposed within the passes and the last 1 to 15
// by the plain transposes, before the 256-bit blocks, and every column in strips of 64, the
// last one masked ("IIR512" 0 keeps the 256-bit paths);
// with vector code refused they keep the plain paths. All against the 64-bit definition:
// every width from 1 to 37 and some to 133 (below, at and past the 16-, 32- and 64-column
// strips and the 16-column transposes) and heights around the blocks of 16 and the groups of
// 32 and 64, rows a stride apart whose padding must stay untouched, in place and not,
// full-scale noise and saturating stripes, and a shift of 20 whose coefficients no longer fit
// 16 bits (the 64-bit steps).
TEST(IIRFilter, WideSignedPathsAgainstTheirDefinitionIn64Bits)
{
    constexpr int16_t kPadding = 12345;
    std::mt19937 random(23);
    const int32_t entries[3] = {1, 20, 44};
    std::vector<std::pair<int32_t, std::vector<int32_t>>> sizes;
    for (int32_t width = 1; width <= 37; ++width)
        sizes.push_back({width, {1, 9, 15, 16, 17, 31, 32, 33, 48}});
    for (int32_t width : {47, 63, 64, 65, 80, 95, 96, 97, 127, 128, 133})
        sizes.push_back({width, {31, 63, 64, 65, 80, 95, 96, 97, 113}});
    for (const auto& [width, heights] : sizes)
        for (int32_t height : heights) {
            const int32_t stride = width + 3;
            const int32_t index = entries[(width + height) % 3];
            const int32_t shift = height == 17 && width % 4 == 0 ? 20 : 12;
            std::vector<int16_t> image(size_t(width) * size_t(height));
            for (size_t i = 0; i < image.size(); ++i) {
                const int32_t x = int32_t(i % size_t(width)), y = int32_t(i / size_t(width));
                image[i] = width % 2 == 0 ? int16_t(int32_t(random() % 65536) - 32768)
                                          : ((x / 3 + y / 5) & 1) != 0 ? int16_t(32767) : int16_t(-32768);
            }
            std::vector<int16_t> strided(size_t(stride) * size_t(height), kPadding);
            for (int32_t y = 0; y < height; ++y)
                std::copy_n(image.begin() + int64_t(y) * width, width, strided.begin() + int64_t(y) * stride);
            const tIIR2Fixed two = GetIIRCoefficientsFixed(index, shift);
            const tIIR4Fixed four = GetIIR4CoefficientsFixed(index, shift);
            const std::vector<int16_t> expected[2] = {
                SignedFilterIn64Bits(image, width, height, {two.data()}, shift),
                SignedFilterIn64Bits(image, width, height, {four.data(), four.data() + 8}, shift)};
            enum eRoute { kWide, kWide256, kPlain };
            for (eRoute route : {kWide, kWide256, kPlain})
                for (int order : {2, 4})
                    for (bool inPlace : {false, true}) {
                        std::vector<int16_t> out(strided.size(), kPadding), in = strided;
                        int16_t* dst = inPlace ? in.data() : out.data();
                        if (route == kPlain)
                            gDebugManager->SetValue("nosimd", false, 1);
                        if (route == kWide256)
                            gDebugManager->SetValue("IIR512", false, 0);
                        C2DIIRFilter2Order_Short second(width, height, shift, stride);
                        C2DIIRFilter4Order_Short fourth(width, height, shift, stride);
                        const bool done =
                            order == 2 ? second.Filter(in.data(), dst, two) : fourth.Filter(in.data(), dst, four);
                        gDebugManager->RemoveKey("nosimd", false);
                        gDebugManager->RemoveKey("IIR512", false);
                        ASSERT_TRUE(done);
                        const std::vector<int16_t>& result = inPlace ? in : out;
                        bool same = true, padding = true;
                        for (int32_t y = 0; y < height; ++y)
                            for (int32_t x = 0; x < stride; ++x) {
                                const int16_t v = result[size_t(y * stride + x)];
                                if (x < width)
                                    same = same && v == expected[order / 4][size_t(y * width + x)];
                                else
                                    padding = padding && v == kPadding;
                            }
                        EXPECT_TRUE(same && padding)
                            << (route == kPlain ? "plain" : route == kWide256 ? "256-bit" : "wide") << " order " << order
                            << (inPlace ? " in place " : " ")
                            << width << "x" << height << " entry " << index << " shift " << shift
                            << (padding ? "" : ": padding written");
                    }
        }
}

TEST(IIRFilter, BadArgumentsAreRefused)
{
    std::vector<float> f(16, 1);
    C2DIIRFilter2Order_Float small(4, 4);
    EXPECT_FALSE(small.Filter(f.data(), f.data(), 5, 4, kIIR2OrderTable[3].data(), 1, 0));
    EXPECT_FALSE(small.Filter(f.data(), f.data(), 4, 5, kIIR2OrderTable[3].data(), 1, 0));
    EXPECT_FALSE(small.Filter(nullptr, f.data(), 4, 4, kIIR2OrderTable[3].data(), 1, 0));
    EXPECT_FALSE(small.Filter(f.data(), f.data(), 4, 4, nullptr, 1, 0));
    C2DIIRFilter2Order_FloatSSE2 vec(4, 4);
    EXPECT_FALSE(vec.Filter(f.data(), f.data(), 0, 4, kIIR2OrderTable[3].data(), 1, 0));
    EXPECT_EQ(f, std::vector<float>(16, 1));
    std::vector<int16_t> s(16, 5);
    EXPECT_FALSE(C2DIIRFilter2Order_Short(4, 4, 12, 3).Filter(s.data(), s.data(), GetIIRCoefficientsFixed(3, 12)));
    EXPECT_FALSE(C2DIIRFilter4Order_Short(-1, 4, 12).Filter(s.data(), s.data(), GetIIR4CoefficientsFixed(3, 12)));
    EXPECT_EQ(s, std::vector<int16_t>(16, 5));
}

}  // namespace
