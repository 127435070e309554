#include "processing/hotpixels/HotPixelMultiNr.h"

#include "core/foundation/DebugManager.h"
#include "processing/hotpixels/HotPixKernelsPrivate.h"

#include <algorithm>
#include <cmath>

using HotPix::TruncToInt32;

std::atomic<int32_t> gHotPixMultiDumpCount{0};

namespace {

// A debug value: the key's value only when the key is set, else the default.
double KeyedValue(const char* key, double defaultValue)
{
    if (gDebugManager == nullptr || !gDebugManager->IsKeySet(key))
        return defaultValue;
    return gDebugManager->GetDouble(key, defaultValue);
}

int32_t LevelValue(const char* key)
{
    return gDebugManager == nullptr ? 0 : TruncToInt32(gDebugManager->GetDouble(key, 0.0));
}

bool KeySet(const char* key)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(key);
}

int32_t ClampToInt32(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

CHotPixelMultiNr::CHotPixelMultiNr(uint16_t* buffer, int32_t shots, const CXRect& imageRect, const CXRect& cropRect,
                                   int32_t width, double blackSd, double maxRidgeContrib, double exposureWeight,
                                   double sdFactUpper, double sensorGain, double slopeFactor, double capSdFact,
                                   bool detectTwinClusters, bool noCrossColorEstimation, int32_t nrLevel,
                                   int32_t blackOfs, bool darkInterpolation, int32_t pass, bool horizontalFirst,
                                   const uint16_t* blackHotList, int32_t blackHotListSize, int32_t imageLeft,
                                   int32_t imageTop)
{
    // A size that cannot hold an image gives an image without pixels: the operations then
    // report the missing buffer.
    const int64_t height = int64_t(imageRect.bottom) - imageRect.top;
    const bool usable = shots >= 1 && width >= 0 && height >= 0 && height <= INT32_MAX &&
                        int64_t(width) * shots <= INT32_MAX;
    if (!usable)
        DebugTrace("Error! CHotPixelMultiNr::CHotPixelMultiNr() %d x %lld pixels of %d samples cannot hold an image",
                   width, static_cast<long long>(height), shots);
    fShots = usable ? shots : 1;
    const int32_t w = usable ? width : 0;
    fBlackSd = std::max(blackSd, 20.0);
    fRowStride = fShots * w;
    fHeight = usable ? int32_t(height) : 0;
    // A gain that is not a positive number would make every level meaningless (or divide by
    // zero); such a gain counts as 1.
    if (!(sensorGain > 0) || std::isinf(sensorGain)) {
        DebugTrace("Warning! CHotPixelMultiNr::CHotPixelMultiNr() sensor gain %g counts as 1.0", sensorGain);
        sensorGain = 1.0;
    }
    fSensorGain = sensorGain;
    fSdFactAll = KeyedValue("SDFactAll", 3.0);
    fDiffMinMaxFact = KeyedValue("DiffMinMaxFactAll", 1.4);
    fSdFactUpper = sdFactUpper;
    fSdFactLower = 3.0 - exposureWeight;
    fCapSdFact = capSdFact;
    fBlackClip = ClampToInt32(int64_t(blackOfs) + TruncToInt32(65535.0 / (8.0 * sensorGain)));
    fBlackOfs = blackOfs;
    fMaxRidgeContrib = maxRidgeContrib;
    fDetectTwinClusters = detectTwinClusters;
    fDump = KeySet("DumpHotNr") || KeySet("DumpMulti");
    fLogLevel = LevelValue("LogHotNr");
    fTimeLevel = LevelValue("TimeHotPix");
    fNoCrossColorEstimation = noCrossColorEstimation;
    fTwinCount = detectTwinClusters ? 1 : 3;
    fSlopeFactor = slopeFactor;
    fCropRect = cropRect;
    fNrLevel = nrLevel;
    fDarkInterpolation = darkInterpolation;
    fPass = pass;
    fHorizontalFirst = horizontalFirst;
    fBlackHotList = blackHotList;
    fBlackHotListSize = blackHotListSize;
    fImageLeft = imageLeft;
    fImageTop = imageTop;
    fHotLevel =
        ClampToInt32(int64_t(blackOfs) + std::max(TruncToInt32(65535.0 / (2.8 * sensorGain)), int32_t(4096)));
    fStep1 = fShots;
    fStep2 = 2 * fShots;
    fStep3 = 3 * fShots;
    fStep4 = 4 * fShots;
    fRowStep2 = 2 * fRowStride;
    fRowStep3 = 3 * fRowStride;
    fRowStep4 = 4 * fRowStride;
    fImage = std::make_unique<CMosaicImage>(w, fHeight, fShots, 1, CGenImage::kWrap, usable ? buffer : nullptr, -1, 0);
    fHist = std::make_unique<CStatHist<int>>(nullptr, 0, 65535, 65536);
    fMultiSdFactHi = KeyedValue("MultiSDFactHi", 0.9);
    fMultiSdFactLo = KeyedValue("MultiSDFactLo", 2.0);
    fGreenSdFactorLow = KeyedValue("MultiIMGreenSDFactorLow", 4.0);
    fGreenSdFactor = KeyedValue("MultiIMGreenSDFactor", 2.0);
    fRedSdFactor = KeyedValue("MultiRedSDFactor", detectTwinClusters ? sdFactUpper : 4.0);
    fMaxSdRg = KeyedValue("MultiMaxSDRG", detectTwinClusters ? (horizontalFirst ? 2.2 : 3.5) : 7.0);
    fMaxSdRgBlackNeighbour = KeyedValue("MultiMaxSDRGBlkNeib", 1.5);
    fIgnoreColorRatioThr = KeyedValue("MultiIgnoreColorRatioThr", 0.15);
    fForceBadColorRatioThr = KeyedValue("MultiForceBadColorRatioThr", 2.0);
    fMultiMean = !KeySet("HotNrNoMultiMean");
    fBlackHotPixOnly = KeySet("HotNrBlackHotPixOnly");
    fFixMean = KeySet("HotMultiNrFixMean");
    fBlackHotAbsLevelThr = TruncToInt32(KeyedValue("HotMultiBlackHotAbsLevelThr", 128.0));
    fUseMultiMean2 = KeySet("HotMultiUseMultiMean2");
    fSdCombinedBlackFact = KeyedValue("HotMultiNrSdCombinedBlackFact", 2.0);
    fCosmicSdFact = KeyedValue("HotMultiNrCosmicSdFact", 2.3);
    fCosmicRelDiffThr = KeyedValue("HotMultiNrCosmicRelDiffThr", 2.0);
}

CHotPixelMultiNr::~CHotPixelMultiNr() = default;
