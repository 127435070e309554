// The aberration and RGB lens stages: their source rectangles, pass-through paths, what the
// chain builders' arguments become, the reverse transforms and the corrected tiles against
// the engines they drive.
#include "processing/lens/AberrationFilter.h"
#include "processing/lens/RGBLensFilter.h"

#include "core/image/BufferedImage.h"
#include "lens/LensGeometryFixture.h"
#include "processing/core/StageTable.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/rawcorrection/DustPoint.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

using namespace lenstest;

namespace {

class LensStages : public ::testing::Test {
protected:
    void SetUp() override { RegisterLensServices(); }
    void TearDown() override { ForgetLenses(); }

    const int32_t W = GetSensorWidth(kGeometrySensor), H = GetSensorHeight(kGeometrySensor);
    const double pitch = GetSensorPixelPitchMeters(kGeometrySensor);

    std::shared_ptr<CRGBLensFilter> Rgb(int32_t flags, const std::shared_ptr<sRawDescription>& d, bool whole = false,
                                        std::vector<sDngOpcode> opcodes = {})
    {
        auto filter = std::make_shared<CRGBLensFilter>(flags, 100, 5500, -1, -1, -1.0, pitch, whole, W / 5, H / 5, d,
                                                       std::move(opcodes), nullptr);
        CFilterContext context(W, H, W, H, CXPoint(), nullptr, 65535);
        filter->Prepare(&context);
        return filter;
    }
};

/// A mosaic or RGB image whose samples change smoothly, with some fine structure.
std::shared_ptr<CBufferedImage> Smooth(const CXRect& r, uint32_t spp)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), spp);
    for (int32_t y = 0; y < r.GetHeight(); ++y)
        for (int32_t x = 0; x < r.GetWidth(); ++x)
            for (uint32_t s = 0; s < spp; ++s) {
                const double gx = r.left + x, gy = r.top + y;
                image->GetPixelPtr(x, y)[s] =
                    uint16_t(30000 + 12000 * std::sin(gx / 7.0 + s) * std::cos(gy / 9.0) + 3000 * ((x + y) % 3));
            }
    return image;
}

bool SameSamples(const CBufferedImage& a, const CBufferedImage& b)
{
    if (a.fWidth != b.fWidth || a.fHeight != b.fHeight || a.fSamplesPerPixel != b.fSamplesPerPixel)
        return false;
    for (uint32_t y = 0; y < a.fHeight; ++y)
        if (std::memcmp(a.GetPixelPtr(0, int32_t(y)), b.GetPixelPtr(0, int32_t(y)),
                        size_t(a.fWidth) * a.fSamplesPerPixel * 2) != 0)
            return false;
    return true;
}

}  // namespace

TEST_F(LensStages, AberrationSourceRectangles)
{
    const struct {
        CXRect margins;
        CXPoint origin;
        CXRect expected;
    } cases[] = {
        // Grown to (91, 92, 210, 206); the odd left edge moves to 90.
        {CXRect(-3, -2, 4, 0), CXPoint(0, 0), CXRect(90, 92, 210, 206)},
        // The origin's parity decides: now the top edge moves and the width becomes even.
        {CXRect(-3, -2, 4, 0), CXPoint(1, 1), CXRect(91, 91, 211, 207)},
        {CXRect(0, 0, 0, 0), CXPoint(0, 0), CXRect(94, 94, 206, 206)},
        // Outward-signed margins count by their size.
        {CXRect(3, 2, -4, 0), CXPoint(0, 0), CXRect(90, 92, 210, 206)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CAberrationFilter::GrowSourceRect(CXRect(100, 100, 200, 200), c.margins, c.origin), c.expected)
            << c.margins.ToShortString() << " from " << c.origin.x << ", " << c.origin.y;

    // The stage asks its lens for the margins of the aberration flag.
    auto d = BuiltInDescription();
    CAberrationFilter filter(5500, -1, -1, W, H, -1, pitch, W / 5, H / 5, CXPoint(1, 0), false, d, nullptr);
    ASSERT_TRUE(filter.IsActive());
    const CXRect r(1000, 800, 1256, 1040);
    EXPECT_EQ(filter.GetSourceRect(r),
              CAberrationFilter::GrowSourceRect(r, filter.GetLensCorrection()->GetMargins(r, 1), CXPoint(1, 0)));
    EXPECT_NE(filter.GetLensCorrection()->GetMargins(r, 1), CXRect());
}

TEST_F(LensStages, AberrationTilesAndPassThrough)
{
    const CXRect r(2000, 1500, 2128, 1596);
    // Multi-shot captures have no lens correction and pass every tile through.
    {
        auto d = BuiltInDescription();
        d->shotCount = 4;
        CAberrationFilter filter(5500, -1, -1, W, H, -1, pitch, W / 5, H / 5, CXPoint(), false, d, nullptr);
        EXPECT_EQ(filter.GetLensCorrection(), nullptr);
        EXPECT_FALSE(filter.IsActive());
        EXPECT_EQ(filter.GetSourceRect(r), r);
        auto source = Smooth(r, 3);
        EXPECT_EQ(filter.FilterResult(r, source, nullptr), source);
    }
    // A single shot gets a one-sample tile equal to the engine's own correction of it.
    {
        auto d = BuiltInDescription();
        CAberrationFilter filter(5500, -1, -1, W, H, -1, pitch, W / 5, H / 5, CXPoint(), false, d, nullptr);
        ASSERT_TRUE(filter.IsActive());
        const CXRect sr = filter.GetSourceRect(r);
        auto source = Smooth(sr, 1);
        auto result = filter.FilterResult(r, source, nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->fSamplesPerPixel, 1u);
        EXPECT_EQ(result->fWidth, uint32_t(r.GetWidth()));
        CCorrectChromaticAberration engine(kGeometrySensor, filter.GetLensCorrection()->GetModel()->lens.get(), 1, 1,
                                           W, pitch, H, {});
        CBufferedImage expected(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 1);
        ASSERT_TRUE(engine.CorrectBayerImage(*source, sr, expected, r));
        EXPECT_TRUE(SameSamples(*result, expected));
        auto copy = CopySourceRegion(*source, sr, nullptr, r);
        EXPECT_FALSE(SameSamples(*result, *copy));  // the lens moved red and blue
    }
    // Without lens data an output given is filled with the source, not left as it was.
    {
        auto d = PlainDescription();
        CAberrationFilter filter(5500, -1, -1, W, H, -1, pitch, W / 5, H / 5, CXPoint(), false, d, nullptr);
        EXPECT_FALSE(filter.IsActive());
        auto source = Smooth(r, 1);
        CBufferedImage output(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 1);
        std::memset(output.fData, 0xAB, size_t(output.fSamplesPerRow) * output.fHeight * 2);
        auto result = filter.FilterResult(r, source, &output);
        ASSERT_EQ(result.get(), &output);
        EXPECT_TRUE(SameSamples(output, *source));
    }
    // A tile the engine cannot take (three samples where a mosaic is wanted) is passed on
    // as it came, logged.
    {
        auto d = BuiltInDescription();
        CAberrationFilter filter(5500, -1, -1, W, H, -1, pitch, W / 5, H / 5, CXPoint(), false, d, nullptr);
        const CXRect sr = filter.GetSourceRect(r);
        auto source = Smooth(sr, 3);
        CBufferedImage output(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 3);
        auto result = filter.FilterResult(r, source, &output);
        ASSERT_EQ(result.get(), &output);
        EXPECT_TRUE(SameSamples(output, *CopySourceRegion(*source, sr, nullptr, r)));
        EXPECT_TRUE(lgtest::LogContains("CAberrationFilter::FilterResult()"));
    }
}

TEST_F(LensStages, ChainArgumentsReachTheStagesByMeaning)
{
    auto d = BuiltInDescription();
    d->orientation = 370;
    CStageArgs args;
    args.fDescription = d;
    args.Add("temperature", 5500.0)
        .Add("VLensType", int32_t(-1))
        .Add("LensAperture", -1.0)
        .Add("VLensDistance", -1.0)
        .Add("width", W)
        .Add("height", H)
        .Add("previewWidth", int32_t(800))
        .Add("previewHeight", int32_t(600))
        .Add("orientationOffset", CXPoint(1, 1))
        .Add("lensByte", false)
        .Add("pixelPitch", pitch);
    auto aberration = std::dynamic_pointer_cast<CAberrationFilter>(MakeStage("CAberrationFilter", args));
    ASSERT_NE(aberration, nullptr);
    EXPECT_EQ(aberration->GetName(), "Aberration");
    EXPECT_EQ(aberration->GetWeight(), 0.8);
    EXPECT_TRUE(aberration->IsActive());
    EXPECT_EQ(aberration->GetLensCorrection()->GetImageWidth(), 800);
    EXPECT_EQ(aberration->GetLensCorrection()->GetSensorWidth(), W);
    EXPECT_EQ(aberration->GetLensCorrection()->GetOrientation(), 10);
    const CXRect r(100, 100, 200, 200);
    EXPECT_EQ(aberration->GetSourceRect(r), CAberrationFilter::GrowSourceRect(
                                                r, aberration->GetLensCorrection()->GetMargins(r, 1), CXPoint(1, 1)));

    const std::vector<sDngOpcode> bitmaps = WarpOpcodes();
    CStageArgs rgbArgs;
    rgbArgs.fDescription = d;
    rgbArgs.Add("LensCorrection", int32_t(7))
        .Add("VignetteAmount", int32_t(80))
        .Add("temperature", 5500.0)
        .Add("VLensType", int32_t(-1))
        .Add("LensAperture", -1.0)
        .Add("VLensDistance", -1.0)
        .Add("lensByte", true)
        .Add("x", int32_t(640))
        .Add("y", int32_t(480))
        .Add("pixelPitch", pitch)
        .Add("bitmaps", static_cast<const void*>(&bitmaps));
    auto rgb = std::dynamic_pointer_cast<CRGBLensFilter>(MakeStage("CRGBLensFilter", rgbArgs));
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->GetName(), "RGBLens");
    EXPECT_EQ(rgb->GetWeight(), 1.5);
    EXPECT_EQ(rgb->GetPreviewWidth(), 640);
    CFilterContext context(640, 480, W, H, CXPoint(), nullptr, 65535);
    rgb->Prepare(&context);
    ASSERT_TRUE(rgb->IsValid());
    EXPECT_EQ(rgb->GetFlags(), 7);  // whole-image mode keeps the aberration flag
    EXPECT_EQ(rgb->GetLensCorrection()->GetOpcodes().size(), 1u);
    EXPECT_EQ(rgb->GetSourceRect(r), CXRect(99, 99, 201, 201));
}

TEST_F(LensStages, RgbLensFlagsAndSourceRectangles)
{
    // The margins' growth: 12 pixels beyond them, or one uniform margin of old.
    const CXRect r(100, 100, 200, 200), m(-5, -3, 7, 5);
    EXPECT_EQ(CRGBLensFilter::GrowSourceRect(r, m, 1, false), CXRect(83, 85, 219, 217));
    EXPECT_EQ(CRGBLensFilter::GrowSourceRect(r, m, 16, true), CXRect(78, 78, 222, 222));
    EXPECT_EQ(CRGBLensFilter::GrowSourceRect(r, m, 4, true), CXRect(83, 85, 219, 217));
    EXPECT_EQ(CRGBLensFilter::GrowSourceRect(r, m, 16, false), CXRect(83, 85, 219, 217));

    const CXRect tile(1000, 900, 1300, 1100);
    auto lensed = BuiltInDescription();
    // A single shot without opcodes in region mode loses the aberration flag.
    auto seven = Rgb(7, lensed);
    ASSERT_TRUE(seven->IsValid());
    EXPECT_EQ(seven->GetFlags(), 6);
    EXPECT_EQ(seven->GetSourceRect(tile),
              CRGBLensFilter::GrowSourceRect(tile, seven->GetLensCorrection()->GetMargins(tile, 6), 1, false));
    EXPECT_NE(seven->GetSourceRect(tile), CRGBLensFilter::GrowSourceRect(tile, CXRect(), 1, false));
    // Fall-off alone needs no margin.
    auto four = Rgb(4, lensed);
    ASSERT_TRUE(four->IsValid());
    EXPECT_EQ(four->GetSourceRect(tile), tile);
    // Whole-image mode: one pixel on every side.
    auto whole = Rgb(7, lensed, true);
    EXPECT_EQ(whole->GetFlags(), 7);
    EXPECT_EQ(whole->GetSourceRect(tile), CXRect(999, 899, 1301, 1101));
    // Sensor type 18 corrects distortion alone.
    auto fixed = BuiltInDescription();
    fixed->ccdType = 18;
    EXPECT_EQ(CRGBLensFilter(7, 100, 5500, -1, -1, -1, pitch, false, 10, 10, fixed, {}, nullptr).GetFlags(), 2);
    // Sixteen shots with "Bmc2RgbMarginOld": one margin on every side.
    auto sixteen = BuiltInDescription();
    sixteen->shotCount = 16;
    auto many = Rgb(3, sixteen);
    const CXRect lensMargins = many->GetLensCorrection()->GetMargins(tile, 3);
    {
        lgtest::ScopedKeys keys{{"Bmc2RgbMarginOld", 1}};
        EXPECT_EQ(many->GetSourceRect(tile), CRGBLensFilter::GrowSourceRect(tile, lensMargins, 16, true));
    }
    EXPECT_EQ(many->GetSourceRect(tile), CRGBLensFilter::GrowSourceRect(tile, lensMargins, 16, false));
    // Without lens data and opcodes the filter stays invalid and passes its tiles through.
    auto plain = Rgb(7, PlainDescription());
    EXPECT_FALSE(plain->IsValid());
    EXPECT_EQ(plain->GetSourceRect(tile), tile);
    // Opcodes alone make it valid.
    EXPECT_TRUE(Rgb(3, PlainDescription(), false, WarpOpcodes())->IsValid());
}

TEST_F(LensStages, RgbLensPassThroughAndCorrectedTiles)
{
    const CXRect r(1500, 1200, 1700, 1360);
    // Preview sizes of 0: invalid from the start, logged, tiles pass through.
    auto d = BuiltInDescription();
    CRGBLensFilter empty(7, 100, 5500, -1, -1, -1, pitch, false, 0, 480, d, {}, nullptr);
    EXPECT_TRUE(lgtest::LogContains(
        "CRGBLensFilter::CRGBLensFilter(): fValid == false because fPreviewWidth/fPreviewHeight == 0"));
    CFilterContext context(W, H, W, H, CXPoint(), nullptr, 65535);
    empty.Prepare(&context);
    EXPECT_FALSE(empty.IsValid());
    auto source = Smooth(r, 3);
    EXPECT_EQ(empty.FilterResult(r, source, nullptr), source);
    CBufferedImage output(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 3);
    EXPECT_EQ(empty.FilterResult(r, source, &output).get(), &output);
    EXPECT_TRUE(SameSamples(output, *source));

    // A corrected tile is the engine's fall-off and resampling of the source region.
    auto filter = Rgb(6, d);
    ASSERT_TRUE(filter->IsValid());
    const CXRect sr = filter->GetSourceRect(r);
    auto input = Smooth(sr, 3);
    auto expectedSource = CopySourceRegion(*input, sr, nullptr, sr);
    auto result = filter->FilterResult(r, input, nullptr);
    ASSERT_NE(result, nullptr);
    CCorrectChromaticAberration engine(kGeometrySensor, filter->GetLensCorrection()->GetModel()->lens.get(), 6, 1, W,
                                       pitch, H, {});
    engine.ApplyIllumination(expectedSource->fData, sr, 100);
    CBufferedImage expected(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 3);
    ASSERT_TRUE(engine.CorrectRgbImage(*expectedSource, sr, expected, r));
    EXPECT_TRUE(SameSamples(*result, expected));
}

TEST_F(LensStages, ReverseTransforms)
{
    auto d = BuiltInDescription();
    auto filter = Rgb(6, d);
    ASSERT_TRUE(filter->IsValid());
    EXPECT_TRUE(filter->AddReverseTransform(nullptr));
    {
        lgtest::ScopedKeys keys{{"NoReverseTransform", 1}};
        CFilterContext context(W, H, W, H, CXPoint(), nullptr, 65535);
        EXPECT_TRUE(filter->AddReverseTransform(&context));
        EXPECT_TRUE(context.fPointTransforms.empty());
        EXPECT_TRUE(context.fRectTransforms.empty());
    }
    CFilterContext context(W, H, W, H, CXPoint(), nullptr, 65535);
    EXPECT_TRUE(filter->AddReverseTransform(&context));
    ASSERT_EQ(context.fPointTransforms.size(), 1u);
    ASSERT_EQ(context.fRectTransforms.size(), 1u);
    // Fall-off alone moves nothing: no transforms.
    CFilterContext other(W, H, W, H, CXPoint(), nullptr, 65535);
    EXPECT_TRUE(Rgb(4, d)->AddReverseTransform(&other));
    EXPECT_TRUE(other.fPointTransforms.empty());

    // The transforms outlive the filter: they share its lens correction.
    const std::shared_ptr<const CLensCorrectionBase> lens = filter->GetLensCorrection();
    filter.reset();

    // An empty rectangle maps to the empty extremes.
    EXPECT_EQ(context.fRectTransforms[0](CXRect(40, 40, 40, 40)), CXRect(INT_MAX, INT_MAX, INT_MIN, INT_MIN));
    // A rectangle near a corner maps to where its edges are corrected to.
    const CXRect corner(100, 100, 300, 260);
    const CXRect mapped = context.fRectTransforms[0](corner);
    tPointD q;
    lens->InvDistortPoint(tPointD(100, 180), q, false);
    EXPECT_LE(mapped.left, int32_t(q.x));
    EXPECT_NE(mapped, corner);

    // A dot painted in corrected space pulls back to where DistortPoint samples it from.
    const tPointD P(300, 250);
    tPointD S;
    ASSERT_TRUE(lens->DistortPoint(P, S));
    ASSERT_GT(std::hypot(S.x - P.x, S.y - P.y), 2.0);
    const CXRect A(int32_t(P.x) - 40, int32_t(P.y) - 40, int32_t(P.x) + 40, int32_t(P.y) + 40);
    std::vector<float> mask(size_t(A.GetWidth()) * size_t(A.GetHeight()), 0.0f);
    mask[size_t(int32_t(P.y) - A.top) * size_t(A.GetWidth()) + size_t(int32_t(P.x) - A.left)] = 1;
    const CXRect B(int32_t(S.x) - 30, int32_t(S.y) - 30, int32_t(S.x) + 30, int32_t(S.y) + 30);
    const std::vector<float> pulled = context.fPointTransforms[0](mask, 0, 0, A, B);
    ASSERT_EQ(pulled.size(), size_t(B.GetWidth()) * size_t(B.GetHeight()));
    size_t marked = 0;
    for (int32_t y = B.top; y < B.bottom; ++y)
        for (int32_t x = B.left; x < B.right; ++x)
            if (pulled[size_t(y - B.top) * size_t(B.GetWidth()) + size_t(x - B.left)] == 1) {
                ++marked;
                EXPECT_NEAR(x, S.x, 1.0);
                EXPECT_NEAR(y, S.y, 1.0);
            }
    EXPECT_GE(marked, 1u);

    // Values that do not cover the source rectangle give zeros, logged.
    const std::vector<float> none = context.fPointTransforms[0](std::vector<float>(7, 1.0f), 0, 0, A, B);
    ASSERT_EQ(none.size(), size_t(B.GetWidth()) * size_t(B.GetHeight()));
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == 0; }));
    EXPECT_TRUE(lgtest::LogContains("CRGBLensFilter point transform: 7 values"));
}

// The dust removal's slot is filled: spots move to their corrected positions.
TEST_F(LensStages, DustSpotsMoveToTheirCorrectedPositions)
{
    auto d = BuiltInDescription();
    d->rawDimensions = CXPoint(W, H);
    d->captureDimensions = d->rawDimensions;
    sDustLensParams p;
    p.first = 5500;
    p.second = -1;
    p.third = -1;
    p.fullWidth = W;
    p.fullHeight = H;
    p.firstReal = -1;
    p.secondReal = pitch;
    p.description = d.get();
    std::unique_ptr<CDustLensCorrection> lens = NewDustLensCorrection(p);
    ASSERT_NE(lens, nullptr);
    EXPECT_TRUE(lens->HasLensData());
    CLensCorrectionBase same(5500, -1, -1, W, H, -1, pitch, W, H, 0, 1, d.get(), {});
    const CTemplatePoint<double> spot(300, 200);
    CTemplatePoint<double> moved, expected;
    lens->CorrectPoint(spot, moved, false);
    ASSERT_TRUE(same.InvDistortPoint(spot, expected, false));
    EXPECT_EQ(moved.x, expected.x);
    EXPECT_EQ(moved.y, expected.y);
    EXPECT_GT(std::hypot(moved.x - spot.x, moved.y - spot.y), 1.0);
    const tDustPoints spots = TransformDustPoints(lens.get(), {CDustPoint(0, spot.x, spot.y, 10, 1)},
                                                  CXRect(0, 0, W, H), 0, kGeometrySensor, W, H);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots[0].GetX(), moved.x);
    // Without lens data nothing moves.
    auto plain = PlainDescription();
    p.description = plain.get();
    EXPECT_FALSE(NewDustLensCorrection(p)->HasLensData());
}
