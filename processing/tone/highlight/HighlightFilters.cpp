/*
 * Implements two in-place filters on 16-bit sample buffers, one that caps samples per channel and
 * one that pulls bright RGB pixels towards grey, and makes both available by name. The
 * constructors turn gains and debug keys into fixed levels and thresholds, and FilterResult then
 * applies these row by row. The burn-out map and its rectangle are the state a FilterResult call
 * leaves in a filter. RegisterHighlightStages has to run before a stage can be built from its name
 * or the burn-out column repair can take effect.
 */
#include "processing/tone/highlight/HighlightFilters.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/rawimage/TaskServerImageFileReader.h"
#include "processing/color/HSV.h"
#include "processing/core/StageTable.h"
#include "processing/tone/highlight/HighlightRecoverer.h"
#include "processing/tone/highlight/HighlightRecoveryFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// A debug key, when set, overrides the built-in value; gDebugManager is touched only in that case.
double KeyOr(const char* name, double fallback)
{
    return IsDebugKeySet(name) ? gDebugManager->GetDouble(name, fallback) : fallback;
}

}  // namespace

CBurnOutTruncFilter::CBurnOutTruncFilter(int sensorType, int truncLevel, const CVector3& gains, int channelCount,
                                         bool clip, bool makeMap, std::shared_ptr<CImageFilter> source,
                                         CTaskQueues* progress)
    : CImageFilter("BurnOutTrunc", 1.0, progress), fSensorType(sensorType), fGains(gains),
      fChannelCount(channelCount), fClip(clip), fMakeMap(makeMap)
{
    SetSource(std::move(source));
    const double g[3] = {gains.x, gains.y, gains.z};
    for (int c = 0; c < 3; ++c) {
        // A gain that is not positive and finite leaves the level itself.
        const double level = std::isfinite(g[c]) && g[c] > 0 ? truncLevel / g[c] : truncLevel;
        // The fraction is dropped: level 16383 with gain 2 gives 8191.5, stored as 8191. The clamp
        // keeps the later cast to uint16_t lossless.
        fChannelLevels[c] = int(std::clamp(level, 0.0, 65535.0));
    }
}

// Defined here because the header only forward-declares CGenImage, and destroying the unique_ptr
// needs the complete type.
CBurnOutTruncFilter::~CBurnOutTruncFilter() = default;

// Each call with the map enabled replaces fBoMap and fMapRect, so they describe the last rectangle
// filtered.
bool CBurnOutTruncFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext*)
{
    if (image.fData == nullptr)
        return false;
    // The map has to be built before the clipping below overwrites the samples it is made from.
    if (fMakeMap) {
        fMapRect = rect;
        int levels[3] = {65535, 65535, 65535};
        // The map's levels come from the sensor type; neither truncLevel nor the gains enter them.
        GetTruncLevel(fSensorType, levels);
        int dump = 0;
        if (IsDebugKeySet("DumpHr"))
            dump = int(gDebugManager->GetDouble("DumpHr", 0));
        // The map covers the rows the image holds, at the image's row length.
        CXRect rows = rect;
        rows.bottom = rows.top + int(std::min<int64_t>(int64_t(rect.bottom) - rect.top, image.fHeight));
        // Frees the previous map before the new one is allocated, so the two never coexist. A
        // pointer obtained earlier from GetBoMap() dangles from here on.
        fBoMap.reset();
        fBoMap = GenerateBoMap(image.fData, rows, int(image.fSamplesPerRow), levels, 0, dump);
    }
    if (!fClip)
        return true;
    const int spp = int(image.fSamplesPerPixel);
    const bool bayer = fChannelCount == 1 || spp == 1;
    // Samples past the third, or past fChannelCount, get the level 65535, which leaves them as
    // they are. The bound also keeps the index within fChannelLevels.
    const int clipped = std::min({fChannelCount, spp, 3});
    // The level of sample i of a row (y absolute): Bayer colours follow the absolute
    // position (red at even row and column); RGB clips the first samples of each pixel.
    auto levelOf = [&](int ay, int64_t i) -> uint16_t {
        const int64_t pixel = i / spp;
        const int channel = int(i % spp);
        if (bayer) {
            if (channel != 0)
                return 65535;
            const int64_t ax = rect.left + pixel;
            // With rect.left 3 and ay 5, pixel 0 is at odd column and odd row and takes the blue
            // level; pixel 1 at column 4 takes green. Using absolute positions keeps the colours
            // right for tiles that start at odd coordinates.
            const int colour = (ay & 1) == 0 && (ax & 1) == 0 ? 0 : (ay & 1) != 0 && (ax & 1) != 0 ? 2 : 1;
            return uint16_t(fChannelLevels[colour]);
        }
        return channel < clipped ? uint16_t(fChannelLevels[channel]) : uint16_t(65535);
    };
    // The levels of a row repeat every 2 (Bayer) or 1 pixel: a pattern of 96 samples (a
    // multiple of the usual periods) lets whole vectors be clipped at once.
    constexpr int kPattern = 96;
    const int period = (bayer ? 2 : 1) * spp;
    // Three samples an RGB pixel give period 3, and 96 is a multiple of it. Five would not divide
    // 96, so such rows compute the level sample by sample.
    const bool patterned = kPattern % period == 0;
    const int64_t rowSamples = int64_t(image.fWidth) * spp;
    uint16_t pattern[kPattern];
    for (uint32_t y = 0; y < image.fHeight; ++y) {
        // Rows advance by fSamplesPerRow but only fWidth pixels are clipped, so any padding at the
        // row end stays untouched.
        uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
        const int ay = rect.top + int(y);
        if (!patterned) {
            for (int64_t i = 0; i < rowSamples; ++i)
                p[i] = std::min(p[i], levelOf(ay, i));
            continue;
        }
        // Bayer levels change with row parity and are refilled for each row; RGB levels do not
        // depend on the row, so the pattern from the first rows serves the rest.
        if (y < 2 || bayer)
            for (int k = 0; k < kPattern; ++k)
                pattern[k] = levelOf(ay, k);
        int64_t i = 0;
        for (; i + kPattern <= rowSamples; i += kPattern)
            for (int k = 0; k < kPattern; ++k)
                p[i + k] = std::min(p[i + k], pattern[k]);
        // The tail starts at a multiple of 96, so restarting the pattern at 0 stays in phase.
        for (int k = 0; i < rowSamples; ++i, ++k)
            p[i] = std::min(p[i], pattern[k]);
    }
    return true;
}

CDesatHighLightFilter::CDesatHighLightFilter(int highlightRecovery, CVector3& gains,
                                             std::shared_ptr<CImageFilter> source, double gain, double gainFactor,
                                             CTaskQueues* progress)
    : CImageFilter("DesatHighLight", 1.0, progress), fHighlightRecovery(highlightRecovery), fGain(gain),
      fGainFactor(gainFactor)
{
    SetSource(std::move(source));
    // A factor of 0.1 or less, zero and negatives included, counts as 1.
    fDigitalGain = fGain * (fGainFactor > 0.1 ? fGainFactor : 1);
    // Changes the caller's vector, and must come before the copy and the maximum taken from it.
    gains.NormalizeToMin();
    fNormGains = gains;
    const double largest = fNormGains.Max();
    const double minFact = KeyOr("desatHrlumMinFact", 0.75);
    // A largest gain of 2 gives 65535 / 1.5 = 43690. Below 4/3 the threshold exceeds 65535, and
    // with the default weights no pixel reaches it.
    fLumMin = largest > 1 ? 65535 / (largest * minFact) : 32000;
    fLumMin = KeyOr("desatHrLumMin", fLumMin);
    // For a threshold of 43690 the range is 12310. The floor of 1 keeps the division in
    // FilterResult defined when the threshold lies above the upper end.
    fLumDyn = std::max(1.0, KeyOr("desatHrlumDynMax", 56000) - fLumMin);
    fC0 = KeyOr("desatHrLumC0", fC0);
    fC1 = KeyOr("desatHrLumC1", fC1);
    fC2 = KeyOr("desatHrLumC2", fC2);
    fLogLevel = KeyOr("LogHr", 0);
    fNeutralThreshold = KeyOr("desatNeutThr", fNeutralThreshold);
    fAttenuationFactor = KeyOr("desatAttenuateFact", fAttenuationFactor);
    if (fLogLevel > 0)
        DebugLog("CDesatHighLightFilter LumMin=%g LumDyn=%g DigitalGain=%g fHighlightRecovery=%d", fLumMin, fLumDyn,
                 fDigitalGain, fHighlightRecovery);
}

CDesatHighLightFilter::~CDesatHighLightFilter() = default;

double CDesatHighLightFilter::GetAlpha() const
{
    if (IsDebugKeySet("alphaDesat"))
        return gDebugManager->GetDouble("alphaDesat", 1);
    // Rises from 0 at digital gain 1 to 1 at gain 0.25; a gain of 0.7 gives 0.4.
    const double a = fDigitalGain < 1 ? (1 - fDigitalGain) * 4 / 3 : 0;
    const double m = fNormGains.Max();
    // Full weight below the neutral threshold, then falling: a largest gain of 3 with the defaults
    // gives 1 / (0.5 * 4 + 1), a third. The larger of the two weights wins.
    const double c = m < fNeutralThreshold ? 1 : 1 / ((m - fNeutralThreshold) * fAttenuationFactor + 1);
    return std::min(1.0, std::max(c, a));
}

bool CDesatHighLightFilter::FilterResult(CBufferedImage& image, const CXRect&, CFilterContext*)
{
    if (image.fData == nullptr) {
        DebugLog("Out of memory on srcBuffer in CDesatHighLightFilter::FilterResult()");
        return false;
    }
    if (image.fSamplesPerPixel < 3) {
        DebugLog("Error! CDesatHighLightFilter::FilterResult() %u samples a pixel, RGB needed", image.fSamplesPerPixel);
        return false;
    }
    const double alpha = GetAlpha();
    const int spp = int(image.fSamplesPerPixel);
    for (uint32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
        for (uint32_t x = 0; x < image.fWidth; ++x, p += spp) {
            const double r = p[0], g = p[1], b = p[2];
            const double l = fC0 * r + fC1 * g + fC2 * b;
            if (l <= fLumMin)
                continue;
            double h, s, v;
            CHSV::RgbToHsv(h, s, v, r / 65535, g / 65535, b / 65535);
            // With threshold 43690 and range 12310, a luminance of 49845 gives 0.5 and halves the
            // saturation; from 56000 up it becomes 0. Hue and value are passed on unchanged.
            const double u = std::clamp((l - fLumMin) / fLumDyn, 0.0, 1.0);
            s = std::clamp((1 - u) * s, 0.0, 1.0);
            double out[3] = {r / 65535, g / 65535, b / 65535};
            CHSV::HsvToRgb(out[0], out[1], out[2], h, s, v);
            for (int c = 0; c < 3; ++c) {
                // Alpha 1 replaces the pixel by its desaturated colour, alpha 0 keeps it.
                const double mixed = p[c] * (1 - alpha) + out[c] * 65535 * alpha;
                p[c] = uint16_t(std::clamp(mixed, 0.0, 65535.0));
            }
        }
    }
    if (IsDebugKeySet("DumpHR"))
        image.DumpRaw("DesatHighLight" + std::to_string(fHighlightRecovery));
    return true;
}

void RegisterHighlightStages()
{
    // (sensor type, clip level, gains) with channel count 3, clip on and no map; the raw
    // chain's form adds (1, false, true): one sample a pixel, no clip, a map.
    RegisterStageConstructor("CBurnOutTruncFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        const sStageArg* gains = args.Find("gains");
        const CVector3* g = gains != nullptr ? std::get_if<CVector3>(&gains->value) : nullptr;
        // A level supplied through fClipLevel wins over the named argument. It is read once, when
        // the stage is built.
        const int level = args.fClipLevel != nullptr ? *args.fClipLevel : int(args.GetNumber("clipLevel", 65535));
        return std::make_shared<CBurnOutTruncFilter>(int(args.GetNumber("sensorType", 0)), level,
                                                     g != nullptr ? *g : CVector3(), int(args.GetNumber("mode", 3)),
                                                     args.GetNumber("flag", 1) != 0, args.GetNumber("flag2", 0) != 0,
                                                     nullptr, args.fProgress);
    });
    // (amount, ISO gain, sensitivity gain, gains): the amount is the highlight recovery, the
    // ISO gain the digital gain, the sensitivity gain its factor.
    RegisterStageConstructor("CDesatHighLightFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        const sStageArg* gains = args.Find("gains");
        const CVector3* g = gains != nullptr ? std::get_if<CVector3>(&gains->value) : nullptr;
        // The constructor normalises the vector it is given, so it gets a copy and the stage
        // arguments keep their gains.
        CVector3 copy = g != nullptr ? *g : CVector3();
        return std::make_shared<CDesatHighLightFilter>(int(args.GetNumber("amount", 100)), copy, nullptr,
                                                       args.GetNumber("isoGain", 1),
                                                       args.GetNumber("sensitivityGain", 1), args.fProgress);
    });
    // A raw read under "DetectBoColumns" finds and repairs the burn-out columns of the mosaic
    // it read (16-bit samples, red at the origin, no gains).
    SetBlownColumnDetector([](const sRawDescription&, uint16_t* raw, uint32_t width, uint32_t height) {
        // The recoverer takes int dimensions; larger ones would turn negative in the casts, so
        // such a raw is left as read.
        if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX))
            return;
        const double unitGains[3] = {1, 1, 1};
        CHighlightRecoverer recoverer(unitGains, 100, 0xffff, false, false, 1, 1, 1, false, 0, false, false);
        recoverer.CorrectBoColumns(raw, int(width), int(height));
    });
    RegisterHighlightRecoveryFilter();
}
