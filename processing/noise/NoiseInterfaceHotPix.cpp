// The hot-pixel half of CNoiseInterface: whether hot pixels are removed, in how many passes,
// on the GPU or the CPU, with which parameters, and the set-up step that builds the passes.

#include "processing/noise/NoiseInterface.h"

#include "processing/hotpixels/HotPixelMetal.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "processing/noise/NoiseInterfacePrivate.h"

#include <algorithm>
#include <cmath>

using namespace noise;

namespace {

// The time enters only as the long-integration verdict of the type's threshold; gain G and black
// SD B go to the shared high-noise test unchanged.
bool IsHigh(int32_t type, bool bit33, double t, double G, double B)
{
    return IsHighNoiseExposure(CNoiseInterface::IsLongIntegration(type, bit33, t), G, B);
}

}  // namespace

// Decides in strict order: the forcing key wins even over "noNr", a bias of 10 or more switches
// the filter on for every type, and only then do the per-type limits count. Here t is the
// integration time in ms, dg the digital gain, B the black SD and ag the analog gain, which only
// types 18 and 19 read.
bool CNoiseInterface::UseOldMinMaxNr(int32_t bias, int32_t type, double t, double dg, double B, double ag)
{
    if (Key("oldMinMaxNr"))
        return true;
    if (Key("noNr") || Key("noOldMinMaxNr"))
        return false;
    if (bias > 9)
        return true;
    // Types 18 and 19 reach their rule down to a bias of -10; every other type needs a bias of at
    // least 1, so x below lies between 11 and 19 for them.
    const int32_t m = type == 18 || type == 19 ? -11 : 0;
    if (bias <= m)
        return false;
    // There is no bit-33 argument here, so the threshold is the one that holds without that bit.
    const double L = GetLongIntegrationThreshold(type, false);
    const double x = bias + 10;
    switch (type) {
    case 6:
        return bias > 5 && B > 80 && dg > 7 && t > L;
    case 8:
        // The second half lets gain and bias make up for a short time: bias 5 gives x = 15, and
        // with t = 5000, dg = 4 and B = 20 the products are 300000 and 1200, both over their
        // limits although t is below 7000.
        return (bias > 0 && B > 40 && dg > 1.9 && t > 7000) || (t * dg * x > 240000 && dg * B * x > 1000);
    case 9:
        // At low gain the black SD is weighed against bias and time: with bias 6 (x = 16) and t
        // just above L, B has to exceed about 62.5.
        return bias >= 6 && t > L && (dg > 1.9 ? B > 40 : x * B * t > L * 1000);
    case 11:
    case 13:
        return (bias > 0 && B > 40 && dg > 7 && t > L) || (t * dg > 15000 && dg * B > 352);
    case 18:
    case 19:
        return t > 140 || ag > 8;
    default:
        return false;
    }
}

// True means no hot-pixel removal at all; BuildHotPixPasses then returns before it makes a GPU or
// CPU pass. "ForceHotPixNr" is tested first and so beats both disabling keys.
bool CNoiseInterface::GetSkipHotPixNr(int32_t bias, int32_t type, double t, double dg, double ag, double B)
{
    if (Key("ForceHotPixNr"))
        return false;
    if (Key("noNr") || Key("noHotPixNr"))
        return true;
    // All five limits must hold together for a skip, so one raised value keeps the removal: dg =
    // 1.5 with ag = 2 gives exactly 3, which is not below 3. "usepre32HotPix" turns this rule off,
    // and the removal then stays on.
    if ((type == 15 || type == 17) && !Key("usepre32HotPix"))
        return t < 50 && B < 3.5 && dg < 2 && dg * ag < 3 && bias < 1;
    return false;
}

// Unlike the neighbouring decisions, "noNr" is tested before the forcing key here and wins over
// it. Forbidding a second pass also forbids a third.
bool CNoiseInterface::Use3PassHotPixNr(int32_t bias, int32_t type, double t, double dg, double B)
{
    if (Key("noNr"))
        return false;
    if (Key("Use3PassHotNr"))
        return true;
    if (Key("No3PassHotNr") || Key("No2PassHotNr"))
        return false;
    if (type < 11 || type > 16)
        return false;
    const double p = t * dg;
    // The larger product relaxes the gain limit: dg = 8 with t = 5000 gives p = 40000 and passes
    // at any bias, while dg = 4 with t = 10000 gives the same p but needs a bias above 9.
    if (type == 12 || type == 14)
        return (p > 10000 && (bias > 9 || dg > 15)) || (p > 32000 && (bias > 9 || dg > 7));
    if (type == 15)
        return false;
    if (type == 16)
        return bias >= 0 && p > 800 && dg * B > 21;
    // 11 and 13.
    if (!Key("65Vfix"))
        return false;
    return t > 8000 && dg > 6 && B > 256 && (p > 120000 || dg * B > 800);
}

// Gathers the sensor rule in c first, then lets keys, the low-resolution run and the bias decide
// around it. It is a member because it reads the raw bit 33, the low-resolution flag and the log
// level, which therefore must be set before the call.
bool CNoiseInterface::UseAdditionalHotPixPass(int32_t bias, int32_t type, double t, double dg, double ag,
                                              double B) const
{
    const double L = GetLongIntegrationThreshold(type, fRawBit33);
    bool c = false;
    // Any one of three signs is enough: total exposure, high total gain, or high analog gain with
    // a long time. With the limit 30000, dg = 2, ag = 4 and t = 4000 give 32000 and ask for the
    // second pass.
    auto cmosRule = [&](double limit) { return dg * ag * t > limit || dg * ag > 30 || (ag > 5 && t > L); };
    switch (type) {
    case 6:
        c = bias > 0 && B > 100 && dg > 7 && t > L;
        break;
    case 11:
    case 13:
        // The product sets a minimum time that falls as the black SD rises: at B = 512 the time
        // must exceed 30000 ms.
        c = t > L && B > 380 && t * B > 15360000;
        if (c && fLogLevel >= 2)
            DebugTrace("UseAdditionalHotPixPass:K5040Fix blackSD=%g integrationTime=%gMs digitalGain=%g", B, t, dg);
        break;
    case 12:
    case 14:
        c = dg > 15 || (dg > 7 && t > L) || t * dg > 2000;
        break;
    case 16:
        c = dg > 7 || (dg > 3 && t > L) || t * dg > 200;
        break;
    case 15:
    case 17:
        c = cmosRule(30000);
        break;
    case 18:
        c = cmosRule(3000);
        break;
    case 19:
        c = cmosRule(1000);
        break;
    default:
        break;
    }
    bool r;
    // The order matters: a forcing key still gives the second pass in a low-resolution run, which
    // otherwise drops it. "Use3PassHotNr" counts as forcing because the third pass is built only
    // together with the second. Without a key, a bias of 9 or more adds the pass whatever the
    // sensor rule says.
    if (Key("noNr"))
        r = false;
    else if (Key("Use2PassHotNr") || Key("Use3PassHotNr"))
        r = true;
    else if (Key("No2PassHotNr") || Key("HotPixFakeOcl") || fLowRes)
        r = false;
    else
        r = c || bias > 8;
    if (fLogLevel > 3)
        DebugTrace("UseAdditionalHotPixPass() cCDtype=%d NoiseFilterBias=%d returning %d", type, bias, int(r));
    return r;
}

// The disabling keys cancel only the default of types 15 and 17; "GpuHotPixNr" is looked up
// afterwards and selects the GPU for any type.
bool CNoiseInterface::UseGpuHotPixNr(int32_t type)
{
    const bool off = Key("NoGpuHotPixNr") || Key("noHotPixNr") || Key("HotPixFakeOcl");
    if ((type == 15 || type == 17) && !off)
        return true;
    return Key("GpuHotPixNr");
}

// Keys return at once and are not subject to the bias; the sensor rule is worked out next and may
// then be replaced by a strong bias. G is the total gain, B the black SD and T the sensor
// temperature.
bool CNoiseInterface::GetDetectTwinClusters(int32_t type, double t, bool bit33, double G, double B, double T,
                                            int32_t bias)
{
    if (Key("forceDetectTwin"))
        return true;
    if (Key("forceNoDetectTwin"))
        return false;
    const double tg = t * G;
    const double sdT = t * B;
    const bool longT = IsLongIntegration(type, bit33, t);
    const bool h = IsHigh(type, bit33, t, G, B);
    bool r;
    switch (type) {
    case 8:
    case 9:
        r = (longT || h) && (G >= 5 || tg >= 6000);
        break;
    case 11:
    case 13: {
        const bool k5040 = B > 380 && sdT > 4800000;
        // A warm sensor is enough without a long time: B = 80 at T = 32 gives 2560, over 2500.
        // Otherwise a long or high-noise exposure is required, plus gain, time-gain or the k5040
        // condition.
        r = (B * T > 2500 && T > 30 && B > 40) || ((longT || h) && (G >= 5 || tg >= 32000 || k5040));
        if ((longT || h) && k5040 && Key("LogNr"))
            DebugTrace("GetDetectTwinClusters:K5040Fix blackSD=%g integrationTime=%gMs totalGain=%g", B, t, G);
        break;
    }
    case 12:
    case 14:
        // Without bit 33 these types never detect twins by rule. With it, a time-gain from 3000 to
        // 10000 also needs a high-noise exposure, and above 10000 it is enough alone.
        r = tg >= 3000 && bit33 && (tg > 10000 || h);
        break;
    case 15:
    case 17:
        // Temperature shortens the time needed: 800 ms at 26 degrees gives 20800 and switches
        // detection on, while a temperature below zero cannot contribute.
        r = tg > 4000 || longT || t * T > 20000;
        break;
    case 16:
        r = bit33 ? tg >= 3000 && (tg > 10000 || h) : tg >= 500;
        break;
    case 18:
    case 19:
        r = t > 250;
        break;
    default:
        r = longT || h;
        break;
    }
    // Kept only for the trace; the bias replaces the rule outside the range -8 to 8, and both end
    // values still follow the rule.
    const bool overridden = bias < -8 || bias > 8;
    if (bias < -8)
        r = false;
    else if (bias > 8)
        r = true;
    if (LogLevel() > 2)
        DebugTrace("GetDetectTwinClusters(timegain=%g sdTime=%g isLongIntegrationTime=%d noiseFilterBias=%d %s) ->%d",
                   tg, sdT, int(longT), bias, overridden ? "(overridden)" : "", int(r));
    return r;
}

// The answer is negative: true means the cross-color estimation is left out. BuildHotPixPasses
// asks once and hands the same answer to each CPU pass.
bool CNoiseInterface::GetNoCrossColorEstimation(int32_t type, double t, double G, bool bit33, double B)
{
    if (Key("forceNoCrossColorEstimation"))
        return true;
    if (Key("forceCrossColorEstimation"))
        return false;
    const double tg = t * G;
    const bool longT = IsLongIntegration(type, bit33, t);
    const bool h = IsHigh(type, bit33, t, G, B);
    switch (type) {
    case 8:
    case 9:
        return tg >= 3000;
    case 11:
    case 13:
        return tg >= 2000;
    case 12:
    case 14:
    case 16:
        // With bit 33 a time-gain of 5000 needs a high-noise exposure as well, and 12000 does not;
        // without the bit 500 is enough, but only together with high noise.
        return bit33 ? tg >= 3000 && (tg > 10000 || h) : tg >= 500 && h;
    case 15:
    case 17:
        return longT || tg > 4000;
    case 18:
    case 19:
        if (LogLevel() > 3)
            DebugTrace("GetNoCrossColorEstimation() %d %s - timegainfactor = %g", type, PartnerName(type), tg);
        return tg >= 500;
    default:
        return longT || h;
    }
}

// The result has just two values, 1 and 0.35, chosen by whether v exceeds 1. A v that is not a
// number fails the comparison and gives 0.35.
double CNoiseInterface::GetHotPixNoiseWeight(double G, double B, double t, bool bit33, int32_t type)
{
    const double L = GetLongIntegrationThreshold(type, bit33);
    double v = G * B / 400;
    // The time factor 2t/L can raise or lower v. G = 8 and B = 40 give 0.8, which a time just
    // above L doubles to about 1.6; G = 20 and B = 40 give 2, which a time of L/10 cuts to 0.4.
    if (G > 15 || t > L)
        v = v * 2 * t / L;
    return v > 1 ? 1.0 : 0.35;
}

// The factor starts at a maximum M, falls with the square root of the time relative to the
// threshold and never goes below 2. With the default values it is 3 at t = L and 2 from t = 4L on.
double CNoiseInterface::GetSDFact(int32_t type, bool bit33, double t, bool threePasses)
{
    const bool maxKey = Key("HotNrmaxSdFact");
    const bool alphaKey = Key("HotNrsqTimeAlpha");
    double M = Value("HotNrmaxSdFact", 4);
    const double a = Value("HotNrsqTimeAlpha", 1);
    const double L = GetLongIntegrationThreshold(type, bit33);
    // The clamp keeps a negative time from making the root NaN.
    const double s = std::sqrt(std::max(0.0, Finite(t, 0)) / L);
    if (IsType12_14_16(type) && t >= L && !maxKey)
        M = 3;
    if ((type == 11 || type == 13) && threePasses) {
        if (!maxKey)
            M = 6;
        if (!alphaKey)
            M = 3;
    }
    if ((type == 15 || type == 17) && threePasses && !maxKey)
        M = alphaKey ? 6 : 3;
    // Both the fallback and the lower bound are 2, so odd key values cannot push the factor lower
    // or make it non-finite.
    const double r = std::max(2.0, Finite(M - a * s, 2.0));
    if ((type == 18 || type == 19) && LogLevel() >= 4)
        DebugTrace("GetSDFact() %g %s", r, PartnerName(type));
    return r;
}

// The gain used depends on the type: digital gain alone for 15 and 17, the square root of the
// total gain for 18 and 19 (16 becomes 4), the total gain for the rest. The debug key replaces any
// of them.
double CNoiseInterface::GetHotPixSensorGain(double dg, double G, int32_t type)
{
    double r = G;
    if (type == 15 || type == 17) {
        r = dg;
    } else if (type == 18 || type == 19) {
        r = std::sqrt(std::max(0.0, G));
        if (LogLevel() >= 4) {
            if (type == 18)
                DebugTrace("GetHotPixSensorGain() %g eThirdPartyQuin - totalGain = %g", r, G);
            else
                DebugTrace("GetHotPixSensorGain() %g eZyqOneInch totalGain=%g", r, G);
        }
    }
    if (Key("HotNRSensorGain"))
        r = Value("HotNRSensorGain", r);
    return r;
}

// Falls from 5 towards 2 as the digital gain grows: 4 at gain 1, 3 at gain 4, and 2 from gain 9
// on. Three passes use the lower end at once.
double CNoiseInterface::GetHotPixAbsMeanDiffFactor(double dg, bool threePasses)
{
    if (Key("HotPixAbsMeanDiffFactor"))
        return Value("HotPixAbsMeanDiffFactor", 2);
    if (threePasses)
        return 2;
    return std::max(2.0, 5 - std::sqrt(std::max(0.0, dg)));
}

bool CNoiseInterface::GetDarkInterpolation(int32_t type, double t, double G, double B, double T)
{
    if (Key("noDarkInterpolation"))
        return false;
    if (Key("ForceDarkInterpolation"))
        return true;
    if (type == 0) {
        DebugTrace("CNoiseInterface::GetDarkInterpolation() UndefinedCCDType");
        return true;
    }
    if ((type >= 1 && type <= 10) || IsType12_14_16(type))
        return true;
    // High black SD on a warm sensor decides alone; failing that, a total gain of 4 or a time of
    // one second is enough.
    if (type == 11 || type == 13)
        return B > 40 && T > 30 && B * T > 2500 ? true : G >= 4 || t >= 1000;
    if (type == 15 || type == 17)
        return t >= 2000;
    if (type == 18 || type == 19) {
        if (LogLevel() > 3)
            DebugTrace("GetDarkInterpolation) %s integrationTimeMs=%g totalGain=%g", PartnerName(type), t, G);
        return G >= 16 || t >= 1000;
    }
    DebugTrace("CNoiseInterface::GetDarkInterpolation() unknown ccd type %d", type);
    return false;
}

bool CNoiseInterface::GetMSHotPixNr(double t, double G, double T, int32_t type)
{
    if (Key("ForceMSHotPixNr"))
        return true;
    if (type == 0) {
        DebugTrace("CNoiseInterface::GetMSHotPixNr() UndefinedCCDType");
        return true;
    }
    if ((type >= 1 && type <= 10) || IsType12_14_16(type))
        return true;
    if (type == 11 || type == 13)
        return T > 20 || t >= 150;
    // Here gain shortens the time needed, unlike for types 11 and 13: 50 ms at a total gain of 3
    // reaches 150.
    if (type == 15 || type == 17)
        return T > 20 || t * G >= 150;
    DebugTrace("CNoiseInterface::GetMSHotPixNr() unknown ccd type %d", type);
    return false;
}

double CNoiseInterface::GetMaxRidgeContrib(int32_t type, int32_t bias, double t, double G, double B, double T)
{
    // L is the log level in this method, not the long-integration threshold it stands for
    // elsewhere.
    const int32_t L = LogLevel();
    if (L > 2)
        DebugTrace("GetMaxRidgeContrib() timegainfactor=%g sdTimefactor=%g sensorTemperature=%g", t * G, t * B, T);
    double r;
    switch (type) {
    case 8:
    case 9:
    case 12:
    case 14:
    case 15:
    case 16:
    case 17:
        r = 2;
        break;
    case 11:
    case 13:
        r = bias > 2 ? 1 : 2;
        break;
    case 18:
    case 19:
        r = 1;
        if (L > 3)
            DebugTrace("GetMaxRidgeContrib() %g %s", r, PartnerName(type));
        break;
    default:
        // Only a bias below -2 raises the default to 2, whereas types 11 and 13 start at 2 and
        // drop to 1 above a bias of 2.
        r = bias < -2 ? 2 : 1;
        break;
    }
    if (Key("MaxRidgeContrib"))
        r = Value("MaxRidgeContrib", r);
    return r;
}

// Returns the number of preview passes, 0 to 2, which GetPreviewHotSdFact turns into a factor. The
// keys are tested from fewest passes to most, so "PreviewSingleHotPixNr" holds even at a bias of
// 10.
int32_t CNoiseInterface::GetPreviewHotPix(double t, double dg, double ag, double B, int32_t bias, int32_t type)
{
    if (Key("noPreviewHotPixNr"))
        return 0;
    if (Key("PreviewSingleHotPixNr"))
        return 1;
    if (Key("PreviewTwoHotPixNr") || bias > 9)
        return 2;
    const double p = dg * ag;
    switch (type) {
    case 11:
        return 1 + int32_t(B > 50);
    case 12:
    case 14:
    case 16:
        return 2;
    case 15:
    case 17:
        // The comparison adds 0 or 1 to the one basic pass. Testing ag > 0 first keeps the
        // division valid; t = 1500, dg = 2, ag = 4 and B = 32 give p = 8 and B / ag = 8, hence two
        // passes.
        return 1 + int32_t(p > 64 || (t > 1000 && p > 4 && ag > 0 && B / ag > 7));
    case 18:
    case 19: {
        const int32_t r = 1 + int32_t(t > 140 || ag > 8);
        if (LogLevel() > 3)
            DebugTrace("GetPreviewHotPix() %d %s integrationTimeMs=%g digitalGain=%g analogGain=%g bSD=%g", r,
                       PartnerName(type), t, dg, ag, B);
        return r;
    }
    default:
        return 1 + int32_t(t > 1000 && B > 35 && p > 4);
    }
}

// Two passes get a lower factor than one, and -1 stands for no pass. The three cases cover all
// that GetPreviewHotPix returns; any other count is traced and gets 3.
double CNoiseInterface::GetPreviewHotSdFact(int32_t passes)
{
    switch (passes) {
    case 0:
        return -1;
    case 1:
        return 4;
    case 2:
        return 2;
    default:
        DebugTrace("CNoiseInterface::GetPreviewHotSdFact() previewHotPix=%d", passes);
        return 3;
    }
}

// ---------------------------------------------------------------------------------------
// Hot-pixel step of the set-up

std::unique_ptr<CHotPixelNr> CNoiseInterface::MakeHotPixPass(int32_t index, bool twin, bool cc) const
{
    // Uses the corrected black SD and integration time of the object, so the constructor's derived
    // values and the three-pass decision must be in place before a pass is made.
    const double t = fIntegrationTime;
    const double B = fCorrectedBlackSd;
    const bool three = fThreeHotPixPasses;
    const double absMeanDiff = index == 2 ? 2.0 : GetHotPixAbsMeanDiffFactor(fDigitalGain, three);
    // The third pass has fixed values, 2 above and 3 here. The first two get 10, or 3 as well when
    // three passes run.
    const double passFactor = index == 2 || three ? 3.0 : 10.0;
    // Only the first pass receives the black level; later passes work with 0.
    const int32_t black = index == 0 ? fBlackLevel : 0;
    // The pass takes its thresholds capped exactly when three passes run.
    return std::make_unique<CHotPixelNr>(
        twin, cc, fNoiseFilterBias, black,
        GetDarkInterpolation(fSensorType, t, fTotalGain, B, fSensorTemperature), index, three, B,
        GetHotPixNoiseWeight(fTotalGain, B, t, fRawBit33, fSensorType), GetSDFact(fSensorType, fRawBit33, t, false),
        GetHotPixSensorGain(fDigitalGain, fTotalGain, fSensorType), absMeanDiff, passFactor);
}

void CNoiseInterface::BuildHotPixPasses()
{
    const double t = fIntegrationTime;
    const double B = fCorrectedBlackSd;
    // Asked before the skip test, so its trace lines appear even when no pass is built.
    const bool twin = GetDetectTwinClusters(fSensorType, t, fRawBit33, fTotalGain, B, fSensorTemperature,
                                            fNoiseFilterBias);
    if (fSkipHotPixNr)
        return;
    // Requires the GPU mode and the sensor decision together; a missing maker is logged and leaves
    // the pointer null, which leads to the CPU pass below.
    if (fGpuMode > 0 && UseGpuHotPixNr(fSensorType)) {
        const sNoiseGpuMakers makers = GetNoiseGpuMakers();
        if (makers.hotPixel)
            fGpuHotPixPass = makers.hotPixel(fDigitalGain, fAnalogGain, fNoiseLevel, fSensorType, fNoiseFilterBias,
                                             fBlackLevel, twin, fGpuHotPixOption);
        else
            LogNoGpuMakerOnce("hot-pixel");
        // Dropping an unusable pass here matters because the null pointer is what makes the CPU
        // take over the first pass.
        if (fGpuHotPixPass != nullptr && !fGpuHotPixPass->IsAvailable())
            fGpuHotPixPass.reset();
    }
    const bool cc = GetNoCrossColorEstimation(fSensorType, t, fTotalGain, fRawBit33, B);
    if (fGpuHotPixPass == nullptr)
        fHotPixPass[0] = MakeHotPixPass(0, twin, cc);
    // The second and third passes are CPU passes even when the GPU does the first; slot 0 then
    // stays empty. The third is nested here, so the three-pass flag alone builds no extra pass.
    if (fAdditionalHotPixPass) {
        fHotPixPass[1] = MakeHotPixPass(1, twin, cc);
        if (fThreeHotPixPasses)
            fHotPixPass[2] = MakeHotPixPass(2, twin, cc);
    }
}
