// The entry of the DCB object: the white balance into both buffers, the copy-out in each
// orientation and green-only, the refusals that leave the caller's buffers as they were, and
// a requested rectangle that comes out as the same part of the whole crop's result.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using dcbtest::At;

namespace {

constexpr uint16_t kSentinel = 0xEEEE;

struct sRunArgs {
    int32_t width = 16;
    int32_t height = 12;
    CXRect rect{0, 0, 16, 12};
    int32_t left = 0;
    int32_t top = 0;
    int32_t orientation = 0;
    double gains[3] = {1, 1, 1};
    double gainScale = 1;
    bool greenOnly = false;
    bool bayer = true;
    bool out = true;
};

// An object over its own crop of a noisy scene and an output buffer full of sentinels.
struct sRunFixture {
    std::vector<uint16_t> bayer;
    std::vector<uint16_t> out;
    std::unique_ptr<CDcbInterpolation> dcb;

    explicit sRunFixture(const sRunArgs& a)
    {
        bayer.resize(size_t(a.width) * a.height);
        for (size_t i = 0; i < bayer.size(); ++i)
            bayer[i] = uint16_t(3000 + (i * 7919) % 20000);
        out.assign(size_t(a.width) * a.height * 3 + 64, kSentinel);
        dcb = std::make_unique<CDcbInterpolation>(a.width, a.height, a.bayer ? bayer.data() : nullptr, a.rect, a.left,
                                                  a.gainScale, 20.0, a.top, a.orientation, 0, a.gains[0], a.gains[1],
                                                  a.gains[2], 0, 0, 0, a.out ? out.data() : nullptr, a.greenOnly);
    }
};

}  // namespace

// Each sample times the gain of its colour, clamped and truncated, in fBayer and in its own
// channel of the work image; the other channels stay 0.
TEST(DcbRun, WhiteBalanceIntoBothBuffers)
{
    struct sCase {
        uint16_t sample;
        int colour;  // of the site it is put at
        double gain;
        uint16_t expected;
    };
    static constexpr sCase kCases[] = {
        {60000, 0, 1.2, 65535}, {1001, 0, 0.5, 500}, {1000, 1, 1.5, 1500}, {999, 2, 1.7, 1698}, {500, 2, -2.0, 0},
    };
    for (const sCase& c : kCases) {
        sRunArgs args;
        args.width = 4;
        args.height = 4;
        args.rect = CXRect(0, 0, 4, 4);
        args.gains[c.colour] = c.gain;
        sRunFixture f(args);
        std::fill(f.bayer.begin(), f.bayer.end(), c.sample);
        f.dcb->WhiteBalance();
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 4; ++col) {
                const int own = CDcbInterpolation::ColorAt(r, col);
                const uint16_t want = own == c.colour ? c.expected : c.sample;
                EXPECT_EQ(f.bayer[size_t(r) * 4 + col], want) << c.sample << " " << r << " " << col;
                for (int q = 0; q < 4; ++q)
                    EXPECT_EQ(At(*f.dcb, r, col, q), q == own ? want : 0) << c.sample << " " << q;
            }
        }
    }
}

// The rectangle of 4 x 3 pixels at (1, 2) of a 6 x 5 work image, in each orientation and
// green-only. Source pixel (row, column) of the rectangle holds R = 10 row + column, G = R +
// 100, B = R + 200; each expected output lists the rectangle pixels it takes, row-major.
TEST(DcbRun, CopyOutInEachOrientation)
{
    struct sCase {
        int32_t orientation;
        bool greenOnly;
        std::vector<int> pixels;  // 10 row + column of the source, output pixel by pixel
    };
    const std::vector<sCase> cases = {
        {0, false, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}},
        {90, false, {20, 10, 0, 21, 11, 1, 22, 12, 2, 23, 13, 3}},
        {180, false, {23, 22, 21, 20, 13, 12, 11, 10, 3, 2, 1, 0}},
        {270, false, {3, 13, 23, 2, 12, 22, 1, 11, 21, 0, 10, 20}},
        {90, true, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}},
    };
    for (const sCase& c : cases) {
        sRunArgs args;
        args.width = 6;
        args.height = 5;
        args.rect = CXRect(1, 2, 5, 5);
        args.left = 1;
        args.top = 2;
        args.orientation = c.orientation;
        args.greenOnly = c.greenOnly;
        sRunFixture f(args);
        for (int r = 0; r < 5; ++r) {
            for (int col = 0; col < 6; ++col) {
                const int id = 10 * (r - 2) + (col - 1);
                for (int q = 0; q < 3; ++q)
                    At(*f.dcb, r, col, q) = uint16_t(1000 + id + 100 * q);
            }
        }
        ASSERT_TRUE(f.dcb->CheckRunInput());
        f.dcb->CopyOut();
        const size_t values = c.greenOnly ? 1 : 3;
        for (size_t n = 0; n < c.pixels.size(); ++n) {
            for (size_t q = 0; q < values; ++q) {
                const int plane = c.greenOnly ? 1 : int(q);
                EXPECT_EQ(f.out[n * values + q], 1000 + c.pixels[n] + 100 * plane)
                    << c.orientation << " " << c.greenOnly << " pixel " << n;
            }
        }
        for (size_t i = c.pixels.size() * values; i < f.out.size(); ++i)
            ASSERT_EQ(f.out[i], kSentinel) << c.orientation << " " << c.greenOnly << " wrote past the result " << i;
    }
}

// What the caller hands over is checked before anything is written: Run is false with a log
// line, and the Bayer crop and the output are as they were.
TEST(DcbRun, RefusalsLeaveTheBuffersUntouched)
{
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static constexpr double inf = std::numeric_limits<double>::infinity();
    struct sCase {
        const char* name;
        std::function<void(sRunArgs&)> change;
        std::function<void(CDcbInterpolation&)> after;  // on the object before Run, or empty
        const char* logged;
    };
    const std::vector<sCase> cases = {
        {"orientation 45", [](sRunArgs& a) { a.orientation = 45; }, {}, "orientation 45 refused"},
        {"orientation -90", [](sRunArgs& a) { a.orientation = -90; }, {}, "orientation -90 refused"},
        {"wider than the crop", [](sRunArgs& a) { a.rect = CXRect(0, 0, 17, 12); }, {}, "does not fit the crop"},
        {"beyond the crop at its offset",
         [](sRunArgs& a) {
             a.rect = CXRect(4, 0, 16, 12);
             a.left = 5;
         },
         {}, "does not fit the crop"},
        {"negative offset",
         [](sRunArgs& a) {
             a.rect = CXRect(0, 0, 8, 8);
             a.top = -1;
         },
         {}, "does not fit the crop"},
        {"empty rectangle", [](sRunArgs& a) { a.rect = CXRect(3, 3, 3, 8); }, {}, "does not fit the crop"},
        {"a side an int cannot hold",
         [](sRunArgs& a) { a.rect = CXRect(std::numeric_limits<int>::min(), 0, 8, 8); }, {}, "does not fit"},
        {"gain not a number", [](sRunArgs& a) { a.gains[1] = nan; }, {}, "white balance"},
        {"infinite gain scale", [](sRunArgs& a) { a.gainScale = inf; }, {}, "white balance"},
        {"no Bayer buffer", [](sRunArgs& a) { a.bayer = false; }, {}, "no Bayer buffer"},
        {"no output buffer", [](sRunArgs& a) { a.out = false; }, {}, "no output buffer"},
        {"an empty crop",
         [](sRunArgs& a) {
             a.width = 0;
             a.rect = CXRect(0, 0, 0, 12);
         },
         {}, "fImageDir=NULL"},
        {"a candidate missing", {}, [](CDcbInterpolation& d) { d.fImHor.reset(); }, "work buffers missing"},
        {"no work image", {}, [](CDcbInterpolation& d) { d.fImageDir.reset(); }, "not enough memory fImageDir=NULL"},
    };
    for (const sCase& c : cases) {
        sRunArgs args;
        if (c.change)
            c.change(args);
        sRunFixture f(args);
        if (c.after)
            c.after(*f.dcb);
        const std::vector<uint16_t> bayer = f.bayer;
        const std::vector<uint16_t> out = f.out;
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(f.dcb->Run()) << c.name;
        EXPECT_EQ(f.bayer, bayer) << c.name;
        EXPECT_EQ(f.out, out) << c.name;
        EXPECT_TRUE(lgtest::LogContains(c.logged)) << c.name << "\n" << lgtest::LogText();
    }
}

// A second Run finds the work image released and refuses.
TEST(DcbRun, RunsOnce)
{
    sRunFixture f(sRunArgs{});
    ASSERT_TRUE(f.dcb->Run());
    EXPECT_EQ(f.dcb->fImageDir, nullptr);
    EXPECT_EQ(f.dcb->fImHor, nullptr);
    EXPECT_EQ(f.dcb->fImRB, nullptr);
    const std::vector<uint16_t> out = f.out;
    EXPECT_FALSE(f.dcb->Run());
    EXPECT_EQ(f.out, out);
}

// A rectangle inside the crop comes out as that part of the whole crop's result, in every
// orientation and green-only: the offsets and the turn are applied to the same demosaic.
TEST(DcbRun, RectangleIsThePartOfTheWholeResult)
{
    const dcbscene::CScene scene(48, 40);
    std::vector<uint16_t> whole;
    ASSERT_TRUE(dcbscene::DemosaicWhole(scene, whole));
    const int32_t left = 5, top = 6, rw = 30, rh = 22;
    auto expected = [&](int32_t row, int32_t column, int q) {
        return whole[(size_t(top + row) * 48 + left + column) * 3 + q];
    };
    struct sCase {
        int32_t orientation;
        bool greenOnly;
    };
    for (const sCase c : {sCase{0, false}, sCase{90, false}, sCase{180, false}, sCase{270, false}, sCase{0, true}}) {
        std::vector<uint16_t> bayer = scene.Mosaic();
        std::vector<uint16_t> out(size_t(rw) * rh * 3, kSentinel);
        CDcbInterpolation dcb(48, 40, bayer.data(), CXRect(left, top, left + rw, top + rh), left, 1.0, 20.0, top,
                              c.orientation, 0, 1.0, 1.0, 1.0, 0, 0, 0, out.data(), c.greenOnly);
        ASSERT_TRUE(dcb.Run()) << c.orientation;
        int wrong = 0;
        for (int32_t row = 0; row < rh; ++row) {
            for (int32_t column = 0; column < rw; ++column) {
                for (int q = 0; q < 3; ++q) {
                    size_t n = 0;
                    if (c.greenOnly) {
                        if (q != 1)
                            continue;
                        wrong += out[size_t(row) * rw + column] != expected(row, column, 1) ? 1 : 0;
                        continue;
                    }
                    switch (c.orientation) {
                    case 0: n = size_t(row) * rw + column; break;
                    case 90: n = size_t(column) * rh + (rh - 1 - row); break;
                    case 180: n = size_t(rh - 1 - row) * rw + (rw - 1 - column); break;
                    default: n = size_t(rw - 1 - column) * rh + row; break;
                    }
                    wrong += out[n * 3 + q] != expected(row, column, q) ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.orientation << " " << c.greenOnly;
    }
}

// Every stage leaves images too small for it as they are: crops from 1 x 1 up to the sizes
// where the widest windows first fit run whole (under the sanitizers), in every pre-pass form,
// and every pixel of the output is written.
TEST(DcbRun, SmallCropsRunWhole)
{
    for (int32_t w = 1; w <= 13; w += 3) {
        for (int32_t h = 1; h <= 13; h += 2) {
            for (const int32_t fbdd : {0, 1, 2}) {
                std::vector<uint16_t> bayer(size_t(w) * h);
                for (size_t i = 0; i < bayer.size(); ++i)
                    bayer[i] = uint16_t((i * 40503u) % 65536u);
                std::vector<uint16_t> out(size_t(w) * h * 3, kSentinel);
                CDcbInterpolation dcb(w, h, bayer.data(), CXRect(0, 0, w, h), 0, 1.0, 20.0, 0, 0, 0, 1.3, 1.0, 1.7,
                                      fbdd, 0, 0, out.data(), false);
                ASSERT_TRUE(dcb.Run()) << w << " x " << h << " " << fbdd;
                int unwritten = 0;
                for (size_t p = 0; p < out.size() / 3; ++p)
                    unwritten += out[p * 3] == kSentinel && out[p * 3 + 1] == kSentinel && out[p * 3 + 2] == kSentinel;
                EXPECT_EQ(unwritten, 0) << w << " x " << h << " " << fbdd;
            }
        }
    }
}

// "FillDcb" fills the work buffers (and the trace) with a byte pattern instead of zeros: the
// pass runs over it, direction codes of 0xABAB at the border included.
TEST(DcbRun, FilledBuffersRunWhole)
{
    dcbtest::CScopedKeys keys({{"FillDcb", 171}, {"DcbtraceDir", 1}});
    const dcbscene::CScene scene(28, 22);
    std::vector<uint16_t> rgb;
    EXPECT_TRUE(dcbscene::DemosaicWhole(scene, rgb));
    EXPECT_GT(dcbscene::Psnr(rgb, scene.Rgb(), 28, {8, 8, 20, 14}), 30.0);
}
