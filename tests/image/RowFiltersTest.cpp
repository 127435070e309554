/*
 * Checks the 3x3 and 5x5 row filters in two ways: against results worked out by hand, and by
 * running the SSE2 and AVX2 versions beside their scalar twins on the same random rows. sRows
 * supplies three rows, and a filter gets a pointer to the middle one plus the stride to reach the
 * other two. The neighbour clamp takes no stride; it needs the minimum and maximum rows that
 * MinMaxRow3Float makes from the rows above and below, so those calls come first. The end samples
 * of a row follow other rules than the inside, and these differ from filter to filter.
 */
#include "core/image/RowFilters.h"

#include "core/foundation/PlatformUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Three rows of `width` samples at a stride of width + 5; filters get the middle row.
template <class T>
struct sRows {
    // The stride is larger than the width, so a filter that mixes up the two reads from the wrong
    // place. Row 0 starts at samples.data(), and a filter given Middle() finds rows 0 and 2 at
    // -stride and +stride.
    int32_t width;
    int32_t stride;
    std::vector<T> samples;
    sRows(int32_t w, T fill) : width(w), stride(w + 5), samples(size_t(3 * (w + 5)), fill) {}
    T& At(int32_t x, int32_t y) { return samples[size_t(y * stride + x)]; }
    const T* Middle() const { return samples.data() + stride; }
};

// The fixed seed gives the same samples on each run. The loop also fills the five spare samples
// after each row, with values from the whole 16-bit range.
sRows<uint16_t> RandomU16(int32_t width, uint32_t seed)
{
    std::mt19937 rng(seed);
    sRows<uint16_t> r(width, 0);
    for (uint16_t& s : r.samples)
        s = uint16_t(rng());
    return r;
}

sRows<float> RandomFloat(int32_t width, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-100, 100);
    sRows<float> r(width, 0);
    for (float& s : r.samples)
        s = d(rng);
    return r;
}

TEST(RowFilters, ScalarFiltersOnAKnownNeighbourhood)
{
    // Column x = 1 of:   1  2  3
    //                    4 10  6
    //                    7  8  9
    sRows<uint16_t> r(3, 0);
    const uint16_t v[3][3] = {{1, 2, 3}, {4, 10, 6}, {7, 8, 9}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            r.At(x, y) = v[y][x];
    // The initial 99 shows that the ends are really written: SmoothRow3x3 must replace it with 0
    // there.
    std::vector<uint16_t> smooth(3, 99);
    SmoothRow3x3(r.Middle(), smooth.data(), r.stride, 3);
    // 4*10 + 2*(4 + 6 + 2 + 8) + 1 + 3 + 7 + 9 = 100; >> 4 = 6.
    EXPECT_EQ(smooth, (std::vector<uint16_t>{0, 6, 0}));
    std::vector<int16_t> detail(3, 99);
    DiagonalDetailRow(r.Middle(), detail.data(), r.stride, 3);
    // floor((40 - 20) / 8) = 2.
    EXPECT_EQ(detail, (std::vector<int16_t>{0, 2, 0}));
    // A negative result has to round down: (0 - 20) / 8 = -2.5 gives -3, where C++ integer
    // division would give -2.
    r.At(1, 1) = 0;
    DiagonalDetailRow(r.Middle(), detail.data(), r.stride, 3);
    EXPECT_EQ(detail[1], -3) << "floor(-20 / 8)";
    // The centre is still 0 from the step above, so the middle row is 4 0 6 and its median is 4,
    // not the 6 that 4 10 6 would give.
    std::vector<uint16_t> median(3, 99);
    FilterRow3x3(r.Middle(), median.data(), r.stride, 3);
    // Row medians 2, 4, 8: median 4. The ends are copied.
    EXPECT_EQ(median, (std::vector<uint16_t>{4, 4, 6}));
}

TEST(RowFilters, MedianDropsALoneBrightPixel)
{
    sRows<uint16_t> r(12, 500);
    // Three neighbours that include the spike also include two samples of 500, so their median is
    // 500 and the spike never gets through.
    r.At(6, 1) = 60000;
    std::vector<uint16_t> out(12);
    FilterRow3x3(r.Middle(), out.data(), r.stride, 12);
    EXPECT_EQ(out, std::vector<uint16_t>(12, 500));
    sRows<float> f(12, 5.0f);
    f.At(6, 1) = 1e6f;
    std::vector<float> fout(12);
    MedianRow3x3FloatSSE2(f.Middle(), fout.data(), f.stride, 12);
    EXPECT_EQ(fout, std::vector<float>(12, 5.0f));
}

TEST(RowFilters, Convolve5x5)
{
    std::vector<uint16_t> image(7 * 7);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(i * 3);
    const uint16_t* centre = image.data() + 3 * 7 + 3;
    int32_t delta[25] = {};
    // Kernel entry (dy + 2) * 5 + (dx + 2) weighs the sample at (dx, dy) from the centre, without
    // mirroring. The shift of 3 undoes the weight of 8: 8 * 75 >> 3 = 75.
    delta[(0 + 2) * 5 + (1 + 2)] = 8;  // dy = 0, dx = +1
    EXPECT_EQ(Convolve5x5(centre, 1, 7, delta, 3), image[3 * 7 + 4]);
    int32_t ones[25];
    std::fill(ones, ones + 25, -1);
    int32_t sum = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            sum += image[size_t((3 + dy) * 7 + 3 + dx)];
    // The samples rise evenly around the centre value 72, so sum = 25 * 72 = 1800 and the result
    // is -1800 >> 2 = -450.
    EXPECT_EQ(Convolve5x5(centre, 1, 7, ones, 2), (-sum) >> 2) << "arithmetic shift of a negative sum";
    // The far corner of the window.
    int32_t corner[25] = {};
    // Entry 0 is dx = -2, dy = -2, which leads from row 3, column 3 to row 1, column 1.
    corner[0] = 1;
    const uint16_t* mid = image.data() + 3 * 7 + 3;
    EXPECT_EQ(Convolve5x5(mid, 1, 7, corner, 0), image[1 * 7 + 1]);
}

TEST(RowFilters, VectorFiltersMatchTheirScalarTwins)
{
    // An SSE2 register holds eight 16-bit samples or four floats. Widths 1 to 40 cover rows
    // shorter than one register and each remainder that full steps can leave.
    for (int32_t width = 1; width <= 40; ++width) {
        const size_t n = size_t(width);
        sRows<uint16_t> u = RandomU16(width, uint32_t(width));
        std::vector<int16_t> a(n), b(n);
        SmoothRow3x3SSE2(u.Middle(), a.data(), u.stride, width);
        SmoothRow3x3Scalar(u.Middle(), b.data(), u.stride, width);
        ASSERT_EQ(a, b) << "SmoothRow3x3 width " << width;
        DiagonalDetailRowSSE2(u.Middle(), a.data(), u.stride, width);
        DiagonalDetailRowScalar(u.Middle(), b.data(), u.stride, width);
        ASSERT_EQ(a, b) << "DiagonalDetailRow width " << width;

        sRows<float> f = RandomFloat(width, uint32_t(width + 100));
        std::vector<float> fa(n), fb(n), fc(n), fd(n);
        SmoothRow3x3FloatSSE2(f.Middle(), fa.data(), f.stride, width);
        SmoothRow3x3FloatScalar(f.Middle(), fb.data(), f.stride, width);
        // The floats are compared without a tolerance, so the vector code has to add in an order
        // that rounds exactly like the scalar code.
        ASSERT_EQ(fa, fb) << "SmoothRow3x3Float width " << width;
        MedianRow3x3FloatSSE2(f.Middle(), fa.data(), f.stride, width);
        MedianRow3x3FloatScalar(f.Middle(), fb.data(), f.stride, width);
        ASSERT_EQ(fa, fb) << "MedianRow3x3Float width " << width;
        MinMaxRow3FloatSSE2(f.Middle(), fa.data(), fc.data(), width);
        MinMaxRow3FloatScalar(f.Middle(), fb.data(), fd.data(), width);
        ASSERT_EQ(fa, fb) << "MinMaxRow3 max width " << width;
        ASSERT_EQ(fc, fd) << "MinMaxRow3 min width " << width;

        std::vector<float> maxAbove(n), minAbove(n), maxBelow(n), minBelow(n);
        // samples.data() is the row above and samples.data() + 2 * stride the row below. Both
        // clamps get these same extremes, so a mismatch comes from the clamp and not from its
        // input.
        MinMaxRow3FloatSSE2(f.samples.data(), maxAbove.data(), minAbove.data(), width);
        MinMaxRow3FloatSSE2(f.samples.data() + 2 * f.stride, maxBelow.data(), minBelow.data(), width);
        ClampRowToNeighboursSSE2(f.Middle(), maxAbove.data(), minAbove.data(), maxBelow.data(), minBelow.data(),
                                 fa.data(), width);
        ClampRowToNeighboursScalar(f.Middle(), maxAbove.data(), minAbove.data(), maxBelow.data(), minBelow.data(),
                                   fb.data(), width);
        ASSERT_EQ(fa, fb) << "ClampRowToNeighbours width " << width;
    }
}

// Bits, not values: not-a-number and the signed zeros count.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Comparing floats with == would reject a not-a-number against itself and accept 0 against -0;
    // memcmp does neither. The sizes are compared first so that memcmp stays inside both vectors.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RowFilters, Avx2FloatFiltersMatchTheirScalarTwins)
{
    // AVX2 code on a processor without it raises an illegal instruction, which would end the whole
    // test program instead of failing one test.
    if (!ProcessorHasAvx2())
        GTEST_SKIP() << "no AVX2";
    // Widths around the eight-sample steps (no step, steps and a rest, the scalar ends); the
    // samples hold ties, signed zeros and not-a-number, where a minimum or maximum taken
    // with its operands the other way round gives other bits.
    using Filter3 = void (*)(const float*, float*, int32_t, int32_t);
    const struct {
        const char* name;
        Filter3 wide, scalar;
    } rows3[] = {{"SmoothRow3x3Float", SmoothRow3x3FloatAvx2, SmoothRow3x3FloatScalar},
                 {"MedianRow3x3Float", MedianRow3x3FloatAvx2, MedianRow3x3FloatScalar}};
    const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 7.0f, -7.0f};
    for (int32_t width = 1; width <= 40; ++width)
        for (bool awkward : {false, true}) {
            const size_t n = size_t(width);
            sRows<float> f = RandomFloat(width, uint32_t(width + 300));
            if (awkward) {
                std::mt19937 rng{uint32_t(width)};
                // About half of the samples are replaced, so special values meet ordinary ones as
                // well as each other within one neighbourhood.
                for (float& s : f.samples)
                    if (rng() % 2 == 0)
                        s = special[rng() % std::size(special)];
            }
            const std::string where = std::string(" width ") + std::to_string(width) + (awkward ? " awkward" : "");
            std::vector<float> a(n), b(n), c(n), d(n);
            for (const auto& r : rows3) {
                r.wide(f.Middle(), a.data(), f.stride, width);
                r.scalar(f.Middle(), b.data(), f.stride, width);
                EXPECT_TRUE(SameBits(a, b)) << r.name << where;
            }
            MinMaxRow3FloatAvx2(f.Middle(), a.data(), c.data(), width);
            MinMaxRow3FloatScalar(f.Middle(), b.data(), d.data(), width);
            EXPECT_TRUE(SameBits(a, b)) << "MinMaxRow3Float max" << where;
            EXPECT_TRUE(SameBits(c, d)) << "MinMaxRow3Float min" << where;
            // The neighbour rows' extremes: the rows above and below through the scalar twin.
            std::vector<float> maxAbove(n), minAbove(n), maxBelow(n), minBelow(n);
            MinMaxRow3FloatScalar(f.samples.data(), maxAbove.data(), minAbove.data(), width);
            MinMaxRow3FloatScalar(f.samples.data() + 2 * f.stride, maxBelow.data(), minBelow.data(), width);
            ClampRowToNeighboursAvx2(f.Middle(), maxAbove.data(), minAbove.data(), maxBelow.data(), minBelow.data(),
                                     a.data(), width);
            ClampRowToNeighboursScalar(f.Middle(), maxAbove.data(), minAbove.data(), maxBelow.data(), minBelow.data(),
                                       b.data(), width);
            EXPECT_TRUE(SameBits(a, b)) << "ClampRowToNeighbours" << where;
        }
}

TEST(RowFilters, RowEnds)
{
    // 16-bit vector filters: the averages beyond the ends count as 0.
    sRows<uint16_t> u(10, 1000);
    std::vector<int16_t> s(10);
    SmoothRow3x3SSE2(u.Middle(), s.data(), u.stride, 10);
    // w = 1000 inside; at x = 0: avg(avg(1000, 1000), avg(1000, 0)) = avg(1000, 500) = 750.
    EXPECT_EQ(s[0], 750);
    EXPECT_EQ(s[5], 1000);
    EXPECT_EQ(s[9], 750);
    DiagonalDetailRowSSE2(u.Middle(), s.data(), u.stride, 10);
    // Two of the four diagonal neighbours lie beyond the end and count as 0: (4 * 1000 - 2 * 1000)
    // / 8 = 250. Inside the row all four count, and 500 - 500 = 0.
    EXPECT_EQ(s[0], 500 - 250);
    EXPECT_EQ(s[5], 0);

    // Float smoothing and median repeat the edge column: a constant row stays constant.
    sRows<float> f(10, 3.0f);
    std::vector<float> out(10);
    SmoothRow3x3FloatSSE2(f.Middle(), out.data(), f.stride, 10);
    EXPECT_EQ(out, std::vector<float>(10, 3.0f));

    // Min/max: left of sample 0 is sample 3, right of the last is 0.
    std::vector<float> row{5, 6, 7, -9, 8, 4};
    std::vector<float> mx(6), mn(6);
    MinMaxRow3FloatSSE2(row.data(), mx.data(), mn.data(), 6);
    // At x = 0 the filter sees -9 (sample 3), 5 and 6, so the maximum is 6 and the minimum -9. At
    // x = 5 it sees 8, 4 and 0, so they are 8 and 0.
    EXPECT_EQ(mx, (std::vector<float>{6, 7, 7, 8, 8, 8}));
    EXPECT_EQ(mn, (std::vector<float>{-9, 5, -9, -9, -9, 0}));
    // A row shorter than four samples takes its last sample for sample 3.
    std::vector<float> shortRow{2, 1};
    MinMaxRow3FloatSSE2(shortRow.data(), mx.data(), mn.data(), 2);
    EXPECT_EQ(mx[0], 2);
    // Sample 0 sees 1, 2 and 1. A 0 in place of the absent sample 3 would make this minimum 0.
    EXPECT_EQ(mn[0], 1);
}

TEST(RowFilters, ClampToNeighboursCutsASpike)
{
    sRows<float> f(8, 10.0f);
    f.At(4, 1) = 100;
    f.At(3, 0) = 12;
    std::vector<float> maxA(8), minA(8), maxB(8), minB(8), out(8);
    MinMaxRow3FloatSSE2(f.samples.data(), maxA.data(), minA.data(), 8);
    MinMaxRow3FloatSSE2(f.samples.data() + 2 * f.stride, maxB.data(), minB.data(), 8);
    ClampRowToNeighboursSSE2(f.Middle(), maxA.data(), minA.data(), maxB.data(), minB.data(), out.data(), 8);
    // Sample 4 has 12, 10, 10 above it and 10, 10, 10 below, so 100 is cut to 12.
    EXPECT_EQ(out[4], 12) << "the largest neighbour above";
    // Sample 2 also has the 12 above it; its range is 10 to 12, and a value already inside the
    // range stays as it is.
    EXPECT_EQ(out[2], 10);
}

}  // namespace
