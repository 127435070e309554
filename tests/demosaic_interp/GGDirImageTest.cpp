// The dispatcher of the directional interpolators: descriptors and aligned blocks, margins,
// the fixed-point gains of the tile copy, the conversion to RGB, refused arguments, tiles
// against one tile, and a cancel.

#include "processing/demosaic_interp/GGDirImage.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"
#include "processing/demosaic_interp/GGDirConvertPrivate.h"
#include "demosaic_interp/InterpTestSupport.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unistd.h>
#include <vector>
#include <xmmintrin.h>

namespace {

TEST(GGDirImage, MarginsOfColourFilterStrengths)
{
    const struct {
        int32_t strength, margin;
    } cases[] = {{0, 16},  {-1, 30},  {-100, 30}, {1, 30},  {5, 30},  {9, 30},
                 {10, 30}, {11, 31},  {25, 45},   {40, 60}, {41, 60}, {100, 60}};
    for (const auto& c : cases)
        EXPECT_EQ(GetInterpolationMargin(c.strength), c.margin) << c.strength;
}

TEST(GGDirImage, AllocatedBlocksArePageAlignedWithPaddedRows)
{
    sGGDirImage image;
    GGDirAllocImage(image, 1000, 3, 3);
    ASSERT_NE(image.data, nullptr);
    EXPECT_EQ(image.rowBytes, 6144);  // 6000 bytes padded to 512
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data) % uintptr_t(getpagesize()), 0u);
    EXPECT_EQ(image.allocatedBytes % size_t(getpagesize()), 0u);
    EXPECT_GE(image.allocatedBytes, size_t(6144) * 3);
    // The buffered image adopts the block and frees it with the matching call (ASan checks).
    std::unique_ptr<CBufferedImage> buffered = GGDirMakeBufferedImage(image, true);
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(image.allocatedBytes, 0u);
    EXPECT_EQ(buffered->fSamplesPerRow, 3072u);
    EXPECT_EQ(buffered->GetPixelPtr(0, 1), image.data + 3072);
    sGGDirImage wrapped;
    GGDirWrapImage(wrapped, *buffered);
    EXPECT_EQ(wrapped.data, image.data);
    EXPECT_EQ(wrapped.rowBytes, 6144);
    EXPECT_EQ(wrapped.allocatedBytes, 0u);

    sGGDirImage huge;
    EXPECT_EQ(GGDirAllocImage(huge, 0x7FFFFFFF, 0x7FFFFFFF, 3).data, nullptr);
    EXPECT_EQ(GGDirAllocImage(huge, 0, 10, 3).data, nullptr);
}

TEST(GGDirImage, FixedPointGainsAndTheTileCopy)
{
    const struct {
        CVector3 gains;
        double scale;
        int32_t shift;
        int64_t red, green, blue;
        double factor;
    } cases[] = {
        {{2.0, 1.0, 1.5}, 1, 12, 8192, 4096, 6144, 1},
        {{20, 1, 1}, 1, 11, 40960, 2048, 2048, 1},
        {{200, 1, 1}, 1, 8, 51200, 256, 256, 1},
        // Scale below 1: the gains alone reach the mosaic, the luminance is halved later.
        {{2.0, 1.0, 1.5}, 0.5, 12, 8192, 4096, 6144, 0.5},
        // Scale above 1 enters the multipliers and the shift.
        {{10, 1, 1}, 2, 11, 40960, 4096, 4096, 1},
    };
    for (const auto& c : cases) {
        const sGGDirGains g = GGDirFixedGains(c.gains, c.scale, 1.0);
        EXPECT_EQ(g.shift, c.shift) << c.gains.x;
        EXPECT_EQ(g.red, c.red) << c.gains.x;
        EXPECT_EQ(g.green, c.green) << c.gains.x;
        EXPECT_EQ(g.blue, c.blue) << c.gains.x;
        EXPECT_DOUBLE_EQ(g.outputFactor, c.factor);
    }
    const sGGDirGains g = GGDirFixedGains({2.0, 1.0, 1.5}, 1, 1);
    const uint16_t red[4] = {1000, 1000, 0, 40000};
    const uint16_t blue[4] = {1000, 1000, 0, 40000};
    uint16_t out[4];
    GGDirGainRow(red, out, 4, true, g);
    EXPECT_EQ(out[0], 2000);   // red
    EXPECT_EQ(out[1], 1000);   // green
    EXPECT_EQ(out[2], 1);      // 0 becomes 1
    EXPECT_EQ(out[3], 40000);  // green, unchanged
    GGDirGainRow(blue, out, 4, false, g);
    EXPECT_EQ(out[0], 1000);  // green
    EXPECT_EQ(out[1], 1500);  // blue
    EXPECT_EQ(out[3], 60000);
    const uint16_t bright[2] = {40000, 0};
    GGDirGainRow(bright, out, 2, true, g);
    EXPECT_EQ(out[0], 65535);
    // A gain whose product overflows 32 bits (headroom below 1 keeps the whole scale in the
    // multipliers) still saturates instead of wrapping.
    const sGGDirGains big = GGDirFixedGains({200, 1, 1}, 1, 0.01);
    GGDirGainRow(bright, out, 2, true, big);
    EXPECT_EQ(out[0], 65535);
    EXPECT_EQ(big.shift, 8);
}

// The vector gain rows (32 samples a step where the processor has AVX-512, then 16) against
// the plain ones ("nosimd") for every shift the gains give, at widths around both steps and
// their rests, over samples that include 0 and 65535.
TEST(GGDirImage, VectorGainRowsMatchPlainRows)
{
    const struct {
        CVector3 gains;
        double scale;
    } cases[] = {{{1, 1, 1}, 1}, {{2.1, 1, 1.6}, 1}, {{15.95, 1, 3}, 1}, {{31, 20, 1}, 1},
                 {{63, 1, 40}, 1},  {{127, 1, 1}, 1},    {{250, 1, 1}, 1},  {{300, 1, 1}, 1}, {{1, 0.25, 0.001}, 1}};
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> any(0, 65535);
    std::vector<uint16_t> source(1003);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = i % 7 == 0 ? 65535 : (i % 11 == 0 ? 0 : uint16_t(any(rng)));
    for (const auto& c : cases) {
        const sGGDirGains g = GGDirFixedGains(c.gains, c.scale, 1);
        for (int32_t width : {1, 15, 16, 17, 31, 32, 33, 48, 63, 64, 1003})
            for (bool redRow : {true, false}) {
                std::vector<uint16_t> plain(static_cast<size_t>(width)), fast(static_cast<size_t>(width));
                {
                    lgtest::ScopedKeys keys{{"nosimd", 1}};
                    GGDirGainRow(source.data(), plain.data(), width, redRow, g);
                }
                GGDirGainRow(source.data(), fast.data(), width, redRow, g);
                EXPECT_EQ(fast, plain) << c.gains.x << " shift " << g.shift << " width " << width;
            }
    }
}

// The tile copy of every sample value, with and without the vector code, at 16, 17, 40 and 48
// samples a row (whole steps of either width and rests), against the product shifted and clamped in 64 bits:
// multipliers at the edges of 16 bits, of the shift and of the clamp, every shift the 16-bit
// paths take and the first they do not.
TEST(GGDirImage, TileCopyOfEverySampleAgainstTheWideProduct)
{
    const int64_t multipliers[] = {0, 1, 255, 256, 4095, 4096, 4097, 6144, 32768, 65535, 65536, 70000};
    const int32_t shifts[] = {0, 1, 8, 11, 12, 15, 16};
    std::vector<uint16_t> source(65536 + 40), out(source.size());
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint16_t(i < 65536 ? i : 65535 - i % 7);
    for (bool plain : {false, true}) {
        std::vector<std::pair<const char*, int>> keys;
        if (plain)
            keys.emplace_back("nosimd", 1);
        lgtest::ScopedKeys scoped(keys);
        for (int64_t even : multipliers)
            for (int64_t odd : {int64_t(4096), even, int64_t(65535) - even})
                for (int32_t shift : shifts) {
                    sGGDirGains g;
                    g.red = even;
                    g.green = odd;
                    g.shift = shift;
                    for (int32_t width : {16, 17, 40, 48})
                        for (size_t start = 0; start + size_t(width) <= source.size(); start += size_t(width)) {
                            GGDirGainRow(source.data() + start, out.data() + start, width, true, g);
                            for (int32_t x = 0; x < width; ++x) {
                                const int64_t v = source[start + size_t(x)];
                                const int64_t p = (v * ((x & 1) != 0 ? odd : even)) >> shift;
                                ASSERT_EQ(out[start + size_t(x)], uint16_t(std::clamp<int64_t>(p, 1, 65535)))
                                    << "sample " << v << " multiplier " << even << "/" << odd << " shift " << shift
                                    << " plain " << plain;
                            }
                        }
                }
    }
}

TEST(GGDirImage, ConversionToRgb)
{
    const struct {
        uint16_t L;
        int16_t cr, cb;
        double k;
        uint16_t r, g, b;
    } cases[] = {
        {1000, 0, 0, 1, 1000, 1000, 1000},
        {1000, 8192, 0, 1, 1750, 750, 750},
        {1000, 0, 0, 0.5, 500, 500, 500},
        {65535, 0, 0, 1, 65534, 65534, 65534},  // luminance clamped to 65534 first
        {40000, 32767, -16384, 1, 65535, 20001, 0},  // out of gamut: clamped, G from the unclamped R, B
    };
    for (const auto& c : cases) {
        uint16_t rgb[3];
        GGDirConvertRow(&c.L, &c.cr, &c.cb, rgb, 1, c.k);
        EXPECT_EQ(rgb[0], c.r) << c.L << " " << c.cr;
        EXPECT_EQ(rgb[1], c.g) << c.L << " " << c.cr;
        EXPECT_EQ(rgb[2], c.b) << c.L << " " << c.cr;
    }
}

/// The luminance and colour differences of n pixels: random luminance (65535 where full says),
/// small random differences, and any differences where wide says (weights outside the
/// conversion's 32-bit fast range).
struct sConversionInput {
    std::vector<uint16_t> L;
    std::vector<int16_t> cr, cb;
};

template <class Wide, class Full>
sConversionInput ConversionInput(int32_t n, uint32_t seed, Wide wide, Full full)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> lum(0, 65535), small(-3000, 3000), any(-32768, 32767);
    sConversionInput in{std::vector<uint16_t>(size_t(n)), std::vector<int16_t>(size_t(n)),
                        std::vector<int16_t>(size_t(n))};
    for (int32_t x = 0; x < n; ++x) {
        in.L[size_t(x)] = uint16_t(full(x) ? 65535 : lum(rng));
        in.cr[size_t(x)] = int16_t(wide(x) ? any(rng) : small(rng));
        in.cb[size_t(x)] = int16_t(wide(x) ? any(rng) : small(rng));
    }
    return in;
}

// Whole rows (four pixels at a time where the processor allows) equal the pixels converted one
// by one, over random values that include weights outside the 32-bit fast range.
TEST(GGDirImage, ConversionOfRowsEqualsPixels)
{
    const int32_t n = 1003;
    auto [L, cr, cb] = ConversionInput(
        n, 11, [](int32_t x) { return x % 37 == 0; }, [](int32_t) { return false; });
    // With and without the vector code; rows of every length up to 40 from an odd start (the
    // sixteen- and eight-pixel steps and their rests), and the whole row.
    for (bool plain : {false, true}) {
        std::vector<std::pair<const char*, int>> keys;
        if (plain)
            keys.emplace_back("nosimd", 1);
        lgtest::ScopedKeys scoped(keys);
        for (double k : {1.0, 0.5}) {
            std::vector<uint16_t> row(size_t(n) * 3), single(size_t(n) * 3);
            GGDirConvertRow(L.data(), cr.data(), cb.data(), row.data(), n, k);
            for (int32_t x = 0; x < n; ++x)
                GGDirConvertRow(&L[size_t(x)], &cr[size_t(x)], &cb[size_t(x)], &single[size_t(x) * 3], 1, k);
            EXPECT_EQ(row, single) << k << " plain " << plain;
            for (int32_t length = 1; length <= 40; ++length) {
                std::vector<uint16_t> part(size_t(length) * 3);
                GGDirConvertRow(&L[5], &cr[5], &cb[5], part.data(), length, k);
                ASSERT_TRUE(std::equal(part.begin(), part.end(), single.begin() + 15))
                    << "length " << length << " factor " << k << " plain " << plain;
            }
        }
    }
}

// The AVX-512 doubled rows against ConvertPixel, pixel by pixel: every row start a multiple of
// 4 bytes past a cache line (the masked lead of up to 15 pairs), lengths up to 40 and whole
// rows (the masked rest), with and without a second row, half pixels whose weights fall
// outside the fast range alone, in a step's rest, and a whole step of them; nothing outside
// the 6 n words of each row is written. Starts 2 bytes past a boundary, and a second row
// another distance past one, are refused with nothing written.
TEST(GGDirImage, DoubledRowsInAvx512EqualPixels)
{
    if (!ProcessorHasAvx512())
        GTEST_SKIP() << "no AVX-512";
    const int32_t n = 300;
    // Outside the fast range: one in 41, and half pixels 100 to 115 together.
    const auto [L, cr, cb] = ConversionInput(
        n, 5, [](int32_t j) { return j % 41 == 3 || (j >= 100 && j < 116); }, [](int32_t j) { return j % 50 == 7; });
    std::vector<uint16_t> expected(size_t(n) * 6);
    for (int32_t j = 0; j < n; ++j) {
        ggdir::ConvertPixel(L[size_t(j)], cr[size_t(j)], cb[size_t(j)], &expected[size_t(j) * 6], 1.0);
        std::copy_n(&expected[size_t(j) * 6], 3, &expected[size_t(j) * 6 + 3]);
    }
    constexpr uint16_t kUntouched = 0xABCD;
    // Two rows in one block, 64-byte aligned, whole cache lines apart; each row's words start
    // at word 32 + shift / 2.
    const size_t rowWords = (size_t(n) * 6 + 128 + 31) / 32 * 32;
    std::vector<uint16_t> block(2 * rowWords + 64);
    uint16_t* base = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64 / 2;
    auto check = [&](int32_t first, int32_t count, int32_t shift, int32_t secondShift, bool withSecond) {
        std::fill(block.begin(), block.end(), kUntouched);
        uint16_t* row = base + 32 + shift / 2;
        uint16_t* second = withSecond ? base + rowWords + 32 + secondShift / 2 : nullptr;
        const bool refused = shift % 4 != 0 || (withSecond && secondShift != shift) || count <= 0;
        const bool done = ggdir::ConvertRowDoubled512(&L[size_t(first)], &cr[size_t(first)], &cb[size_t(first)], row,
                                                      second, count);
        _mm_sfence();
        EXPECT_EQ(done, !refused) << "shift " << shift << " second " << secondShift << " count " << count;
        int32_t wrong = 0;
        for (uint16_t* r : {row, second}) {
            if (r == nullptr)
                continue;
            for (size_t k = 0; k < rowWords; ++k) {
                const ptrdiff_t at = ptrdiff_t(k) - 32;
                const bool inside = !refused && at >= 0 && at < 6 * count;
                const uint16_t want = inside ? expected[size_t(first) * 6 + size_t(at)] : kUntouched;
                wrong += (r - 32)[k] != want;
            }
        }
        EXPECT_EQ(wrong, 0) << "first " << first << " count " << count << " shift " << shift << " second "
                            << withSecond << " " << secondShift;
    };
    for (int32_t shift = 0; shift < 64; shift += 2)
        for (int32_t count : {1, 2, 15, 16, 17, 31, 33, 40, 200, n - 5})
            for (bool withSecond : {false, true})
                check(count >= n - 5 ? 5 : 90, count, shift, shift, withSecond);
    for (int32_t count = 0; count <= 40; ++count)
        check(101, count, 12, 12, true);
    check(0, n, 8, 24, true);
    check(0, n, 0, 2, true);
}

std::vector<uint16_t> Mosaic(int32_t w, int32_t h)
{
    return dcbscene::CScene(w, h, false).Mosaic();
}

TEST(GGDirInterpolator, RefusedArgumentsWriteNothing)
{
    std::vector<uint16_t> mosaic(64 * 64, 1000);
    std::vector<uint16_t> rgb(48 * 48 * 3, 7);
    auto make = [&](int32_t w, int32_t h, int32_t samples, int32_t rowBytes, uint16_t* data) {
        sGGDirImage d;
        d.data = data;
        d.width = w;
        d.height = h;
        d.samples = samples;
        d.rowBytes = rowBytes;
        return d;
    };
    const sGGDirImage src = make(64, 64, 1, 128, mosaic.data());
    const sGGDirImage dst = make(48, 48, 3, 48 * 6, rgb.data());
    const CXRect out(8, 8, 56, 56);
    const struct {
        const char* name;
        sGGDirImage src, dst;
    } cases[] = {
        {"destination without data", src, make(48, 48, 3, 288, nullptr)},
        {"destination of one sample", src, make(48, 48, 1, 288, rgb.data())},
        {"destination narrower than the output", src, make(47, 48, 3, 288, rgb.data())},
        {"destination lower than the output", src, make(48, 47, 3, 288, rgb.data())},
        {"destination rows too short", src, make(48, 48, 3, 287, rgb.data())},
        {"odd source width", make(63, 64, 1, 128, mosaic.data()), dst},
        {"odd source height", make(64, 63, 1, 128, mosaic.data()), dst},
        {"source without data", make(64, 64, 1, 128, nullptr), dst},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GGDirInterpolator({0, 0}, out, {1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 0, c.src, c.dst, false),
                  kErrorNULLPointer)
            << c.name;
        EXPECT_EQ(rgb, std::vector<uint16_t>(48 * 48 * 3, 7)) << c.name;
    }
    EXPECT_EQ(GGDirInterpolator({0, 0}, out, {1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 0, src, dst, false), kVarOK);
    // Inside the margin of 16 the flat mosaic comes back (to a unit: the vector
    // interpolator's pair estimates carry a + 1 in their denominators); the border band is
    // not written.
    EXPECT_NEAR(rgb[(size_t(16) * 48 + 16) * 3], 1000, 1);
    EXPECT_EQ(rgb[0], 7);
}

// 512-pixel tiles that overlap by twice the margin give the pixels one 1024-pixel tile gives,
// bit for bit, with the colour filter off; the source origin only moves the rectangle.
TEST(GGDirInterpolator, TilesEqualOneTile)
{
    const int32_t w = 904, h = 600;
    std::vector<uint16_t> mosaic = Mosaic(w, h);
    std::vector<uint16_t> tiled;
    ASSERT_EQ(interptest::Run(mosaic, w, h, CXRect(16, 16, w - 16, h - 16), tiled), kVarOK);

    // The left 880 columns as a source of their own: one tile across.
    const int32_t sw = 880;
    std::vector<uint16_t> left(size_t(sw) * h);
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(mosaic.begin() + int64_t(y) * w, sw, left.begin() + int64_t(y) * sw);
    std::vector<uint16_t> one;
    ASSERT_EQ(interptest::Run(left, sw, h, CXRect(16, 16, sw - 16, h - 16), one), kVarOK);
    int64_t differing = 0;
    for (int32_t y = 0; y < h - 32; ++y)
        for (int32_t x = 0; x < sw - 32; ++x)
            for (int q = 0; q < 3; ++q)
                differing += tiled[(size_t(y) * (w - 32) + x) * 3 + q] != one[(size_t(y) * (sw - 32) + x) * 3 + q];
    EXPECT_EQ(differing, 0);

    // The same source placed at image origin (100, 50) with the rectangle moved along.
    sGGDirImage src;
    src.data = left.data();
    src.width = sw;
    src.height = h;
    src.samples = 1;
    src.rowBytes = sw * 2;
    std::vector<uint16_t> moved(one.size());
    sGGDirImage dst;
    dst.data = moved.data();
    dst.width = sw - 32;
    dst.height = h - 32;
    dst.samples = 3;
    dst.rowBytes = dst.width * 6;
    ASSERT_EQ(GGDirInterpolator({100, 50}, CXRect(116, 66, 100 + sw - 16, 50 + h - 16), {1, 1, 1}, 0, nullptr, 0, 1,
                                1, 0, 0, src, dst, false),
              kVarOK);
    EXPECT_EQ(moved, one);
}

class CCancelAfter : public CTaskQueues {
public:
    explicit CCancelAfter(int32_t asks) : fLeft(asks) {}
    bool IsCancelled() override { return fLeft-- <= 0; }
    int32_t fLeft;
};

TEST(GGDirInterpolator, CancelReportsCancelAndKeepsTheTilesDone)
{
    const int32_t w = 1200, h = 400;
    std::vector<uint16_t> mosaic = Mosaic(w, h);
    std::vector<uint16_t> whole;
    ASSERT_EQ(interptest::Run(mosaic, w, h, CXRect(16, 16, w - 16, h - 16), whole), kVarOK);
    CCancelAfter cancel(1);
    interptest::sRun r;
    r.progress = &cancel;
    std::vector<uint16_t> part;
    ASSERT_EQ(interptest::Run(mosaic, w, h, CXRect(16, 16, w - 16, h - 16), part, r), kVarCancel);
    // The first tile (columns 16..495) is written as in the whole run, the rest is untouched.
    const int32_t ow = w - 32;
    EXPECT_EQ(part[(size_t(100) * ow + 10) * 3], whole[(size_t(100) * ow + 10) * 3]);
    EXPECT_EQ(part[(size_t(100) * ow + 900) * 3], 0);
    EXPECT_EQ(part[(size_t(100) * ow + 900) * 3 + 1], 0);
}

}  // namespace
