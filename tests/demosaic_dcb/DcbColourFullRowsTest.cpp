// The full chroma pass's write-back in AVX-512 rows against the pixel-by-pixel write-back, with
// the vector code capped and turned off by "nosimd": the whole work image, over a table of crop
// sizes (rows of one pixel up to several vectors, every length of the masked last vector),
// images and settings of the general filter (relative or absolute chroma, the neighbours'
// range or not, saturation allowed, the sites' own colours kept, constant luminance, the
// chroma low-pass).

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <iterator>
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
                 if (q == 3)
                     return RandomCode(rng);
                 const uint32_t block = (uint32_t(r / 4) * 7919u + uint32_t(c / 5) * 104729u + 12345u) * 2654435761u;
                 return uint16_t(1 + (block >> (5 * q)) % 60000);
             }},
            // One channel at white, the others anywhere: estimates beyond the range of samples.
            {"saturated",
             [](std::mt19937& rng, int32_t r, int32_t c, int q) {
                 if (q == 3)
                     return RandomCode(rng);
                 return q == (r + c) % 3 ? uint16_t(65535) : uint16_t(rng() % 65536);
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
std::vector<uint16_t> RunColourFull(int path, int32_t w, int32_t h, const sRowImage& image, const sSettings& set,
                                    unsigned seed, std::vector<uint16_t>* before = nullptr)
{
    Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
    std::vector<std::pair<std::string, double>> keys;
    if (path == 1)
        keys.push_back({"nosimd", 1});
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
    if (before != nullptr)
        *before = dcbtest::ImageCopy(*d);
    EXPECT_TRUE(d->DoColorFull());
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
    for (const auto& size : {std::pair<int32_t, int32_t>{71, 9}, {133, 8}, {7, 7}})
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

}  // namespace colourfullrows
