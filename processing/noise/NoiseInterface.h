#pragma once
// CNoiseInterface: the decisions and parameters of noise reduction on raw (Bayer) data, and
// the driver that runs the passes it builds. One object is made per run (or per strip or
// tile) from the capture's values; its constructor works out the derived values, takes every
// decision and builds the passes: up to three hot-pixel passes, a first and a second Bayer
// pass (or one GPU Bayer pass), or one grey pass over one-channel data.
//
// Every decision has the same shape: a forcing debug key wins, then a disabling key, then a
// rule over the capture's values per sensor type, then an override by the noise-filter
// bias where the rule says so. The static rules also serve other layers (the black-SD
// estimate, the sign shift, the RGB noise decision, the multi-shot hot-pixel removal).
//
// Sensor types are 0..19 (0 unknown; 15, 17, 18, 19 CMOS); a type outside gets the rules'
// defaults and an "unknown ccd type" line. Gains that are not positive numbers count as 1,
// times that are not numbers as unreliable, so that no threshold becomes NaN.
//
// Buffers of the driver are 16-bit samples; a buffer points at the top-left sample of its
// rectangle, and the rectangles place the two in one frame. The source rectangle exceeds
// the destination by the margins (GetMarginX, GetMarginY).
//
// GPU passes come from the makers registered with SetNoiseGpuMakers; without a maker, or
// when the made pass is not usable, the CPU passes run.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <functional>
#include <memory>

class CBayerNoiseReduction;
class CBnrGpu;
class CHotPixelNr;
class CHotPixGpu;
class CNoiseReduction;
class CTaskQueues;
struct sRawDescription;

/// Makers of the GPU passes; an empty maker builds none.
struct sNoiseGpuMakers {
    /// (digital gain, analog gain, noise level, sensor type, bias, black level, large-kernel fix)
    std::function<std::unique_ptr<CBnrGpu>(double, double, double, int32_t, int32_t, int32_t, bool)> bayer;
    /// (digital gain, analog gain, noise level, sensor type, bias, black level, twin clusters,
    /// GPU hot-pixel option)
    std::function<std::unique_ptr<CHotPixGpu>(double, double, double, int32_t, int32_t, int32_t, bool, int32_t)>
        hotPixel;
    /// (CMOS, black level, maximum-value output, bias, noise level, digital gain, analog gain):
    /// a grey GPU pass already set up, or null when it cannot serve.
    std::function<std::unique_ptr<CNoiseReduction>(bool, int32_t, int32_t*, int32_t, double, double, double)> gray;
};
/// Replaces the GPU makers (process-wide).
void SetNoiseGpuMakers(sNoiseGpuMakers makers);
sNoiseGpuMakers GetNoiseGpuMakers();

class CNoiseInterface {
public:
    /// Mode flags: bit 0 low-resolution run, bit 1 grey instead of Bayer passes, bit 2 Bayer
    /// noise reduction wanted in a low-resolution run.
    enum : int32_t { kModeLowRes = 1, kModeGray = 2, kModeBayer = 4 };

    CNoiseInterface(int32_t sensorType, int32_t noiseFilterBias, int32_t blackLevel, bool oneDim, bool nonLinearGain,
                    double isoGain, double analogGain, double sensitivityGain, double exposureMs,
                    double integrationMs, double sensorTemperature, double extraGain, double blackSd,
                    uint64_t rawCorrectionBits, int32_t backType, int32_t highlightRecovery, int32_t* maxValueOut,
                    int32_t modeFlags, int32_t gpuHotPixOption, CTaskQueues* progress, bool simdAvailable);
    ~CNoiseInterface();
    CNoiseInterface(const CNoiseInterface&) = delete;
    CNoiseInterface& operator=(const CNoiseInterface&) = delete;

    // Derived values.
    static double GetReliableIntegrationTime(double integrationMs, double exposureMs);
    static double GetCorrectedBlackStandardDeviation(int32_t type, bool bit33, double blackSd, double integrationMs,
                                                     double digitalGain, double analogGain);
    static double GetLongIntegrationThreshold(int32_t type, bool bit33);
    static bool IsLongIntegration(int32_t type, bool bit33, double integrationMs);
    static double GetNoiseLevel(double blackSd, double digitalGain, double analogGain, double exposureMs,
                                double integrationMs, int32_t shots, int32_t backType, int32_t type, bool preview,
                                int32_t logLevel);
    static double GetMaximalNoiseLevEstimate(double integrationMs, double analogGain, int32_t type);
    static double GetMinimalBSdEstimate(double integrationMs, double analogGain, int32_t type, int32_t shots);
    /// The black SD of an image from its measured values (count may be 0); the minimal
    /// estimate when they are missing or implausible.
    static double GetBlackSd(const double* values, int32_t count, int32_t type, int32_t shots, bool log,
                             double exposureMs, double integrationMs, double analogGain, double temperature);

    // Bayer and grey pass decisions.
    static bool UseSqrtNr(int32_t type);
    static bool GetSkip1stBayerPass(int32_t bias, int32_t type, double blackSd);
    static bool UseAdditionalBayerPass(int32_t bias, int32_t type);
    bool GetOmitBayerPass(int32_t bias, int32_t type, bool nonLinearGain, double integrationMs, double digitalGain,
                          double analogGain, double blackSd) const;
    bool GetOmitBayerPassLowRes();
    static bool GetSignShift(double isoSensitivityGain, double digitalGain, int32_t highlightRecovery,
                             int32_t channels);
    /// Writes the RGB noise gain to gainOut (may be null).
    static bool UseRgbNr(int32_t type, double* gainOut, double sensitivityGain, double extraGain, double analogGain,
                         double isoGain);

    // Hot-pixel decisions.
    /// The analog gain serves the rule of types 18 and 19.
    static bool UseOldMinMaxNr(int32_t bias, int32_t type, double storedIntegrationMs, double digitalGain,
                               double blackSd, double analogGain = 1);
    static bool GetSkipHotPixNr(int32_t bias, int32_t type, double integrationMs, double digitalGain,
                                double analogGain, double blackSd);
    static bool Use3PassHotPixNr(int32_t bias, int32_t type, double storedIntegrationMs, double digitalGain,
                                 double blackSd);
    bool UseAdditionalHotPixPass(int32_t bias, int32_t type, double storedIntegrationMs, double digitalGain,
                                 double analogGain, double blackSd) const;
    static bool UseGpuHotPixNr(int32_t type);
    static bool GetDetectTwinClusters(int32_t type, double integrationMs, bool bit33, double totalGain,
                                      double blackSd, double temperature, int32_t bias);
    static bool GetNoCrossColorEstimation(int32_t type, double integrationMs, double totalGain, bool bit33,
                                          double blackSd);
    static double GetHotPixNoiseWeight(double totalGain, double blackSd, double integrationMs, bool bit33,
                                       int32_t type);
    static double GetSDFact(int32_t type, bool bit33, double integrationMs, bool threePasses);
    static double GetHotPixSensorGain(double digitalGain, double totalGain, int32_t type);
    static double GetHotPixAbsMeanDiffFactor(double digitalGain, bool threePasses);
    static bool GetDarkInterpolation(int32_t type, double integrationMs, double totalGain, double blackSd,
                                     double temperature);
    static bool GetMSHotPixNr(double integrationMs, double totalGain, double temperature, int32_t type);
    static double GetMaxRidgeContrib(int32_t type, int32_t bias, double integrationMs, double totalGain,
                                     double blackSd, double temperature);
    static int32_t GetPreviewHotPix(double integrationMs, double digitalGain, double analogGain, double blackSd,
                                    int32_t bias, int32_t type);
    static double GetPreviewHotSdFact(int32_t passes);

    // Rules offered to other stages.
    static double GetLongIntegrationFactor(double integrationMs, int32_t type, bool bit33, bool linear);
    static int32_t GetBackGeneration(int32_t backType);
    static int32_t GetDcbNrLevel(int32_t bias, int32_t type, double level, double gain, double exposureMs,
                                 double integrationMs);
    /// The kernel size and luma and channel thresholds of an RGB pass for a noise level, sign
    /// shift and bias, with the DX adjustment (multiplyChannel triples the channel threshold);
    /// debug keys "lumafactorDX" and "centerfactorDX" scale the two thresholds. The pass is
    /// built for the query only and never runs.
    static void GetRgbNrDXParameters(double noiseLevel, bool signShift, int32_t bias, bool multiplyChannel,
                                     int32_t& kernelSize, int32_t& lumaThr, int32_t& channelThr);

    // Pass set-up.
    bool SetupPasses(int32_t* maxValueOut, CTaskQueues* progress);
    bool Setup1stBayerPass(CBayerNoiseReduction* pass);
    bool Setup2ndBayerPass();
    void SetupQuinParameters();
    int32_t GetMarginX() const;
    int32_t GetMarginY() const;
    /// Always null: none of the grey passes built here is a GPU grey pass of the strip kind.
    CNoiseReduction* GetGrayNrGpu() const { return nullptr; }
    bool LogStatsAfterNr();

    // The driver.
    /// Runs the passes over src (srcRect, srcStride) into dst (dstRect, dstStride); the two
    /// may be the same buffer. False (logged, nothing written) for impossible rectangles and
    /// a source that does not cover the destination and the margins; false when a pass fails.
    bool Run(uint16_t* src, CXRect srcRect, int32_t srcStride, uint16_t* dst, CXRect dstRect, int32_t dstStride);
    /// The grey pass over one-channel data, or a copy without one.
    bool RunLowRes(uint16_t* src, CXRect srcRect, int32_t srcStride, uint16_t* dst, CXRect dstRect,
                   int32_t dstStride);
    /// The old min/max filter over a whole buffer of width x height samples, in place.
    bool RunMinMaxOnly(int32_t width, int32_t height, uint16_t* data);
    /// Multi-shot hot-pixel removal in place over buffer (rect: width x height pixels of
    /// `shots` samples each); nothing with "noHotPixNr" or when the rule says no. True when
    /// the removal ran or was not needed; false when it could not run.
    static bool MultiShotHotPixelNr(uint16_t* buffer, const CXRect& rect, int32_t type, uint64_t rawCorrectionBits,
                                    const uint16_t* hotList, int32_t hotListCount, double integrationMs,
                                    double exposureMs, double isoGain, double sensitivityGain, double extraGain,
                                    double analogGain, double blackSd, double temperature, int32_t shots,
                                    int32_t bias, int32_t blackLevel, const CXRect& secondRect);
    /// Single-image hot-pixel removal in place over samples (rect, samplesPerRow) with the
    /// description's values. True when it ran or was not needed.
    static bool HotPixelNrForDescription(const sRawDescription& description, uint16_t* samples, const CXRect& rect,
                                         int32_t samplesPerRow);

    // Passes, for the stage and for tests.
    CBayerNoiseReduction* GetFirstPass() const { return fFirstPass.get(); }
    CBayerNoiseReduction* GetSecondPass() const { return fSecondPass.get(); }
    CNoiseReduction* GetGrayPass() const { return fGrayPass.get(); }
    CHotPixelNr* GetHotPixPass(int32_t index) const;
    CBnrGpu* GetGpuBayerPass() const { return fGpuBayerPass.get(); }
    CHotPixGpu* GetGpuHotPixPass() const { return fGpuHotPixPass.get(); }

    // Values, in declaration order.
    int32_t fLogLevel = 0;
    double fBlackSd = 0;
    int32_t fBlackLevel = 0;
    int32_t fNoiseFilterBias = 0;
    double fIsoGain = 1;
    double fAnalogGain = 1;
    double fIsoSensitivityGain = 1;
    double fDigitalGain = 1;
    double fTotalGain = 1;
    double fExposureTime = 0;
    double fIntegrationTime = 0;
    double fStoredIntegrationTime = 0;
    double fSensorTemperature = -274;
    bool fRawBit33 = false;
    double fCorrectedBlackSd = 0;
    double fLongIntegrationThreshold = 3999;
    bool fUseSimd = false;
    bool fOldMinMaxNr = false;
    bool fSkipHotPixNr = false;
    bool fSpotDetect = false;
    bool fAdditionalHotPixPass = false;
    bool fThreeHotPixPasses = false;
    bool fOmitBayerPass = false;
    bool fUseSqrt = false;
    bool fSkip1stBayerPass = false;
    bool fAdditionalBayerPass = false;
    int32_t fTimeLevel = 0;
    bool fOneDim = false;
    int32_t fSensorType = 0;
    int32_t fGpuHotPixOption = 0;
    int32_t fHighlightRecovery = 0;
    int32_t fBackType = 0;
    bool fLowRes = false;
    bool fGray = false;
    bool fBayer = false;
    bool fReducedLowResKernel = false;
    int32_t fGpuMode = 1;
    double fNoiseLevel = 0;
    bool fSignShift = false;

private:
    bool BuildCpuBayerPasses();
    void BuildGrayPass();
    void BuildHotPixPasses();
    std::unique_ptr<CHotPixelNr> MakeHotPixPass(int32_t index, bool twin, bool cc) const;
    bool RunBayerPasses(uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                        const CXRect& dstRect, int32_t dstStride);
    bool RunCpuBayerPasses(uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                           const CXRect& dstRect, int32_t dstStride);

    int32_t* fMaxValueOut = nullptr;
    CTaskQueues* fProgress = nullptr;
    bool fLkf = false;
    bool fEgp = true;
    std::unique_ptr<CBayerNoiseReduction> fFirstPass;
    std::unique_ptr<CBayerNoiseReduction> fSecondPass;
    std::unique_ptr<CNoiseReduction> fGrayPass;
    std::unique_ptr<CHotPixelNr> fHotPixPass[3];
    std::unique_ptr<CBnrGpu> fGpuBayerPass;
    std::unique_ptr<CHotPixGpu> fGpuHotPixPass;
};
