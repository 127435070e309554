// The recoverer's parameters, levels and highlight compression curve, the sensors'
// truncation levels and the burn-out maps of Bayer buffers.
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace {

// Reports false while no debug manager exists, so the key reads and switches in this code then
// fall back to their built-in defaults.
bool KeySet(const char* name)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(name);
}

// Leaves the member untouched when the key is unset, so a member must already hold its default
// before the call. Being a non-template, this overload is the one chosen for double members; other
// types go to the template below.
void ReadKey(const char* name, double& member)
{
    if (KeySet(name))
        member = gDebugManager->GetDouble(name, 0);
}

/// Integer members take the key's value truncated toward zero.
template <class T>
void ReadKey(const char* name, T& member)
{
    if (KeySet(name)) {
        const double value = gDebugManager->GetDouble(name, 0);
        // NaN and infinity keep the old value. The clamp comes before the cast because converting
        // a double outside the range of the integer type is undefined behaviour.
        if (std::isfinite(value))
            member = T(std::clamp(value, -2147483648.0, 2147483647.0));
    }
}

// Replaces zero, negative, infinite and NaN gains with 1. The constructor and SetupLevels divide
// by gains and by products of them, so they rely on getting finite values above zero from here.
double PositiveGain(double gain, const char* what)
{
    if (std::isfinite(gain) && gain > 0)
        return gain;
    DebugLog("CHighlightRecoverer::CHighlightRecoverer() %s=%g is not a positive gain, 1 used", what, gain);
    return 1;
}

// Indexed directly by sensor type. Entry 0 is a filler that GetTruncLevel does not read, since it
// accepts types 1 to 18; type 4, for example, gives 64100.
constexpr int kSensorLevels[19] = {65535, 65535, 65535, 65535, 64100, 65535, 65535, 65535, 65535, 62147,
                                   65535, 61442, 61550, 60650, 64910, 65535, 65535, 0xfffe, 65535};

}  // namespace

void sFileCloser::operator()(std::FILE* f) const
{
    // fclose must not be given a null pointer, so an empty handle is skipped.
    if (f != nullptr)
        std::fclose(f);
}

// Fills the three channel levels from the most general source to the most specific: sensor table,
// then the key for all channels, then the key per channel. Type 9 starts at 62147 everywhere; with
// Botrunc=60000 and Botrunc1=61000 the result is 60000, 61000, 60000. An unknown type starts at
// 65535 and returns false, even if keys replaced its levels. Key values are not limited to 16 bits
// here; GenerateBoMap clamps them.
bool GetTruncLevel(int sensorType, int levels[3])
{
    const bool known = sensorType >= 1 && sensorType <= 18;
    const int level = known ? kSensorLevels[sensorType] : 65535;
    levels[0] = levels[1] = levels[2] = level;
    int all = level;
    ReadKey("Botrunc", all);
    levels[0] = levels[1] = levels[2] = all;
    ReadKey("Botrunc0", levels[0]);
    ReadKey("Botrunc1", levels[1]);
    ReadKey("Botrunc2", levels[2]);
    if (KeySet("LogBo"))
        DebugLog("GetTruncLevel() ccdType=%d, truncLevel= %d %d %d", sensorType, levels[0], levels[1], levels[2]);
    return known;
}

// Returns a one-channel map holding 255 where a Bayer pixel reaches the level of its colour and 0
// elsewhere, or null for a missing buffer or bad size. It also changes the caller's buffer in
// place when subtract is nonzero. The rectangle supplies just the height: rows are read from the
// start of the buffer and are lineWidth pixels wide. A rectangle with bottom above top counts as
// height 0.
std::unique_ptr<CGenImage> GenerateBoMap(uint16_t* buffer, CXRect rect, int lineWidth, const int levels[3],
                                         int subtract, int dumpLevel)
{
    const int height = std::max(0, rect.bottom - rect.top);
    if (buffer == nullptr || lineWidth < 1 || lineWidth > CGenImage::kMaxSide || height > CGenImage::kMaxSide) {
        DebugLog("GenerateBoMap() no buffer or bad size: line %d, height %d", lineWidth, height);
        return nullptr;
    }
    int level[3];
    for (int c = 0; c < 3; ++c) {
        // Pixels are 16-bit, so a level above 65535 could never be reached. After clamping, 65535
        // marks full-scale pixels and 0 marks every pixel.
        level[c] = std::clamp(levels[c], 0, 65535);
        if (level[c] != levels[c])
            DebugLog("GenerateBoMap() level %d of channel %d clamped to %d", levels[c], c, level[c]);
    }
    // The input is dumped before the main loop, because the subtraction there overwrites the
    // buffer.
    if (dumpLevel != 0 && height > 0) {
        CMosaicImage input(lineWidth, height, 1, 1, CGenImage::kWrap, buffer, lineWidth * 2, 0);
        input.DumpRaw("inputBo");
        if (dumpLevel > 9)
            CMosaicImage::DumpRawChannels(lineWidth, height, buffer, "inputHr");
    }
    // The map starts zeroed, so the loop writes just the burnt-out pixels.
    auto map = std::make_unique<CGenImage>(lineWidth, height, 1, 0, CGenImage::kZeroed, nullptr);
    const bool logBo = KeySet("LogBo");
    std::unique_ptr<CStatHist<int>> hist[4];
    if (logBo) {
        for (auto& h : hist)
            h = std::make_unique<CStatHist<int>>("GenerateBoMap", 0, 65535, 65536);
    }
    // Maps the four sites of a 2x2 Bayer cell to channels: even rows alternate 0 and 1, odd rows 1
    // and 2. The pixel at x=3, y=5 has site 2*1+1=3 and is compared with the level of channel 2.
    // Histograms and counts stay per site, which keeps the two green sites apart.
    static constexpr int kColour[4] = {0, 1, 1, 2};
    int boCount[4] = {0, 0, 0, 0};
    for (int y = 0; y < height; ++y) {
        // The offset is computed in 64 bits so that row times width cannot overflow an int on
        // large images.
        uint16_t* row = buffer + int64_t(y) * lineWidth;
        uint8_t* mapRow = map->GetRow(y);
        for (int x = 0; x < lineWidth; ++x) {
            const int site = 2 * (y & 1) + (x & 1);
            // The original value is kept in v, so the histogram and the level test see the pixel
            // before subtraction. Levels are therefore given in unsubtracted units.
            const int v = row[x];
            if (logBo)
                hist[site]->CollectStat(v);
            if (v >= level[kColour[site]]) {
                mapRow[x] = 255;
                ++boCount[site];
            }
            if (subtract != 0)
                row[x] = uint16_t(v > subtract ? std::min(65535, v - subtract) : 0);
        }
    }
    if (logBo) {
        double maxima[4];
        for (int s = 0; s < 4; ++s) {
            sStatValues values;
            hist[s]->ComputeStat(values, false);
            maxima[s] = values.maximum;
        }
        DebugLog("GenerateBoMap() max=%g %g %g %g boCount=%d %d %d %d", maxima[0], maxima[1], maxima[2], maxima[3],
                 boCount[0], boCount[1], boCount[2], boCount[3]);
    }
    if (dumpLevel != 0 && height > 0)
        map->DumpRaw("boMapBayer");
    return map;
}

// Works in dependency order: sanitised gains and levels first, then debug keys overriding
// defaults, then values derived from both, and SetupLevels at the end. A new key must be read
// before the values computed from it, such as a reciprocal or a limit.
CHighlightRecoverer::CHighlightRecoverer(const double gains[3], int amountPercent, int truncLevel, bool noCurveGain,
                                         bool applyGains, double isoGain, double sensitivityGain, double gainFactor,
                                         bool preview, int boMargin, bool runBayer, bool erodeRecover)
{
    // 1. Gains of the capture and the recovery amount.
    fIsoGain = PositiveGain(isoGain, "isoGain");
    fSensitivityGain = PositiveGain(sensitivityGain, "sensitivityGain");
    fGainFactor = PositiveGain(gainFactor, "gainFactor");
    static const char* const kGainNames[3] = {"red gain", "green gain", "blue gain"};
    double g[3];
    for (int c = 0; c < 3; ++c)
        g[c] = PositiveGain(gains[c], kGainNames[c]);
    const double largest = std::max({g[0], g[1], g[2]});
    const double smallest = std::min({g[0], g[1], g[2]});
    // Spread between the strongest and weakest channel. A smallest gain within 0.1% above 1 counts
    // as already normalised and the largest is used directly: 2, 1, 1.5 gives 2, and 1.8, 0.9, 1.2
    // also gives 1.8/0.9=2.
    fMaxgain = (smallest <= 0 || (smallest >= 1 && smallest <= 1.001)) ? largest : largest / smallest;
    const int amount = std::clamp(amountPercent, 0, 100);
    if (amount != amountPercent)
        DebugLog("CHighlightRecoverer::CHighlightRecoverer() amount %d clamped to %d", amountPercent, amount);
    fAmount = amount / 100.0;

    // 2. Neutrality threshold and truncation level.
    ReadKey("HrNNRGBDiffThr", fNNRGBDiffThr);
    // A negative level selects the default 0xfffe, one below full scale.
    fTruncLevel = truncLevel < 0 ? 0xfffe : std::min(truncLevel, 65535);
    if (truncLevel > 65535)
        DebugLog("CHighlightRecoverer::CHighlightRecoverer() truncLevel %d clamped to 65535", truncLevel);

    // 3. Channel order of the gains.
    fMinGainIndex = 0;
    for (int c = 1; c < 3; ++c) {
        if (g[c] < g[fMinGainIndex])
            fMinGainIndex = c;
    }
    fMaxGainIndex = g[1] > g[0] ? 1 : 0;
    if (g[2] > g[fMaxGainIndex])
        fMaxGainIndex = 2;
    if ((g[0] > g[1] && g[1] > g[2]) || (g[0] <= g[1] && g[1] < g[2]))
        fMidGainIndex = 1;
    else if (g[0] > g[1])
        fMidGainIndex = g[0] > g[2] ? 2 : 0;
    else
        fMidGainIndex = g[2] > g[0] ? 2 : 0;

    // 4. Column margins.
    ReadKey("GreenPreviewMargin", fGreenPreviewMargin);
    ReadKey("RedSdBoColumn", fBoColumnMargin[0]);
    ReadKey("GreenBoColumn", fBoColumnMargin[1]);
    ReadKey("BlueBoColumn", fBoColumnMargin[2]);

    // 5. Preview scale and the burn-out colour switches.
    fPreview = preview;
    fDetectIndividualBoPix = KeySet("DetectIndividualBoPix");
    fMaxMaxBoColour = !KeySet("NomaxmaxBoColour");
    // Defaults to on when the curve is in use and the data is not Bayer. Otherwise, or when
    // noUseBoLum is set, UseBoLum decides.
    if (!noCurveGain && !runBayer && !KeySet("noUseBoLum"))
        fUseBoLum = true;
    else
        fUseBoLum = KeySet("UseBoLum");

    // 6. The caller's choices.
    fNoCurveGain = noCurveGain;
    fApplyGains = applyGains;
    fBoMargin = boMargin;
    fRunBayer = runBayer;
    fErodeRecover = erodeRecover;

    // 7. Diagnostics.
    ReadKey("DumpHr", fDumpHr);
    ReadKey("LogHr", fLogHr);
    ReadKey("TimeHr", fTimeHr);

    // 8. Gains.
    std::copy(g, g + 3, fRGBuGain);
    if (fLogHr > 0)
        DebugLog("CHighlightRecoverer RGBuGain=%g %g %g", g[0], g[1], g[2]);
    fNNRGBDiffThr16 = fNNRGBDiffThr * 65535;

    // 9. Normalised gains, burn-out margins, the bypass and the sensor gain.
    for (int c = 0; c < 3; ++c)
        fNormGain[c] = largest > 1 ? g[c] / largest : g[c];
    // A positive caller margin applies to all three channels. Otherwise the margins follow the
    // truncation level: at 65535 green gets 1394, and whichever of red and blue has the smaller
    // gain gets 1023 while the other gets 0. On equal gains red gets it. The keys below override
    // either result.
    if (boMargin > 0) {
        std::fill(fBoExtraMargin, fBoExtraMargin + 3, boMargin);
    } else {
        fBoExtraMargin[1] = fTruncLevel / 47;
        const bool blueSmaller = g[2] < g[0];
        fBoExtraMargin[0] = blueSmaller ? 0 : fTruncLevel / 64;
        fBoExtraMargin[2] = blueSmaller ? fTruncLevel / 64 : 0;
    }
    ReadKey("BoExtraMargin0", fBoExtraMargin[0]);
    ReadKey("BoExtraMargin1", fBoExtraMargin[1]);
    ReadKey("BoExtraMargin2", fBoExtraMargin[2]);
    fFastByPass = !KeySet("HrNoFastByPass");
    fSensorGain = fIsoGain * fSensitivityGain;

    // 10. Border colours, tuning parameters, iteration limit.
    fUseRedBorderColor = KeySet("HrUseRedBorderColor");
    fUseBlueBorderColor = KeySet("HrUseBlueBorderColor");
    fBlueFromRedBorderColor = KeySet("HrBlueFromRedBorderColor");
    fRedBlueBorderRatios = !KeySet("HrNoRedBlueBorderRatios");
    fUseBlueBorderColor2 = KeySet("HrUseBlueBorderColor");
    fNoNeutDiffBorderColor = KeySet("HrNoNeutDiffBorderColor");
    fBayerUseMinColor = KeySet("HrBayerUseMinColor");
    fUseBoNeighbours = !KeySet("HrNoUseBoNeighbours");
    fBorderPrefDir = KeySet("HrBorderPrefDir");
    fAllow2Bo = !KeySet("HRNoAllow2Bo");

    ReadKey("HrMaxMeanDiffRatio", fMaxMeanDiffRatio);
    ReadKey("HrMaxColorVcRatio", fMaxColorVcRatio);
    ReadKey("HrMaxDiagRatio", fMaxDiagRatio);
    ReadKey("HrMinDiagDiff", fMinDiagDiff);
    ReadKey("HrMaxDiagDiff", fMaxDiagDiff);
    ReadKey("HrMinDiagRatio", fMinDiagRatio);
    ReadKey("HrMaxColorDiff", fMaxColorDiff);
    ReadKey("HrDiff2WeightFactor", fDiff2WeightFactor);
    ReadKey("HrMaxGreenRatio", fMaxGreenRatio);
    // Derived after its key is read, so the lower bound stays the reciprocal of the upper one. The
    // edge and fringe limits follow the same pattern.
    fMinGreenRatio = 1 / fMaxGreenRatio;
    ReadKey("HrMaxEdgeRatio", fMaxEdgeRatio);
    fMinEdgeRatio = 1 / fMaxEdgeRatio;
    ReadKey("HrErodeEdgeThrFact11", fErodeEdgeThrFact11);
    ReadKey("HrErodeEdgeThrFact22", fErodeEdgeThrFact22);
    ReadKey("HrErodeMinMeanFact", fErodeMinMeanFact);
    ReadKey("HrMaxMeanRBGrad", fMaxMeanRBGrad);
    ReadKey("HrMaxGradRatio", fMaxGradRatio);
    ReadKey("HrMinGradRatio", fMinGradRatio);
    ReadKey("HrMaxGradGDirRB", fMaxGradGDirRB);
    ReadKey("HrMaxMeanGradGDirRB", fMaxMeanGradGDirRB);
    ReadKey("HrMaxMeanGrad", fMaxMeanGrad);
    ReadKey("HrMaxGrad", fMaxGrad);
    ReadKey("HrMaxErodeColorGrad", fMaxErodeColorGrad);
    ReadKey("HrMaxErodeColorGradRB", fMaxErodeColorGradRB);
    ReadKey("HrMaxDifGrad", fMaxDifGrad);
    ReadKey("HrMaxDifGrad2", fMaxDifGrad2);
    ReadKey("HrMinDifGrad", fMinDifGrad);
    ReadKey("HrMaxMeanDifGradBo", fMaxMeanDifGradBo);
    ReadKey("HrMaxCenterDifGradBo", fMaxCenterDifGradBo);
    ReadKey("HrGradBoCenterMin", fGradBoCenterMin);
    ReadKey("HrColorRatioMinSumOk", fColorRatioMinSumOk);
    ReadKey("HrErodeRelMaxMinDiffThr", fErodeRelMaxMinDiffThr);
    ReadKey("HrErodeRelMaxMinDiffThrGr", fErodeRelMaxMinDiffThrGr);
    ReadKey("HrErodeSumSDFact", fErodeSumSDFact);
    static const char* const kLumRatioKeys[4] = {"HrErodeMaxLumRatio0", "HrErodeMaxLumRatio1",
                                                 "HrErodeMaxLumRatio2", "HrErodeMaxLumRatio3"};
    static const char* const kAcceptKeys[4] = {"HrErodeAcceptThr0", "HrErodeAcceptThr1", "HrErodeAcceptThr2",
                                               "HrErodeAcceptThr3"};
    for (int i = 0; i < 4; ++i)
        ReadKey(kLumRatioKeys[i], fErodeMaxLumRatio[i]);
    for (int i = 0; i < 4; ++i) {
        // The thresholds are stored bit-inverted while the keys hold plain values. A key of 20 is
        // stored as 235. Inverting before and after the read leaves the default intact when the
        // key is unset; the cast keeps just the low eight bits of larger values.
        int threshold = uint8_t(~fErodeAcceptThr[i]);
        ReadKey(kAcceptKeys[i], threshold);
        fErodeAcceptThr[i] = uint8_t(~threshold);
    }
    ReadKey("HrErodeMinLumRatio", fErodeMinLumRatio);
    ReadKey("HrColorRatioDirLimit", fColorRatioDirLimit);
    fColorRatioDirLimitHi = 1 - fColorRatioDirLimit;
    ReadKey("HrErodeSanityLow", fErodeSanityLowFact);
    ReadKey("HrMaxRBvarCoeff", fMaxRBvarCoeff);
    ReadKey("HrFringeRBThrLo", fFringeRBThrLo);
    fFringeRBThrHi = 1 / fFringeRBThrLo;
    fAllowAllP2 = KeySet("HrAllowAllP2");
    fNoBoBlend = KeySet("HrNoBoBlend");
    fAllowKillCloseMap = KeySet("HrAllowKillCloseMap");
    fUse4Connectivity = !KeySet("HrUse8Connectivity");
    fUseVarConnectivity = KeySet("HrUseVarConnectivity");
    // The iteration limit grows with the recovery amount, 1500 at 50%, unless the key replaces it.
    fErodeMaxIter = int(fAmount * 3000);
    ReadKey("HRErodemaxIter", fErodeMaxIter);
    fAllBoLim[0] = fAllow2Bo ? 1 : -1;
    fAllBoLim[1] = fAllow2Bo ? 3 : 0;
    fAllBoLim[2] = 7;
    fAllBoLim[3] = 5;
    ReadKey("HrAllBoLim0", fAllBoLim[0]);
    ReadKey("HrAllBoLim1", fAllBoLim[1]);
    ReadKey("HrAllBoLim2", fAllBoLim[2]);
    ReadKey("HrAllBoLim3", fAllBoLim[3]);

    // 11. The erode recovery's margin.
    if (fErodeRecover)
        ReadKey("HRErodemargin", fErodeMargin);
    // The clamp runs whether or not the key was read, and bounds what GetTotalMargin adds for
    // Bayer runs.
    fErodeMargin = std::clamp(fErodeMargin, 0, 4096);

    // The blend widths are read here once; SetupLevels runs per exposure change.
    fBlendDiff[0] = fTruncLevel / 64;
    fBlendDiff[1] = fTruncLevel / 21;
    fBlendDiff[2] = fTruncLevel / 21;
    ReadKey("RedBoBlendDiff", fBlendDiff[0]);
    ReadKey("GreenBoBlendDiff", fBlendDiff[1]);
    ReadKey("BlueBoBlendDiff", fBlendDiff[2]);

    // 12.
    SetupLevels(1.0);
}

// Takes over the state by assignment, then resets the image size and margins. A Bayer copy
// therefore reports a total margin of 2 until its margins are set again, whatever erode margin the
// source had.
CHighlightRecoverer::CHighlightRecoverer(const CHighlightRecoverer& other)
{
    *this = other;
    fMosaicWidth = fMosaicHeight = 0;
    fErodeMargin = 0;
    fRunMargin = 2;
    fTotalMargin = 0;
}

CHighlightRecoverer::~CHighlightRecoverer() = default;

// Recomputes the levels and the curve for a linear exposure scale, without reading debug keys. It
// can be called repeatedly, since it starts from stored parameters and not from its own earlier
// results. The scale must be positive, because ComputeCurve divides by it.
void CHighlightRecoverer::SetupLevels(double scale)
{
    if (fMaxgain <= 0)
        DebugLog("Warning! CHighlightRecoverer::CHighlightRecoverer() fMaxgain=%g", fMaxgain);
    fMinNormGain = std::min({fNormGain[0], fNormGain[1], fNormGain[2]});
    for (int c = 0; c < 3; ++c)
        fRelGain[c] = fNormGain[c] / fMinNormGain;
    fMeanRelGain = (fRelGain[0] + fRelGain[1] + fRelGain[2]) / 3;
    const double s = scale * fGainFactor;
    // Exposure in stops, so a scale of 2 gives 1.
    fLocalExposure = scale > 0 ? std::log2(scale) : 0;
    fTotalGain = fSensorGain * fMaxgain * s;
    fCurveGain = fUseBoLum ? fTotalGain * fMeanRelGain : fTotalGain;
    fRatioRG = fNormGain[0] / fNormGain[1];
    fRatioRB = fNormGain[0] / fNormGain[2];
    fRatioBG = fNormGain[2] / fNormGain[1];
    // At this truncation level the column and extra margins are not subtracted; the limits stay at
    // the level itself.
    if (fTruncLevel == 0x7fff) {
        if (fLogHr > 0)
            DebugLog("CHighlightRecoverer: TruncLevel=%d", fTruncLevel);
        std::fill(fBoColumnLevel, fBoColumnLevel + 3, 0x7fff);
        std::fill(fBoAbs, fBoAbs + 3, 0x7fff);
    } else {
        for (int c = 0; c < 3; ++c) {
            fBoColumnLevel[c] = fTruncLevel - fBoColumnMargin[c];
            fBoAbs[c] = fTruncLevel - fBoExtraMargin[c];
        }
    }
    if (fLogHr >= 3)
        DebugLog("BoAbs= %d %d %d", fBoAbs[0], fBoAbs[1], fBoAbs[2]);
    fBoLevel = fTruncLevel - fBoMargin;
    fBoLevelD = fBoLevel;
    for (int c = 0; c < 3; ++c) {
        const double n = fNormGain[c];
        // Moves the limits into the scale of gain-normalised pixels. The blend ramp ends at the
        // burn-out limit: with limit 64141, blend width 3120 and gain 0.5 it starts at 30510.5, is
        // 1560 wide and ends at 32070.5, which truncates to the scaled level 32070.
        fBlendStart[c] = (fBoAbs[c] - fBlendDiff[c]) * n;
        fBlendWidth[c] = fBlendDiff[c] * n;
        fBoLevelScaled[c] = int(fBoAbs[c] * n);
        fFullScaleScaled[c] = int(n * 65535);
    }
    // Lowers the green level for previews while blending is allowed. It has to come before the
    // next loop, which derives the green erode thresholds from this level; the blend ramp above
    // keeps the unlowered limit.
    if (fPreview && !fNoBoBlend)
        fBoLevelScaled[1] -= fGreenPreviewMargin;
    for (int c = 0; c < 3; ++c) {
        fFullScaleC[c] = fPreview ? 65535 / fRelGain[c] : 65535;
        fBoLevelC[c] = fPreview ? fBoLevel / fRelGain[c] : fBoLevel;
        fErodeEdgeThr11[c] = int(fErodeEdgeThrFact11 * fBoLevelScaled[c]);
        fErodeEdgeThr22[c] = int(fErodeEdgeThrFact22 * fBoLevelScaled[c]);
        fErodeMinMean[c] = int(fErodeMinMeanFact * fBoLevelScaled[c]);
        fErodeSanityLow[c] = int(fErodeSanityLowFact * fBoLevelScaled[c]);
    }
    fErodeSumSD = int(fErodeSumSDFact * 65535);
    // Three channels at full scale, 3*65535.
    fFullScaleSum = 196605;
    fFullScaleSumLum = fUseBoLum ? 196605 / fMeanRelGain : 196605;
    fBoLevelSum = 3.0 * fBoLevel;
    fInvBoLevelSum = fBoLevelSum > 0 ? 1 / fBoLevelSum : 0;
    // Runs after the sums and gains above because the curve reads them for its slope and knee. It
    // gets the scale with the gain factor already included.
    ComputeCurve(fAmount, s);
    // The handle stays open across calls, so later exposure changes do not reopen the file. Append
    // mode keeps earlier log text.
    if (fLogHr >= 9 && fLogFile.value == nullptr) {
        const std::string path = CStreamFactory::GetDumpFilePath("HRLog.txt", 0);
        if (!path.empty())
            fLogFile.value.reset(std::fopen(path.c_str(), "a+"));
    }
}

// Fits y = c0 + c1*x + c2*x*x on inputs and outputs normalised to 1, through the knee (h, f) and
// the point (1, 1), with slope b at the top. Returns true when the curve bends downward or is
// straight. The gains and level sums from SetupLevels must be current.
bool CHighlightRecoverer::ComputeCurve(double amount, double scale)
{
    if (fNoCurveGain) {
        // Identity curve with its knee at 0, so output equals input.
        fCurveCoef[0] = 0;
        fCurveCoef[1] = 1;
        fCurveCoef[2] = 0;
        fKneeIn = fKneeOut = 0;
        return true;
    }
    const double d = fCurveGain;
    // Output height of the knee, held between 1/8 and 1/4 of full scale. Dividing it by the gain d
    // gives the input knee h, so a straight line from the origin with slope d meets the curve
    // there.
    const double f = std::clamp(fSensorGain * scale * 0.0625, 0.125, 0.25);
    const double g = fUseBoLum ? fMeanRelGain * fMaxgain : fMaxgain;
    // The curve's denominators vanish at a knee of 1: keep it just below.
    const double h = d > 0 ? std::min(f / d, 1 - 1e-6) : 1 - 1e-6;
    const double w = 0.25 * amount / scale;
    // The top slope b mixes a gain-limited slope with e according to the amount. When d does not
    // exceed g, e is twice the slope of the chord from the knee to (1, 1).
    const double e = d > g ? 1 : 2 * (1 - f) / (1 - h);
    const double b = (1 - w) * std::min(d, 1 / (2 * fSensorGain)) + w * e;
    // Solves the two point conditions and the slope condition. With d=g=2, sensor gain 1, scale 1
    // and amount 1: f=0.125, h=0.0625, w=0.25, e=1.867 and b=0.842, so c1=1.037, c2=-0.098 and
    // c0=0.061. At x=h this gives 0.125 again.
    const double c1 = (f - 1 + (1 - h * h) * b / 2) / (h - h * h / 2 - 0.5);
    const double c2 = (b - c1) / 2;
    fCurveCoef[0] = 1 - c1 - c2;
    fCurveCoef[1] = c1;
    fCurveCoef[2] = c2;
    // Saturates before the cast, since converting an out-of-range double to uint16_t is undefined.
    // The 0.49 added by the callers makes truncation act nearly like rounding: 24575.625 becomes
    // 24576.
    auto knee = [](double x) { return uint16_t(x > 65535 ? 65535 : x < 0 ? 0 : x); };
    fKneeIn = knee(h * fBoLevelSum + 0.49);
    fKneeOut = knee(fFullScaleSum * f + 0.49);
    return c2 <= 0;
}

// Computes the margin anew on each call, so it follows later changes to the run and erode margins.
// Data that is not Bayer needs none and gets 0.
int CHighlightRecoverer::GetTotalMargin()
{
    fTotalMargin = fRunBayer ? fRunMargin + fErodeMargin : 0;
    return fTotalMargin;
}
