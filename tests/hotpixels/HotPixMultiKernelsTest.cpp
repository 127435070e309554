// The multi-shot kernels: the operations they share with the single-capture kernels give the
// same results on the same neighbourhood, in any shot of an interleaved image and with one
// sample per pixel; and the decisions of their own steps.
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "hotpixels/HotPixFixture.h"
#include "hotpixels/HotPixMultiFixture.h"
#include "processing/hotpixels/HotPixStats.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace lgtest;

namespace {

// A random 9 x 9 neighbourhood with about one zero in eight.
void RandomPatch(std::mt19937& rng, sPatch& patch)
{
    // Values start at 1, so a zero can only come from the second draw and the share of zeros stays
    // at one in eight.
    std::uniform_int_distribution<int> value(1, 4000);
    std::uniform_int_distribution<int> zero(0, 7);
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            patch.At(dy, dx) = uint16_t(zero(rng) == 0 ? 0 : value(rng));
    patch.Sync();
}

// The patch in shot `shot` of a 9 x 9 image of n shots; the other shots hold noise.
sMultiImage Interleave(std::mt19937& rng, sPatch& patch, int32_t n, int32_t shot)
{
    sMultiImage image(n, 9, 9);
    // The noise covers the whole 16-bit range, far beyond the patch's 4000, so a kernel that
    // strays into another shot's samples is very likely to give a different result.
    std::uniform_int_distribution<int> noise(0, 65535);
    for (uint16_t& v : image.samples)
        v = uint16_t(noise(rng));
    // Patch offsets -4 to 4 map to image coordinates 0 to 8, which puts the patch's centre at (4,
    // 4).
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            image.At(x, y, shot) = patch.At(y - 4, x - 4);
    return image;
}

std::unique_ptr<CHotPixelMultiNr> PatchObject(sMultiImage& image, bool twin)
{
    sMultiParams p;
    p.shots = image.shots, p.width = 9, p.height = 9, p.twin = twin;
    auto nr = MakeMultiNr(image.samples.data(), p);
    // The tests call the kernels directly instead of Run, so the current position is set by hand.
    // It has to agree with the pointer passed to a kernel, since a limit can depend on the
    // distance to the image edge.
    nr->fCurX = 4;
    nr->fCurY = 4;
    return nr;
}

TEST(HotPixMultiKernels, SharedOperationsEqualTheSingleShotOnesInAnyShot)
{
    std::mt19937 rng(85);
    struct sLayout {
        int32_t shots, shot;
    };
    // One sample per pixel, then the first and last shot of four and the last of six. In the last
    // layout the centre is sample (4 * 9 + 4) * 6 + 5 = 245, with neighbours 6 samples apart in a
    // row and 54 between rows.
    for (const sLayout layout : {sLayout{1, 0}, sLayout{4, 0}, sLayout{4, 3}, sLayout{6, 5}}) {
        for (bool twin : {false, true}) {
            for (int trial = 0; trial < 40; ++trial) {
                SCOPED_TRACE(testing::Message() << "N=" << layout.shots << " shot " << layout.shot << " twin " << twin
                                                << " trial " << trial);
                sPatch patch;
                RandomPatch(rng, patch);
                // A few trials with zero direct neighbours, so that the green replacement fills them.
                if (trial % 4 == 0) {
                    // This must come before Interleave copies the patch, or the two objects would
                    // see different neighbourhoods. Trials divisible by 4 are also even, so the
                    // replacement below runs with its flag true in all of them.
                    patch.At(0, 1) = 0, patch.At(-1, 0) = 0;
                    patch.Sync();
                }
                sPassParams sp;
                sp.twin = twin;
                auto single = MakePatchObject(sp);
                sMultiImage image = Interleave(rng, patch, layout.shots, layout.shot);
                // The output starts as a copy of the input, so a sample the kernel leaves alone
                // still equals its source and a stray write shows up as a difference.
                sMultiImage out = image;
                auto multi = PatchObject(image, twin);
                const uint16_t* c = image.Ptr(4, 4, layout.shot);

                EXPECT_EQ(multi->DarkLimitG(c), single->DarkLimitG(patch.Centre()));
                for (bool median : {false, true}) {
                    EXPECT_EQ(multi->DarkLimitRB(c, median), single->DarkLimitRB(patch.Centre(), median));
                    EXPECT_EQ(multi->RingEstimate(c, median), HotPix::RingEstimate(patch.Centre(), 9, median));
                }
                EXPECT_EQ(multi->GreenFillValue(c), HotPix::GreenFillValue(patch.Centre(), 9));

                single->HotPixReplaceG(patch.Centre(), patch.OutCentre(), trial % 2 == 0);
                multi->HotPixReplaceG(c, out.Ptr(4, 4, layout.shot), trial % 2 == 0);
                // The whole 9 x 9 area is compared, not just the centre, because the replacement
                // can also fill zero neighbours.
                for (int y = 0; y < 9; ++y)
                    for (int x = 0; x < 9; ++x)
                        ASSERT_EQ(out.At(x, y, layout.shot), patch.Out(y - 4, x - 4)) << x << "," << y;
                // The other shots are never written.
                for (int32_t s = 0; s < layout.shots; ++s)
                    for (int y = 0; y < 9 && s != layout.shot; ++y)
                        for (int x = 0; x < 9; ++x)
                            ASSERT_EQ(out.At(x, y, s), image.At(x, y, s));
            }
        }
    }
}

// A green centre (even x, odd y in the image: (4, 4) is red/blue, so the green fixtures put
// the centre at its own coordinates) in a field of `level`, every shot alike.
struct sGreenField {
    // The object is built over this image's buffer. Set changes samples in place and never resizes
    // the vector, so the pointer handed over in the constructor stays good.
    sMultiImage image{4, 9, 9};
    sMultiImage out{4, 9, 9};
    std::unique_ptr<CHotPixelMultiNr> nr;
    explicit sGreenField(uint16_t level, bool twin = false)
    {
        for (uint16_t& v : image.samples)
            v = level;
        out = image;
        nr = PatchObject(image, twin);
    }
    // Takes the row offset first, while At takes x first. Copying the image again also discards
    // whatever an earlier kernel call wrote to the output.
    void Set(int dy, int dx, uint16_t v)
    {
        for (int s = 0; s < 4; ++s)
            image.At(4 + dx, 4 + dy, s) = v;
        out = image;
    }
    // Works on shot 1. True means the caller has nothing left to write: the sample is kept, or, as
    // with w = 1 in the test of zero neighbours, the kernel has written the correction itself.
    bool DetailG(bool bright, int32_t L0, int32_t H0, int32_t w = 0)
    {
        return nr->MultiHotPixDetailG(image.Ptr(4, 4, 1), true, bright, out.Ptr(4, 4, 1), L0, H0, w);
    }
};

TEST(HotPixMultiKernels, DecisionsOfTheGreenAndRedBlueKernels)
{
    struct sCase {
        const char* name;
        // Each case builds its own field when it is run, so no case sees the samples or output of
        // another.
        std::function<bool()> run;
        bool expected;
    };
    const sCase cases[] = {
        {"zero green, L0 negative: stays zero",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 0);
             return f.DetailG(false, -1, 0);
         },
         true},
        {"zero green, L0 and the dark limit positive: caller fills",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 0);
             return f.DetailG(false, 500, 0);
         },
         false},
        {"zero field: the limits are not negative, the caller writes its estimate",
         [] {
             sGreenField f(0);
             return f.DetailG(false, 500, 0);
         },
         false},
        {"bright green above a level over the hot level: kept",
         [] {
             sGreenField f(30000);
             f.Set(0, 0, 60000);
             return f.DetailG(true, 0, 0);
         },
         true},
        {"bright green in a flat field: hot",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 5000);
             return f.DetailG(true, 0, 0);
         },
         false},
        {"bright green with H0 above it: kept",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 5000);
             return f.DetailG(true, 0, 5001);
         },
         true},
        {"bright green with H0 at it: hot",
         [] {
             // Together with the case before, this fixes the boundary: 5000 is kept under an H0 of
             // 5001 but is hot at 5000, so equality does not protect it.
             sGreenField f(1000);
             f.Set(0, 0, 5000);
             return f.DetailG(true, 0, 5000);
         },
         false},
        {"zero red/blue, outer ring without zeros and a negative low bound: stays zero",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 0);
             // L0 is a positive 5000, as in the flat-field case below that returns false, so only
             // these changed neighbours can make the result true.
             f.Set(-4, 0, 10), f.Set(4, 0, 10), f.Set(0, -4, 10), f.Set(0, 4, 10);
             f.Set(-2, -2, 9000), f.Set(2, 2, 9000);
             return f.nr->MultiHotPixDetailRB(f.image.Ptr(4, 4, 2), 5000);
         },
         true},
        {"zero red/blue, L0 negative: stays zero",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 0);
             return f.nr->MultiHotPixDetailRB(f.image.Ptr(4, 4, 2), -1);
         },
         true},
        {"zero red/blue in a flat field: caller fills",
         [] {
             sGreenField f(1000);
             f.Set(0, 0, 0);
             return f.nr->MultiHotPixDetailRB(f.image.Ptr(4, 4, 2), 5000);
         },
         false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(HotPixMultiKernels, ZeroNeighboursOfAHotGreenAreFilledInItsShotOnly)
{
    sGreenField f(1000);
    f.Set(0, 0, 9000);
    for (int s = 0; s < 4; ++s)
        f.image.At(5, 4, s) = 0;  // the right neighbour is missing in every shot
    // The zeros were written through At, not Set, so the output must be brought level with the
    // image by hand.
    f.out = f.image;
    EXPECT_TRUE(f.DetailG(true, 0, 0, 1));
    // The remaining neighbours are all 1000, so both the hot centre and the missing neighbour are
    // expected to become exactly 1000.
    EXPECT_EQ(f.out.At(4, 4, 1), 1000);
    EXPECT_EQ(f.out.At(5, 4, 1), 1000);
    // These shots have the same defects but must keep them in the output, since the call was for
    // shot 1 alone.
    for (int s : {0, 2, 3}) {
        EXPECT_EQ(f.out.At(4, 4, s), 9000);
        EXPECT_EQ(f.out.At(5, 4, s), 0);
    }
}

TEST(HotPixMultiKernels, RowPairThroughFourRightOnlyAwayFromTheEdge)
{
    // A line brightening to the right: the pair (0,+2) (0,+4) lifts the limit, unless the
    // centre lies within four pixels of the right edge.
    for (bool twin : {false, true}) {
        SCOPED_TRACE(twin);
        sGreenField f(1000, twin);
        f.Set(0, 4, 9000);
        f.Set(0, 2, 3000);
        f.nr->fCurX = 4;  // width 9: 4 < 9 - 4
        const double inside = f.nr->MultiUpperLimitG(f.image.Ptr(4, 4, 1), true, 0.1, 10.0);
        // Only the position changes; the pointer still names (4, 4). Both calls are given the same
        // samples, and the difference comes from the edge test alone: 5 < 9 - 4 is false.
        f.nr->fCurX = 5;
        const double atEdge = f.nr->MultiUpperLimitG(f.image.Ptr(4, 4, 1), true, 0.1, 10.0);
        // 0.6 * 12000 = 7200, which is 1.2 times the pair's mean of 6000.
        EXPECT_DOUBLE_EQ(inside, 0.6 * (3000 + 9000));
        EXPECT_LT(atEdge, inside);
    }
}

}  // namespace
