// The full chroma pass's write-back in AVX-512 rows against the pixel-by-pixel write-back, with
// the vector code capped and turned off by "nosimd": the whole work image, over a table of crop
// sizes (rows of one pixel up to several vectors, every length of the masked last vector),
// images and settings of the general filter (relative or absolute chroma, the neighbours'
// range or not, saturation allowed, the sites' own colours kept, constant luminance, the
// chroma low-pass); and the low-pass rows against the plain sums.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Named: the test files are built together, beside the other rows' own tables.
namespace colourfullrows {

using dcbtest::RandomCode;
using dcbtest::sRowImage;

struct sSettings {
    const char* name;
    int filter;  // fUseChromaFilt
    bool relative;
    int minMax;
    bool noSat, forceBayRB, constLum;
    int kernel;  // the chroma low-pass size
    double lumAlpha = 0;  // its weights by luminance detail
    double fill = 0;      // the debug fill of the chroma buffer (the values no stage writes), 0 for none
};

constexpr sSettings kSettings[] = {
    {"defaults", 3, true, 2, true, false, false, 3},
    {"absolute", 3, false, 2, true, false, false, 3},
    {"own chroma as the range", 3, true, 0, true, false, false, 3},
    {"eight-sample clamp", 3, true, 1, true, false, false, 3},
    {"saturation allowed", 3, true, 2, false, false, false, 3},
    {"sites kept", 3, true, 2, true, true, false, 3},
    {"constant luminance", 3, true, 2, true, false, true, 3},
    {"filter 0, absolute, all on", 0, false, 3, true, true, true, 1},
    {"no low-pass", 3, true, 2, true, false, false, 1},
    {"wide low-pass", 3, true, 2, true, false, false, 5},
    {"low-pass of 21 x 21", 3, true, 2, true, false, false, 21},
    {"low-pass weighed by luminance detail", 3, true, 2, true, false, false, 3, 0.5},
    // Chroma the stages do not write filled with bytes that make floats that are not numbers
    // (255) and tiny negative ones (171), which the edge pixels' sums then read.
    {"chroma filled, not numbers", 3, true, 2, true, false, false, 3, 0, 255},
    {"chroma filled, absolute", 3, false, 2, true, false, false, 1, 0, 171},
};

const std::vector<sRowImage>& Images()
{
    static const std::vector<sRowImage> images = [] {
        std::vector<sRowImage> kinds = dcbtest::CommonRowImages();
        const sRowImage own[] = {
            // Blocks of one colour each: the neighbours' chroma equal the pixel's own, so that
            // the range's ends are the own chroma and the estimate hits them exactly.
            {"colour blocks",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 return dcbtest::ColourBlockSample(rng, r, c, q, 4, 5);
             }},
            // One channel at white, the others anywhere: estimates beyond the range of samples.
            {"saturated",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return RandomCode(rng);
                 return q == (r + c) % 3 ? uint16_t(65535) : uint16_t(rng() % 65536);
             }},
            // Direction codes alike over blocks of 12 x 12: whole vectors of sites whose five
            // codes agree (the measured difference alone), others of none or some.
            {"code blocks",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return (r / 12 + c / 12) % 3 == 2 ? RandomCode(rng) : uint16_t((r / 12 + c / 12) % 3);
                 return uint16_t(rng() % 65536);
             }},
            {"codes up to 2",
             [](std::mt19937& rng, int32_t, int32_t, int q) {
                 return q == 3 ? uint16_t(rng() % 3) : uint16_t(8000 + rng() % 3000);
             }},
        };
        kinds.insert(kinds.end(), std::begin(own), std::end(own));
        return kinds;
    }();
    return images;
}

// path 0: vector code capped off; 1: turned off by the debug key; 2: the widest.
// block, unless null: the chroma and low-pass block the pass leaves kept (see ReleaseBuffer),
// taken before the object's own buffers are released.
std::vector<uint16_t> RunColourFull(int path, int32_t w, int32_t h, const sRowImage& image, const sSettings& set,
                                    unsigned seed, std::vector<uint16_t>* before = nullptr,
                                    std::vector<float>* block = nullptr)
{
    Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
    std::vector<std::pair<std::string, double>> keys;
    if (path == 1)
        keys.push_back({"nosimd", 1});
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
    d->fUseChromaFilt = set.filter;
    d->fChromaRelative = set.relative;
    d->fChromaMinMax = set.minMax;
    d->fChromaFiltNoSat = set.noSat;
    d->fForceBayRB = set.forceBayRB;
    d->fChromaFiltConstLum = set.constLum;
    d->fLpChrKenSize = set.kernel;
    d->fLumGradWeightAlpha = set.lumAlpha;
    if (before != nullptr)
        *before = dcbtest::ImageCopy(*d);
    EXPECT_TRUE(d->DoColorFull());
    if (block != nullptr) {
        DcbBuffer<float> kept = CDcbInterpolation::AllocateUncleared<float>(d->PixelCount(), 6, "test block");
        EXPECT_NE(kept, nullptr);
        if (kept != nullptr)
            block->assign(kept.get(), kept.get() + d->PixelCount() * 6);
    }
    Dcb::LimitCandidateVectorWidth(512);
    return dcbtest::ImageCopy(*d);
}

TEST(DcbColourFullRows, VectorRowsGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    // Widths 5 .. 22 give rows of none up to 16 pixels (every tail of the last vector of
    // eight, one and two vectors); the others rows of many vectors.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t w = 5; w <= 22; ++w)
        sizes.push_back({w, 7 + w % 4});
    // Crops taller than the rows the one-sweep pass keeps of its chroma (16, or 32 for the
    // widest low-pass), so that its rows are reused, down to the bottom rows.
    for (const auto& size : {std::pair<int32_t, int32_t>{71, 9}, {133, 8}, {7, 7}, {23, 41}, {40, 36}, {19, 70}})
        sizes.push_back(size);
    // How many samples the plain runs change, so that equal images are not two untouched copies.
    int64_t changed = 0;
    for (const auto& [w, h] : sizes) {
        for (const sRowImage& image : Images()) {
            for (const sSettings& set : kSettings) {
                const unsigned seed = unsigned(w * 131 + h);
                std::vector<uint16_t> before;
                const std::vector<uint16_t> plain = RunColourFull(0, w, h, image, set, seed, &before);
                const std::string where =
                    std::string(image.name) + " " + set.name + " " + std::to_string(w) + "x" + std::to_string(h);
                for (const int path : {1, 2})
                    EXPECT_TRUE(plain == RunColourFull(path, w, h, image, set, seed)) << where << " path " << path;
                for (size_t i = 0; i < plain.size(); ++i)
                    changed += plain[i] != before[i] ? 1 : 0;
            }
        }
    }
    EXPECT_GT(changed, 10000);
}

// LowpassAB's rows against its plain sums, to the bit: windows square and not, even sizes (taken
// as the next odd one down), none at all, wider than the crop; planes of whole values, fractions
// values of every magnitude and sign, and large values that cancel beside small ones.
TEST(DcbColourFullRows, LowpassRowsGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    const std::pair<int32_t, int32_t> windows[] = {{3, 3}, {5, 3}, {1, 5}, {7, 7}, {0, 0}, {2, 4}, {31, 3}};
    const std::pair<int32_t, int32_t> sizes[] = {{5, 5}, {13, 9}, {24, 7}, {70, 12}};
    for (const auto& [w, h] : sizes) {
        for (const auto& [a, b] : windows) {
            for (int kind = 0; kind < 6; ++kind) {
                auto d = dcbtest::MakeDcb(w, h);
                std::mt19937 rng(unsigned(w * 7 + a * 3 + b + kind));
                std::vector<float> plane(size_t(d->PixelCount()) * 3);
                for (float& v : plane) {
                    // Kind 3 mixes large values of both signs with small ones: what a sum keeps
                    // of the small ones depends on the order it is taken in.
                    // Kind 4 sums the float range's ends, subnormals, signed zeros and
                    // infinities, some of which make sums that are not a number. Kind 5 is
                    // negative zeros with a few positive ones and rare infinities: windows of
                    // negative zeros alone sum to +0 from the plain sums' start, beside windows
                    // whose sums are infinite.
                    static constexpr float kMixed[4] = {1.0e12f, -1.0e12f, 0.37f, -1.9f};
                    static constexpr float kEnds[8] = {std::numeric_limits<float>::max(),
                                                       -std::numeric_limits<float>::max(),
                                                       std::numeric_limits<float>::denorm_min(),
                                                       -0.0f,
                                                       0.0f,
                                                       std::numeric_limits<float>::infinity(),
                                                       -std::numeric_limits<float>::infinity(),
                                                       1.0e-30f};
                    v = kind == 0   ? float(rng() % 65536)
                        : kind == 1 ? float(rng() % 65536) / 7.0f
                        : kind == 2 ? std::ldexp(float(int(rng() % 2001) - 1000) + 0.3f, int(rng() % 40) - 20)
                        : kind == 3 ? kMixed[rng() % 4]
                        : kind == 4 ? kEnds[rng() % (rng() % 4 == 0 ? 8 : 5)]
                                    : (rng() % 64 == 0  ? std::numeric_limits<float>::infinity()
                                       : rng() % 8 == 0 ? 0.0f
                                                        : -0.0f);
                }
                std::vector<float> results[2];
                for (int path = 0; path < 2; ++path) {
                    Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
                    DcbBuffer<float> out = d->LowpassAB(plane.data(), a, b);
                    ASSERT_NE(out, nullptr);
                    results[path].assign(out.get(), out.get() + d->PixelCount() * 3);
                }
                Dcb::LimitCandidateVectorWidth(512);
                EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)))
                    << w << "x" << h << " window " << a << "x" << b << " kind " << kind;
            }
        }
    }
}

// The chroma the pass leaves in its kept block (the chroma and its low-pass, see ReleaseBuffer),
// to the bit, with and without the vector rows: crops large enough for the block to be kept,
// rows of several runs, relative and absolute chroma, the common images and random codes. The
// pass keeps the whole chroma only where the write-back is not the vector rows' (here with the
// eight-sample clamp); its chroma rows are those of the one-sweep pass, which keeps only the
// rows it still reads, and whose images the tests above compare.
TEST(DcbColourFullRows, ChromaBlockGivesThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    // Both sides odd and even; rows of more sites than one run of the vector rows takes apart.
    const std::pair<int32_t, int32_t> sizes[] = {{421, 419}, {420, 423}, {1103, 160}};
    for (const auto& [w, h] : sizes) {
        for (const sRowImage& image : Images()) {
            for (const bool relative : {true, false}) {
                sSettings set = kSettings[0];
                set.relative = relative;
                set.minMax = 1;
                std::vector<float> blocks[2];
                for (int path = 0; path < 2; ++path)
                    RunColourFull(path == 0 ? 0 : 2, w, h, image, set, unsigned(w + h), nullptr, &blocks[path]);
                const std::string where = std::string(image.name) + " " + std::to_string(w) + "x" +
                                          std::to_string(h) + (relative ? " relative" : " absolute");
                ASSERT_EQ(blocks[0].size(), size_t(w) * size_t(h) * 6) << where;
                ASSERT_EQ(blocks[1].size(), blocks[0].size()) << where;
                EXPECT_EQ(0, std::memcmp(blocks[0].data(), blocks[1].data(), blocks[0].size() * sizeof(float)))
                    << where;
                // The block holds the pass's chroma: the normaliser of an inner pixel is at least 1
                // where relative.
                const size_t inner = (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3 + 2;
                if (relative) {
                    EXPECT_GE(blocks[0][inner], 1.0f) << where;
                }
            }
        }
    }
}

}  // namespace colourfullrows
