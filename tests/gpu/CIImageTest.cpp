// Image recipes: the helpers' edge cases, bad input, the twins against pocl, colour and the
// kernel loaders.
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIFilter.h"
#include "processing/gpu/CIImage.h"
#include "processing/gpu/MetalDevice.h"

#include "GpuTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <lcms2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace cimg;

namespace {

// A w x h RGBA float image whose pixel (column, row from the top) encodes its place.
Image Gradient(uint32_t w, uint32_t h)
{
    // The size_t factor keeps the product out of 32-bit arithmetic.
    std::vector<float> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            float* p = &px[(size_t{y} * w + x) * 4];
            // Red grows to the right and green downwards, both staying below 1. Blue breaks the
            // regularity: at x 2, y 1 it is (14 + 3) % 11 = 6, so 6/11. A shifted, mirrored or
            // swapped pixel therefore shows up in a comparison.
            p[0] = float(x) / float(w);
            p[1] = float(y) / float(h);
            p[2] = float((x * 7 + y * 3) % 11) / 11.0f;
            p[3] = 1.0f;
        }
    // px is freed on return, so callers rely on the image having pixels of its own.
    return Image::FromBitmap(px.data(), size_t{w} * 16, w, h, ePixelFormat::kRGBAf, nullptr);
}

// Renders r into tightly packed RGBA floats, 16 bytes a pixel, top row first. r needs a
// whole-numbered size, as the buffer length and the row length are both cut down from it.
std::vector<float> RenderF(const Image& image, const Rect& r, bool gpu, bool* usedGpu = nullptr)
{
    // No gradient holds -1, so a pixel the render leaves unwritten stands out.
    std::vector<float> out(size_t(r.width * r.height * 4), -1.0f);
    Context context(gpu);
    EXPECT_TRUE(context.render(image, r, out.data(), size_t(r.width) * 16, ePixelFormat::kRGBAf, nullptr));
    if (usedGpu)
        *usedGpu = context.lastRenderUsedGpu();
    return out;
}

// Moves its input one pixel to the right instead of passing it on unchanged, so that an extent
// tells how many of these filters ran. Without an input image it gives an empty one.
class PassFilter : public Filter {
public:
    Image outputImage() override
    {
        const Image* in = valueAs<Image>("inputImage");
        return in ? in->imageByApplyingTransform(AffineTransform::Translation(1, 0)) : Image();
    }
};

TEST(CImage, FilterChainOfDisabledFiltersReturnsTheInputItself)
{
    Image input = Gradient(8, 8);
    auto a = std::make_shared<PassFilter>();
    auto b = std::make_shared<PassFilter>();
    a->setEnabled(false);
    b->setEnabled(false);
    // isSameAs asks for the same image, not merely equal pixels: a chain with nothing to do may
    // not wrap its input.
    EXPECT_TRUE(input.imageByApplyingFilterChain({a, b}).isSameAs(input));
    EXPECT_TRUE(input.imageByApplyingFilterChain({}).isSameAs(input));
    b->setEnabled(true);
    Image out = input.imageByApplyingFilterChain({a, b}, 1);
    // Only b is enabled, so x moves from 0 to 1; had a run as well it would be 2.
    EXPECT_EQ(out.extent(), (Rect{1, 0, 8, 8}));
    // The test set no value on b, so this key was put there by the chain when it handed over the
    // image.
    EXPECT_EQ(b->inputKeys(), std::vector<std::string>{"inputImage"});
}

TEST(CImage, RelativeCropOfTheMiddleHalf)
{
    Image input = Gradient(1000, 600);
    EXPECT_TRUE(input.imageByRotating(0.0, Rect{0, 0, 1, 1}).isSameAs(input));
    // The rectangle is in fractions of the extent: 0.25 of 1000 starts at column 250 and 0.5 gives
    // 500 columns. The result is moved back to the origin, which is why the same pixels are read
    // from x 250 in the input below.
    Image middle = input.imageByRotating(0.0, Rect{0.25, 0, 0.5, 1});
    ASSERT_EQ(middle.extent(), (Rect{0, 0, 500, 600}));
    std::vector<float> got = RenderF(middle, {0, 0, 500, 600}, false);
    std::vector<float> whole = RenderF(input, {250, 0, 500, 600}, false);
    // Exact equality holds because a move by whole pixels needs no interpolation.
    EXPECT_EQ(got, whole);
}

TEST(CImage, RotatingWithCornerAlignmentStartsAtTheOrigin)
{
    // A quarter turn makes 40 x 30 into 30 x 40, and true moves the corner of the result to the
    // origin.
    Image rotated = Gradient(40, 30).imageByRotating(90.0f, true);
    Rect e = rotated.extent();
    EXPECT_NEAR(e.x, 0, 1e-9);
    EXPECT_NEAR(e.y, 0, 1e-9);
    EXPECT_NEAR(e.width, 30, 1e-9);
    EXPECT_NEAR(e.height, 40, 1e-9);
    Image about = Gradient(40, 30).imageByRotating(90.0f, false);
    // Without the alignment the picture turns about its centre (20, 15). Half of the new size is
    // 15 x 20, so the corner lands at 20 - 15 = 5 and 15 - 20 = -5.
    EXPECT_NEAR(about.extent().x, 5, 1e-9);
    EXPECT_NEAR(about.extent().y, -5, 1e-9);
}

TEST(CImage, MirroringSwapsColumns)
{
    Image input = Gradient(6, 2);
    std::vector<float> a = RenderF(input, {0, 0, 6, 2}, false);
    std::vector<float> b = RenderF(input.imageByMirroring(), {0, 0, 6, 2}, false);
    // Column x must hold what was in column 5 - x, so 0 takes 5 and 2 takes 3, with rows and
    // channels left in place.
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(b[size_t((row * 6 + x) * 4 + c)], a[size_t((row * 6 + 5 - x) * 4 + c)]);
}

TEST(CImage, DrawOnDataWritesArgbAndNothingWithoutMemory)
{
    const uint8_t pixel[4] = {255, 128, 0, 255};
    Image image = Image::FromBitmap(pixel, 4, 1, 1, ePixelFormat::kRGBA8, &ColorSpace::SRGB());
    EXPECT_FALSE(image.drawOnData(nullptr, 4, {0, 0, 1, 1}));
    uint8_t out[4] = {0, 0, 0, 0};
    // out has room for one pixel, so a width of 1.7 has to count as 1; rounding up to 2 would need
    // 8 bytes.
    ASSERT_TRUE(image.drawOnData(out, 4, {0, 0, 1.7, 1}));
    // Alpha comes first, then red, green and blue. The middle value may be off by one code after
    // the colour conversions, while 0 and 255 must be exact.
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 255);
    EXPECT_NEAR(out[2], 128, 1);
    EXPECT_EQ(out[3], 0);
}

TEST(CImage, BadInputIsRefusedAndRendersNothing)
{
    std::vector<float> px(4, 1.0f);
    EXPECT_TRUE(Image::FromBitmap(px.data(), 16, 0, 1, ePixelFormat::kRGBAf, nullptr).isEmpty());
    // The row length is right for 65536 pixels, so the width alone is the reason to refuse. px
    // holds a single pixel, which means the refusal must come before any reading.
    EXPECT_TRUE(Image::FromBitmap(px.data(), 16 * 65536, 65536, 1, ePixelFormat::kRGBAf, nullptr).isEmpty());
    // One RGBA float pixel takes 16 bytes, so a row of 8 is too short.
    EXPECT_TRUE(Image::FromBitmap(px.data(), 8, 1, 1, ePixelFormat::kRGBAf, nullptr).isEmpty());
    EXPECT_TRUE(lgtest::LogContains("FromBitmap() refused 65536 x 1"));

    Image image = Gradient(4, 4);
    EXPECT_TRUE(image.imageByCroppingToRect({10, 10, 2, 2}).isEmpty());
    // The 7s show afterwards that a refused render left the memory as it was.
    std::vector<float> out(16, 7.0f);
    Context context(false);
    // Zero width, a NaN size, an infinite origin, an infinite extent and a width over the limit.
    // Each must be caught before a size is worked out from it.
    for (Rect bad : {Rect{0, 0, 0, 1}, Rect{0, 0, NAN, 1}, Rect{INFINITY, 0, 1, 1}, Rect::Infinite(),
                     Rect{0, 0, 70000, 1}}) {
        EXPECT_FALSE(context.render(image, bad, out.data(), 64, ePixelFormat::kRGBAf, nullptr));
    }
    // Two float pixels need 32 bytes a row, and 16 are offered.
    EXPECT_FALSE(context.render(image, {0, 0, 2, 1}, out.data(), 16, ePixelFormat::kRGBAf, nullptr));  // short rows
    for (float v : out)
        EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(Image().newRenderedImage(ColorSpace::SRGB()), nullptr);
}

TEST(CImage, NewRenderedImageIsFloatRgbaMovedToTheOrigin)
{
    Image moved = Gradient(5, 3).imageByApplyingTransform(AffineTransform::Translation(10, 20));
    auto rendered = moved.newRenderedImage(ColorSpace::LinearSRGB());
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->width, 5u);
    EXPECT_EQ(rendered->height, 3u);
    // Compared with the gradient that was not moved: the translation by (10, 20) must change the
    // extent alone, and linear sRGB must give the same floats as a render without a colour space.
    EXPECT_EQ(rendered->rgba, RenderF(Gradient(5, 3), {0, 0, 5, 3}, false));
}

TEST(CImage, ClampRepeatsEdgesAndInfiniteImagesRenderAnyRectangle)
{
    Image clamped = Gradient(3, 2).imageByClampingToExtent();
    EXPECT_TRUE(clamped.extent().IsInfinite());
    // (100, 100) lies past the right and top edges, so it repeats the top right pixel. With y
    // growing upwards, that pixel is at (2, 1) in a 3 x 2 image.
    std::vector<float> far = RenderF(clamped, {100, 100, 1, 1}, false);
    std::vector<float> corner = RenderF(Gradient(3, 2), {2, 1, 1, 1}, false);
    EXPECT_EQ(far, corner);
}

TEST(CImage, WeightSamplersSumToOneAndMirror)
{
    // Each kind yields 512 positions of 8 weights. A sum of 1 keeps flat areas at their
    // brightness, and the mirror rule, position i tap j against position 511 - i tap 7 - j, keeps
    // the filter from shifting the picture.
    for (int kind : {0, 3, 4}) {
        std::vector<float> w = ResamplingWeights(kind);
        for (int i = 0; i < 512; ++i) {
            double sum = 0;
            for (int j = 0; j < 8; ++j) {
                sum += w[size_t(i * 8 + j)];
                ASSERT_NEAR(w[size_t(i * 8 + j)], w[size_t((511 - i) * 8 + 7 - j)], 1e-6) << kind << " " << i;
            }
            ASSERT_NEAR(sum, 1.0, 1e-6);
        }
    }
    // The sampler's image holds taps 0-3 in its top row and 4-7 in its bottom row.
    const Sampler& sampler = Lanczos3WeightSampler();
    // Any smoothing filter would blend the weights of neighbouring positions or mix the two rows
    // of taps.
    EXPECT_EQ(sampler.filter(), eFilterMode::kNearest);
    std::vector<float> table = ResamplingWeights(3);
    std::vector<float> rows = RenderF(sampler.image(), {0, 0, 512, 2}, false);
    // Position 100 is column 100, and the four channels carry four taps. Tap 5 is therefore row 1,
    // channel 1: float 512 * 4 + 400 + 1 = 2449, against entry 805 of the table.
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(rows[size_t((j / 4) * 512 * 4 + 100 * 4 + j % 4)], table[size_t(100 * 8 + j)]);
}

TEST(CImage, RenderIntoAdobeRgbMatchesLittleCms)
{
    constexpr uint32_t kW = 64, kH = 16;
    std::vector<uint16_t> px(kW * kH * 4);
    // Alpha stays opaque, while the colour values are scattered over the 16-bit range by the
    // multiplication: i = 1 gives 40503, and i = 2 gives 81006 - 65536 = 15470.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = (i % 4 == 3) ? 65535 : uint16_t((i * 40503u) & 0xFFFF);
    Image image = Image::FromBitmap(px.data(), kW * 8, kW, kH, ePixelFormat::kRGBA16, &ColorSpace::SRGB());
    std::vector<uint16_t> ours(px.size());
    Context context(false);
    ASSERT_TRUE(context.render(image, {0, 0, kW, kH}, ours.data(), kW * 8, ePixelFormat::kRGBA16,
                               &ColorSpace::AdobeRGB1998()));
    // LittleCMS opens the very profiles the renderer's colour spaces carry, so a difference comes
    // from the conversion and not from the profile data.
    const auto& srgb = ColorSpace::SRGB().iccData();
    cmsHPROFILE from = cmsOpenProfileFromMem(srgb.data(), cmsUInt32Number(srgb.size()));
    const auto& icc = ColorSpace::AdobeRGB1998().iccData();
    cmsHPROFILE to = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    // LittleCMS straight from sRGB to Adobe RGB, in float, rounded to 16 bits.
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGBA_FLT, to, TYPE_RGBA_FLT, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
    std::vector<float> in(px.size()), converted(px.size());
    for (size_t i = 0; i < px.size(); ++i)
        in[i] = float(px[i]) / 65535.0f;
    // LittleCMS counts pixels here, not values or bytes. Alpha arrives in converted because of the
    // copy flag; without it the extra channel would stay at 0.
    cmsDoTransform(t, in.data(), converted.data(), kW * kH);
    std::vector<uint16_t> reference(px.size());
    // Clamped before the cast, since a float result slightly outside 0 to 1 would otherwise wrap
    // around in 16 bits.
    for (size_t i = 0; i < px.size(); ++i)
        reference[i] = uint16_t(std::lround(std::clamp(converted[i], 0.0f, 1.0f) * 65535.0f));
    cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(to);
    for (size_t i = 0; i < px.size(); ++i)
        ASSERT_LE(std::abs(int(ours[i]) - int(reference[i])), 1) << i;
}

TEST(CImage, RenderIntoSRGB8IsTheCurveRoundedToTheNearestCode)
{
    // Every 16-bit working level once per channel, opaque, and the same levels half covered
    // (those go the float way): both give the sRGB curve rounded to the nearest code.
    constexpr uint32_t kW = 256, kH = 257;
    std::vector<float> px(size_t{kW} * kH * 4);
    for (size_t i = 0; i < size_t{kW} * kH; ++i) {
        // The first 256 rows are the opaque 65536 pixels, and the last row is half covered.
        bool half = i >= size_t{kW} * (kH - 1);
        // 3 shares no factor with 65536, so the opaque pixels meet each level once per channel.
        // The offset of 21845 sets the channels a third of the range apart: pixel 1 gets 3, 21848
        // and 43693. Half-covered colours are stored already multiplied by their alpha.
        for (size_t c = 0; c < 3; ++c)
            px[i * 4 + c] = float((i * 3 + c * 21845) % 65536) / 65535.0f * (half ? 0.5f : 1.0f);
        px[i * 4 + 3] = half ? 0.5f : 1.0f;
    }
    Image image = Image::FromBitmap(px.data(), kW * 16, kW, kH, ePixelFormat::kRGBAf, nullptr);
    std::vector<uint8_t> out(size_t{kW} * kH * 4);
    ASSERT_TRUE(Context(false).render(image, {0, 0, kW, kH}, out.data(), kW * 4, ePixelFormat::kRGBA8,
                                      &ColorSpace::SRGB()));
    auto encode = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
    size_t off = 0;
    for (uint32_t row = 0; row < kH; ++row)
        for (uint32_t x = 0; x < kW; ++x) {
            // Bitmap and output rows both run top first.
            size_t i = size_t{row} * kW + x;
            bool half = row == kH - 1;
            for (size_t c = 0; c < 3; ++c) {
                // The curve applies to the colour without its alpha, so that is divided out first
                // and multiplied back after. A stored 0.25 at half cover is level 0.5 and should
                // give about 94; encoding 0.25 directly would give about 137.
                double v = double(px[i * 4 + c]) / (half ? 0.5 : 1.0);
                double want = encode(v) * 255 * (half ? 0.5 : 1.0);
                int got = out[(size_t{row} * kW + x) * 4 + c];
                ASSERT_LE(std::fabs(got - want), 1.0) << row << " " << x << " " << c;
                // Counts the codes that are not the nearest one, with a little slack for values
                // lying almost halfway between two.
                off += std::fabs(got - want) > 0.5 + 1e-3;
            }
            // Half cover is 127.5, which rounds up to 128.
            ASSERT_EQ(out[(size_t{row} * kW + x) * 4 + 3], half ? 128 : 255);
        }
    // There are 197376 colour values, so fewer than 986 may miss the nearest code.
    EXPECT_LT(off, size_t{kW} * kH * 3 / 200) << "more than 0.5% of the codes are not the nearest";
}

TEST(CImage, RenderRegionsPastTheBitmapIntoPaddedAndUnalignedRows)
{
    // Large enough to be split over threads and bands; the region reaches past the turned
    // picture on every side, and the rows are padded or start off the float grid.
    Image turned = Gradient(700, 300)
                       .imageByApplyingTransform(AffineTransform::Rotation(0.3).Then(AffineTransform::Translation(60, -40)))
                       .imageByCroppingToRect({-20, -90, 760, 500});
    // Spans x -30 to 750 and y -100 to 430, while the crop ends at -20, 740, -90 and 410. That
    // leaves 10 empty pixels on three sides and 20 at the top.
    Rect region{-30, -100, 780, 530};
    constexpr size_t kW = 780, kH = 530;
    // One row at a time: each row is its own region.
    std::vector<float> byRow(kW * kH * 4);
    Context context(false);
    // Memory runs from the top down but y grows upwards, so row 0 is the strip at 430 - 0 - 1 =
    // 429.
    for (size_t row = 0; row < kH; ++row)
        ASSERT_TRUE(context.render(turned, {region.x, region.MaxY() - double(row) - 1, double(kW), 1},
                                   &byRow[row * kW * 4], kW * 16, ePixelFormat::kRGBAf, nullptr));
    // Tight rows, rows with 40 spare bytes, and rows whose length and start are both off the
    // 4-byte grid of a float.
    for (size_t pad : {size_t{0}, size_t{40}, size_t{2}}) {
        size_t rowBytes = kW * 16 + pad;
        // The 8 extra bytes leave room for the start shifted by 2, and 0xEE marks the padding so
        // that a write into it is seen.
        std::vector<uint8_t> memory(rowBytes * kH + 8, 0xEE);
        uint8_t* at = memory.data() + (pad == 2 ? 2 : 0);
        ASSERT_TRUE(context.render(turned, region, at, rowBytes, ePixelFormat::kRGBAf, nullptr));
        for (size_t row = 0; row < kH; ++row) {
            for (size_t i = 0; i < kW * 4; ++i) {
                float v;
                // Copied out bytewise because a float at an odd address may not be read through a
                // float pointer.
                memcpy(&v, at + row * rowBytes + i * 4, 4);
                ASSERT_NEAR(v, byRow[row * kW * 4 + i], 1e-5) << pad << " " << row << " " << i;
            }
            // The bytes between two rows belong to the caller. The loop leaves out what follows
            // the last row.
            for (size_t b = kW * 16; b < rowBytes && row + 1 < kH; ++b)
                ASSERT_EQ(at[row * rowBytes + b], 0xEE) << "padding written, row " << row;
        }
    }
    // Something of the picture, and transparency past it.
    EXPECT_GT(byRow[(kH / 2 * kW + kW / 2) * 4 + 3], 0.99f);
    // The alpha of the top left pixel, which lies outside the crop.
    EXPECT_EQ(byRow[3], 0.0f);
}

// Kernels on pocl against their twins.

const char* const kMixText = R"CL(
__kernel void lgTestMix(LG_KERNEL_ARGS, LG_SAMPLER(a), LG_SAMPLER(b), float gain, float2 shift)
{
    LG_PIXEL
    float2 p = LG_DEST_COORD;
    float4 va = LG_SAMPLE(a, p);
    float4 vb = LG_SAMPLE(b, p + shift);
    LG_WRITE(va * gain + vb * (1.0f - gain) + (float4)(p.x * 0.001f, p.y * 0.002f, 0.0f, 0.0f));
}
)CL";

// Repeats the kernel's arithmetic in the same order, since the results are compared bit for bit
// and regrouping the sums could change the last bit. Arguments are numbered as the kernel declares
// them, samplers included: a is 0, b is 1, gain is 2 and shift is 3.
Vec4 MixTwin(const KernelEnv& env)
{
    Vec2 p = env.destCoord();
    float gain = env.floatArg(2);
    Vec2 shift = env.vec2Arg(3);
    Vec4 va = env.sample(0, p);
    Vec4 vb = env.sample(1, {p.x + shift.x, p.y + shift.y});
    // Depends on the position alone, so a wrong destination coordinate changes the result even
    // where the samples agree.
    Vec4 extra{p.x * 0.001f, p.y * 0.002f, 0.0f, 0.0f};
    Vec4 out;
    for (int k = 0; k < 4; ++k)
        out[size_t(k)] = va[size_t(k)] * gain + vb[size_t(k)] * (1.0f - gain) + extra[size_t(k)];
    return out;
}

// MixTwin over a run: the first sampler read along the row, the second per pixel.
void MixRowTwin(const KernelRowEnv& env, float* out)
{
    // The coordinate of the first pixel in the run; pixel i lies i further right on the same row.
    const Vec2 first = env.destCoord();
    const float gain = env.floatArg(2);
    const Vec2 shift = env.vec2Arg(3);
    // out first holds the samples of a and is then overwritten pixel by pixel, so out[k] on the
    // right-hand side below is still a's value.
    env.sampleRow(0, out);
    for (size_t i = 0; i < env.width(); ++i, out += 4) {
        const Vec2 p{first.x + float(i), first.y};
        const Vec4 vb = env.sample(1, {p.x + shift.x, p.y + shift.y});
        const Vec4 extra{p.x * 0.001f, p.y * 0.002f, 0.0f, 0.0f};
        for (size_t k = 0; k < 4; ++k)
            out[k] = out[k] * gain + vb[k] * (1.0f - gain) + extra[k];
    }
}

class CImageOnPocl : public testing::Test {
protected:
    void SetUp() override
    {
        // The CPU device is chosen before the support check, so that the check already answers for
        // it. If it fails here, GoogleTest skips the test body.
        lgtest::UseCpuOpenCL();
        ASSERT_TRUE(MetalDevice::isSupported());
    }
};

TEST_F(CImageOnPocl, KernelEqualsItsTwinBitForBitAndChainsAgree)
{
    auto kernel = Kernel::make("lgTestMix", kMixText, MixTwin);
    ASSERT_TRUE(kernel);
    Image a = Gradient(48, 40);
    Image b = Gradient(48, 40).imageByMirroring();
    // Tells the renderer which part of an input a region needs. Two pixels on each side take in
    // the shift of up to 1.5 and the neighbour that linear sampling reads.
    auto roi = [](int, const Rect& r) { return Rect{r.x - 2, r.y - 2, r.width + 4, r.height + 4}; };
    Image mixed = kernel->apply({0, 0, 40, 36}, roi,
                                {Sampler(a, eFilterMode::kNearest), Sampler(b, eFilterMode::kLinear, eWrapMode::kClamp),
                                 0.25f, Vec2{0.75f, -1.5f}});
    bool gpu = false;
    // Reaches two pixels past the kernel's 40 x 36 extent on each side, so the empty border is
    // compared too.
    std::vector<float> onGpu = RenderF(mixed, {-2, -2, 44, 40}, true, &gpu);
    EXPECT_TRUE(gpu);
    std::vector<float> onCpu = RenderF(mixed, {-2, -2, 44, 40}, false);
    // Comparing bytes is stricter than comparing floats: 0 and -0 count as different.
    EXPECT_EQ(0, memcmp(onGpu.data(), onCpu.data(), onGpu.size() * 4));

    // Affine + crop + kernel.
    Image turned = a.imageByApplyingTransform(
        AffineTransform::Translation(-24, -20).Then(AffineTransform::Rotation(0.5)).Then(AffineTransform::Scale(1.3, 0.9))
            .Then(AffineTransform::Translation(30, 25)));
    // The turned picture alone, wider than four pixels a row: the same bits on both.
    Rect tr = turned.extent().Integral();
    std::vector<float> turnedGpu = RenderF(turned, tr, true, &gpu);
    EXPECT_TRUE(gpu);
    std::vector<float> turnedCpu = RenderF(turned, tr, false);
    EXPECT_EQ(0, memcmp(turnedGpu.data(), turnedCpu.data(), turnedGpu.size() * 4));
    // The left edge at 5.5 cuts through the middle of a pixel column.
    Image cut = turned.imageByCroppingToRect({5.5, 4, 41, 30});
    Image chain = kernel->apply(cut.extent(), roi, {Sampler(cut), Sampler(b), 0.6f, Vec2{0.3f, 0.2f}});
    Rect r = chain.extent().Integral();
    std::vector<float> chainGpu = RenderF(chain, r, true, &gpu);
    EXPECT_TRUE(gpu);
    std::vector<float> chainCpu = RenderF(chain, r, false);
    // The chain is held to a small tolerance here, not to equal bits as the two single steps
    // above.
    for (size_t i = 0; i < chainGpu.size(); ++i)
        ASSERT_NEAR(chainGpu[i], chainCpu[i], 1e-5) << i;
}

// The renderer's row path against its per-pixel path, bit for bit: a kernel extent off the
// pixel grid cuts each row's run, regions reach past it on every side, odd widths, and a
// region large enough to be split over threads.
TEST(CImage, RowTwinRendersAsThePixelTwin)
{
    // Gives the kernel a name of its own, because twins are registered by name; 9 is the length of
    // "lgTestMix".
    const std::string text =
        std::string(kMixText).replace(std::string(kMixText).find("lgTestMix"), 9, "lgTestRowMix");
    // Both twins are registered before the text is loaded, and the loaded kernel then carries the
    // row twin.
    Kernel::registerTwin("lgTestRowMix", MixTwin);
    Kernel::registerRowTwin("lgTestRowMix", MixRowTwin);
    std::vector<std::shared_ptr<Kernel>> kernels = Kernel::kernelsWithString(text);
    ASSERT_EQ(kernels.size(), 1u);
    ASSERT_TRUE(kernels[0]->rowTwin());
    // The same name made directly with a pixel twin must not pick up the registered row twin, or
    // the test would compare the row path with itself.
    auto pixels = Kernel::make("lgTestRowMix", text, MixTwin);
    ASSERT_TRUE(pixels && !pixels->rowTwin());
    const Image a = Gradient(61, 47), b = Gradient(61, 47).imageByMirroring();
    const std::vector<Argument> args = {Sampler(a, eFilterMode::kLinear), Sampler(b, eFilterMode::kNearest), 0.25f,
                                        Vec2{0.75f, -1.5f}};
    auto roi = [](int, const Rect& r) { return Rect{r.x - 2, r.y - 2, r.width + 4, r.height + 4}; };
    // In turn: a region around a fractional extent, its top right corner, an extent 0.4 wide that
    // holds no pixel centre, a large region of odd size, a single pixel of an infinite extent, and
    // a region wholly outside.
    struct sCase {
        Rect extent, region;
    } cases[] = {{{0.3, 0.6, 40.4, 30.5}, {-3, -2, 47, 35}},
                 {{0.3, 0.6, 40.4, 30.5}, {40, 30, 3, 3}},
                 {{2, 1, 0.4, 20}, {0, 0, 5, 23}},
                 {{-1000, -1000, 3000, 3000}, {-7, -3, 641, 421}},
                 {Rect::Infinite(), {1, 1, 1, 1}},
                 {{5, 5, 10, 10}, {20, 0, 9, 4}}};
    for (const auto& c : cases) {
        const std::vector<float> rows = RenderF(kernels[0]->apply(c.extent, roi, args), c.region, false);
        const std::vector<float> each = RenderF(pixels->apply(c.extent, roi, args), c.region, false);
        // Both paths run on the CPU from the same arguments, so even the last bit has to agree.
        EXPECT_EQ(0, memcmp(rows.data(), each.data(), rows.size() * 4))
            << c.extent.x << "," << c.extent.y << " " << c.extent.width << "x" << c.extent.height << " at "
            << c.region.x << "," << c.region.y << " " << c.region.width << "x" << c.region.height;
    }
}

TEST_F(CImageOnPocl, KernelThatDoesNotBuildRendersOnItsTwin)
{
    auto kernel = Kernel::make("lgTestBad", "__kernel void lgTestBad(LG_KERNEL_ARGS) { no such thing; }",
                               [](const KernelEnv&) { return Vec4{0.5f, 0.25f, 0, 1}; });
    ASSERT_TRUE(kernel);
    // Starts as true, so the check below proves that the render reported the CPU.
    bool gpu = true;
    // With no samplers there is no input region to ask for, so the callback can stay empty.
    std::vector<float> out = RenderF(kernel->apply({0, 0, 2, 2}, RoiCallback(), {}), {0, 0, 2, 2}, true, &gpu);
    EXPECT_FALSE(gpu);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_TRUE(lgtest::LogContains("did not build"));
    EXPECT_TRUE(lgtest::LogContains("rendering on the CPU"));
}

// Kernel loading.

class KernelLoading : public testing::Test {
protected:
    // The folder and the key are static settings of Filter, shared by all tests in the process.
    // TearDown sets both again so that a key from one test does not decide what the next can load.
    void SetUp() override { Filter::setKernelFolder(folder_.Path()); }
    void TearDown() override
    {
        Filter::setKernelFolder("");
        Filter::setKernelKey(std::nullopt);
    }
    void Write(const std::string& name, const std::string& text)
    {
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before a loader opens it.
        std::ofstream(folder_ / name) << text;
    }
    // GoogleTest makes a new fixture object for each test, so files from one are not seen by
    // another.
    lgtest::TempFolder folder_;
};

// lgSecond stands first, so a loader that sorted the names instead of keeping the order of the
// text would be noticed.
const char* const kTwoKernels = "__kernel void lgSecond(LG_KERNEL_ARGS) { LG_PIXEL }\n"
                                "__kernel void lgFirst(LG_KERNEL_ARGS) { LG_PIXEL }\n";

TEST_F(KernelLoading, EncipheredTextLoadsWithTheKeyOnly)
{
    Write("plain.txt", kTwoKernels);
    // Spells the same 16 bytes that the loop below puts into key, 00 to 0f.
    const std::string hex = "000102030405060708090a0b0c0d0e0f";
    auto run = lgtest::RunCommand("openssl enc -aes-128-cbc -K " + hex + " -iv 00000000000000000000000000000000 -in " +
                                  (folder_ / "plain.txt") + " -out " + (folder_ / "VNTest.crk"));
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(Filter::crl("VNTest").empty());  // no key by default
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < 16; ++i)
        key[i] = uint8_t(i);
    Filter::setKernelKey(key);
    auto kernels = Filter::crl("VNTest");
    ASSERT_EQ(kernels.size(), 2u);
    EXPECT_EQ(kernels[0]->name(), "lgSecond");
    EXPECT_EQ(kernels[1]->name(), "lgFirst");
    // One changed byte is enough to fail. The file was loaded a moment ago, so kernels kept from
    // the earlier key may not be returned either.
    key[0] = 0xFF;
    Filter::setKernelKey(key);
    EXPECT_TRUE(Filter::crl("VNTest").empty());
    EXPECT_TRUE(lgtest::LogContains("VNTest.crk does not decipher"));
}

TEST_F(KernelLoading, PlainTextsLoadThroughTheFallback)
{
    Write("VNPlain.cikernel", kTwoKernels);
    // No file is written for the first name, so the kernels must come from the second, a plain
    // .cikernel text.
    auto kernels = Filter::crlWithFallback("VNMissing", "VNPlain");
    ASSERT_EQ(kernels.size(), 2u);
    EXPECT_EQ(kernels[0]->name(), "lgSecond");
    // A readable file without a kernel gives an empty list, just as a missing one would.
    Write("VNEmpty.cikernel", "float nothing;\n");
    EXPECT_TRUE(Filter::crlWithFallback("VNMissing", "VNEmpty").empty());
}

TEST_F(KernelLoading, NamesThatLeaveTheFolderAndLargeFilesAreRefused)
{
    lgtest::TempFolder outside;
    std::ofstream(outside / "Evil.cikernel") << kTwoKernels;
    // The name itself looks harmless and the file holds valid kernels, so the refusal has to come
    // from where the link leads.
    std::filesystem::create_symlink(outside / "Evil.cikernel", folder_ / "Link.cikernel");
    EXPECT_TRUE(Filter::crlWithFallback("x", "Link").empty());
    EXPECT_TRUE(lgtest::LogContains("Link lies outside the kernels folder"));
    // Climbs out with ".." and goes down into the other folder by its real name, which reaches an
    // existing file when both temporary folders share a parent.
    EXPECT_TRUE(Filter::crlWithFallback("x", "../" + std::filesystem::path(outside.Path()).filename().string() + "/Evil").empty());
    EXPECT_TRUE(lgtest::LogContains("refused"));
    // The spaces alone are one byte over the limit, and valid kernels follow them, so an empty
    // result is due to the size and not to the text.
    Write("Huge.cikernel", std::string(Filter::kMaxKernelTextSize + 1, ' ') + kTwoKernels);
    EXPECT_TRUE(Filter::crlWithFallback("x", "Huge").empty());
}

TEST(FilterRegistry, FiltersAreMadeByName)
{
    FilterRegistry::registerFilter("VNTestPass", "Pass", [] { return std::make_shared<PassFilter>(); });
    auto filter = FilterRegistry::filterWithName("VNTestPass");
    ASSERT_TRUE(filter);
    EXPECT_EQ(FilterRegistry::displayName("VNTestPass"), "Pass");
    // An unknown name gives null, so callers have to check before using the filter.
    EXPECT_EQ(FilterRegistry::filterWithName("VNNoSuch"), nullptr);
    filter->setValue("inputAmount", 2.5);
    ASSERT_TRUE(filter->valueAs<double>("inputAmount"));
    EXPECT_EQ(*filter->valueAs<double>("inputAmount"), 2.5);
    // The value was stored as a double, and asking for another type gives null instead of a
    // conversion.
    EXPECT_EQ(filter->valueAs<std::string>("inputAmount"), nullptr);
}

TEST(CImage, DumpGoesIntoTheDumpFolderAsATiff)
{
    std::string path = Gradient(7, 5).openInPreview();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("/TWDumpDir/ForPreview-"), std::string::npos);
    // Needs the tiffinfo tool. Its error output is joined to the normal output so that a failure
    // message shows up in the test report.
    auto info = lgtest::RunCommand("tiffinfo " + path + " 2>&1");
    EXPECT_NE(info.output.find("Image Width: 7 Image Length: 5"), std::string::npos) << info.output;
}

}  // namespace
