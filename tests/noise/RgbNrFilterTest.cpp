// The "RgbNr" stage: source rectangles with kernel and extra margins, the crop back to the
// requested size, in-place runs, the sensor-specific kernels and biases, and its construction
// through the stage table.

#include "processing/noise/RgbNrFilter.h"

#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"
#include "processing/noise/NoiseFilter.h"
#include "processing/noise/NoiseInterface.h"
#include "processing/noise/RGBNoiseReduction.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using lgtest::ScopedKey;
using lgtest::ScopedKeys;

// An RGB source whose pixel (x, y) of the full image holds (x + 1000, y + 1000, x + y), and
// that records the rectangles it is asked for.
class CCoordinateSource : public CImageFilter {
public:
    CCoordinateSource() : CImageFilter("source", 1, nullptr) {}
    // Fills the image from full-image coordinates, not local ones, so a pixel still tells its
    // origin after cropping. The offset of 1000 keeps the first two samples from wrapping for
    // slightly negative coordinates; x + y has no such offset.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage*, CBufferedImage*, CFilterContext*) override
    {
        fAsked.push_back(rect);
        const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
        std::shared_ptr<CBufferedImage> im = CBufferedImage::New(uint32_t(w), uint32_t(h), fChannels);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint16_t* p = im->GetPixelPtr(x, y);
                const int32_t fx = rect.left + x, fy = rect.top + y;
                p[0] = uint16_t(fx + 1000);
                if (fChannels == 3) {
                    p[1] = uint16_t(fy + 1000);
                    p[2] = uint16_t(fx + fy);
                }
            }
        // Shares ownership of the returned image, so a test can later check by pointer whether the
        // stage returned this very object.
        fLast = im;
        return im;
    }
    std::vector<CXRect> fAsked;
    std::shared_ptr<CBufferedImage> fLast;
    // Set it before Filter runs, since the image is allocated there; with 1 channel just the x
    // value is written.
    uint32_t fChannels = 3;
};

// Takes the analog gain before the gain, while the constructor takes them the other way round.
// Both 100s are the times used for the expected noise levels below.
std::shared_ptr<CRgbNrFilter> NewStage(int32_t shots = 1, int32_t type = 9, double analog = 1, double gain = 1,
                                        int32_t back = 10, int32_t bias = 0, double blackSd = 20)
{
    return std::make_shared<CRgbNrFilter>(bias, 0, shots, type, 0, blackSd, gain, analog, 100, 100, back, nullptr,
                                          nullptr);
}

TEST(RgbNrFilter, SourceRectangleAndCropBack)
{
    // Margin 16, output 100 x 64: extra margin (4, 0), source 140 x 96, result 100 x 64 taken
    // from the centre. With "NoRgbNr" the pass copies, so the result shows where it came from.
    ScopedKeys keys({{"ForceNRKernelSize", 16}, {"NoRgbNr", 1}, {"LogNR", 9}});
    // Drops earlier log lines, so that the message checked at the end must come from this stage.
    gDebugManager->ClearLogLines();
    auto stage = NewStage();
    auto source = std::make_shared<CCoordinateSource>();
    stage->SetSource(source);
    const CXRect r(200, 100, 300, 164);
    const CXRect q = stage->GetSourceRect(r);
    // Horizontally 200 - 16 - 4 = 180 and 300 + 16 + 4 = 320; vertically just the 16 is added. The
    // extra 4 is the distance from 100 to the next multiple of 8, applied on both sides; 64 is
    // already a multiple.
    EXPECT_EQ(q, CXRect(180, 84, 320, 180));
    EXPECT_EQ(stage->GetExtraMargin().x, 4);
    EXPECT_EQ(stage->GetExtraMargin().y, 0);
    std::shared_ptr<CBufferedImage> out = stage->Filter(r, nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr) << lgtest::LogText();
    ASSERT_EQ(source->fAsked.size(), 1u);
    // Filter must ask the source for the same rectangle that GetSourceRect reported, in a single
    // request.
    EXPECT_EQ(source->fAsked[0], q);
    EXPECT_EQ(out->fWidth, 100u);
    EXPECT_EQ(out->fHeight, 64u);
    // A coarse grid is enough to find a shifted crop: the first pixel must hold 1200 and 1100,
    // while a crop that forgot the extra margin would start at 1196.
    for (int32_t y = 0; y < 64; y += 7)
        for (int32_t x = 0; x < 100; x += 3) {
            const uint16_t* p = out->GetPixelPtr(x, y);
            ASSERT_EQ(p[0], 200 + x + 1000) << x << "," << y;
            ASSERT_EQ(p[1], 100 + y + 1000) << x << "," << y;
        }
    EXPECT_TRUE(lgtest::LogContains("CRgbNrFilter added 4,0 extramargin")) << lgtest::LogText();
}

TEST(RgbNrFilter, MarginsPerDirection)
{
    // The expected rectangles add kernel margin and extra margin on each side. For 90 x 61 with
    // kernel 8 the extras are 96 - 90 = 6 and 64 - 61 = 3, giving -14, -11, 104 and 72. Width 96
    // and height 64 need no extra, which isolates the kernel part in the first case.
    struct sCase {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        CXRect rect, expected;
    } cases[] = {
        {"vertical margin from kernel Y", {{"ForceNRKernelSize", 16}, {"NRKernY", 24}}, {0, 0, 96, 64},
         {-16, -24, 112, 88}},
        {"extra margin in both directions", {{"ForceNRKernelSize", 8}}, {0, 0, 90, 61}, {-14, -11, 104, 72}},
        {"ignored kernel margins", {{"ignoreRgbNRMarginX", 1}, {"ignoreRgbNRMarginY", 1}}, {0, 0, 90, 64},
         {-6, 0, 96, 64}},
        {"no extra margin", {{"ForceNRKernelSize", 8}, {"NoExtraRgbNRMargin", 1}}, {0, 0, 90, 61},
         {-8, -8, 98, 69}},
        {"WhichNr 3: the rectangle itself", {{"WhichNr", 3}}, {0, 0, 90, 61}, {0, 0, 90, 61}},
    };
    for (const sCase& c : cases) {
        // Declared before the stage and inside the loop, so the keys are set when the stage is
        // constructed and each case brings its own list.
        ScopedKeys keys(c.keys);
        auto stage = NewStage();
        EXPECT_EQ(stage->GetSourceRect(c.rect), c.expected) << c.name;
    }
}

TEST(RgbNrFilter, InPlaceAndFailures)
{
    {
        // No margins and a width of whole groups: the source's image is filtered in place.
        ScopedKeys keys({{"ignoreRgbNRMarginX", 1}, {"ignoreRgbNRMarginY", 1}});
        auto stage = NewStage();
        auto source = std::make_shared<CCoordinateSource>();
        stage->SetSource(source);
        std::shared_ptr<CBufferedImage> out = stage->Filter(CXRect(0, 0, 96, 64), nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        // Comparing pointers, not pixels, is what proves that no second image was allocated for
        // the result.
        EXPECT_EQ(out, source->fLast);
    }
    {
        // A one-channel source is refused.
        auto stage = NewStage();
        auto source = std::make_shared<CCoordinateSource>();
        source->fChannels = 1;
        stage->SetSource(source);
        EXPECT_EQ(stage->Filter(CXRect(0, 0, 96, 64), nullptr, nullptr, nullptr), nullptr);
    }
    {
        // "WhichNr" 2: no RGB pass; the source's result passes through.
        ScopedKey key("WhichNr", 2);
        auto stage = NewStage();
        EXPECT_EQ(stage->GetRgbNoiseReduction(), nullptr);
        auto source = std::make_shared<CCoordinateSource>();
        stage->SetSource(source);
        // A size of 90 x 60 would call for extra margins of 6 and 4 if the pass ran; getting the
        // source's own image back shows that no crop took place.
        EXPECT_EQ(stage->Filter(CXRect(0, 0, 90, 60), nullptr, nullptr, nullptr), source->fLast);
    }
}

TEST(RgbNrFilter, SensorKernelsAndBiases)
{
    // A kernel of -1 marks a case without a fixed expected size; its step of -1 is then not
    // compared either. The back code is listed before the gains, unlike in NewStage.
    struct sCase {
        const char* name;
        int32_t shots, type, back;
        double analog, gain;
        int32_t kernel, step;
        bool diffColor, simdOff;
        double nrBias, diffBias;
    } cases[] = {
        {"Sony, analog 4, gain 8", 1, 15, 10, 4, 8, 40, 5, true, true, 1, 2.0},
        {"Sony, analog 1, gain 1: at least 16", 1, 17, 10, 1, 1, 16, 2, true, true, 1, 2.0},
        {"Sony, analog 2, gain 10", 1, 15, 66, 2, 10, 46, 2, true, true, 1, 0.5},
        {"type 18, analog 16", 1, 18, 10, 16, 3, 44, 4, false, true, 0.05, 0.2},
        {"type 18, analog 64", 1, 18, 10, 64, 3, 90, 10, false, true, 0.025, 0.2},
        {"Sony multi-shot keeps the defaults", 4, 15, 10, 4, 8, -1, -1, false, false, 1, 3},
    };
    for (const sCase& c : cases) {
        auto stage = NewStage(c.shots, c.type, c.analog, c.gain, c.back);
        CRGBNoiseReduction* nr = stage->GetRgbNoiseReduction();
        ASSERT_NE(nr, nullptr) << c.name;
        if (c.kernel > 0) {
            EXPECT_EQ(nr->fKernelSizeX, c.kernel) << c.name;
            EXPECT_EQ(nr->fKernelSizeY, c.kernel) << c.name;
            // The margin must follow the sensor-specific kernel, otherwise the source rectangle
            // would be too small for the window.
            EXPECT_EQ(nr->fMarginX, c.kernel) << c.name;
            EXPECT_EQ(nr->fMarginY, c.kernel) << c.name;
            EXPECT_EQ(nr->fStepX, c.step) << c.name;
        } else {
            // The default size is held to a range and a multiple of 8 instead of one exact number.
            EXPECT_LE(nr->fKernelSizeX, 32) << c.name;
            EXPECT_EQ(nr->fKernelSizeX % 8, 0) << c.name;
        }
        EXPECT_EQ(nr->fUseRGBDiffColor, c.diffColor) << c.name;
        // Checked in one direction: a false simdOff makes no demand on fUseSimd.
        if (c.simdOff) {
            EXPECT_FALSE(nr->fUseSimd) << c.name;
        }
        EXPECT_DOUBLE_EQ(stage->GetNrBias(), c.nrBias) << c.name;
        EXPECT_DOUBLE_EQ(stage->GetColorDiffBias(), c.diffBias) << c.name;
    }
    // Type 18 computes with gain 1 whatever the gain argument says.
    auto quin = NewStage(1, 18, 16, 5);
    // The 16 is the analog gain and the 5 is the gain to be ignored; 5 appears nowhere in the
    // expected noise level, so using it would show up in either check.
    EXPECT_DOUBLE_EQ(quin->GetRgbNoiseReduction()->fDigitalGain, 1);
    EXPECT_DOUBLE_EQ(quin->GetRgbNoiseReduction()->fNoiseLevel,
                     CNoiseInterface::GetNoiseLevel(20, 1, 16, 100, 100, 1, 10, 18, false, 0));
    {
        // The key replaces the sensor's own bias, which for type 18 at analog gain 16 is 0.05 in
        // the table above.
        ScopedKey key("rgbNrBias", 2);
        EXPECT_DOUBLE_EQ(NewStage(1, 18, 16, 1)->GetNrBias(), 2);
    }
}

TEST(RgbNrFilter, ShotCountsAndBlackSd)
{
    // The pass gets a bias of 2 in each case, and only six shots raise it, to 2 + 4 = 6. Three
    // shots match no known capture: the kind falls back to 0, as for a single shot, and a log line
    // is written.
    struct sCase {
        int32_t shots, kind, biasAdded;
        bool logged;
    } cases[] = {{1, 0, 0, false}, {4, 1, 0, false}, {6, 7, 4, false}, {16, 2, 0, false}, {3, 0, 0, true}};
    for (const sCase& c : cases) {
        // Cleared for each case, since a message left over from before would fail those that
        // expect none.
        gDebugManager->ClearLogLines();
        auto stage = NewStage(c.shots, 9, 1, 1, 10, 2);
        EXPECT_EQ(stage->GetCaptureKind(), c.kind) << c.shots;
        EXPECT_EQ(stage->GetRgbNoiseReduction()->fNoiseFilterBias, 2 + c.biasAdded) << c.shots;
        EXPECT_EQ(lgtest::LogContains("unknown Capture using 3 shots"), c.logged) << c.shots;
    }
    // A black SD below 1 is replaced by the estimate.
    const double zero = 0.5;
    auto stage = NewStage(1, 9, 1, 1, 10, 0, zero);
    EXPECT_DOUBLE_EQ(stage->GetBlackSd(), CNoiseInterface::GetBlackSd(&zero, 1, 9, 1, true, 100, 100, 1, -274));
    EXPECT_GE(stage->GetBlackSd(), 1);
}

TEST(RgbNrFilter, MadeThroughTheStageTable)
{
    // Registration has to come first: the lookup and MakeStage below depend on the constructor
    // being in the table.
    RegisterNoiseServices();
    ASSERT_TRUE(HasStageConstructor("CRgbNrFilter"));
    // The single-shot chain's labels: the strength is the gain, the analog gain its own.
    CStageArgs single;
    single.Add("NoiseFilterBias", 0)
        .Add("blackDeviation", 20.0)
        .Add("blackOffset", 0)
        .Add("shotMode", 1)
        .Add("strength", 3.0)
        .Add("analogGain", 16.0)
        .Add("sensorType", 18)
        .Add("shutterTime", 100.0)
        .Add("integrationTime", 100.0)
        .Add("hrActive", false)
        .Add("backCode", 10);
    std::shared_ptr<CImageFilter> s = MakeStage("CRgbNrFilter", single);
    // A borrowed pointer: s owns the stage. Assigning the second stage to s releases the first, so
    // this pointer must be refreshed before it is used again.
    auto* stage = dynamic_cast<CRgbNrFilter*>(s.get());
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "RgbNr");
    EXPECT_DOUBLE_EQ(stage->GetWeight(), 1);
    // The same 44 as for type 18 with analog gain 16 and gain 3 above, which shows that the two
    // gains were not swapped on the way through the labels.
    EXPECT_EQ(stage->GetRgbNoiseReduction()->fKernelSizeX, 44);
    // The multi-shot chain's: gain scale as the gain, the sensitivity gain in the analog slot.
    CStageArgs multi;
    // Leaves out the times, the back code and several other labels, so the stage must also be
    // constructible from a shorter list.
    multi.Add("NoiseFilterBias", 1)
        .Add("blackDeviation", 20.0)
        .Add("shotMode", 6)
        .Add("gainScale", 2.0)
        .Add("sensitivityGain", 3.0)
        .Add("sensorType", 9);
    s = MakeStage("CRgbNrFilter", multi);
    stage = dynamic_cast<CRgbNrFilter*>(s.get());
    ASSERT_NE(stage, nullptr);
    EXPECT_DOUBLE_EQ(stage->GetRgbNoiseReduction()->fDigitalGain, 2);
    EXPECT_DOUBLE_EQ(stage->GetRgbNoiseReduction()->fAnalogGain, 3);
    // The bias of 1 from the arguments plus the 4 added for six shots.
    EXPECT_EQ(stage->GetRgbNoiseReduction()->fNoiseFilterBias, 5);
}

}  // namespace
