/*
 * Turns the suppression index, the blackSD value, the intensity scale and a set of debug keys into
 * the thresholds and switches that the mask stages read later. The shorter constructor delegates
 * to the full one with a null mosaic, so CreateMoireMask has to supply one before the chroma stage
 * can run. The grid size comes from a static function, which callers can use without a generator.
 */
#include "processing/noise/MoireMaskGenerator.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>

CMoireMaskGenerator::CMoireMaskGenerator(const CGenImage* mosaic, int32_t suppression, const CXRect& crop,
                                         bool useSimd, CTaskQueues* progress, double intensityScale,
                                         double blackSD)
    : fIntensityScale(intensityScale),
      fBlackSD(blackSD),
      fSuppressionIndex(suppression),
      fCropRect(crop),
      fProgress(progress),
      fUseSimd(useSimd),
      fBayerImage(mosaic)
{
    const int32_t l = suppression;
    fUseLabelling = !IsDebugKeySet("noMoireLab");
    fRatioCountFraction = l == 1 ? 0.13 : l == 2 ? 0.19 : 0.03;
    fMinCountFraction = (l == 1 || l == 2) ? 0.075 : 0.01;
    fRejectFactor = fUseLabelling ? 4.0 : 2.0;
    fGradientThreshold = 9.0 * std::max(20.0, blackSD);
    // Index 2 gives 45 here and 45 + 83 - 30 = 98 for the second threshold; from index 4 on this
    // one stays at 25.
    fMaskThreshold = std::max(81 - 18 * l, 25);
    fMaskThreshold2 = fMaskThreshold + 83 - 15 * l;
    fLabelThreshold = (l >= 3 && l <= 5) ? 100 : 165 - 10 * l;
    fChromaRunRadius = 16 * l;
    fGridSize = GetMoireMaskGridSize(l);
    // A scale that is not positive would make the limit meaningless; it stays at full range.
    fBlackLimit = intensityScale > 0 ? int32_t(std::min(65535.0 / intensityScale, 2147483647.0)) : 65535;
    fUseColorMaps = l < 5;
    fSmoothChroma = l >= 0;
    fDumpLevel = int32_t(GetDebugValue("DumpMoire"));
    fLogLevel = int32_t(GetDebugValue("LogMoire"));
    fAttenuateNearEdges = IsDebugKeySet("MoireAttenuateNearEdges");
    fTimeLevel = int32_t(GetDebugValue("TimeMoire"));
}

CMoireMaskGenerator::CMoireMaskGenerator(int32_t suppression, bool useSimd, CTaskQueues* progress,
                                         double intensityScale, double blackSD)
    : CMoireMaskGenerator(nullptr, suppression, CXRect(), useSimd, progress, intensityScale, blackSD)
{
}

int32_t CMoireMaskGenerator::GetMoireMaskGridSize(int32_t suppression)
{
    if (IsDebugKeySet("ForcemoireMaskGridSize")) {
        const double forced = GetDebugValue("ForcemoireMaskGridSize");
        // The clamp keeps the cast within int32_t, and a non-finite value becomes 0, which
        // CreateMoireMask rejects.
        return std::isfinite(forced) ? int32_t(std::clamp(std::trunc(forced), -65535.0, 65535.0)) : 0;
    }
    return suppression < 5 ? 2 : 4;
}
