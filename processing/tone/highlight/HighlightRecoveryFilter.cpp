#include "processing/tone/highlight/HighlightRecoveryFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"
#include "processing/tone/highlight/HighlightFilters.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

/// The recoverer's neighbourhood margin in its Bayer mode.
constexpr int kNeighbourMargin = 2;

bool UsableGains(const CVector3& g)
{
    for (double v : {g.x, g.y, g.z})
        if (!std::isfinite(v) || v <= 0)
            return false;
    return true;
}

CXRect Grown(const CXRect& r, int by)
{
    return CXRect(r.left - by, r.top - by, r.right + by, r.bottom + by);
}

}  // namespace

CHighLightRecoveryFilter::CHighLightRecoveryFilter(CVector3& gains, int32_t amount, bool applyGains, bool bayer,
                                                   bool noCurveGain, double gain1, double gain2, double gain3,
                                                   int32_t boMargin, double& remainingGain, int32_t truncLevel,
                                                   bool localAllowed, const CBurnOutTruncFilter* imageInfo,
                                                   CTaskQueues* progress)
    : CImageFilter("HighLIghtRecovery", 0.2, progress), Gain1(gain1), Gain3(gain3), RecoveryAmount(amount),
      LocalAllowed(localAllowed), ImageInfo(imageInfo), Bayer(bayer)
{
    Gains = gains;
    if (!UsableGains(gains)) {
        DebugLog("Error! CHighLightRecoveryFilter::CHighLightRecoveryFilter() gains %g %g %g refused: the stage "
                 "passes its input through",
                 gains.x, gains.y, gains.z);
        return;
    }
    // Normalised to the largest only when no gain lowers a channel.
    if (Gains.Min() >= 1) {
        GainNorm = Gains.Max();
        Gains.NormalizeToMax();
    }
    ErodeEnabled = IsDebugKeySet("HrErodeRecover") && bayer;
    NormGainOnly = IsDebugKeySet("HrAllowNormGainOnly");
    LocalEvDependent = IsDebugKeySet("hRLocalEvDependent");
    const double normalised[3] = {Gains.x, Gains.y, Gains.z};
    Recoverer = std::make_unique<CHighlightRecoverer>(normalised, RecoveryAmount, truncLevel, noCurveGain, applyGains,
                                                      Gain1, gain2, Gain3, bayer, boMargin, bayer, ErodeEnabled);
    Cropped = Recoverer->GetErodeMargin() > 0;
    remainingGain = 1;
    gains = Gains;
}

CHighLightRecoveryFilter::~CHighLightRecoveryFilter() = default;

CXRect CHighLightRecoveryFilter::GetSourceRect(const CXRect& rect)
{
    if (Recoverer == nullptr || !Bayer)
        return rect;
    return Grown(rect, Recoverer->GetErodeMargin() + kNeighbourMargin);
}

double CHighLightRecoveryFilter::ComputeStageGain(CVector3& gains, double amount, double x, double c, double d)
{
    if (!UsableGains(gains)) {
        DebugLog("Error! CHighLightRecoveryFilter::ComputeStageGain() gains %g %g %g refused", gains.x, gains.y,
                 gains.z);
        return 1;
    }
    const double m = gains.Max(), n = gains.Min();
    const double r = m / n;
    if (n >= 1)
        gains.NormalizeToMax();
    const double a = amount / 100;
    return x * d * r * ((1 - a) * c + a);
}

std::shared_ptr<CBufferedImage> CHighLightRecoveryFilter::FilterResult(CXRect rect,
                                                                       std::shared_ptr<CBufferedImage> source,
                                                                       CBufferedImage* output)
{
    if (source == nullptr)
        return nullptr;
    if (Recoverer == nullptr)
        return output != nullptr ? DeliverInto(std::move(source), *output) : source;
    const CXRect sourceRect = GetSourceRect(rect);
    const uint32_t channels = Bayer ? 1 : 3;
    if (source->fData == nullptr || source->fSamplesPerPixel != channels ||
        int64_t(source->fWidth) < sourceRect.GetWidth() || int64_t(source->fHeight) < sourceRect.GetHeight() ||
        rect.GetWidth() <= 0 || rect.GetHeight() <= 0) {
        DebugLog("Error! CHighLightRecoveryFilter::FilterResult() a source of %u x %u x %u for %d x %d x %u",
                 source->fWidth, source->fHeight, source->fSamplesPerPixel, sourceRect.GetWidth(),
                 sourceRect.GetHeight(), channels);
        return nullptr;
    }

    bool local = false;
    if (LocalAllowed && fContext != nullptr)
        local = IsLocalAdjustmentUsed(fContext, 7, rect) ||
                (LocalEvDependent && IsLocalAdjustmentUsed(fContext, 0, rect));

    // Only the gains to apply, in place.
    Recoverer->fNormGainOnly = false;
    if (NormGainOnly && !local && RecoveryAmount == 0 && output == nullptr && sourceRect == rect && Gain3 == 1.0 &&
        !Bayer) {
        Recoverer->fNormGainOnly = true;
        const int stride = int(source->fSamplesPerRow);
        const bool done = Recoverer->RecoverBayer(source->fData, sourceRect, stride, source->fData, rect, stride);
        Recoverer->fNormGainOnly = false;
        return done ? source : nullptr;
    }

    // The recoverer's destination: the rectangle, or with an erode margin the rectangle grown
    // by it (cut back below). A given output serves only when it has exactly that shape.
    const int erode = Cropped ? Recoverer->GetErodeMargin() : 0;
    const CXRect outRect = Grown(rect, erode);
    std::shared_ptr<CBufferedImage> result;
    if (output != nullptr && !Cropped && output->fData != nullptr && int64_t(output->fWidth) == rect.GetWidth() &&
        int64_t(output->fHeight) == rect.GetHeight() && output->fSamplesPerPixel == channels)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(uint32_t(outRect.GetWidth()), uint32_t(outRect.GetHeight()), channels);
    if (result == nullptr)
        return nullptr;

    std::vector<float> amounts, exposures;
    if (local) {
        // One value per source pixel: the recoverer reads the maps in the source's layout.
        amounts = ApplyReverseTransforms(fContext, 7, 1, sourceRect);
        if (LocalEvDependent)
            exposures = ApplyReverseTransforms(fContext, 0, 1, sourceRect);
    }
    const CGenImage* map = ImageInfo != nullptr ? ImageInfo->GetBoMap() : nullptr;
    const CXRect mapRect = map != nullptr ? ImageInfo->GetMapRect() : CXRect();
    const bool done = Recoverer->RecoverBayer(source->fData, sourceRect, int(source->fSamplesPerRow), result->fData,
                                              outRect, int(result->fSamplesPerRow), amounts, 1, exposures, 1, map,
                                              mapRect);
    if (local)
        Recoverer->SetupLevels(1.0);  // the maps moved the levels and curve pixel by pixel
    source.reset();
    if (!done)
        return nullptr;
    if (Cropped) {
        std::shared_ptr<CBufferedImage> cut =
            result->CopyRect(CXRect(erode, erode, erode + rect.GetWidth(), erode + rect.GetHeight()), true);
        result = std::move(cut);
        if (result != nullptr && output != nullptr)
            result = DeliverInto(std::move(result), *output);
    }
    return result;
}

void RegisterHighlightRecoveryFilter()
{
    // The chain builders' list: ISO gain, sensitivity gain, exposure factor, gains, amount,
    // the gains switch ("bayer" in the raw chain, "rgbInput" in the RGB chain), the Bayer
    // switch ("flag"), the curve-gain switch (no compression curve), the burn-out margin
    // ("blackOffset"), the exposure (the gain still to apply, which the stage takes over and
    // resets through the arguments' gain pointer),
    // the clip level, the forced flag (local recovery allowed) and the burn-out clip stage.
    RegisterStageConstructor("CHighLightRecoveryFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        const sStageArg* gainsArg = args.Find("gains");
        const CVector3* g = gainsArg != nullptr ? std::get_if<CVector3>(&gainsArg->value) : nullptr;
        CVector3 gains = g != nullptr ? *g : CVector3(1, 1, 1);
        const bool applyGains =
            args.Find("bayer") != nullptr ? args.GetNumber("bayer") != 0 : args.GetNumber("rgbInput") != 0;
        const int level = args.fClipLevel != nullptr ? *args.fClipLevel : int(args.GetNumber("clipLevel", 65535));
        double remaining = args.fGain != nullptr ? *args.fGain : args.GetNumber("exposure", 1);
        auto stage = std::make_shared<CHighLightRecoveryFilter>(
            gains, int32_t(args.GetNumber("amount")), applyGains, args.GetNumber("flag") != 0,
            args.GetNumber("curveGain") != 0, args.GetNumber("isoGain", 1), args.GetNumber("sensitivityGain", 1),
            args.GetNumber("exposureFactor", 1), int32_t(args.GetNumber("blackOffset")), remaining, level,
            args.GetNumber("forced") != 0, dynamic_cast<const CBurnOutTruncFilter*>(args.fRelated), args.fProgress);
        // The stage applies the gains: the chain's remaining gain and gains follow it, so no
        // later exposure stage applies them again.
        if (args.fGain != nullptr)
            *args.fGain = remaining;
        if (args.fGains != nullptr)
            *args.fGains = gains;
        return stage;
    });
    // The moire-mask chain: (ISO gain, sensitivity gain, exposure factor, gains, amount).
    SetHighlightGainRule([](double isoGain, double sensitivityGain, double exposureFactor, CVector3& gains,
                            double amount) {
        return CHighLightRecoveryFilter::ComputeStageGain(gains, amount, isoGain, sensitivityGain, exposureFactor);
    });
}
