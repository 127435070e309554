// The heavier green passes' vector rows (the refinement's ratio greens in every vote form and
// overshoot rule, the noise-reducing pre-pass's one-sided estimates) against the plain code:
// the work image, the trace map and the logged counts of both, over a table of crop sizes
// (rows of one site up to several vectors, every length of the masked last vector on rows of
// both colours) and of images (random, flat, almost flat, blocks and bumps on which a rounding
// step decides the result, the ends of the range, near white, near black, ramps, codes other
// than 0 and 1).

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Named: the test files are built together, beside the light rows' own tables.
namespace sitegreenrows {

using dcbtest::RandomCode;
using dcbtest::sRowImage;

const std::vector<sRowImage>& Images()
{
    static const std::vector<sRowImage> images = [] {
        std::vector<sRowImage> kinds = dcbtest::CommonRowImages();
        const sRowImage own[] = {
            // Blocks of equal greens G and equal site colours X, the other colours of green
            // pixels lower: every ratio of the refinement is G / X rounded, its green G or a
            // rounding step below (and then G - 1), which the overshoot limit keeps, since
            // both colours peak at the site.
            {"ratio blocks",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return RandomCode(rng);
                 const uint32_t block = uint32_t(r / 8) * 7919u + uint32_t(c / 8) * 104729u + 12345u;
                 const uint32_t mixed = block * 2654435761u;
                 const uint16_t green = uint16_t(2 + mixed % 65000), colour = uint16_t(2 + (mixed >> 13) % 65000);
                 const bool site = ((r ^ c) & 1) == 0;
                 return q == 1 ? green : site ? colour : uint16_t(colour / 2);
             }},
            // Equal greens but a few green pixels raised by up to 23: a site that sees them only
            // five pixels away has four equal estimates of unequal weights, whose weighted mean
            // is the estimate or a rounding step below; the sites' own lower greens let G - 1
            // through the limit.
            {"far bumps",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return RandomCode(rng);
                 const bool site = ((r ^ c) & 1) == 0;
                 if (q != 1)
                     return uint16_t(30000);
                 return site ? uint16_t(19995) : uint16_t(rng() % 6 == 0 ? 20000 + rng() % 24 : 20000);
             }},
            // Codes the passes never write themselves still vote (and only 1 counts as vertical).
            {"codes",
             [](std::mt19937& rng, int32_t, int32_t, int q) {
                 static constexpr uint16_t kCodes[4] = {0, 1, 2, 65535};
                 return q == 3 ? kCodes[rng() % 4] : uint16_t(rng());
             }},
        };
        kinds.insert(kinds.end(), std::begin(own), std::end(own));
        return kinds;
    }();
    return images;
}

struct sPass {
    std::string name;
    std::function<void(CDcbInterpolation&)> run;
};

const std::vector<sPass>& Passes()
{
    static const std::vector<sPass> passes = [] {
        std::vector<sPass> p = {{"FbddGreen", [](CDcbInterpolation& d) { d.FbddGreen(); }}};
        for (const int weight : {0, 1, 2}) {
            for (const bool oldRule : {false, true}) {
                for (const int trace : {2, 0, -1, 3}) {
                    p.push_back({"DoRefined weight " + std::to_string(weight) + (oldRule ? " old rule" : "") +
                                     " trace " + std::to_string(trace),
                                 [weight, oldRule, trace](CDcbInterpolation& d) {
                                     d.fCorrectionWeight = weight;
                                     d.fUseOldRefinement = oldRule;
                                     d.DoRefined(trace);
                                 }});
                }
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

sOutcome RunPass(int width, int32_t w, int32_t h, const sRowImage& image, const sPass& pass, unsigned seed)
{
    Dcb::LimitCandidateVectorWidth(width);
    auto d = dcbtest::MakeDcb(w, h);
    std::mt19937 rng(seed);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            for (int q = 0; q < 4; ++q)
                d->fImageDir[dcbtest::Px(*d, r, c) * 4 + q] = image.value(rng, r, c, q);
        }
    }
    d->fTrace = CDcbInterpolation::AllocateBuffer<uint8_t>(d->PixelCount(), 3, "test trace");
    for (uint64_t i = 0; i < d->PixelCount() * 3; ++i)
        d->fTrace[i] = uint8_t(rng());
    d->fLogLevel = 10;
    gDebugManager->ClearLogLines();
    pass.run(*d);
    sOutcome out{dcbtest::ImageCopy(*d), {d->fTrace.get(), d->fTrace.get() + d->PixelCount() * 3}, lgtest::LogText()};
    Dcb::LimitCandidateVectorWidth(512);
    return out;
}

TEST(DcbSiteGreenRows, VectorRowsGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    // Widths 9 .. 44 give rows of 1 .. 18 sites of both colours for both passes (every tail
    // of the last vector of eight, one to three vectors); the others rows of many vectors and
    // crops too small for any site.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t w = 9; w <= 44; ++w)
        sizes.push_back({w, 11 + w % 3});
    for (const auto& size : {std::pair<int32_t, int32_t>{5, 12}, {8, 8}, {12, 9}, {12, 10}, {133, 11}, {262, 12}})
        sizes.push_back(size);
    int logged = 0;
    for (const auto& [w, h] : sizes) {
        for (const sRowImage& image : Images()) {
            for (const sPass& pass : Passes()) {
                const unsigned seed = unsigned(w * 131 + h);
                const sOutcome plain = RunPass(0, w, h, image, pass, seed);
                const sOutcome vector = RunPass(512, w, h, image, pass, seed);
                const std::string where =
                    pass.name + " on " + image.name + " " + std::to_string(w) + "x" + std::to_string(h);
                EXPECT_TRUE(plain.image == vector.image) << where;
                EXPECT_TRUE(plain.trace == vector.trace) << where;
                EXPECT_EQ(plain.log, vector.log) << where;
                logged += plain.log.empty() ? 0 : 1;
            }
        }
    }
    // The refinement's count of changed greens is compared through the log: it must have
    // been written.
    EXPECT_GT(logged, 0);
}

// The passes change greens at all on these images, so that equal images above are not two
// untouched copies.
TEST(DcbSiteGreenRows, PassesRewriteGreens)
{
    for (const sPass& pass : Passes()) {
        auto d = dcbtest::MakeDcb(40, 16);
        std::mt19937 rng(7);
        for (uint64_t i = 0; i < d->PixelCount() * 4; ++i)
            d->fImageDir[i] = i % 4 == 3 ? uint16_t(rng() & 1) : uint16_t(rng());
        const std::vector<uint16_t> before = dcbtest::ImageCopy(*d);
        pass.run(*d);
        EXPECT_FALSE(before == dcbtest::ImageCopy(*d)) << pass.name;
    }
}

}  // namespace sitegreenrows
