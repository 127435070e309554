// The line resizer: the plan of its two stages for the sizes, the line protocol (flags per
// call when enlarging, equal sizes, surplus lines), the ceiling, re-initialisation, the box
// sums of large factors, the image cache's downsizer, the seams it fills; against OpenCV's
// resize: integer factors equal INTER_AREA, and rendered test charts match INTER_AREA
// followed by INTER_CUBIC.
#include "processing/lens/Resize.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/rawimage/RawImagePreviewServices.h"
#include "core/rawimage/ScannerTIFF.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using Image = std::vector<uint16_t>;  // rows of width x 3 samples

// Pushes the image through the resizer in the calling order: the next line only when the
// last was consumed, the last line again when none is left, a destination line whenever one
// is produced, until all are there. The number of calls is bounded.
Image Resized(CResizeAC& resize, const Image& source, uint32_t width, uint32_t height, uint32_t dw, uint32_t dh)
{
    Image out(size_t(dw) * dh * 3);
    uint32_t row = 0, produced = 0;
    for (uint32_t calls = 0; produced < dh && calls < 4 * (height + dh) + 16; ++calls) {
        bool consumed = false, ready = false;
        resize.ProcessLine(source.data() + size_t(row) * width * 3, out.data() + size_t(produced) * dw * 3, consumed,
                           ready);
        if (ready)
            ++produced;
        if (consumed && row + 1 < height)
            ++row;
    }
    EXPECT_EQ(produced, dh);
    return out;
}

Image Random(uint32_t width, uint32_t height, uint16_t top, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, top);
    Image image(size_t(width) * height * 3);
    for (auto& v : image)
        v = uint16_t(value(random));
    return image;
}

cv::Mat AsMat(const Image& image, uint32_t width, uint32_t height)
{
    return cv::Mat(int(height), int(width), CV_16UC3, const_cast<uint16_t*>(image.data())).clone();
}

double Psnr(const Image& a, const cv::Mat& b, double peak)
{
    double sum = 0;
    const uint16_t* p = b.ptr<uint16_t>(0);
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - p[i]) * (double(a[i]) - p[i]);
    const double mse = sum / double(a.size());
    return 10 * std::log10(peak * peak / mse);
}

}  // namespace

// The plan of one axis: the box factor, the size after it, and whether the cubic stage runs.
TEST(Resize, StagePlanBySize)
{
    const struct {
        uint32_t source, destination;
        bool integral;
        uint32_t intermediate;
        bool spline;
    } cases[] = {
        {6000, 1000, true, 1000, false},  // factor 6
        {6005, 1000, true, 1000, false},  // the last 5 dropped
        {2500, 1000, true, 1250, true},   // boxes of 2, then 1250 -> 1000
        {8000, 300, true, 320, true},     // boxes of 25
        {4000, 3000, false, 4000, true},  // less than a halving: cubic only
        {2999, 1000, true, 1499, true},   // boxes of 2, the last pixel unused
        {1000, 1000, false, 1000, false},
        {500, 1000, false, 500, true},
    };
    for (const auto& c : cases) {
        CResize resize(c.source, 7, c.destination, 7, false);
        EXPECT_EQ(resize.IsIntegralActive(), c.integral) << c.source << " -> " << c.destination;
        EXPECT_EQ(resize.GetIntermediateWidth(), c.intermediate) << c.source << " -> " << c.destination;
        EXPECT_EQ(resize.IsSplineActive(), c.spline) << c.source << " -> " << c.destination;
    }
    CResize halved(2999, 7, 1000, 7, false);
    ASSERT_NE(halved.GetIntegralStage(), nullptr);
    EXPECT_EQ(halved.GetIntegralStage()->GetFactorX(), 2);
    EXPECT_EQ(halved.GetIntegralStage()->GetSourceWidth(), 2999u);
}

// 6005 x 8 -> 1000 x 2 averages exact 6 x 4 boxes (the last 5 columns unused); lines after
// the last destination line are taken and give nothing.
TEST(Resize, ExactBoxesAndSurplusLines)
{
    const Image source = Random(6005, 9, 16383, 1);
    CResize resize(6005, 9, 1000, 2, false);
    ASSERT_FALSE(resize.IsSplineActive());
    const Image out = Resized(resize, source, 6005, 9, 1000, 2);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 1000; x += 111)
            for (int c = 0; c < 3; ++c) {
                uint64_t sum = 0;
                for (uint32_t j = 0; j < 4; ++j)
                    for (uint32_t i = 0; i < 6; ++i)
                        sum += source[(size_t(y * 4 + j) * 6005 + x * 6 + i) * 3 + c];
                EXPECT_EQ(out[(size_t(y) * 1000 + x) * 3 + c], sum / 24) << x << "," << y;
            }
    uint16_t line[3000];
    bool consumed = false, produced = true;
    resize.ProcessLine(source.data() + 8 * 6005 * 3, line, consumed, produced);
    EXPECT_TRUE(consumed);
    EXPECT_FALSE(produced);
}

// Enlarging 2 -> 4 lines: the flags of each call, as the preview writer and the TIFF writer
// rely on them; equal sizes copy each line with both flags.
TEST(Resize, LineProtocol)
{
    const Image source = {100, 200, 300, 400, 500, 600};
    CResize enlarge(1, 2, 1, 4, false);
    const bool flags[][2] = {{true, false}, {false, true}, {false, true}, {false, true}, {false, true}, {false, false}};
    const uint16_t* lines[] = {source.data(), source.data() + 3, source.data() + 3, source.data() + 3,
                               source.data() + 3, source.data() + 3};
    uint16_t out[3];
    std::vector<uint16_t> produced;
    for (size_t call = 0; call < 6; ++call) {
        bool consumed = !flags[call][0], ready = !flags[call][1];
        enlarge.ProcessLine(lines[call], out, consumed, ready);
        EXPECT_EQ(consumed, flags[call][0]) << "call " << call + 1;
        EXPECT_EQ(ready, flags[call][1]) << "call " << call + 1;
        if (ready)
            produced.push_back(out[0]);
    }
    ASSERT_EQ(produced.size(), 4u);
    EXPECT_LE(produced[0], produced[1]);
    EXPECT_LE(produced[2], produced[3]);
    // The last line lies beyond line 1: the replicated bottom edge, where the kernel overshoots.
    EXPECT_GE(produced[3], 400);

    const Image same = Random(5, 3, 65535, 2);
    CResize copy(5, 3, 5, 3, false);
    for (uint32_t y = 0; y < 3; ++y) {
        uint16_t line[15];
        bool consumed = false, ready = false;
        copy.ProcessLine(same.data() + y * 15, line, consumed, ready);
        EXPECT_TRUE(consumed && ready);
        EXPECT_TRUE(std::equal(line, line + 15, same.data() + y * 15));
    }
}

// The kernel overshoots at a hard edge: 16383 caps it for 14-bit data, 65535 with full range;
// undershoot becomes 0.
TEST(Resize, Ceiling)
{
    Image edge(16 * 3);
    for (uint32_t x = 8; x < 16; ++x)
        edge[x * 3] = edge[x * 3 + 1] = edge[x * 3 + 2] = 16383;
    for (bool full : {false, true}) {
        CResize resize(16, 1, 40, 1, full);
        const Image out = Resized(resize, edge, 16, 1, 40, 1);
        const uint16_t top = *std::max_element(out.begin(), out.end());
        if (full)
            EXPECT_GT(top, 16383);
        else
            EXPECT_EQ(top, 16383);
        EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0);
    }
}

// Init on a used resizer restarts the line state and keeps the tables when the sizes stay;
// new sizes rebuild them. A destination size of 0 leaves the resizer inactive (logged).
TEST(Resize, InitReuseAndEmptySizes)
{
    const Image source = Random(30, 20, 16383, 3);
    CResize resize(30, 20, 21, 13, false);
    const Image first = Resized(resize, source, 30, 20, 21, 13);
    const uint32_t builds = resize.GetSplineStage()->GetTableBuilds();
    resize.Init(30, 20, 21, 13, false);
    EXPECT_EQ(resize.GetSplineStage()->GetTableBuilds(), builds);
    EXPECT_EQ(Resized(resize, source, 30, 20, 21, 13), first);
    resize.Init(30, 20, 25, 13, false);
    EXPECT_EQ(resize.GetSplineStage()->GetTableBuilds(), builds + 1);
    CResize fresh(30, 20, 25, 13, false);
    EXPECT_EQ(Resized(resize, source, 30, 20, 25, 13), Resized(fresh, source, 30, 20, 25, 13));

    gDebugManager->ClearLogLines();
    resize.Init(30, 20, 0, 13, false);
    EXPECT_TRUE(resize.IsInactive());
    EXPECT_TRUE(lgtest::LogContains("stays inactive"));
    uint16_t line[3] = {7, 7, 7};
    bool consumed = false, ready = true;
    resize.ProcessLine(source.data(), line, consumed, ready);
    EXPECT_TRUE(consumed);
    EXPECT_FALSE(ready);
    EXPECT_EQ(line[0], 7);
}

// Pushes the image through the resizer as Resized does, each line its own buffer of exactly
// its size (destination lines too), so that a read or write past a line is seen by the
// sanitizer.
Image ResizedLineByLine(CResizeAC& resize, const Image& source, uint32_t width, uint32_t height, uint32_t dw,
                        uint32_t dh)
{
    Image out;
    uint32_t row = 0, produced = 0;
    for (uint32_t calls = 0; produced < dh && calls < 4 * (height + dh) + 16; ++calls) {
        const Image line(source.begin() + ptrdiff_t(row) * width * 3, source.begin() + ptrdiff_t(row + 1) * width * 3);
        Image destination(size_t(dw) * 3);
        bool consumed = false, ready = false;
        resize.ProcessLine(line.data(), destination.data(), consumed, ready);
        if (ready) {
            out.insert(out.end(), destination.begin(), destination.end());
            ++produced;
        }
        if (consumed && row + 1 < height)
            ++row;
    }
    EXPECT_EQ(produced, dh);
    return out;
}

// The vector passes give the plain loops' bits: shrinking by boxes and spline, enlarging,
// lines shorter than the four taps, large box factors, full and 14-bit ranges (random values
// over 16 bits, so that both clamps are reached).
TEST(Resize, VectorPathsGiveThePlainBits)
{
    const struct {
        uint32_t width, height, dw, dh;
        bool fullRange;
    } cases[] = {{250, 130, 100, 57, false}, {250, 130, 100, 57, true}, {5, 4, 3, 3, false}, {4, 4, 9, 7, true},
                 {3, 2, 7, 5, false},        {1, 1, 4, 4, true},        {7, 7, 2, 2, false}, {131, 67, 131, 30, true},
                 {600, 9, 37, 5, false},     {40, 40, 39, 41, true}};
    const bool was = GetSimdEnabled();
    for (const auto& c : cases) {
        const Image source = Random(c.width, c.height, 65535, c.width * 7 + c.dw);
        Image results[2];
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            CResize resize(c.width, c.height, c.dw, c.dh, c.fullRange);
            results[vector] = ResizedLineByLine(resize, source, c.width, c.height, c.dw, c.dh);
        }
        EXPECT_EQ(results[0], results[1]) << c.width << " x " << c.height << " to " << c.dw << " x " << c.dh;
    }
    SetSimdEnabled(was);
}

// The same for the box stage's pairs (a box row's last line going straight into the
// quotients, the column sums added 32 samples a step) and the spline's pixel-a-lane passes
// (groups of eight output pixels over planes of doubles, the box stage writing its lines
// straight into those planes, boxes two columns wide keeping their sums per box, the vertical
// pass done within the horizontal one where a line completes a window), through
// CResize and each stage alone: factors 2 and 3 on one
// axis or both, a single line a box row, box counts that are no power of two, widths that
// leave every vector loop a remainder, a last box row of two lines out of three or of one, a
// last partial box, ratios of the spline whose groups fit their window (up to about 1.7,
// enlarging) and do not (1.9), 14-bit data and full-range data against both ceilings. One
// CResize also goes through all the sizes in turn, so nothing of one plan carries over.
TEST(Resize, PairBoxesAndSampleLanesGiveThePlainBits)
{
    enum eStage { kBoth, kBoxes, kSpline };
    const struct {
        eStage stage;
        uint32_t width, height, dw, dh;
        bool fullRange;
        uint16_t top;
    } cases[] = {
        {kBoth, 250, 250, 100, 100, false, 65535},   // boxes of 2 x 2, then 125 -> 100
        {kBoth, 250, 250, 100, 100, true, 65535},    // the same against the full ceiling
        {kBoth, 2500, 12, 1000, 5, false, 16383},    // the benchmark's width, 14-bit data
        {kBoth, 251, 131, 100, 61, true, 65535},     // odd sizes on both axes
        {kBoth, 303, 95, 100, 31, false, 65535},     // boxes of 3, then 101 -> 100
        {kBoth, 250, 10, 100, 10, true, 65535},      // boxes one line high
        {kBoth, 2522, 9, 1003, 4, true, 65535},      // no multiple of any vector's width
        {kBoth, 250, 300, 100, 100, true, 65535},    // boxes of 2 x 3 (no shift), then 125 -> 100
        {kBoth, 320, 64, 100, 20, false, 65535},     // boxes of 2, then 160 -> 100
        {kBoth, 305, 40, 100, 20, true, 65535},      // boxes of 3 and a partial one into the planes
        {kBoth, 250, 65, 100, 20, true, 65535},      // boxes of 2 x 3, a last box row of two lines
        {kBoth, 30, 30, 12, 12, false, 65535},       // too few boxes to keep sums per box
        {kBoxes, 50, 8, 25, 3, true, 65535},         // last box row of 2 lines out of 3
        {kBoxes, 50, 7, 25, 4, false, 65535},        // last box row of a single line
        {kBoxes, 49, 9, 25, 4, false, 65535},        // a last partial box, weight 2
        {kBoxes, 1000, 6, 500, 3, true, 65535},      // pairs, wide
        {kBoxes, 301, 7, 100, 2, false, 65535},      // boxes of 3, a surplus line
        {kSpline, 130, 20, 100, 16, true, 65535},    // 1.3: the groups fit
        {kSpline, 125, 9, 100, 7, false, 65535},     // 1.25
        {kSpline, 160, 20, 100, 12, true, 65535},    // 1.6: the groups fit
        {kSpline, 170, 9, 100, 7, false, 65535},     // 1.7: at the window's edge
        {kSpline, 190, 20, 100, 12, true, 65535},    // 1.9: the two-pixel pass instead
        {kSpline, 100, 20, 131, 30, false, 65535},   // enlarging, taps repeated
        {kSpline, 11, 5, 9, 4, true, 65535},         // a single group
        {kSpline, 13, 5, 10, 4, true, 65535},        // groups, a few edge pixels between
    };
    const bool was = GetSimdEnabled();
    for (const auto& c : cases) {
        const Image source = Random(c.width, c.height, c.top, c.width * 13 + c.dh);
        Image results[2];
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            std::unique_ptr<CResizeAC> resize;
            if (c.stage == kBoth)
                resize = std::make_unique<CResize>(c.width, c.height, c.dw, c.dh, c.fullRange);
            else if (c.stage == kBoxes)
                resize = std::make_unique<CResizeIntegralDown>(c.width, c.height, c.dw, c.dh);
            else
                resize = std::make_unique<CResizeSpline>(c.width, c.height, c.dw, c.dh, c.fullRange);
            results[vector] = ResizedLineByLine(*resize, source, c.width, c.height, c.dw, c.dh);
            // Again after Init, which keeps the buffers: the ring of doubles and the widened
            // line must not carry anything over.
            resize->Init(c.width, c.height, c.dw, c.dh, c.fullRange);
            EXPECT_EQ(ResizedLineByLine(*resize, source, c.width, c.height, c.dw, c.dh), results[vector]);
        }
        EXPECT_EQ(results[0], results[1]) << int(c.stage) << ": " << c.width << " x " << c.height << " to " << c.dw
                                          << " x " << c.dh;
    }
    SetSimdEnabled(true);
    CResize reused(1, 1, 1, 1, false);
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            const Image source = Random(c.width, c.height, c.top, c.width * 13 + c.dh);
            reused.Init(c.width, c.height, c.dw, c.dh, c.fullRange);
            SetSimdEnabled(false);
            CResize plain(c.width, c.height, c.dw, c.dh, c.fullRange);
            SetSimdEnabled(true);
            EXPECT_EQ(ResizedLineByLine(reused, source, c.width, c.height, c.dw, c.dh),
                      ResizedLineByLine(plain, source, c.width, c.height, c.dw, c.dh))
                << "reused: " << c.width << " x " << c.height << " to " << c.dw << " x " << c.dh;
        }
    SetSimdEnabled(was);
}

// Sums of boxes larger than 65537 samples: 300 x 300 white pixels to one.
TEST(Resize, LargeBoxesKeepTheirSums)
{
    const Image white(300 * 300 * 3, 65535);
    CResize resize(300, 300, 1, 1, true);
    EXPECT_EQ(Resized(resize, white, 300, 300, 1, 1), Image(3, 65535));
}

// The image cache's downsizer: 10 -> 3 pixels takes f = 4, two boxes of 4 and a last box of 2
// divided by 2 x 4; 16-bit divisors would wrap from f = 256 on.
TEST(IntegralDownsizer, BoxesAndDivisors)
{
    CIntegralDownsizer small(10, 4, 3, 1);
    EXPECT_EQ(small.GetFactor(), 4);
    EXPECT_EQ(small.GetLastBoxWidth(), 2u);
    Image line(30);
    for (uint32_t x = 0; x < 10; ++x)
        line[x * 3] = line[x * 3 + 1] = line[x * 3 + 2] = uint16_t(100 * (x + 1));
    uint16_t out[9] = {};
    EXPECT_EQ(small.ProcessLine(line.data(), out), 1);
    EXPECT_EQ(small.ProcessLine(line.data(), out), 1);
    EXPECT_EQ(small.ProcessLine(line.data(), out), 1);
    EXPECT_EQ(small.ProcessLine(line.data(), out), 3);
    EXPECT_EQ(out[0], 250);  // (100 + ... + 400) x 4 / 16
    EXPECT_EQ(out[3], 650);
    EXPECT_EQ(out[6], 950);  // (900 + 1000) x 4 / 8

    CIntegralDownsizer large(256, 257, 1, 1);
    EXPECT_EQ(large.GetFactor(), 257);
    const Image grey(256 * 3, 4096);
    uint16_t one[3] = {};
    for (int y = 0; y < 256; ++y)
        EXPECT_EQ(large.ProcessLine(grey.data(), one), 1);
    EXPECT_EQ(large.ProcessLine(grey.data(), one), 3);
    EXPECT_EQ(one[0], 4096);

    gDebugManager->ClearLogLines();
    CIntegralDownsizer none(10, 10, 0, 0);
    EXPECT_EQ(none.ProcessLine(line.data(), out), 0);
    EXPECT_TRUE(lgtest::LogContains("destination width 0"));
}

// Integer factors give OpenCV's area average within 1 (it rounds, the boxes truncate).
TEST(Resize, IntegerFactorsMatchOpenCvArea)
{
    const struct {
        uint32_t w, h, dw, dh;
    } cases[] = {{600, 400, 100, 100}, {300, 300, 100, 100}, {640, 480, 320, 240}};
    for (const auto& c : cases) {
        const Image source = Random(c.w, c.h, 16383, c.w);
        CResize resize(c.w, c.h, c.dw, c.dh, false);
        const Image ours = Resized(resize, source, c.w, c.h, c.dw, c.dh);
        cv::Mat area;
        cv::resize(AsMat(source, c.w, c.h), area, cv::Size(int(c.dw), int(c.dh)), 0, 0, cv::INTER_AREA);
        const uint16_t* theirs = area.ptr<uint16_t>(0);
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
        EXPECT_LE(worst, 1) << c.w << "x" << c.h;
    }
}

// A slanted edge and a zone plate rendered at 2500 x 2500, resized to 1000 x 1000, against
// OpenCV's area average to 1250 followed by its cubic interpolation to 1000.
TEST(Resize, RenderedChartsMatchOpenCv)
{
    const uint32_t size = 2500, target = 1000;
    const struct {
        const char* name;
        std::function<double(double x, double y)> level;
    } charts[] = {
        {"slanted edge",
         [](double x, double y) {
             // 5 degrees off the vertical, blurred over about two pixels.
             const double d = (x - 1250) * std::cos(0.087) - (y - 1250) * std::sin(0.087);
             return 2000 + 12000 / (1 + std::exp(-d));
         }},
        {"zone plate",
         [](double x, double y) {
             // The frequency grows with the radius, to 0.08 cycles a pixel in the corners (0.2
             // is the target's limit).
             const double r2 = (x - 1250) * (x - 1250) + (y - 1250) * (y - 1250);
             return 8000 + 6000 * std::cos(3.14159265358979 * 0.08 * r2 / 1768.0);
         }},
    };
    for (const auto& chart : charts) {
        Image source(size_t(size) * size * 3);
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                const uint16_t v = uint16_t(chart.level(x + 0.5, y + 0.5));
                for (int c = 0; c < 3; ++c)
                    source[(size_t(y) * size + x) * 3 + c] = uint16_t(v - c * 500);
            }
        CResize resize(size, size, target, target, false);
        const Image ours = Resized(resize, source, size, size, target, target);
        cv::Mat area, cubic;
        cv::resize(AsMat(source, size, size), area, cv::Size(1250, 1250), 0, 0, cv::INTER_AREA);
        cv::resize(area, cubic, cv::Size(int(target), int(target)), 0, 0, cv::INTER_CUBIC);
        const double psnr = Psnr(ours, cubic, 16383);
        EXPECT_GE(psnr, 45.0) << chart.name;
        RecordProperty(chart.name, std::to_string(psnr));
    }
}

// The seams: the scanner reader's and the line handler's resizer and the preview writer's,
// which takes each source line once and fills its target whole, shrinking or enlarging.
TEST(Resize, SeamsFilled)
{
    RegisterResizeServices();
    const Image source = Random(40, 30, 16383, 4);
    std::unique_ptr<CScanResize> scan = MakeScanResize(40, 30, 10, 7);
    ASSERT_NE(scan, nullptr);
    CResize direct(40, 30, 10, 7, false);
    const Image expected = Resized(direct, source, 40, 30, 10, 7);
    Image lines(10 * 7 * 3);
    uint32_t row = 0, produced = 0;
    for (int calls = 0; produced < 7 && calls < 200; ++calls) {
        bool consumed = false, ready = false;
        scan->ProcessLine(source.data() + row * 120, lines.data() + produced * 30, consumed, ready);
        produced += ready ? 1 : 0;
        row += consumed && row + 1 < 30 ? 1 : 0;
    }
    EXPECT_EQ(lines, expected);

    std::shared_ptr<const CPreviewResizeService> service = GetPreviewResizeService();
    ASSERT_NE(service, nullptr);
    for (const auto& [tw, th] : {std::pair{10, 7}, std::pair{80, 61}}) {
        Image target(size_t(tw) * th * 3, 1);
        std::unique_ptr<CPreviewLineResizer> preview = service->NewResizer(40, 30, tw, th, target.data());
        ASSERT_NE(preview, nullptr);
        for (uint32_t y = 0; y < 30; ++y)
            ASSERT_TRUE(preview->ProcessLine(source.data() + y * 120));
        CResize reference(40, 30, uint32_t(tw), uint32_t(th), false);
        EXPECT_EQ(target, Resized(reference, source, 40, 30, uint32_t(tw), uint32_t(th))) << tw;
    }
    EXPECT_EQ(service->NewResizer(40, 30, 0, 7, nullptr), nullptr);
    SetScanResizeMaker(nullptr);
    SetPreviewResizeService(nullptr);
}
