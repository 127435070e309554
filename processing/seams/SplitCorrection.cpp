/*
 * Sets the thresholds and limits that decide which seam models may be used, and clears the results
 * of an earlier detection. The constructor relies on the base having settled the black noise,
 * saturation level and seam positions; it scales the thresholds from them, reads the debug keys
 * and only then calls Init. Init fills fValueLimit through ValueLimit and fCorrLimit directly,
 * with later overrides replacing earlier ones. Under one test key it also overwrites the caller's
 * raw buffer, which therefore happens during construction, before any detection.
 */
#include "processing/seams/SplitCorrection.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "processing/seams/SeamKeys.h"

#include <algorithm>
#include <cmath>

namespace {

bool IsQuadrantSensor(int32_t ccdType)
{
    return IsSensorType12Or14Or16(ccdType);
}

}  // namespace

CSplitCorrection::CSplitCorrection(uint16_t* buffer, int32_t width, int32_t height, int32_t bayerPhase,
                                   const std::vector<double>& blackSd, double sensorTemperature, double isoGain,
                                   int32_t blackOffset, int32_t ccdType, bool markStitch)
    : CSplitBase(buffer, width, height, bayerPhase, blackSd, sensorTemperature, isoGain, blackOffset, ccdType,
                 markStitch)
{
    // Lies between 20 and 500, or is the header's default of 20 when the base Init stopped early,
    // so the products and the logarithm below stay usable.
    const double d = fMaxBlackSd;
    fNoiseLevel = d;
    // The division is done in integers: at gain 1 it gives 65536 / 96 = 682, which beats 3 * 20 =
    // 60, while at gain 16 it gives 42 and the 60 wins.
    fRangeLimit = std::max(3 * d, double(fSat100atIso / 96));
    fSplitProbeValue = 32;
    fMaxMseY = 32 * d;
    fMinMseGain = 0.9;
    if (fCatalogueRowRange)
        fMaxMseValue = std::min(8 * d, 650.0);
    else if (IsQuadrantSensor(fCCDType))
        fMaxMseValue = std::min(32 * d, 2048.0);
    else
        fMaxMseValue = 8 * d;
    switch (fCCDType) {
    case 8:
    case 9:
    case 10:
    case 11:
    case 13:
        // Falls slowly with noise, from about 0.33 at d = 20 to 0.16 at d = 500.
        fYPreferRatio = 1 / std::log(d);
        break;
    case 12:
    case 14:
    case 16:
        fYPreferRatio = 1;
        break;
    default:
        fYPreferRatio = -1;
    }

    fMaxSdDiff = seams::KeyValue("MaxSdDiff", 0.5);
    fMaxFiltSd = seams::KeyValue("SplitMaxFiltSD", 30);
    fNegligibleSdSum = seams::KeyValue("NegligibleSdSum", 6);
    fValPolyIqrMin = seams::KeyValue("ValPolyIqrMin", 20);
    fValPolyIqrMinMax = seams::KeyValue("ValPolyIqrMinMax", 200);
    fValPolyMinRange = seams::KeyValue("ValPolyMinRange", 512);
    fPolyDiffQuartMin = seams::KeyValue("PolyDiffQuartMin", 6);
    // One key sets both the least interquartile range and the least range of a polynomial.
    fPolyIqrMin = seams::KeyValue("PolyIqrMinMax", 16);
    fPolyRangeMin = seams::KeyValue("PolyIqrMinMax", 64);
    fYChannelConsistentThr = seams::KeyValue("SplitYChannelConsistentThr", 6);

    fNVertSplits = 2;
    // The conditional binds more loosely than the or, so either the sensor type or the key is
    // enough to give 1.
    fHasHoriSplit = IsQuadrantSensor(fCCDType) || seams::KeySet("SplitV") ? 1 : 0;
    fFunkySize = 5;
    fMinFitPoints = 16;
    fMinHalfPoints = 16;
    fMinThirdPoints = 16;
    fMinAcceptRows = 8;
    fMinAcceptTotal = 32;
    fMinConsecutive = seams::KeyInt("SplitMinConsecutive", 8);
    fAllowYPoly = fCCDType == 16 || seams::KeySet("SplitAllowYPoly") || fBSdCount != 4;
    fAllowYChannel = seams::KeySet("SplitAllowYChannel") || fBSdCount != 4;
    fAllowAll = seams::KeySet("SplitAllowAll");
    // The default of -32000 means no override; ValueLimit acts only on larger values.
    fSplitValueLimit = seams::KeyInt("SplitValueLimit", -32000);
    fUse284 = !seams::KeySet("SplitNoUse284");
    fVertResampling = seams::KeyInt("SplitVerticalResamplingFactor", 1);

    // Must follow the key reads above, because ValueLimit uses fSplitValueLimit and fAllowAll.
    // This is the class's own Init without arguments, which hides the base's Init taking a buffer.
    Init();

    if (fXmiddle != fWidth / 2)
        DebugTrace("CSplitCorrection warning: fXmiddle=%d Width=%d", fXmiddle, fWidth);
    if (fHasHoriSplit != 0 && fYmiddle != fHeight / 2)
        DebugTrace("CSplitCorrection warning: fYmiddle=%d Height=%d", fYmiddle, fHeight);
}

CSplitCorrection::~CSplitCorrection() = default;

// Can be run again to discard results, but fTestPatternPainted is not cleared here, since the
// buffer would still hold the pattern.
void CSplitCorrection::Init()
{
    fHoriStrip.reset();
    for (int32_t c = 0; c < kChannelCount; ++c) {
        fHoriChannel[c].reset();
        for (int32_t s = 0; s < kSplitCount; ++s)
            fKeptStrip[s][c].reset();
        for (int32_t i = 0; i < 2; ++i)
            fSplitStripChannel[i][c].reset();
    }
    for (auto& strip : fSplitStrip)
        strip.reset();
    for (int32_t s = 0; s < kSplitCount; ++s) {
        fSplitStrategy[s] = 0;
        for (double& offset : fSplitChannelOffset[s])
            offset = 0;
        for (int32_t m = 0; m < 5; ++m) {
            fSplitYModel[s][m].Reset();
            fSplitValueModel[s][m].Reset();
        }
    }

    fValueLimit[0] = -1;
    for (int32_t k = 1; k < kModelCount; ++k)
        fValueLimit[k] = ValueLimit(k, fCCDType, fBSdCount, fBlackOffset);
    if (fLogStitch > 4)
        DebugTrace("fValueLimit= %d %d %d %d %d %d (fBlackOffset=%d, fSat100atIso=%d, fIsoGain=%g)", fValueLimit[0],
                   fValueLimit[1], fValueLimit[2], fValueLimit[3], fValueLimit[4], fValueLimit[5], fBlackOffset,
                   fSat100atIso, fIsoGain);
    if (IsQuadrantSensor(fCCDType) && fBSdCount != 4 && fLogStitch > 0)
        DebugTrace("Warning! BSdCount=%d for sensor %d (old image?) in CSplitCorrection::Init()", fBSdCount,
                   fCCDType);

    // Four black deviations mark a capture of the current firmware, whose steps are small.
    const int32_t limit = fBSdCount == 4 ? 64 : 512;
    for (int32_t& l : fCorrLimit)
        l = limit;
    // With four black deviations the limits now read 64, 64, 64, 30, 30, 64. The two overrides
    // below replace all six, and "CorrectionLimit" comes last, so it wins even over fAllowAll.
    fCorrLimit[3] = fCorrLimit[4] = 30;
    if (fAllowAll)
        for (int32_t& l : fCorrLimit)
            l = 1024;
    if (seams::KeySet("CorrectionLimit")) {
        const int32_t forced = seams::KeyInt("CorrectionLimit", 0);
        for (int32_t& l : fCorrLimit)
            l = forced;
    }

    if (seams::KeySet("testChanOfs"))
        PaintChannelOffsetPattern();
}

// Settles the limit in stages, each replacing the one before: the sensor's table value, the key of
// that model, fSplitValueLimit, then fAllowAll. A result of -1 means that no stage supplied a
// limit.
int32_t CSplitCorrection::ValueLimit(int32_t k, int32_t ccdType, int32_t bSdCount, int32_t blackOffset) const
{
    const int32_t b = blackOffset;
    // With a black offset of 1024 and a gain of 2 this is 1536 for four deviations and 1024 +
    // 32768 = 33792 otherwise.
    const int32_t quadrantLimit = b + (bSdCount == 4 ? 512 : fSat100atIso);
    int32_t limit = -1;
    if (k == 1) {
        limit = seams::KeySet("ChanOfsValLim") ? seams::KeyInt("ChanOfsValLim", 0) : b + 512;
    } else if (k == 2) {
        switch (ccdType) {
        case 8:
        case 9:
        case 10:
        case 13:
            limit = b + 2048;
            break;
        case 11:
            limit = b + 700;
            break;
        case 12:
        case 14:
            limit = quadrantLimit;
            break;
        case 16:
            // An absolute value: unlike the limits of the other types, it does not move with the
            // black offset.
            limit = 2048;
            break;
        default:
            limit = -1;
        }
        // Applies to sensor types without a table value too, so the key can give them a limit in
        // place of -1.
        if (seams::KeySet("ValPolLim"))
            limit = seams::KeyInt("ValPolLim", 0);
    } else if (k >= 3 && k <= 5) {
        switch (ccdType) {
        case 8:
        case 9:
        case 10:
            limit = b + 512;
            break;
        case 11:
            limit = b + 700;
            break;
        case 12:
        case 14:
            limit = quadrantLimit;
            break;
        case 13:
            limit = b + 2048;
            break;
        case 16:
            limit = 2048;
            break;
        default:
            limit = -1;
        }
        if (seams::KeySet("YChanValLim"))
            limit = seams::KeyInt("YChanValLim", 0);
    }
    if (fSplitValueLimit > -32000)
        limit = fSplitValueLimit;
    if (fAllowAll)
        limit = 32000;
    return limit;
}

void CSplitCorrection::PaintChannelOffsetPattern()
{
    if (fSplitImage == nullptr || fSplitImage->fBuffer.pV == nullptr)
        return;
    const int32_t w = fSplitImage->fWidth;
    // The clamp keeps both column loops inside the row when the seam lies outside the image; one
    // of them then does nothing.
    const int32_t x0 = std::clamp(fSplitImage->fSplitX, 0, w);
    // Left and right values of the even and the odd row of each pair: the halves differ by
    // a known offset in every Bayer channel.
    static constexpr uint16_t kPattern[2][2][2] = {{{200, 260}, {250, 220}}, {{205, 295}, {280, 230}}};
    for (int32_t y = 0; y < fSplitImage->fHeight; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(fSplitImage->GetRow(y));
        // On even rows the step from left to right is 250 - 200 = 50 for the first column of a
        // pair and 220 - 260 = -40 for the second; on odd rows it is 75 and -65.
        const auto& values = kPattern[y & 1];
        for (int32_t x = 0; x < x0; ++x)
            row[x] = values[0][x & 1];
        for (int32_t x = x0; x < w; ++x)
            row[x] = values[1][(x - x0) & 1];
    }
    fTestPatternPainted = true;
    DebugLog("Warning! CSplitCorrection::Init() testChanOfs: the raw buffer holds the test pattern");
}

