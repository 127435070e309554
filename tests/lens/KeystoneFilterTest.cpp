// The keystone stage and the outer-rectangle utility: a neutral stage hands the image back
// through its 3-pixel margin, a quarter turn equals OpenCV's, a fine rotation's canvas is the
// rotated bounds, tiles pulled at once from several threads equal those pulled one by one,
// rectangles outside the image come out black, the stage table and the output-size service,
// and the transformed outer rectangle.
#include "processing/lens/KeystoneFilter.h"

#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/core/StageTable.h"

#include "KeystoneTestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using keystonetest::Params;
using keystonetest::SameRows;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The chain's source: any rectangle of an image, its outside parts repeating the edges.
class CImageSource : public CImageFilter {
public:
    explicit CImageSource(std::shared_ptr<CBufferedImage> image) : CImageFilter("source", 1, nullptr), fImage(std::move(image)) {}
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage>, CBufferedImage*) override
    {
        fRequests.push_back(rect);
        return fImage->CopyRect(rect, false);
    }
    using CImageFilter::FilterResult;
    std::shared_ptr<CBufferedImage> fImage;
    std::vector<CXRect> fRequests;
};

std::shared_ptr<CBufferedImage> Random(uint32_t w, uint32_t h, uint32_t seed)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(w, h, 3);
    std::mt19937 random(seed);
    for (size_t i = 0; i < size_t(w) * h * 3; ++i)
        image->fData[i] = uint16_t(random());
    return image;
}

struct sChain {
    std::shared_ptr<CImageSource> source;
    std::shared_ptr<CKeystoneFilter> keystone;
    CFilterContext context{0, 0, 0, 0, CXPoint(), nullptr, 65535};
};

sChain Chain(std::shared_ptr<CBufferedImage> image, const sKeystoneParams& params)
{
    sChain c;
    c.source = std::make_shared<CImageSource>(image);
    c.keystone = std::make_shared<CKeystoneFilter>(CXPoint(int32_t(image->fWidth), int32_t(image->fHeight)), nullptr,
                                                   params);
    c.keystone->SetSource(c.source);
    c.context = CFilterContext(int32_t(image->fWidth), int32_t(image->fHeight), int32_t(image->fWidth),
                               int32_t(image->fHeight), CXPoint(), nullptr, 65535);
    return c;
}

// The whole output of the stage.
CXRect Canvas(const CKeystoneFilter& filter)
{
    const CXRect outer = filter.GetKeystone().GetOuterPixelRect();
    return CXRect(0, 0, std::abs(outer.right - outer.left), std::abs(outer.top - outer.bottom));
}

}  // namespace

TEST(KeystoneFilter, NeutralStageHandsTheImageBack)
{
    constexpr uint32_t W = 61, H = 47;
    auto image = Random(W, H, 1);
    sChain c = Chain(image, Params(0, 0));
    EXPECT_EQ(c.keystone->GetName(), "keystone");
    EXPECT_DOUBLE_EQ(c.keystone->GetWeight(), 1);
    EXPECT_FALSE(c.keystone->AddReverseTransform(nullptr));
    EXPECT_EQ(Canvas(*c.keystone), CXRect(0, 0, W, H));
    EXPECT_EQ(c.keystone->GetSourceRect(CXRect(0, 0, W, H)), CXRect(-3, -3, W + 3, H + 3));
    EXPECT_EQ(c.keystone->GetLastSourceRect(), CXRect(-3, -3, W + 3, H + 3));
    std::shared_ptr<CBufferedImage> out = c.keystone->Filter(CXRect(0, 0, W, H), nullptr, nullptr, &c.context);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(c.source->fRequests.size(), 1u);
    EXPECT_EQ(c.source->fRequests[0], CXRect(-3, -3, W + 3, H + 3));
    EXPECT_TRUE(SameRows(*out, *image));
    EXPECT_DOUBLE_EQ(c.keystone->GetScale(), W / 2.0);
    const tKeyRect down = c.keystone->GetOuterRectYDown();
    EXPECT_DOUBLE_EQ(down.top, -double(H) / W);
    EXPECT_DOUBLE_EQ(down.bottom, double(H) / W);

    // Into a given image of the right shape; a new one of exactly the rectangle otherwise.
    auto into = CBufferedImage::New(20, 10, 3);
    std::shared_ptr<CBufferedImage> tile = c.keystone->Filter(CXRect(5, 7, 25, 17), into.get(), nullptr, &c.context);
    EXPECT_EQ(tile.get(), into.get());
    EXPECT_TRUE(SameRows(*tile, *image->CopyRect(CXRect(5, 7, 25, 17), false)));
    auto wrong = CBufferedImage::New(3, 3, 3);
    tile = c.keystone->Filter(CXRect(5, 7, 25, 17), wrong.get(), nullptr, &c.context);
    ASSERT_NE(tile, nullptr);
    EXPECT_NE(tile.get(), wrong.get());
    EXPECT_EQ(tile->fWidth, 20u);
    EXPECT_EQ(tile->fHeight, 10u);
}

// A quarter turn (mode 1 turns by -rotation in y-down pixels: counter-clockwise on screen)
// copies every sample: it is OpenCV's turn, moved down by one row because the keystone turns
// about (W/2, H/2) of the pixel grid, half a pixel past the middle of the pixel centres (the
// first row is black, the source's first column is not reached). A fine rotation's canvas is
// the bounding box of the rotated image.
TEST(KeystoneFilter, RotationOnlyCanvas)
{
    constexpr uint32_t W = 40, H = 30;
    auto image = Random(W, H, 2);
    sChain quarter = Chain(image, Params(0, 0, 90));
    ASSERT_EQ(Canvas(*quarter.keystone), CXRect(0, 0, H, W));
    auto out = quarter.keystone->Filter(Canvas(*quarter.keystone), nullptr, nullptr, &quarter.context);
    ASSERT_NE(out, nullptr);
    const cv::Mat in(int(H), int(W), CV_16UC3, image->fData);
    cv::Mat turned;
    cv::rotate(in, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    for (int y = 0; y < turned.rows; ++y)
        for (int x = 0; x < turned.cols; ++x)
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(out->GetPixelPtr(x, y)[ch], y == 0 ? 0 : turned.at<cv::Vec3w>(y - 1, x)[ch]) << x << "," << y;

    for (double degrees : {30.0, -12.5, 135.0}) {
        sChain fine = Chain(Random(400, 300, 3), Params(0, 0, degrees));
        const double a = degrees * kPi / 180;
        const CXRect canvas = Canvas(*fine.keystone);
        EXPECT_NEAR(canvas.right, 400 * std::fabs(std::cos(a)) + 300 * std::fabs(std::sin(a)), 1) << degrees;
        EXPECT_NEAR(canvas.bottom, 400 * std::fabs(std::sin(a)) + 300 * std::fabs(std::cos(a)), 1) << degrees;
    }
}

// A rectangle that maps past the image asks for one pixel at its nearest corner and comes
// out black.
TEST(KeystoneFilter, RectanglesPastTheImageAreBlack)
{
    auto image = Random(200, 100, 4);
    sChain c = Chain(image, Params(0, 0, 45));
    // The canvas corner of a 45-degree turn lies outside the turned image.
    const CXRect corner(0, 0, 16, 16);
    const CXRect source = c.keystone->GetSourceRect(corner);
    EXPECT_EQ(source.GetWidth(), 7);
    EXPECT_EQ(source.GetHeight(), 7);
    auto out = c.keystone->Filter(corner, nullptr, nullptr, &c.context);
    ASSERT_NE(out, nullptr);
    for (size_t i = 0; i < size_t(16 * 16 * 3); ++i)
        ASSERT_EQ(out->fData[i], 0);
}

// Tiles pulled at once from several threads equal the tiles pulled one after another: each
// request warps with its own source rectangle, whatever the last stored one is.
TEST(KeystoneFilter, ConcurrentPullsUseTheirOwnSourceRectangles)
{
    auto image = Random(240, 180, 5);
    const sKeystoneParams params = Params(25, -15, 8);
    sChain serial = Chain(image, params);
    const CXRect canvas = Canvas(*serial.keystone);
    std::vector<CXRect> tiles;
    for (int32_t y = 0; y < canvas.bottom; y += 64)
        for (int32_t x = 0; x < canvas.right; x += 64)
            tiles.emplace_back(x, y, std::min(x + 64, canvas.right), std::min(y + 64, canvas.bottom));
    std::vector<std::shared_ptr<CBufferedImage>> expected;
    for (const CXRect& t : tiles)
        expected.push_back(serial.keystone->Filter(t, nullptr, nullptr, &serial.context));

    // One stage shared by the threads; each has a source of its own (the source records).
    auto keystone = std::make_shared<CKeystoneFilter>(CXPoint(240, 180), nullptr, params);
    std::vector<std::shared_ptr<CBufferedImage>> results(tiles.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = size_t(t); i < tiles.size(); i += 4) {
                // The stage's own part of the pull: its source rectangle, then the warp.
                const CXRect src = keystone->GetSourceRect(tiles[i]);
                results[i] = keystone->FilterResult(tiles[i], image->CopyRect(src, false), nullptr);
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < tiles.size(); ++i) {
        ASSERT_NE(results[i], nullptr);
        EXPECT_TRUE(SameRows(*results[i], *expected[i])) << tiles[i].ToString();
    }
}

TEST(KeystoneFilter, RefusesWhatItCannotWarp)
{
    CKeystoneFilter filter(CXPoint(20, 10), nullptr, Params(5, 0));
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 0, 5), Random(26, 16, 6), nullptr), nullptr);
    std::shared_ptr<CBufferedImage> grey = CBufferedImage::New(26, 16, 1);
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 5, 5), grey, nullptr), nullptr);
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 5, 5), nullptr, nullptr), nullptr);
}

TEST(KeystoneFilter, MadeThroughTheStageTableAndSizesRawFiles)
{
    RegisterKeystoneServices();
    const sKeystoneParams params = Params(30, 10, 5, 55, 0, 80, true);
    CStageArgs args;
    args.Add("keystone", static_cast<const void*>(&params)).Add("size", CXPoint(300, 200));
    std::shared_ptr<CImageFilter> stage = MakeStage("CKeystoneFilter", args);
    auto* filter = dynamic_cast<CKeystoneFilter*>(stage.get());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->GetName(), "keystone");
    EXPECT_EQ(filter->GetKeystone().GetMode(), 1);
    EXPECT_TRUE(filter->GetKeystone().GetForward() == CKeystone({300, 200}, 1, params).GetForward());
    EXPECT_EQ(MakeStage("CKeystoneFilter", CStageArgs()), nullptr);

    std::shared_ptr<const CKeystoneService> service = GetKeystoneService();
    ASSERT_NE(service, nullptr);
    double w = 0, h = 0;
    service->OutputSize(CXPoint(300, 200), params, w, h);
    const CXRect outer = CKeystone({300, 200}, 1, params).GetOuterPixelRect();
    EXPECT_EQ(w, std::abs(outer.right - outer.left));
    EXPECT_EQ(h, std::abs(outer.top - outer.bottom));
    service->OutputSize(CXPoint(300, 200), Params(0, 0, 90), w, h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 300);
    SetKeystoneService(nullptr);
    ClearStageConstructors();
}

TEST(KeystoneFilter, TransformedOuterRect)
{
    const NSRect outer = NSMakeRect(10, 20, 400, 300);
    auto expectRect = [](const NSRect& r, double x, double y, double w, double h, const char* name) {
        EXPECT_NEAR(r.origin.x, x, 1e-9) << name;
        EXPECT_NEAR(r.origin.y, y, 1e-9) << name;
        EXPECT_NEAR(r.size.width, w, 1e-9) << name;
        EXPECT_NEAR(r.size.height, h, 1e-9) << name;
    };
    expectRect(KeystoneUtil::TransformedOuterRect(outer, outer, nullptr, 0, false), 10, 20, 400, 300, "null");
    expectRect(KeystoneUtil::TransformedOuterRect(outer, outer, nullptr, 0, true), 10, 20, 400, 300, "mirror");
    // 90 degrees about the centre (210, 170): the width and height swap.
    expectRect(KeystoneUtil::TransformedOuterRect(outer, outer, nullptr, 90, false), 60, -30, 300, 400, "90");
    // With a keystone (mode 0, as the export builds it) the extent is its outer rectangle
    // in the reference rectangle's pixels.
    const CKeystone k({400, 300}, 0, Params(-30, 20));
    const tKeyRect o = k.GetOuterRect();
    const NSRect r = KeystoneUtil::TransformedOuterRect(outer, outer, &k, 0, false);
    expectRect(r, 210 + o.left * 200, 170 + o.bottom * 200, (o.right - o.left) * 200, (o.top - o.bottom) * 200,
               "keystone");
    // Mirroring keeps the keystoned bounds; a turn keeps their centre.
    const NSRect m = KeystoneUtil::TransformedOuterRect(outer, outer, &k, 0, true);
    expectRect(m, r.origin.x, r.origin.y, r.size.width, r.size.height, "keystone mirrored");
    const NSRect t = KeystoneUtil::TransformedOuterRect(outer, outer, &k, -90, true);
    expectRect(t, r.origin.x + (r.size.width - r.size.height) / 2, r.origin.y + (r.size.height - r.size.width) / 2,
               r.size.height, r.size.width, "keystone turned");
}
