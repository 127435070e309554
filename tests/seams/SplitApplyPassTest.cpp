// CorrectImage over the whole buffer against the splits corrected one by one, and against the
// buffers the one-by-one correction gave on the same random captures (their FNV-1a hashes), for
// every strategy, both signs of the dominant step and all three seams at once.

#include "processing/seams/SplitCorrection.h"

#include "seams/SeamTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using seamtest::ScopedKeys;

namespace {

// Both seams of every case (column 33 or 34, row 13, 20 or 21) lie inside this size, so each has
// samples on both sides.
constexpr int32_t kW = 70, kH = 45;

sStitchModelFit Poly(std::vector<double> coef, double sign)
{
    // Scaling every coefficient negates the whole polynomial, not just one term, so sign -1 keeps
    // the shape and turns the step.
    for (double& c : coef)
        c *= sign;
    sStitchModelFit m;
    // The degree is the coefficient count less one: {1.5} gives 0, {4.3, 0.21, -0.004} gives 2. An
    // empty list would give -1.
    m.SetPolynomial(int32_t(coef.size()) - 1, coef.data());
    return m;
}

// Noise around 1000 with every fourth sample anywhere in 0..65535 and a few at the ends, so
// that the value limits, the clamps and both rounding directions are reached.
std::vector<uint16_t> RandomCapture(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> any(0, 65535), near(800, 1200), pick(0, 15);
    std::vector<uint16_t> v(size_t(kW) * kH);
    for (uint16_t& s : v) {
        const int32_t p = pick(rng);
        // Of 16 equally likely picks, 0 and 1 give the two ends, 2 to 5 the full range and 6 to 15
        // a value near 1000. Only the chosen branch draws again, so changing a range or the order
        // of draws changes the capture and needs new hashes.
        s = uint16_t(p == 0 ? 0 : p == 1 ? 65535 : p < 6 ? any(rng) : near(rng));
    }
    return v;
}

uint64_t Fnv1a(const std::vector<uint16_t>& v)
{
    uint64_t h = 14695981039346656037ull;
    // Low byte first by shifting, whatever the machine's byte order: 0x1234 feeds 0x34, then 0x12.
    for (const uint16_t s : v)
        for (const uint8_t b : {uint8_t(s & 0xff), uint8_t(s >> 8)}) {
            h ^= b;
            h *= 1099511628211ull;
        }
    return h;
}

// A quadrant-sensor correction over buffer with its seams at (seamX, seamY).
std::unique_ptr<CSplitCorrection> Over(std::vector<uint16_t>& buffer, int32_t seamX, int32_t seamY)
{
    // The keys last only until this function returns, so they cover construction but not the later
    // correction.
    ScopedKeys keys{{"ForceSplitX", seamX}, {"ForceSplitAlg", 2}};
    // The correction works in place on the caller's vector, which must outlive the object and not
    // be resized.
    auto s = std::make_unique<CSplitCorrection>(buffer.data(), kW, kH, 0, std::vector<double>{15, 15, 15, 15}, 20.0,
                                                1.0, 256, 7, false);
    // The seam row is set after construction, in the object and in its split image alike; the two
    // must agree.
    s->fYmiddle = seamY;
    s->fSplitImage->fSplitY = seamY;
    s->fHasHoriSplit = 1;
    // Both limits lie within the capture's 0..65535, so samples fall on either side of them.
    s->fValueLimit[eGlobalNOrder] = 2000;
    s->fValueLimit[eChanPoly] = 30000;
    return s;
}

// The recipe of one split: strategy with models scaled by sign (sign -1 turns the dominant step).
void Recipe(CSplitCorrection& s, int32_t split, int32_t strategy, double sign)
{
    switch (strategy) {
    case eChannelOffset: {
        const double d[4] = {3 * sign, -1 * sign, 2 * sign, -2 * sign};
        s.SetSplitStrategy(split, strategy, d);
        return;
    }
    case eGlobalNOrder: {
        const sStitchModelFit m = Poly({20, -0.012, 1e-6}, sign);
        ASSERT_TRUE(s.SetSplitStrategy(split, strategy, &m));
        return;
    }
    case eYCorrection: {
        const sStitchModelFit m = Poly({4.3, 0.21, -0.004}, sign);
        ASSERT_TRUE(s.SetSplitStrategy(split, strategy, &m));
        return;
    }
    case eYChannel: {
        // Degrees 1, 2, 0 and 1 in one split, so the channels cannot share a single degree.
        const sStitchModelFit m[4] = {Poly({3.5, 0.1}, sign), Poly({-2.5, 0.05, 0.001}, sign), Poly({1.5}, sign),
                                      Poly({-4.5, -0.02}, sign)};
        ASSERT_TRUE(s.SetSplitStrategy(split, strategy, m));
        return;
    }
    case eChanPoly: {
        const sStitchModelFit m[4] = {Poly({6, -0.0002}, sign), Poly({-3, 0.0001}, sign), Poly({2.5, 0}, sign),
                                      Poly({-5, 0.0001, 1e-10}, sign)};
        ASSERT_TRUE(s.SetSplitStrategy(split, strategy, m));
        return;
    }
    default:
        // Strategies 0 and 9 of the table end here: they are stored as they are, with no model.
        s.fSplitStrategy[split] = strategy;
    }
}

TEST(SplitApplyPass, CorrectImageEqualsTheSplitsOneByOne)
{
    struct sCase {
        const char* name;
        std::array<int32_t, 3> strategy;
        double sign;
        int32_t seamX, seamY;
        uint64_t hash;  // of the buffer the splits corrected one by one gave
    };
    const sCase cases[] = {
        {"channel offsets +", {1, 1, 1}, 1, 34, 20, 0x2f71446ca21e395eull},
        {"channel offsets -", {1, 1, 1}, -1, 34, 20, 0xc915ef5809a9bd3eull},
        {"value polynomial +", {2, 2, 2}, 1, 34, 20, 0xbced187b61ed4658ull},
        {"value polynomial -", {2, 2, 2}, -1, 34, 20, 0xf732bbd6ff9277b5ull},
        {"along polynomial +", {3, 3, 3}, 1, 34, 20, 0x6972754819407e8full},
        {"along polynomial -", {3, 3, 3}, -1, 34, 20, 0x7ac2e59fca33845bull},
        {"along per channel +", {4, 4, 4}, 1, 34, 20, 0xbf50b9957eb3f896ull},
        {"along per channel -", {4, 4, 4}, -1, 34, 20, 0x0d4767139aee6695ull},
        {"value per channel +", {5, 5, 5}, 1, 34, 20, 0x5039e47f88ee0fdaull},
        {"value per channel -", {5, 5, 5}, -1, 34, 20, 0x168d201589937553ull},
        {"mixed, odd seam row", {2, 4, 5}, 1, 34, 13, 0xf36a040041a5a14aull},
        {"mixed, odd seam column", {5, 3, 1}, -1, 33, 13, 0x0ae0bc1d85dd2420ull},
        {"mixed, horizontal seam only", {0, 0, 4}, 1, 34, 21, 0x85fe38a4ffd356feull},
        {"the second split refused", {2, 9, 5}, 1, 34, 20, 0xb870bfcaf3fa3cb4ull},
        {"value models mixed", {2, 5, 5}, -1, 34, 20, 0x5e28f8322e6a4265ull},
        {"value models mixed, odd seams", {5, 5, 2}, 1, 33, 13, 0xe228bb78ab8324d6ull},
        {"value models, no lower split", {5, 0, 2}, -1, 34, 13, 0x8db0ec11aa83cc17ull},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const sCase& c = cases[k];
        SCOPED_TRACE(c.name);
        // The seed follows the row's position, 101 for the first and 117 for the last. A row
        // inserted in the middle would shift the seeds of those after it and break their hashes,
        // so new rows belong at the end.
        const std::vector<uint16_t> original = RandomCapture(uint32_t(101 + k));
        std::vector<uint16_t> whole = original, oneByOne = original;
        auto a = Over(whole, c.seamX, c.seamY);
        auto b = Over(oneByOne, c.seamX, c.seamY);
        for (int32_t i = 0; i < 3; ++i) {
            Recipe(*a, i, c.strategy[size_t(i)], c.sign);
            Recipe(*b, i, c.strategy[size_t(i)], c.sign);
        }
        const bool refused = c.strategy[1] == 9;
        EXPECT_EQ(a->CorrectImage(), !refused);
        bool result = true;
        // Stops at the first refusal. With {2, 9, 5} split 0 is corrected, split 1 refuses and
        // split 2 is not tried; CorrectImage has to leave the same partly corrected buffer.
        for (int32_t i = 0; i < 3 && result; ++i)
            result = b->Correct(*b->fSplitImage, i, b->fSplitStrategy[i], 0);
        EXPECT_EQ(result, !refused);
        // Without this, two passes that both did nothing would count as equal.
        EXPECT_NE(oneByOne, original);
        EXPECT_EQ(whole, oneByOne);
        // Catches a change that alters both passes alike, which the comparison above cannot see.
        // On failure the new hash is printed in hex.
        EXPECT_EQ(Fnv1a(oneByOne), c.hash) << std::hex << Fnv1a(oneByOne);
    }
}

}  // namespace
