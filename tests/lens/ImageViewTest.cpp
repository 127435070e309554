// The image views of the fringe removal: sub-views and their limits, views of CGenImage
// images, the factor-two scalings (against OpenCV's area and linear resizing on smooth
// images) and the colour recovery over views.
#include "processing/lens/ImageView.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "processing/lens/ColorRecovery.h"
#include "processing/lens/FalseColorFringeSimd.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The image is created uninitialised, so the fill has to write every sample. It goes row by row
// through GetRow, which steps over any padding between rows.
std::unique_ptr<CGenImage> Image16(int32_t width, int32_t height, int32_t channels, uint16_t fill)
{
    auto image = std::make_unique<CGenImage>(width, height, channels, 1, CGenImage::kUninitialised, nullptr);
    for (int32_t y = 0; y < height; ++y)
        std::fill_n(reinterpret_cast<uint16_t*>(image->GetRow(y)), size_t(width) * channels, fill);
    return image;
}

// x counts pixels and c picks the channel within one. Nothing is checked against the image size,
// so callers must stay inside it.
uint16_t At(const CGenImage& image, int32_t x, int32_t y, int32_t c = 0)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x * image.fChannels + c];
}

// A smooth two-dimensional wave of long period, as 16-bit samples.
std::unique_ptr<CGenImage> Wave(int32_t width, int32_t height, int32_t channels)
{
    auto image = Image16(width, height, channels, 0);
    // The values stay within 10000 to 50000, so the cast to 16 bits cannot overflow. Adding c to
    // the phase gives each channel its own wave, which makes swapped channels show up as
    // differences.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c)
                reinterpret_cast<uint16_t*>(image->GetRow(y))[x * channels + c] =
                    uint16_t(30000 + 20000 * std::sin(x * 2 * M_PI / 128 + c) * std::cos(y * 2 * M_PI / 160));
    return image;
}

// The Mat wraps the image's buffer without copying it, so the image must outlive the Mat. The line
// bytes are passed as the step, which keeps padded rows aligned.
cv::Mat ToMat(const CGenImage& image)
{
    return cv::Mat(image.fHeight, image.fWidth, CV_16UC(image.fChannels), image.fBuffer.pV, size_t(image.fLineBytes));
}

TEST(ImageView, SubViewLimits)
{
    std::vector<uint16_t> samples(5 * 3 * 4);  // 4 x 3 pixels, rows padded to 5 pixels
    // The stride counts samples, not pixels: 5 padded pixels of 3 channels make 15, although the
    // view is only 4 pixels wide.
    const CRGBView view(samples.data(), 4, 3, 15);
    // The last two cases have no width or no height, so their far edge would still fit. They are
    // refused because the origin itself must lie inside the view.
    const struct {
        const char* name;
        int32_t x, y, width, height;
        bool valid;
    } cases[] = {
        {"whole", 0, 0, 4, 3, true},
        {"touching right and bottom", 1, 1, 3, 2, true},
        {"one column too wide", 1, 1, 4, 2, false},
        {"one row too high", 1, 1, 3, 3, false},
        {"negative x", -1, 0, 1, 1, false},
        {"negative y", 0, -1, 1, 1, false},
        {"x at the width", 4, 0, 0, 1, false},
        {"y at the height", 0, 3, 1, 0, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            const CRGBView sub = view.SubView(c.x, c.y, c.width, c.height);
            // For the crop at (1, 1) this is 1 * 15 + 1 * 3 = 18 samples past the start. The
            // sub-view points into the same samples and keeps the parent's stride.
            EXPECT_EQ(sub.fData, samples.data() + c.y * 15 + c.x * 3) << c.name;
            EXPECT_EQ(sub.fStride, 15) << c.name;
            EXPECT_EQ(sub.fWidth, c.width) << c.name;
            continue;
        }
        // Caught by hand instead of with EXPECT_THROW, because the text of the exception is
        // checked as well as its type.
        try {
            view.SubView(c.x, c.y, c.width, c.height);
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CImageView::SubView: Cropped area is invalid") << c.name;
        }
    }
}

TEST(ImageView, ViewsOfGenImages)
{
    // Rows padded to 7 pixels: the view's stride follows the line bytes.
    std::vector<uint16_t> buffer(7 * 3 * 2, 0);
    // Index 24 is row 1, pixel 1, channel 0 when rows are 21 samples long. With a stride of 12,
    // taken from the width of 4 pixels, Pixel(1, 1) would read index 15 and find 0.
    buffer[7 * 3 + 3] = 1234;
    CGenImage padded(4, 2, 3, 1, CGenImage::kWrap, buffer.data(), 7 * 3 * 2);
    const CRGBView view = UImageView::FromGenImage(padded);
    EXPECT_EQ(view.fStride, 21);
    EXPECT_EQ(view.Pixel(1, 1)[0], 1234);

    // An owned copy drops the padding: 4 pixels of 3 channels give a stride of 12, in a block of
    // its own.
    const COwnedRGBView copy(view);
    EXPECT_EQ(copy.fStride, 12);
    EXPECT_EQ(copy.Pixel(1, 1)[0], 1234);
    EXPECT_NE(copy.fData, view.fData);

    // Each refused image departs from the accepted form, 3 channels of type 1, in one respect
    // only, so each case exercises a single check.
    const struct {
        const char* name;
        int32_t channels;
        int32_t type;
    } refused[] = {{"one channel", 1, 1}, {"8-bit", 3, 0}, {"signed 16-bit", 3, 2}, {"float", 3, 5}};
    for (const auto& c : refused) {
        CGenImage image(4, 2, c.channels, c.type, CGenImage::kZeroed, nullptr);
        try {
            UImageView::FromGenImage(image);
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Incorrect types between UImageView and CGenImage instance") << c.name;
        }
    }
    // A 2 x 3 view needs 6 values and the vector holds 5, so it is refused; 5 x 1 uses them
    // exactly.
    std::vector<float> values(5);
    EXPECT_THROW(UImageView::FromVector(values, 2, 3), std::logic_error);
    EXPECT_EQ(UImageView::FromVector(values, 5, 1).fWidth, 5);
}

TEST(ImageView, HalvingSizesAndConstants)
{
    // Odd sizes round up when halved: 5 x 3 becomes 3 x 2, so the last column and row still get an
    // output pixel.
    const auto odd = UImageView::Downscale2x(*Image16(5, 3, 3, 100), 1.5);
    EXPECT_EQ(odd->fWidth, 3);
    EXPECT_EQ(odd->fHeight, 2);
    EXPECT_EQ(odd->fChannels, 3);
    // The four weights sum to 65534: each of the two passes loses one level (two above 32768).
    const struct {
        uint16_t in;
        uint16_t out;
    } constants[] = {{0, 0}, {1, 0}, {2, 0}, {1000, 998}, {32768, 32766}, {32769, 32766}, {40000, 39996},
                     {65535, 65531}};
    // For 40000 the first pass gives 40000 * 65534 / 65536, cut to 39998, and the second brings
    // that to 39996. An input of 2 falls to 1 and then to 0.
    for (const auto& c : constants) {
        // All 4 x 3 output pixels are compared, so the loss has to be the same at the edges as in
        // the middle.
        const auto half = UImageView::Downscale2x(*Image16(8, 6, 1, c.in), 1.5);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x)
                ASSERT_EQ(At(*half, x, y), c.out) << c.in << " at " << x << "," << y;
    }
    // A 2 x 2 image becomes a single pixel and must keep its 7 exactly, whereas two losing passes
    // would leave 5.
    const auto two = UImageView::Downscale2x(*Image16(2, 2, 1, 7), 1.5);
    EXPECT_EQ(At(*two, 0, 0), 7);
    EXPECT_THROW(UImageView::Downscale2x(CGenImage(4, 4, 1, 0, CGenImage::kZeroed, nullptr), 1.5), std::logic_error);
}

TEST(ImageView, HalvingAndDoublingFollowOpenCVOnSmoothImages)
{
    const auto wave = Wave(256, 192, 3);
    const auto half = UImageView::Downscale2x(*wave, 1.5);
    cv::Mat area;
    // At exactly half size, INTER_AREA averages each 2 x 2 block, which gives a reference that is
    // independent of the Gaussian weights.
    cv::resize(ToMat(*wave), area, cv::Size(128, 96), 0, 0, cv::INTER_AREA);
    // Only the largest difference is kept, so a failure reports one telling number instead of
    // thousands of pixels.
    double worst = 0;
    for (int32_t y = 0; y < 96; ++y)
        for (int32_t x = 0; x < 128; ++x)
            for (int32_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(double(At(*half, x, y, c)) - area.at<cv::Vec<uint16_t, 3>>(y, x)[c]));
    // Gaussian blur of sigma 1.5 damps the 128-pixel wave by 0.3 %; the folded edges add a little.
    EXPECT_LT(worst, 250);

    // Both doublings start from the same halved image, so whatever the halving lost does not count
    // against this comparison.
    const auto twice = UImageView::Upscale2x(*half, 1.5);
    ASSERT_EQ(twice->fWidth, 256);
    ASSERT_EQ(twice->fHeight, 192);
    cv::Mat linear;
    cv::resize(ToMat(*half), linear, cv::Size(256, 192), 0, 0, cv::INTER_LINEAR);
    worst = 0;
    // Two pixels on every side are left out, so the result does not depend on how either method
    // extends the image past its border.
    for (int32_t y = 2; y < 190; ++y)
        for (int32_t x = 2; x < 254; ++x)
            for (int32_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(double(At(*twice, x, y, c)) - linear.at<cv::Vec<uint16_t, 3>>(y, x)[c]));
    // Within 1 % of the wave's amplitude.
    EXPECT_LT(worst, 200);
}

TEST(ImageView, DoublingKeepsConstantsAndMasksTakeTheMaximum)
{
    // Doubling must return constants exactly, 65535 included, unlike the halving above. The 1 x 1
    // case has no neighbour to interpolate with in either direction.
    const struct {
        int32_t width, height, channels;
        uint16_t value;
    } cases[] = {{1, 1, 1, 65535}, {3, 2, 3, 12345}, {5, 4, 2, 1}, {2, 7, 1, 40000}};
    for (const auto& c : cases) {
        const auto twice = UImageView::Upscale2x(*Image16(c.width, c.height, c.channels, c.value), 1.5);
        ASSERT_EQ(twice->fWidth, 2 * c.width);
        ASSERT_EQ(twice->fHeight, 2 * c.height);
        for (int32_t y = 0; y < twice->fHeight; ++y)
            for (int32_t x = 0; x < twice->fWidth; ++x)
                for (int32_t ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ(At(*twice, x, y, ch), c.value) << c.width << "x" << c.height;
    }

    // A single peak spreads to the 2 x 2 output cells that look at it: output (x, y) takes
    // input (x / 2 .. x / 2 + 1, y / 2 .. y / 2 + 1).
    std::vector<uint16_t> plane = {0, 0, 0, 0, 9, 0};  // 3 x 2, peak at (1, 1)
    const CImageView<uint16_t, 1> mask(plane.data(), 3, 2, 3);
    const auto doubled = UImageView::UpscaleMax2x(mask);
    ASSERT_EQ(doubled.fWidth, 6);
    ASSERT_EQ(doubled.fHeight, 4);
    // Output columns 0 to 3 look at input column 1, where the peak is, while columns 4 and 5 look
    // at column 2 and beyond and stay 0. Output rows 0 and 1 look at input rows 0 and 1, and rows
    // 2 and 3 start at row 1, so every row sees the peak.
    const uint16_t expected[4][6] = {{9, 9, 9, 9, 0, 0}, {9, 9, 9, 9, 0, 0}, {9, 9, 9, 9, 0, 0}, {9, 9, 9, 9, 0, 0}};
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ(*doubled.Pixel(x, y), expected[y][x]) << x << "," << y;
}

// A picture of random samples with runs of 0 and 65535, so that neighbouring taps take the
// extremes.
std::unique_ptr<CGenImage> Random16(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    auto image = Image16(width, height, channels, 0);
    // The C++ standard fixes the sequence of mt19937 for a given seed, so a failing picture can be
    // made again on any platform.
    std::mt19937 random(seed);
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(image->GetRow(y));
        for (int32_t i = 0; i < width * channels; ++i) {
            const uint32_t r = random();
            // About one sample in seven becomes 0 and another one in seven 65535. The rest take
            // the upper 16 bits of the random number.
            row[i] = r % 7 == 0 ? 0 : r % 7 == 1 ? 65535 : uint16_t(r >> 16);
        }
    }
    return image;
}

// The sizes are compared first because the row comparison uses a's width for both images. Only the
// pixels of each row are compared, 2 bytes per sample, so padding may differ.
bool SameSamples(const CGenImage& a, const CGenImage& b)
{
    if (a.fWidth != b.fWidth || a.fHeight != b.fHeight || a.fChannels != b.fChannels)
        return false;
    for (int32_t y = 0; y < a.fHeight; ++y)
        if (std::memcmp(a.GetRow(y), b.GetRow(y), size_t(a.fWidth) * a.fChannels * 2) != 0)
            return false;
    return true;
}

// The AVX-512 row steps of the scalings against the plain loops, bit for bit: widths on both
// sides of the vector steps (9 output pixels halving, 5 input pixels doubling) and of the
// row's end, 1 and 2 pixels, other channel counts, and odd sizes.
TEST(ImageView, ScalingVectorPathsGiveThePlainBits)
{
    if (!FringeSimd::Available())
        GTEST_SKIP() << "no AVX-512 VBMI: the plain loops would be compared with themselves";
    const struct {
        int32_t width, height, channels;
    } cases[] = {{1, 1, 3}, {2, 2, 3}, {3, 5, 3}, {7, 3, 3}, {12, 4, 3}, {13, 6, 3}, {20, 4, 3}, {21, 3, 3},
                 {22, 2, 3}, {23, 7, 3}, {41, 9, 3}, {64, 8, 3}, {131, 17, 3}, {33, 5, 1}, {40, 6, 4}};
    // The SIMD switch outlives this test, so its state is saved here and put back at the end. The
    // checks in between are EXPECTs, which let the test run on to that point after a mismatch.
    const bool was = GetSimdEnabled();
    for (const auto& c : cases) {
        const auto source = Random16(c.width, c.height, c.channels, uint32_t(c.width * 31 + c.height));
        std::unique_ptr<CGenImage> half[2], twice[2];
        // Index 0 holds the result of the plain loops and index 1 that of the vector steps, both
        // made from the same source.
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            half[vector] = UImageView::Downscale2x(*source, 1.5);
            twice[vector] = UImageView::Upscale2x(*source, 1.5);
        }
        EXPECT_TRUE(SameSamples(*half[0], *half[1])) << "halving " << c.width << " x " << c.height << " x " << c.channels;
        EXPECT_TRUE(SameSamples(*twice[0], *twice[1])) << "doubling " << c.width << " x " << c.height << " x " << c.channels;
    }
    for (const auto& c : cases) {
        // Weights have one channel, so this loop takes only the width and height of each case and
        // ignores its channel count.
        const auto source = Random16(c.width, c.height, 1, uint32_t(c.width + 7 * c.height));
        // The view's stride is in samples, hence the line bytes divided by 2.
        const CImageView<uint16_t, 1> weights(reinterpret_cast<uint16_t*>(source->fBuffer.pV), c.width, c.height,
                                              source->fLineBytes / 2);
        COwnedImageView<uint16_t, 1> doubled[2];
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            doubled[vector] = UImageView::UpscaleMax2x(weights);
        }
        // Doubling both sides gives 4 * width * height samples of 2 bytes. They are compared as
        // one run, which relies on the rows being packed: for 3 x 5 that is 60 samples, or 120
        // bytes.
        EXPECT_EQ(std::memcmp(doubled[0].fData, doubled[1].fData, size_t(4) * c.width * c.height * 2), 0)
            << "weights " << c.width << " x " << c.height;
    }
    SetSimdEnabled(was);
}

// Outputs the caller holds: of another size or type they are refused with the texts.
TEST(ImageView, ScalingsIntoHeldImages)
{
    const auto source = Random16(9, 5, 3, 3);
    // The held images must already have the sizes the scalings produce from 9 x 5: 5 x 3 with the
    // odd sides rounded up, and 18 x 10.
    CGenImage half(5, 3, 3, 1, CGenImage::kZeroed, nullptr), doubled(18, 10, 3, 1, CGenImage::kZeroed, nullptr);
    UImageView::Downscale2x(*source, 1.5, half);
    UImageView::Upscale2x(*source, 1.5, doubled);
    EXPECT_TRUE(SameSamples(half, *UImageView::Downscale2x(*source, 1.5)));
    EXPECT_TRUE(SameSamples(doubled, *UImageView::Upscale2x(*source, 1.5)));
    // Catching std::exception lets one helper serve every refusal, whatever its exact type; only
    // the text is compared.
    const auto expectText = [](const std::function<void()>& call, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no exception, expected: " << text;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    // A width of 4 is what rounding 9 / 2 down would give, where 5 is needed. The other two
    // refused images have the right size, so only their channel count or sample type can be the
    // cause.
    CGenImage wrongSize(4, 3, 3, 1, CGenImage::kZeroed, nullptr), oneChannel(5, 3, 1, 1, CGenImage::kZeroed, nullptr);
    CGenImage eightBit(5, 3, 3, 0, CGenImage::kZeroed, nullptr);
    expectText([&] { UImageView::Downscale2x(*source, 1.5, wrongSize); }, imageview::kConsistencyError);
    expectText([&] { UImageView::Downscale2x(*source, 1.5, oneChannel); }, imageview::kTypeError);
    expectText([&] { UImageView::Downscale2x(*source, 1.5, eightBit); }, imageview::kTypeError);
    // The 5 x 3 image has the right type but not the 18 x 10 that doubling needs.
    expectText([&] { UImageView::Upscale2x(*source, 1.5, half); }, imageview::kConsistencyError);
    std::vector<uint16_t> plane(6, 1);
    // A 3 x 2 mask doubles to 6 x 4, so this output is one column short.
    auto small = COwnedImageView<uint16_t, 1>::Uninitialised(5, 4);
    expectText([&] { UImageView::UpscaleMax2x(CImageView<uint16_t, 1>(plane.data(), 3, 2, 3), small); },
               imageview::kConsistencyError);
}

// Owned views read as their fill, whether their block is malloc'd or mapped (4 MiB and more),
// zero fills included.
TEST(ImageView, OwnedViewsHoldTheirFill)
{
    // At two 4-byte channels, 1100 x 1000 takes 8.8 million bytes and passes the 4 MiB mark, while
    // 3 x 2 takes 48 bytes. The 0 x 5 view has no samples to check and only has to be built and
    // released.
    const struct {
        int32_t width, height;
        uint32_t fill;
    } cases[] = {{3, 2, 0}, {3, 2, 7}, {1100, 1000, 0}, {1100, 1000, 0xFFFFFFFF}, {0, 5, 0}};
    for (const auto& c : cases) {
        const COwnedImageView<uint32_t, 2> view(c.width, c.height, c.fill);
        size_t wrong = 0;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < 2 * c.width; ++x)
                wrong += view.Row(y)[x] != c.fill;
        EXPECT_EQ(wrong, 0u) << c.width << " x " << c.height << " fill " << c.fill;
    }
    // Negative zero compares equal to 0 but has its sign bit set, so a fill that treated it as
    // plain zero bytes would lose the sign. Only signbit can tell the two apart.
    const COwnedImageView<float, 1> negativeZero(4, 3, -0.0f);
    EXPECT_TRUE(std::signbit(*negativeZero.Pixel(3, 2)));
}

// Colour recovery.

double Luma(const uint16_t* p) { return 0.21 * p[0] + 0.72 * p[1] + 0.07 * p[2]; }

COwnedRGBView Flat(int32_t width, int32_t height, RGB16 colour)
{
    COwnedRGBView view(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            std::copy(colour.begin(), colour.end(), view.Pixel(x, y));
    return view;
}

TEST(ColorRecovery, OnePixelHoleTakesTheFlatColour)
{
    COwnedRGBView image = Flat(9, 9, {3000, 2000, 1000});
    // The hole's colour is far from its surroundings in every channel, so any trace of it in the
    // result would show.
    const uint16_t hole[3] = {60000, 0, 500};
    std::copy(hole, hole + 3, image.Pixel(4, 4));
    COwnedMaskView mask(9, 9, 0);
    *mask.Pixel(4, 4) = 1;
    ColorRecovery(0, 5, image, mask);
    EXPECT_EQ(*mask.Pixel(4, 4), 0);
    // Every pixel now carries the flat colour at grey 16383's luminance, the hole included.
    const RGB16 expected = RecoverColor({16383, 16383, 16383}, {3000, 2000, 1000}, false);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 9; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(image.Pixel(x, y)[c], expected[size_t(c)]) << x << "," << y;
}

TEST(ColorRecovery, EmptyAndFullMasks)
{
    // An empty mask: only the luminance normalisation touches the pixels.
    COwnedRGBView image(12, 10);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 12; ++x) {
            // The colour changes with x and y, so a result written to the wrong pixel would not
            // match.
            uint16_t* p = image.Pixel(x, y);
            p[0] = uint16_t(1000 + 300 * x);
            p[1] = uint16_t(2000 + 200 * y);
            p[2] = uint16_t(500 + 37 * x * y);
        }
    // The recovery works in place, so the input is copied first; the full-mask part below also
    // starts from this copy.
    COwnedRGBView before(image.View());
    COwnedMaskView empty(12, 10, 0);
    ColorRecovery(1, 8, image, empty);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 12; ++x) {
            const uint16_t* b = before.Pixel(x, y);
            // With a margin of 1 the inner view covers x 1 to 10 and y 1 to 8. The one-pixel rim
            // outside it must come back unchanged, without the normalisation.
            const bool inner = x >= 1 && x < 11 && y >= 1 && y < 9;
            const RGB16 expected = inner ? RecoverColor({16383, 16383, 16383}, {b[0], b[1], b[2]}, false)
                                         : RGB16{b[0], b[1], b[2]};
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(image.Pixel(x, y)[c], expected[size_t(c)]) << x << "," << y;
        }

    // A mask over the whole inner view: nothing to grow from, logged, pixels kept.
    COwnedRGBView full(before.View());
    COwnedMaskView all(12, 10, 1);
    ColorRecovery(1, 8, full, all);
    EXPECT_TRUE(lgtest::LogContains("Defringe has removed all pixels, color recovery impossible!"));
    // Here even the luminance normalisation must not have touched the pixels, so whole rows are
    // compared byte for byte with the input.
    for (int32_t y = 0; y < 10; ++y)
        ASSERT_EQ(std::memcmp(full.Row(y), before.Row(y), 12 * 3 * 2), 0) << y;

    // A margin that does not fit throws the sub-view text.
    EXPECT_THROW(ColorRecovery(6, 8, full, all), std::runtime_error);
}

// A marked band between a red and a blue half fills from both sides: its edge columns take
// the colour of the side they touch.
TEST(ColorRecovery, BandFillsFromTheNearerSide)
{
    COwnedRGBView image(20, 8);
    COwnedMaskView mask(20, 8, 0);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            const RGB16 c = x < 10 ? RGB16{40000, 8000, 8000} : RGB16{8000, 8000, 40000};
            std::copy(c.begin(), c.end(), image.Pixel(x, y));
            // The band covers columns 8 to 11 and straddles the colour border at 10, two columns
            // on each side. Only green is altered, so red and blue still hold the values of their
            // half.
            if (x >= 8 && x < 12) {
                image.Pixel(x, y)[1] = 60000;  // a green streak to be removed
                *mask.Pixel(x, y) = 1;
            }
        }
    ColorRecovery(0, 10, image, mask);
    for (int32_t y = 0; y < 8; ++y) {
        // Only the outer columns of the band are checked, since they touch unmarked pixels;
        // columns 9 and 10 are left open. The unmarked red is five times the blue, so asking for
        // more than twice leaves room for some mixing. Before the fill, green stood at 60000 above
        // red's 40000.
        for (int32_t x : {8}) {
            const uint16_t* p = image.Pixel(x, y);
            EXPECT_GT(p[0], 2 * p[2]) << x << "," << y;
            EXPECT_LT(p[1], p[0]) << x << "," << y;
        }
        for (int32_t x : {11}) {
            const uint16_t* p = image.Pixel(x, y);
            EXPECT_GT(p[2], 2 * p[0]) << x << "," << y;
            EXPECT_LT(p[1], p[2]) << x << "," << y;
        }
    }
}

TEST(ColorRecovery, RecoverColorKeepsTheLuminance)
{
    // The result takes its colour from b and its luminance from a. In the first case b has
    // luminance 0.21 * 2000 + 0.79 * 1000 = 1210, so it is scaled by 1000 / 1210: 2000 becomes
    // 1652 and 1000 becomes 826, fractions dropped. Black b has no colour to give, so the result
    // is grey at a's luminance of 2140.
    const struct {
        const char* name;
        RGB16 a, b;
        bool limit;
        RGB16 expected;  // checked exactly when given
        bool exact;
    } cases[] = {
        {"b's colour at luminance 1000", {1000, 1000, 1000}, {2000, 1000, 1000}, false, {1652, 826, 826}, true},
        {"grey a takes no chroma limit", {1000, 1000, 1000}, {2000, 1000, 1000}, true, {1652, 826, 826}, true},
        {"black b gives grey", {3000, 2000, 1000}, {0, 0, 0}, false, {2140, 2140, 2140}, true},
        {"bright red clips", {60000, 60000, 60000}, {65535, 20000, 20000}, false, {}, false},
        {"chroma limited", {1000, 900, 800}, {3000, 1000, 1000}, true, {}, false},
    };
    for (const auto& c : cases) {
        const RGB16 r = RecoverColor(c.a, c.b, c.limit);
        if (c.exact) {
            EXPECT_EQ(r, c.expected) << c.name;
            continue;
        }
        // Cases without exact values must still land within 1.5 of a's luminance, which allows for
        // rounding, even when a channel clips or the chroma is limited.
        const double want = Luma(c.a.data());
        EXPECT_NEAR(Luma(r.data()), want, 1.5) << c.name;
    }
    // The scale is 60000 / 29562, about 2.03, which would take red to some 133000. Held at 65535,
    // red contributes only 13762 to the luminance, so green and blue must make up the rest, near
    // 58500 each.
    const RGB16 bright = RecoverColor({60000, 60000, 60000}, {65535, 20000, 20000}, false);
    EXPECT_EQ(bright[0], 65535);
    // Scaled by the luminance ratio alone, G would be about 40600: the clip raised it.
    EXPECT_GT(bright[1], 45000);
    EXPECT_EQ(bright[1], bright[2]);
    // Scaled to a's luminance of 914, b alone would leave about 1287 between its highest and
    // lowest channel, whereas a spans just 200. The limit must bring the spread down to 221 or
    // less, yet red must stay above green so that b's tint survives.
    const RGB16 limited = RecoverColor({1000, 900, 800}, {3000, 1000, 1000}, true);
    EXPECT_LE(*std::max_element(limited.begin(), limited.end()) - *std::min_element(limited.begin(), limited.end()),
              221);
    EXPECT_GT(limited[0], limited[1]);
}

}  // namespace
