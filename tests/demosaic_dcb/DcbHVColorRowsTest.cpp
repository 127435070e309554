// The thin-line colour filter's vector rows against the plain code: the work image, the
// filter's line map and the logged counts of both, over a table of crop sizes (rows of one
// pixel up to several vectors, every length of the masked last vector), of images (random,
// flat, almost flat, the ends of the range, near white, near black, ramps, thin lines in both
// directions that the filter corrects, fills in or turns down by a rounding step, lines under
// direction codes other than 0 and 1) and of settings (relative or absolute chroma, constant
// luminance or not, smoothed chroma, a map filled by the debug key).

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/image/GenImage.h"
#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

// Named: the test files are built together, beside the other rows' own tables.
namespace hvcolorrows {

using dcbtest::RandomCode;
using dcbtest::sRowImage;

// Thin lines every `period` columns (vertical) or rows on a coloured ground, codes along
// them with a few flipped: line pixels of level near `level` (a few a step off, some far
// off, which the gap fill then reaches), `noise` added to every sample.
uint16_t Lines(std::mt19937& rng, int32_t r, int32_t c, int q, bool vertical, int period, int level, int noise)
{
    const int32_t across = vertical ? c : r;
    if (q == 3)
        return uint16_t(rng() % 16 == 0 ? 1 - (vertical ? 1 : 0) : vertical ? 1 : 0);
    const bool onLine = across % period == period / 2;
    int v = q == 1 ? 10000 : 11000;
    if (onLine && q != 1) {
        const unsigned pick = rng() % 8;
        v = pick == 0 ? level + 3000 : pick == 1 ? level + 1 : level;
    }
    if (noise > 0)
        v += int(rng() % unsigned(2 * noise + 1)) - noise;
    return uint16_t(std::clamp(v, 0, 65535));
}

const std::vector<sRowImage>& Images()
{
    static const std::vector<sRowImage> images = [] {
        std::vector<sRowImage> kinds = dcbtest::CommonRowImages();
        const sRowImage own[] = {
            // Blocks of one colour each (R, G, B apart): a pixel's chroma equals its sides' means
            // only as far as five or three equal values summed and divided come back to the value,
            // so that a mean a rounding step off turns the betweenness test.
            {"colour blocks",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 return dcbtest::ColourBlockSample(rng, r, c, q, 6, 7);
             }},
            // Clean lines: corrected, their far-off pixels filled in between corrected ones.
            {"vertical lines",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) { return Lines(rng, r, c, q, true, 5, 12000, 0); }},
            {"horizontal lines",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) { return Lines(rng, r, c, q, false, 6, 12000, 0); }},
            // Lines whose correction lies about the luminance, spread and new-colour limits, so
            // that one rounding step in a mean, spread or ratio turns the decision.
            {"noisy vertical lines",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) { return Lines(rng, r, c, q, true, 4, 11600, 40); }},
            {"noisy horizontal lines",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) { return Lines(rng, r, c, q, false, 5, 9000, 60); }},
            // Lines under codes other than 0 and 1 as well (2, 256, 65535): the votes' sums of
            // codes of every size, a code of 256 voting as itself and not as its low byte.
            {"lines under large codes",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3) {
                     static constexpr uint16_t kCodes[8] = {256, 65535, 2, 0, 1, 0, 1, 1};
                     return kCodes[rng() % 8];
                 }
                 return Lines(rng, r, c, q, (r / 5 + c / 6) % 2 == 0, 4, 14000, 2);
             }},
            // Dark lines on a bright ground and random codes: both directions in one row.
            {"mixed lines",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return uint16_t(rng() % 3 == 0 ? 0 : 1);
                 return Lines(rng, r, c, q, (r / 7 + c / 9) % 2 == 0, 4, 600, 3);
             }},
        };
        kinds.insert(kinds.end(), std::begin(own), std::end(own));
        return kinds;
    }();
    return images;
}

struct sSettings {
    const char* name;
    bool relative, constLum;
    double smoothing;  // the chroma low-pass size, 0 for none
    double fill;       // the debug fill of the line map, 0 for none
    bool logged = true;  // the failure counts logged (the rows then take every test of a lane)
};

constexpr sSettings kSettings[] = {
    {"relative", true, true, 0, 0},
    {"absolute", false, true, 0, 0},
    {"relative free luminance", true, false, 0, 0},
    {"smoothed", true, true, 3, 0},
    {"filled map", true, true, 0, 7},
    {"relative unlogged", true, true, 0, 0, false},
    {"absolute unlogged", false, true, 0, 0, false},
    {"smoothed unlogged", true, true, 3, 0, false},
};

struct sOutcome {
    std::vector<uint16_t> image;
    std::vector<char> map;
    std::string log;
    int filled = 0;   // pixels rewritten without a line mark of their own
    int changed = 0;  // pixels rewritten
};

// The logged count after `what` (0 when not logged).
int Logged(const std::string& log, const std::string& what)
{
    const size_t at = log.find(what + "=");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + what.size() + 1));
}

sOutcome RunFilter(int width, int32_t w, int32_t h, const sRowImage& image, const sSettings& set, unsigned seed)
{
    Dcb::LimitCandidateVectorWidth(width);
    std::vector<std::pair<std::string, double>> keys;
    if (set.smoothing > 0)
        keys.push_back({"dcbLpChr2", set.smoothing});
    if (set.fill > 0)
        keys.push_back({"FillDcb", set.fill});
    dcbtest::CScopedKeys scoped(keys);
    auto d = dcbtest::MakeDcb(w, h);
    std::mt19937 rng(seed);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            for (int q = 0; q < 4; ++q)
                d->fImageDir[dcbtest::Px(*d, r, c) * 4 + q] = image.value(rng, r, c, q);
        }
    }
    d->fChromaRelative = set.relative;
    d->fChromaFiltConstLumHV = set.constLum;
    d->fLogLevel = set.logged ? 10 : 0;
    d->fDumpLevel = 3;  // the line map, no side images
    const std::string file = CGenImage::GetDumpFolder() + "VertMapW" + std::to_string(w) + "H" + std::to_string(h) +
                             ".raw";
    std::filesystem::remove(file);
    const std::vector<uint16_t> before = dcbtest::ImageCopy(*d);
    gDebugManager->ClearLogLines();
    EXPECT_TRUE(d->DoHVColorFilter());
    sOutcome out{dcbtest::ImageCopy(*d), {}, lgtest::LogText()};
    std::ifstream in(file, std::ios::binary);
    out.map.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (size_t p = 0; p * 2 + 1 < out.map.size(); ++p) {
        const bool changed = !std::equal(before.begin() + long(p * 4), before.begin() + long(p * 4 + 3),
                                         out.image.begin() + long(p * 4));
        out.filled += changed && out.map[p * 2 + 1] != 1 && out.map[p * 2 + 1] != 16 ? 1 : 0;
        out.changed += changed ? 1 : 0;
    }
    Dcb::LimitCandidateVectorWidth(512);
    return out;
}

TEST(DcbHVColorRows, VectorRowsGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    // Widths 5 .. 22 give rows of 1 .. 18 pixels (every tail of the last vector of eight, one
    // to three vectors); the others rows of many vectors and crops too small for any pixel.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t w = 5; w <= 22; ++w)
        sizes.push_back({w, 9 + w % 4});
    for (const auto& size : {std::pair<int32_t, int32_t>{4, 12}, {12, 6}, {12, 7}, {71, 16}, {133, 11}})
        sizes.push_back(size);
    // How often the plain runs correct, fill in and turn down for each reason.
    std::map<std::string, int> reached;
    for (const auto& [w, h] : sizes) {
        for (const sRowImage& image : Images()) {
            for (const sSettings& set : kSettings) {
                const unsigned seed = unsigned(w * 131 + h);
                const sOutcome plain = RunFilter(0, w, h, image, set, seed);
                const sOutcome vector = RunFilter(512, w, h, image, set, seed);
                const std::string where =
                    std::string(image.name) + " " + set.name + " " + std::to_string(w) + "x" + std::to_string(h);
                EXPECT_TRUE(plain.image == vector.image) << where;
                EXPECT_TRUE(plain.map == vector.map) << where;
                EXPECT_EQ(plain.log, vector.log) << where;
                EXPECT_FALSE(plain.map.empty()) << where;
                for (const char* what : {"NewColor", "colorPlay", "pinkGreen", "Corrected"})
                    reached[what] += Logged(plain.log, what);
                reached["filled"] += plain.filled;
                reached[set.logged ? "changed" : "changed unlogged"] += plain.changed;
            }
        }
    }
    // Every outcome is reached, so that equal results are not two untouched copies.
    for (const char* what : {"NewColor", "colorPlay", "pinkGreen", "Corrected", "filled", "changed unlogged"})
        EXPECT_GT(reached[what], 10) << what;
}

}  // namespace hvcolorrows
