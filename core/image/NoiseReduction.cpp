/*
 * Sets up a noise reduction pass and prepares its samples. The main constructor turns gains, bias
 * and noise level into scaling factors, a clip level and a kernel size, with debug keys able to
 * override some of them. SetBuffers comes next, because it checks the rectangles against the
 * channel count and lays out an in-place copy by the kernel size. The black offset subtraction and
 * the dark sample count then work on the attached buffers. A second constructor derives an object
 * from a parent, taking over its parameters and replacing only the buffers and sizes it is given.
 */
#include "core/image/NoiseReduction.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "core/image/GenImage.h"
#include "core/image/PassLog.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

// Adds the eight lanes as unsigned 16-bit values. The caller lets no lane pass 32767, so the sum
// is at most 262136.
int32_t SumLanes(__m128i lanes)
{
    alignas(16) uint16_t v[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), lanes);
    int32_t sum = 0;
    for (uint16_t x : v)
        sum += x;
    return sum;
}

// A gain that is not a positive finite number would make log2 and the clip level infinite.
double UsableGain(double gain)
{
    // isfinite also turns away NaN, so log2 and the divisions by a gain get a positive finite
    // number.
    return std::isfinite(gain) && gain > 0 ? gain : 1.0;
}

// dst = src - offset clipped to 0..65535; returns the count clipped at 0. Eight samples at a
// time with saturating 16-bit arithmetic, which is exact for offsets within +-65535; larger
// offsets and the last samples go one by one.
int32_t SubtractOffsetSamples(const uint16_t* src, int32_t count, int32_t offset, uint16_t* dst)
{
    int32_t truncated = 0;
    int32_t i = 0;
    if (offset > 0 && offset <= 65535) {
        // The casts keep the bit pattern: 40000 is stored as -25536, and the unsigned saturating
        // instructions read it as 40000 again.
        const __m128i amount = _mm_set1_epi16(int16_t(uint16_t(offset)));
        const __m128i zero = _mm_setzero_si128();
        const int32_t groups = count / 8 * 8;
        int64_t notBelow = 0;
        while (i < groups) {
            // 16-bit lane counters, emptied before they can overflow.
            const int32_t end = i + std::min(groups - i, 8 * 32767);
            // A lane gains at most 1 per group of eight, so after 32767 groups it holds at most
            // 32767.
            __m128i lanes = zero;
            for (; i < end; i += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
                // The group is loaded before it is stored, so dst may be the same pointer as src,
                // as in the member SubtractOffset.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_subs_epu16(v, amount));
                // offset - src saturates to 0 exactly when src is not below the offset; the
                // all-ones lanes of the comparison count one each.
                lanes = _mm_sub_epi16(lanes, _mm_cmpeq_epi16(_mm_subs_epu16(amount, v), zero));
            }
            notBelow += SumLanes(lanes);
        }
        // Only samples strictly below the offset count as truncated. With offset 100, a sample of
        // 99 becomes 0 and counts; a sample of 100 also becomes 0 but does not.
        truncated = int32_t(groups - notBelow);
    } else if (offset < 0 && offset >= -65535) {
        // Nothing goes below 0; the top saturates at 65535.
        const __m128i amount = _mm_set1_epi16(int16_t(uint16_t(-offset)));
        // Adding cannot clip at 0, so truncated stays 0 here. With offset -100 a sample of 65500
        // becomes 65535.
        for (; i + 8 <= count; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_adds_epu16(v, amount));
        }
    }
    // 64 bits, because subtracting an offset near INT_MIN from a sample would overflow 32 bits.
    const int64_t off = offset;
    // Continues where the vector loops stopped: the last seven samples at most, or the whole run
    // when the offset was outside their range.
    for (; i < count; ++i) {
        const int64_t v = int64_t(src[i]) - off;
        truncated += v < 0 ? 1 : 0;
        dst[i] = uint16_t(std::clamp<int64_t>(v, 0, 65535));
    }
    return truncated;
}

}  // namespace

double CNoiseReduction::DebugValue(const char* name, double defaultValue)
{
    return gDebugManager != nullptr ? gDebugManager->GetDouble(name, defaultValue) : defaultValue;
}

// Converting an out-of-range double to int is undefined in C++, so NaN becomes 0 and the limits
// are tested before the cast. Values in between are cut toward zero: 1.9 gives 1 and -1.9 gives
// -1.
int32_t CNoiseReduction::ClampToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(INT_MAX))
        return INT_MAX;
    if (value <= double(INT_MIN))
        return INT_MIN;
    return int32_t(value);
}

// Seconds on the monotonic clock. Its zero point is arbitrary, so only the difference of two
// readings means anything; changes to the wall clock do not make it jump.
double CNoiseReduction::Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

CNoiseReduction::CNoiseReduction(int32_t channels, int32_t blackOffset, int32_t noiseFilterBias, bool signShift,
                                 int32_t* maxValueOut, double noiseLevel, double integrationTime,
                                 double digitalGain, double analogGain, double negativeBiasFactor,
                                 int32_t kernelStep, CTaskQueues* progress, bool useSimd, const char* fileName)
    : fIntegrationTime(integrationTime), fNoiseLevel(noiseLevel), fProgress(progress)
{
    fDigitalGain = UsableGain(digitalGain);
    fAnalogGain = UsableGain(analogGain);
    // NaN compares unequal to everything, so a NaN gain is reported here too.
    if (fDigitalGain != digitalGain || fAnalogGain != analogGain)
        DebugTrace("Warning! CNoiseReduction::CNoiseReduction() digital gain %g analog gain %g: unusable gains "
                   "taken as 1",
                   digitalGain, analogGain);
    fSensorGain = fDigitalGain * fAnalogGain;
    fFileName = fileName != nullptr ? fileName : "Unknown File";
    fChannels = channels;
    // The largest sample that the digital gain keeps within 65535: gain 2 gives 32767. A gain
    // below 1 gives a level above the 16-bit range, 131070 for 0.5.
    fClipLevel = ClampToInt(65535.0 / fDigitalGain);
    fNoiseFilterBias = noiseFilterBias;
    fKernelStep = kernelStep;
    fUseSimd = useSimd;
    fSignShift = signShift;
    fTestDarkPixels = IsDebugKeySet("TestDarkPixels");
    fScalarFill = IsDebugKeySet("NrScalarFill");
    fBlackOffset = IsDebugKeySet("BlackOffset") ? ClampToInt(CNoiseReduction::DebugValue("BlackOffset", 0)) : blackOffset;
    // maxValueOut is written only without the sign shift; with it the caller's variable keeps its
    // value.
    if (signShift) {
        fMaxValue = 65535;
    } else {
        fMaxValue = 32767;
        if (maxValueOut != nullptr)
            *maxValueOut = 32767;
    }
    fLogLevel = ClampToInt(CNoiseReduction::DebugValue("LogNr", 0));
    fTimeLevel = ClampToInt(CNoiseReduction::DebugValue("TimeNr", 0));
    fDumpLevel = ClampToInt(CNoiseReduction::DebugValue("DumpNr", 0));

    const double b = fNoiseFilterBias;
    const double g = fSensorGain;
    double channelFactor;
    double averagesFactor;
    // For a positive bias both factors fall as the sensor gain rises: gain 1 gives 10 for each,
    // and from gain 21 on the channel factor stays at 2. Otherwise negativeBiasFactor scales both,
    // and only the averages factor depends on the gain.
    if (fNoiseFilterBias > 0) {
        const double e = 50.0 / (g + 4.0);
        channelFactor = std::max(2.0, e);
        averagesFactor = std::max(1.66, e);
    } else {
        channelFactor = 2.0 * negativeBiasFactor;
        averagesFactor = 18.0 * negativeBiasFactor / (g + 2.0);
    }
    // The bias acts as a percentage around 1, so bias 0 gives exactly 1. At sensor gain 1, bias 10
    // gives (10 * 10 + 100) / 100 = 2. The floor of 0.1 keeps strongly negative biases from making
    // a scale zero or negative.
    fScalingChannel = std::max(0.1, (channelFactor * b + 100.0) / 100.0);
    fScalingAverages = std::max(0.1, (averagesFactor * b + 100.0) / 100.0);

    const int32_t k = CalcKernelSize(fNoiseFilterBias, fKernelStep, fDigitalGain, fAnalogGain, fNoiseLevel);
    fKernelSizeX = fKernelSizeY = fMarginX = fMarginY = k;
}

// A null pointer or a zero size means "as in the parent". A source pointer taken over this way may
// lie in the parent's private copy, which this object does not own, so the parent must then
// outlive it and keep its buffers.
CNoiseReduction::CNoiseReduction(const CNoiseReduction& parent, uint16_t* srcData, int32_t srcWidth,
                                 int32_t srcStride, int32_t srcHeight, uint16_t* dstData, int32_t dstWidth,
                                 int32_t dstStride, int32_t dstHeight)
    : fDigitalGain(parent.fDigitalGain),
      fAnalogGain(parent.fAnalogGain),
      fSensorGain(parent.fSensorGain),
      fIntegrationTime(parent.fIntegrationTime),
      fNoiseLevel(parent.fNoiseLevel),
      fProgress(parent.fProgress),
      fFileName(parent.fFileName),
      fChannels(parent.fChannels),
      fClipLevel(parent.fClipLevel),
      fNoiseFilterBias(parent.fNoiseFilterBias),
      fKernelStep(parent.fKernelStep),
      fUseSimd(parent.fUseSimd),
      fSignShift(parent.fSignShift),
      fTestDarkPixels(parent.fTestDarkPixels),
      fScalarFill(parent.fScalarFill),
      fBlackOffset(parent.fBlackOffset),
      fMaxValue(parent.fMaxValue),
      fLogLevel(parent.fLogLevel),
      fTimeLevel(parent.fTimeLevel),
      fDumpLevel(parent.fDumpLevel),
      fLogFile(parent.fLogFile),
      fKernelSizeX(parent.fKernelSizeX),
      fKernelSizeY(parent.fKernelSizeY),
      fStepX(parent.fStepX),
      fStepY(parent.fStepY),
      fChannelThr(parent.fChannelThr),
      fLumaThr(parent.fLumaThr),
      fScalingChannel(parent.fScalingChannel),
      fScalingAverages(parent.fScalingAverages)
{
    fSrcData = srcData != nullptr ? srcData : parent.fSrcData;
    fSrcData_da = fSrcData;
    fDstData = dstData != nullptr ? dstData : parent.fDstData;
    fSrcWidth = srcWidth != 0 ? srcWidth : parent.fSrcWidth;
    fSrcStride = srcStride != 0 ? srcStride : parent.fSrcStride;
    fSrcHeight = srcHeight != 0 ? srcHeight : parent.fSrcHeight;
    fDstWidth = dstWidth != 0 ? dstWidth : parent.fDstWidth;
    fDstStride = dstStride != 0 ? dstStride : parent.fDstStride;
    fDstHeight = dstHeight != 0 ? dstHeight : parent.fDstHeight;
    if (fSrcData != nullptr && fSrcData == fDstData && fSrcWidth > 0 && fSrcHeight > 0 && fChannels > 0) {
        // Same rule as SetBuffers: a private source the caller fills.
        const size_t pad = fUseSimd ? (reinterpret_cast<uintptr_t>(fSrcData) / 2) % 8 : 0;
        // make_unique zeroes the samples; no pixels are copied here, unlike in SetBuffers.
        fSrcCopy = std::make_unique<uint16_t[]>(size_t(fSrcWidth) * size_t(fSrcHeight) * size_t(fChannels) + pad);
        fSrcData = fSrcCopy.get();
        fSrcData_da = fSrcCopy.get() + pad;
        fOwnsSrcCopy = true;
    }
}

CNoiseReduction::~CNoiseReduction()
{
    ReleaseBuffers();
    if (fSrcImage != nullptr && fDstImage != nullptr && fSrcImage->fBuffer.pV == fDstImage->fBuffer.pV)
        DebugTrace("fSrcImage and fDstImage share same image buffer");
}

// fSrcData is left alone although it may point into the freed copy, so code that goes on using the
// object must set it anew, as SetBuffers does.
void CNoiseReduction::ReleaseBuffers()
{
    fSrcCopy.reset();
    fOwnsSrcCopy = false;
    fSrcData_da = nullptr;
    fSrcRect.reset();
    fDstRect.reset();
}

// Both pointers must already address the top-left sample of their rectangle: only the rectangle
// sizes are used, left and top are not added. The old buffers are dropped first, so after a
// failure both data pointers are null and SubtractOffset() and TestDarkPixels() refuse to run.
bool CNoiseReduction::SetBuffers(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                                 const CXRect& dstRect, int32_t dstStride)
{
    ReleaseBuffers();
    fSrcData = nullptr;
    fDstData = nullptr;
    // 64-bit differences, since right minus left can overflow 32 bits for extreme rectangles.
    const int64_t srcWidth = int64_t(srcRect.right) - srcRect.left;
    const int64_t srcHeight = int64_t(srcRect.bottom) - srcRect.top;
    const int64_t dstWidth = int64_t(dstRect.right) - dstRect.left;
    const int64_t dstHeight = int64_t(dstRect.bottom) - dstRect.top;
    if (srcData == nullptr || dstData == nullptr) {
        DebugTrace("Error! CNoiseReduction::SetBuffers() source %p destination %p", static_cast<void*>(srcData),
                   static_cast<void*>(dstData));
        return false;
    }
    // Strides count samples, not bytes: 100 pixels of 3 channels need at least 300. Empty
    // rectangles pass, negative strides do not.
    if (fChannels <= 0 || srcWidth < 0 || srcHeight < 0 || dstWidth < 0 || dstHeight < 0 || srcWidth > INT_MAX ||
        srcHeight > INT_MAX || dstWidth > INT_MAX || dstHeight > INT_MAX ||
        srcWidth * fChannels > srcStride || dstWidth * fChannels > dstStride) {
        DebugTrace("Error! CNoiseReduction::SetBuffers() source %lldx%lld stride %d, destination %lldx%lld stride %d, "
                   "%d channels",
                   (long long)srcWidth, (long long)srcHeight, srcStride, (long long)dstWidth, (long long)dstHeight,
                   dstStride, fChannels);
        return false;
    }
    fSrcWidth = int32_t(srcWidth);
    fSrcHeight = int32_t(srcHeight);
    const size_t rowSamples = size_t(fSrcWidth) * size_t(fChannels);
    if (srcData == dstData) {
        // The pass writes the caller's buffer while it reads; it reads a packed copy of the
        // source rectangle instead, padded so that the copy keeps the caller's 16-byte phase.
        const size_t pad = fUseSimd ? (reinterpret_cast<uintptr_t>(srcData) / 2) % 8 : 0;
        fSrcCopy = std::make_unique<uint16_t[]>(rowSamples * size_t(fSrcHeight) + pad);
        fOwnsSrcCopy = true;
        fSrcData = fSrcCopy.get();
        // The copy has no gaps between rows. The cast fits because the check above bounded the row
        // by the int32 source stride.
        fSrcStride = int32_t(rowSamples);
        uint16_t* target = fSrcCopy.get();
        // A source address 6 bytes past a 16-byte boundary gives a pad of 3 samples. The shift is
        // applied only for three channels with SIMD and a kernel of 7 or more; otherwise the
        // pixels start at the beginning of the block.
        if (fChannels == 3 && fUseSimd && fKernelSizeX >= 7)
            target += pad;
        fSrcData_da = target;
        for (int32_t y = 0; y < fSrcHeight; ++y)
            std::memcpy(target + size_t(y) * rowSamples, srcData + int64_t(y) * srcStride,
                        rowSamples * sizeof(uint16_t));
    } else {
        fOwnsSrcCopy = false;
        fSrcData = srcData;
        fSrcData_da = srcData;
        fSrcStride = srcStride;
    }
    fDstData = dstData;
    fDstWidth = int32_t(dstWidth);
    fDstHeight = int32_t(dstHeight);
    fDstStride = dstStride;
    fSrcRect = std::make_unique<CXRect>(srcRect);
    fDstRect = std::make_unique<CXRect>(dstRect);
    return fSrcData != nullptr;
}

// Returns the number of samples clipped at 0, or -1 when nothing was done. In the -1 cases dst is
// not written, so with offset 0 a separate destination does not receive a copy of the source.
int32_t CNoiseReduction::SubtractOffset(const uint16_t* src, int32_t count, int32_t offset, uint16_t* dst,
                                        CPassLog* logFile)
{
    if (count <= 0) {
        DebugTrace("CNoiseReduction::SubtractOffset() Nothing to do nelem=%d", count);
        return -1;
    }
    if (src == nullptr) {
        DebugTrace("CNoiseReduction::SubtractOffset() Nothing to do srcData NULL");
        return -1;
    }
    if (dst == nullptr) {
        DebugTrace("CNoiseReduction::SubtractOffset() Nothing to do dstData NULL");
        return -1;
    }
    if (offset == 0) {
        DebugTrace("CNoiseReduction::SubtractOffset() Nothing to do subtractOffset=%d", offset);
        return -1;
    }
    int32_t truncated = SubtractOffsetSamples(src, count, offset, dst);
    if (logFile != nullptr)
        logFile->Print("SubtractOffset=%d, truncated %d samples \n", offset, truncated);
    return truncated;
}

int32_t CNoiseReduction::SubtractOffset()
{
    // The count of 0 makes the other overload trace the reason and return -1.
    if (fDstData == nullptr || fDstWidth <= 0 || fDstHeight <= 0)
        return SubtractOffset(fDstData, 0, fBlackOffset, fDstData, fLogFile.get());
    // Row by row: the destination rectangle need not fill its stride.
    int32_t truncated = 0;
    const int32_t rowSamples = fDstWidth * fChannels;
    for (int32_t y = 0; y < fDstHeight; ++y) {
        uint16_t* row = fDstData + int64_t(y) * fDstStride;
        // No log is passed, so that the total is printed once below instead of a line per row.
        // Count and offset are the same for each row, so a -1 comes on the first row, before any
        // sample has changed.
        const int32_t n = SubtractOffset(row, rowSamples, fBlackOffset, row, nullptr);
        if (n < 0)
            return n;
        truncated += n;
    }
    if (fLogFile != nullptr)
        fLogFile->Print("SubtractOffset=%d, truncated %d samples \n", fBlackOffset, truncated);
    return truncated;
}

// True means that the samples were counted, not that dark ones were found. With a positive black
// offset the zero samples are included in nlow as well.
bool CNoiseReduction::TestDarkPixels()
{
    if (fSrcData == nullptr)
        return false;
    int32_t nlow = 0;
    int32_t nZero = 0;
    const int32_t rowSamples = fSrcWidth * fChannels;
    for (int32_t y = 0; y < fSrcHeight; ++y) {
        const uint16_t* row = fSrcData + int64_t(y) * fSrcStride;
        for (int32_t i = 0; i < rowSamples; ++i) {
            nlow += row[i] < fBlackOffset ? 1 : 0;
            nZero += row[i] == 0 ? 1 : 0;
        }
    }
    if (fLogFile != nullptr)
        fLogFile->Print("nlow=%d nZero=%d\n", nlow, nZero);
    if (fLogLevel > 0)
        DebugTrace("TestDarkPixels(): nlow=%d nZero=%d", nlow, nZero);
    return true;
}

int32_t CNoiseReduction::CalcKernelSize(int32_t noiseFilterBias, int32_t kernelStep, double digitalGain,
                                        double analogGain, double noiseLevel)
{
    const double dg = UsableGain(digitalGain);
    const double ag = UsableGain(analogGain);
    const int32_t b = noiseFilterBias;
    double t = noiseLevel * std::log(ag + 1.0) / 10.0;
    // This key can only raise the noise term: noise level 10 at analog gain 1 then gives 2 instead
    // of 0.69.
    if (IsDebugKeySet("KernelSizeNoiseOfsMin"))
        t = std::max(noiseLevel / 5.0, t);
    // Each doubling of the digital gain adds 5. From here k is 64-bit, so that a huge bias cannot
    // overflow it.
    int64_t k = ClampToInt(5.0 * std::log2(dg) + 4.0 + t);
    if (b > 0)
        k += int64_t(25) * b / 10;
    else if (b < 0)
        k += ClampToInt(6.0 * b / dg);
    k = std::max<int64_t>(k, 8);
    // Bias 10 asks for the largest kernel whatever the gains, but the rounding below still
    // applies: step 5 turns 32 into 30.
    if (b == 10)
        k = 32;
    const int64_t step = kernelStep > 0 ? kernelStep : 1;
    // Rounds to the nearest multiple of the step, halves upward: 10 with step 4 becomes 12. The
    // limit of 32 is applied afterwards and wins, so with step 5 a 34 goes to 35 and ends at 32,
    // which is no multiple.
    k = (k + step / 2) / step * step;
    k = std::min<int64_t>(std::max<int64_t>(k, step), 32);
    // Bias -10 brings the kernel down to a single step, which may be below the minimum of 8 used
    // above.
    if (b == -10)
        k = std::min<int64_t>(k, step);
    // Comes last, so the forced size overrides every rule above, including the rounding to the
    // step, and may be 0.
    if (IsDebugKeySet("ForceNRKernelSize"))
        k = std::clamp(ClampToInt(CNoiseReduction::DebugValue("ForceNRKernelSize", 0)), 0, kMaxKernelSize);
    return int32_t(k);
}
