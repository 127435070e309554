#pragma once
// CNoiseReduction: the base of the noise passes over 16-bit sample buffers (the grey passes,
// the RGB pass and the Bayer passes). It holds what every pass shares: the capture's gains,
// integration time and noise level, the user's strength (the noise-filter bias) with the
// kernel size and threshold scalings derived from them, the buffers and rectangles of a run,
// the black offset, the debug switches for logs, timing and dumps, and the statistics the
// logs print.
//
// Buffers: a pass reads S(x, y) = fSrcData[y * fSrcStride + x * fChannels + c], with (0, 0) the
// top-left pixel of the source rectangle, and writes the destination rectangle from its own
// top-left pixel. When source and destination are the same buffer, SetBuffers first copies
// the source rectangle into a packed private buffer (fSrcStride is then that copy's stride),
// and the pass writes its results at the positions of the source.
//
// An object is used by one thread; tiles and strips run in parallel with one object each
// (the region constructor makes them from a parent).

#include "core/image/ChannelStats.h"

#include <cstdint>
#include <memory>
#include <string>

class CGenImage;
class CPassLog;
class CTaskQueues;
class CXRect;

class CNoiseReduction {
public:
    /// Bias, gains and noise level as the decision layer computes them. A digital or analog
    /// gain that is not a positive finite number counts as 1 (logged). With sign shift clear
    /// the maximum value is 32767 and is written to maxValueOut when given.
    CNoiseReduction(int32_t channels, int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                    int32_t* maxValueOut, double noiseLevel, double integrationTime, double digitalGain,
                    double analogGain, double negativeBiasFactor, int32_t kernelStep, CTaskQueues* progress,
                    bool useSimd, const char* fileName);
    /// A tile of the parent's image: every null pointer or zero number takes the parent's
    /// value. The log file is shared with the parent; margins are left to the subclass.
    CNoiseReduction(const CNoiseReduction& parent, uint16_t* srcData, int32_t srcWidth, int32_t srcStride,
                    int32_t srcHeight, uint16_t* dstData, int32_t dstWidth, int32_t dstStride, int32_t dstHeight);
    virtual ~CNoiseReduction();

    CNoiseReduction(const CNoiseReduction&) = delete;
    CNoiseReduction& operator=(const CNoiseReduction&) = delete;

    /// Filters the source rectangle into the destination rectangle; strides count samples.
    /// The source must exceed the destination by the margins on every side. Nonzero when the
    /// destination was produced.
    virtual int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                        const CXRect& dstRect, int32_t dstStride) = 0;
    virtual void CalcMarginX() = 0;
    virtual void CalcMarginY() = 0;
    /// The set-up that starts every run: sizes, strides, rectangle copies, and the private
    /// copy of the source when source and destination are the same buffer. False (logged,
    /// nothing set) for a null buffer, a negative size or a rectangle wider than its stride.
    virtual bool SetBuffers(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                            const CXRect& dstRect, int32_t dstStride);

    /// dst[i] = src[i] - offset clipped to 0..65535 for count samples (src and dst may be
    /// the same). Returns the number clipped at 0, or -1 (logged) when there is nothing to do.
    static int32_t SubtractOffset(const uint16_t* src, int32_t count, int32_t offset, uint16_t* dst,
                                  CPassLog* logFile);
    /// Subtracts fBlackOffset in place from the destination rectangle of the last run.
    int32_t SubtractOffset();
    /// Counts the source samples below the black offset and those equal to 0, into the log.
    bool TestDarkPixels();
    /// The kernel size for the bias, kernel step (a power of two), gains and noise level.
    static int32_t CalcKernelSize(int32_t noiseFilterBias, int32_t kernelStep, double digitalGain,
                                  double analogGain, double noiseLevel);
    /// The largest kernel a forced size may ask for: an image side.
    static constexpr int32_t kMaxKernelSize = 65535;
    static bool IsMultipleOf8(int32_t size) { return (size & 7) == 0; }

    /// The value of a debug key, or the default when the key is absent.
    static double DebugValue(const char* name, double defaultValue);
    /// Truncates toward zero into the int range; NaN gives 0.
    static int32_t ClampToInt(double value);

    double fDigitalGain = 1;
    double fAnalogGain = 1;
    double fSensorGain = 1;
    double fIntegrationTime = 0;
    double fNoiseLevel = 0;
    uint16_t* fSrcData = nullptr;
    uint16_t* fSrcData_da = nullptr;
    uint16_t* fDstData = nullptr;
    CTaskQueues* fProgress = nullptr;
    std::string fFileName;
    std::unique_ptr<CGenImage> fSrcImage;
    int32_t fSrcWidth = 0;
    int32_t fSrcHeight = 0;
    std::unique_ptr<CGenImage> fDstImage;
    int32_t fDstWidth = 0;
    int32_t fDstHeight = 0;
    int32_t fSrcStride = 0;
    int32_t fDstStride = 0;
    std::unique_ptr<CXRect> fSrcRect;
    std::unique_ptr<CXRect> fDstRect;
    int32_t fChannels = 1;
    int32_t fClipLevel = 65535;
    int32_t fNoiseFilterBias = 0;
    int32_t fKernelStep = 16;
    bool fUseSimd = false;
    bool fSignShift = false;
    bool fTestDarkPixels = false;
    bool fScalarFill = false;
    bool fOwnsSrcCopy = false;
    int32_t fBlackOffset = 0;
    int32_t fMaxValue = 65535;
    int32_t fLogLevel = 0;
    int32_t fTimeLevel = 0;
    int32_t fDumpLevel = 0;
    /// The pass's text log; shared by the objects of one image's tiles.
    std::shared_ptr<CPassLog> fLogFile;
    int32_t fKernelSizeX = 0;
    int32_t fKernelSizeY = 0;
    int32_t fMarginX = 0;
    int32_t fMarginY = 0;
    int32_t fStepX = 1;
    int32_t fStepY = 1;
    int32_t fChannelThr = 0;
    int32_t fLumaThr = 0;
    double fScalingChannel = 1;
    double fScalingAverages = 1;
    sChannelStats fStatsBefore[4];
    sChannelStats fStatsAfter[4];

protected:
    /// Seconds of the monotonic clock, for the timing lines.
    static double Now();

private:
    void ReleaseBuffers();
    /// The private source buffer; its first fSrcData_da - fSrcData samples are the phase pad.
    std::unique_ptr<uint16_t[]> fSrcCopy;
};
