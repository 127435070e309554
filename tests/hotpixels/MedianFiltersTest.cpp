// The median filters: the exact selection against std::nth_element, the window median against
// OpenCV's medianBlur on noise and on a rendered scene, and the seam-aware medians on planes
// whose seam values are worked out by hand.
#include "processing/hotpixels/MedianFilters.h"

#include "processing/hotpixels/MedianNetworks.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A single-channel 16-bit plane over its own pixels.
struct sPlane {
    int32_t w, h;
    std::vector<uint16_t> px;
    std::unique_ptr<CGenImage> image;

    sPlane(int32_t width, int32_t height, uint16_t value = 0) : w(width), h(height), px(size_t(width) * height, value)
    {
        image = std::make_unique<CGenImage>(w, h, 1, 1, CGenImage::kWrap, px.data());
    }
    uint16_t& At(int32_t x, int32_t y) { return px[size_t(y) * w + x]; }
};

uint16_t Get(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x];
}

sPlane Noise(int32_t w, int32_t h, uint32_t seed, int lo, int hi)
{
    sPlane p(w, h);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (uint16_t& v : p.px)
        v = uint16_t(d(rng));
    return p;
}

// Gradient, a slanted edge, a zone-plate ring and one-pixel lines, with Poisson-like noise.
sPlane Scene(int32_t w, int32_t h)
{
    sPlane p(w, h);
    std::mt19937 rng(7);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            double v = 2000 + 40 * x;
            if (x > w / 2 + (y - h / 2) * 0.2)
                v = 30000;
            const double r2 = (x - w / 4.0) * (x - w / 4.0) + (y - h / 4.0) * (y - h / 4.0);
            v += 8000 * std::cos(r2 / 40.0);
            if (x % 17 == 0 || y % 23 == 0)
                v = 60000;
            v += std::sqrt(std::max(v, 1.0)) * unit(rng);
            p.At(x, y) = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    return p;
}

TEST(SelectMedian, MatchesNthElementAtTheLowerMedianRank)
{
    std::mt19937 rng(1);
    for (int32_t n = 1; n <= 30; ++n) {
        // Few distinct values (many ties) and the whole 16-bit range.
        for (int range : {3, 65535}) {
            std::uniform_int_distribution<int> d(0, range);
            for (int trial = 0; trial < 300; ++trial) {
                std::vector<uint16_t> v(static_cast<size_t>(n));
                for (uint16_t& x : v)
                    x = uint16_t(d(rng));
                std::vector<uint16_t> sorted = v;
                const size_t k = size_t((n & 1) != 0 ? n / 2 : n / 2 - 1);
                std::nth_element(sorted.begin(), sorted.begin() + long(k), sorted.end());
                ASSERT_EQ(SelectMedian(v.data(), n), sorted[k]) << "n=" << n << " range=" << range;
            }
        }
    }
    EXPECT_EQ(SelectMedian(nullptr, 0), 0);
}

TEST(WindowMedian, SmallWindowsAndBorders)
{
    sPlane src = Noise(9, 7, 3, 0, 1000);
    {
        std::unique_ptr<CGenImage> one = WindowMedian(*src.image, 1, 1);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->fType, 1);
        for (int32_t y = 0; y < src.h; ++y)
            for (int32_t x = 0; x < src.w; ++x)
                ASSERT_EQ(Get(*one, x, y), src.At(x, y));
    }
    {
        // 2 x 2 reaches left and up: x - 1, x and y - 1, y; the second smallest of four.
        std::unique_ptr<CGenImage> two = WindowMedian(*src.image, 2, 2);
        ASSERT_NE(two, nullptr);
        for (int32_t y = 1; y < src.h - 1; ++y)
            for (int32_t x = 1; x < src.w - 1; ++x) {
                std::vector<uint16_t> v = {src.At(x - 1, y - 1), src.At(x, y - 1), src.At(x - 1, y), src.At(x, y)};
                std::sort(v.begin(), v.end());
                ASSERT_EQ(Get(*two, x, y), v[1]) << x << "," << y;
            }
        for (int32_t x = 0; x < src.w; ++x) {
            EXPECT_EQ(Get(*two, x, 0), src.At(x, 0));
            EXPECT_EQ(Get(*two, x, src.h - 1), src.At(x, src.h - 1));
        }
        for (int32_t y = 0; y < src.h; ++y) {
            EXPECT_EQ(Get(*two, 0, y), src.At(0, y));
            EXPECT_EQ(Get(*two, src.w - 1, y), src.At(src.w - 1, y));
        }
    }
    {
        // A hot pixel in a flat field is removed; the one-pixel border keeps the source.
        sPlane flat(8, 6, 500);
        flat.At(3, 2) = 60000;
        flat.At(0, 0) = 7;
        flat.At(7, 5) = 9;
        std::unique_ptr<CGenImage> three = WindowMedian(*flat.image, 3, 3);
        ASSERT_NE(three, nullptr);
        EXPECT_EQ(Get(*three, 3, 2), 500);
        EXPECT_EQ(Get(*three, 0, 0), 7);
        EXPECT_EQ(Get(*three, 7, 5), 9);
        for (int32_t y = 1; y < 5; ++y)
            for (int32_t x = 1; x < 7; ++x)
                EXPECT_EQ(Get(*three, x, y), 500);
    }
}

TEST(WindowMedian, InteriorEqualsOpenCvMedianBlur)
{
    struct sCase {
        const char* name;
        sPlane plane;
    };
    sCase cases[] = {{"noise", Noise(77, 41, 11, 0, 65535)}, {"scene", Scene(203, 131)}};
    for (sCase& c : cases) {
        const cv::Mat mat(c.plane.h, c.plane.w, CV_16UC1, c.plane.px.data());
        for (int k : {3, 5}) {
            cv::Mat ref;
            cv::medianBlur(mat, ref, k);
            std::unique_ptr<CGenImage> out = WindowMedian(*c.plane.image, k, k);
            ASSERT_NE(out, nullptr);
            const int r = k / 2;
            int mismatches = 0;
            for (int32_t y = 0; y < c.plane.h; ++y)
                for (int32_t x = 0; x < c.plane.w; ++x) {
                    const bool border = x < r || y < r || x >= c.plane.w - r || y >= c.plane.h - r;
                    const uint16_t expected = border ? c.plane.At(x, y) : ref.at<uint16_t>(y, x);
                    mismatches += Get(*out, x, y) != expected;
                }
            EXPECT_EQ(mismatches, 0) << c.name << " ksize " << k;
        }
    }
}

TEST(WindowMedian, BandsOnThreadsEqualOneThread)
{
    sPlane src = Scene(157, 97);
    for (auto [w, h] : {std::pair{3, 3}, std::pair{5, 5}, std::pair{4, 3}, std::pair{1, 9}}) {
        std::unique_ptr<CGenImage> one = WindowMedian(*src.image, w, h, 1);
        ASSERT_NE(one, nullptr);
        for (int32_t threads : {2, 3, 8, 500}) {
            std::unique_ptr<CGenImage> banded = WindowMedian(*src.image, w, h, threads);
            ASSERT_NE(banded, nullptr);
            EXPECT_EQ(std::memcmp(one->fBuffer.pV, banded->fBuffer.pV, one->GetBufferSize()), 0)
                << w << "x" << h << " on " << threads << " threads";
        }
    }
}

// The median of sorted columns is a network of compare-exchanges, so it selects the median of
// every input when it does so for every input of zeros and ones: all 2^25 such windows, 64 at
// a time in the bits of a word (the smaller of two is their AND, the larger their OR).
TEST(MedianNetworks, SortedColumnsMedianOfEveryWindowOfZerosAndOnes)
{
    struct sSortBits {
        void operator()(uint64_t& a, uint64_t& b) const
        {
            const uint64_t lo = a & b;
            b = a | b;
            a = lo;
        }
    };
    // Bit l of window k (k < 6) is bit k of l: the low six inputs run through all 64 values.
    uint64_t low[6] = {};
    for (int k = 0; k < 6; ++k)
        for (int l = 0; l < 64; ++l)
            if (((l >> k) & 1) != 0)
                low[k] |= uint64_t(1) << l;
    int64_t wrong = 0;
    for (uint32_t high = 0; high < (1u << 19); ++high) {
        uint64_t column[5][5];
        for (int c = 0; c < 5; ++c) {
            uint64_t v[5];
            for (int r = 0; r < 5; ++r) {
                const int k = r * 5 + c;
                v[r] = k < 6 ? low[k] : (((high >> (k - 6)) & 1) != 0 ? ~uint64_t(0) : 0);
            }
            HotPix::SortNetwork5(v, sSortBits{});
            for (int r = 0; r < 5; ++r)
                column[c][r] = v[r];
        }
        const uint64_t median = HotPix::MedianOfSortedColumns25(column, sSortBits{});
        // The median of 25 zeros and ones is 1 when 13 or more are 1.
        uint64_t expected = 0;
        const int ones = __builtin_popcount(high);
        for (int l = 0; l < 64; ++l)
            if (ones + __builtin_popcount(unsigned(l)) >= 13)
                expected |= uint64_t(1) << l;
        wrong += __builtin_popcountll(median ^ expected);
    }
    EXPECT_EQ(wrong, 0);
}

// One row of the 5 x 5 median from its five source rows against that row of the whole image's
// median, its four edge columns included, with the vector rows and without them, for widths
// from the smallest to groups of 32 with tails, with one scratch kept from row to row.
TEST(WindowMedian, FiveByFiveRowsAreTheRowsOfTheWholeMedian)
{
    for (bool plain : {false, true})
        for (int32_t w : {5, 6, 31, 35, 36, 67, 133}) {
            std::unique_ptr<lgtest::ScopedKey> noSimd =
                plain ? std::make_unique<lgtest::ScopedKey>("nosimd", 1) : nullptr;
            sPlane src = Noise(w, 9, uint32_t(w * 7 + 3), 0, 65535);
            std::unique_ptr<CGenImage> whole = WindowMedian(*src.image, 5, 5);
            ASSERT_NE(whole, nullptr);
            std::vector<uint16_t> ranks, row(size_t(w) + 1, 7);
            for (int32_t y = 2; y < 7; ++y) {
                const uint16_t* rows[5];
                for (int32_t r = 0; r < 5; ++r)
                    rows[r] = reinterpret_cast<const uint16_t*>(src.image->GetRow(y - 2 + r));
                WindowMedian5Row(rows, w, row.data(), ranks);
                int mismatches = 0;
                for (int32_t x = 0; x < w; ++x)
                    mismatches += row[size_t(x)] != Get(*whole, x, y);
                EXPECT_EQ(mismatches, 0) << "width " << w << " row " << y << (plain ? " plain" : " lanes");
                EXPECT_EQ(row[size_t(w)], 7) << "width " << w << ": written past the row";
            }
        }
}

// The 5 x 5 window median with the vector rows and without them ("nosimd") against the
// selection of every window on its own: widths with no group of 32 and with groups and tails,
// noise over the whole range, few values (many ties), a flat plane with hot pixels and planes
// near the top of the range.
TEST(WindowMedian, FiveByFiveAgainstTheSelectionOfEachWindow)
{
    const struct {
        const char* name;
        int32_t w, h;
        int lo, hi;
    } cases[] = {{"narrow noise", 9, 7, 0, 65535}, {"one group", 36, 9, 0, 65535}, {"group and tail", 69, 11, 0, 3},
                 {"groups", 133, 8, 65530, 65535}, {"ties", 100, 12, 1000, 1002}};
    for (bool plain : {false, true})
        for (const auto& c : cases) {
            std::unique_ptr<lgtest::ScopedKey> noSimd =
                plain ? std::make_unique<lgtest::ScopedKey>("nosimd", 1) : nullptr;
            sPlane src = Noise(c.w, c.h, uint32_t(c.w * 31 + c.h), c.lo, c.hi);
            if (c.lo == 1000)
                for (int32_t x = 0; x < c.w; x += 7)
                    src.At(x, x % c.h) = 65535;
            std::unique_ptr<CGenImage> out = WindowMedian(*src.image, 5, 5);
            ASSERT_NE(out, nullptr);
            int mismatches = 0;
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x) {
                    uint16_t expected = src.At(x, y);
                    if (x >= 2 && y >= 2 && x < c.w - 2 && y < c.h - 2) {
                        uint16_t window[25];
                        for (int32_t r = 0; r < 5; ++r)
                            for (int32_t k = 0; k < 5; ++k)
                                window[r * 5 + k] = src.At(x - 2 + k, y - 2 + r);
                        std::nth_element(window, window + 12, window + 25);
                        expected = window[12];
                    }
                    mismatches += Get(*out, x, y) != expected;
                }
            EXPECT_EQ(mismatches, 0) << c.name << (plain ? " plain" : " lanes");
        }
}

TEST(WindowMedian, RefusesWindowsWithoutAreaOrLargerThanTheImage)
{
    sPlane src(6, 4, 100);
    sPlane row(5, 1, 100);
    sPlane column(1, 5, 100);
    sPlane empty(0, 0);
    std::vector<uint8_t> bytes(24, 1);
    CGenImage eightBit(6, 4, 1, 0, CGenImage::kWrap, bytes.data());
    std::vector<uint16_t> rgb(72, 1);
    CGenImage threeChannels(6, 4, 3, 1, CGenImage::kWrap, rgb.data());
    struct sCase {
        const char* name;
        const CGenImage& image;
        int32_t w, h;
        bool accepted;
    } cases[] = {
        {"zero width", *src.image, 0, 3, false},       {"both negative", *src.image, -3, -3, false},
        {"wider than the image", *src.image, 7, 1, false}, {"taller than the image", *src.image, 1, 5, false},
        {"whole image", *src.image, 6, 4, true},         {"one row, 5 x 1", *row.image, 5, 1, true},
        {"one row, 3 x 3", *row.image, 3, 3, false},     {"no pixels", *empty.image, 1, 1, false},
        {"one column, 1 x 5", *column.image, 1, 5, true}, {"one column, 3 x 1", *column.image, 3, 1, false},
        {"8-bit samples", eightBit, 3, 3, false},        {"three channels", threeChannels, 3, 3, false},
    };
    for (const sCase& c : cases) {
        std::unique_ptr<CGenImage> out = WindowMedian(c.image, c.w, c.h);
        EXPECT_EQ(out != nullptr, c.accepted) << c.name;
    }
}

// The seam functions through one entry: FunkyMedianHori works on the transposed plane, and
// its result is transposed back, so every case holds for both.
enum class eSeam { kVertical, kHorizontal };

std::unique_ptr<CGenImage> Seam(eSeam kind, const CGenImage& plane, int32_t n, int32_t s, bool bridging)
{
    if (kind == eSeam::kVertical)
        return FunkyMedian(plane, n, s, bridging);
    std::unique_ptr<CGenImage> t = plane.Transpose();
    std::unique_ptr<CGenImage> out = FunkyMedianHori(*t, n, s, bridging);
    return out == nullptr ? nullptr : out->Transpose();
}

const char* Name(eSeam kind)
{
    return kind == eSeam::kVertical ? "FunkyMedian" : "FunkyMedianHori";
}

TEST(SeamMedian, LevelDifferenceMovesTheOtherSideHalfway)
{
    // n = 1: one row per window, s = 4 on eight columns, so each row is a case of its own. The
    // narrow medians are those of columns 1..3 and 4..6; d = far - near, q = d / 2 toward zero,
    // r = d - q. Columns 3 (near side) and 4 (far side) take 5-value medians in which the other
    // side's values are moved by q or r and clamped.
    struct sRow {
        const char* name;
        uint16_t c[8];
        int32_t column;
        uint16_t expected;
    } rows[] = {
        {"d = 101: far side lowered by q = 50", {10, 10, 10, 5000, 111, 111, 111, 111}, 3, 61},
        {"d = 101: near side raised by r = 51", {10, 10, 10, 10, 0, 111, 5000, 0}, 4, 61},
        {"d = -101: far side raised by 50", {111, 0, 111, 5000, 10, 10, 10, 10}, 3, 60},
        {"d = -101: near side lowered by 51", {111, 111, 111, 111, 10, 0, 5000, 10}, 4, 60},
        {"a value lowered below 0 becomes 0", {0, 1000, 1000, 0, 0, 500, 65535, 0}, 4, 500},
        {"a value raised past 65535 becomes 65535", {0, 0, 1000, 65535, 65535, 500, 0, 0}, 3, 1000},
    };
    sPlane plane(8, int32_t(std::size(rows)));
    for (int32_t y = 0; y < plane.h; ++y)
        for (int32_t x = 0; x < 8; ++x)
            plane.At(x, y) = rows[y].c[x];
    for (eSeam kind : {eSeam::kVertical, eSeam::kHorizontal}) {
        std::unique_ptr<CGenImage> out = Seam(kind, *plane.image, 1, 4, true);
        ASSERT_NE(out, nullptr) << Name(kind);
        for (int32_t y = 0; y < plane.h; ++y)
            EXPECT_EQ(Get(*out, rows[y].column, y), rows[y].expected) << Name(kind) << ": " << rows[y].name;
    }
}

TEST(SeamMedian, StepsStaySharpAndHotPixelsGo)
{
    // n = 5 and s = 8 on 16 columns by 14 rows: near side L, far side L + 100.
    constexpr uint16_t L = 1000;
    struct sCase {
        const char* name;
        bool bridging;
        bool hotPixel;  // one at (6, 6), on the near side next to the seam
    } cases[] = {
        {"clean step, bridging", true, false},
        {"clean step, no bridging", false, false},
        {"hot pixel, bridging", true, true},
        {"hot pixel, no bridging", false, true},
    };
    for (eSeam kind : {eSeam::kVertical, eSeam::kHorizontal})
        for (const sCase& c : cases) {
            sPlane plane(16, 14);
            for (int32_t y = 0; y < plane.h; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    plane.At(x, y) = x < 8 ? L : L + 100;
            if (c.hotPixel)
                plane.At(6, 6) = 60000;
            std::unique_ptr<CGenImage> out = Seam(kind, *plane.image, 5, 8, c.bridging);
            ASSERT_NE(out, nullptr) << Name(kind) << ": " << c.name;
            for (int32_t y = 2; y < plane.h - 2; ++y)
                for (int32_t x = 2; x < 14; ++x)
                    ASSERT_EQ(Get(*out, x, y), x < 8 ? L : L + 100)
                        << Name(kind) << ": " << c.name << " at " << x << "," << y;
        }
}

TEST(SeamMedian, BridgingReachesIntoASpreadSide)
{
    // Near columns alternate so that the far side's halfway values become the median of
    // column s - 1: rows of 100 / 900 / 100 in columns 5, 6, 7 and far side 1000. The narrow
    // near median is 100, d = 900, q = 450: column 7 sees ten values of 100, five of 900 and
    // ten of 550, median 550 (without the move it would be 900).
    sPlane plane(16, 12);
    for (int32_t y = 0; y < plane.h; ++y)
        for (int32_t x = 0; x < 16; ++x)
            plane.At(x, y) = x >= 8 ? 1000 : (x == 6 || x == 3 ? 900 : 100);
    for (eSeam kind : {eSeam::kVertical, eSeam::kHorizontal}) {
        std::unique_ptr<CGenImage> out = Seam(kind, *plane.image, 5, 8, true);
        ASSERT_NE(out, nullptr);
        for (int32_t y = 2; y < 10; ++y)
            EXPECT_EQ(Get(*out, 7, y), 550) << Name(kind) << " row " << y;
    }
}

TEST(SeamMedian, NarrowWindowsAreClampedIntoThePlane)
{
    // Without bridging the narrow windows are 9 rows high (n + 4), centred where they fit and
    // moved inside the plane at its top and bottom. Near side: 100 in rows 0..8, 900 below;
    // far side 1000. Rows 2 and 11 take rows 0..8 and 5..13.
    sPlane plane(16, 14);
    for (int32_t y = 0; y < plane.h; ++y)
        for (int32_t x = 0; x < 16; ++x)
            plane.At(x, y) = x >= 8 ? 1000 : (y <= 8 ? 100 : 900);
    const struct {
        int32_t row;
        uint16_t nearSide;
    } rows[] = {{2, 100}, {8, 100}, {9, 900}, {11, 900}};
    for (eSeam kind : {eSeam::kVertical, eSeam::kHorizontal}) {
        std::unique_ptr<CGenImage> out = Seam(kind, *plane.image, 5, 8, false);
        ASSERT_NE(out, nullptr);
        for (const auto& r : rows) {
            EXPECT_EQ(Get(*out, 6, r.row), r.nearSide) << Name(kind) << " row " << r.row;
            EXPECT_EQ(Get(*out, 7, r.row), r.nearSide) << Name(kind) << " row " << r.row;
            EXPECT_EQ(Get(*out, 8, r.row), 1000) << Name(kind) << " row " << r.row;
        }
    }
}

TEST(SeamMedian, MainColumnsAreFiveByFiveMediansAndTheRestIsCopied)
{
    // n = 5, s = 8 on 16 columns: medians in columns 2..5 and 10..13, the seam in 6..9, columns
    // 0, 1, 14, 15 and the top and bottom two rows copied. A plane mirrored about the seam has
    // d = 0, so with bridging the seam columns are plain 5 x 5 medians too.
    sPlane plane = Noise(16, 20, 5, 800, 1200);
    for (int32_t y = 0; y < plane.h; ++y)
        for (int32_t x = 8; x < 16; ++x)
            plane.At(x, y) = plane.At(15 - x, y);
    std::unique_ptr<CGenImage> reference = WindowMedian(*plane.image, 5, 5);
    ASSERT_NE(reference, nullptr);
    for (eSeam kind : {eSeam::kVertical, eSeam::kHorizontal}) {
        std::unique_ptr<CGenImage> out = Seam(kind, *plane.image, 5, 8, true);
        ASSERT_NE(out, nullptr);
        for (int32_t y = 0; y < plane.h; ++y)
            for (int32_t x = 0; x < 16; ++x) {
                const bool copied = y < 2 || y >= plane.h - 2 || x < 2 || x >= 14;
                const uint16_t expected = copied ? plane.At(x, y) : Get(*reference, x, y);
                ASSERT_EQ(Get(*out, x, y), expected) << Name(kind) << " at " << x << "," << y;
            }
    }
}

TEST(SeamMedian, RefusesPlanesOutsideTheContract)
{
    sPlane plane(16, 12, 100);
    struct sCase {
        const char* name;
        int32_t w, h, n, s;
        bool bridging;
    } cases[] = {
        {"n = 0", 16, 12, 0, 8, true},
        {"s below 4", 16, 12, 5, 3, true},
        {"s + 4 past the plane", 16, 12, 5, 13, true},
        {"fewer rows than the narrow window", 16, 8, 5, 8, false},  // e = 9
        {"one row", 16, 1, 5, 8, true},
        {"no pixels", 0, 0, 5, 8, true},
    };
    for (const sCase& c : cases) {
        sPlane p(c.w, c.h, 100);
        EXPECT_EQ(FunkyMedian(*p.image, c.n, c.s, c.bridging), nullptr) << c.name;
        std::unique_ptr<CGenImage> t = c.w > 0 ? p.image->Transpose() : nullptr;
        const CGenImage& hori = t != nullptr ? *t : *p.image;
        EXPECT_EQ(FunkyMedianHori(hori, c.n, c.s, c.bridging), nullptr) << c.name;
    }
    EXPECT_NE(FunkyMedian(*plane.image, 5, 8, false), nullptr);
    EXPECT_NE(FunkyMedian(*plane.image, 5, 12, true), nullptr);
}

// The median of the 5 x 5 window at (x, y), each sample (k, r) first through value(k, r, v).
template <class Value>
uint16_t Window5(const sPlane& plane, int32_t x, int32_t y, Value value)
{
    std::vector<uint16_t> window;
    for (int32_t r = y - 2; r <= y + 2; ++r)
        for (int32_t k = x - 2; k <= x + 2; ++k)
            window.push_back(value(k, r, plane.px[size_t(r) * plane.w + k]));
    std::nth_element(window.begin(), window.begin() + 12, window.end());
    return window[12];
}

TEST(SeamMedian, FiveRowWindowsMatchTheirDefinitionOnRandomPlanes)
{
    // Random samples over the whole 16-bit range on planes wide and tall enough for the vector
    // forms: away from the seam's four columns every median is that of its 5 x 5 window; with
    // bridging the four take the window with the other side moved by the narrow medians' step:
    // FunkyMedian by the step of the target's row, FunkyMedianHori (here transposed) by that of
    // each sample's row.
    struct sCase {
        int32_t w, h, s;
        bool bridging;
    } cases[] = {{16, 70, 8, true}, {16, 53, 8, false}, {24, 41, 12, true}};
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> any(0, 65535);
    for (eSeam kind : {eSeam::kVertical, eSeam::kHorizontal})
        for (const sCase& c : cases) {
            sPlane plane(c.w, c.h);
            for (uint16_t& v : plane.px)
                v = uint16_t(any(random));
            std::unique_ptr<CGenImage> out = Seam(kind, *plane.image, 5, c.s, c.bridging);
            ASSERT_NE(out, nullptr) << Name(kind);
            // The narrow medians of a row: 3 columns by 5 rows beside the seam.
            auto narrow = [&](int32_t y, int32_t first) {
                std::vector<uint16_t> v;
                const int32_t t = std::clamp(y - 2, 0, c.h - 5);
                for (int32_t r = t; r < t + 5; ++r)
                    for (int32_t k = first; k < first + 3; ++k)
                        v.push_back(plane.At(k, r));
                std::nth_element(v.begin(), v.begin() + 7, v.end());
                return int32_t(v[7]);
            };
            auto step = [&](int32_t y) { return narrow(y, c.s) - narrow(y, c.s - 3); };
            for (int32_t y = 2; y < c.h - 2; ++y)
                for (int32_t x = 2; x < c.w - 2; ++x) {
                    const bool seamColumn = x >= c.s - 2 && x <= c.s + 1;
                    if (seamColumn && !c.bridging)
                        continue;
                    const bool nearTarget = x < c.s;
                    const uint16_t expected = Window5(plane, x, y, [&](int32_t k, int32_t r, uint16_t v) {
                        if (!seamColumn || nearTarget == (k < c.s))
                            return v;
                        const int32_t d = step(kind == eSeam::kVertical ? y : r);
                        const int32_t moved = nearTarget ? v - d / 2 : v + (d - d / 2);
                        return uint16_t(std::clamp(moved, 0, 65535));
                    });
                    ASSERT_EQ(Get(*out, x, y), expected) << Name(kind) << " " << c.w << "x" << c.h << " at " << x
                                                         << "," << y;
                }
        }
}

}  // namespace
