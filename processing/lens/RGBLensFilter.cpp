/*
 * Passes RGB tiles through a lens correction and carries mask values and rectangles of the
 * corrected image back to uncorrected positions. Prepare has to run first: it settles fFlags and
 * fValid and builds the correction that the tile calls and the reverse transforms share. For a
 * tile, GetSourceRect says how much source is needed and FilterResult hands that source to
 * Correct. While fValid is false, pixels pass through uncorrected and no transform is registered.
 * The tile calls change no member, because several threads may run them on one filter.
 */
#include "processing/lens/RGBLensFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/records/RawDescription.h"
#include "processing/lens/LensCastAnalysis.h"
#include "processing/lens/LensCorrectionBase.h"
#include "processing/lens/LensSimd.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include <sys/mman.h>

namespace {

constexpr double kWeight = 1.5;
constexpr int32_t kFixedLensSensor = 18;
// Pixels added on each side beyond the lens's own margins in region mode.
constexpr int32_t kMargin = 12;

/// Truncation towards zero; a value outside the 32-bit range (or not a number) gives INT_MIN.
int32_t TruncatedEdge(double v)
{
    // The test is written negated so that a NaN, which fails both comparisons, is caught as well;
    // converting such a value to an integer would be undefined. The bounds are exclusive and one
    // step wide of the range at the low end, since -2147483648.5 still truncates to a valid
    // INT_MIN.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT_MIN;
    return int32_t(v);
}

/// Asks for huge pages under a large new buffer about to be written once: a mask of a large
/// tile is tens of megabytes, whose small pages would each fault on first touch.
void AdviseHugePages(void* data, size_t bytes)
{
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    // The start is rounded up and the end down, so only whole 2 MiB pages inside the buffer are
    // advised. A 3 MiB buffer starting 1 MiB past a boundary gives one page, from 2 MiB to 4 MiB.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    // A buffer that contains no whole huge page is left alone. The result of madvise is ignored
    // because this is a hint and the memory works the same without it.
    if (data != nullptr && end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

CRGBLensFilter::CRGBLensFilter(int32_t flags, int32_t amount, int32_t colorTemperature, int32_t lensIndex,
                               int32_t aperture, double distance, double pixelPitchMeters, bool wholeImage,
                               int32_t previewWidth, int32_t previewHeight,
                               std::shared_ptr<const sRawDescription> description, std::vector<sDngOpcode> opcodes,
                               CTaskQueues* progress)
    : CImageFilter("RGBLens", kWeight, progress), fFlags(flags), fAmount(amount), fColorTemperature(colorTemperature),
      fLensIndex(lensIndex), fAperture(aperture), fDistance(distance), fWholeImage(wholeImage),
      fPreviewWidth(previewWidth), fPreviewHeight(previewHeight), fDescription(std::move(description)),
      fPixelPitch(pixelPitchMeters), fOpcodes(std::move(opcodes))
{
    // Without a description the defaults in the class stay: one shot, sensor type 0, orientation
    // 0.
    if (fDescription != nullptr) {
        fShotCount = fDescription->shotCount;
        fSensorType = fDescription->ccdType;
        fOrientation = fDescription->orientation;
    }
    // This has to follow the reading of the description. It replaces the requested flags entirely,
    // so even a request of 0 becomes distortion alone.
    if (fSensorType == kFixedLensSensor)
        fFlags = 2;
    // At this point fValid says only that the preview size is usable; Prepare decides whether
    // there is anything to correct.
    fValid = previewWidth != 0 && previewHeight != 0;
    if (!fValid)
        DebugLog("CRGBLensFilter::CRGBLensFilter(): fValid == false because fPreviewWidth/fPreviewHeight == 0");
}

CRGBLensFilter::~CRGBLensFilter() = default;

void CRGBLensFilter::Prepare(CFilterContext* context)
{
    if (!fValid)
        return;
    // Cleared before the checks, so that each early return below leaves the filter passing data
    // through. Once a preparation has ended this way, a further call returns at the test above.
    fValid = false;
    if (context == nullptr) {
        DebugLog("Error! CRGBLensFilter::Prepare() no context; the filter passes its data through");
        return;
    }
    const int32_t W = context->fFullWidth, H = context->fFullHeight;
    // The preview size is turned to match the orientation of the full image: for 4000 x 6000 a
    // preview of 600 x 400 becomes 400 x 600. A square image or preview is left as it is.
    if ((W > H && fPreviewWidth < fPreviewHeight) || (W < H && fPreviewWidth > fPreviewHeight))
        std::swap(fPreviewWidth, fPreviewHeight);
    // A single shot in region mode without opcodes loses its chromatic aberration bit: flags 7
    // become 6, and flags 1 become 0, which ends the preparation just below.
    if (!fWholeImage && fShotCount == 1 && fOpcodes.empty())
        fFlags &= ~1;
    if (fFlags == 0)
        return;
    fLensCorrection = std::make_shared<CLensCorrectionBase>(fColorTemperature, fLensIndex, fAperture, W, H, fDistance,
                                                            fPixelPitch, fPreviewWidth, fPreviewHeight, fOrientation,
                                                            fFlags, fDescription.get(), fOpcodes);
    // Opcodes alone are enough to keep the filter active when the lens has no data of its own.
    fValid = fLensCorrection->HasLensData() || !fOpcodes.empty();
}

CXRect CRGBLensFilter::GetSourceRect(const CXRect& rect)
{
    CXRect r = rect;
    if (!fValid)
        return r;
    // In whole-image mode the negative inset grows the rectangle by one pixel on each side, and
    // the lens margins are not asked for.
    if (fWholeImage) {
        r.Inset(-1, -1);
        return r;
    }
    // Fall-off alone changes brightness and moves no pixels, so the source rectangle equals the
    // requested one.
    if ((fFlags & 3) == 0)
        return r;
    // The debug key is looked up only for six shots or more, as the && stops before it otherwise.
    return GrowSourceRect(rect, fLensCorrection->GetMargins(rect, fFlags), fShotCount,
                          fShotCount >= 6 && IsDebugKeySet("Bmc2RgbMarginOld"));
}

CXRect CRGBLensFilter::GrowSourceRect(const CXRect& rect, const CXRect& m, int32_t shotCount, bool oldMargin)
{
    CXRect r = rect;
    if (shotCount >= 6 && oldMargin) {
        // The margins are signed, so the largest reach is taken from their absolute values.
        const int32_t e = std::max({std::abs(m.left), std::abs(m.right), std::abs(m.top), std::abs(m.bottom)});
        // Integer division rounds down to a multiple of 4: for e = 9, 13 / 4 * 4 = 12, and g = 26.
        const int32_t g = (e + 4) / 4 * 4 + 14;
        r.Inset(-g, -g);
    } else {
        // Margins are offsets to the edges, negative ones moving left and top outwards. With left
        // = 100 and m.left = -5 the result is 100 - 5 - 12 = 83; with right = 200 and m.right = 7
        // it is 219.
        r.left += m.left - kMargin;
        r.top += m.top - kMargin;
        r.right += m.right + kMargin;
        r.bottom += m.bottom + kMargin;
    }
    return r;
}

std::shared_ptr<CBufferedImage> CRGBLensFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                             CBufferedImage* output)
{
    if (source == nullptr)
        return nullptr;
    std::shared_ptr<CBufferedImage> result;
    // An exception from the correction must not end the whole chain, so the tile falls back to
    // uncorrected pixels.
    try {
        result = Correct(rect, source, output);
    } catch (const std::exception& e) {
        DebugLog("Error! CRGBLensFilter::FilterResult() %s: %s passed through", e.what(), rect.ToShortString().c_str());
        // With no output to fill, the source itself is returned, still with its own extent rather
        // than that of rect.
        if (output == nullptr)
            return source;
        // The copy must know which area the source covers: the grown rectangle when the filter is
        // active, rect itself when it passes data through.
        return CopySourceRegion(*source, fValid ? GetSourceRect(rect) : rect, output, rect);
    }
    // Pass-through results are analysed too, which is why the lens correction may still be null
    // here.
    if (result != nullptr && fWholeImage && IsDebugKeySet("CastAnalysis")) {
        if (fLensCorrection != nullptr)
            DebugTrace("Focus Segment = %d", int32_t(fLensCorrection->GetFocusSegment()));
        AnalyzeLensCast(*result);
        MeasureColorFlatness(*result);
    }
    return result;
}

std::shared_ptr<CBufferedImage> CRGBLensFilter::Correct(const CXRect& rect, std::shared_ptr<CBufferedImage> source,
                                                        CBufferedImage* output)
{
    if (!fValid) {
        if (output == nullptr)
            return source;
        // Both sizes count 16-bit samples, not bytes; the copy below multiplies by the sample
        // size.
        const size_t have = size_t(source->fHeight) * source->fSamplesPerRow;
        const size_t room = size_t(output->fHeight) * output->fSamplesPerRow;
        if (source->fWidth == output->fWidth && source->fHeight == output->fHeight &&
            source->fSamplesPerPixel == output->fSamplesPerPixel)
            return CopySourceRegion(*source, rect, output, rect);
        if (have != room)
            DebugTrace("CRGBLensFilterFilter::FilterResult size of srcBuffer and destBuffer differs");
        // Images of different shape are copied as one flat run, without lining up their rows.
        // Taking the smaller size keeps the copy inside both buffers.
        if (source->fData != nullptr && output->fData != nullptr)
            std::memcpy(output->fData, source->fData, std::min(have, room) * sizeof(uint16_t));
        // The empty deleter leaves ownership with the caller, so the returned pointer is good only
        // as long as output lives.
        return std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    }
    // Made again from the request rather than kept from GetSourceRect: several threads may
    // pull tiles through one stage at once.
    const CXRect sourceRect = GetSourceRect(rect);
    std::shared_ptr<CBufferedImage> target;
    if (output != nullptr)
        target = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        target = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), 3);
    if (target == nullptr || target->fData == nullptr) {
        DebugLog("Error! CRGBLensFilter::FilterResult() no image for %s", rect.ToShortString().c_str());
        return nullptr;
    }
    const std::shared_ptr<CLensCorrectionBase> lens = fLensCorrection;
    // On failure the target may be partly written, so the matching source region is copied over
    // it. Null is returned only if that copy fails as well.
    if (lens->ApplyCorrections(*source, sourceRect, *target, rect, fFlags, fAmount, fWholeImage) != kVarOK) {
        DebugLog("Warning! CRGBLensFilter::FilterResult() %s not corrected; the source is passed on",
                 rect.ToShortString().c_str());
        return CopySourceRegion(*source, sourceRect, target.get(), rect) != nullptr ? target : nullptr;
    }
    return target;
}

bool CRGBLensFilter::AddReverseTransform(CFilterContext* context)
{
    // Only distortion needs a way back here; with chromatic aberration or fall-off alone, masks
    // stay where they are.
    if (!fValid || context == nullptr || (fFlags & 2) == 0 || IsDebugKeySet("NoReverseTransform"))
        return true;
    const std::shared_ptr<CLensCorrectionBase> lens = fLensCorrection;
    // One bilinear lookup per point instead of up to 50 steps of the forward model; the map
    // is made once for the lens correction of this preparation.
    lens->CreateInvDistortionMap();
    // The transforms hold the lens correction itself and not this filter, so they remain usable
    // after the filter is gone or has been prepared again.
    context->AddPointTransform(MakePointTransform(lens, fWholeImage));
    context->AddRectTransform(MakeRectTransform(lens, fWholeImage));
    return true;
}

// The transform takes mask values covering rectangle a and returns one value for each pixel of b:
// the pixel's position goes through the inverse distortion, and the nearest value of a is taken
// there.
CFilterContext::PointTransform CRGBLensFilter::MakePointTransform(std::shared_ptr<const CLensCorrectionBase> lens,
                                                                  bool wholeImage)
{
    return [lens, wholeImage](const std::vector<float>& values, uint32_t, uint32_t, CXRect a, CXRect b) {
        // Held in 64 bits so that the products of width and height below cannot overflow.
        const int64_t bw = std::max(0, b.GetWidth()), bh = std::max(0, b.GetHeight());
        std::vector<float> out;
        if (bw * bh == 0)
            return out;
        const int64_t aw = a.GetWidth(), ah = a.GetHeight();
        // The size is checked before any lookup, since the indexing below relies on exactly aw *
        // ah values. The zeros still fill all of b, so the caller gets the count it expects.
        if (aw <= 0 || ah <= 0 || values.size() != size_t(aw * ah)) {
            DebugLog("Error! CRGBLensFilter point transform: %zu values for %s; the mask of %s is empty",
                     values.size(), a.ToShortString().c_str(), b.ToShortString().c_str());
            out.assign(size_t(bw * bh), 0.0f);
            return out;
        }
        const std::shared_ptr<const sLensGeometryModel> model = lens->GetModel();
        // The limits are the last pixels inside a, hence the - 1 on the exclusive right and
        // bottom.
        const double left = a.left, right = a.right - 1, top = a.top, bottom = a.bottom - 1;
        // Rows are appended to reserved room (in huge pages), so the output is never copied
        // and each row is touched while it is in the cache.
        out.reserve(size_t(bw * bh));
        AdviseHugePages(out.data(), size_t(bw * bh) * sizeof(float));
        const float* source = values.data();
        const int64_t x0 = a.left, y0 = a.top;
        // Clamped in doubles first, so that no value out of range is converted; a point
        // without a number takes the corner.
        auto nearest = [&](double qx, double qy) {
            // Adding 0.5 before the later truncation picks the nearest pixel: 10.4 becomes 10.9
            // and gives 10, 10.6 becomes 11.1 and gives 11. Points outside a take its border
            // value.
            const double gx = std::isfinite(qx) ? std::clamp(qx + 0.5, left, right) : left;
            const double gy = std::isfinite(qy) ? std::clamp(qy + 0.5, top, bottom) : top;
            // Image coordinates are made relative to a's corner. With a starting at (100, 50) and
            // 20 wide, the point (103, 52) reads index 2 * 20 + 3 = 43.
            return source[(int64_t(gy) - y0) * aw + (int64_t(gx) - x0)];
        };
        CLensCorrectionBase::sInverseColumns columns;
        // The cell and the fraction within it depend on the column alone, so they are worked out
        // once here and reused for each row. A false result means the map cannot be used, and the
        // fallback after this block runs.
        if (lens->InvDistortColumns(*model, double(b.left), int32_t(bw), wholeImage, columns)) {
            // Through the map: the lookups of InvDistortRows finished here, a row of cells at a
            // time, the nearest samples taken in vectors where the processor allows.
            const int width = LensSimd::ChosenWidth();
            const size_t cells = size_t(columns.cells) + 8;
            // One allocation is split into four tables, a start value and a span for x and for y
            // in each cell.
            std::vector<double> table(cells * 4, 0.0);
            double* leftX = table.data();
            double* spanX = leftX + cells;
            double* leftY = spanX + cells;
            double* spanY = leftY + cells;
            LensSimd::sNearestRow vectors{columns.cellOf.data(), columns.fxOf.data(), leftX, spanX, leftY, spanY,
                                          columns.sx, columns.sy, left, right, top, bottom, x0, y0, aw, source,
                                          nullptr, int32_t(bw), model->inverseBounded};
            for (int64_t r = 0; r < bh; ++r) {
                // Refills the four tables for this row, so it must run before either the vector or
                // the plain lookups.
                lens->InvDistortCellRow(*model, columns, double(b.top) + double(r), leftX, spanX, leftY, spanY, width);
                // The row is cleared while it is in the cache and written over at once.
                const size_t at = out.size();
                out.resize(at + size_t(bw));
                float* target = out.data() + at;
                vectors.out = target;
                // Returns how many pixels the vector code finished; the plain loop carries on from
                // there, or does the whole row when n is 0.
                int32_t n = width >= 512 ? LensSimd::NearestRow(width, vectors) : 0;
                for (; n < bw; ++n) {
                    const size_t c = size_t(columns.cellOf[size_t(n)]);
                    const double fx = columns.fxOf[size_t(n)];
                    // The position is interpolated inside the cell and then scaled: start 40, span
                    // 8 and fx 0.25 give 42, and with sx = 2 the point is 21. The rounding to
                    // float is part of the result, since without it a point close to a half pixel
                    // could pick another sample.
                    const double qx = double(float(leftX[c] + fx * spanX[c])) / columns.sx;
                    const double qy = double(float(leftY[c] + fx * spanY[c])) / columns.sy;
                    target[n] = nearest(qx, qy);
                }
            }
            return out;
        }
        std::vector<float> row(static_cast<size_t>(bw));
        // The callback ignores the row number and simply appends, so it depends on rows arriving
        // from top to bottom.
        lens->InvDistortRows(*model, double(b.left), int32_t(bw), double(b.top), int32_t(bh), wholeImage,
                             [&](int32_t, const double* qx, const double* qy) {
                                 for (int64_t i = 0; i < bw; ++i)
                                     row[size_t(i)] = nearest(qx[i], qy[i]);
                                 out.insert(out.end(), row.begin(), row.end());
                             });
        return out;
    };
}

// Finds the source rectangle by sending the four edges of r through the inverse distortion;
// interior points are not looked at. The extremes are taken along whole edges because distortion
// bends them, and corners alone could miss the furthest point.
CFilterContext::RectTransform CRGBLensFilter::MakeRectTransform(std::shared_ptr<const CLensCorrectionBase> lens,
                                                                bool wholeImage)
{
    return [lens, wholeImage](CXRect r) {
        const std::shared_ptr<const sLensGeometryModel> model = lens->GetModel();
        // The starting values are inverted so that the first point replaces them. If r has no
        // width, top and bottom keep them, and if it has no height, left and right do.
        int32_t top = INT_MAX, bottom = INT_MIN, left = INT_MAX, right = INT_MIN;
        const int64_t width = std::max(0, r.GetWidth());
        const int64_t height = std::max(0, r.GetHeight());
        CLensCorrectionBase::sInverseColumns probe;
        // A count of 0 asks for no columns: the call only tells whether the map can be used and
        // supplies the scales sx and sy.
        if (lens->InvDistortColumns(*model, r.left, 0, wholeImage, probe)) {
            // Through the map: the edges in vectors where the processor allows, the rest of
            // each point by point.
            const int vector = LensSimd::ChosenWidth();
            std::vector<double> qx, qy;
            // Walks one edge, at being its fixed coordinate, and folds the result into best: the
            // largest value when high is set, otherwise the smallest.
            auto edge = [&](bool vertical, double at, bool high, int32_t& best) {
                const double origin = vertical ? r.top : r.left;
                const int32_t count = int32_t(vertical ? height : width);
                const LensSimd::sInverseEdge e{model->inverse.data(), model->inverseWidth, model->inverseHeight,
                                               model->inverseScale, vertical, at, origin, probe.sx, probe.sy, count,
                                               high};
                // The vector code updates best itself and reports how many points it covered; the
                // remaining ones start at origin + n.
                const int32_t n = vector >= 512 ? LensSimd::EdgeThroughMap(vector, e, best) : 0;
                if (n >= count)
                    return;
                qx.resize(size_t(count - n));
                qy.resize(size_t(count - n));
                if (vertical)
                    lens->InvDistortColumn(*model, at, origin + n, count - n, qx.data(), qy.data(), wholeImage);
                else
                    lens->InvDistortRow(*model, at, origin + n, count - n, qx.data(), qy.data(), wholeImage);
                // Only the coordinate across the edge matters: x for a vertical edge, y for a
                // horizontal one.
                for (double v : vertical ? qx : qy) {
                    // Right and bottom are exclusive, so high edges add 1 before truncating: 57.3
                    // gives 58 and keeps pixel 57 inside, while a low edge at 12.9 gives 12.
                    const int32_t t = TruncatedEdge(high ? v + 1 : v);
                    best = high ? std::max(best, t) : std::min(best, t);
                }
            };
            if (width > 0) {
                edge(false, r.top, false, top);
                // The last row inside r is bottom - 1, as the edge itself is exclusive.
                edge(false, r.bottom - 1, true, bottom);
            }
            if (height > 0) {
                edge(true, r.left, false, left);
                edge(true, r.right - 1, true, right);
            }
            return CXRect(left, top, right, bottom);
        }
        // Without the map the same four edges are followed point by point, with the same rounding
        // as above.
        std::vector<double> qx(static_cast<size_t>(width)), qy(static_cast<size_t>(width));
        if (width > 0) {
            lens->InvDistortRow(*model, r.top, r.left, int32_t(width), qx.data(), qy.data(), wholeImage);
            for (int64_t i = 0; i < width; ++i)
                top = std::min(top, TruncatedEdge(qy[size_t(i)]));
            lens->InvDistortRow(*model, r.bottom - 1, r.left, int32_t(width), qx.data(), qy.data(), wholeImage);
            for (int64_t i = 0; i < width; ++i)
                bottom = std::max(bottom, TruncatedEdge(qy[size_t(i)] + 1));
        }
        if (height > 0) {
            // The buffers were sized for a row and now have to hold a column.
            qx.resize(size_t(height));
            qy.resize(size_t(height));
            lens->InvDistortColumn(*model, r.left, r.top, int32_t(height), qx.data(), qy.data(), wholeImage);
            for (int64_t i = 0; i < height; ++i)
                left = std::min(left, TruncatedEdge(qx[size_t(i)]));
            lens->InvDistortColumn(*model, r.right - 1, r.top, int32_t(height), qx.data(), qy.data(), wholeImage);
            for (int64_t i = 0; i < height; ++i)
                right = std::max(right, TruncatedEdge(qx[size_t(i)] + 1));
        }
        return CXRect(left, top, right, bottom);
    };
}
