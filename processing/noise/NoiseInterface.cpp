/*
 * Turns a capture's sensor type, gains, times and black SD into a set of noise passes that are
 * built and ready to run. The constructor first replaces unusable numbers, then derives the
 * decisions in order of dependency, and last hands over to SetupPasses, which builds either one
 * grey pass or the Bayer and hot-pixel passes. Bayer work goes to a GPU maker when one is
 * registered and its pass is available, otherwise to one or two CPU passes. Debug keys can
 * override many of the rules, and their order of precedence differs from rule to rule. The GPU
 * makers are process-wide and guarded by a mutex; the other state belongs to the object.
 */
#include "processing/noise/NoiseInterface.h"

#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/hotpixels/HotPixelMetal.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "processing/noise/GrayNoiseReduction.h"
#include "processing/noise/NoiseInterfacePrivate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

using namespace noise;

namespace {

std::mutex gMakersMutex;  // guards gMakers
sNoiseGpuMakers gMakers;
// Atomic, so that the message can be claimed without taking gMakersMutex.
std::atomic<bool> gNoMakerLogged{false};

}  // namespace

// The exchange returns the old flag, so of several threads arriving together just one logs. The
// flag is shared by the kinds of pass: after a message about the Bayer pass, a missing grey maker
// stays silent until SetNoiseGpuMakers clears the flag.
void noise::LogNoGpuMakerOnce(const char* what)
{
    if (!gNoMakerLogged.exchange(true))
        DebugTrace("CNoiseInterface::SetupPasses() no GPU %s pass can be made here; the CPU passes run", what);
}

// Replaces the makers as one set. Passes that were already built are not touched; the new makers
// count from the next SetupPasses on. Clearing the flag lets a set that still lacks a maker be
// reported again.
void SetNoiseGpuMakers(sNoiseGpuMakers makers)
{
    std::lock_guard<std::mutex> lock(gMakersMutex);
    gMakers = std::move(makers);
    gNoMakerLogged = false;
}

// Hands out a copy, so the caller runs a maker after the lock is released. A slow maker then
// blocks nobody, and one that registers makers itself cannot deadlock.
sNoiseGpuMakers GetNoiseGpuMakers()
{
    std::lock_guard<std::mutex> lock(gMakersMutex);
    return gMakers;
}

// The order of the steps matters. The corrected black SD needs the gains, bit 33 and the reliable
// time; the pass rules need the corrected SD; GetOmitBayerPass also reads fLogLevel, fLowRes and
// fBayer from the object; and SetupPasses reads nearly all of it.
CNoiseInterface::CNoiseInterface(int32_t sensorType, int32_t noiseFilterBias, int32_t blackLevel, bool oneDim,
                                 bool nonLinearGain, double isoGain, double analogGain, double sensitivityGain,
                                 double exposureMs, double integrationMs, double sensorTemperature, double extraGain,
                                 double blackSd, uint64_t rawCorrectionBits, int32_t backType,
                                 int32_t highlightRecovery, int32_t* maxValueOut, int32_t modeFlags,
                                 int32_t gpuHotPixOption, CTaskQueues* progress, bool simdAvailable)
    : fMaxValueOut(maxValueOut), fProgress(progress)
{
    // 1. Gains and times; values that are not numbers get the neutral ones, so that no rule
    // below compares against NaN.
    fLogLevel = LogLevel();
    if (!std::isfinite(blackSd) || blackSd < 0) {
        DebugTrace("Warning! CNoiseInterface: black SD %g is not usable, 0 is taken", blackSd);
        blackSd = 0;
    }
    // This test only reports. The replacement happens below, where SaneGain treats each gain on
    // its own, so one bad gain does not discard the others.
    if (!(std::isfinite(isoGain) && isoGain > 0) || !(std::isfinite(analogGain) && analogGain > 0) ||
        !(std::isfinite(sensitivityGain) && sensitivityGain > 0))
        DebugTrace("Warning! CNoiseInterface: gains iso=%g analog=%g sensitivity=%g not usable, 1 is taken for those",
                   isoGain, analogGain, sensitivityGain);
    fBlackSd = blackSd;
    fBlackLevel = blackLevel;
    fNoiseFilterBias = noiseFilterBias;
    fIsoGain = SaneGain(isoGain);
    fAnalogGain = SaneGain(analogGain);
    fIsoSensitivityGain = fIsoGain * SaneGain(sensitivityGain);
    // An extra gain of 0.01 or less counts as absent. With ISO gain 2, sensitivity gain 1.5 and
    // extra gain 2 the digital gain is 6, and an analog gain of 4 makes the total 24; with extra
    // gain 0 the digital gain stays 3.
    fDigitalGain = std::isfinite(extraGain) && extraGain > 0.01 ? fIsoSensitivityGain * extraGain
                                                                 : fIsoSensitivityGain;
    fTotalGain = fDigitalGain * fAnalogGain;
    fExposureTime = Finite(exposureMs, 0);
    // 2.-4.
    fStoredIntegrationTime = Finite(integrationMs, 0);
    // Two times are kept. The stored one, which may be 0, goes to the old min-max, three-pass and
    // additional hot-pixel rules; this one, with a fallback for implausible values, goes to the
    // other rules and to the passes.
    fIntegrationTime = GetReliableIntegrationTime(integrationMs, fExposureTime);
    // -274 °C lies below absolute zero, so it cannot be confused with a measured temperature.
    fSensorTemperature = Finite(sensorTemperature, -274);
    fRawBit33 = (rawCorrectionBits >> 33) & 1;
    fCorrectedBlackSd = GetCorrectedBlackStandardDeviation(sensorType, fRawBit33, fBlackSd, fIntegrationTime,
                                                           fDigitalGain, fAnalogGain);
    fLongIntegrationThreshold = GetLongIntegrationThreshold(sensorType, fRawBit33);
    // 5.
    fUseSimd = (simdAvailable && !Key("nosimd")) || Key("NrForceSimd");
    fOldMinMaxNr = UseOldMinMaxNr(noiseFilterBias, sensorType, fStoredIntegrationTime, fDigitalGain,
                                  fCorrectedBlackSd, fAnalogGain);
    fSkipHotPixNr = GetSkipHotPixNr(noiseFilterBias, sensorType, fIntegrationTime, fDigitalGain, fAnalogGain,
                                    fCorrectedBlackSd);
    fSpotDetect = Key("SpotDetect");
    fThreeHotPixPasses = Use3PassHotPixNr(noiseFilterBias, sensorType, fStoredIntegrationTime, fDigitalGain,
                                          fCorrectedBlackSd);
    fUseSqrt = UseSqrtNr(sensorType);
    fSkip1stBayerPass = GetSkip1stBayerPass(noiseFilterBias, sensorType, fCorrectedBlackSd);
    fAdditionalBayerPass = UseAdditionalBayerPass(noiseFilterBias, sensorType);
    fTimeLevel = Level("TimeNr");
    // NrNo1dim has the last word, over both the argument and Nr1dim.
    fOneDim = (oneDim || Key("Nr1dim")) && !Key("NrNo1dim");
    // 6.
    fSensorType = sensorType;
    fGpuHotPixOption = gpuHotPixOption;
    fHighlightRecovery = highlightRecovery;
    fBackType = backType;
    // 7.
    fLowRes = (modeFlags & kModeLowRes) != 0 && !Key("NrIgnoreIsLowRes");
    fGray = (modeFlags & kModeGray) != 0 && !Key("NrIgnoreUseGray");
    fBayer = (modeFlags & kModeBayer) != 0 && !Key("NrIgnoreUseBayer");
    // Only a flag here; the build methods use it to cap kernels at 16 for Bayer passes and at 8
    // for the CPU grey pass.
    fReducedLowResKernel = fLowRes && !Key("NrUseFullKernelLowRes");
    // 8.
    fOmitBayerPass = GetOmitBayerPass(noiseFilterBias, sensorType, nonLinearGain, fIntegrationTime, fDigitalGain,
                                      fAnalogGain, fCorrectedBlackSd);
    fAdditionalHotPixPass = UseAdditionalHotPixPass(noiseFilterBias, sensorType, fStoredIntegrationTime,
                                                    fDigitalGain, fAnalogGain, fCorrectedBlackSd);
    // 9.
    fGpuMode = Key("NoGPUNr") ? Level("GPUNr") : 1;
    // Comes last because the build methods take their parameters from the members set above.
    SetupPasses(maxValueOut, progress);
}

CNoiseInterface::~CNoiseInterface()
{
    // The second pass may hold the first pass's log; it lets go of it first.
    if (fSecondPass != nullptr && fFirstPass != nullptr && fSecondPass->fLogFile == fFirstPass->fLogFile)
        fSecondPass->fLogFile.reset();
}

// Null for an index outside 0 to 2 as well as for a slot without a pass. The pass stays owned by
// this object.
CHotPixelNr* CNoiseInterface::GetHotPixPass(int32_t index) const
{
    return index >= 0 && index < 3 ? fHotPixPass[index].get() : nullptr;
}

// Accepts 1 to 10,000,000 ms as they are and otherwise derives a time from the exposure e. With t
// = 0, an exposure of 500 ms gives 625 and an exposure of 0 gives 1000. When t is too long, an
// exposure above 1,000,000 ms is distrusted too and also gives 1000.
double CNoiseInterface::GetReliableIntegrationTime(double t, double e)
{
    // A time that is not a number is as unreliable as one out of range.
    const bool eUnknown = !std::isfinite(e);
    if (eUnknown)
        e = 0;
    double fallback = t;
    // The finite test has to come first: NaN fails both comparisons and would otherwise reach the
    // last branch and be returned.
    if (!std::isfinite(t) || t < 1)
        fallback = e < 0.01 ? 1000 : 125 + e;
    else if (t > 10000000)
        fallback = e > 1000000 || e < 0.01 ? 1000 : 125 + e;
    else
        return t;
    if (Key("LogNr"))
        DebugTrace("CNoiseInterface: exposureTime=%gMs IntegrationTime unreliable(=%gMs) using fallback value=%gMs",
                   e, t, fallback);
    return fallback;
}

// Bit 33 only matters for types 12, 14 and 16, where it raises the limit from 130 to 499 ms.
double CNoiseInterface::GetLongIntegrationThreshold(int32_t type, bool bit33)
{
    if (IsType12_14_16(type))
        return bit33 ? 499 : 130;
    return 3999;
}

// The comparison is strict: for a type with the 3999 ms limit, 3999 is not yet long and 4000 is.
bool CNoiseInterface::IsLongIntegration(int32_t type, bool bit33, double integrationMs)
{
    return integrationMs > GetLongIntegrationThreshold(type, bit33);
}

// Lifts a low SD to a floor lo and replaces a very high one by an estimate from the time. Below lo
// the result is lo; from there up to 1000 B is returned unchanged, except for types 12, 14 and 16,
// which have a logarithmic rule of their own. Sensors in square-root mode, or the key
// NrnoblackLowOk, switch the floor off.
double CNoiseInterface::GetCorrectedBlackStandardDeviation(int32_t type, bool bit33, double B, double t, double dg,
                                                           double ag)
{
    B = Finite(B, 0);
    t = Finite(t, 0);
    dg = SaneGain(dg);
    ag = SaneGain(ag);
    const double gf = Value("Nrgainfactor", 1.4);
    const bool sq = UseSqrtNr(type);
    const bool ignoreLow = sq || Key("NrnoblackLowOk");
    const int32_t L = std::max(Level("LogNr"), Level("LogBsd"));
    // A time offset that feeds the floor of types 15 and 17: 1024 ms gives 32 * 0.0625 = 2.
    const double o = std::sqrt(std::max(0.0, t)) * 0.0625;
    double lo = 18, hi = 2000;
    if (IsType12_14_16(type)) {
        lo = 10;
        hi = bit33 ? 499 : 130;
    } else if (type == 15 || type == 17) {
        // With the default factor 1.4, offset 2 and analog gain 4 this is (4 + 2) * 1.4 * 2 =
        // 16.8. Outside square-root mode it is raised further for analog gains above 15, for
        // example by 2.05 at gain 16.
        const double lo0 = (4 + o) * gf * std::sqrt(ag);
        if (sq && !Key("NrforceblackLowOk")) {
            lo = lo0;
        } else {
            double f = 1;
            if (ag > 31)
                f = dg > 2 ? 1.45 : 2.9;
            else if (ag > 15)
                f = 2.05;
            lo = lo0 * f;
            if (L > 3)
                DebugTrace("GetCorrectedBlackStandardDeviation() orgBSD=%g blackLowOk=%g blackLowOkOrg=%g "
                           "analogGain=%g sqAnalogGain=%g digitalGain=%g",
                           B, lo, lo0, ag, std::sqrt(ag), dg);
        }
        hi = 2000;
    } else if (type == 18 || type == 19) {
        if (L > 3)
            DebugTrace("GetCorrectedBlackStandardDeviation() %s orgBSD=%g", PartnerName(type), B);
        // A floor of -1 disables the lift for these types, since an SD of 0 or more never lies
        // below it.
        lo = hi = -1;
    }
    // The key overrides the floor of any type. Its fraction is dropped before the analog gain is
    // applied, so 12.7 at gain 2 gives 24.
    if (Key("blackLow"))
        lo = std::trunc(Value("blackLow", 0)) * ag;
    if (!ignoreLow && B < lo) {
        if (L > 3)
            DebugTrace("GetCorrectedBlackStandardDeviation() orgBSD=%g too low returning blackLowOk=%g "
                       "(integrationTimeMsOfs=%g cCDtype=%d)",
                       B, lo, o, type);
        return lo;
    }
    if (ignoreLow && L > 3)
        DebugTrace("GetCorrectedBlackStandardDeviation() ignoring blackLowOk=%g - orgBSD=%g integrationTimeMsOfs=%g "
                   "cCDtype=%d",
                   lo, B, o, type);
    if (B < 1000 && !IsType12_14_16(type))
        return B;
    // With the floor ignored the estimate starts at the measured SD, so the time term can only add
    // to it; otherwise it starts at the floor and may end far below B. For instance floor 18, hi
    // 2000, B 1500 and 4000 ms give sqrt(4000) + 18, about 81.
    const double v = ignoreLow ? B : lo;
    // The lower bound of 0.5 keeps the logarithm from going negative or being taken of 0. At 1000
    // ms and floor 10 the estimate is about 7.6 + 10 = 17.6, so an SD of 12 is raised to 17.6
    // while 40 stays 40.
    if (IsType12_14_16(type))
        return std::max(B, std::log(2 * std::max(t, 0.5)) + v);
    const double r = t > hi ? std::sqrt(2 * (t - hi)) + v : v;
    if (L > 3)
        DebugTrace("GetCorrectedBlackStandardDeviation() orgBSD=%g too high - returning "
                   "correctedBlackStandardDeviation=%g integrationTimeMsOfs=%g cCDtype=%d)",
                   B, r, o, type);
    return r;
}

bool CNoiseInterface::UseSqrtNr(int32_t type) { return (IsCmos(type) && !Key("NrNoSqrt")) || Key("NrUseSqrt"); }

// BayerNrP1 is asked first, so it keeps the first pass even in square-root mode, which otherwise
// skips it.
bool CNoiseInterface::GetSkip1stBayerPass(int32_t bias, int32_t type, double blackSd)
{
    if (Key("BayerNrP1"))
        return false;
    if (Key("NoBayerNrP1") || UseSqrtNr(type))
        return true;
    bool r = false;
    if (type == 15 || type == 17 || type == 18 || type == 19) {
        // Both conditions must hold: bias 0 with SD 7.9 skips the pass, while bias 1 or SD 8 keeps
        // it.
        r = bias < 1 && blackSd < 8;
        if ((type == 18 || type == 19) && LogLevel() > 3)
            DebugTrace("Skip1stBayerPass=%d %s", int(r), PartnerName(type));
    }
    return r || Key("NrUseSqrt");
}

// Bayer2p outranks noBayer2p. Types 17, 18 and 19 take the second pass whatever the bias; type 15
// gives it up from bias -8 downwards.
bool CNoiseInterface::UseAdditionalBayerPass(int32_t bias, int32_t type)
{
    if (Key("Bayer2p"))
        return true;
    if (Key("noBayer2p"))
        return false;
    bool r = false;
    if (type == 15) {
        r = bias > -8;
    } else if (type == 17 || type == 18 || type == 19) {
        r = true;
        if (type != 17 && LogLevel() > 3)
            DebugTrace("UseAdditionalBayerPass() %d %s", 1, PartnerName(type));
    }
    return r || Key("NrUseSqrt");
}

// True means that no Bayer pass is built. Reads fLowRes, fBayer and fLogLevel, so these must be
// set before the call. noNr, noBayerNr and a low-res run without the Bayer flag win over ForceNr,
// and ForceNr wins over the sensor rules.
bool CNoiseInterface::GetOmitBayerPass(int32_t bias, int32_t type, bool nonLinearGain, double t, double dg, double ag,
                                       double bsd) const
{
    bool r = false;
    if (Key("noNr") || Key("noBayerNr") || (fLowRes && !fBayer)) {
        r = true;
    } else if (Key("ForceNr")) {
        r = false;
    } else if (type == 6 || type == 11 || type == 12 || type == 13 || type == 14 || type == 16) {
        r = fLowRes && dg < 2 && t < 2000;
    } else if (type == 15 || type == 17) {
        // At full size the pass is dropped only if every condition holds, which leaves low gain,
        // low SD and exposures under a second. At low resolution time and analog gain trade off
        // against each other: at gain 8 the time must stay below 33000 / 8 = 4125 ms.
        if (!fLowRes)
            r = !(nonLinearGain || Key("usepre32LowBSDNR")) && bsd < 3.1 && dg < 2 && dg * ag < 3 && bias <= 0 &&
                t < 1000;
        else
            r = dg < 2 && ag < 16 && t * ag < 33000;
    } else if (type == 18 || type == 19) {
        r = fLowRes && dg < 2 && t * ag < 2000;
    } else {
        r = fLowRes && dg < 2 && t < 2000;
    }
    if (r && fLogLevel >= 2)
        DebugTrace("Omiting BayerPass: NFBias=%d intTime=%g digitalGain=%g analogGain=%g bsd=%g cCD=%d "
                   "nonLinearGain=%d",
                   bias, t, dg, ag, bsd, type, int(nonLinearGain));
    return r;
}

// Asks the same rule as if the Bayer flag were set, so that a low-res run is judged by sensor,
// gains and time and not by the missing flag. Because fBayer is changed during the call, nothing
// else may use the object meanwhile. fLowRes keeps its value, and non-linear gain counts as off.
bool CNoiseInterface::GetOmitBayerPassLowRes()
{
    const bool bayer = fBayer;
    fBayer = true;
    const bool r = GetOmitBayerPass(fNoiseFilterBias, fSensorType, false, fIntegrationTime, fDigitalGain, fAnalogGain,
                                    fCorrectedBlackSd);
    fBayer = bayer;
    return r;
}

// With two or more channels the shift is on regardless of the gains, unless ForceNoSignShiftRGB
// sends them to the one-channel rule. There it goes off only without highlight recovery and with
// both gains at 2.5 or more: g 3 and dg 2 still shift, g 3 and dg 3 do not.
bool CNoiseInterface::GetSignShift(double g, double dg, int32_t hr, int32_t channels)
{
    bool r;
    if (Key("ForceSignShift"))
        r = true;
    else if (channels >= 2 && !Key("ForceNoSignShiftRGB"))
        r = true;
    else
        r = (hr > 0 || g < 2.5 || dg < 2.5) && !Key("ForceNoSignShift");
    if (!r && LogLevel() > 2)
        DebugTrace("CNoiseInterface No SignShift totalDigitalGain=%g highlightRecovery=%d channels=%d", dg, hr,
                   channels);
    return r;
}

// gainOut is filled whatever the answer, so the caller can log or use it after a false. Type 18
// multiplies by the analog gain where the others use the ISO gain. Example: s 2, x 1 and ISO gain
// 4 give 8, which is above the limit of 6.
bool CNoiseInterface::UseRgbNr(int32_t type, double* gainOut, double s, double x, double ag, double iso)
{
    const double gain = SaneGain(s) * Finite(x, 1) * (type == 18 ? SaneGain(ag) : SaneGain(iso));
    if (gainOut != nullptr)
        *gainOut = gain;
    if (Key("ForceRgbNr"))
        return true;
    return IsCmos(type) && gain > 6 && type != 19 && !Key("NoRgbNr");
}

// Works in four steps: compress a high SD, bound it by a gain-dependent limit, raise it for six
// shots, then cap it by the time-dependent maximum. Square-root mode skips the first two, and with
// a back below 50 also the final cap.
double CNoiseInterface::GetNoiseLevel(double B, double dg, double ag, double e, double t, int32_t shots,
                                      int32_t back, int32_t type, bool preview, int32_t L)
{
    dg = SaneGain(dg);
    ag = SaneGain(ag);
    B = Finite(B, 0);
    const double bm = 30 * ag;
    const bool sq = UseSqrtNr(type);
    double N = B;
    // Above 30 times the analog gain only the logarithm of the SD counts, which tames outliers. At
    // gain 1 and SD 100 an older back gets 3 * ln(100) + 30, about 43.8, and a back from 50 on
    // gets 4 * ln(71) + 30, about 47. The condition also keeps both logarithm arguments positive.
    if (bm <= B && !sq) {
        if (back < 50) {
            N = 3 * std::log(B) + bm;
        } else {
            N = 4 * std::log(B - bm + 1) + bm;
            if (L >= 2)
                DebugTrace("noiseLevelOld=%g noiseLevel=%g nShots=%d", 3 * std::log(B) + bm, N, shots);
        }
    }
    if (!sq) {
        const double f = Key("sensorNLBias") ? Value("sensorNLBias", 1) : (type == 16 ? 1.4 : 1.0);
        const double k = Key("NraGFactScale") ? Value("NraGFactScale", 1) : 1.0;
        const double G = dg * ag;
        // With G = 4 and back 50 or higher this is 65536 / (2 * 128) = 256, while bMin is 200, so
        // 256 is the limit as long as 2 * ag is not larger. For backs up to 49 and scale 1 it is
        // about 341 / sqrt(G), always less than the 400 / sqrt(G) that bMin reaches at least, so
        // there bMin decides.
        const double isoMax = 65536 / (std::sqrt(G) * (back <= 49 ? 192 : 128));
        N *= f;
        const double bMin = 20 * std::max(std::sqrt(400 / G) / k, 1.0);
        double limit;
        if (bMin > isoMax) {
            limit = bMin;
            if (L >= 2)
                DebugTrace("blackMin=%g noiseLevel=%g maxIsoNoiseLevel=%g ", bMin, N, isoMax);
        } else if (2 * ag > isoMax) {
            limit = 2 * ag;
            if (L >= 2)
                DebugTrace("noiseLevel=%g maxIsoNoiseLevel=%g", N, isoMax);
        } else {
            limit = isoMax;
        }
        if (N > limit) {
            N = limit;
            if (L >= 2)
                DebugTrace("noiseLevel=%g maxIsoNoiseLevel=%g", N, isoMax);
        }
    }
    // Applied after the gain limit, so a six-shot level may exceed that limit by half; the maximum
    // below still applies.
    if (shots == 6)
        N *= 1.5;
    double max;
    if (type == 18 && preview) {
        N /= 3;
        max = Value("maxnoiselevPrevQuin", 128);
    } else {
        // -1 stands for an unknown time and must bypass the fallback, which would turn it into a
        // real duration. The estimate then leaves out its logarithmic rule.
        max = GetMaximalNoiseLevEstimate(t == -1 ? -1 : GetReliableIntegrationTime(t, e), ag, type);
    }
    if ((back < 50 && sq) || N <= max) {
        if (L >= 9)
            DebugTrace("GetNoiseLevel returns %g; (correctedBlackStandardDeviation=%g maxNoiseLevel=%g cCD=%d)", N, B,
                       max, type);
        return N;
    }
    if (L >= 1)
        DebugTrace("GetNoiseLevel truncating noiselevel (%g) to maxNoiseLevel(%g)", N, max);
    return max;
}

// Either a flat 80 times the analog gain or a value growing with the logarithm of the time. Type
// 11 at 1000 ms gives 5 * ln(1000) + 20, about 54.5.
double CNoiseInterface::GetMaximalNoiseLevEstimate(double t, double ag, int32_t type)
{
    ag = SaneGain(ag);
    const bool maxKey = Key("maxNoiseLevel");
    double m = maxKey ? Value("maxNoiseLevel", 0) : 80 * ag;
    const int32_t L = LogLevel();
    // Starting at m marks that no offset was chosen. Types that leave ofs alone, such as 1 to 10,
    // 12, 14 and 16, therefore keep the flat maximum below, unless NrMaxNLOfs supplies an offset.
    double ofs = m, lin = 7;
    if (type == 0) {
        if (L > 0)
            DebugTrace("CNoiseInterface::GetMaximalNoiseLevEstimate() UndefinedCCDType");
    } else if (type >= 1 && type <= 10) {
    } else if (type == 11 || type == 13) {
        ofs = 20;
        lin = 5;
    } else if (IsType12_14_16(type)) {
        lin = 4;
    } else if (type == 15 || type == 17) {
        ofs = std::max(ag, 4.0);
        lin = 5;
    } else if (type == 18) {
        ofs = 16 * std::min(ag, 16.0);
        lin = 16;
        if (L > 3)
            DebugTrace("GetMaximalNoiseLevEstimate() eThirdPartyQuin ofs=%g linfact=%g", ofs, lin);
    } else if (type == 19) {
        ofs = 2 * ag;
        if (L > 3)
            DebugTrace("GetMaximalNoiseLevEstimate() eZyqOneInch ofs=%g", ofs);
    } else {
        ofs = 1;
        DebugTrace("CNoiseInterface::GetMaximalNoiseLevEstimate() unknown ccd type %d", type);
    }
    if (Key("NrMaxNLOfs"))
        ofs = Value("NrMaxNLOfs", ofs);
    if (Key("NrMaxNLlinfact"))
        lin = Value("NrMaxNLlinfact", lin);
    // A key value for the maximum is final, and a time of 0, -1 or NaN cannot enter the logarithm,
    // so in those cases m stays as it is.
    if (t > 0 && ofs != m && !maxKey) {
        m = lin * std::log(t) + ofs;
        if (L > 8)
            DebugTrace("CNoiseInterface::GetMaximalNoiseLevEstimate() blackNlMaxLin=%g integrationTimeMs=%g ofs=%d "
                       "linfact=%g",
                       m, t, int(ofs), lin);
    }
    return m;
}

// Gives the least plausible SD as an offset plus time / lin, so a larger lin means slower growth.
// Type 11 at 4000 ms gives 20 + 4000 / 80 = 70.
double CNoiseInterface::GetMinimalBSdEstimate(double t, double ag, int32_t type, int32_t shots)
{
    double ofs = 20, lin = 160;
    const int32_t L = LogLevel();
    if (type == 0) {
        DebugTrace("CNoiseInterface::GetMinimalBSdEstimate() UndefinedCCDType");
    } else if (!IsKnownType(type)) {
        DebugTrace("CNoiseInterface::GetMinimalBSdEstimate() unknown ccd type %d", type);
    } else if (type == 6) {
        lin = 90;
        ofs = shots <= 1 ? 26 : shots <= 4 ? 30 : 32;
    } else if (type == 8 || type == 9) {
        ofs = 19;
        lin = 320;
    } else if ((type >= 11 && type <= 14) || type == 16) {
        lin = 80;
    } else if (type == 15 || type == 17) {
        double a = ag;
        // A gain that is not a number or lies outside 1 to 16384 is replaced by 1, since it scales
        // the offset directly.
        if (!std::isfinite(a) || a < 1 || a > 16384) {
            DebugTrace("CNoiseInterface::GetMinimalBSdEstimate() analogGain=%g", ag);
            a = 1;
        }
        ofs = a * Value("NrminSdOfsFact", 1.6);
        lin = 80;
    } else if (type == 18 || type == 19) {
        // A higher gain raises the offset and also steepens the growth with time. Type 18 at gain
        // 4 has offset 20 and lin 500, so 1000 ms gives 22.
        const double s = std::sqrt(SaneGain(ag));
        ofs = (type == 18 ? 10 : 14) * s;
        lin = 1000 / s;
        if (L > 3)
            DebugTrace("GetMinimalBSdEstimate() %s integrationTimeMs=%g analogGain=%g ofs=%g linfact=%g",
                       PartnerName(type), t, ag, ofs, lin);
    }
    if (Key("NrminSdOfs"))
        ofs = Value("NrminSdOfs", ofs);
    if (Key("NrminSdlinfact"))
        lin = Value("NrminSdlinfact", lin);
    // lin can be set to 0 by its key; the test prevents that division and leaves the plain offset.
    // A NaN time ends here too.
    if (t > 0 && lin != 0) {
        ofs += t / lin;
        if (L > 3)
            DebugTrace("GetMinimalBSdEstimate() blackSdMinLin=%g", ofs);
    }
    return ofs;
}

// Averages the measured values and trusts the mean only between 1 and a ceiling that rises with
// the time; outside that range the estimate for the sensor is returned instead. Null values or a
// count of 0 are treated like a mean that is too low.
double CNoiseInterface::GetBlackSd(const double* values, int32_t count, int32_t type, int32_t shots, bool log,
                                   double e, double t, double ag, double temperature)
{
    const double tr = GetReliableIntegrationTime(t, e);
    double mean = 0;
    int32_t used = 0;
    if (values != nullptr && count > 0) {
        // A value that is not a number adds 0 but still counts in the divisor: 10 and NaN average
        // to 5.
        for (int32_t i = 0; i < count; ++i)
            mean += Finite(values[i], 0);
        mean /= count;
        used = count;
    }
    const double est = GetMinimalBSdEstimate(tr, ag, type, shots);
    if (used == 0 || mean < 1) {
        const double r = type == 18 ? est * 64 : est;
        if (log)
            DebugTrace("Warning! BSD=0 Sensor=%d exposure=%gms integration=%gms Temp=%gC shots=%d faking BSD to %g",
                       type, e, t, temperature, shots, r);
        return r;
    }
    // The ceiling uses the reliable time, not the raw one. At 5000 ms it is 256, so a mean of 300
    // on type 11 is replaced by 20 + 5000 / 80 = 82.5.
    const int32_t max = tr <= 3999 ? 128 : tr <= 8000 ? 256 : tr <= 16000 ? 512 : 1024;
    if (mean <= max) {
        if (log)
            DebugTrace("BlackSD=%g OK (ccd=%d exposure=%gms integration=%gms sensorTemperature=%g shots=%d)", mean,
                       type, e, t, temperature, shots);
        return mean;
    }
    if (log)
        DebugTrace("Warning! BlackSD=%g ccd=%d exposure=%gms integration=%gms sensorTemperature=%g shots=%d "
                   "blackSDmax=%d - faking BSD to %g",
                   mean, type, e, t, temperature, shots, max, est);
    return est;
}

// The linear form grows with the time between 1 and 1.5: 5000 ms against a threshold of 3999 gives
// about 1.25. The stepped form goes the other way, with the smaller factor for long times, and
// counts a time equal to the threshold as long, unlike IsLongIntegration.
double CNoiseInterface::GetLongIntegrationFactor(double t, int32_t type, bool bit33, bool linear)
{
    const double threshold = GetLongIntegrationThreshold(type, bit33);
    if (linear)
        return std::clamp(Finite(t, 0) / threshold, 1.0, 1.5);
    const bool ccd121416 = IsType12_14_16(type);
    if (t >= threshold)
        return ccd121416 ? 1.2 : 1.5;
    return ccd121416 ? 1.5 : 2.0;
}

int32_t CNoiseInterface::GetBackGeneration(int32_t backType) { return backType > 49 ? 2 : 0; }

int32_t CNoiseInterface::GetDcbNrLevel(int32_t bias, int32_t type, double v, double g, double exposure,
                                       double integration)
{
    // Written as a negation so that NaN takes the fallback as well as 0 and negative times.
    if (!(integration > 0))
        integration = exposure > 0 ? 125 + exposure : 1000;
    int32_t r = 0;
    if (type == 6)
        r = int32_t(v > 100 || integration > 4000) + int32_t(g > 3);
    else if (type == 8 || type == 9 || type == 11 || type == 13)
        r = int32_t(v > 30 && integration > 4000) + int32_t(g > 5);
    else if (IsType12_14_16(type))
        r = int32_t(v > 18 && integration > 8000);
    // The sum may reach 2 before the clamp, so strong noise outweighs one step of negative bias.
    // Type 6 with v 120 and g 4 starts at 2; bias -5 leaves 1, bias -9 leaves 0.
    if (bias >= 5)
        r += bias > 8 ? 2 : 1;
    else if (bias <= -5)
        r -= bias < -8 ? 2 : 1;
    r = std::clamp(r, 0, 1);
    // The key's level replaces the result after the clamp, so it is not confined to 0 and 1.
    if (Key("dcbNr"))
        r = Level("dcbNr");
    return r;
}

// ---------------------------------------------------------------------------------------
// Pass set-up

bool CNoiseInterface::SetupPasses(int32_t* maxValueOut, CTaskQueues* progress)
{
    fMaxValueOut = maxValueOut;
    fProgress = progress;
    // Must be settled before any CPU pass is built, because the passes receive it in their
    // constructors.
    fSignShift = GetSignShift(fIsoSensitivityGain, fDigitalGain, fHighlightRecovery, 1);
    if (fLogLevel >= 4)
        DebugTrace("Sensor Temperature=%g blkSD=%g", fSensorTemperature, fCorrectedBlackSd);
    // Taken for a single shot and no preview; this level is the one handed to the GPU makers and
    // the CPU passes.
    fNoiseLevel = GetNoiseLevel(fCorrectedBlackSd, fDigitalGain, fAnalogGain, fExposureTime, fIntegrationTime, 1,
                                fBackType, fSensorType, false, fLogLevel);
    // Grey data needs just this one pass, so the Bayer and hot-pixel set-up is left out
    // altogether.
    if (fGray) {
        BuildGrayPass();
        return true;
    }
    if (!fOmitBayerPass) {
        // For types 11 and 13 the option is on unless NoNRLKF is set, and NRLKF brings it back
        // even then. The others need NRLKF to turn it on.
        if (fSensorType == 11 || fSensorType == 13)
            fLkf = Key("NoNRLKF") ? Key("NRLKF") : true;
        else
            fLkf = Key("NRLKF");
        fEgp = !Key("NoEGP");
        bool gpu = false;
        if (fGpuMode > 0) {
            const sNoiseGpuMakers makers = GetNoiseGpuMakers();
            if (makers.bayer)
                fGpuBayerPass = makers.bayer(fDigitalGain, fAnalogGain, fNoiseLevel, fSensorType, fNoiseFilterBias,
                                             fBlackLevel, fLkf);
            else
                LogNoGpuMakerOnce("Bayer");
            // A maker may return null or a pass that cannot run here. When the pass is usable, the
            // set-up methods get no CPU pass and apply their values to the GPU pass alone.
            if (fGpuBayerPass != nullptr && fGpuBayerPass->IsAvailable()) {
                Setup1stBayerPass(nullptr);
                Setup2ndBayerPass();
                if (fSensorType == 18)
                    SetupQuinParameters();
                // Has to follow SetupQuinParameters, which may have just enlarged the kernel to
                // 32.
                if (fReducedLowResKernel && fGpuBayerPass->fKernSize > 16)
                    fGpuBayerPass->SetKernelSize(16);
                gpu = true;
            } else {
                // Dropped at once, because the margins and the set-up methods take any non-null
                // GPU pass to be the active one.
                fGpuBayerPass.reset();
            }
        }
        if (!gpu)
            BuildCpuBayerPasses();
    }
    // Runs also when the Bayer pass is omitted: the hot-pixel decisions are independent of it.
    BuildHotPixPasses();
    return true;
}

// Builds the first pass always and the second only if fAdditionalBayerPass asks for it.
// GetSkip1stBayerPass does not prevent the building; it leaves its answer in fSkip1stBayerPass.
bool CNoiseInterface::BuildCpuBayerPasses()
{
    // Square-root mode normally skips the first pass, so this combination needs the key BayerNrP1.
    // The first pass then works with a seventh of the level by default, 70 becoming 10; a key
    // value of 0 leaves the level undivided and avoids the division.
    const bool hack = fSensorType == 18 && !fSkip1stBayerPass && fUseSqrt;
    const double h = Value("NLFact1passQuinHack", 7);
    const double n1 = hack && h != 0 ? fNoiseLevel / h : fNoiseLevel;
    fFirstPass = std::make_unique<CBayerNoiseReduction>(fBlackLevel, fNoiseFilterBias, fSignShift, fMaxValueOut, fLkf,
                                                        n1, fIntegrationTime, fDigitalGain, fAnalogGain, fEgp, fOneDim,
                                                        fProgress, fUseSimd);
    // Tiles and strips already run on threads of their own.
    fFirstPass->SetThreadCount(1);
    // Set before the low-res cap, so that a reduced kernel still ends at 16.
    if (fSensorType == 18 && fAnalogGain > 7)
        fFirstPass->SetKernelSize(32);
    if (fReducedLowResKernel && fFirstPass->fKernelSizeX > 16)
        fFirstPass->SetKernelSize(16);
    Setup1stBayerPass(fFirstPass.get());
    if (!fAdditionalBayerPass)
        return true;
    // From analog gain 15 on, the second pass loses both options unless it runs in square-root
    // mode. The keys rank differently: NrForceEGP2 beats NrNoEGP2, but NrNoSIMDP2 beats
    // NrForceSIMDP2.
    const bool egp2 = Key("NrForceEGP2") || (!Key("NrNoEGP2") && (fAnalogGain < 15 || fUseSqrt));
    const bool simd2 = !Key("NrNoSIMDP2") && (Key("NrForceSIMDP2") || ((fAnalogGain < 15 || fUseSqrt) && fUseSimd));
    fSecondPass = std::make_unique<CBayerNoiseReduction>(fBlackLevel, fNoiseFilterBias, fSignShift, fMaxValueOut,
                                                         fLkf, fNoiseLevel, fIntegrationTime, fDigitalGain,
                                                         fAnalogGain, egp2, fOneDim, fProgress, simd2);
    fSecondPass->SetThreadCount(1);
    // The second pass gets the first-pass values as its base and then its own on top. The order
    // cannot be swapped, as Setup1stBayerPass switches fUseSqrt off and Setup2ndBayerPass sets it
    // to the final value.
    Setup1stBayerPass(fSecondPass.get());
    Setup2ndBayerPass();
    if (fSensorType == 18)
        SetupQuinParameters();
    if (fReducedLowResKernel && fSecondPass->fKernelSizeX > 16)
        fSecondPass->SetKernelSize(16);
    return true;
}

// Prefers the GPU maker and falls back to a CPU pass when there is no maker, it returns null or
// the GPU mode is 0. The CPU class depends on whether the sensor is CMOS.
void CNoiseInterface::BuildGrayPass()
{
    const bool cmos = IsCmos(fSensorType);
    if (fGpuMode > 0) {
        const sNoiseGpuMakers makers = GetNoiseGpuMakers();
        if (makers.gray)
            fGrayPass = makers.gray(cmos, fBlackLevel, fMaxValueOut, fNoiseFilterBias, fNoiseLevel, fDigitalGain,
                                    fAnalogGain);
        else
            LogNoGpuMakerOnce("grey");
        if (fGrayPass != nullptr)
            return;
    }
    std::unique_ptr<CGrayNoiseReduction> pass;
    if (cmos) {
        auto c = std::make_unique<CGrayNoiseReductionCmos>(fBlackLevel, fNoiseFilterBias, fSignShift, fMaxValueOut,
                                                           fOneDim, fNoiseLevel, fIntegrationTime, fDigitalGain,
                                                           fAnalogGain, nullptr, fUseSimd);
        // This member is set through the derived pointer, before the pass is moved into the
        // base-class pointer.
        c->fUseWeightedLum = fUseSqrt;
        pass = std::move(c);
    } else {
        pass = std::make_unique<CGrayNoiseReductionCcd>(fBlackLevel, fNoiseFilterBias, fSignShift, fMaxValueOut,
                                                        fOneDim, fNoiseLevel, fIntegrationTime, fDigitalGain,
                                                        fAnalogGain, nullptr, fUseSimd);
    }
    // The cap comes before SetupParameters, so that the parameters are set up with the final
    // kernel size.
    if (fReducedLowResKernel && pass->fKernelSizeX > 8) {
        pass->SetKernelSizeX(8);
        pass->SetKernelSizeY(8);
    }
    pass->SetupParameters(0);
    fGrayPass = std::move(pass);
}

// Applies the values to the given CPU pass and to the GPU pass, whichever exist, and returns false
// if there is neither.
bool CNoiseInterface::Setup1stBayerPass(CBayerNoiseReduction* pass)
{
    double c = 1;
    if (!Key("NonfBiasScale")) {
        if (fSensorType == 15 || fSensorType == 17) {
            // The lower the total gain, the larger the scale: 9 gives 1, 5 gives 2, and 4 or less
            // gives 8. Other sensor types keep 1.
            c = fTotalGain > 8 ? 1 : fTotalGain > 4 ? 2 : 8;
            if (Key("nfBiasScale"))
                c = Value("nfBiasScale", c);
        } else if ((fSensorType == 18 || fSensorType == 19) && fLogLevel >= 4) {
            DebugTrace("Setup1stBayerPass() %s", PartnerName(fSensorType));
        }
    }
    if (pass != nullptr) {
        pass->fUseSqrt = false;
        if (Key("NrOldBiasScale"))
            pass->Init1POldBiasScale();
        else
            pass->Init1P(c);
    }
    if (fGpuBayerPass != nullptr) {
        fGpuBayerPass->fUseSqrt = false;
        fGpuBayerPass->Init1P(c);
    }
    return pass != nullptr || fGpuBayerPass != nullptr;
}

// Works out an ISO bias ib for types 15 and 17 to 19, then starts the second stage with it. In the
// CPU path the second pass must already exist; in the GPU path the one GPU pass carries both
// stages.
bool CNoiseInterface::Setup2ndBayerPass()
{
    if (fSecondPass != nullptr)
        fSecondPass->fUseSqrt = fUseSqrt;
    if (fGpuBayerPass != nullptr)
        fGpuBayerPass->fUseSqrt = fUseSqrt;
    const bool old = Key("NROldIsoBias");
    const double fact = Value("NRnewIsoBiasFact", 1.25);
    const double maxTotal = Value("NRnewMaxTotalBias", 12);
    const bool q = fUseSqrt && !Key("NRNoQualBias");
    const int32_t type = fSensorType;
    const int32_t bias = fNoiseFilterBias;
    double ib = 0;
    if (!Key("NoNRIsoBias") && type >= 15 && type <= 19) {
        if (type == 15 || type == 17) {
            if (type == 17 && fSecondPass != nullptr) {
                fSecondPass->fMaxRefLevel = 256;
                if (Key("NROldIMX211RollOff")) {
                    const int32_t m = std::max(2, CNoiseReduction::ClampToInt(2 * fCorrectedBlackSd));
                    fSecondPass->fMinLumaThr = m;
                    fSecondPass->fMinLumaGrThr = m;
                }
            }
            const double a = fAnalogGain;
            double T = 12;
            // Lowers the bias as the black SD rises, cutting off the fraction before clamping. At
            // analog gain 2, SD 4 gives 7 - 1.88 = 5.12 and so 5, SD 10 gives 2, and SD 20 is
            // clamped to 0. Without q the bias is 0; the last argument is only logged.
            auto rollOff = [&](double unclamped, double lowest, double highest, int32_t was) {
                if (fLogLevel >= 4)
                    DebugTrace("Setup2ndBayerPass Again=%g isobias %d (was %d)", a, int32_t(unclamped), was);
                return q ? std::clamp(std::trunc(unclamped), lowest, highest) : 0.0;
            };
            if (a > 31) {
                if (old) {
                    ib = q ? 4 : 2;
                    T = 8;
                } else {
                    // Not cut to a whole number, and independent of q. A digital gain of 16 gives
                    // 1.25 * 4 = 5; below 10.24 the minimum of 4 holds.
                    ib = std::max(4.0, fact * std::sqrt(fDigitalGain));
                    T = maxTotal;
                }
            } else if (a > 15) {
                ib = q ? 4 : 1;
            } else if (a > 7) {
                ib = q ? 5 : 1;
            } else if (a > 3) {
                ib = rollOff(5.6 - 0.27 * fCorrectedBlackSd, 0, 4, q ? 4 : 0);
            } else if (a > 1) {
                ib = rollOff(7.0 - 0.47 * fCorrectedBlackSd, 0, 5, q ? 5 : 0);
            } else {
                ib = rollOff(11.25 - 1.75 * fCorrectedBlackSd, -1, 6, q ? 6 : 0);
            }
            // Limits the sum of the user's bias and ib to T by reducing ib alone. Bias 10 with ib
            // 4 and T 12 leaves ib 2; a bias of 14 on its own makes ib -2.
            if (bias + ib > T) {
                const double limited = ib - (bias + ib - T);
                if (fLogLevel >= 4)
                    DebugTrace("Setup2ndBayerPass isobias=%d NoiseFilterBias=%d limiting to totalBias=%d", int32_t(ib),
                               bias, int32_t(T));
                ib = limited;
            }
        } else if (type == 18 || type == 19) {
            const double level = type == 18 ? 8192 : 128;
            if (fGpuBayerPass != nullptr)
                fGpuBayerPass->fMaxRefLevel = level;
            if (fSecondPass != nullptr)
                fSecondPass->fMaxRefLevel = level;
            // Gain 1 gives -5 and gain 2 about -4.6; above 2 the bias jumps to 0.
            ib = fAnalogGain <= 2 ? std::sqrt(fAnalogGain) - 6 : 0;
            if (fLogLevel >= 4)
                DebugTrace("Setup2ndBayerPass() %s isoBias=%g", PartnerName(type), ib);
        }
    }
    // Replaces the value after the limit, so T does not restrain it.
    if (Key("NRP2IsoBias"))
        ib = Value("NRP2IsoBias", ib);
    if (fUseSqrt) {
        if (fSecondPass != nullptr)
            fSecondPass->Init2PSqrt(ib);
        if (fGpuBayerPass != nullptr)
            fGpuBayerPass->Init2PSqrt(ib);
    } else if (fSecondPass != nullptr) {
        fSecondPass->Init2P(ib);
    }
    return true;
}

// Computes a luma floor that grows with the analog gain and puts it into the second CPU pass,
// except where a key claims the value. It runs after Setup2ndBayerPass, and a low-res kernel cap
// must follow it.
void CNoiseInterface::SetupQuinParameters()
{
    // The key counts from one, so 64 equals the default of 63. The floor starts at 126; at analog
    // gain 4 the power term gives 63 * 2.48 * 1.0928, about 171, and takes over.
    const int32_t g = Key("QuinNrgain") ? Level("QuinNrgain") - 1 : 63;
    int32_t thr = 2 * g;
    if (fAnalogGain > 1)
        thr = std::max(thr, CNoiseReduction::ClampToInt(g * std::pow(fAnalogGain, 0.6554) * 1.0928));
    if (fLogLevel >= 3)
        DebugTrace("SetupQuinParameters() calculated minLumaThr=%d", thr);
    if (fSecondPass != nullptr) {
        if (!Key("NrMinLumaThr"))
            fSecondPass->fMinLumaThr = thr;
        if (!Key("NrMinLumaGrThr"))
            fSecondPass->fMinLumaGrThr = thr;
    }
    // The GPU pass has no luma floors of its own; its kernel keeps the CPU pass's defaults.
    if (fAnalogGain > 7) {
        if (fSecondPass != nullptr)
            fSecondPass->SetKernelSize(32);
        if (fGpuBayerPass != nullptr)
            fGpuBayerPass->SetKernelSize(32);
    }
}

// The margin comes from a single pass, asked in the order grey, GPU, second, first, so with two
// CPU passes the second one decides. It is 0 when none of them was built; the hot-pixel passes are
// not consulted.
int32_t CNoiseInterface::GetMarginX() const
{
    if (fGrayPass != nullptr)
        return fGrayPass->fMarginX;
    if (fGpuBayerPass != nullptr)
        return fGpuBayerPass->GetMarginX();
    if (fSecondPass != nullptr)
        return fSecondPass->fMarginX;
    if (fFirstPass != nullptr)
        return fFirstPass->fMarginX;
    return 0;
}

// Must ask the passes in the same order as GetMarginX, or the two margins would belong to
// different passes.
int32_t CNoiseInterface::GetMarginY() const
{
    if (fGrayPass != nullptr)
        return fGrayPass->fMarginY;
    if (fGpuBayerPass != nullptr)
        return fGpuBayerPass->GetMarginY();
    if (fSecondPass != nullptr)
        return fSecondPass->fMarginY;
    if (fFirstPass != nullptr)
        return fFirstPass->fMarginY;
    return 0;
}

// Covers the CPU Bayer passes only, and returns true when there are none. With both present, the
// result is the second pass's.
bool CNoiseInterface::LogStatsAfterNr()
{
    bool r = true;
    if (fFirstPass != nullptr)
        r = fFirstPass->LogStatsAfterNr();
    if (fSecondPass != nullptr)
        r = fSecondPass->LogStatsAfterNr();
    return r;
}
