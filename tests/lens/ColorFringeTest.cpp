// The colour fringe stage: its settings and their keys, the edge mask's walks, the pull of a
// tinted band into its references' range, pass-through cases, and a rendered slanted edge
// with lateral colour shifts whose colour error the stage must remove.
#include "processing/lens/ColorFringeFilter.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "processing/core/StageTable.h"
#include "processing/lens/FalseColorFringeSimd.h"
#include "processing/lens/FringeStages.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

namespace {

using Pixel = std::array<uint16_t, 3>;

std::shared_ptr<CBufferedImage> Scene(uint32_t width, uint32_t height, const std::function<Pixel(int32_t, int32_t)>& f)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Pixel p = f(int32_t(x), int32_t(y));
            std::copy(p.begin(), p.end(), image->GetPixelPtr(int32_t(x), int32_t(y)));
        }
    return image;
}

std::shared_ptr<CBufferedImage> Filter(const std::shared_ptr<CBufferedImage>& input)
{
    CColorFringeFilter filter(nullptr, 1.0);
    return filter.FilterResult(CXRect(0, 0, int32_t(input->fWidth), int32_t(input->fHeight)), input, nullptr);
}

bool Same(const CBufferedImage& a, const CBufferedImage& b)
{
    if (a.fWidth != b.fWidth || a.fHeight != b.fHeight || a.fSamplesPerPixel != b.fSamplesPerPixel)
        return false;
    for (uint32_t y = 0; y < a.fHeight; ++y)
        if (std::memcmp(a.GetPixelPtr(0, int32_t(y)), b.GetPixelPtr(0, int32_t(y)), a.fWidth * a.fSamplesPerPixel * 2))
            return false;
    return true;
}

TEST(ColorFringe, SettingsFromKeys)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        double scale;
        int32_t threshold, width;
        bool ratio;
    } cases[] = {
        {"defaults", {}, 1.0, 2560, 8, true},
        {"scale 2 halves the threshold", {}, 2.0, 1280, 8, true},
        {"keys replace, truncated", {{"ColorFringeTransitionThreshold", 1000.7}, {"ColorFringeMaxWidth", 3.9}}, 1.0, 1000, 3, true},
        {"threshold 0 is held at 1", {{"ColorFringeTransitionThreshold", 0}}, 1.0, 1, 8, true},
        {"negative threshold is held at 1", {{"ColorFringeTransitionThreshold", -40}}, 1.0, 1, 8, true},
        {"huge scale", {}, 1e6, 1, 8, true},
        {"no ratio", {{"ColorFringeNoUseRatio", 0}}, 1.0, 2560, 8, false},
    };
    for (const auto& c : cases) {
        lgtest::ScopedKeys keys(c.keys);
        CColorFringeFilter filter(nullptr, c.scale);
        EXPECT_EQ(filter.GetTransitionThreshold(), c.threshold) << c.name;
        EXPECT_EQ(filter.GetMaxFringeWidth(), c.width) << c.name;
        EXPECT_EQ(filter.GetUseRatio(), c.ratio) << c.name;
        EXPECT_EQ(filter.GetName(), "whitebalance");
    }
    {
        lgtest::ScopedKeys keys({{"LogColorFringe", 1}, {"ColorFringeMinGradThr", 7}});
        CColorFringeFilter filter(nullptr, 1.0);
    }
    EXPECT_TRUE(lgtest::LogContains("ColorFringeFilter: TransitionThr=2560 MinGradThr=7 fMaxFringeWidth=8"));

    RegisterFringeStages();
    CStageArgs args;
    args.Add("scale", 4.0);
    const auto stage = std::dynamic_pointer_cast<CColorFringeFilter>(MakeStage("CColorFringeFilter", args));
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetTransitionThreshold(), 640);
    EXPECT_EQ(stage->GetName(), "whitebalance");
}

// One row of green gradients (all channels alike) over a flat grey image: the peak, the
// backward walk (at most the width) and the forward walk (at most the width + 1). The scan
// goes on two pixels after the last one the forward walk looked at, so with width 1 the
// tail at column 9 starts an edge of its own.
TEST(ColorFringe, EdgeMaskWalks)
{
    const int16_t row[12] = {0, 3000, 3000, 3000, 5000, 8000, 6000, 5000, 4000, 3000, 0, 0};
    CGenImage gradient(12, 3, 3, 2, CGenImage::kZeroed, nullptr);
    for (int32_t x = 0; x < 12; ++x)
        for (int32_t c = 0; c < 3; ++c)
            reinterpret_cast<int16_t*>(gradient.GetRow(1))[3 * x + c] = row[x];
    CGenImage grey(12, 3, 3, 1, CGenImage::kZeroed, nullptr);
    const struct {
        double width;
        std::array<uint16_t, 12> mask;
    } cases[] = {
        {8, {0, 32764, 32765, 32766, 32767, 65535, 32767, 32766, 32765, 32764, 0, 0}},
        {2, {0, 0, 0, 32766, 32767, 65535, 32767, 32766, 32765, 0, 0, 0}},
        {1, {0, 0, 0, 0, 32767, 65535, 32767, 32766, 0, 65535, 0, 0}},
    };
    for (const auto& c : cases) {
        lgtest::ScopedKey key("ColorFringeMaxWidth", c.width);
        CColorFringeFilter filter(nullptr, 1.0);
        const auto mask = filter.EdgeMask(filter.GetTransitionThreshold(), gradient, grey, "Ver");
        for (int32_t x = 0; x < 12; ++x) {
            const uint16_t* m = reinterpret_cast<const uint16_t*>(mask->GetRow(1)) + 3 * x;
            EXPECT_EQ(m[1], c.mask[size_t(x)]) << c.width << " column " << x;
            EXPECT_EQ(m[0] + m[2], 0);
        }
        for (int32_t y : {0, 2})
            for (int32_t x = 0; x < 12; ++x)
                ASSERT_EQ(reinterpret_cast<const uint16_t*>(mask->GetRow(y))[3 * x + 1], 0);
    }
}

// A black-to-white step with a blue-tinted two-pixel band (columns 10 and 11): the band and
// its neighbours are marked and their blue is pulled into the references' range, by the
// ratio bound or the difference bound, whichever leaves it nearer to green. Red and green
// stay; so does every row of a flat image and of a grey step.
TEST(ColorFringe, TintedBandIsPulledToTheReferences)
{
    const auto scene = [](uint16_t whiteBlue) {
        return Scene(20, 5, [=](int32_t x, int32_t) -> Pixel {
            const uint16_t g = uint16_t(x < 10 ? 10000 : x == 10 ? 12000 : x == 11 ? 14000 : 16000);
            const uint16_t b = uint16_t(x < 10 ? 10000 : x == 10 ? 14000 : x == 11 ? 16500 : whiteBlue);
            return {g, g, b};
        });
    };
    const struct {
        const char* name;
        uint16_t whiteBlue;
        bool noRatio;
        uint16_t blue10, blue11;
    } cases[] = {
        {"neutral references", 16000, false, 12000, 14000},
        {"neutral references, differences only", 16000, true, 12000, 14000},
        {"bluish white: the ratio bound is nearer", 17600, false, 13199, 15399},
        {"bluish white, differences only", 17600, true, 13600, 15600},
    };
    for (const auto& c : cases) {
        std::unique_ptr<lgtest::ScopedKey> key;
        if (c.noRatio)
            key = std::make_unique<lgtest::ScopedKey>("ColorFringeNoUseRatio", 1);
        const auto input = scene(c.whiteBlue);
        CColorFringeFilter filter(nullptr, 1.0);
        const auto out = filter.FilterResult(CXRect(0, 0, 20, 5), input, nullptr);
        ASSERT_NE(out, nullptr);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 20; ++x) {
                const uint16_t* in = input->GetPixelPtr(x, y);
                const uint16_t* o = out->GetPixelPtr(x, y);
                EXPECT_EQ(o[0], in[0]);
                EXPECT_EQ(o[1], in[1]);
                uint16_t blue = in[2];
                if (y >= 1 && y <= 3 && x == 10)
                    blue = c.blue10;
                if (y >= 1 && y <= 3 && x == 11)
                    blue = c.blue11;
                EXPECT_EQ(o[2], blue) << c.name << " at " << x << "," << y;
            }
    }

    const auto flat = Scene(16, 16, [](int32_t, int32_t) { return Pixel{30000, 20000, 10000}; });
    EXPECT_TRUE(Same(*Filter(flat), *flat));
    const auto greyStep = Scene(16, 16, [](int32_t x, int32_t) {
        const uint16_t v = uint16_t(x < 8 ? 5000 : 30000);
        return Pixel{v, v, v};
    });
    CColorFringeFilter filter(nullptr, 1.0);
    CGenImage wrapped(16, 16, 3, 1, CGenImage::kWrap, greyStep->fData, 16 * 6);
    const auto mask = filter.EdgeMask(2560, *filter.DirectionalSobel(wrapped, CColorFringeFilter::kKernelB, "vertic"),
                                      wrapped, "Ver");
    EXPECT_EQ(reinterpret_cast<const uint16_t*>(mask->GetRow(5))[3 * 8 + 1], 65535);  // peak at the step
    EXPECT_EQ(reinterpret_cast<const uint16_t*>(mask->GetRow(5))[3 * 7 + 1], 32767);
    EXPECT_TRUE(Same(*Filter(greyStep), *greyStep));
}

// Runs that touch the first or the last column have one reference inside the row; it serves
// as both. A row marked from end to end has none and stays.
TEST(ColorFringe, RunsAtTheRowEnds)
{
    const uint16_t source[2][15] = {
        {10000, 10000, 14000, 10000, 10000, 13000, 10000, 10000, 10000, 12000, 12000, 15000, 12000, 12000, 9000},
        {10000, 10000, 14000, 10000, 10000, 13000, 10000, 10000, 10000, 12000, 12000, 15000, 12000, 12000, 9000}};
    const uint16_t marks[2][5] = {{1, 1, 0, 1, 1}, {1, 1, 1, 1, 1}};
    CGenImage in(5, 2, 3, 1, CGenImage::kCopy, const_cast<uint16_t*>(&source[0][0]));
    CGenImage mask(5, 2, 3, 1, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 5; ++x)
            reinterpret_cast<uint16_t*>(mask.GetRow(y))[3 * x + 1] = marks[y][x];
    CGenImage out(5, 2, 3, 1, CGenImage::kZeroed, nullptr);
    CColorFringeFilter filter(nullptr, 1.0);
    filter.Defringe(in, mask, out, "Ver");
    for (int32_t x = 0; x < 5; ++x) {
        const uint16_t* o = reinterpret_cast<const uint16_t*>(out.GetRow(0)) + 3 * x;
        EXPECT_EQ(o[2], o[1]) << "column " << x;
        EXPECT_EQ(o[0], source[0][3 * x]);
    }
    EXPECT_EQ(std::memcmp(out.GetRow(1), source[1], sizeof(source[1])), 0);
}

TEST(ColorFringe, PassThroughCases)
{
    // One channel, and channel counts the stage does not know, are copied.
    for (uint32_t channels : {1u, 2u, 4u}) {
        std::shared_ptr<CBufferedImage> input = CBufferedImage::New(9, 7, channels);
        for (uint32_t i = 0; i < 9 * 7 * channels; ++i)
            input->fData[i] = uint16_t(i * 977);
        const auto out = Filter(input);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(Same(*out, *input)) << channels;
    }
    // Images smaller than the 3 x 3 kernels have no marks.
    for (const auto& size : {std::pair<uint32_t, uint32_t>{2, 2}, {2, 9}, {9, 2}, {1, 1}}) {
        const auto input = Scene(size.first, size.second, [](int32_t x, int32_t y) {
            return (x + y) % 2 ? Pixel{60000, 0, 60000} : Pixel{0, 60000, 0};
        });
        const auto out = Filter(input);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(Same(*out, *input)) << size.first << "x" << size.second;
    }
    // The given output is written and returned.
    const auto input = Scene(12, 12, [](int32_t x, int32_t) { return x < 6 ? Pixel{1000, 1000, 1000} : Pixel{30000, 30000, 30000}; });
    CBufferedImage output(12, 12, 3, 40);
    CColorFringeFilter filter(nullptr, 1.0);
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 12, 12), input, &output).get(), &output);
    EXPECT_TRUE(Same(output, *input));
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 12, 12), nullptr, nullptr), nullptr);
    // An input of another size than the request is logged and passed on as far as it reaches.
    const auto cut = filter.FilterResult(CXRect(0, 0, 8, 8), input, nullptr);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->fWidth, 8u);
    EXPECT_EQ(std::memcmp(cut->GetPixelPtr(0, 7), input->GetPixelPtr(0, 7), 8 * 6), 0);
    EXPECT_TRUE(lgtest::LogContains("input 12x12 for a request of 8x8"));
}

// The gradient magnitude: 4 x the step across a vertical step, 0 on flat parts and the
// border, with the channel ranges logged.
TEST(ColorFringe, SobelMagnitude)
{
    const auto step = Scene(6, 4, [](int32_t x, int32_t) {
        return x < 3 ? Pixel{1000, 2000, 60000} : Pixel{3000, 2000, 0};
    });
    CGenImage wrapped(6, 4, 3, 1, CGenImage::kWrap, step->fData, 6 * 6);
    lgtest::ScopedKey key("LogColorFringe", 1);
    CColorFringeFilter filter(nullptr, 1.0);
    const auto magnitude = filter.Sobel(wrapped);
    const uint16_t expected[6][3] = {{0, 0, 0}, {0, 0, 0}, {8000, 0, 65535}, {8000, 0, 65535}, {0, 0, 0}, {0, 0, 0}};
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const uint16_t want = y == 0 || y == 3 ? 0 : expected[x][c];
                EXPECT_EQ(reinterpret_cast<const uint16_t*>(magnitude->GetRow(y))[3 * x + c], want) << x << "," << y;
            }
    EXPECT_TRUE(lgtest::LogContains("CColorFringeFilter::Sobel min=0 0 0, max= 8000 0 65535")) << lgtest::LogText();
}

// The gradients pixel by pixel from their definition: the 1 2 1 weighted difference of the
// rows below and above (across) or of the next and previous pixels (along), limited to 16
// bits, the one-pixel border 0.
std::vector<int16_t> PlainGradients(const CGenImage& image, CColorFringeFilter::eKernel kernel)
{
    const int32_t w = image.fWidth, h = image.fHeight;
    std::vector<int16_t> out(size_t(w) * h * 3, 0);
    for (int32_t y = 1; y + 1 < h; ++y)
        for (int32_t x = 1; x + 1 < w; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const auto at = [&](int32_t dy, int32_t dx) {
                    return int32_t(reinterpret_cast<const uint16_t*>(image.GetRow(y + dy))[3 * (x + dx) + c]);
                };
                const int32_t sum = kernel == CColorFringeFilter::kKernelA
                                        ? at(1, -1) + 2 * at(1, 0) + at(1, 1) - at(-1, -1) - 2 * at(-1, 0) - at(-1, 1)
                                        : at(-1, 1) + 2 * at(0, 1) + at(1, 1) - at(-1, -1) - 2 * at(0, -1) - at(1, -1);
                out[(size_t(y) * w + x) * 3 + c] = int16_t(std::clamp(sum, -32768, 32767));
            }
    return out;
}

bool SameGradients(const CGenImage& gradient, const std::vector<int16_t>& want)
{
    const size_t rowSamples = size_t(gradient.fWidth) * 3;
    for (int32_t y = 0; y < int32_t(gradient.fHeight); ++y)
        if (std::memcmp(gradient.GetRow(y), &want[y * rowSamples], rowSamples * 2))
            return false;
    return true;
}

// Both kernels, plain and vector rows, into a new plane and into a held one full of other
// values: widths around the vector steps (32 samples) and below the kernel, 1 to 3 rows,
// samples at 0 and 65535 so that the sums reach both limits, a padded source row.
TEST(ColorFringe, DirectionalSobelPathsGiveTheDefinedGradients)
{
    const struct {
        int32_t width, height;
    } cases[] = {{1, 1}, {1, 5}, {2, 4}, {3, 1}, {3, 2}, {3, 3}, {4, 5}, {12, 3}, {13, 4},
                 {23, 3}, {24, 6}, {25, 2}, {45, 7}, {130, 5}};
    const bool was = GetSimdEnabled();
    for (const auto& c : cases) {
        const int32_t stride = 3 * c.width + 5;
        std::vector<uint16_t> samples(size_t(stride) * c.height);
        std::mt19937 random(uint32_t(c.width * 17 + c.height));
        for (uint16_t& v : samples) {
            const uint32_t r = random();
            v = r % 3 == 0 ? 0 : r % 3 == 1 ? 65535 : uint16_t(r >> 16);
        }
        CGenImage image(c.width, c.height, 3, 1, CGenImage::kWrap, samples.data(), stride * 2);
        CColorFringeFilter filter(nullptr, 1.0);
        for (const auto kernel : {CColorFringeFilter::kKernelA, CColorFringeFilter::kKernelB}) {
            const std::vector<int16_t> want = PlainGradients(image, kernel);
            for (int vector = 0; vector < 2; ++vector) {
                SetSimdEnabled(vector == 1);
                const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " kernel " +
                                         std::to_string(int(kernel)) + (vector ? " vector" : " plain");
                EXPECT_TRUE(SameGradients(*filter.DirectionalSobel(image, kernel, "test"), want)) << what;
                CGenImage held(c.width, c.height, 3, 2, CGenImage::kZeroed, nullptr);
                for (int32_t y = 0; y < c.height; ++y)
                    std::memset(held.GetRow(y), 0x5a, size_t(c.width) * 6);
                filter.DirectionalSobel(image, kernel, "test", held);
                EXPECT_TRUE(SameGradients(held, want)) << what << " held";
            }
        }
    }
    SetSimdEnabled(was);
    if (!FringeSimd::Available())
        std::printf("no AVX-512 VBMI: the vector rows were not reached\n");

    // A held plane of another size or type, or a source of another kind, is refused.
    CGenImage image(6, 4, 3, 1, CGenImage::kZeroed, nullptr);
    CColorFringeFilter filter(nullptr, 1.0);
    CGenImage narrow(5, 4, 3, 2, CGenImage::kZeroed, nullptr), unsigned16(6, 4, 3, 1, CGenImage::kZeroed, nullptr),
        single(6, 4, 1, 2, CGenImage::kZeroed, nullptr), held(6, 4, 3, 2, CGenImage::kZeroed, nullptr);
    for (CGenImage* wrong : {&narrow, &unsigned16, &single})
        EXPECT_THROW(filter.DirectionalSobel(image, CColorFringeFilter::kKernelA, "test", *wrong), std::runtime_error);
    CGenImage grey(6, 4, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_THROW(filter.DirectionalSobel(grey, CColorFringeFilter::kKernelA, "test", held), std::runtime_error);
}

// A rendered edge (blur sigma 0.7) at several slants, with red shifted by +1.5 pixels and
// blue by -1.5 pixels along the edge normal, as lateral chromatic aberration leaves it.
TEST(ColorFringe, LateralColourShiftsAtASlantedEdgeAreRemoved)
{
    for (double angle : {8.0, 45.0, 84.0}) {
        const double nx = std::cos(angle * M_PI / 180), ny = std::sin(angle * M_PI / 180);
        const auto distance = [=](int32_t x, int32_t y) { return (x + 0.5 - 48) * nx + (y + 0.5 - 48) * ny; };
        const auto level = [](double d) { return 6000 + 18000 * 0.5 * (1 + std::erf(d / (0.7 * std::sqrt(2.0)))); };
        const auto input = Scene(96, 96, [&](int32_t x, int32_t y) {
            const double d = distance(x, y);
            return Pixel{uint16_t(level(d + 1.5)), uint16_t(level(d)), uint16_t(level(d - 1.5))};
        });
        const auto out = Filter(input);
        ASSERT_NE(out, nullptr);
        double before = 0, after = 0;
        for (int32_t y = 4; y < 92; ++y)
            for (int32_t x = 4; x < 92; ++x) {
                const double d = std::abs(distance(x, y));
                const uint16_t* a = input->GetPixelPtr(x, y);
                const uint16_t* b = out->GetPixelPtr(x, y);
                if (d <= 8) {
                    before += std::abs(a[0] - a[1]) + std::abs(a[2] - a[1]);
                    after += std::abs(b[0] - b[1]) + std::abs(b[2] - b[1]);
                } else if (d > 12) {
                    ASSERT_EQ(std::memcmp(a, b, 6), 0) << angle << " flat pixel " << x << "," << y;
                }
            }
        ASSERT_GT(before, 0);
        EXPECT_LE(after, 0.3 * before) << angle << " degrees: error " << before << " -> " << after;
    }
}

}  // namespace
