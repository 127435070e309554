// The "dust" stage: pass-through without spots, the source rectangle it asks for, renders of
// tiles through a chain against the removal on the whole image, the stage made through the
// stage table with what the chain builder passes, and the process-buffer estimation.

#include "processing/rawcorrection/DustFilter.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/image/BufferedImage.h"
#include "core/records/RawDescription.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/RawImageProviderFilter.h"
#include "processing/core/StageTable.h"
#include "processing/core/TaskServerProcessBuffer.h"
#include "processing/rawcorrection/DustGain.h"
#include "processing/rawcorrection/DustRemoval.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "rawcorrection/DustFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

constexpr int32_t kWidth = 400;
constexpr int32_t kHeight = 300;

// The kind of sensor and filter get distinct values, 11 and 4, so the stage table test can
// recognise each one where it arrives.
std::shared_ptr<sRawDescription> Description(int32_t orientation = 0)
{
    auto d = std::make_shared<sRawDescription>();
    d->rawDimensions = CXPoint(kWidth, kHeight);
    d->orientation = orientation;
    d->ccdType = 11;
    d->irFilter = 4;
    return d;
}

// Fixes all arguments except the spots and the choice between stored maps and estimation, so a
// difference between two stages comes from these alone.
std::shared_ptr<CDustFilter> Stage(tDustPoints spots, bool gainMaps)
{
    return std::make_shared<CDustFilter>(std::move(spots), 5000, false, 0, 0, 0.0, 0.0, gainMaps, Description(),
                                         nullptr);
}

// Wraps a test field as a three-channel image. The samples are copied in one block, which needs
// the image rows to follow each other without padding, as in the field.
std::shared_ptr<CBufferedImage> Image(const DustTest::sField& field)
{
    auto image = CBufferedImage::New(uint32_t(field.width), uint32_t(field.height), 3);
    std::memcpy(image->fData, field.samples.data(), field.samples.size() * sizeof(uint16_t));
    return image;
}

// Compares image, whose first pixel stands for the region's top left corner, with that region of
// field. Rows are compared one at a time because the field may be wider than the region, which
// must lie inside it.
bool SameSamples(const CBufferedImage& image, const DustTest::sField& field, const CXRect& region)
{
    for (int32_t y = 0; y < region.GetHeight(); ++y)
        if (std::memcmp(image.GetPixelPtr(0, y), field.At(region.left, region.top + y),
                        size_t(region.GetWidth()) * 3 * sizeof(uint16_t)) != 0)
            return false;
    return true;
}

TEST(DustFilter, WithoutSpotsPassesThroughOrCopies)
{
    const DustTest::sField field = DustTest::FlatField(40, 30, 0.5);
    // 40 x 30 like the image but starting at (10, 10), so the stage must not mistake the
    // rectangle's position for an offset into the source.
    const CXRect rect(10, 10, 50, 40);
    for (bool gainMaps : {false, true}) {
        auto stage = Stage({}, gainMaps);
        EXPECT_EQ(stage->GetName(), "dust");
        EXPECT_EQ(stage->GetSourceRect(rect), rect);
        auto source = Image(field);
        CBufferedImage* raw = source.get();
        // Without an output image the source itself comes back, not a copy; the pointer was kept
        // to prove it.
        EXPECT_EQ(stage->FilterResult(rect, source, nullptr).get(), raw);

        CBufferedImage output(40, 30, 3);
        auto result = stage->FilterResult(rect, Image(field), &output);
        // The output lives on the stack, so the returned pointer must refer to it without owning
        // it.
        EXPECT_EQ(result.get(), &output);
        EXPECT_TRUE(SameSamples(output, field, CXRect(0, 0, 40, 30)));
    }
}

// The source rectangle in estimation mode: 10 more than the reach of the nearby spots'
// analysis (1.2 Radius from their centres); stored maps need only the rectangle itself.
TEST(DustFilter, SourceRectangle)
{
    const CXRect rect(100, 100, 200, 180);
    struct sCase {
        const char* name;
        tDustPoints spots;
        bool gainMaps;
        CXRect expected;
        size_t working;
    } const cases[] = {
        // 10 + int(24.000000953674316 - 5) = 29 on the left; 10 on the other sides.
        {"radius 20 five inside the left edge", {CDustPoint(0, 105, 140, 20, 1)}, false, {71, 90, 210, 190}, 1},
        {"two spots", {CDustPoint(0, 105, 140, 20, 1), CDustPoint(0, 190, 175, 10, 1)}, false, {71, 90, 212, 197}, 2},
        {"far away", {CDustPoint(0, 300, 140, 20, 1)}, false, {100, 100, 200, 180}, 0},
        {"stored maps", {CDustPoint(0, 105, 140, 20, 1)}, true, {100, 100, 200, 180}, 0},
    };
    // For the two spots, the second reaches 12 from (190, 175): 2 beyond the right edge and 7
    // beyond the bottom. With the 10 added this gives 212 and 197. The far spot reaches left to
    // 276 only, so it adds nothing, not even the 10.
    for (const auto& c : cases) {
        auto stage = Stage(c.spots, c.gainMaps);
        const CXRect first = stage->GetSourceRect(rect);
        // GetSourceRect() leaves the spots it found near the rectangle in the stage, so this must
        // be read after it.
        const tDustPoints working = stage->GetWorkingSpots();
        EXPECT_EQ(first, c.expected) << c.name << " " << first.ToShortString();
        EXPECT_EQ(working.size(), c.working) << c.name;
        // Asking again gives the same rectangle and the same spots.
        EXPECT_EQ(stage->GetSourceRect(rect), first) << c.name;
        // A second request must replace the list of nearby spots and not append to it. The spots
        // are compared through their keys.
        EXPECT_EQ(BuildDustKey(stage->GetWorkingSpots()), BuildDustKey(working)) << c.name;
    }
    // A spot of radius 5 reaches 6 from its centre and stays inside the rectangle, so it asks for
    // no margin on any side.
    EXPECT_EQ(GetDustMargins({CDustPoint(0, 150, 140, 5, 1)}, rect), CXRect());
}

// Renders of tiles through a chain equal the same region of the whole image with its spots
// removed: by estimation on the grown source rectangle, and by stored maps.
TEST(DustFilter, TilesThroughAChainMatchTheWholeImage)
{
    DustTest::sField field = DustTest::FlatField(kWidth, kHeight, 0.3);
    tDustPoints spots = {CDustPoint(0, 150, 120, 9, 10), CDustPoint(1, 240, 200, 6, 5), CDustPoint(2, 60, 250, 7, 3)};
    for (const CDustPoint& s : spots)
        DustTest::DimDisk(field, s.GetX(), s.GetY(), s.GetRadius(), 0.8);

    // Stored maps estimated from the windows, as the background task makes them.
    tDustPoints withMaps = spots;
    // Each map is computed from the untouched field in a list of one, then copied back with the
    // spot.
    for (CDustPoint& s : withMaps) {
        std::vector<uint16_t> window = DustTest::SpotWindow(field, s);
        tDustPoints one = {s};
        ASSERT_EQ(ComputeDustGainMaps({window.data()}, one, 3), kVarOK);
        s = one[0];
    }
    // Two copies, because each way of removal changes its samples in place and the tiles need the
    // original field as input.
    DustTest::sField estimated = field, applied = field;
    CDust whole(CXRect(0, 0, kWidth, kHeight), estimated.samples.data(), CMatrix3x3(), 3);
    whole.RemoveDust(spots);
    // The frame describes a buffer that covers the full image, so the spots' coordinates apply
    // without a shift.
    ApplyDustGainMaps(withMaps, applied.samples.data(), [] {
        sDustBufferFrame f;
        f.width = f.fullWidth = kWidth;
        f.height = f.fullHeight = kHeight;
        return f;
    }());
    // Guards against an empty success: if the removal changed nothing, tiles that were never
    // corrected would match as well.
    EXPECT_NE(estimated.samples, field.samples);

    // The first tile holds the spot at (150, 120), the second is the whole image, the third holds
    // the spot at (240, 200), and the last lies away from all spots.
    const CXRect tiles[] = {{120, 90, 200, 160}, {0, 0, kWidth, kHeight}, {210, 170, 300, 260}, {300, 20, 380, 80}};
    for (bool gainMaps : {false, true}) {
        for (const CXRect& tile : tiles) {
            // A new chain and stage for every tile, so that no nearby spots are carried over from
            // the tile before. The image provider goes in first because the dust stage filters
            // what it delivers.
            CImageProcessor processor;
            processor.AddFilter(std::make_shared<CRGBImageProvider>(Image(field), CXPoint(0, 0)));
            auto stage = Stage(gainMaps ? withMaps : spots, gainMaps);
            processor.AddFilter(stage);
            CFilterContext context(kWidth, kHeight, kWidth, kHeight, CXPoint(0, 0), nullptr, 0xFFFF);
            auto result = processor.Process(tile, nullptr, &context);
            ASSERT_NE(result, nullptr);
            // Checked before the samples, since the comparison reads rows of the tile's width from
            // the result.
            ASSERT_EQ(int32_t(result->fWidth), tile.GetWidth());
            EXPECT_TRUE(SameSamples(*result, gainMaps ? applied : estimated, tile))
                << (gainMaps ? "stored maps " : "estimation ") << tile.ToShortString();
        }
    }
}

// Claims to have lens data and moves every point 100 to the right, so a stage that applied it
// would place a spot at 150 visibly elsewhere, at 250.
class CRecordingLens : public CDustLensCorrection {
public:
    bool HasLensData() const override { return true; }
    void CorrectPoint(const CTemplatePoint<double>& in, CTemplatePoint<double>& out, bool) override
    {
        out.x = in.x + 100;
        out.y = in.y;
    }
};

// The chain builder's arguments reach the stage by meaning; spots of any registered kind
// become CDustPoint; the colour matrix and the lens correction come from their layers.
TEST(DustFilter, MadeThroughTheStageTable)
{
    // Must come before the lookup and before MakeStage(), which find the constructor by name.
    RegisterRawCorrectionServices();
    ASSERT_TRUE(HasStageConstructor("CDustFilter"));
    sDustLensParams lensParams;
    // The maker is kept outside this test but captures a local by reference, so it has to be
    // cleared before the function ends. The same holds for the matrix provider.
    SetDustLensCorrectionMaker([&lensParams](const sDustLensParams& p) {
        lensParams = p;
        return std::make_unique<CRecordingLens>();
    });
    int32_t matrixArgs[4] = {};
    SetDustColorMatrixProvider([&matrixArgs](int32_t k, int32_t t, int32_t v, int32_t f) {
        matrixArgs[0] = k, matrixArgs[1] = t, matrixArgs[2] = v, matrixArgs[3] = f;
        return CMatrix3x3(2, 0, 0, 0, 2, 0, 0, 0, 2);
    });

    // Writing a spot to keys and reading them into a CKeptDustPoint gives a spot of another class
    // with the same content, which the stage has to convert.
    CKeyCoderMac keys;
    CDustPoint(4, 30, 40, 5, 2).WriteKeys(keys);
    auto kept = std::make_shared<CKeptDustPoint>();
    kept->ReadKeys(keys);
    const std::vector<std::shared_ptr<CDustPointValues>> values = {std::make_shared<CDustPoint>(1, 10, 20, 3, 1),
                                                                   kept};
    for (bool lensByte : {false, true}) {
        CStageArgs args;
        // The list travels as an untyped pointer, so its type must be exactly the one the stage's
        // constructor casts back to, and it must live until the stage is made.
        args.fDescription = Description(90);
        args.Add("dustPoints", static_cast<const void*>(&values))
            .Add("temperature", int32_t(5200))
            .Add("LensCorrection", int32_t(1))
            .Add("VLensType", int32_t(3))
            .Add("LensAperture", 8.0)
            .Add("VLensDistance", 2.5)
            .Add("lensByte", lensByte)
            .Add("pixelPitch", 6e-6);
        auto made = std::dynamic_pointer_cast<CDustFilter>(MakeStage("CDustFilter", args));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->GetName(), "dust");
        // lensByte decides whether the stage uses stored maps, which is why both values are tried.
        EXPECT_EQ(made->UsesGainMaps(), lensByte);
        ASSERT_EQ(made->GetSpots().size(), 2u);
        EXPECT_EQ(made->GetSpots()[1].GetX(), 30);
        EXPECT_EQ(made->GetSpots()[1].GetType(), 4);
        EXPECT_EQ(made->GetColorMatrix(), CMatrix3x3(2, 0, 0, 0, 2, 0, 0, 0, 2));
        EXPECT_TRUE(made->HasLensCorrection());
    }
    // The matrix is requested with 5000 although the temperature passed was 5200; that 5200
    // arrives in the lens parameters instead. Nearly all values differ from each other, so swapped
    // arguments would be noticed.
    EXPECT_EQ(matrixArgs[0], 5000);
    EXPECT_EQ(matrixArgs[1], 11);
    EXPECT_EQ(matrixArgs[2], 4);
    EXPECT_EQ(matrixArgs[3], 0);
    EXPECT_EQ(lensParams.first, 5200);
    EXPECT_EQ(lensParams.second, 3);
    // The aperture is passed as 8.0 and arrives as a whole number.
    EXPECT_EQ(lensParams.third, 8);
    EXPECT_EQ(lensParams.fullWidth, kWidth);
    EXPECT_EQ(lensParams.fullHeight, kHeight);
    EXPECT_EQ(lensParams.firstReal, 2.5);
    EXPECT_EQ(lensParams.secondReal, 6e-6);
    EXPECT_EQ(lensParams.orientation, 90);

    // Without the lens layer positions are not moved; with it they are.
    SetDustLensCorrectionMaker(nullptr);
    SetDustColorMatrixProvider(nullptr);
    // The third argument is true here, unlike in Stage(), yet without a maker no lens correction
    // results, and without a provider the colour matrix keeps its default.
    auto plain = std::make_shared<CDustFilter>(tDustPoints{CDustPoint(0, 150, 140, 4, 1)}, 5000, true, 0, 0, 0.0,
                                               0.0, false, Description(), nullptr);
    EXPECT_FALSE(plain->HasLensCorrection());
    EXPECT_EQ(plain->GetColorMatrix(), CMatrix3x3());
    // Fills the list of working spots; a spot entirely inside the rectangle belongs to it too.
    plain->GetSourceRect(CXRect(100, 100, 200, 200));
    ASSERT_EQ(plain->GetWorkingSpots().size(), 1u);
    EXPECT_EQ(plain->GetWorkingSpots()[0].GetX(), 150);
}

// The process-buffer task server's estimation fills the spot's map in place, or replaces a
// spot of another kind by one that holds it; windows of the wrong size are refused.
TEST(DustFilter, ProcessBufferEstimation)
{
    RegisterRawCorrectionServices();
    DustRemovalService service = GetDustRemovalService();
    ASSERT_TRUE(service);
    DustTest::sField field = DustTest::FlatField(100, 100);
    DustTest::DimDisk(field, 50, 50, 5, 0.8);
    auto spot = std::make_shared<CDustPoint>(0, 50, 50, 5, 2);
    std::vector<uint16_t> window = DustTest::SpotWindow(field, *spot);
    const int32_t side = spot->GetWindowSize();

    // Holds bare pointers, one window for each entry of points at the same index, so window must
    // outlive the calls.
    std::vector<uint16_t*> buffers = {window.data()};
    std::vector<std::shared_ptr<CDustPointValues>> points = {spot};
    EXPECT_EQ(service(buffers, side, side, points, 3), kVarOK);
    // The same object stays in the list and receives the map, so other holders of the spot see it
    // too.
    EXPECT_EQ(points[0], spot);
    EXPECT_TRUE(spot->HasUsableGainMap());

    CKeyCoderMac keys;
    CDustPoint(0, 50, 50, 5, 2).WriteKeys(keys);
    auto kept = std::make_shared<CKeptDustPoint>();
    kept->ReadKeys(keys);
    // A CKeptDustPoint has no place for a map, so its entry in the list is exchanged and kept
    // itself is left behind.
    points = {kept};
    EXPECT_EQ(service(buffers, side, side, points, 3), kVarOK);
    auto* replaced = dynamic_cast<CDustPoint*>(points[0].get());
    ASSERT_NE(replaced, nullptr);
    EXPECT_TRUE(replaced->HasUsableGainMap());

    // The width must equal the spot's own window size; 2 less is refused.
    EXPECT_EQ(service(buffers, side - 2, side, points, 3), kVarERROR);
    std::vector<uint16_t*> none;
    // No window for one spot: the two lists must match in length.
    EXPECT_EQ(service(none, side, side, points, 3), kVarERROR);
}

}  // namespace
