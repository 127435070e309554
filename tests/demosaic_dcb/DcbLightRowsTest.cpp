// The light passes' vector rows (map proposals, green corrections, own-colour limit, the post
// passes' sums and chains, the conversion from luminance / chroma) against the plain code: the work image, the trace map and the
// logged counts of both, over a table of crop sizes (rows shorter than a vector, every length
// of the masked last vector, rows of more than one block) and of images (random samples and
// codes, equal greens that make the proposals tie, samples at the ends of the range, codes
// other than 0 and 1).

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct sImage {
    const char* name;
    // A sample (q 0..2) or code (q 3) from the generator.
    std::function<uint16_t(std::mt19937&, int q)> value;
};

const std::vector<sImage>& Images()
{
    static const std::vector<sImage> images = {
        {"random", [](std::mt19937& rng, int q) { return uint16_t(q == 3 ? rng() & 1 : rng() & 0xFFFF); }},
        // Greens mostly equal: the proposals' sums tie, their minima and maxima
        // as well.
        {"ties",
         [](std::mt19937& rng, int q) {
             if (q == 3)
                 return uint16_t(rng() & 1);
             return uint16_t(q == 1 && rng() % 8 != 0 ? 1000 : 990 + rng() % 21);
         }},
        {"extremes",
         [](std::mt19937& rng, int q) {
             static constexpr uint16_t kEnds[4] = {0, 1, 65534, 65535};
             return q == 3 ? uint16_t(rng() & 1) : kEnds[rng() % 4];
         }},
        // Near the ends of the range: the post passes' sums of eight samples lie about the
        // bounds of their clamps.
        {"bright", [](std::mt19937& rng, int q) { return uint16_t(q == 3 ? rng() & 1 : 65535 - rng() % 3); }},
        {"dark", [](std::mt19937& rng, int q) { return uint16_t(q == 3 ? rng() & 1 : rng() % 3); }},
        // White with a few greens one above their neighbours': the post pass's red and blue
        // sums are 7 x 65535 + 8 at such a pixel, one past the largest with which no clamp can
        // act, 7 x 65535 + 7 (at the largest) beside another one, 7 x 65535 elsewhere.
        {"white spikes",
         [](std::mt19937& rng, int q) {
             if (q == 3)
                 return uint16_t(rng() & 1);
             return uint16_t(q != 1 ? 65535 : 30000 + (rng() % 40 == 0 ? 1 : 0));
         }},
        // Codes the passes never write themselves: they still count as differing,
        // and vote.
        {"codes",
         [](std::mt19937& rng, int q) {
             static constexpr uint16_t kCodes[4] = {0, 1, 2, 65535};
             return q == 3 ? kCodes[rng() % 4] : uint16_t(rng() & 0xFFFF);
         }},
        // A smooth ramp with a little noise, on which neighbours mostly agree.
        {"ramp", [](std::mt19937& rng, int q) { return uint16_t(q == 3 ? rng() % 5 == 0 : 20000 + rng() % 64); }},
    };
    return images;
}

struct sPass {
    const char* name;
    std::function<void(CDcbInterpolation&)> run;
    // Also run with the vector code turned off by "nosimd" (beside capped to 0).
    bool withoutSimd = false;
};

const std::vector<sPass>& Passes()
{
    static const std::vector<sPass> passes = [] {
        std::vector<sPass> p = {
            {"DoMapOrg", [](CDcbInterpolation& d) { d.DoMapOrg(0); }},
            {"FbddCorrection", [](CDcbInterpolation& d) { d.FbddCorrection(); }},
            {"DoPp", [](CDcbInterpolation& d) { d.DoPp(); }, true},
            {"DoPpInterpolOnly", [](CDcbInterpolation& d) { d.DoPpInterpolOnly(); }, true},
            // The conversion back from a plane of the image's own L, C, H, pushed about so that
            // results fall below 0, above 65535, on halves and on values that are not numbers.
            {"LchToRgb",
             [](CDcbInterpolation& d) {
                 std::vector<double> plane(d.PixelCount() * 3);
                 d.RgbToLch(plane.data());
                 static constexpr double kShifts[] = {0, 0.5, -0.25, -70000, 70000, 1e-300, 3.0000000001, 0};
                 for (size_t i = 0; i < plane.size(); ++i)
                     plane[i] += kShifts[(i * 5 + i / 7) % 8];
                 for (size_t i = 13; i < plane.size(); i += 29)
                     plane[i] = std::nan("");
                 d.LchToRgb(plane.data());
             }},
        };
        for (const int decide : {8, 3}) {
            for (const bool fix : {false, true}) {
                p.push_back({"DoMap", [decide, fix](CDcbInterpolation& d) {
                                 d.fDecide = decide;
                                 d.DoMap(2, fix, 62);
                             }});
            }
        }
        for (const int weight : {0, 1, 2}) {
            for (const int first : {0, 2, 3}) {
                for (const int trace : {0, 2, 3}) {
                    p.push_back({"DoCorrection", [weight, first, trace](CDcbInterpolation& d) {
                                     d.fCorrectionWeight = weight;
                                     d.DoCorrection(first, trace);
                                 }});
                }
            }
            for (const int trace : {1, -1}) {
                p.push_back({"DoContrastCorrection", [weight, trace](CDcbInterpolation& d) {
                                 d.fCorrectionWeight = weight;
                                 d.DoContrastCorrection(trace);
                             }});
            }
        }
        return p;
    }();
    return passes;
}

struct sOutcome {
    std::vector<uint16_t> image;
    std::vector<uint8_t> trace;
    std::string log;
};

// width: the cap on the vector code; -1: 512 with "nosimd" set.
sOutcome RunPass(int width, int32_t w, int32_t h, const sImage& image, const sPass& pass, bool trace, unsigned seed)
{
    Dcb::LimitCandidateVectorWidth(width < 0 ? 512 : width);
    std::vector<std::pair<std::string, double>> keys;
    if (width < 0)
        keys.push_back({"nosimd", 1});
    dcbtest::CScopedKeys scoped(keys);
    auto d = dcbtest::MakeDcb(w, h);
    std::mt19937 rng(seed);
    for (uint64_t p = 0; p < d->PixelCount(); ++p) {
        for (int q = 0; q < 4; ++q)
            d->fImageDir[p * 4 + q] = image.value(rng, q);
        for (int q = 0; q < 3; ++q) {
            d->fImHor[p * 3 + q] = float(rng() & 0xFFFF);
            d->fImVer[p * 3 + q] = float(rng() & 0xFFFF);
        }
    }
    if (trace) {
        d->fTrace = CDcbInterpolation::AllocateBuffer<uint8_t>(d->PixelCount(), 3, "test trace");
        for (uint64_t i = 0; i < d->PixelCount() * 3; ++i)
            d->fTrace[i] = uint8_t(rng());
    }
    d->fLogLevel = 10;
    gDebugManager->ClearLogLines();
    pass.run(*d);
    sOutcome out{dcbtest::ImageCopy(*d), {}, lgtest::LogText()};
    if (trace)
        out.trace.assign(d->fTrace.get(), d->fTrace.get() + d->PixelCount() * 3);
    Dcb::LimitCandidateVectorWidth(512);
    return out;
}

}  // namespace

TEST(DcbLightRows, VectorRowsGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    struct {
        int32_t w, h;
    } const sizes[] = {{3, 3},   {3, 9},   {4, 5},   {5, 5},    {6, 9},   {7, 8},    {9, 9},   {10, 12},
                       {11, 11}, {12, 7},  {13, 10},  {16, 9},  {17, 10},  {18, 11}, {23, 9},
                       {37, 12}, {261, 9}, {262, 10}, {263, 9}, {266, 10}, {520, 9}, {523, 10}};
    int logged = 0;
    for (const auto& size : sizes) {
        for (const sImage& image : Images()) {
            for (const sPass& pass : Passes()) {
                for (const bool trace : {false, true}) {
                    const unsigned seed = unsigned(size.w * 131 + size.h);
                    const sOutcome plain = RunPass(0, size.w, size.h, image, pass, trace, seed);
                    const sOutcome vector = RunPass(512, size.w, size.h, image, pass, trace, seed);
                    const std::string where = std::string(pass.name) + " on " + image.name + " " +
                                              std::to_string(size.w) + "x" + std::to_string(size.h) +
                                              (trace ? " with trace" : "");
                    EXPECT_TRUE(plain.image == vector.image) << where;
                    EXPECT_TRUE(plain.trace == vector.trace) << where;
                    EXPECT_EQ(plain.log, vector.log) << where;
                    if (pass.withoutSimd) {
                        const sOutcome off = RunPass(-1, size.w, size.h, image, pass, trace, seed);
                        EXPECT_TRUE(plain.image == off.image) << where << " with nosimd";
                        EXPECT_EQ(plain.log, off.log) << where << " with nosimd";
                    }
                    logged += plain.log.empty() ? 0 : 1;
                }
            }
        }
    }
    // The counts and vote ranges are compared through the log: it must have been
    // written.
    EXPECT_GT(logged, 0);
}
