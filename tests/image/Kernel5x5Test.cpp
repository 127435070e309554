/*
 * Checks ApplyKernel5x5 on small 16-bit patches whose samples reveal their own position. One test
 * sets a single weight to 1, so the result names the pixel that weight reached; the other pins
 * down the 32-bit sum and its unsigned shift.
 */
#include "core/image/Kernel5x5.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// A 7 x 7 patch whose pixel (x, y) holds 100 * y + x, centre at (3, 3).
struct Patch {
    std::array<uint16_t, 49> v{};
    Patch()
    {
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 7; ++x)
                v[size_t(7 * y + x)] = uint16_t(100 * y + x);
    }
    const uint16_t* Centre() const { return &v[24]; }
};

TEST(Kernel5x5, WeightsRunRowByRowAlongTheTwoSteps)
{
    const Patch patch;
    const struct {
        const char* name;
        // Weight i belongs to column i % 5 - 2 and row i / 5 - 2 from the centre. Index 21 with
        // steps 7 and 1 moves -1 * 7 + 2 * 1 = -5 samples, from 303 to 205.
        int32_t weightIndex, columnStep, rowStep;
        uint32_t expected;
    } cases[] = {
        {"top left", 0, 1, 7, 100 * 1 + 1},
        {"right of the centre", 13, 1, 7, 100 * 3 + 4},
        {"bottom row, second", 21, 1, 7, 100 * 5 + 2},
        {"transposed steps", 21, 7, 1, 100 * 2 + 5},
        {"a reversed column step", 10, -1, 7, 100 * 3 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t weights[25] = {};
        weights[c.weightIndex] = 1;
        EXPECT_EQ(ApplyKernel5x5(patch.Centre(), c.columnStep, c.rowStep, weights, 0), c.expected);
    }
}

TEST(Kernel5x5, TheSumIsThirtyTwoBitsShiftedAsUnsigned)
{
    const Patch patch;
    int32_t weights[25] = {};
    weights[12] = 4;  // 4 * 303
    EXPECT_EQ(ApplyKernel5x5(patch.Centre(), 1, 7, weights, 2), 303u);
    weights[12] = -1;  // a negative sum keeps its bits
    EXPECT_EQ(int32_t(ApplyKernel5x5(patch.Centre(), 1, 7, weights, 0)), -303);
    // The bits of -303 read as 4294966993, so the shift brings in zeros and gives 268435437; an
    // arithmetic shift would keep the sign.
    EXPECT_EQ(ApplyKernel5x5(patch.Centre(), 1, 7, weights, 4), uint32_t(-303) >> 4);
    // A kernel whose weights sum to 0 gives 0 on a flat patch.
    std::array<uint16_t, 49> flat;
    flat.fill(4000);
    const int32_t laplace[25] = {0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, -1, 4, -1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ApplyKernel5x5(&flat[24], 1, 7, laplace, 0), 0u);
}

}  // namespace
