// The vector line passes: against a scalar model of their formula and within 0..+1 of the
// base class's truncating passes, for the kernels of 3, 5, 7 and 9 taps the sharpener builds,
// on every width from 1 to 40 with buffers of exactly the padded line's size (so that the
// address sanitizer sees any read past it); and the luminance-only mode keeps the base's
// passes.
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"

#include "core/foundation/DebugManager.h"
#include "core/records/ImageCorrection.h"
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"
#include "image/ImageTestSupport.h"
#include "SharpenSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// Exposes the passes and rows of the sharpener.
class CProbe : public CSharpenAndBlurSSE {
public:
    using CSharpenAndBlurSSE::CSharpenAndBlurSSE;
    // Dispatches virtually and so reaches the vector override; it reads the padded line in
    // Ring(slot) and leaves the blurred one in Horiz(slot).
    void Horizontal(int slot) { HorizontalPass(slot); }
    // The qualified name bypasses virtual dispatch, so the base's pass runs on the same object,
    // with the same kernels and buffers. It overwrites the same Horiz(slot), so a caller must copy
    // one result before asking for the other.
    void BaseHorizontal(int slot) { CSharpenAndBlur::HorizontalPass(slot); }
    void Vertical() { VerticalPass(); }
    void BaseVertical() { CSharpenAndBlur::VerticalPass(); }
    uint16_t* Ring(int slot) { return RingRow(slot); }
    uint16_t* Horiz(int slot) { return HorizRow(slot); }
    // A reference to the live row: the next vertical pass changes what it shows.
    const std::vector<uint16_t>& Out() const { return OutRow; }
};

// A sharpener in its chroma mode, with a colour blur of chromaTenths / 10 pixels.
std::unique_ptr<CProbe> ChromaProbe(int32_t width, int32_t chromaTenths)
{
    CImageCorrection correction;
    correction.ApplyUSM = true;
    correction.SetUSMAmount(100);
    // In tenths of a pixel, so 0.5.
    correction.SetUSMRadius(5);
    correction.ColorNoiseRadius = chromaTenths;
    // The colour blur is enabled only while debug value 36 is 0, and the constructor is what reads
    // it. The value is global, so it is put back right after construction to leave other tests
    // their setting.
    const int saved = gDebugValues[36].load();
    gDebugValues[36] = 0;
    // The scale must stay above 0.8, or the sharpener drops the colour blur and with it the
    // three-channel mode.
    auto probe = std::make_unique<CProbe>(width, &correction, nullptr, 1.0);
    gDebugValues[36] = saved;
    return probe;
}

// The vector formula written out: float(sum) x (1 / S) in single precision, ties to even.
uint16_t Model(uint32_t sum, uint32_t divisor)
{
    // Multiplying by the rounded reciprocal is not the same as dividing, so the model has to keep
    // both single-precision steps. nearbyint follows the current rounding mode, by default nearest
    // with ties to even: 7 over 2 gives 3.5 and so 4, where truncation gives 3, while 5 over 2
    // gives 2.5 and so 2.
    return uint16_t(std::nearbyint(float(sum) * (1.0f / float(divisor))));
}

// Each colour blur beside the kernel length it must lead to; the first test asserts the pairing,
// so a change in how kernels are sized shows there first.
const struct {
    int32_t chromaTenths;
    int taps;
} kKernels[] = {{10, 3}, {15, 5}, {20, 7}, {30, 9}};

}  // namespace

// Calls the SSE4.1 functions directly with the test's own buffers; the sharpener only supplies the
// kernels.
TEST(SharpenAndBlurSSE, PassesFollowTheirFormulaOnEveryWidth)
{
    if (!CSharpenAndBlurSSE::HasVectorPasses())
        GTEST_SKIP() << "no SSE4.1";
    for (const auto& kc : kKernels) {
        // The probe's width of 8 plays no part below, since each pass is given its own width.
        const std::unique_ptr<CProbe> probe = ChromaProbe(8, kc.chromaTenths);
        ASSERT_TRUE(probe->UsesVectorPasses());
        ASSERT_EQ(probe->GetTaps(), kc.taps);
        const auto luma = probe->GetLumaKernel(), chroma = probe->GetChromaKernel();
        SharpenSimd::sLaneKernels k;
        SharpenSimd::FillLaneKernels(k, luma.data(), chroma.data(), kc.taps, probe->GetLumaSum(),
                                     probe->GetChromaSum());
        // Indexed by sample number modulo 3: channel 0 is luminance with its own kernel and sum,
        // channels 1 and 2 share the chroma ones.
        const uint32_t sums[3] = {probe->GetLumaSum(), probe->GetChromaSum(), probe->GetChromaSum()};
        auto weight = [&](size_t c, int t) { return c == 0 ? luma[size_t(t)] : chroma[size_t(t)]; };
        for (int32_t width = 1; width <= 40; ++width) {
            const size_t samples = size_t(width) * 3;
            // Exactly the padded line: no slack for a read past it.
            const std::vector<uint16_t> in =
                lgtest::RandomSamples(size_t(width + kc.taps - 1) * 3, uint32_t(width), 0, 16383);
            std::vector<uint16_t> out(samples);
            SharpenSimd::HorizontalPassSse41(k, in.data(), out.data(), width);
            // Output sample i starts its taps at in[i], because the padding puts the kernel's left
            // half before the first pixel. Each tap is one pixel, or 3 samples, further on: at
            // width 1 with 3 taps, sample 2 reads 2, 5 and 8, the last of the 9 samples.
            for (size_t i = 0; i < samples; ++i) {
                uint32_t sum = 0;
                for (int t = 0; t < kc.taps; ++t)
                    sum += uint32_t(in[i + 3 * size_t(t)]) * weight(i % 3, t);
                ASSERT_EQ(out[i], Model(sum, sums[i % 3])) << kc.taps << " taps, width " << width << ", sample " << i;
                // Rounding to nearest can exceed the truncated quotient by one at most and must
                // not fall below it, even after the reciprocal's own rounding.
                ASSERT_LE(sum / sums[i % 3], out[i]);
                ASSERT_LE(out[i], sum / sums[i % 3] + 1);
            }

            std::vector<std::vector<uint16_t>> lines;
            std::vector<const uint16_t*> rows;
            for (int t = 0; t < kc.taps; ++t)
                lines.push_back(lgtest::RandomSamples(samples, uint32_t(100 * width + t), 0, 16383));
            for (const auto& line : lines)
                rows.push_back(line.data());
            SharpenSimd::VerticalPassSse41(k, rows.data(), out.data(), width);
            // The vertical pass rounds only in whole blocks of 8 pixels, or 24 samples, and
            // truncates in the rest. At width 13 samples 0 to 23 are rounded and 24 to 38
            // truncated. The horizontal pass has no such split, which is why the model covers its
            // whole row above.
            const size_t vectorPart = size_t(width / 8) * 24;
            for (size_t i = 0; i < samples; ++i) {
                uint32_t sum = 0;
                for (int t = 0; t < kc.taps; ++t)
                    sum += uint32_t(lines[size_t(t)][i]) * weight(i % 3, t);
                const uint16_t expected = i < vectorPart ? Model(sum, sums[i % 3]) : uint16_t(sum / sums[i % 3]);
                ASSERT_EQ(out[i], expected) << kc.taps << " taps, width " << width << ", sample " << i;
            }
        }
    }
}

// Through the sharpener's own slots: the vector passes lie within 0..+1 of the base's.
TEST(SharpenAndBlurSSE, SlotsStayWithinOneOfTheBasePasses)
{
    if (!CSharpenAndBlurSSE::HasVectorPasses())
        GTEST_SKIP() << "no SSE4.1";
    // Four blocks of 8 pixels and 5 left over, so the vertical pass goes through both its vector
    // part and its remainder.
    const int32_t width = 37;
    for (const auto& kc : kKernels) {
        const std::unique_ptr<CProbe> probe = ChromaProbe(width, kc.chromaTenths);
        const int taps = probe->GetTaps();
        const size_t padded = size_t(width + taps - 1) * 3, samples = size_t(width) * 3;
        for (int slot = 0; slot < taps; ++slot) {
            const std::vector<uint16_t> line = lgtest::RandomSamples(padded, uint32_t(slot + 7), 0, 16383);
            std::copy(line.begin(), line.end(), probe->Ring(slot));
            probe->BaseHorizontal(slot);
            // A copy, because the vector pass writes its result over the same row.
            const std::vector<uint16_t> base(probe->Horiz(slot), probe->Horiz(slot) + samples);
            probe->Horizontal(slot);
            for (size_t i = 0; i < samples; ++i) {
                ASSERT_GE(probe->Horiz(slot)[i], base[i]) << kc.taps << " taps, slot " << slot << ", sample " << i;
                ASSERT_LE(probe->Horiz(slot)[i], base[i] + 1) << kc.taps << " taps, slot " << slot;
            }
        }
        // Both vertical passes read the rows the vector horizontal pass left in all the slots, so
        // any difference between them comes from the vertical step alone.
        probe->BaseVertical();
        const std::vector<uint16_t> base = probe->Out();
        probe->Vertical();
        int higher = 0;
        for (size_t i = 0; i < samples; ++i) {
            ASSERT_GE(probe->Out()[i], base[i]) << kc.taps << " taps, sample " << i;
            ASSERT_LE(probe->Out()[i], base[i] + 1) << kc.taps << " taps, sample " << i;
            // Counts the samples rounded up. Were the vector pass silently replaced by the base's,
            // the bounds above would still hold, and only this count, staying 0, would tell.
            higher += probe->Out()[i] != base[i];
            if (i >= size_t(width / 8) * 24) {
                ASSERT_EQ(probe->Out()[i], base[i]) << "the remainder divides as the base does";
            }
        }
        EXPECT_GT(higher, 0) << kc.taps << " taps: rounding shows somewhere";
    }
}

// The wider passes, each beside the processor check it needs.
const struct {
    const char* name;
    // The unit that LimitLuminanceVectorWidth takes and GetChromaVectorWidth reports.
    int bits;
    // Must be asked before either pass is called: without the instructions the call would crash
    // the test, not fail it.
    bool (*have)();
    void (*horizontal)(const SharpenSimd::sLaneKernels&, const uint16_t*, uint16_t*, int32_t);
    void (*vertical)(const SharpenSimd::sLaneKernels&, const uint16_t* const*, uint16_t*, int32_t);
} kWidePasses[] = {
    {"AVX-512", 512, SharpenSimd::HaveAvx512, SharpenSimd::HorizontalPassAvx512, SharpenSimd::VerticalPassAvx512},
    {"AVX2", 256, SharpenSimd::HaveAvx2, SharpenSimd::HorizontalPassAvx2, SharpenSimd::VerticalPassAvx2},
};

// The AVX-512 and AVX2 passes against the SSE4.1 ones bit for bit: the sharpener's kernels
// and lopsided ones of 1 to 9 taps with weights up to 65535, whose sums wrap past 2^32 on full
// 16-bit samples (where the conversions and the saturating packs must agree too); widths
// around the blocks of 32, 16 and 8 pixels, buffers of exactly the padded line's size.
TEST(SharpenAndBlurSSE, WidePassesEqualTheSse41Passes)
{
    if (!CSharpenAndBlurSSE::HasVectorPasses())
        GTEST_SKIP() << "no SSE4.1";
    struct sKernel {
        std::vector<uint32_t> luma, chroma;
        uint32_t lumaSum, chromaSum;
    };
    std::vector<sKernel> kernels;
    for (const auto& kc : kKernels) {
        const std::unique_ptr<CProbe> probe = ChromaProbe(8, kc.chromaTenths);
        const auto luma = probe->GetLumaKernel(), chroma = probe->GetChromaKernel();
        // Copied into vectors, so that the kernels outlive the probe, which goes at the end of
        // each iteration.
        kernels.push_back({{luma.begin(), luma.end()},
                           {chroma.begin(), chroma.end()},
                           probe->GetLumaSum(),
                           probe->GetChromaSum()});
    }
    // A fixed seed, so a failing kernel comes back on the next run.
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> weight(0, 65535);
    for (int taps = 1; taps <= 9; ++taps) {
        sKernel k{{}, {}, 0, 0};
        for (int t = 0; t < taps; ++t) {
            // The largest weight that fits 16 bits. Times a sample of 65535 it gives 4294836225,
            // only 131071 short of 2^32, so a second tap of weight 3 on a full sample already
            // wraps the sum.
            k.luma.push_back(t == 0 ? 65535 : weight(rng));
            k.chroma.push_back(weight(rng));
        }
        // Deliberately not the sum of the weights. A divisor of at most 3000 lets quotients pass
        // 65535, which brings the saturating packs into play: 4294836225 / 3000 is about 1431612.
        k.lumaSum = 1 + weight(rng) % 3000;
        // Past 16 bits itself, and large enough that even the highest 32-bit sum gives about
        // 61356, so the chroma samples test the conversion of large sums without saturating.
        k.chromaSum = 70001;
        kernels.push_back(k);
    }
    for (const auto& wide : kWidePasses) {
        // Goes on to the next entry instead of skipping the test, so a processor with AVX2 alone
        // still has that one compared.
        if (!wide.have())
            continue;
        for (const sKernel& kernel : kernels) {
            const int taps = int(kernel.luma.size());
            SharpenSimd::sLaneKernels k;
            SharpenSimd::FillLaneKernels(k, kernel.luma.data(), kernel.chroma.data(), taps, kernel.lumaSum,
                                         kernel.chromaSum);
            // The wide passes are for kernels with this flag set; every weight here is at most
            // 65535, so it must be.
            ASSERT_TRUE(k.blockWeights);
            // 16383 is the top of the 14-bit range, 65535 that of the type. Widths such as 63 = 32
            // + 16 + 8 + 7 take in each block size and a remainder in one row.
            for (const uint16_t high : {uint16_t(16383), uint16_t(65535)})
                for (int32_t width : {1, 7, 8, 15, 16, 17, 24, 31, 32, 33, 39, 40, 47, 48, 63, 64, 95, 101, 130}) {
                    const size_t samples = size_t(width) * 3;
                    const std::vector<uint16_t> in =
                        lgtest::RandomSamples(size_t(width + taps - 1) * 3, uint32_t(width + taps), 0, high);
                    std::vector<uint16_t> got(samples), expected(samples);
                    wide.horizontal(k, in.data(), got.data(), width);
                    SharpenSimd::HorizontalPassSse41(k, in.data(), expected.data(), width);
                    ASSERT_EQ(got, expected) << wide.name << ", " << taps << " taps, width " << width
                                             << ", samples up to " << high;

                    std::vector<std::vector<uint16_t>> lines;
                    std::vector<const uint16_t*> rows;
                    for (int t = 0; t < taps; ++t)
                        lines.push_back(lgtest::RandomSamples(samples, uint32_t(1000 * width + t), 0, high));
                    for (const auto& line : lines)
                        rows.push_back(line.data());
                    wide.vertical(k, rows.data(), got.data(), width);
                    SharpenSimd::VerticalPassSse41(k, rows.data(), expected.data(), width);
                    ASSERT_EQ(got, expected) << wide.name << ", " << taps << " taps, width " << width
                                             << ", samples up to " << high;
                }
        }
    }
    // A weight past 16 bits leaves the kernel to the SSE4.1 passes.
    const uint32_t big[3] = {1, 65536, 1};
    SharpenSimd::sLaneKernels k;
    // One weight of 65536, the first value that needs 17 bits, is enough to clear the flag; 65538
    // is the kernel's true sum.
    SharpenSimd::FillLaneKernels(k, big, big, 3, 65538, 65538);
    EXPECT_FALSE(k.blockWeights);
}

// The sharpener picks the widest passes it may and gives the rows the SSE4.1 passes give,
// over a whole image.
TEST(SharpenAndBlurSSE, WidePassesKeepTheSharpenersRows)
{
    if (!CSharpenAndBlurSSE::HasVectorPasses())
        GTEST_SKIP() << "no SSE4.1";
    // 101 pixels are three blocks of 32 and 5 over, and 12 rows are more than the longest kernel's
    // 9 taps.
    const int width = 101, height = 12;
    const std::vector<uint16_t> in = lgtest::RandomSamples(size_t(width) * height * 3, 5, 0, 16383);
    for (const auto& kc : kKernels) {
        // The limit is read when the sharpener is built and kept by it, so it is set just around
        // the construction. Limit 0 still leaves the 128-bit SSE4.1 passes.
        SharpenSimd::LimitLuminanceVectorWidth(0);
        const std::unique_ptr<CProbe> narrow = ChromaProbe(width, kc.chromaTenths);
        // Restored before the first ASSERT, which would return from the test and leave the global
        // limit at 0 for those that follow.
        SharpenSimd::LimitLuminanceVectorWidth(512);
        ASSERT_EQ(narrow->GetChromaVectorWidth(), 128);
        std::vector<uint16_t> expected(in.size());
        ASSERT_EQ(sharpentest::SharpenRows(*narrow, in.data(), expected.data(), width, height), height);
        for (const auto& wide : kWidePasses) {
            SharpenSimd::LimitLuminanceVectorWidth(wide.bits);
            const std::unique_ptr<CProbe> probe = ChromaProbe(width, kc.chromaTenths);
            SharpenSimd::LimitLuminanceVectorWidth(512);
            // Only the choice of width depends on the processor. Where the wide passes cannot run,
            // the sharpener must fall back by itself, and its rows are still compared below.
            if (wide.have() && VectorCodeAllowed()) {
                EXPECT_EQ(probe->GetChromaVectorWidth(), wide.bits) << wide.name;
            }
            std::vector<uint16_t> got(in.size());
            ASSERT_EQ(sharpentest::SharpenRows(*probe, in.data(), got.data(), width, height), height);
            EXPECT_EQ(got, expected) << wide.name << ", " << kc.taps << " taps";
        }
    }
}

// Needs no SSE4.1 check, since this mode must use the base passes on any processor.
TEST(SharpenAndBlurSSE, LuminanceOnlyModeKeepsTheBasePasses)
{
    CSharpenAndBlurSSE s(32, 100, 0, 10, 1.5, 1.0);
    EXPECT_EQ(s.GetChannels(), 1);
    EXPECT_FALSE(s.UsesVectorPasses());
    CSharpenAndBlur base(32, 100, 0, 10, 1.5, 1.0);
    const std::vector<uint16_t> in = lgtest::RandomSamples(32 * 12 * 3, 3, 0, 16383);
    std::vector<uint16_t> a(32 * 3), b(32 * 3);
    for (int y = 0; y < 12; ++y) {
        const std::span<const uint16_t> row(in.data() + size_t(y) * 96, 96);
        // The first calls only fill the kernel's window and return false for both sharpeners; a
        // and b are then still untouched and equal, so the comparison below holds for those rows
        // too.
        EXPECT_EQ(s.ProcessLine(row, a), base.ProcessLine(row, b));
        EXPECT_EQ(a, b) << "row " << y;
    }
}
