// The entry points the renderers call: the choice of pass for a tile, the gain-only pass and
// the recovery of a packed RGB image in place.
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/RGBImage.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <algorithm>
#include <memory>

// The order of the tests matters: fRunBayer wins over fNormGainOnly, and the RGB pass is what
// remains. The gain-only pass gets neither dst nor the maps, so its result is in src; the RGB pass
// is not given the burn-out map.
bool CHighlightRecoverer::RecoverBayer(uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect,
                                       int dstStride, std::span<const float> amountMap, int amountStep,
                                       std::span<const float> exposureMap, int exposureStep, const CGenImage* boMap,
                                       CXRect boMapRect)
{
    if (fRunBayer)
        return RunBayer(src, srcRect, srcStride, dst, dstRect, dstStride, amountMap, amountStep, exposureMap,
                        exposureStep, boMap, boMapRect);
    if (fNormGainOnly)
        return RunGainOnly(src, srcRect, srcStride);
    return RunRgb(src, srcRect, srcStride, dst, dstRect, dstStride, amountMap, amountStep, exposureMap, exposureStep);
}

// Scales the samples in place. Only the size of srcRect is used, so src must already point at the
// rectangle's first pixel.
bool CHighlightRecoverer::RunGainOnly(uint16_t* src, CXRect srcRect, int srcStride)
{
    const int width = srcRect.GetWidth(), height = srcRect.GetHeight();
    // srcStride counts 16-bit samples, three to a pixel: 3000 samples hold 1000 pixels. The dumps
    // below double it to get bytes.
    const int pixelsPerLine = srcStride / 3;
    if (src == nullptr || width > pixelsPerLine) {
        DebugLog("Error! CHighlightRecoverer::RunGainOnly() buffer %p, %d pixels a line for a rectangle %d wide",
                 static_cast<const void*>(src), pixelsPerLine, width);
        return false;
    }
    // A positive fSensitivityGain is multiplied in here and divided out again in o, so it only
    // changes samples that reach the clip at 65535 in between. With a gain of 2 and the other
    // factors 1, 20000 becomes 40000 and returns to 20000, while 40000 is cut to 65535 and ends as
    // 32767.
    const double k = (fSensitivityGain > 0 ? fIsoGain * fSensitivityGain : fIsoGain) * fMaxgain;
    const double o = fSensitivityGain > 0 ? fGainFactor / fSensitivityGain : fGainFactor;
    double factor[3];
    for (int c = 0; c < 3; ++c)
        factor[c] = fApplyGains ? k * fNormGain[c] : k;
    if (fDumpHr != 0 && height > 0)
        CRGBImage(pixelsPerLine, height, 1, CGenImage::kWrap, src, srcStride * 2).DumpRaw("inputHr");
    for (int y = 0; y < height; ++y) {
        uint16_t* p = src + int64_t(y) * srcStride;
        for (int x = 0; x < width; ++x, p += 3) {
            for (int c = 0; c < 3; ++c)
                p[c] = uint16_t(std::clamp(std::min(65535.0, p[c] * factor[c]) * o, 0.0, 65535.0));
        }
    }
    if (fDumpHr != 0 && height > 0)
        CRGBImage(pixelsPerLine, height, 1, CGenImage::kWrap, src, srcStride * 2).DumpRaw("afterHr");
    return true;
}

// Works in place on tightly indexed pixels, with localAmounts in row order, width entries a row.
// Returns -1 for a null buffer and 0 otherwise, also for an empty size.
int CHighlightRecoverer::ApplyHighLightRecovery2RgbImage(int width, int height, uint16_t* rgbBuf, bool applyGains,
                                                         double localScale, std::span<const int16_t> localAmounts)
{
    if (rgbBuf == nullptr) {
        DebugLog("CHighlightRecoverer::ApplyHighLightRecovery2RgbImage() rgbBuf NULL");
        return -1;
    }
    if (width <= 0 || height <= 0)
        return 0;
    CRGBImage image(width, height, 1, CGenImage::kWrap, rgbBuf);
    std::unique_ptr<CRGBImage> mask;
    if (fDumpHr != 0) {
        image.DumpRaw("inputHr");
        mask = std::make_unique<CRGBImage>(width, height, 0, CGenImage::kZeroed, nullptr);
    }
    for (int y = 0; y < height; ++y) {
        uint16_t* p = reinterpret_cast<uint16_t*>(image.GetRow(y));
        uint8_t* m = mask != nullptr ? mask->GetRow(y) : nullptr;
        for (int x = 0; x < width; ++x, p += 3) {
            double u = fAmount;
            if (!localAmounts.empty()) {
                const uint64_t index = uint64_t(y) * uint64_t(width) + uint64_t(x);
                // A map that is too short counts as 0 past its end, which leaves those pixels at
                // fAmount.
                const double value = index < localAmounts.size() ? localAmounts[size_t(index)] : 0;
                u = std::clamp(fAmount + value * localScale, 0.0, 1.0);
                // The curve depends on u, so it is set again for each pixel before CurveFactor
                // uses it. Without local amounts this is skipped and the curve must have been
                // computed beforehand.
                ComputeCurve(u, fGainFactor);
            }
            if (applyGains) {
                for (int c = 0; c < 3; ++c)
                    p[c] = uint16_t(p[c] * fNormGain[c]);
            }
            double v[3], raw[3];
            bool burned[3];
            for (int c = 0; c < 3; ++c) {
                v[c] = p[c];
                // The gains are divided out whether or not they were applied above, so with
                // applyGains false the samples must arrive with them.
                raw[c] = v[c] / fNormGain[c];
                burned[c] = v[c] >= fBoLevelScaled[c];
                if (m != nullptr)
                    m[3 * x + c] = burned[c] ? 255 : 0;
            }
            double g[3];
            Targets(raw, burned, fMaxMaxBoColour, g);
            double out[3];
            // With fNoBoBlend a sample switches outright to its target at the burn-out level;
            // otherwise Blend decides the mix.
            for (int c = 0; c < 3; ++c) {
                if (fNoBoBlend)
                    out[c] = burned[c] ? g[c] : v[c];
                else
                    out[c] = Blend(v[c], g[c], c);
            }
            // One factor from the sum scales all three channels, which keeps their ratios except
            // where a channel is clamped.
            const double e = CurveFactor(out[0] + out[1] + out[2], u);
            for (int c = 0; c < 3; ++c)
                p[c] = uint16_t(std::clamp(out[c] * e, 0.0, 65535.0));
        }
    }
    if (mask != nullptr) {
        mask->DumpRaw("boMapRgb");
        image.DumpRaw("afterHr");
    }
    return 0;
}
