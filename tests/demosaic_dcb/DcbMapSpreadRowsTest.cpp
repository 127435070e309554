// The map test's rows (the line spreads of a row's disagreeing pixels in AVX-512, settled in row
// order) against the pixel-by-pixel sweep: the work image and the logged counts, over a table of
// sizes, images, candidates and settings.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Named: the test files are built together, beside the other rows' own tables.
namespace mapspreadrows {

// A map test's outcome: the work image (codes and colours) and the counts it logs.
struct sMapOutcome {
    std::vector<uint16_t> image;
    std::string log;
};

struct sMapSettings {
    const char* name;
    bool fix;  // with the statistic images present
    bool bc;
    bool sd;
    int32_t mapCol;
    double alpha;  // the green-site vote's weight
};

// The candidates beside an image: its own colours (so that flat images tie in the spreads), its
// colours a fraction off, or random levels.
enum class eCandidates { kCopy, kFractions, kRandom };

sMapOutcome RunMapTest(int path, int32_t w, int32_t h, const dcbtest::sRowImage& image, eCandidates candidates,
                       const sMapSettings& set, unsigned seed)
{
    // path 0: vector code capped off; 1: turned off by the debug key; 2: the widest.
    Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
    std::vector<std::pair<std::string, double>> keys{{"logDCB", 4}};
    if (path == 1)
        keys.push_back({"nosimd", 1});
    dcbtest::CScopedKeys scoped(keys);
    auto d = dcbtest::MakeDcb(w, h);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(0, 65535);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            for (int q = 0; q < 4; ++q)
                dcbtest::At(*d, r, c, q) = image.value(rng, r, c, q);
            for (float* cand : {d->fImHor.get(), d->fImVer.get()}) {
                for (int q = 0; q < 3; ++q) {
                    const float own = dcbtest::At(*d, r, c, q);
                    cand[dcbtest::Px(*d, r, c) * 3 + q] = candidates == eCandidates::kCopy      ? own
                                                 : candidates == eCandidates::kRandom ? float(level(rng))
                                                                                      : own + 0.25f * float(rng() % 4);
                }
            }
        }
    }
    if (set.fix) {
        // Only their presence counts: the re-evaluation makes fresh statistics.
        d->fImCorrHor = CDcbInterpolation::AllocateBuffer<float>(d->PixelCount(), 3, "test");
        d->fImCorrVer = CDcbInterpolation::AllocateBuffer<float>(d->PixelCount(), 3, "test");
    }
    d->fMapGradientAlpha = set.alpha;
    gDebugManager->ClearLogLines();
    d->DoMapTest(3, set.fix, set.mapCol, set.bc, set.sd);
    Dcb::LimitCandidateVectorWidth(512);
    return {dcbtest::ImageCopy(*d), lgtest::LogText()};
}

// The logged count after `what` (0 when not logged).
int MapLogged(const std::string& log, const std::string& what)
{
    const size_t at = log.find(what + "=");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + what.size() + 1));
}

// The map test by rows (where the processor has AVX-512) against the pixel-by-pixel sweep, with
// the vector code capped and turned off by "nosimd": the codes and the logged counts, over a
// table of sizes (rows of one pixel up to many vectors, odd widths and heights), images (the
// common kinds, codes beyond 0 and 1, colour stripes whose lines tie or nearly tie in both
// directions), candidates and settings (both flags, the statistics, the vote's weight).
TEST(DcbMapSpreadRows, MapTestRowsGiveThePixelSweepsCodes)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    std::vector<dcbtest::sRowImage> images = dcbtest::CommonRowImages();
    images.push_back({"codes up to 2", [](std::mt19937& rng, int32_t, int32_t, int q) {
                          return q == 3 ? uint16_t(rng() % 3) : uint16_t(rng() % 4000);
                      }});
    // Stripes one way and the other: the two lines through a pixel are flat or alike, their
    // spreads equal, and a flat line beside a tilted one.
    images.push_back({"stripes", [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                          if (q == 3)
                              return dcbtest::RandomCode(rng);
                          const int32_t across = (r / 3 + c / 4) % 2 == 0 ? r : c;
                          return uint16_t(across % 3 == 0 ? 9000 + 500 * q : 3000);
                      }});
    const sMapSettings settings[] = {
        {"spread test", false, false, true, 62, 0.3},
        {"spread test, vote only", false, false, true, 62, 1.0},
        {"spread test, no vote", false, false, true, 62, 0.0},
        {"flip with spread test", false, true, true, 62, 0.3},
        {"flip alone", false, true, false, 62, 0.3},
        {"proposals alone", false, false, false, 62, 0.3},
        {"statistics and spread test", true, false, true, 56, 0.3},
        {"statistics, flip", true, true, true, 16, 0.3},
        {"statistics alone", true, false, false, 0, 0.3},
    };
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t w = 3; w <= 20; ++w)
        sizes.push_back({w, 3 + w % 5});
    for (const auto& size : {std::pair<int32_t, int32_t>{70, 9}, {133, 7}, {6, 3}})
        sizes.push_back(size);
    int kept = 0;
    int written = 0;
    for (const auto& [w, h] : sizes) {
        for (const dcbtest::sRowImage& image : images) {
            for (const eCandidates candidates : {eCandidates::kCopy, eCandidates::kFractions, eCandidates::kRandom}) {
                for (const sMapSettings& set : settings) {
                    const unsigned seed = unsigned(w * 131 + h * 7 + int(candidates));
                    const sMapOutcome plain = RunMapTest(0, w, h, image, candidates, set, seed);
                    const std::string where = std::string(image.name) + " candidates " +
                                              std::to_string(int(candidates)) + " " + set.name + " " +
                                              std::to_string(w) + "x" + std::to_string(h);
                    for (const int path : {1, 2}) {
                        const sMapOutcome other = RunMapTest(path, w, h, image, candidates, set, seed);
                        EXPECT_TRUE(plain.image == other.image) << where << " path " << path;
                        EXPECT_EQ(plain.log, other.log) << where << " path " << path;
                    }
                    EXPECT_TRUE(lgtest::LogContains("DoMapTest(3) direction disagree=") || w < 3 || h < 3) << where;
                    kept += MapLogged(plain.log, "keep");
                    written += MapLogged(plain.log, "fix");
                }
            }
        }
    }
    // Both outcomes are reached often, so that equal codes are not two untouched copies.
    EXPECT_GT(kept, 1000);
    EXPECT_GT(written, 1000);
}

// The spreads of listed pixels against each pixel's plain form, to the bit: every list length up
// to several vectors (the masked last vector), pixels in any order and repeated, lines through
// whole values, fractions a rounding step apart, flat lines (a variance that rounds below 0)
// and the ends of the range, candidates of every magnitude.
TEST(DcbMapSpreadRows, ListedSpreadsGiveEachPixelsBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    const int32_t w = 23;
    const int32_t h = 9;
    std::mt19937 rng(41);
    std::vector<dcbtest::sRowImage> images = dcbtest::CommonRowImages();
    for (const dcbtest::sRowImage& image : images) {
        auto d = dcbtest::MakeDcb(w, h);
        for (int32_t r = 0; r < h; ++r) {
            for (int32_t c = 0; c < w; ++c) {
                for (int q = 0; q < 4; ++q)
                    dcbtest::At(*d, r, c, q) = image.value(rng, r, c, q);
                for (float* cand : {d->fImHor.get(), d->fImVer.get()}) {
                    for (int q = 0; q < 3; ++q) {
                        const float own = dcbtest::At(*d, r, c, q);
                        // Whole values, thirds, a rounding step off, random levels, and
                        // fractions from 2^-20 to 2^36 (quotients and square roots of every
                        // rounding).
                        const unsigned pick = rng() % 5;
                        cand[dcbtest::Px(*d, r, c) * 3 + q] =
                            pick == 0   ? own
                            : pick == 1 ? own + 1.0f / 3
                            : pick == 2 ? own * 0.999f
                            : pick == 3 ? float(rng() % 65536)
                                        : std::ldexp(float(rng() % 65536) + 0.37f, int(rng() % 57) - 20);
                    }
                }
            }
        }
        for (int32_t n = 0; n <= 27; ++n) {
            std::vector<int64_t> pixels;
            for (int32_t i = 0; i < n; ++i)
                pixels.push_back(dcbtest::Px(*d, 1 + int(rng() % unsigned(h - 2)), 1 + int(rng() % unsigned(w - 2))));
            for (const bool colours : {false, true}) {
                // Entries past the list stay as they were.
                std::vector<double> values(size_t(n + 8) * 4, -7.0);
                const Dcb::sMapSpreads out{{values.data(), values.data() + n + 8},
                                           {values.data() + 2 * (n + 8), values.data() + 3 * (n + 8)}};
                Dcb::MapLineSpreads512(d->fImageDir.get(), d->fImHor.get(), d->fImVer.get(), w, pixels.data(), n,
                                       colours, out);
                for (int32_t i = 0; i < n + 8; ++i) {
                    for (int direction = 0; direction < 2; ++direction) {
                        double differences = -7.0;
                        double spread = -7.0;
                        if (i < n)
                            Dcb::MapLineSpread(*d, pixels[size_t(i)], direction, colours, differences, spread);
                        if (!colours)
                            spread = -7.0;
                        const std::string where = std::string(image.name) + " n " + std::to_string(n) + " entry " +
                                                  std::to_string(i) + " direction " + std::to_string(direction) +
                                                  (colours ? " colours" : "");
                        EXPECT_EQ(0, std::memcmp(&differences, &out.differences[direction][i], sizeof(double)))
                            << where << ": " << differences << " " << out.differences[direction][i];
                        EXPECT_EQ(0, std::memcmp(&spread, &out.colours[direction][i], sizeof(double)))
                            << where << ": " << spread << " " << out.colours[direction][i];
                    }
                }
            }
        }
    }
}

}  // namespace mapspreadrows
