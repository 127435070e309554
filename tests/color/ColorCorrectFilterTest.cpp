// The colour-correct and grey stages: grey weights with rounding and saturation, the debug
// doubling, the correction against one built by hand from the gains' temperature, the
// calibration with the exposure factor, local exposure from a layer, a cancel, and both
// stages made through the stage table.
#include "processing/color/ColorCorrectFilter.h"

#include "color/ColorTestSupport.h"
#include "core/foundation/Progress.h"
#include "color/RgbImageSupport.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/ColorTempConversion.h"
#include "processing/color/RawColorCorrection.h"
#include "processing/color/SelectiveColorFilter.h"
#include "processing/core/StageTable.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using ColorTest::ScopedKeys;

using ColorTest::Image;
using ColorTest::Samples;

// Samples over the whole 16-bit range.
std::vector<uint16_t> RandomSamples(size_t count, uint32_t seed)
{
    return ColorTest::RandomSamples(count, seed, 65535);
}

// Three straight curves with slopes 20, 16 and 12. They differ so that swapped channels would
// change the result.
CCLCalibration CurvedCalibration()
{
    CCLCalibration calibration;
    std::vector<uint16_t> r(4096), g(4096), b(4096);
    for (size_t i = 0; i < 4096; ++i) {
        // The limit must come before the cast. Red reaches 65535 from i = 3277 on, and the last
        // entry, 20 * 4095 = 81900, would otherwise wrap to 16364. Green ends at 65520 and blue at
        // 49140, so neither needs a limit.
        r[i] = uint16_t(std::min<size_t>(65535, 20 * i));
        g[i] = uint16_t(16 * i);
        b[i] = uint16_t(12 * i);
    }
    calibration.SetCurveR(r);
    calibration.SetCurveG(g);
    calibration.SetCurveB(b);
    return calibration;
}

// Stands in for a user's cancel at a known moment: a set number of questions is answered with no
// and all later ones with yes. The number equals rows only as long as the filter asks once before
// each row.
class CCancelAfter : public CTaskQueues {
public:
    explicit CCancelAfter(int rows) : fRows(rows) {}
    // The old count is compared before it goes up. With fRows = 2 the first two calls see 0 and 1
    // and return false, and the third sees 2 and returns true.
    bool IsCancelled() override { return fAsked++ >= fRows; }

private:
    int fRows;
    int fAsked = 0;
};

}  // namespace

TEST(GrayscaleFilter, WeightsRoundAndSaturate)
{
    // The weights are percentages. The first case is 300 + 1180 + 330 = 1810, the second 0.5
    // rounded up to 1, the third 24000 held at 16383, and the last -5000 + 100 + 100 = -4800 held
    // at 0.
    const struct {
        const char* name;
        double r, g, b;
        std::vector<uint16_t> in;
        uint16_t grey;
    } cases[] = {
        {"30/59/11", 30, 59, 11, {1000, 2000, 3000}, 1810},
        {"half rounds away from zero", 50, 0, 0, {1, 0, 0}, 1},
        {"sum above 100 saturates", 80, 80, 80, {10000, 10000, 10000}, 16383},
        {"14-bit ceiling also for 16-bit input", 100, 0, 0, {65535, 0, 0}, 16383},
        {"negative result is 0", -50, 10, 10, {10000, 1000, 1000}, 0},
    };
    for (const auto& c : cases) {
        CGrayscaleFilter grey(nullptr, c.r, c.g, c.b);
        std::shared_ptr<CBufferedImage> result = grey.FilterResult(CXRect(0, 0, 1, 1), Image(1, 1, c.in), nullptr);
        ASSERT_NE(result, nullptr) << c.name;
        // The one grey value must appear in all three channels, as the result stays an RGB image.
        EXPECT_EQ(Samples(*result), std::vector<uint16_t>(3, c.grey)) << c.name;
    }
}

TEST(GrayscaleFilter, WritesIntoAnOutputOfTheRectanglesSize)
{
    CGrayscaleFilter grey(nullptr, 30, 59, 11);
    std::shared_ptr<CBufferedImage> source = Image(2, 1, {1000, 2000, 3000, 0, 0, 100});
    CBufferedImage output(2, 1, 3);
    // The rectangle is 2 by 1, the size of both images, but starts at (5, 7). Its position must
    // not shift the reading: the source's first pixel still lands in the output's first pixel.
    std::shared_ptr<CBufferedImage> result = grey.FilterResult(CXRect(5, 7, 7, 8), source, &output);
    // Compares addresses, so a newly made image with the right pixels would not pass. The second
    // pixel's grey is 11 percent of 100, which is 11.
    ASSERT_EQ(result.get(), &output);
    EXPECT_EQ(Samples(output), (std::vector<uint16_t>{1810, 1810, 1810, 11, 11, 11}));
    // A rectangle larger than the source: the missing pixels are black, not left uninitialised.
    result = grey.FilterResult(CXRect(0, 0, 3, 1), source, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Samples(*result), (std::vector<uint16_t>{1810, 1810, 1810, 11, 11, 11, 0, 0, 0}));
}

TEST(ColorCorrectFilter, DebugDoublingSaturates)
{
    // With this key set the filter doubles each sample instead of correcting colours. 32767
    // becomes 65534, the last value that fits, and 32768 must stop at 65535 rather than wrap to 0.
    ScopedKeys dummy{{"CCFDummy", 1}};
    CColorCorrectFilter filter(CVector3(1, 1, 1), 0, 0, 2, 0, 1.0, 0, false, nullptr);
    std::shared_ptr<CBufferedImage> image = Image(2, 1, {40000, 1000, 0, 32767, 32768, 65535});
    std::shared_ptr<CBufferedImage> result = filter.FilterResult(CXRect(0, 0, 2, 1), image, nullptr);
    // No output was passed, so the filter works in place and hands back the very image it was
    // given.
    ASSERT_EQ(result, image);
    EXPECT_EQ(Samples(*image), (std::vector<uint16_t>{65535, 2000, 0, 65534, 65535, 65535}));
}

// The filter's rows equal a correction made by hand for the temperature of the gains, with
// the calibration set and then the exposure factor, whether in place or into an output.
TEST(ColorCorrectFilter, MatchesTheCorrectionOfTheGainsTemperature)
{
    const CCLCalibration calibration = CurvedCalibration();
    const struct {
        const char* name;
        CVector3 gains;
        int32_t gradation, mode, space;
        double exposure;
        bool withCalibration;
        bool intoOutput;
    } cases[] = {
        {"neutral gains, in place", CVector3(1, 1, 1), 2, 0, 0, 1.0, false, false},
        {"warm gains into an output", CVector3(2.1, 1, 1.3), 3, 1, 2, 1.0, false, true},
        {"calibration with exposure 1.5", CVector3(1.6, 1, 1.9), 7, 1, 0, 1.5, true, false},
    };
    // Seven pixels by three rows by three channels, 63 samples, the same for all the cases so that
    // only the settings differ.
    const std::vector<uint16_t> in = RandomSamples(7 * 3 * 3, 11);
    for (const auto& c : cases) {
        const CCLCalibration* cal = c.withCalibration ? &calibration : nullptr;
        // Both variables are filled by the call below. Only the temperature goes into the
        // reference; the tint is not used further.
        int32_t temperature = 5000;
        double tint = 0;
        CalculateTemperatureFromGains(0, 0, c.gains, temperature, tint, false);
        std::unique_ptr<CRawColorCorrection> reference =
            CreateRawColorCorrection(0, 0, c.gradation, c.mode, cal, c.space, double(temperature));
        ASSERT_NE(reference, nullptr) << c.name;
        reference->SetCalibration(cal);
        reference->SetLinearizationGain(c.exposure);
        // Row by row as the filter works: the row operation's vector blocks depend on the width.
        std::vector<uint16_t> expected(in.size());
        // A row is 7 pixels of 3 samples, hence the step of 21. The null last argument means no
        // exposure map, so the gain set above holds for the whole row.
        for (size_t y = 0; y < 3; ++y)
            reference->Apply(expected.data() + y * 21, in.data() + y * 21, 7, nullptr);

        CColorCorrectFilter filter(c.gains, 0, 0, c.gradation, c.mode, c.exposure, c.space, false, cal);
        std::shared_ptr<CBufferedImage> source = Image(7, 3, in);
        CBufferedImage output(7, 3, 3);
        // The rectangle is 7 by 3 like the image but lies at (10, 20), which must not move the
        // pixels. Passing null for the output asks for work in place, and the assertion below
        // checks which image comes back.
        std::shared_ptr<CBufferedImage> result =
            filter.FilterResult(CXRect(10, 20, 17, 23), source, c.intoOutput ? &output : nullptr);
        ASSERT_EQ(result.get(), c.intoOutput ? &output : source.get()) << c.name;
        EXPECT_EQ(Samples(*result), expected) << c.name;
        if (c.intoOutput) {
            EXPECT_EQ(Samples(*source), in) << c.name << ": the source stays";
        }
        // If the correction left these samples as they were, a filter that did nothing would match
        // the reference too, and the comparison above would prove nothing.
        EXPECT_NE(expected, in) << c.name << ": the correction changes the pixels";
    }
}

// A +1 EV layer over the left half doubles the exposure factor there: those pixels are
// corrected as with factor 2 x 1.5, the others with 1.5.
TEST(ColorCorrectFilter, LocalExposureDoublesTheFactorUnderALayer)
{
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(4, 2, 1);
    layers->AddLayer(LayerTest::Layer(kAdjustmentEV, 1.0, false));
    // One mask value a pixel, row by row: full in the two left columns of both rows and zero in
    // the two right ones.
    layers->GetLayer(0)->SetMaskImage({65535, 65535, 0, 0, 65535, 65535, 0, 0});
    CFilterContext context(4, 2, 4, 2, CXPoint(), layers, 65535);

    // The map holds whole factors, not changes to one: 1.5 * 2^1 = 3 under the full mask and 1.5 *
    // 2^0 = 1.5 where the mask is zero.
    const std::vector<float> map = CColorCorrectFilter::MakeExposureMap(&context, CXRect(0, 0, 4, 2), 1.5);
    EXPECT_EQ(map, (std::vector<float>{3, 3, 1.5, 1.5, 3, 3, 1.5, 1.5}));
    // Without a context there are no layers to read, and the answer is an empty map rather than
    // one filled with 1.5.
    EXPECT_TRUE(CColorCorrectFilter::MakeExposureMap(nullptr, CXRect(0, 0, 4, 2), 1.5).empty());

    const CCLCalibration calibration = CurvedCalibration();
    const std::vector<uint16_t> in = RandomSamples(4 * 2 * 3, 3);
    int32_t temperature = 5000;
    double tint = 0;
    CalculateTemperatureFromGains(0, 0, CVector3(1, 1, 1), temperature, tint, false);
    std::unique_ptr<CRawColorCorrection> reference =
        CreateRawColorCorrection(0, 0, 7, 1, &calibration, 0, double(temperature));
    reference->SetLinearizationGain(1.5);
    std::vector<uint16_t> expected(in.size());
    // The two steps differ because samples come three to a pixel and map entries one: 12 against 4
    // for a row of four pixels.
    for (size_t y = 0; y < 2; ++y)
        reference->Apply(expected.data() + y * 12, in.data() + y * 12, 4, map.data() + y * 4);

    // Both passes get the same context with its layer. With the flag off the layer must have no
    // effect, so the expected rows are then made without a map.
    for (bool local : {true, false}) {
        CColorCorrectFilter filter(CVector3(1, 1, 1), 0, 0, 7, 1, 1.5, 0, local, &calibration);
        // Filled afresh in each pass, so a correction done in place by the first cannot become the
        // input of the second.
        CBufferedImage input(4, 2, 3);
        std::copy(in.begin(), in.end(), input.fData);
        std::shared_ptr<CBufferedImage> result = filter.Filter(CXRect(0, 0, 4, 2), nullptr, &input, &context);
        ASSERT_NE(result, nullptr);
        if (local) {
            EXPECT_EQ(Samples(*result), expected);
        } else {
            std::vector<uint16_t> global(in.size());
            for (size_t y = 0; y < 2; ++y)
                reference->Apply(global.data() + y * 12, in.data() + y * 12, 4, nullptr);
            EXPECT_EQ(Samples(*result), global);
        }
    }
}

TEST(ColorCorrectFilter, CancelLeavesTheRemainingRows)
{
    const std::vector<uint16_t> in = RandomSamples(5 * 4 * 3, 8);
    CColorCorrectFilter whole(CVector3(1.4, 1, 1.7), 0, 0, 2, 0, 1.0, 0, false, nullptr);
    const std::vector<uint16_t> corrected = Samples(*whole.FilterResult(CXRect(0, 0, 5, 4), Image(5, 4, in), nullptr));
    // Corrected and untouched rows can be told apart below only if the correction changes the
    // samples.
    ASSERT_NE(corrected, in);

    CCancelAfter cancel(2);
    // The filter gets only the address of the cancel object, which must therefore outlive it.
    // Being declared first, it is destroyed last.
    CColorCorrectFilter filter(CVector3(1.4, 1, 1.7), 0, 0, 2, 0, 1.0, 0, false, nullptr, &cancel);
    const std::vector<uint16_t> out = Samples(*filter.FilterResult(CXRect(0, 0, 5, 4), Image(5, 4, in), nullptr));
    // Two rows of 5 pixels with 3 samples are 30 of the 60 samples, and the split falls exactly
    // between the second and third row.
    const size_t half = 2 * 5 * 3;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + half, corrected.begin())) << "two rows corrected";
    EXPECT_TRUE(std::equal(out.begin() + half, out.end(), in.begin() + half)) << "the rest as it came";
}

TEST(ColorStages, MadeThroughTheStageTableByName)
{
    // The stages must be registered before MakeStage can find them by name. The table is shared,
    // so the end of the test empties it again.
    RegisterColorRenderStages();
    const CCLCalibration calibration = CurvedCalibration();
    // The pointer travels as void*, which keeps no type. It is converted to the base class first
    // because whoever casts it back must name the same type that went in, and a base part need not
    // share the object's address.
    const CCLCalibrationValues* values = &calibration;
    CStageArgs args;
    args.Add("gains", CVector3(2, 1, 1.5))
        .Add("sensorType", int32_t(12))
        .Add("colorVariant", int32_t(1))
        .Add("FilmCurve", int32_t(3))
        .Add("ColorModel", int32_t(1))
        .Add("ColorWorkingSpace", int32_t(2))
        .Add("exposureFactor", 1.25)
        .Add("layers", true)
        .Add("closedLoop", static_cast<const void*>(values));
    // MakeStage returns a general stage. The cast gives null for another class, so the assertion
    // after it also checks what the name produced.
    auto cc = std::dynamic_pointer_cast<CColorCorrectFilter>(MakeStage("CColorCorrectFilter", args));
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetName(), "colorCorrect");
    EXPECT_DOUBLE_EQ(cc->GetWeight(), 2);
    EXPECT_EQ(cc->GetGains().x, 2);
    EXPECT_EQ(cc->GetSensorType(), 12);
    EXPECT_EQ(cc->GetVariant(), 1);
    EXPECT_EQ(cc->GetGradation(), 3);
    EXPECT_EQ(cc->GetMode(), 1);
    EXPECT_EQ(cc->GetOutputSpace(), 2);
    EXPECT_DOUBLE_EQ(cc->GetExposureFactor(), 1.25);
    EXPECT_TRUE(cc->IsLocalExposure());
    ASSERT_NE(cc->GetCalibration(), nullptr);
    // Different addresses show that the stage does not keep the caller's pointer, so the
    // arguments' calibration need not live as long as the stage.
    EXPECT_NE(cc->GetCalibration(), &calibration) << "a copy of its own";

    CStageArgs greyArgs;
    greyArgs.Add("mix1", 30.0).Add("mix2", 59.0).Add("mix3", 11.0);
    auto grey = std::dynamic_pointer_cast<CGrayscaleFilter>(MakeStage("CGrayscaleFilter", greyArgs));
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(grey->GetName(), "grayscale");
    // The same sum as in the weights test, 300 + 1180 + 330, which shows that mix1, mix2 and mix3
    // reached red, green and blue in that order.
    EXPECT_EQ(grey->Grey(1000, 2000, 3000), 1810);

    // Two default ranges are enough, as only their number is checked. The vector is passed by
    // address and so has to exist while the stage is made.
    const std::vector<sHueRange> ranges(2);
    CStageArgs selectiveArgs;
    selectiveArgs.Add("entries", static_cast<const void*>(&ranges)).Add("Saturation", int32_t(-20)).Add("Vibrancy", int32_t(30));
    auto selective = std::dynamic_pointer_cast<CSelectiveColorFilter>(MakeStage("CSelectiveColorFilter", selectiveArgs));
    ASSERT_NE(selective, nullptr);
    EXPECT_EQ(selective->GetName(), "selective");
    EXPECT_EQ(selective->GetRanges().size(), 2u);
    EXPECT_EQ(selective->GetSaturation(), -20);
    EXPECT_EQ(selective->GetVibrancy(), 30);
    // The percentages become factors: the scale is 1 - 20 / 100 = 0.8 and the vibrancy 30 / 100 =
    // 0.3.
    EXPECT_FLOAT_EQ(selective->GetTables().fSaturationScale, 0.8f);
    EXPECT_FLOAT_EQ(selective->GetTables().fVibrancy, 0.3f);
    ClearStageConstructors();
}

// The correction works on packed RGB triplets: an image of four samples a pixel is handed on
// as it came, and rectangles larger than the image are done where they overlap it.
TEST(ColorCorrectFilter, OtherLayoutsAndOversizedRectangles)
{
    CColorCorrectFilter filter(CVector3(1.4, 1, 1.7), 0, 0, 2, 0, 1.0, 0, false, nullptr);
    std::shared_ptr<CBufferedImage> four = CBufferedImage::New(2, 2, 4);
    const std::vector<uint16_t> in = RandomSamples(16, 4);
    std::copy(in.begin(), in.end(), four->fData);
    // Equal pointers mean that the same image came back, and the next check shows that its 16
    // samples were not altered on the way.
    EXPECT_EQ(filter.FilterResult(CXRect(0, 0, 2, 2), four, nullptr), four);
    EXPECT_EQ(std::vector<uint16_t>(four->fData, four->fData + 16), in);

    const std::vector<uint16_t> rgb = RandomSamples(2 * 2 * 3, 5);
    const std::vector<uint16_t> exact = Samples(*filter.FilterResult(CXRect(0, 0, 2, 2), Image(2, 2, rgb), nullptr));
    // A 9 by 9 rectangle over a 2 by 2 image gives the same 12 samples as the exact one. Unlike
    // the grey filter, which returns an image of the rectangle's size with black added, this
    // result keeps the image's own size.
    EXPECT_EQ(Samples(*filter.FilterResult(CXRect(0, 0, 9, 9), Image(2, 2, rgb), nullptr)), exact);
}
