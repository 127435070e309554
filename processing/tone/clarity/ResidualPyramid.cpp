/*
 * Splits a 16-bit grey image into repeated halves plus encoded residuals, and adds the residuals
 * back to rebuild it. Building runs from fine to coarse: each level is halved, the half is doubled
 * again, and the difference between the two goes into the residual list. Collapsing starts at the
 * coarsest image and adds one finer residual per step through CollapseStep. Both directions
 * receive the doubled rows through a callback and finish each on the spot, so no separate doubled
 * image is made here. A failed step returns null.
 */
#include "processing/tone/clarity/ResidualPyramid.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/clarity/ClarityPrivate.h"
#include "processing/tone/clarity/HalfScaleI.h"

#include <algorithm>

namespace {

uint16_t* Row(CGenImage& image, int32_t y) { return reinterpret_cast<uint16_t*>(image.GetRow(y)); }
const uint16_t* Row(const CGenImage& image, int32_t y) { return reinterpret_cast<const uint16_t*>(image.GetRow(y)); }

std::unique_ptr<CGenImage> NewGray(int32_t width, int32_t height)
{
    // The samples start out undefined, so a caller has to fill every row or drop the image when
    // filling fails.
    return std::make_unique<CGenImage>(width, height, 1, 1, CGenImage::kUninitialised, nullptr);
}

// The targets a doubling may be cut to: at most 2W x 2H, and exactly that when both are even.
bool FitsDoubled(const CGenImage& image, int width, int height)
{
    // Doubling in 64 bits keeps a very wide or high image from overflowing int.
    const int64_t w2 = 2 * int64_t(image.fWidth), h2 = 2 * int64_t(image.fHeight);
    const bool even = width % 2 == 0 && height % 2 == 0;
    // For a 5x4 image 10x8 passes, and so does 9x8, whose odd width means that one column is cut;
    // 8x8 is refused, because two even sides must be exactly 10x8.
    return width >= 1 && height >= 1 && width <= w2 && height <= h2 && (!even || (width == w2 && height == h2));
}

// The next finer image: the doubled current cut to the residual's size, plus the residual.
std::unique_ptr<CGenImage> CollapseStep(const CGenImage& current, const CGenImage& residual, const char* caller)
{
    if (!IsGrayImage16(residual, caller))
        return nullptr;
    // This has to come before the doubling: the row callback reads residual.fWidth samples from
    // each doubled row, which may be no longer than twice the current width.
    if (!FitsDoubled(current, residual.fWidth, residual.fHeight)) {
        DebugLog("Error! %s level %dx%d does not follow from %dx%d", caller, residual.fWidth, residual.fHeight,
                 current.fWidth, current.fHeight);
        return nullptr;
    }
    std::unique_ptr<CGenImage> next = NewGray(residual.fWidth, residual.fHeight);
    const int32_t width = residual.fWidth;
    const bool made = UpscaleEERows(current, residual.fHeight,
                                    [&](int32_t y, const uint16_t* up) { clarity_detail::AddResidualRow(up, Row(residual, y), Row(*next, y), width); });
    return made ? std::move(next) : nullptr;
}

}  // namespace

std::unique_ptr<CGenImage> DownscaleResidualI(const CClarity& clarity, const CGenImage& image, CGenImage& residual)
{
    if (!IsGrayImage16(image, "DownscaleResidualI()") || !IsGrayImage16(residual, "DownscaleResidualI()"))
        return nullptr;
    const int32_t width = image.fWidth, height = image.fHeight;
    if (residual.fWidth != width || residual.fHeight != height) {
        DebugLog("Error! DownscaleResidualI() residual %dx%d is not the image's size %dx%d", residual.fWidth,
                 residual.fHeight, width, height);
        return nullptr;
    }
    std::unique_ptr<CGenImage> half = DownscaleGaussI(clarity, image);
    if (half == nullptr)
        return nullptr;
    // The doubled half is at least the image's size; each row of it becomes the residual row
    // while it is in cache.
    const bool made = UpscaleEERows(*half, height,
                                    [&](int32_t y, const uint16_t* up) { clarity_detail::ResidualRow(Row(image, y), up, Row(residual, y), width); });
    // The residual belongs to the caller and may be partly written at this point; MakePyramidI
    // throws it away on null.
    if (!made)
        return nullptr;
    return half;
}

void MakePyramidI(const CClarity& clarity, const CGenImage& source, int maxLevels, int minSize, ImageList& gaussian,
                  ImageList& residuals)
{
    if (!IsGrayImage16(source, "MakePyramidI()")) {
        gaussian.clear();
        residuals.clear();
        return;
    }
    // The copy is made before the other overload clears the lists, so source may itself be an
    // element of one of them.
    MakePyramidI(clarity, std::make_unique<CGenImage>(source, CGenImage::kCopy), maxLevels, minSize, gaussian,
                 residuals);
}

void MakePyramidI(const CClarity& clarity, std::unique_ptr<CGenImage> source, int maxLevels, int minSize,
                  ImageList& gaussian, ImageList& residuals)
{
    gaussian.clear();
    residuals.clear();
    if (source == nullptr || !IsGrayImage16(*source, "MakePyramidI()"))
        return;
    gaussian.push_back(std::move(source));
    for (int k = 0;; ++k) {
        const CGenImage& level = *gaussian.back();
        auto residual = NewGray(level.fWidth, level.fHeight);
        std::unique_ptr<CGenImage> half = DownscaleResidualI(clarity, level, *residual);
        // A failed halving ends the pyramid at the last good level and drops the unfinished
        // residual. If the very first one fails, each list still ends up with one image.
        if (half == nullptr)
            break;
        residuals.push_back(std::move(residual));
        gaussian.push_back(std::move(half));
        const CGenImage& next = *gaussian.back();
        // At this point k + 1 halvings are done and another would make k + 2. With maxLevels 3 the
        // loop goes on after k = 0 and k = 1 and stops at k = 2, after three halvings.
        if (!(minSize < next.fHeight && minSize < next.fWidth && k + 2 <= maxLevels &&
              (next.fWidth > 1 || next.fHeight > 1)))
            break;
    }
    // The top is a separate copy because CollapsePyramidCurveI maps it in place, which must not
    // alter the Gaussian list.
    residuals.push_back(std::make_unique<CGenImage>(*gaussian.back(), CGenImage::kCopy));
}

std::unique_ptr<CGenImage> UpscaleToSizeI(const CGenImage& image, int width, int height)
{
    if (!IsGrayImage16(image, "UpscaleToSizeI()"))
        return nullptr;
    if (!FitsDoubled(image, width, height)) {
        DebugLog("Error! UpscaleToSizeI() cannot make %dx%d from %dx%d", width, height, image.fWidth, image.fHeight);
        return nullptr;
    }
    std::unique_ptr<CGenImage> result = NewGray(width, height);
    const bool made =
        UpscaleEERows(image, height, [&](int32_t y, const uint16_t* up) { std::copy_n(up, width, Row(*result, y)); });
    return made ? std::move(result) : nullptr;
}

std::unique_ptr<CGenImage> CollapsePyramidI(std::span<const std::unique_ptr<CGenImage>> levels, const CGenImage& top)
{
    if (!IsGrayImage16(top, "CollapsePyramidI()"))
        return nullptr;
    std::unique_ptr<CGenImage> current;
    // The index is tested before it is decremented, so an unsigned k ends cleanly at 0 and an
    // empty span skips the loop.
    for (size_t k = levels.size(); k-- > 0;) {
        if (levels[k] == nullptr) {
            DebugLog("Error! CollapsePyramidI() level %zu is missing", k);
            return nullptr;
        }
        // The previous image stays alive while CollapseStep reads it; the assignment releases it
        // only after the call has returned.
        current = CollapseStep(current ? *current : top, *levels[k], "CollapsePyramidI()");
        if (current == nullptr)
            return nullptr;
    }
    return current ? std::move(current) : std::make_unique<CGenImage>(top, CGenImage::kCopy);
}

std::unique_ptr<CGenImage> CollapsePyramidCurveI(ImageList& residuals, int stopLevel, const std::vector<float>& curve)
{
    if (residuals.empty() || residuals.back() == nullptr || stopLevel < 0 ||
        !IsGrayImage16(*residuals.back(), "CollapsePyramidCurveI()")) {
        DebugLog("Error! CollapsePyramidCurveI() needs a residual list with its top and a level from 0 (%zu, %d)",
                 residuals.size(), stopLevel);
        return nullptr;
    }
    if (!curve.empty() && curve.size() != size_t(CClarity::kTableSize)) {
        DebugLog("Error! CollapsePyramidCurveI() curve of %zu values, not 65536", curve.size());
        return nullptr;
    }
    // Values outside 0 .. 1 would leave the 16-bit range; they clamp at its ends.
    std::vector<uint16_t> table;
    // The product is truncated, not rounded: 0.5 gives 32767.5 and is stored as 32767.
    for (float v : curve)
        table.push_back(uint16_t(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
    CGenImage* current = residuals.back().get();
    std::unique_ptr<CGenImage> owned;
    // The last entry is the top, so the coarsest residual sits one before it. A list of one entry
    // gives -1, and the loop is skipped.
    const int c = int(residuals.size()) - 2;
    for (int k = c; k >= stopLevel; --k) {
        if (residuals[size_t(k)] == nullptr) {
            DebugLog("Error! CollapsePyramidCurveI() level %d is missing", k);
            return nullptr;
        }
        if (!table.empty()) {
            // On the first pass current is the list's own top, so the caller's list changes and a
            // second call with a curve would map it twice. Later passes map only images owned
            // here.
            for (int32_t y = 0; y < current->fHeight; ++y) {
                uint16_t* r = Row(*current, y);
                for (int32_t x = 0; x < current->fWidth; ++x)
                    r[x] = table[r[x]];
            }
        }
        owned = CollapseStep(*current, *residuals[size_t(k)], "CollapsePyramidCurveI()");
        if (owned == nullptr)
            return nullptr;
        current = owned.get();
    }
    // The finest result is returned without passing through the curve. When no step ran, the
    // caller gets a copy, since the list keeps its top.
    return owned ? std::move(owned) : std::make_unique<CGenImage>(*current, CGenImage::kCopy);
}
