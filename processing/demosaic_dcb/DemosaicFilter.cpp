/*
 * Turns a one-sample Bayer image into a three-sample colour image as one stage of a filter chain.
 * Filter asks the stage before it for a rectangle widened by GetSourceRect and hands the pixels to
 * FilterResult, which picks the destination and runs an interpolation. With the debug key UseDcb
 * set, that is first the DCB object through RunDcb; without the key, or when DCB does not run, it
 * is GGDirInterpolator. Filter and FilterResult each compute the widened rectangle from the same
 * request, so GetSourceRect must answer both alike. A caller's output image is written directly
 * only when its size and sample count match; otherwise the result is delivered into it at the end.
 */
#include "processing/demosaic_dcb/DemosaicFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_interp/GGDirImage.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

CDemosaicFilter::CDemosaicFilter(const CVector3& gains, int32_t colorFilter, int32_t sensorType, CXPoint bayerPhase,
                                 bool useGpu, double scale, double quality, double noiseLevel, double lateGain,
                                 CTaskQueues* progress)
    : CImageFilter("demosaic", 2.0, progress),
      fGains(gains),
      fScale(scale),
      fColorFilter(colorFilter),
      fNoiseLevel(noiseLevel),
      fLateGain(lateGain),
      fQuality(quality),
      fSensorType(sensorType),
      fBayerPhase(bayerPhase),
      fUseGpu(useGpu)
{
}

CDemosaicFilter::~CDemosaicFilter() = default;

// Grows the request by the interpolation margin, then moves edges outward only, so the margin is
// never cut. With UseDcb and phase 0, columns 101 .. 201 become 85 .. 217; the left edge goes to
// 84, the width of 133 is made even with right = 218, and 134 is brought to a multiple of four
// with right = 220. Nothing is clipped to the picture here.
CXRect CDemosaicFilter::GetSourceRect(const CXRect& rect)
{
    const int32_t m = IsDebugKeySet("UseDcb") ? 16 : GetInterpolationMargin(fColorFilter);
    CXRect r = rect;
    r.Inset(-m, -m);
    // Left plus phase, and below it top plus phase, is made even, so that every source rectangle
    // starts on the same site of the 2 x 2 colour pattern.
    if (((int64_t(r.left) + fBayerPhase.x) & 1) != 0)
        r.left -= 1;
    if (((int64_t(r.top) + fBayerPhase.y) & 1) != 0)
        r.top -= 1;
    if (((int64_t(r.right) - r.left) & 1) != 0)
        r.right += 1;
    if (((int64_t(r.bottom) - r.top) & 1) != 0)
        r.bottom += 1;
    // The width is already even, so the remainder can only be 0 or 2 and one step of two columns
    // is enough. The height needs only to be even.
    if (((int64_t(r.right) - r.left) % 4) != 0)
        r.right += 2;
    return r;
}

// Demosaics rect out of the source pixels of q. outRowSamples counts 16-bit samples, not bytes.
// False means that DCB did not run, and the caller then falls back to the other interpolation.
bool CDemosaicFilter::RunDcb(const CXRect& rect, const CXRect& q, CBufferedImage& source, uint16_t* out,
                             int32_t outRowSamples)
{
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    // The DCB object writes packed rows; a padded destination gets them through a copy.
    const bool packed = outRowSamples == w * 3;
    std::vector<uint16_t> temporary;
    if (!packed)
        temporary.resize(size_t(w) * size_t(h) * 3);
    uint16_t* target = packed ? out : temporary.data();
    bool ok = false;
    {
        // The source's full row length goes in as the width, so any samples past q's right edge
        // count as part of the crop and the rows stay aligned. The differences between rect and q
        // place the request inside it: rect.left = 101 with q.left = 84 gives 17.
        CDcbInterpolation dcb(int32_t(source.fSamplesPerRow), q.bottom - q.top, source.fData, rect, rect.left - q.left,
                              fScale, fNoiseLevel, rect.top - q.top, 0, fSensorType, fGains.x, fGains.y, fGains.z, 0,
                              fColorFilter, 0, target, false);
        ok = dcb.CheckBuffers() && dcb.Run();
    }
    // Only w * 3 samples of each row are copied, which leaves the destination's row padding
    // untouched.
    if (ok && !packed)
        for (int32_t y = 0; y < h; ++y)
            std::copy_n(temporary.data() + int64_t(y) * w * 3, size_t(w) * 3, out + int64_t(y) * outRowSamples);
    return ok;
}

// Returns a new image, or a handle to destination when one is given; null on failure or
// cancellation. The source's first pixel is taken to be the top-left corner of
// GetSourceRect(rect).
std::shared_ptr<CBufferedImage> CDemosaicFilter::FilterResult(CXRect rect,
                                                              std::shared_ptr<CBufferedImage> source,
                                                              CBufferedImage* destination)
{
    if (source == nullptr)
        return nullptr;
    const int64_t w = int64_t(rect.right) - rect.left, h = int64_t(rect.bottom) - rect.top;
    sGGDirImage dst;
    std::shared_ptr<CBufferedImage> result;
    if (destination != nullptr) {
        GGDirWrapImage(dst, *destination);
        // The deleter does nothing because the caller keeps ownership of destination; the returned
        // handle must not be used after that image is gone.
        result = std::shared_ptr<CBufferedImage>(destination, [](CBufferedImage*) {});
    } else if (w > 0 && h > 0 && w <= std::numeric_limits<int32_t>::max() / 8 &&
               h <= std::numeric_limits<int32_t>::max()) {
        // The width limit keeps a row's byte count within 32 bits: three 16-bit samples take 6
        // bytes a pixel, and the limit leaves room for 8.
        GGDirAllocImage(dst, int32_t(w), int32_t(h), 3);
        result = GGDirMakeBufferedImage(dst, true);
    }
    // Empty and oversized requests end here too, since they skipped the allocation and left result
    // null.
    if (result == nullptr || dst.data == nullptr || w <= 0 || h <= 0) {
        DebugTrace("CDemosaicFilter::FilterResult error allocating %d x %d pixels", int(w), int(h));
        return nullptr;
    }
    const CXRect q = GetSourceRect(rect);
    const int64_t qw = int64_t(q.right) - q.left, qh = int64_t(q.bottom) - q.top;
    // Both images may be larger than needed, but not smaller; the interpolations rely on the whole
    // of q being present.
    if (source->fData == nullptr || source->fSamplesPerPixel != 1 || int64_t(source->fWidth) < qw ||
        int64_t(source->fHeight) < qh || dst.samples != 3 || dst.width < w || dst.height < h) {
        DebugLog("Error! CDemosaicFilter::FilterResult() source %ux%ux%u for %lldx%lld, destination %dx%dx%d for "
                 "%lldx%lld",
                 source->fWidth, source->fHeight, source->fSamplesPerPixel, (long long)qw, (long long)qh, dst.width,
                 dst.height, dst.samples, (long long)w, (long long)h);
        return nullptr;
    }
    const bool dump = IsDebugKeySet("DumpDemosaic");
    if (dump)
        CGenImage::DumpRawBuffer(int32_t(source->fSamplesPerRow), int32_t(qh), source->fData, "Befdemosaic");

    bool done = false;
    if (IsDebugKeySet("UseDcb")) {
        // rowBytes is halved to count 16-bit samples: 600 bytes for 100 pixels give 300 = 100 * 3,
        // a packed row that needs no temporary copy.
        done = RunDcb(rect, q, *source, dst.data, dst.rowBytes / 2);
        if (!done)
            DebugLog("Warning! CDemosaicFilter::FilterResult() the DCB demosaic of (%d,%d,%d,%d) did not run; "
                     "interpolating instead",
                     rect.left, rect.top, rect.right, rect.bottom);
    }
    if (!done) {
        sGGDirImage src;
        GGDirWrapImage(src, *source);
        // The source may be larger than q, so the wrapped view is cut down to the rectangle the
        // interpolator is told about.
        src.width = int32_t(qw);
        src.height = int32_t(qh);
        const ResultCode rc = GGDirInterpolator(CXPoint(q.left, q.top), rect, fGains, int16_t(fColorFilter), fProgress,
                                                int32_t(fNoiseLevel), fScale, 1.0, fLateGain, fQuality, src, dst,
                                                fUseGpu);
        // A cancelled run returns null like a failed one, but is not logged as an error.
        if (rc != kVarOK) {
            if (rc != kVarCancel)
                DebugLog("Error! CDemosaicFilter::FilterResult() interpolation of (%d,%d,%d,%d) failed: 0x%08X",
                         rect.left, rect.top, rect.right, rect.bottom, unsigned(rc));
            return nullptr;
        }
    }
    // The source is not needed any more; dropping this reference before the dump's clone lets its
    // memory go if nobody else holds it.
    source.reset();
    if (dump)
        if (std::unique_ptr<CBufferedImage> packed = result->Clone())
            CGenImage::DumpRawBuffer(int32_t(w), int32_t(h), packed->fData, "CDemosaicFilter-FilterResult", 3);
    return result;
}

// Null means no source, a cancellation or a failure in either stage. Cancellation is tested
// between the stages and once more after the last.
std::shared_ptr<CBufferedImage> CDemosaicFilter::Filter(CXRect rect, CBufferedImage* output,
                                                        CBufferedImage* reserved, CFilterContext* context)
{
    if (fSource == nullptr || IsCancelled())
        return nullptr;
    const CXRect q = GetSourceRect(rect);
    std::shared_ptr<CBufferedImage> source = fSource->Filter(q, nullptr, reserved, context);
    if (source == nullptr || IsCancelled())
        return nullptr;
    const int64_t w = int64_t(rect.right) - rect.left, h = int64_t(rect.bottom) - rect.top;
    CBufferedImage* into = nullptr;
    // Only an exact match may be written in place; any other output is filled from a separate
    // result at the end.
    if (output != nullptr && output->fData != nullptr && output->fSamplesPerPixel == 3 &&
        int64_t(output->fWidth) == w &&
        int64_t(output->fHeight) == h)
        into = output;
    // Moving the source leaves no reference here, so the reset inside FilterResult can free it.
    std::shared_ptr<CBufferedImage> result = FilterResult(rect, std::move(source), into);
    // On a cancellation at this point a matching output already holds the new pixels, although
    // null is returned.
    if (result == nullptr || IsCancelled())
        return nullptr;
    // The callback sees the finished image before it is delivered into an output that did not
    // match.
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, result.get(), q, rect);
    if (output != nullptr && into == nullptr)
        return DeliverInto(std::move(result), *output);
    return result;
}
