// The luminance-only mode's vector steps (AVX2 and AVX-512, each where the processor has it):
// the product's sharpener gives the portable class's rows bit for bit for every kernel it
// builds (3, 5, 7 and 9 taps), every width from 1 to 40 and a few wider ones (odd tails after
// blocks of sixteen and thirty-two), on rows holding 0, 16383 and samples above 16383; each
// step alone on buffers of exactly its size (so that the address sanitizer sees any read or
// write past them) against the portable step; the noise ramp against its table for several
// limits and ramp widths; the position record and local amounts unchanged; and the switches
// that keep the portable steps or a narrower vector width.
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/ColorManager.h"
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"
#include "support/DebugKeys.h"
#include "image/ImageTestSupport.h"
#include "SharpenSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using RgbRows = std::vector<uint16_t>;  // interleaved RGB rows

// Exposes the steps and tables of the sharpener.
class CLumaProbe : public CSharpenAndBlurSSE {
public:
    using CSharpenAndBlurSSE::CSharpenAndBlurSSE;
    void BaseHorizontal(int slot) { CSharpenAndBlur::HorizontalPass(slot); }
    void BaseVertical() { CSharpenAndBlur::VerticalPass(); }
    void BaseSharpenRow(const uint16_t* luma, const uint16_t* blurred, const uint16_t* kept, uint16_t* out, size_t n)
    {
        CSharpenAndBlur::SharpenRow(luma, blurred, kept, out, n);
    }
    uint16_t* Ring(int slot) { return RingRow(slot); }
    uint16_t* Horiz(int slot) { return HorizRow(slot); }
    const std::vector<uint16_t>& Out() const { return OutRow; }
    std::array<int32_t, kLevels>& Amounts() { return AmountTable; }
    int32_t RampStart() const { return NoiseRampStart; }
    int32_t RampWidth() const { return NoiseRampWidth; }
};

bool HaveVectors() { return SharpenSimd::HaveAvx2() && GetSimdEnabled(); }

// One vector width's steps, called alike (the AVX-512 output row also asks for a next row's
// memory, here at an address that holds nothing: it must change nothing).
struct sSteps {
    const char* name;
    int bits;
    bool (*have)();
    void (*luminance)(const uint32_t* k, const uint16_t* rgb, uint16_t* kept, uint16_t* luma, size_t n);
    void (*horizontal)(const SharpenSimd::sLumaKernel& k, const uint16_t* in, uint16_t* out, int32_t width);
    void (*vertical)(const SharpenSimd::sLumaKernel& k, const uint16_t* const* rows, uint16_t* out, int32_t width);
    void (*sharpen)(const int32_t* amounts, const SharpenSimd::sNoiseRamp& ramp, const uint8_t* weights,
                    const uint16_t* luma, const uint16_t* blurred, const uint16_t* kept, uint16_t* out, size_t n);
};

const sSteps kSteps[] = {
    {"AVX2", 256, SharpenSimd::HaveAvx2, SharpenSimd::LuminanceRowAvx2, SharpenSimd::LumaHorizontalAvx2,
     SharpenSimd::LumaVerticalAvx2, SharpenSimd::SharpenRowAvx2},
    {"AVX-512", 512, SharpenSimd::HaveAvx512, SharpenSimd::LuminanceRowAvx512, SharpenSimd::LumaHorizontalAvx512,
     SharpenSimd::LumaVerticalAvx512,
     [](const int32_t* amounts, const SharpenSimd::sNoiseRamp& ramp, const uint8_t*, const uint16_t* luma,
        const uint16_t* blurred, const uint16_t* kept, uint16_t* out, size_t n) {
         SharpenSimd::SharpenRowAvx512(amounts, ramp, luma, blurred, kept, out, n,
                                       reinterpret_cast<uintptr_t>(kept) + (uintptr_t(1) << 46));
     }},
};

// The step sets this processor runs (vector code on).
std::vector<const sSteps*> AvailableSteps()
{
    std::vector<const sSteps*> steps;
    for (const sSteps& s : kSteps)
        if (s.have() && GetSimdEnabled())
            steps.push_back(&s);
    return steps;
}

// Caps the luminance-only vector width for the program while it lives.
class CVectorWidth {
public:
    explicit CVectorWidth(int bits) { SharpenSimd::LimitLuminanceVectorWidth(bits); }
    ~CVectorWidth() { SharpenSimd::LimitLuminanceVectorWidth(512); }
    CVectorWidth(const CVectorWidth&) = delete;
    CVectorWidth& operator=(const CVectorWidth&) = delete;
};

// Samples that reach every clamp: 0, 16383 and values above it, among 14-bit values.
std::vector<uint16_t> Wild(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kind(0, 9), any14(0, 16383), above(16384, 65535);
    std::vector<uint16_t> v(count);
    for (uint16_t& s : v) {
        const int k = kind(rng);
        s = uint16_t(k == 0 ? 0 : k == 1 ? 16383 : k == 2 ? above(rng) : any14(rng));
    }
    return v;
}

// A patch pattern with noise of about the noise limits (details on both sides of the ramp),
// clipped at 0 and 16383.
RgbRows Noisy(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 150);
    RgbRows v(count);
    for (size_t i = 0; i < count; ++i) {
        const float base = (i / 21) % 3 == 0 ? 200.0f : (i / 21) % 3 == 1 ? 8000.0f : 16300.0f;
        v[i] = uint16_t(std::clamp(base + noise(rng), 0.0f, 16383.0f));
    }
    return v;
}

// The sigmas of the four kernel sizes the sharpener builds, and kernels at the ends of the
// exact divisions: a 3-tap kernel of weights 0, 10000, 0 (the smallest sum) and a 9-tap one
// whose sum is above 2^16 (the largest divisor shift).
const struct {
    double sigma;
    int taps;
} kKernels[] = {{1.0, 3}, {1.6, 5}, {2.2, 7}, {3.0, 9}, {0.3, 3}, {6.0, 9}};

// An output row with guard samples after it: masked vector stores past the row would not be
// seen by the address sanitizer, the guard sees them.
class CGuarded {
public:
    static constexpr uint16_t kGuard = 0xA5A5;
    explicit CGuarded(size_t n) : fSize(n), fSamples(n + 96, kGuard) {}
    uint16_t* data() { return fSamples.data(); }
    std::vector<uint16_t> Row() const { return {fSamples.begin(), fSamples.begin() + std::ptrdiff_t(fSize)}; }
    bool GuardIntact() const
    {
        return std::all_of(fSamples.begin() + std::ptrdiff_t(fSize), fSamples.end(),
                           [](uint16_t v) { return v == kGuard; });
    }

private:
    size_t fSize;
    std::vector<uint16_t> fSamples;
};

// Samples of at most 16383 with runs of 0 and of 16383 (the largest sums the passes divide).
std::vector<uint16_t> Extremes(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any14(0, 16383);
    std::vector<uint16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = uint16_t((i / 11) % 4 == 0 ? 16383 : (i / 11) % 4 == 1 ? 0 : any14(rng));
    return v;
}

std::vector<int32_t> Widths()
{
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 40; ++w)
        widths.push_back(w);
    for (int32_t w : {47, 64, 97})
        widths.push_back(w);
    return widths;
}

// Sets debug value 41 (the noise ramp's width in tenths of a quarter of the noise limit)
// while the object is made.
class CRampWidth {
public:
    explicit CRampWidth(int value) : fSaved(gDebugValues[41].load()) { gDebugValues[41] = value; }
    ~CRampWidth() { gDebugValues[41] = fSaved; }
    CRampWidth(const CRampWidth&) = delete;
    CRampWidth& operator=(const CRampWidth&) = delete;

private:
    int fSaved;
};

}  // namespace

TEST(SharpenAndBlurAVX2, ProductGivesThePortableRowsBitForBit)
{
    if (!HaveVectors())
        GTEST_SKIP() << "no AVX2";
    const struct {
        const char* name;
        double sigma;
        int taps;
        int32_t amount, dark14, noise14;
        int rampWidth;  // debug value 41
        bool wild;
    } cases[] = {
        {"3 taps, noisy", 1.0, 3, 150, 640, 128, 0, false},
        {"5 taps, no dark limit, wide ramp", 1.6, 5, 300, 0, 2000, 0, false},
        {"7 taps, wild samples", 2.2, 7, 150, 640, 128, 0, true},
        {"9 taps, largest amount, dark limit at the top", 3.0, 9, 32767, 16383, 0, 0, true},
        {"negative amount", 2.2, 7, -50, 640, 128, 0, false},
        {"amount 1", 1.0, 3, 1, 640, 0, 0, false},
        {"noise limit at the top", 1.0, 3, 300, 640, 16383, 0, true},
        {"ramp width from the debug value", 3.0, 9, 500, 2000, 600, 7, false},
        {"no ramp width: a step", 1.6, 5, 200, 640, 3, 9, false},
        {"a ramp of 512", 2.2, 7, 150, 640, 2048, 0, true},
        {"a ramp wider than 16 bits (the portable output row)", 1.6, 5, 200, 640, 300, 9000, false},
    };
    for (const sSteps* steps : AvailableSteps()) {
        const CVectorWidth limit(steps->bits);
        for (const auto& c : cases) {
            const CRampWidth ramp(c.rampWidth);
            bool sharpened = false;
            for (const int32_t width : Widths()) {
                const int height = 7;
                const size_t samples = size_t(width) * height * 3;
                const RgbRows in = c.wild ? Wild(samples, uint32_t(width)) : Noisy(samples, uint32_t(width));
                CSharpenAndBlur base(width, c.amount, c.dark14, c.noise14, c.sigma);
                CSharpenAndBlurSSE product(width, c.amount, c.dark14, c.noise14, c.sigma);
                ASSERT_EQ(product.GetTaps(), c.taps) << c.name;
                ASSERT_EQ(product.GetLuminanceVectorWidth(), steps->bits) << c.name;
                RgbRows expected(in.size()), got(in.size());
                ASSERT_EQ(sharpentest::SharpenRows(base, in.data(), expected.data(), width, height), height);
                ASSERT_EQ(sharpentest::SharpenRows(product, in.data(), got.data(), width, height), height);
                ASSERT_EQ(got, expected) << steps->name << ", " << c.name << ", width " << width;
                sharpened = sharpened || got != in;
            }
            EXPECT_TRUE(sharpened) << c.name;
        }
    }
}

TEST(SharpenAndBlurAVX2, EachStepOnBuffersOfItsOwnSize)
{
    if (!HaveVectors())
        GTEST_SKIP() << "no AVX2";
    for (const sSteps* steps : AvailableSteps()) {
        for (const auto& kc : kKernels) {
            for (const int32_t width : Widths()) {
                CLumaProbe probe(width, 150, 640, 128, kc.sigma);
                ASSERT_EQ(probe.GetTaps(), kc.taps);
                SharpenSimd::sLumaKernel k;
                ASSERT_TRUE(
                    SharpenSimd::FillLumaKernel(k, probe.GetLumaKernel().data(), kc.taps, probe.GetLumaSum()));
                const size_t n = size_t(width);
                const std::string where = std::string(steps->name) + ", sigma " + std::to_string(kc.sigma) +
                                          ", width " + std::to_string(width);

                // The luminance and the copy of the row.
                const std::vector<uint16_t> rgb = Wild(n * 3, uint32_t(width));
                CGuarded kept(n * 3), luma(n);
                std::vector<uint16_t> expected(n);
                const std::array<uint32_t, 3> weights = CColorManager::LuminanceWeightsPerMille(nullptr);
                steps->luminance(weights.data(), rgb.data(), kept.data(), luma.data(), n);
                CColorManager::WeightedLuminance(nullptr, rgb.data(), expected.data(), n);
                for (uint16_t& y : expected)
                    y = std::min<uint16_t>(y, 16383);
                ASSERT_EQ(luma.Row(), expected) << where;
                ASSERT_EQ(kept.Row(), rgb) << where;
                ASSERT_TRUE(luma.GuardIntact() && kept.GuardIntact()) << where;

                // The horizontal pass of one padded line, random and at the extremes.
                for (const bool extremes : {false, true}) {
                    const size_t padding = n + size_t(kc.taps) - 1;
                    const uint32_t seed = uint32_t(width + 1);
                    const std::vector<uint16_t> padded =
                        extremes ? Extremes(padding, seed) : lgtest::RandomSamples(padding, seed, 0, 16383);
                    std::copy(padded.begin(), padded.end(), probe.Ring(0));
                    probe.BaseHorizontal(0);
                    CGuarded out(n);
                    steps->horizontal(k, padded.data(), out.data(), width);
                    ASSERT_EQ(out.Row(), std::vector<uint16_t>(probe.Horiz(0), probe.Horiz(0) + n))
                        << where << (extremes ? ", extremes" : "");

                    // The vertical pass, oldest line first (the slot after the ring index).
                    std::vector<std::vector<uint16_t>> lines;
                    std::vector<const uint16_t*> rows;
                    for (int t = 0; t < kc.taps; ++t) {
                        const uint32_t seed = uint32_t(100 * width + t);
                        lines.push_back(extremes ? Extremes(n, seed) : lgtest::RandomSamples(n, seed, 0, 16383));
                        std::copy(lines.back().begin(), lines.back().end(), probe.Horiz((1 + t) % kc.taps));
                    }
                    for (const auto& line : lines)
                        rows.push_back(line.data());
                    probe.BaseVertical();
                    steps->vertical(k, rows.data(), out.data(), width);
                    ASSERT_EQ(out.Row(), std::vector<uint16_t>(probe.Out().begin(), probe.Out().begin() + width))
                        << where << (extremes ? ", extremes" : "");
                    ASSERT_TRUE(out.GuardIntact()) << where;
                }
            }
        }
    }
}

TEST(SharpenAndBlurAVX2, OutputRowFollowsTheAmountAndNoiseTables)
{
    if (!HaveVectors())
        GTEST_SKIP() << "no AVX2";
    const struct {
        int32_t amount, dark14, noise14;
        int rampWidth;  // debug value 41
    } cases[] = {{150, 640, 128, 0},   {-50, 640, 128, 0},  {32767, 0, 2000, 0}, {300, 16383, 0, 0},
                 {100, 640, 16383, 0}, {200, 640, 1000, 7}, {200, 640, 3, 9}, {200, 640, 2, 5},
                 // Ramp widths that are powers of two: 128 (the default below 512), 512, 8192, 32768.
                 {150, 640, 300, 0}, {150, 640, 2048, 0}, {150, 640, 32768, 0}, {150, 640, 4096, 320}};
    for (const auto& c : cases) {
        const CRampWidth rampWidth(c.rampWidth);
        for (const int32_t width : Widths()) {
            CLumaProbe probe(width, c.amount, c.dark14, c.noise14, 2.2);
            SharpenSimd::sNoiseRamp ramp;
            ASSERT_TRUE(ramp.Fill(probe.RampStart(), probe.RampWidth()));
            const size_t n = size_t(width);
            // Details from 0 to past the noise limit, either sign, on any level.
            std::mt19937 rng{uint32_t(width)};
            std::uniform_int_distribution<int> level(0, 16383), detail(0, 2 * c.noise14 + 40), sign(0, 1);
            std::vector<uint16_t> luma(n), blurred(n);
            for (size_t x = 0; x < n; ++x) {
                luma[x] = uint16_t(x % 7 == 0 ? 16383 : x % 7 == 1 ? 0 : level(rng));
                const int d = detail(rng) * (sign(rng) != 0 ? 1 : -1);
                blurred[x] = uint16_t(std::clamp(luma[x] + d, 0, 16383));
            }
            const std::vector<uint16_t> kept = Wild(n * 3, uint32_t(width + 5));
            std::vector<uint16_t> expected(n * 3);
            probe.BaseSharpenRow(luma.data(), blurred.data(), kept.data(), expected.data(), n);
            for (const sSteps* steps : AvailableSteps()) {
                CGuarded out(n * 3);
                steps->sharpen(probe.GetAmountTable().data(), ramp, probe.GetNoiseTable().data(), luma.data(),
                               blurred.data(), kept.data(), out.data(), n);
                ASSERT_EQ(out.Row(), expected) << steps->name << ", amount " << c.amount << ", noise limit "
                                               << c.noise14 << ", debug 41 " << c.rampWidth << ", width " << width;
                ASSERT_TRUE(out.GuardIntact()) << steps->name << ", width " << width;
            }
        }
    }
}

// With a noise limit of 0 every weight is 255, so the change is (Y0 - Yb) x amount / 100:
// amounts of +-100 make every quotient exact and amounts of +-99, +-101 and the 16-bit
// extremes put them just beside an integer, where a division rounded the wrong way shows.
TEST(SharpenAndBlurAVX2, QuotientsBesideAndOnIntegers)
{
    if (!HaveVectors())
        GTEST_SKIP() << "no AVX2";
    const int32_t width = 16 * 64 + 5;
    CLumaProbe probe(width, 100, 640, 0, 2.2);
    const int32_t amounts[] = {100, -100, 99, -99, 101, -101, 1, -1, 32767, -32768, 255, -255};
    const size_t n = size_t(width);
    std::vector<uint16_t> luma(n), blurred(n);
    std::mt19937 rng{5};
    std::uniform_int_distribution<int> detail(-16383, 16383);
    for (size_t x = 0; x < n; ++x) {
        luma[x] = uint16_t(1000 + x % std::size(amounts));
        probe.Amounts()[luma[x]] = amounts[x % std::size(amounts)];
        // Small details one by one, then any.
        const int d = x < 800 ? int(x / 2) * (x % 2 != 0 ? 1 : -1) : detail(rng);
        blurred[x] = uint16_t(std::clamp(int(luma[x]) - d, 0, 16383));
    }
    const std::vector<uint16_t> kept = Wild(n * 3, 9);
    SharpenSimd::sNoiseRamp ramp;
    ASSERT_TRUE(ramp.Fill(probe.RampStart(), probe.RampWidth()));
    std::vector<uint16_t> expected(n * 3);
    probe.BaseSharpenRow(luma.data(), blurred.data(), kept.data(), expected.data(), n);
    for (const sSteps* steps : AvailableSteps()) {
        std::vector<uint16_t> out(n * 3);
        steps->sharpen(probe.GetAmountTable().data(), ramp, probe.GetNoiseTable().data(), luma.data(), blurred.data(),
                       kept.data(), out.data(), n);
        for (size_t i = 0; i < n * 3; ++i)
            ASSERT_EQ(out[i], expected[i]) << steps->name << ", pixel " << i / 3 << ", amount "
                                           << amounts[(i / 3) % std::size(amounts)] << ", detail "
                                           << int(luma[i / 3]) - int(blurred[i / 3]);
    }
}

TEST(SharpenAndBlurAVX2, NoiseRampGivesTheTable)
{
    const struct {
        int32_t noise14;
        int rampWidth;  // debug value 41
    } cases[] = {{0, 0}, {128, 0}, {511, 0}, {512, 0}, {2000, 0}, {16383, 0}, {40000, 0},
                 {1000, 7}, {1000, 1}, {3, 9}, {2000, 40}, {2048, 0}, {32768, 0}, {4096, 320}};
    for (const auto& c : cases) {
        const CRampWidth rampWidth(c.rampWidth);
        CLumaProbe probe(16, 100, 640, c.noise14, 2.2);
        SharpenSimd::sNoiseRamp ramp;
        ASSERT_TRUE(ramp.Fill(probe.RampStart(), probe.RampWidth())) << c.noise14;
        // The ramp the vector output row computes, at every detail size.
        const auto& table = probe.GetNoiseTable();
        for (int d = 0; d < CSharpenAndBlur::kLevels; ++d) {
            const int32_t step = std::clamp(d - ramp.start, 0, ramp.width);
            ASSERT_EQ(uint32_t(255 * step) / uint32_t(ramp.width), table[size_t(d)])
                << "noise limit " << c.noise14 << ", debug 41 " << c.rampWidth << ", detail " << d;
        }
    }
    SharpenSimd::sNoiseRamp ramp;
    EXPECT_FALSE(ramp.Fill(0, 65536)) << "wider than 16 bits: the portable output row";
}

TEST(SharpenAndBlurAVX2, PositionRecordAndLocalAmountsAsThePortableClass)
{
    const int32_t width = 37, height = 6;
    CImageCorrection correction;
    correction.ApplyUSM = true;
    correction.SetUSMAmount(120);
    correction.SetUSMRadius(15);
    correction.SetUSMNoiseLimit(2);
    const RgbRows in = Noisy(size_t(width) * height * 3, 11);
    std::vector<float> local(static_cast<size_t>(width));
    for (size_t x = 0; x < local.size(); ++x)
        local[x] = float(int(x % 9) * 40 - 100);
    sSharpenPosition position;
    position.HalfExtentX = 20;
    position.OriginX = -18;
    position.CornerGain = 150;
    CImageCorrection placed(correction);
    placed.SetSharpenGeometry(&position);
    for (CImageCorrection* c : {&correction, &placed}) {
        for (const bool withLocal : {false, true}) {
            CSharpenAndBlur base(width, c, nullptr, 1.0);
            CSharpenAndBlurSSE product(width, c, nullptr, 1.0);
            ASSERT_EQ(product.GetChannels(), 1);
            const std::span<const float> amounts = withLocal ? std::span<const float>(local) : std::span<const float>();
            const size_t row = size_t(width) * 3;
            for (int y = 0; y < height; ++y) {
                RgbRows a(row), b(row);
                const std::span<const uint16_t> line(in.data() + size_t(y) * row, row);
                ASSERT_EQ(base.ProcessLine(line, a, amounts), product.ProcessLine(line, b, amounts));
                ASSERT_EQ(b, a) << (c == &placed ? "position record" : "table amounts") << ", local "
                                << withLocal << ", row " << y;
            }
        }
    }
}

TEST(SharpenAndBlurAVX2, SwitchesKeepThePortableSteps)
{
    const int32_t width = 29, height = 6;
    const RgbRows in = Wild(size_t(width) * height * 3, 4);
    CSharpenAndBlur base(width, 150, 640, 128, 2.2);
    RgbRows expected(in.size());
    ASSERT_EQ(sharpentest::SharpenRows(base, in.data(), expected.data(), width, height), height);
    auto productRows = [&](bool vectors) {
        CSharpenAndBlurSSE product(width, 150, 640, 128, 2.2);
        EXPECT_EQ(product.UsesLuminanceVectors(), vectors);
        RgbRows out(in.size());
        EXPECT_EQ(sharpentest::SharpenRows(product, in.data(), out.data(), width, height), height);
        return out;
    };
    EXPECT_EQ(productRows(HaveVectors()), expected);
    {
        const lgtest::ScopedKeys plain{{"nosimd", 1}};
        EXPECT_EQ(productRows(false), expected) << "nosimd";
    }
    {
        const CVectorWidth none(0);
        EXPECT_EQ(productRows(false), expected) << "vector width 0";
    }
    if (SharpenSimd::HaveAvx512() && GetSimdEnabled()) {
        const CVectorWidth narrower(256);
        EXPECT_EQ(SharpenSimd::LuminanceVectorWidth(), 256) << "a limit below the processor's";
        EXPECT_EQ(CSharpenAndBlurSSE(width, 150, 640, 128, 2.2).GetLuminanceVectorWidth(), 256);
    }
    const bool was = GetSimdEnabled();
    SetSimdEnabled(false);
    EXPECT_EQ(productRows(false), expected) << "vector code off";
    SetSimdEnabled(was);
    // The chroma mode is not this mode's: its passes are the rounding SSE4.1 ones.
    CImageCorrection chroma;
    chroma.ApplyUSM = true;
    chroma.SetUSMAmount(100);
    chroma.ColorNoiseRadius = 15;
    const int saved = gDebugValues[36].load();
    gDebugValues[36] = 0;
    CSharpenAndBlurSSE colour(width, &chroma, nullptr, 1.0);
    gDebugValues[36] = saved;
    EXPECT_EQ(colour.GetChannels(), 3);
    EXPECT_FALSE(colour.UsesLuminanceVectors());
}
