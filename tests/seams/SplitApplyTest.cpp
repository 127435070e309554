/*
 * Drives the step that writes a seam correction into a raw buffer and compares the samples with
 * values the tests work out for themselves. sSplitFixture builds the buffer and the correction
 * object, keeps a second copy of the samples, and lets a test put offsets or polynomials straight
 * into the model arrays. Correct() then applies one split, CorrectImage() runs the three in index
 * order, and MarkSplitSeam() paints strips beside a seam. InSplit() and ChannelAt() tell which
 * share a sample should get, so a sample outside the split is held to a share of zero.
 */
#include "processing/seams/SplitCorrection.h"

#include "core/image/GenImage.h"
#include "seams/SeamTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using seamtest::ScopedKeys;

namespace {

// kSeamX is even, so both columns of a 2 x 2 mosaic cell fall on the same side of the seam.
constexpr int32_t kW = 64, kH = 32, kSeamX = 32;

using tFill = std::function<uint16_t(int32_t x, int32_t y)>;

// A split correction over a kW x kH phase-0 buffer whose vertical seam is at column 32 and
// whose horizontal seam is at row seamY.
struct sSplitFixture {
    // Gives 1000 to 1006, far from 0 and 65535, so the largest share applied to it, 256, cannot
    // reach either end: 1000 - 256 is 744.
    explicit sSplitFixture(int32_t seamY, const tFill& fill = [](int32_t x, int32_t y) {
        return uint16_t(1000 + (x + 3 * y) % 7);
    })
        : buffer(size_t(kW) * kH)
    {
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x)
                buffer[size_t(y) * kW + size_t(x)] = fill(x, y);
        // Before() reads this copy. It has to be taken before the object gets the buffer pointer,
        // since corrections are written in place.
        original = buffer;
        // The keys hold until the constructor body ends. ForceSplitAlg 2 puts the seam at half the
        // height, row 16, which the assignments below replace by seamY.
        ScopedKeys keys{{"ForceSplitX", kSeamX}, {"ForceSplitAlg", 2}};
        s = std::make_unique<CSplitCorrection>(buffer.data(), kW, kH, 0, std::vector<double>{15, 15, 15, 15}, 20.0,
                                               1.0, 256, 7, false);
        // The seam row is held in the object and again in its image view; both are set, so code
        // reading either one sees the same row.
        s->fYmiddle = seamY;
        s->fSplitImage->fSplitY = seamY;
        s->fHasHoriSplit = 1;
        // Type 7 would leave these limits at -1. Samples at or above a limit are kept as they are,
        // for example 60000 under the 30000 of eChanPoly.
        s->fValueLimit[eGlobalNOrder] = 2000;
        s->fValueLimit[eChanPoly] = 30000;
    }
    uint16_t At(int32_t x, int32_t y) const { return buffer[size_t(y) * kW + size_t(x)]; }
    uint16_t Before(int32_t x, int32_t y) const { return original[size_t(y) * kW + size_t(x)]; }

    // The object in s points into buffer, so buffer must not be resized while s is in use.
    // Declared first, it is built before s and destroyed after it.
    std::vector<uint16_t> buffer, original;
    std::unique_ptr<CSplitCorrection> s;
};

// The parities give the index used for offsets and models: (0, 0) is 0, (1, 0) is 1, (0, 1) is 2
// and (1, 1) is 3.
int32_t ChannelAt(int32_t x, int32_t y)
{
    return 2 * (y & 1) + (x & 1);
}

// Whether (x, y) lies in split index i and on its near side.
bool InSplit(int32_t i, int32_t seamY, int32_t x, int32_t y, bool& nearSide)
{
    // Split 2 is divided by the horizontal seam and spans the full width, so near means above.
    // Splits 0 and 1 are the parts of the vertical seam above and below seamY, where near means
    // left.
    if (i == 2) {
        nearSide = y < seamY;
        return true;
    }
    nearSide = x < kSeamX;
    return i == 0 ? y < seamY : y >= seamY;
}

// Coefficients run from the constant upwards and their number gives the order: {10, -0.01} is
// order 1 and stands for 10 - 0.01 v.
sStitchModelFit Poly(std::vector<double> coef)
{
    sStitchModelFit m;
    m.SetPolynomial(int32_t(coef.size()) - 1, coef.data());
    return m;
}

TEST(SplitApply, ChannelOffsetsShareTheStepByTheDominantSign)
{
    struct sCase {
        const char* name;
        int32_t split, seamY;
        std::array<double, 4> d;
        // Signed amounts added to a sample, indexed by channel; far minus near is the full step d.
        // An odd step cannot be halved evenly: 3 becomes -1 and +2 when the dominant step is
        // positive, but -2 and +1 when it is negative.
        std::array<int32_t, 4> nearShare, farShare;
    };
    const sCase cases[] = {
        {"d 3, dominant step positive", 0, 16, {3, 0, 0, 1}, {-1, 0, 0, 0}, {2, 0, 0, 1}},
        {"d 3, dominant step negative", 0, 16, {3, 0, 0, -4}, {-2, 0, 0, 2}, {1, 0, 0, -2}},
        // The lower vertical split runs from the seam row to the bottom, not for seamY rows.
        {"lower split to the bottom", 1, 8, {-2, 1, 0, 0}, {1, -1, 0, 0}, {-1, 0, 0, 0}},
        // The horizontal split covers the whole width and every row below it.
        {"horizontal split", 2, 8, {0, 0, 3, 0}, {0, 0, -1, 0}, {0, 0, 2, 0}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sSplitFixture f(c.seamY);
        std::copy(c.d.begin(), c.d.end(), f.s->fSplitChannelOffset[c.split]);
        ASSERT_TRUE(f.s->Correct(*f.s->fSplitImage, c.split, eChannelOffset, 0));
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                bool nearSide = false;
                int32_t share = 0;
                if (InSplit(c.split, c.seamY, x, y, nearSide))
                    share = (nearSide ? c.nearShare : c.farShare)[size_t(ChannelAt(x, y))];
                ASSERT_EQ(f.At(x, y), f.Before(x, y) + share) << x << "," << y;
            }
    }
}

TEST(SplitApply, ValuePolynomialStopsAtItsZeroCrossing)
{
    struct sCase {
        const char* name;
        std::vector<double> coef;
        bool accepted;
        // First value left uncorrected. For an accepted polynomial that crosses zero it is the
        // larger of the crossing and the fixture's 2000: 10 - 0.01 v crosses at 1000 and keeps
        // 2000, while 10 - 0.001 v uses its own 10000. The order 2 root, 3162.3, is cut to 3162.
        int32_t limit;  // 65536: every sample
    };
    const sCase cases[] = {
        {"order 1, crossing below the default", {10, -0.01}, true, 2000},
        {"order 1, crossing above the default", {10, -0.001}, true, 10000},
        {"order 1, crossing at 65535", {65535, -1}, false, 0},
        {"order 2, the positive root", {10, 0, -1e-6}, true, 3162},
        {"order 0 corrects every sample", {6}, true, 65536},
    };
    // Values over the whole range, bright ones included.
    const tFill ramp = [](int32_t x, int32_t y) { return uint16_t((x * 1031 + y * 2111) % 65536); };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sSplitFixture f(16, ramp);
        // Slot 4 is the model for all channels together. Slots 0 to 3, one per channel, stay unset
        // and are not needed by this strategy.
        f.s->fSplitValueModel[0][4] = Poly(c.coef);
        ASSERT_EQ(f.s->Correct(*f.s->fSplitImage, 0, eGlobalNOrder, 0), c.accepted);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const double v = f.Before(x, y);
                double expected = v;
                if (c.accepted && y < 16 && v < c.limit) {
                    // p is the full step at value v, and each side takes half. The near side adds
                    // just under 0.5 before the fraction is dropped, the far side drops it
                    // directly. With 10 - 0.01 v at v = 500, p is 5: near 497.99999988 becomes
                    // 497, far 502.5 becomes 502, and the two are 5 apart again.
                    double p = 0, power = 1;
                    for (double k : c.coef) {
                        p += k * power;
                        power *= v;
                    }
                    if (c.coef.size() == 1)  // the halves of 6: -3 and +3 for every sample
                        expected = v + (x < kSeamX ? -3 : 3);
                    else if (x < kSeamX)
                        expected = std::trunc(v - p / 2 + 0.49999988);
                    else
                        expected = std::trunc(v + p / 2);
                    // The ramp is 0 at (0, 0), where the near half of a constant 6 would give -3.
                    // Clamping first keeps the conversion to uint16_t in range at both ends.
                    expected = std::clamp(expected, 0.0, 65535.0);
                }
                ASSERT_EQ(f.At(x, y), uint16_t(expected)) << x << "," << y << " v=" << v;
            }
    }
}

TEST(SplitApply, RefusedModelsAndStrategiesLeaveTheBufferAlone)
{
    struct sCase {
        const char* name;
        int32_t strategy;
        // Runs on a new fixture whose models are all unset, so an empty setter is enough for the
        // missing-model cases.
        std::function<void(CSplitCorrection&)> set;
        bool result;
    };
    const sCase cases[] = {
        {"no correction", eNoCorrection, [](CSplitCorrection&) {}, true},
        {"unknown strategy", 7, [](CSplitCorrection&) {}, false},
        {"value polynomial of order 3", eGlobalNOrder,
         [](CSplitCorrection& s) { s.fSplitValueModel[0][4] = Poly({1, 1e-3, 1e-6, 1e-9}); }, false},
        {"value polynomial missing", eGlobalNOrder, [](CSplitCorrection&) {}, false},
        {"along polynomial missing", eYCorrection, [](CSplitCorrection&) {}, false},
        {"a channel's along polynomial missing", eYChannel,
         [](CSplitCorrection& s) {
             // Three of the four channels get a model; the gap at channel 3 alone must refuse the
             // whole split.
             for (int32_t c = 0; c < 3; ++c)
                 s.fSplitYModel[0][c] = Poly({1});
         },
         false},
        {"a channel's value crossing above 65535", eChanPoly,
         [](CSplitCorrection& s) {
             for (int32_t c = 0; c < 4; ++c)
                 s.fSplitValueModel[0][c] = Poly({4});
             // 70000 - v reaches zero at 70000, beyond the 16-bit range. Channels 0, 1 and 3 hold
             // valid constants, yet even they must not be applied, so one bad channel has to stop
             // the split before the first write.
             s.fSplitValueModel[0][2] = Poly({70000, -1});
         },
         false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sSplitFixture f(16);
        c.set(*f.s);
        EXPECT_EQ(f.s->Correct(*f.s->fSplitImage, 0, c.strategy, 1), c.result);
        EXPECT_EQ(f.buffer, f.original);
    }
}

TEST(SplitApply, AlongPolynomialsShareTheirRoundedStep)
{
    {
        SCOPED_TRACE("one polynomial along the vertical seam");
        sSplitFixture f(16);
        // The variable is the buffer row, not the sample value, so the step grows by one every two
        // rows.
        f.s->fSplitYModel[0][4] = Poly({2, 0.5});
        ASSERT_TRUE(f.s->Correct(*f.s->fSplitImage, 0, eYCorrection, 0));
        // Row 10: P = 7, nudged 7.5: near -3, far +4; row 0: P = 2: near -1, far +1.
        for (const auto& [y, nearShare, farShare] : {std::array<int32_t, 3>{10, -3, 4}, {0, -1, 1}})
            for (int32_t x : {0, 5, 31, 32, 63}) {
                SCOPED_TRACE(x);
                EXPECT_EQ(f.At(x, y), f.Before(x, y) + (x < kSeamX ? nearShare : farShare));
            }
        // Row 16 is the first row of the lower split, which index 0 must not reach.
        EXPECT_EQ(f.At(0, 16), f.Before(0, 16));
    }
    {
        SCOPED_TRACE("one polynomial along the horizontal seam");
        sSplitFixture f(16);
        // Model set 2 belongs to the horizontal seam. The rows tested include 15 and 16, directly
        // on either side of it.
        f.s->fSplitYModel[2][4] = Poly({4});
        ASSERT_TRUE(f.s->Correct(*f.s->fSplitImage, 2, eYCorrection, 0));
        for (int32_t y : {0, 15, 16, 31})
            for (int32_t x : {0, 33, 63})
                EXPECT_EQ(f.At(x, y), f.Before(x, y) + (y < 16 ? -2 : 2)) << x << "," << y;
    }
    {
        SCOPED_TRACE("one polynomial per channel along the vertical seam");
        sSplitFixture f(16);
        // The steps are even, so they halve exactly. Channels 1 and 2 still need a constant zero
        // model, because this strategy refuses a split with a missing one.
        const double c0[4] = {4, 0, 0, -2};
        for (int32_t c = 0; c < 4; ++c)
            f.s->fSplitYModel[1][c] = Poly({c0[c]});
        ASSERT_TRUE(f.s->Correct(*f.s->fSplitImage, 1, eYChannel, 0));
        // A positive channel step rounds the far share, a negative one the near share.
        const int32_t nearShare[4] = {-2, 0, 0, 1}, farShare[4] = {2, 0, 0, -1};
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int32_t share = y < 16 ? 0 : (x < kSeamX ? nearShare : farShare)[ChannelAt(x, y)];
                ASSERT_EQ(f.At(x, y), f.Before(x, y) + share) << x << "," << y;
            }
    }
}

TEST(SplitApply, ChannelValuePolynomialsKeepSamplesAboveTheirLimit)
{
    // Every fourth column is 60000, above the limit of 30000. Those columns are even, so channels
    // 0 and 2 have both bright samples to keep and dark ones to change.
    const tFill fill = [](int32_t x, int32_t y) { return uint16_t(x % 4 == 0 ? 60000 : 1000 + y); };
    sSplitFixture f(16, fill);
    const double c0[4] = {4, 0, -6, 2};
    for (int32_t c = 0; c < 4; ++c)
        f.s->fSplitValueModel[0][c] = Poly({c0[c]});
    ASSERT_TRUE(f.s->Correct(*f.s->fSplitImage, 0, eChanPoly, 0));
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const double v = f.Before(x, y);
            double expected = v;
            // The limit also holds for these constant polynomials, unlike the constant of
            // eGlobalNOrder, which corrects every sample. Channel 2 with step -6 turns 1001 in row
            // 1 into 1004 on the near side.
            if (y < 16 && v < 30000)
                expected = v + (x < kSeamX ? -1 : 1) * c0[ChannelAt(x, y)] / 2;
            ASSERT_EQ(f.At(x, y), uint16_t(expected)) << x << "," << y;
        }
}

TEST(SplitApply, CorrectImageStopsAtTheFirstRefusedSplit)
{
    // A step of 4 halves to -2 and +2 whatever the rounding, so the total at a sample shows which
    // splits have run.
    const double offsets[4] = {4, 4, 4, 4};
    {
        SCOPED_TRACE("the first split refused");
        sSplitFixture f(16);
        f.s->fSplitStrategy[0] = 9;
        f.s->SetSplitStrategy(1, eChannelOffset, offsets);
        f.s->SetSplitStrategy(2, eChannelOffset, offsets);
        EXPECT_FALSE(f.s->CorrectImage());
        EXPECT_EQ(f.buffer, f.original);
    }
    {
        SCOPED_TRACE("the second split refused");
        sSplitFixture f(16);
        f.s->SetSplitStrategy(0, eChannelOffset, offsets);
        f.s->fSplitStrategy[1] = 9;
        f.s->SetSplitStrategy(2, eChannelOffset, offsets);
        EXPECT_FALSE(f.s->CorrectImage());
        // Split 0 is not undone after the refusal. Had split 2 run, this would be -4 and the next
        // line +2, so the two checks also prove that it did not.
        EXPECT_EQ(f.At(0, 0), f.Before(0, 0) - 2);
        EXPECT_EQ(f.At(0, 20), f.Before(0, 20));
    }
    {
        SCOPED_TRACE("all three applied");
        sSplitFixture f(16);
        for (int32_t i = 0; i < 3; ++i)
            f.s->SetSplitStrategy(i, eChannelOffset, offsets);
        EXPECT_TRUE(f.s->CorrectImage());
        // Vertical then horizontal: top-left -2 - 2, bottom-right +2 + 2.
        EXPECT_EQ(f.At(0, 0), f.Before(0, 0) - 4);
        EXPECT_EQ(f.At(63, 31), f.Before(63, 31) + 4);
        // Lower left: -2 from the vertical seam and +2 from the horizontal one cancel out.
        EXPECT_EQ(f.At(0, 31), f.Before(0, 31));
    }
    {
        SCOPED_TRACE("marking reports false though the splits were corrected");
        sSplitFixture f(16);
        f.s->fMarkStitch = true;
        f.s->SetSplitStrategy(0, eChannelOffset, offsets);
        // False does not mean an unchanged buffer here, so a caller cannot conclude from it that a
        // split was refused.
        EXPECT_FALSE(f.s->CorrectImage());
        EXPECT_EQ(f.At(0, 0), f.Before(0, 0) - 2);
    }
}

TEST(SplitApply, FakeStepsReplaceTheModelsAndMarkTheBuffer)
{
    // Declared before the fixture, so the key is set both while the object is built and when
    // Correct() runs.
    ScopedKeys keys{{"forceFakeStitch", 1}};
    sSplitFixture f(16);
    ASSERT_TRUE(f.s->Correct(*f.s->fSplitImage, 0, eNoCorrection, 0));
    EXPECT_TRUE(f.s->fTestPatternPainted);
    // The call names only split 0, and with eNoCorrection, yet all three strategies are switched.
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(f.s->fSplitStrategy[i], eChannelOffset);
    EXPECT_EQ(f.s->fSplitChannelOffset[2][2], -512);
    // Channel 0 of split 0: d = 512 split as -256 / +256.
    EXPECT_EQ(f.At(0, 0), f.Before(0, 0) - 256);
    EXPECT_EQ(f.At(32, 0), f.Before(32, 0) + 256);
}

TEST(SplitApply, MarkingPaintsTheStripColumnsBesideTheSeam)
{
    sSplitFixture f(16);
    std::unique_ptr<CGenImage> strips[4];
    // The strips are still null, and the call has to report that as a failure.
    EXPECT_FALSE(f.s->MarkSplitSeam(strips, true, 0));
    for (int32_t c = 0; c < 4; ++c) {
        strips[c] = std::make_unique<CGenImage>(9, 4, 1, 1, CGenImage::kZeroed, nullptr);
        // Each value encodes its source: 371 is channel 3, column 7, row 1. A wrong strip, column
        // or row therefore shows up as a wrong number.
        for (int32_t i = 0; i < 4; ++i)
            for (int32_t col = 0; col < 9; ++col)
                reinterpret_cast<uint16_t*>(strips[c]->GetRow(i))[col] = uint16_t(100 * c + 10 * col + i);
    }
    reinterpret_cast<uint16_t*>(strips[3]->GetRow(1))[8] = 65535;
    // Strip row i fills raw rows 2i and 2i + 1, so four strip rows end at raw row 7. Across the
    // seam the paint covers columns 16 to 47, and the samples just outside must keep their values.
    ASSERT_TRUE(f.s->MarkSplitSeam(strips, true, 0));
    EXPECT_EQ(f.At(16, 0), 70);       // channel 0, eighth column, strip row 0
    EXPECT_EQ(f.At(17, 0), 170);      // channel 1
    EXPECT_EQ(f.At(31, 3), 371);      // row 3: channel 3 of strip row 1
    EXPECT_EQ(f.At(32, 2), 81);       // right of the seam: the ninth column
    EXPECT_EQ(f.At(33, 3), 0);        // 65535 shows as 0
    EXPECT_EQ(f.At(15, 0), f.Before(15, 0));
    EXPECT_EQ(f.At(48, 0), f.Before(48, 0));
    EXPECT_EQ(f.At(20, 8), f.Before(20, 8));  // below the strip's four row pairs

    // Needs a new buffer, since the first one is already painted. With false, strip row i covers
    // the column pair 2i and 2i + 1 instead, so four strip rows end at column 7.
    sSplitFixture h(16);
    ASSERT_TRUE(h.s->MarkSplitSeam(strips, false, 0));
    EXPECT_EQ(h.At(0, 0), 70);   // column 0: channels 0 and 2 down the rows above the seam
    EXPECT_EQ(h.At(0, 1), 270);
    EXPECT_EQ(h.At(1, 0), 170);  // column 1: channels 1 and 3
    EXPECT_EQ(h.At(2, 16), 81);  // below the seam: the ninth column of strip row 1
    EXPECT_EQ(h.At(0, 31), 280);  // the last row below: channel 2, ninth column
    EXPECT_EQ(h.At(8, 0), h.Before(8, 0));  // right of the strip's four column pairs
}

}  // namespace
