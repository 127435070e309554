// The full chroma pass takes its chroma and low-pass block uncleared, so that a block kept from
// an earlier run is used with whatever it held: the pass clears what it reads and does not
// write. Each case runs once on fresh (zero) pages and once on a kept block full of a stale
// value; the written image must be the same bit for bit.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using dcbtest::At;
using dcbtest::ImageCopy;
using dcbtest::MakeDcb;

namespace {

enum class eBlockImage { kRandom, kFlat, kExtremes, kRamps, kNearWhite, kNearBlack };

// Fills fImageDir with one kind of image; direction codes from 0 .. maxWord.
void FillBlockImage(CDcbInterpolation& d, eBlockImage kind, int maxWord, unsigned seed)
{
    std::mt19937 rng(seed);
    static constexpr uint16_t kExtreme[4] = {0, 1, 65534, 65535};
    for (int r = 0; r < d.fDirHeight; ++r) {
        for (int c = 0; c < d.fDirWidth; ++c) {
            for (int q = 0; q < 3; ++q) {
                uint16_t v = 0;
                switch (kind) {
                case eBlockImage::kRandom: v = uint16_t(rng()); break;
                case eBlockImage::kFlat: v = uint16_t(9000 + 3000 * q); break;
                case eBlockImage::kExtremes: v = kExtreme[rng() % 4]; break;
                case eBlockImage::kRamps: v = uint16_t((r * 97 + c * 151 + q * 4099) % 65536); break;
                case eBlockImage::kNearWhite: v = uint16_t(65535 - rng() % 24); break;
                case eBlockImage::kNearBlack: v = uint16_t(rng() % 24); break;
                }
                At(d, r, c, q) = v;
            }
            At(d, r, c, 3) = uint16_t(rng() % unsigned(maxWord + 1));
        }
    }
}

struct sBlockCase {
    int32_t width, height;
    int filter;
    bool relative;
    int kernel;
    int minMax;
    eBlockImage image;
};

// The image after the pass on case k, with the block it asks for either fresh or kept from
// before with one stale byte value throughout.
std::vector<uint16_t> ColourFullImage(const sBlockCase& k, bool kept)
{
    auto d = MakeDcb(k.width, k.height);
    FillBlockImage(*d, k.image, k.filter == 4 ? 2 : 1, unsigned(k.width * 31 + k.filter));
    d->fUseChromaFilt = k.filter;
    d->fChromaRelative = k.relative;
    d->fLpChrKenSize = k.kernel;
    d->fChromaMinMax = k.minMax;
    const uint64_t pixels = d->PixelCount();
    // A released block becomes the one kept, and a request of another size frees it: the
    // fresh run follows a block one float a pixel larger than the pass asks for.
    DcbBuffer<float> block = CDcbInterpolation::AllocateUncleared<float>(pixels, kept ? 6 : 7, "test block");
    EXPECT_NE(block, nullptr);
    if (kept)
        std::memset(block.get(), 0x71, size_t(pixels) * 6 * sizeof(float));
    block.reset();
    EXPECT_TRUE(d->DoColorFull());
    return ImageCopy(*d);
}

}  // namespace

TEST(DcbColourFullBlock, KeptBlockGivesTheFreshResult)
{
    // Large enough (24 bytes a pixel, at least 4 MiB) for the block to be kept; odd and even
    // sides, every filter, plain and relative chroma, no low-pass and low-passes of 3 x 3 to
    // 7 x 7 (whose border the direction filters read).
    const sBlockCase cases[] = {
        {420, 420, 3, true, 3, 2, eBlockImage::kRandom},    {419, 421, 1, false, 3, 1, eBlockImage::kRandom},
        {433, 405, 2, true, 5, 2, eBlockImage::kExtremes},  {421, 419, 4, true, 3, 1, eBlockImage::kRandom},
        {420, 420, 4, false, 1, 0, eBlockImage::kRamps},    {419, 421, 3, false, 5, 1, eBlockImage::kNearWhite},
        {433, 405, 3, true, 1, 2, eBlockImage::kNearBlack}, {420, 420, 3, true, 3, 2, eBlockImage::kFlat},
        {421, 419, 2, false, 3, 2, eBlockImage::kRamps},    {420, 420, 4, true, 7, 2, eBlockImage::kRandom},
        {419, 421, 2, true, 7, 1, eBlockImage::kExtremes},
    };
    for (const sBlockCase& k : cases) {
        const std::vector<uint16_t> fresh = ColourFullImage(k, false);
        const std::vector<uint16_t> kept = ColourFullImage(k, true);
        EXPECT_TRUE(fresh == kept) << k.width << "x" << k.height << " filter " << k.filter << " relative "
                                   << k.relative << " kernel " << k.kernel << " minMax " << k.minMax << " image "
                                   << int(k.image);
    }
}
