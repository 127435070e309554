// The "sharpness" stage: its margins, a rectangle of a larger image equal to the same part of
// the image sharpened whole, h + 2v rows read and h written, local sharpness from a layer
// landing on its own column, and the stage made through the stage table.
#include "processing/tone/sharpen/SharpnessFilter.h"

#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/core/ImageData.h"
#include "processing/core/StageTable.h"
#include "processing/tone/sharpen/SharpenAndBlur.h"
#include "image/ImageTestSupport.h"
#include "records/AdjustmentLayerTestSupport.h"
#include "SharpenSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// A source stage that hands out rectangles of a whole image (exactly their size) and counts
// the rows asked for.
class CImageSource : public CImageFilter {
public:
    // The image is held by reference, not copied, so the vector must outlive the source. Both
    // tests that use it declare the vector first.
    CImageSource(const std::vector<uint16_t>& image, int32_t width) : CImageFilter("source", 0, nullptr), fImage(image), fWidth(width) {}
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage>, CBufferedImage*) override
    {
        // Recorded so that a test can compare what the filter asked for with its own rectangle
        // grown by the margin.
        fAsked = rect;
        const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
        std::shared_ptr<CBufferedImage> out = CBufferedImage::New(uint32_t(w), uint32_t(h), 3);
        // Nothing is clamped here: the rectangle, margin included, must lie inside the image. Row
        // y starts at sample ((top + y) * width + left) * 3, so in a 48 wide image a rectangle at
        // left 5, top 6 starts at (6 * 48 + 5) * 3 = 879.
        for (int32_t y = 0; y < h; ++y)
            std::copy_n(fImage.begin() + (size_t(rect.top + y) * size_t(fWidth) + size_t(rect.left)) * 3, size_t(w) * 3,
                        out->GetPixelPtr(0, y));
        return out;
    }
    CXRect fAsked;

private:
    const std::vector<uint16_t>& fImage;
    int32_t fWidth;
};

// Cuts r out of a packed RGB image into packed rows; right and bottom are exclusive, as in the
// filter's rectangles.
std::vector<uint16_t> Crop(const std::vector<uint16_t>& image, int32_t width, const CXRect& r)
{
    std::vector<uint16_t> out;
    for (int32_t y = r.top; y < r.bottom; ++y)
        out.insert(out.end(), image.begin() + (size_t(y) * size_t(width) + size_t(r.left)) * 3,
                   image.begin() + (size_t(y) * size_t(width) + size_t(r.right)) * 3);
    return out;
}

// Packs an image for comparison with Crop. Rows are fetched one by one through GetPixelPtr, so the
// result doesn't depend on how the buffer spaces them. Three samples per pixel are assumed.
std::vector<uint16_t> Samples(const CBufferedImage& image)
{
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < image.fHeight; ++y)
        out.insert(out.end(), image.GetPixelPtr(0, int32_t(y)), image.GetPixelPtr(0, int32_t(y)) + image.fWidth * 3);
    return out;
}

}  // namespace

TEST(SharpnessFilter, RectangleMatchesTheWholeImageSharpened)
{
    const int32_t W = 48, H = 40;
    const std::vector<uint16_t> image = lgtest::RandomSamples(size_t(W) * H * 3, 1, 2000, 12000);
    const struct {
        int32_t amount;
        double radius;
    } cases[] = {{150, 1.0}, {80, 2.5}, {0, 1.0}};
    for (const auto& c : cases) {
        // The reference result: a sharpener as wide as the image, with the same amount, noise
        // limit 0, dark limit 10, radius and scale as the filter below. Any difference between the
        // two sets of settings would break the exact comparison.
        CSharpenAndBlur whole(W, c.amount, 0, 10, c.radius, 1.0);
        std::vector<uint16_t> expected(image.size());
        // (A pass-through sharpener reports every call, also the flushing ones.)
        ASSERT_GE(sharpentest::SharpenRows(whole, image.data(), expected.data(), W, H), H);

        auto source = std::make_shared<CImageSource>(image, W);
        CSharpnessFilter filter(c.amount, 0, 10, c.radius, 1.0);
        filter.SetSource(source);
        // The margin has to be the sharpener's half-width, since that is how far an output row or
        // column depends on its neighbours.
        const int v = filter.GetMargin();
        EXPECT_EQ(v, whole.GetHalfWidth()) << c.amount;
        // An ordinary rectangle, a single pixel, and the largest rectangle possible: grown by v on
        // each side, the last one asks the source for exactly 0, 0, W, H. The fixed rectangles
        // need v to be at most 5, the distance of the first from the left edge.
        for (const CXRect& r : {CXRect(5, 6, 29, 19), CXRect(10, 10, 11, 11), CXRect(v, v, W - v, H - v)}) {
            std::shared_ptr<CBufferedImage> out = filter.Filter(r, nullptr, nullptr, nullptr);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(source->fAsked.left, r.left - v);
            EXPECT_EQ(source->fAsked.top, r.top - v);
            EXPECT_EQ(source->fAsked.right, r.right + v);
            EXPECT_EQ(source->fAsked.bottom, r.bottom + v) << "h + 2v rows read";
            EXPECT_EQ(out->fHeight, uint32_t(r.bottom - r.top)) << "h rows written";
            // Compared without tolerance. This holds because the margin gives each pixel of the
            // rectangle the same neighbours it has in the whole image.
            EXPECT_EQ(Samples(*out), Crop(expected, W, r)) << c.amount << " at " << r.left << "," << r.top;
        }
    }
    // A source without the margin is refused.
    CSharpnessFilter filter(150, 0, 10, 1.0, 1.0);
    // FilterResult is called directly with a 4 x 4 image for a 4 x 4 rectangle, which leaves no
    // pixels for the margin. The expected answer is null.
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 4, 4), CBufferedImage::New(4, 4, 3), nullptr), nullptr);
}

// Local sharpness in one image column only, no global amount: after the stage only that
// column differs from the input, in every row.
TEST(SharpnessFilter, OneColumnMaskLandsOnItsColumn)
{
    const int32_t W = 24, H = 16, column = 11;
    std::vector<uint16_t> image = lgtest::RandomSamples(size_t(W) * H * 3, 2, 2000, 12000);
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(W, H, 1);
    layers->AddLayer(LayerTest::Layer(kAdjustmentSharpness, 100, false));
    std::vector<uint16_t> mask(size_t(W) * H, 0);
    // The mask holds the largest uint16_t value in column 11 and 0 elsewhere, so the layer has
    // weight in that column alone.
    for (int32_t y = 0; y < H; ++y)
        mask[size_t(y) * W + column] = 65535;
    layers->GetLayer(0)->SetMaskImage(mask);
    CFilterContext context(W, H, W, H, CXPoint(), layers, 16383);

    auto source = std::make_shared<CImageSource>(image, W);
    // The global amount is 0, so a changed sample can come from the layer's sharpness alone.
    CSharpnessFilter filter(0, 0, 10, 1.0, 1.0);
    filter.SetSource(source);
    filter.Prepare(&context);
    // Read after Prepare, once the filter has been given the context with its layers. The
    // rectangle below is inset by this margin so that the source is never asked for pixels outside
    // the image.
    const int v = filter.GetMargin();
    ASSERT_GT(v, 0);
    const CXRect r(v, v, W - v, H - v);
    std::shared_ptr<CBufferedImage> out = filter.Filter(r, nullptr, nullptr, &context);
    ASSERT_NE(out, nullptr);
    const std::vector<uint16_t> before = Crop(image, W, r);
    const std::vector<uint16_t> after = Samples(*out);
    const int32_t w = r.right - r.left;
    int changedRows = 0;
    for (int32_t y = 0; y < r.bottom - r.top; ++y) {
        bool changed = false;
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // x counts from the rectangle's left edge, and x + r.left is the image column.
                // With a margin of 2, for example, column 11 is found at x = 9.
                const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c);
                if (x + r.left != column) {
                    ASSERT_EQ(after[i], before[i]) << "row " << y << " column " << x + r.left;
                } else {
                    // One changed sample out of the three is enough for the row to count.
                    changed = changed || after[i] != before[i];
                }
            }
        changedRows += changed;
    }
    // More than half of the rows must change, not all of them, so a pixel that happens to keep its
    // value doesn't fail the test. With a margin of 2 there are 12 rows and at least 7 must
    // differ.
    EXPECT_GT(changedRows, (r.bottom - r.top) / 2) << "the column is sharpened down the rectangle";
}

TEST(SharpnessFilter, MadeThroughTheStageTable)
{
    RegisterSharpener();
    CStageArgs args;
    // Amount, noise limit and dark limit are given as int32_t, radius and scale as double. 140, 3
    // and 7 differ from one another, so arguments swapped on the way to the stage would show up in
    // the getters below.
    args.Add("USMAmount", int32_t(140)).Add("USMRadius", 1.8).Add("USMNoiseLimit", int32_t(3)).Add("USMDarkLimit", int32_t(7)).Add("scale", 1.0);
    // The cast gives null both when no stage was made and when the stage has another type, so the
    // assertion below covers both.
    auto stage = std::dynamic_pointer_cast<CSharpnessFilter>(MakeStage("CSharpnessFilter", args));
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "sharpness");
    EXPECT_DOUBLE_EQ(stage->GetWeight(), 1.0);
    EXPECT_EQ(stage->GetAmount(), 140);
    EXPECT_DOUBLE_EQ(stage->GetRadius(), 1.8);
    EXPECT_EQ(stage->GetNoiseLimit(), 3);
    EXPECT_EQ(stage->GetDarkLimit(), 7);
    // The expected margin comes from a sharpener built with the same settings, in the order
    // amount, noise limit, dark limit, radius, scale.
    EXPECT_EQ(stage->GetMargin(), CSharpenAndBlur(8, 140, 3, 7, 1.8, 1.0).GetHalfWidth());
    // Undoes the registration at the top of this test, so that later tests don't find its
    // constructors and filter maker still in place.
    ClearStageConstructors();
    SetSharpenFilterMaker(nullptr);
}
