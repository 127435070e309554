// The driver of CNoiseInterface: runs the passes the object has built over one region of a
// 16-bit Bayer buffer, in a fixed order: the first hot-pixel pass, the old min/max filter,
// the Bayer noise reduction (GPU, or first and second pass), the black-offset subtraction,
// then the second and third hot-pixel passes. Also the grey driver, the min/max-only entry
// and the static hot-pixel entries for multi-shot and single captures.

#include "processing/noise/NoiseInterface.h"

#include "core/image/MosaicImage.h"
#include "core/image/PassLog.h"
#include "core/records/RawDescription.h"
#include "processing/bayernr/BayerNoiseReduction.h"
#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/hotpixels/HotPixelMetal.h"
#include "processing/hotpixels/HotPixelMultiNr.h"
#include "processing/hotpixels/HotPixelNr.h"
#include "processing/hotpixels/MinMaxNr.h"
#include "processing/noise/NoiseInterfacePrivate.h"

#include <cstring>
#include <vector>

using namespace noise;

namespace {

// Subtracts in 64 bits, so a rectangle with extreme corners cannot overflow before CheckRect has
// looked at it. An inverted rectangle gives a negative number.
int64_t Width(const CXRect& r) { return int64_t(r.right) - r.left; }
int64_t Height(const CXRect& r) { return int64_t(r.bottom) - r.top; }

/// Whether inner, grown by (mx, my) on every side, lies inside outer.
bool Covers(const CXRect& outer, const CXRect& inner, int32_t mx, int32_t my)
{
    // Sums in 64 bits, so growing a rectangle near the int32_t limits cannot wrap and pass by
    // accident. With inner running from 10 to 20 and mx 4, outer must reach from 6 or less to 24
    // or more.
    return int64_t(inner.left) - mx >= outer.left && int64_t(inner.top) - my >= outer.top &&
           int64_t(inner.right) + mx <= outer.right && int64_t(inner.bottom) + my <= outer.bottom;
}

// Refuses a null buffer, an empty or inverted rectangle and one wider than its stride. Once it has
// passed, the stride is positive and the callers may narrow width and height to int32_t without
// loss.
bool CheckRect(const char* caller, const char* which, const uint16_t* data, const CXRect& r, int32_t stride)
{
    if (data == nullptr || Width(r) <= 0 || Height(r) <= 0 || Width(r) > stride || Width(r) > INT32_MAX ||
        Height(r) > INT32_MAX) {
        DebugTrace("Error! CNoiseInterface::%s() %s %p (%d,%d,%d,%d) stride %d refused", caller, which,
                   static_cast<const void*>(data), r.left, r.top, r.right, r.bottom, stride);
        return false;
    }
    return true;
}

/// The dstRect part of the source into the destination, row by row; the two may be the
/// same buffer (rows then move in the order that reads each before it is overwritten).
void CopyPart(const uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst, const CXRect& dstRect,
              int32_t dstStride)
{
    // Both rectangles share one coordinate system while each buffer pointer stands at its own
    // rectangle's top-left sample. With srcRect starting at (2,2) and dstRect at (10,11), the copy
    // begins 8 samples in and 9 rows down.
    const int64_t ox = int64_t(dstRect.left) - srcRect.left;
    const int64_t oy = int64_t(dstRect.top) - srcRect.top;
    const size_t row = size_t(Width(dstRect)) * sizeof(uint16_t);
    const int64_t rows = Height(dstRect);
    // When both sides lie in one buffer with the same stride, a destination that starts later in
    // memory would overwrite source rows not yet read, so the last row goes first. In the other
    // case the first row goes first.
    const bool upwards = dst > src + oy * srcStride + ox;
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t y = upwards ? rows - 1 - i : i;
        const uint16_t* from = src + (oy + y) * srcStride + ox;
        uint16_t* to = dst + y * dstStride;
        // A row already in place is skipped. memmove is needed because a sideways shift within one
        // buffer makes a row overlap itself.
        if (from != to)
            std::memmove(to, from, row);
    }
}

/// Subtracts the black offset from the rectangle's rows; the samples clipped at 0.
int32_t SubtractRows(uint16_t* dst, const CXRect& rect, int32_t stride, int32_t offset, CPassLog* log)
{
    int32_t clipped = 0;
    for (int64_t y = 0; y < Height(rect); ++y) {
        uint16_t* row = dst + y * stride;
        // The row is both input and output, so the subtraction needs no second buffer. Only
        // positive results are added, so a negative return cannot lower the total.
        const int32_t n = CNoiseReduction::SubtractOffset(row, int32_t(Width(rect)), offset, row, nullptr);
        if (n > 0)
            clipped += n;
    }
    if (log != nullptr)
        log->Print("SubtractOffset=%d, truncated %d samples \n", offset, clipped);
    return clipped;
}

/// One hot-pixel pass in place over a buffer; the pass's output image is made over this
/// buffer for this run (a pass serves every run of its object).
bool RunHotPixPass(CHotPixelNr& pass, uint16_t* data, const CXRect& rect, int32_t stride)
{
    // The height comes from the rectangle but the row length from the stride, so that the output
    // image steps through the buffer as the caller's rows do. A refused attach returns false, and
    // Run then stops.
    if (!pass.AttachBuffer(stride, int32_t(Height(rect)), data))
        return false;
    return pass.Run(data, rect, stride, data, rect, stride);
}

void LogStats(const char* title, const uint16_t* data, int32_t width, int32_t height)
{
    // Wraps the caller's memory instead of copying it; the constructor takes a non-const pointer,
    // hence the cast. Run passes the stride as the width, because the wrap is given no separate
    // row distance.
    CMosaicImage image(width, height, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(data), -1, 0);
    sChannelStats stats[4];
    if (!CMosaicImage::GetStats(image, stats))
        return;
    DebugTrace("%s\nChannel   Mean   StdDev    Min   Max", title);
    for (int32_t c = 0; c < 4; ++c)
        DebugTrace("%8s %8g %8g %8g %8g", image.GetChannelName(c), stats[c].mean, stats[c].sd, stats[c].min,
                   stats[c].max);
}

}  // namespace

// Works partly on the source itself: the first hot-pixel pass and the min/max filter change src in
// place, so a caller must not expect its samples back untouched. The result reaches dst in the
// Bayer or copy step, and the later hot-pixel passes then work on dst alone. Returns false as soon
// as a rectangle is refused or a step whose result is checked fails.
bool CNoiseInterface::Run(uint16_t* src, CXRect srcRect, int32_t srcStride, uint16_t* dst, CXRect dstRect,
                          int32_t dstStride)
{
    // The caller's destination rectangle is kept as given: widening it to the stride would
    // write past the row whenever the rectangle does not start at the row's first sample.
    if (!CheckRect("Run", "source", src, srcRect, srcStride) ||
        !CheckRect("Run", "destination", dst, dstRect, dstStride))
        return false;
    // Decided once for the whole run. RunBayerPasses may drop the GPU pass later, and it then
    // checks the margins of the CPU passes itself. Without a Bayer pass the samples are only
    // copied, so no margin is asked for.
    const bool bayer = fGpuBayerPass != nullptr || fFirstPass != nullptr || fSecondPass != nullptr;
    const int32_t mx = bayer ? GetMarginX() : 0;
    const int32_t my = bayer ? GetMarginY() : 0;
    if (!Covers(srcRect, dstRect, mx, my)) {
        DebugTrace("Error! CNoiseInterface::Run() source (%d,%d,%d,%d) does not cover destination (%d,%d,%d,%d) with "
                   "margins %d x %d",
                   srcRect.left, srcRect.top, srcRect.right, srcRect.bottom, dstRect.left, dstRect.top, dstRect.right,
                   dstRect.bottom, mx, my);
        return false;
    }
    const int32_t srcHeight = int32_t(Height(srcRect));
    if (Key("ReadRawBefNr") && Key("NoSmp")) {
        // Debug input from the dump folder, read into the source buffer and no further.
        CMosaicImage wrap(srcStride, srcHeight, 1, 1, CGenImage::kWrap, src, -1, 0);
        wrap.ReadRaw("ReadRaw", Level("ReadRawOfsX"), Level("ReadRawOfsY"), Level("ReadRawSrcW"),
                     Level("ReadRawSrcH"));
    }
    const bool dump = Key("DumpNr");
    if (dump)
        CGenImage::DumpRawBuffer(srcStride, srcHeight, src, "BeforeNr");
    if (fLogLevel > 3)
        LogStats("Before NR:", src, srcStride, srcHeight);

    // 5. Hot pixels, first pass, in place on the source.
    bool ok = true;
    bool gpuHot = false;
    if (fGpuHotPixPass != nullptr) {
        // Source and destination are the same buffer and rectangle, so the later steps read the
        // corrected samples wherever the pass ran.
        gpuHot = fGpuHotPixPass->Run(src, srcRect, srcStride, src, srcRect, srcStride);
        // The CPU pass is built only on the first failure and stays in slot 0, so later runs that
        // need it find it there. Its two flags are worked out again from the values the object
        // holds.
        if (!gpuHot && fHotPixPass[0] == nullptr) {
            // The GPU pass did not run: its CPU form takes its place.
            DebugTrace("CNoiseInterface::Run() the GPU hot-pixel pass did not run; the CPU pass runs instead");
            const bool twin = GetDetectTwinClusters(fSensorType, fIntegrationTime, fRawBit33, fTotalGain,
                                                    fCorrectedBlackSd, fSensorTemperature, fNoiseFilterBias);
            const bool cc = GetNoCrossColorEstimation(fSensorType, fIntegrationTime, fTotalGain, fRawBit33,
                                                      fCorrectedBlackSd);
            fHotPixPass[0] = MakeHotPixPass(0, twin, cc);
        }
    }
    // The GPU and CPU forms exclude each other: the CPU pass runs only when the GPU pass is absent
    // or reported failure. With neither present, ok stays true and the data goes on unchanged.
    if (!gpuHot && fHotPixPass[0] != nullptr) {
        const double start = ProcessorSeconds();
        ok = RunHotPixPass(*fHotPixPass[0], src, srcRect, srcStride);
        if (fTimeLevel > 1)
            DebugTrace("Hot Pix Nr P1 took %f seconds", ProcessorSeconds() - start);
    }
    if (!ok)
        return false;

    // 7. Old min/max.
    if (fOldMinMaxNr) {
        const double start = ProcessorSeconds();
        // RunMinMaxOnly takes one number as both width and row distance. Passing the stride keeps
        // each row starting where it should; the rectangle's width would shift every row after the
        // first whenever the two differ.
        RunMinMaxOnly(srcStride, srcHeight, src);
        if (fLogLevel > 0)
            DebugTrace("OldMinMax took %f seconds", ProcessorSeconds() - start);
        if (dump)
            CGenImage::DumpRawBuffer(srcStride, srcHeight, src, "OldMinMax");
    }

    // 8. Bayer noise reduction and the black offset.
    bool r = ok;
    if (bayer) {
        r = RunBayerPasses(src, srcRect, srcStride, dst, dstRect, dstStride);
    } else {
        const double start = ProcessorSeconds();
        // The copy comes before the subtraction, so with separate buffers the source keeps its
        // black offset and only the destination loses it.
        CopyPart(src, srcRect, srcStride, dst, dstRect, dstStride);
        if (fBlackLevel > 0) {
            const int32_t clipped = SubtractRows(dst, dstRect, dstStride, fBlackLevel, nullptr);
            if (fLogLevel > 3 || fTimeLevel > 1)
                DebugTrace("Black Offset Subtracted %d; Ntrunc=%d %f seconds", fBlackLevel, clipped,
                           ProcessorSeconds() - start);
        }
    }
    if (!r)
        return false;

    // 10. Later hot-pixel passes, in place on the destination. A GPU pass that ran stands
    // for them.
    if (fAdditionalHotPixPass && !gpuHot && fHotPixPass[1] != nullptr) {
        const double start = ProcessorSeconds();
        r = RunHotPixPass(*fHotPixPass[1], dst, dstRect, dstStride);
        if (fTimeLevel > 1)
            DebugTrace("2nd pass Hot Pixel took %f seconds", ProcessorSeconds() - start);
        // The third pass depends on the second having succeeded. A third pass that is switched on
        // but was not built fails the run, while a missing second pass skips both without an
        // error.
        if (fThreeHotPixPasses && r) {
            if (fHotPixPass[2] != nullptr) {
                const double start3 = ProcessorSeconds();
                r = RunHotPixPass(*fHotPixPass[2], dst, dstRect, dstStride);
                if (fLogLevel > 0)
                    DebugTrace("3rd pass Hot Pixel took %f seconds", ProcessorSeconds() - start3);
            } else {
                r = false;
            }
        }
    }
    if (dump)
        CGenImage::DumpRawBuffer(dstStride, int32_t(Height(dstRect)), dst, "AfterNr");
    return r;
}

// Tries the GPU pass first and falls back to the CPU passes. When the GPU pass succeeds, no
// black-offset subtraction follows on this side; RunCpuBayerPasses does its own at the end.
bool CNoiseInterface::RunBayerPasses(uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                                     const CXRect& dstRect, int32_t dstStride)
{
    if (fGpuBayerPass != nullptr) {
        if (fGpuBayerPass->Run(src, srcRect, srcStride, dst, dstRect, dstStride) != 0)
            return true;
        // The GPU pass did not run: the CPU passes it stands for run instead, when the
        // source holds their margins.
        DebugTrace("CNoiseInterface::Run() the GPU Bayer pass did not run; the CPU passes run instead");
        // The GPU pass is dropped for good, so later runs of this object go straight to the CPU
        // passes. The reset and the build come before the margin check because Run checked the
        // source against the margins in force while the GPU pass still existed.
        fGpuBayerPass.reset();
        if (fFirstPass == nullptr)
            BuildCpuBayerPasses();
        if (!Covers(srcRect, dstRect, GetMarginX(), GetMarginY())) {
            DebugTrace("Error! CNoiseInterface::Run() the source does not hold the margins %d x %d of the CPU passes",
                       GetMarginX(), GetMarginY());
            return false;
        }
    }
    return RunCpuBayerPasses(src, srcRect, srcStride, dst, dstRect, dstStride);
}

bool CNoiseInterface::RunCpuBayerPasses(uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                                        const CXRect& dstRect, int32_t dstStride)
{
    CBayerNoiseReduction* first = fFirstPass.get();
    CBayerNoiseReduction* second = fSecondPass.get();
    // The first pass is required even when fSkip1stBayerPass is set, because its log is still used
    // in that case.
    if (first == nullptr)
        return false;
    const int32_t mx = GetMarginX();
    const int32_t my = GetMarginY();
    // The passes read their window from the source's first sample on and write the
    // destination from the sample that lies the margins further in, in whole quads on the
    // source's Bayer phase. A destination on the other phase, or of an odd size, is filtered
    // as the even-sized region on the phase around it, into a buffer of its own.
    const int64_t ox = int64_t(dstRect.left) - mx - srcRect.left;
    const int64_t oy = int64_t(dstRect.top) - my - srcRect.top;
    CXRect work(dstRect.left - int32_t(ox & 1), dstRect.top - int32_t(oy & 1), dstRect.right, dstRect.bottom);
    work.right += int32_t(Width(work) & 1);
    work.bottom += int32_t(Height(work) & 1);
    // Run or RunBayerPasses has already shown that the destination with its margins fits, so an
    // odd ox or oy is at least 1 and the step left or up stays inside. Only the rounding at the
    // right and bottom can leave the source.
    if (!Covers(srcRect, work, mx, my)) {
        DebugTrace("Error! CNoiseInterface::Run() the source (%d,%d,%d,%d) holds no whole quads around the "
                   "destination (%d,%d,%d,%d) with margins %d x %d",
                   srcRect.left, srcRect.top, srcRect.right, srcRect.bottom, dstRect.left, dstRect.top, dstRect.right,
                   dstRect.bottom, mx, my);
        return false;
    }
    // inner lies an even number of samples and rows from the source's corner, so innerSrc starts
    // on the same Bayer colour as src.
    const CXRect inner(work.left - mx, work.top - my, work.right + mx, work.bottom + my);
    uint16_t* innerSrc = src + (int64_t(inner.top) - srcRect.top) * srcStride + (int64_t(inner.left) - srcRect.left);
    // With the destination in the source buffer the passes read a copy of the source.
    std::vector<uint16_t> sourceCopy;
    int32_t innerStride = srcStride;
    // Both ends point just past the last sample of the last row and leave out its padding. The
    // test below treats the buffers as half-open address ranges, so one that begins exactly where
    // the other ends does not count as overlapping.
    const uint16_t* srcEnd = src + (Height(srcRect) - 1) * srcStride + Width(srcRect);
    const uint16_t* dstEnd = dst + (Height(dstRect) - 1) * dstStride + Width(dstRect);
    if (dst < srcEnd && src < dstEnd) {
        // The copy is packed, with the width of inner as its stride, so both innerStride and
        // innerSrc must change before a pass sees them. It is taken after the hot-pixel and
        // min/max steps and thus holds their corrections.
        innerStride = int32_t(Width(inner));
        sourceCopy.resize(size_t(Width(inner)) * size_t(Height(inner)));
        for (int64_t y = 0; y < Height(inner); ++y)
            std::memcpy(sourceCopy.data() + y * innerStride, innerSrc + y * srcStride,
                        size_t(innerStride) * sizeof(uint16_t));
        innerSrc = sourceCopy.data();
    }
    std::vector<uint16_t> workBuffer;
    uint16_t* out = dst;
    int32_t outStride = dstStride;
    // When work equals the destination, the passes write straight into dst. Otherwise the added
    // samples need room of their own, since writing them to dst could touch samples outside the
    // caller's rectangle.
    if (!(work == dstRect)) {
        outStride = int32_t(Width(work));
        workBuffer.resize(size_t(Width(work)) * size_t(Height(work)));
        out = workBuffer.data();
    }
    bool r = true;
    CPassLog* log = nullptr;
    if (!fSkip1stBayerPass) {
        if (second != nullptr) {
            // The first pass writes over its own input and the second reads the result from there.
            // Unless sourceCopy was made, that input is the caller's source buffer.
            first->Run(innerSrc, inner, innerStride, innerSrc, inner, innerStride);
            r = second->Run2P(innerSrc, inner, innerStride, out, work, outStride);
            log = second->fLogFile.get();
        } else {
            // With a single pass there is no intermediate result, so it writes directly to the
            // output and its nonzero return means success.
            r = first->Run(innerSrc, inner, innerStride, out, work, outStride) != 0;
            log = first->fLogFile.get();
        }
    } else if (second != nullptr) {
        // The first pass is skipped but its log is not: the second pass takes it over, so that its
        // lines and the subtraction's line go to the same log.
        second->fLogFile = first->fLogFile;
        r = second->Run2P(innerSrc, inner, innerStride, out, work, outStride);
        log = second->fLogFile.get();
    } else {
        // With the first pass skipped and no second one, the samples only move from inner to work
        // and the margins fall away.
        CopyPart(innerSrc, inner, innerStride, out, work, outStride);
        log = first->fLogFile.get();
    }
    // Only the caller's rectangle is taken from the work buffer, which drops the samples added for
    // whole quads. With work from 10 to 22 and the destination from 11 to 21, one column goes on
    // each side. The subtraction comes afterwards, so its count covers the caller's samples alone.
    if (out != dst)
        CopyPart(out, work, outStride, dst, dstRect, dstStride);
    if (fBlackLevel > 0) {
        const int32_t clipped = SubtractRows(dst, dstRect, dstStride, fBlackLevel, log);
        if (fLogLevel > 1)
            DebugTrace("Black Offset Subtracted %d; Ntrunc=%d", fBlackLevel, clipped);
    }
    return r;
}

// Filters the buffer in place, with rows that follow each other at a distance of width. It returns
// true when MinMaxOnly gives 0, the reverse of the Bayer passes, where 0 means failure.
bool CNoiseInterface::RunMinMaxOnly(int32_t width, int32_t height, uint16_t* data)
{
    if (data == nullptr || width <= 0 || height <= 0) {
        DebugTrace("Error! CNoiseInterface::RunMinMaxOnly() buffer %p %d x %d refused", static_cast<void*>(data),
                   width, height);
        return false;
    }
    // Scales the black deviation handed to the filter; the default of 1 leaves fCorrectedBlackSd
    // as it is.
    const double f = Value("darkRMSmult", 1);
    const double start = ProcessorSeconds();
    CMinMaxNr record;
    record.mEnableSIMD = fUseSimd;
    // Clears the lowest bit, so an odd last row is not handed to the filter: 101 rows become 100.
    const int32_t even = height & ~1;
    const int32_t result = MinMaxOnly(record, data, width, even, nullptr, 2, 100, f * fCorrectedBlackSd, fUseSimd);
    // The timing lines go to the first Bayer pass's log, so an object without that pass or its log
    // writes none, whatever the level.
    if (fLogLevel > 8 && fFirstPass != nullptr && fFirstPass->fLogFile != nullptr) {
        fFirstPass->fLogFile->Print("MinMaxOnly of %d x %d pixels took %f seconds\n", width, height,
                                    ProcessorSeconds() - start);
        fFirstPass->fLogFile->Print("MinMaxOnly of %d x%dd pixels nHot=%d\n", width, height, record.fCorrected);
    }
    return result == 0;
}

// Takes the grey path with the same rectangle rules as Run, but with no hot-pixel step and no
// black-offset subtraction. Without a grey pass it is a plain copy and needs no margins.
bool CNoiseInterface::RunLowRes(uint16_t* src, CXRect srcRect, int32_t srcStride, uint16_t* dst, CXRect dstRect,
                                int32_t dstStride)
{
    if (!CheckRect("RunLowRes", "source", src, srcRect, srcStride) ||
        !CheckRect("RunLowRes", "destination", dst, dstRect, dstStride))
        return false;
    const int32_t mx = fGrayPass != nullptr ? GetMarginX() : 0;
    const int32_t my = fGrayPass != nullptr ? GetMarginY() : 0;
    if (!Covers(srcRect, dstRect, mx, my)) {
        DebugTrace("Error! CNoiseInterface::RunLowRes() source (%d,%d,%d,%d) does not cover destination "
                   "(%d,%d,%d,%d) with margins %d x %d",
                   srcRect.left, srcRect.top, srcRect.right, srcRect.bottom, dstRect.left, dstRect.top, dstRect.right,
                   dstRect.bottom, mx, my);
        return false;
    }
    const int32_t srcHeight = int32_t(Height(srcRect));
    const int32_t dstHeight = int32_t(Height(dstRect));
    const bool dump = Key("DumpNr");
    if (dump)
        CGenImage::DumpRawBuffer(srcStride, srcHeight, src, "BeforeNr");
    // Treats the buffer as one channel, unlike LogStats, which reports four. Both calls pass the
    // stride as the width, so that the wrapped rows line up.
    auto logStats = [&](const char* title, const uint16_t* data, int32_t width, int32_t height) {
        CGenImage image(width, height, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(data), -1);
        sChannelStats s;
        if (CGenImage::GetChannelStats(image, &s))
            DebugTrace("%s Mean=%8g SD=%8g Min=%8g Max=%8g", title, s.mean, s.sd, s.min, s.max);
    };
    if (fLogLevel > 4)
        logStats("Before NR:", src, srcStride, srcHeight);
    bool r = true;
    if (fGrayPass == nullptr) {
        const double start = ProcessorSeconds();
        CopyPart(src, srcRect, srcStride, dst, dstRect, dstStride);
        if (fTimeLevel > 1)
            DebugTrace("RunLowRes() copy took %f seconds", ProcessorSeconds() - start);
    } else {
        // The pass returns a number, and anything but 0 counts as success.
        r = fGrayPass->Run(src, srcRect, srcStride, dst, dstRect, dstStride) != 0;
        if (fLogLevel > 4)
            logStats("After NR:", dst, dstStride, dstHeight);
    }
    if (dump)
        CGenImage::DumpRawBuffer(dstStride, dstHeight, dst, "AfterNr");
    return r;
}

// Works out gain and integration time from the capture's values, lets GetMSHotPixNr decide whether
// correction is wanted, and only then builds a pass for this one call. True also means that
// nothing had to be done.
bool CNoiseInterface::MultiShotHotPixelNr(uint16_t* buffer, const CXRect& rect, int32_t type,
                                          uint64_t rawCorrectionBits, const uint16_t* hotList, int32_t hotListCount,
                                          double integrationMs, double exposureMs, double isoGain,
                                          double sensitivityGain, double extraGain, double analogGain,
                                          double blackSd, double temperature, int32_t shots, int32_t bias,
                                          int32_t blackLevel, const CXRect& secondRect)
{
    if (Key("noHotPixNr"))
        return true;
    const double t = GetReliableIntegrationTime(integrationMs, exposureMs);
    // An extra gain that is not finite or not above 0.01 counts as 1, so a missing factor cannot
    // bring the product to zero. dg leaves out the analog gain and G includes it;
    // GetHotPixSensorGain is given both.
    const double dg = SaneGain(isoGain) * SaneGain(sensitivityGain) *
                      (std::isfinite(extraGain) && extraGain > 0.01 ? extraGain : 1.0);
    const double G = dg * SaneGain(analogGain);
    blackSd = Finite(blackSd, 0);
    // The fallback of -274 lies below absolute zero in degrees Celsius, so it cannot be mistaken
    // for a real reading.
    temperature = Finite(temperature, -274);
    // This decision comes before the buffer check, so a null buffer is no error when no correction
    // is wanted.
    if (!GetMSHotPixNr(t, G, temperature, type)) {
        if (Key("LogHotNr"))
            DebugTrace("No hotPixelNr CCD=%d integrationTimeMs=%g totalGain=%g", type, t, G);
        return true;
    }
    if (buffer == nullptr || Width(rect) <= 0 || Height(rect) <= 0) {
        DebugTrace("Error! CNoiseInterface::MultiShotHotPixelNr() buffer %p (%d,%d,%d,%d) refused",
                   static_cast<void*>(buffer), rect.left, rect.top, rect.right, rect.bottom);
        return false;
    }
    const double start = ProcessorSeconds();
    const bool bit33 = (rawCorrectionBits >> 33) & 1;
    const bool twin = GetDetectTwinClusters(type, t, bit33, G, blackSd, temperature, bias);
    const bool dark = GetDarkInterpolation(type, t, G, blackSd, temperature);
    const bool cc = GetNoCrossColorEstimation(type, t, G, bit33, blackSd);
    // Six-shot data comes at twice the sensor's resolution: the rectangles name sensor pixels.
    const int32_t d = shots > 5 ? 2 : 1;
    // With six shots d is 2, and a rectangle from 0 to 8000 becomes 0 to 4000. The division is in
    // integers, so odd edges lose their half.
    const CXRect r(rect.left / d, rect.top / d, rect.right / d, rect.bottom / d);
    const CXRect second = secondRect / d;
    const double ridge = GetMaxRidgeContrib(type, bias, t, G, blackSd, temperature);
    // The row length given is the width of the halved rectangle, so the buffer's rows must be
    // packed without padding.
    CHotPixelMultiNr nr(buffer, shots, r, second, int32_t(Width(r)), blackSd, ridge,
                        GetHotPixNoiseWeight(G, blackSd, t, bit33, type), GetSDFact(type, bit33, t, true),
                        GetHotPixSensorGain(dg, G, type), 5.0, 10.0, twin, cc, bias, blackLevel, dark, 0, type == 6,
                        hotList, hotListCount, r.left, r.top);
    // Has to be set before Run. Integration above 2000 ms or the Cosmic key turns it on, and
    // NoCosmic overrides both.
    if ((t > 2000 || Key("Cosmic")) && !Key("NoCosmic"))
        nr.CosmicRayDetect(true);
    const bool ok = nr.Run();
    if (Level("TimeNr") > 1)
        DebugTrace("RunHotPixMultiNr took %f seconds", ProcessorSeconds() - start);
    return ok;
}

// Follows the same steps as MultiShotHotPixelNr for a single capture, with values from the
// description, no extra gain and a bias of 0. The samples are corrected in place, and true again
// covers the case where no correction is wanted.
bool CNoiseInterface::HotPixelNrForDescription(const sRawDescription& d, uint16_t* samples, const CXRect& rect,
                                               int32_t samplesPerRow)
{
    if (Key("noHotPixNr"))
        return true;
    const double t = GetReliableIntegrationTime(d.integrationTimeMs, d.exposureTimeMs);
    const double dg = SaneGain(d.isoGain) * SaneGain(d.sensitivityGain);
    const double G = dg * SaneGain(d.analogGain);
    const int32_t type = d.ccdType;
    const double B = Finite(d.blackStandardDeviation, 0);
    const double T = Finite(d.sensorTemperature, -274);
    if (!GetMSHotPixNr(t, G, T, type)) {
        if (Key("LogHotNr"))
            DebugTrace("No hotPixelNr CCD=%d integrationTimeMs=%g totalGain=%g", type, t, G);
        return true;
    }
    if (!CheckRect("HotPixelNrForDescription", "image", samples, rect, samplesPerRow))
        return false;
    const bool bit33 = (d.dngRawCorrectionBits >> 33) & 1;
    const bool twin = GetDetectTwinClusters(type, t, bit33, G, B, T, 0);
    const bool cc = GetNoCrossColorEstimation(type, t, G, bit33, B);
    // The pass is built over the caller's samples and lives for this call only, so it needs no
    // AttachBuffer step as the object's kept passes do.
    CHotPixelNr nr(samples, rect, samplesPerRow, twin, cc, 0, d.blackLevel, GetDarkInterpolation(type, t, G, B, T), 0,
                   false, B, GetHotPixNoiseWeight(G, B, t, bit33, type), GetSDFact(type, bit33, t, false),
                   GetHotPixSensorGain(dg, G, type), GetHotPixAbsMeanDiffFactor(dg, false), 10);
    return nr.Run(samples, rect, samplesPerRow, samples, rect, samplesPerRow, CHotPixelNr::kGreenRing8);
}
