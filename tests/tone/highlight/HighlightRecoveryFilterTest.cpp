// The highlight recovery stage: the gains it normalises and refuses, the recoverer it builds
// from its arguments, the gain-only shortcut, the erode margin and its crop, the registered
// argument lists of the chain builders, the gain rule, the exposure the RGB chain leaves to
// later stages, and the morphology defaults.
#include "processing/tone/highlight/HighlightRecoveryFilter.h"

#include "processing_core/StageRecorder.h"
#include "records/AdjustmentLayerTestSupport.h"

#include "core/image/BufferedImage.h"
#include "core/image/MorphologyParams.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ProcessParams.h"
#include "processing/core/StageTable.h"
#include "processing/tone/highlight/HighlightFilters.h"
#include "processing/tone/highlight/HighlightRecoverer.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

using lgtest::ScopedKey;
using lgtest::ScopedKeys;

namespace {

/// A mosaic (or RGB image) of random levels with a clipped patch.
std::shared_ptr<CBufferedImage> Highlights(uint32_t w, uint32_t h, uint32_t spp, uint32_t seed)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(w, h, spp);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w * spp; ++x) {
            const bool clipped = y > h / 3 && y < h / 2 && x > w * spp / 3;
            image->fData[size_t(y) * image->fSamplesPerRow + x] =
                clipped ? 65535 : uint16_t(20000 + rng() % 40000);
        }
    return image;
}

struct sStage {
    CVector3 gains{1.8, 1.0, 1.3};
    int32_t amount = 60;
    bool applyGains = true, bayer = true, noCurveGain = false;
    double gain1 = 1.2, gain2 = 1.1, gain3 = 1.0;
    int32_t boMargin = 0, truncLevel = 65535;
    double remaining = 3.5;
    bool localAllowed = false;

    std::unique_ptr<CHighLightRecoveryFilter> Make()
    {
        return std::make_unique<CHighLightRecoveryFilter>(gains, amount, applyGains, bayer, noCurveGain, gain1, gain2,
                                                          gain3, boMargin, remaining, truncLevel, localAllowed,
                                                          nullptr);
    }
};

/// The samples of an image row by row, without what pads its rows.
std::vector<uint16_t> Samples(const CBufferedImage& image)
{
    std::vector<uint16_t> v;
    for (uint32_t y = 0; y < image.fHeight; ++y)
        v.insert(v.end(), image.fData + size_t(y) * image.fSamplesPerRow,
                 image.fData + size_t(y) * image.fSamplesPerRow + size_t(image.fWidth) * image.fSamplesPerPixel);
    return v;
}

/// The debug keys that give the recoverer an erode margin (none for 0).
std::vector<std::pair<std::string, double>> ErodeKeys(int erode)
{
    if (erode <= 0)
        return {};
    return {{"HrErodeRecover", 1}, {"HRErodemargin", erode}};
}

/// The default stage's gains (1.8, 1, 1.3) normalised to their largest.
constexpr double kNormalised[3] = {1, 1.0 / 1.8, 1.3 / 1.8};

/// What a recoverer built by hand from the stage's values and these gains makes of rect from
/// a source over sourceRect (with an erode margin: of rect grown by it, cut back to rect),
/// row by row; empty when it fails.
std::vector<uint16_t> HandRecovered(const sStage& s, const double gains[3], int erode, const CBufferedImage& source,
                                    const CXRect& sourceRect, const CXRect& rect,
                                    std::span<const float> amounts = {}, std::span<const float> exposures = {})
{
    CHighlightRecoverer hand(gains, s.amount, s.truncLevel, s.noCurveGain, s.applyGains, s.gain1, s.gain2, s.gain3,
                             s.bayer, s.boMargin, s.bayer, erode > 0);
    const CXRect grown(rect.left - erode, rect.top - erode, rect.right + erode, rect.bottom + erode);
    const size_t spp = s.bayer ? 1 : 3, row = size_t(grown.GetWidth()) * spp;
    std::vector<uint16_t> all(row * size_t(grown.GetHeight()));
    std::unique_ptr<CBufferedImage> copy = source.Clone();
    if (!hand.RecoverBayer(copy->fData, sourceRect, int(copy->fSamplesPerRow), all.data(), grown, int(row), amounts,
                           1, exposures, 1))
        return {};
    std::vector<uint16_t> cut;
    for (int y = 0; y < rect.GetHeight(); ++y) {
        const uint16_t* from = all.data() + size_t(y + erode) * row + size_t(erode) * spp;
        cut.insert(cut.end(), from, from + size_t(rect.GetWidth()) * spp);
    }
    return cut;
}

}  // namespace

TEST(HighlightRecoveryFilter, GainsNormalisedOnlyWhenNoneIsBelowOne)
{
    const struct {
        CVector3 in, out;
        double norm;
    } cases[] = {
        {{2, 1, 1.5}, {1, 0.5, 0.75}, 2},
        {{0.8, 1, 1.2}, {0.8, 1, 1.2}, 1},
        {{1, 1, 1}, {1, 1, 1}, 1},
    };
    for (const auto& c : cases) {
        sStage s;
        s.gains = c.in;
        auto stage = s.Make();
        EXPECT_EQ(stage->GetName(), "HighLIghtRecovery");
        EXPECT_DOUBLE_EQ(stage->GetWeight(), 0.2);
        EXPECT_EQ(stage->GetGains(), c.out);
        EXPECT_EQ(s.gains, c.out) << "written back to the caller";
        EXPECT_DOUBLE_EQ(stage->GetGainNorm(), c.norm);
        EXPECT_DOUBLE_EQ(s.remaining, 1.0) << "the stage applies the gains";
    }
}

TEST(HighlightRecoveryFilter, BuildsItsRecovererFromItsArguments)
{
    sStage s;
    s.gains = {2, 1, 1.5};
    s.amount = 40;
    s.applyGains = true;
    s.noCurveGain = false;
    s.bayer = false;
    s.gain1 = 1.5;
    s.gain2 = 0.8;
    s.gain3 = 1.25;
    s.boMargin = 300;
    s.truncLevel = 60000;
    auto stage = s.Make();
    const CHighlightRecoverer* r = stage->GetRecoverer();
    ASSERT_NE(r, nullptr);
    EXPECT_DOUBLE_EQ(r->fRGBuGain[0], 1);
    EXPECT_DOUBLE_EQ(r->fRGBuGain[1], 0.5);
    EXPECT_DOUBLE_EQ(r->fRGBuGain[2], 0.75);
    EXPECT_DOUBLE_EQ(r->fAmount, 0.4);
    EXPECT_EQ(r->fTruncLevel, 60000);
    EXPECT_TRUE(r->fApplyGains);
    EXPECT_FALSE(r->fNoCurveGain);
    EXPECT_DOUBLE_EQ(r->fIsoGain, 1.5);
    EXPECT_DOUBLE_EQ(r->fSensitivityGain, 0.8);
    EXPECT_DOUBLE_EQ(r->fGainFactor, 1.25);
    EXPECT_FALSE(r->fPreview);
    EXPECT_EQ(r->fBoMargin, 300);
    EXPECT_FALSE(r->fRunBayer);
    EXPECT_FALSE(r->fErodeRecover);

    s.applyGains = false;
    s.noCurveGain = true;
    s.bayer = true;
    auto bayer = s.Make();
    EXPECT_FALSE(bayer->GetRecoverer()->fApplyGains);
    EXPECT_TRUE(bayer->GetRecoverer()->fNoCurveGain);
    EXPECT_TRUE(bayer->GetRecoverer()->fPreview);
    EXPECT_TRUE(bayer->GetRecoverer()->fRunBayer);
    EXPECT_FALSE(bayer->GetRecoverer()->fErodeRecover) << "erosion needs HrErodeRecover";
    EXPECT_EQ(bayer->GetSourceRect(CXRect(10, 20, 30, 40)), CXRect(8, 18, 32, 42));
    EXPECT_FALSE(bayer->IsCropped());
}

TEST(HighlightRecoveryFilter, RefusedGainsPassTheInputThrough)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const CVector3 refused[] = {{0, 1, 1}, {2, -1, 1}, {1, 1, nan}, {inf, 1, 1}};
    for (const CVector3& g : refused) {
        sStage s;
        s.gains = g;
        auto stage = s.Make();
        EXPECT_TRUE(stage->IsRefused());
        EXPECT_TRUE(lgtest::LogContains("refused: the stage passes its input through"));
        EXPECT_DOUBLE_EQ(s.remaining, 3.5) << "nothing applied, nothing reset";
        const CXRect rect(4, 4, 20, 16);
        EXPECT_EQ(stage->GetSourceRect(rect), rect);
        auto input = Highlights(16, 12, 1, 1);
        auto before = input->Clone();
        auto out = stage->FilterResult(rect, input, nullptr);
        EXPECT_EQ(out, input);
        EXPECT_TRUE(std::equal(before->fData, before->fData + 16 * 12, out->fData));

        CVector3 copy = g;
        EXPECT_EQ(CHighLightRecoveryFilter::ComputeStageGain(copy, 50, 2, 3, 4), 1.0);
        EXPECT_TRUE(std::isnan(g.z) ? std::isnan(copy.z) : copy == g);
    }
}

TEST(HighlightRecoveryFilter, StageGainRule)
{
    const struct {
        CVector3 in, out;
        double amount, result;
    } cases[] = {
        // r = 2, normalised; x d r ((1 - a) c + a) = 2 x 0.5 x 2 x (0.5 x 3 + 0.5).
        {{2, 1, 1.5}, {1, 0.5, 0.75}, 50, 4},
        // The smallest gain below 1: not normalised, r = 1.5; amount 100 leaves x d r.
        {{0.8, 1, 1.2}, {0.8, 1, 1.2}, 100, 2 * 0.5 * 1.5},
        {{1, 1, 1}, {1, 1, 1}, 0, 2 * 0.5 * 3},
    };
    for (const auto& c : cases) {
        CVector3 g = c.in;
        EXPECT_DOUBLE_EQ(CHighLightRecoveryFilter::ComputeStageGain(g, c.amount, 2, 3, 0.5), c.result);
        EXPECT_EQ(g, c.out);
    }
    // The moire-mask chain reaches it through the table's slot, in its own order.
    RegisterHighlightRecoveryFilter();
    const HighlightGainRule rule = GetHighlightGainRule();
    ASSERT_TRUE(rule);
    CVector3 g(2, 1, 1.5);
    EXPECT_DOUBLE_EQ(rule(2, 3, 0.5, g, 50), 4);
    EXPECT_EQ(g, CVector3(1, 0.5, 0.75));
    SetHighlightGainRule(nullptr);
    ClearStageConstructors();
}

TEST(HighlightRecoveryFilter, GainOnlyShortcutReturnsItsSource)
{
    ScopedKey key("HrAllowNormGainOnly", 1);
    sStage s;
    s.gains = {2, 1, 1.5};
    s.amount = 0;
    s.bayer = false;
    s.gain1 = 1;
    s.gain2 = 1;
    s.gain3 = 1.0;
    auto stage = s.Make();
    const CXRect rect(0, 0, 8, 6);
    auto input = Highlights(8, 6, 3, 2);
    const uint16_t first[3] = {input->fData[0], input->fData[1], input->fData[2]};
    auto out = stage->FilterResult(rect, input, nullptr);
    ASSERT_EQ(out, input) << "worked in place";
    // The gain-only pass: ISO x sensitivity x the gain spread (2) x the normalised gain.
    const double factor[3] = {2, 1, 1.5};
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(out->fData[c], uint16_t(std::min(65535.0, first[c] * factor[c]))) << c;
    EXPECT_FALSE(stage->GetRecoverer()->fNormGainOnly) << "each run decides for itself";

    // Not in place when a factor remains or an output is given.
    s.gain3 = 1.5;
    auto scaled = s.Make();
    auto other = Highlights(8, 6, 3, 2);
    EXPECT_NE(scaled->FilterResult(rect, other, nullptr), other);
}

TEST(HighlightRecoveryFilter, RecoveredRectangleOfEitherKind)
{
    // Without an erode margin the output is the rectangle itself; with a margin of 3 the
    // recoverer writes the rectangle grown by 3, cut back to exactly the rectangle. Both equal
    // a recoverer built and run by hand.
    const struct {
        const char* name;
        bool bayer;
        int erode;
    } cases[] = {{"RGB", false, 0}, {"Bayer", true, 0}, {"Bayer, erode margin 3", true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys(ErodeKeys(c.erode));
        sStage s;
        s.bayer = c.bayer;
        auto stage = s.Make();
        EXPECT_EQ(stage->IsCropped(), c.erode > 0);
        const CXRect rect(6, 4, 6 + 24, 4 + 18);
        const CXRect sourceRect = stage->GetSourceRect(rect);
        const int margin = c.bayer ? c.erode + 2 : 0;
        ASSERT_EQ(sourceRect, CXRect(rect.left - margin, rect.top - margin, rect.right + margin, rect.bottom + margin));
        const uint32_t spp = c.bayer ? 1 : 3;
        auto source = Highlights(uint32_t(sourceRect.GetWidth()), uint32_t(sourceRect.GetHeight()), spp, 3);
        auto copy = std::shared_ptr<CBufferedImage>(source->Clone());
        auto out = stage->FilterResult(rect, source, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->fWidth, 24u);
        EXPECT_EQ(out->fHeight, 18u);
        EXPECT_EQ(out->fSamplesPerPixel, spp);

        EXPECT_EQ(Samples(*out), HandRecovered(s, kNormalised, c.erode, *copy, sourceRect, rect));
    }
}

TEST(HighlightRecoveryFilter, LocalLayersSetTheAmountPerPixel)
{
    // A layer over the left half of a 32 x 24 image, pulled for the rectangle (4, 2)-(28, 20):
    // where the stage may go local it hands the layer's values for its source rectangle to
    // the recoverer ("Recovery" always, "EV" only with hRLocalEvDependent), as a recoverer
    // run by hand with the same maps; otherwise it runs as without layers. A later run
    // without layers then equals a new stage's: the maps leave no levels or curve behind.
    const int32_t kW = 32, kH = 24;
    const CXRect rect(4, 2, 28, 20);
    const struct {
        const char* name;
        bool bayer, localAllowed, evDependent;
        int32_t parameter;
        bool local;
    } cases[] = {
        {"RGB, Recovery layer", false, true, false, kAdjustmentRecovery, true},
        {"Bayer, Recovery layer", true, true, false, kAdjustmentRecovery, true},
        {"RGB, EV layer with hRLocalEvDependent", false, true, true, kAdjustmentEV, true},
        {"RGB, EV layer alone", false, true, false, kAdjustmentEV, false},
        {"local layers not allowed", false, false, false, kAdjustmentRecovery, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, double>> keyList;
        if (c.evDependent)
            keyList = {{"hRLocalEvDependent", 1}};
        ScopedKeys keys(keyList);
        std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(kW, kH, 1);
        layers->AddLayer(LayerTest::Layer(c.parameter, c.parameter == kAdjustmentEV ? 1.0 : -50.0, false));
        std::vector<uint16_t> mask(size_t(kW) * kH, 0);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW / 2; ++x)
                mask[size_t(y) * kW + size_t(x)] = 65535;
        layers->GetLayer(0)->SetMaskImage(mask);
        CFilterContext context(kW, kH, kW, kH, CXPoint(), layers, 65535);

        sStage s;
        s.bayer = c.bayer;
        s.localAllowed = c.localAllowed;
        auto stage = s.Make();
        const CXRect sourceRect = stage->GetSourceRect(rect);
        const uint32_t spp = c.bayer ? 1 : 3;
        auto input = Highlights(uint32_t(sourceRect.GetWidth()), uint32_t(sourceRect.GetHeight()), spp, 5);
        std::shared_ptr<CBufferedImage> keep(input->Clone());
        auto out = stage->Filter(rect, nullptr, input.get(), &context);
        ASSERT_NE(out, nullptr);

        std::vector<float> amounts, exposures;
        if (c.local) {
            amounts = ApplyReverseTransforms(&context, kAdjustmentRecovery, 1, sourceRect);
            if (c.evDependent)
                exposures = ApplyReverseTransforms(&context, kAdjustmentEV, 1, sourceRect);
            ASSERT_FALSE((c.parameter == kAdjustmentEV ? exposures : amounts).empty());
        }
        const std::vector<uint16_t> expected =
            HandRecovered(s, kNormalised, 0, *keep, sourceRect, rect, amounts, exposures);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Samples(*out), expected);

        // The layer changes the result only where it is local.
        const std::vector<uint16_t> global = HandRecovered(s, kNormalised, 0, *keep, sourceRect, rect);
        EXPECT_EQ(expected != global, c.local);

        std::shared_ptr<CBufferedImage> again(keep->Clone());
        CFilterContext none(kW, kH, kW, kH, CXPoint(), nullptr, 65535);
        auto later = stage->Filter(rect, nullptr, again.get(), &none);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(Samples(*later), global) << "the local run left its levels behind";
    }
}

TEST(HighlightRecoveryFilter, GivenOutputBuffer)
{
    // An output of the rectangle's shape receives the result (also after the erode crop);
    // one of another shape is left alone and a new buffer comes back. Each equals a
    // recoverer run by hand.
    const CXRect rect(6, 4, 30, 22);
    const struct {
        const char* name;
        bool bayer;
        int erode;
        uint32_t outWidth, outSpp;
        bool intoOutput;
    } cases[] = {
        {"RGB", false, 0, 24, 3, true},
        {"Bayer", true, 0, 24, 1, true},
        {"Bayer, erode margin 3", true, 3, 24, 1, true},
        {"RGB into a narrower buffer", false, 0, 20, 3, false},
        {"RGB into a one-channel buffer", false, 0, 24, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKeys keys(ErodeKeys(c.erode));
        sStage s;
        s.bayer = c.bayer;
        auto stage = s.Make();
        const CXRect sourceRect = stage->GetSourceRect(rect);
        const uint32_t spp = c.bayer ? 1 : 3;
        auto source = Highlights(uint32_t(sourceRect.GetWidth()), uint32_t(sourceRect.GetHeight()), spp, 6);
        std::shared_ptr<CBufferedImage> keep(source->Clone());
        std::shared_ptr<CBufferedImage> output = CBufferedImage::New(c.outWidth, 18, c.outSpp);
        std::fill(output->fData, output->fData + size_t(output->fSamplesPerRow) * 18, uint16_t(7));
        const std::vector<uint16_t> untouched = Samples(*output);

        auto out = stage->FilterResult(rect, source, output.get());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out.get() == output.get(), c.intoOutput);
        if (!c.intoOutput) {
            EXPECT_EQ(Samples(*output), untouched);
        }
        EXPECT_EQ(out->fWidth, 24u);
        EXPECT_EQ(out->fHeight, 18u);
        EXPECT_EQ(out->fSamplesPerPixel, spp);

        EXPECT_EQ(Samples(*out), HandRecovered(s, kNormalised, c.erode, *keep, sourceRect, rect));
    }
}

TEST(HighlightRecoveryFilter, ShortSourceIsRefused)
{
    sStage s;
    auto stage = s.Make();
    const CXRect rect(0, 0, 20, 20);
    EXPECT_EQ(stage->FilterResult(rect, Highlights(20, 20, 1, 4), nullptr), nullptr) << "no margin";
    EXPECT_EQ(stage->FilterResult(rect, Highlights(24, 24, 3, 4), nullptr), nullptr) << "three samples a pixel";
    EXPECT_TRUE(lgtest::LogContains("CHighLightRecoveryFilter::FilterResult() a source of"));
}

TEST(HighlightRecoveryFilter, RegisteredArgumentLists)
{
    ClearStageConstructors();
    RegisterHighlightStages();
    // The raw chain's list, and the RGB chain's (gains applied only without raw stages).
    const struct {
        const char* name;
        bool bayer, rgbInput, applyGains;
    } cases[] = {
        {"raw chain", true, false, true},
        {"RGB chain after raw stages", false, false, false},
        {"RGB chain without raw stages", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CStageArgs args;
        int clipLevel = 61000;
        args.Add("isoGain", 1.4).Add("sensitivityGain", 1.1).Add("exposureFactor", 1.2);
        args.Add("gains", CVector3(2, 1, 1.5)).Add("amount", int32_t(70));
        if (c.bayer)
            args.Add("bayer", true);
        else
            args.Add("rgbInput", c.rgbInput);
        args.Add("flag", c.bayer).Add("curveGain", true).Add("blackOffset", int32_t(c.bayer ? 256 : 0));
        args.Add("exposure", 1.848).Add("clipLevel", clipLevel).Add("forced", false);
        args.fClipLevel = &clipLevel;
        auto stage = MakeStage("CHighLightRecoveryFilter", args);
        ASSERT_NE(stage, nullptr);
        EXPECT_EQ(stage->GetName(), "HighLIghtRecovery");
        auto* hr = dynamic_cast<CHighLightRecoveryFilter*>(stage.get());
        ASSERT_NE(hr, nullptr);
        const CHighlightRecoverer* r = hr->GetRecoverer();
        EXPECT_EQ(r->fRunBayer, c.bayer);
        EXPECT_EQ(r->fApplyGains, c.applyGains);
        EXPECT_TRUE(r->fNoCurveGain);
        EXPECT_EQ(r->fTruncLevel, 61000);
        EXPECT_EQ(r->fBoMargin, c.bayer ? 256 : 0);
        EXPECT_DOUBLE_EQ(r->fIsoGain, 1.4);
        EXPECT_DOUBLE_EQ(r->fSensitivityGain, 1.1);
        EXPECT_DOUBLE_EQ(r->fGainFactor, 1.2);
        EXPECT_DOUBLE_EQ(r->fAmount, 0.7);
        EXPECT_EQ(hr->GetGains(), CVector3(1, 0.5, 0.75));
    }
    ClearStageConstructors();
    SetHighlightGainRule(nullptr);
}

TEST(HighlightRecoveryFilter, RgbChainAppliesTheExposureOnce)
{
    // ISO 1.5 x exposure factor 2 = 3, gains (4, 2, 3). With ExpToolVersion 1 the recovery
    // stage applies the exposure through its curve and resets the chain's remaining gain, so
    // no "ev" stage follows and the later stages get its normalised gains; without a recovery
    // stage the exposure stays for "ev". With another version the stage leaves the exposure
    // to "ev", which gets ISO x largest gain x factor.
    const struct {
        const char* name;
        int32_t version;
        bool registered;
        std::vector<std::string> stages;
        double ev;  // 0: no "ev" stage
        CVector3 colourGains;
    } cases[] = {
        {"version 1", 1, true, {"HighLIghtRecovery", "colorCorrect"}, 0, {1, 0.5, 0.75}},
        {"version 1 without a recovery stage", 1, false, {"ev", "colorCorrect"}, 3, {2, 1, 1.5}},
        {"version 2", 2, true, {"HighLIghtRecovery", "DesatHighLight", "ev", "colorCorrect"}, 6, {2, 1, 1.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearStageConstructors();
        stagetest::RegisterRecorders();
        if (c.registered)
            RegisterHighlightRecoveryFilter();
        else
            RegisterStageConstructor("CHighLightRecoveryFilter", nullptr);
        auto description = std::make_shared<sRawDescription>();
        description->ccdType = 13;
        description->shotCount = 1;
        description->componentCount = 1;
        description->rawDimensions = CXPoint(40, 30);
        description->captureDimensions = CXPoint(40, 30);
        description->rawCrop = CXRect(0, 0, 40, 30);
        description->isoGain = 1.5;
        sProcessParams params;
        params.fExpToolVersion = c.version;
        params.fExposureFactor = 2;
        params.fGains = CVector3(4, 2, 3);
        params.fHighlightRecovery = 40;
        CImageProcessor processor;
        CCameraImage().AddRGBFilters(processor, description, params, nullptr, 0xFFFF, nullptr, false, false,
                                     CXPoint(40, 30), nullptr, nullptr);
        EXPECT_EQ(stagetest::Names(processor), c.stages);
        if (auto* hr = dynamic_cast<CHighLightRecoveryFilter*>(processor.FindFilter("HighLIghtRecovery"))) {
            EXPECT_DOUBLE_EQ(hr->GetRecoverer()->fIsoGain, 1.5);
            EXPECT_DOUBLE_EQ(hr->GetRecoverer()->fGainFactor, 2.0);
            EXPECT_EQ(hr->GetRecoverer()->fNoCurveGain, c.version != 1) << "the curve applies the exposure";
        }
        const CStageArgs* ev = stagetest::ArgsOf(processor, "ev");
        EXPECT_EQ(ev != nullptr, c.ev != 0) << "the exposure applied twice, or lost";
        if (ev != nullptr) {
            EXPECT_DOUBLE_EQ(ev->GetNumber("exposure"), c.ev);
        }
        const CStageArgs* colour = stagetest::ArgsOf(processor, "colorCorrect");
        ASSERT_NE(colour, nullptr);
        const CVector3* g = std::get_if<CVector3>(&colour->Find("gains")->value);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(*g, c.colourGains);
    }
    ClearStageConstructors();
    SetHighlightGainRule(nullptr);
}

TEST(MorphologyParams, DefaultsInOrder)
{
    const sMorphologyParams p;
    EXPECT_EQ(p.fFullNeighbourCount, 8);
    EXPECT_EQ(p.fCloseNeighbourCount, 6);
    const double doubles[] = {p.fCvLimit,       p.fFlatCvLimit,    p.fTextureFactor,  p.fTextureOffset,
                              p.fTextureLevel,  p.fGreenSpreadLevel, p.fDistanceWeight, p.fDistanceUnit,
                              p.fDistanceBase,  p.fBonusWeight,    p.fBonusUnit,      p.fAcceptScore,
                              p.fFlatSumLimit[0], p.fFlatSumLimit[1], p.fFlatSumLimit[2], p.fFlatSumLimit[3],
                              p.fFlatSumLimit[4], p.fFlatSumLimit[5], p.fFlatSumLimit[6], p.fFlatSumLimit[7]};
    const double expected[] = {0.04, 0.025, 8.0, 2.0, 0.3, 0.045, 6.0, 1.0, 4.0, 2.0,
                               1.0,  2.0,   -1.0, 0.42, 0.36, 0.3, 0.15, 0.09, 0.06, 0.03};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_DOUBLE_EQ(doubles[i], expected[i]) << "field " << i + 3;
    EXPECT_EQ(p.fFlatSumLimit8, 0);
    // The declaration order is the record's: every field after the one before it.
    const auto at = [&](const void* field) {
        return reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&p);
    };
    EXPECT_LT(at(&p.fFullNeighbourCount), at(&p.fCloseNeighbourCount));
    EXPECT_LT(at(&p.fCloseNeighbourCount), at(&p.fCvLimit));
    EXPECT_LT(at(&p.fAcceptScore), at(&p.fFlatSumLimit[0]));
    EXPECT_LT(at(&p.fFlatSumLimit[7]), at(&p.fFlatSumLimit8));
    EXPECT_LT(at(&p.fFlatSumLimit8), at(&p.DumpMorp));
    {
        ScopedKey key("DumpMorp", 1);
        EXPECT_TRUE(sMorphologyParams().DumpMorp);
    }
    EXPECT_FALSE(sMorphologyParams().DumpMorp);
}
