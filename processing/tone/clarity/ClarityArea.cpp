// Clarity, shadow fill and highlight recovery on an image area: the clarity stage of the
// pipeline.
#include "processing/tone/clarity/ClarityArea.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/clarity/Clarity.h"
#include "processing/tone/clarity/ClarityPrivate.h"
#include "processing/tone/clarity/HalfScaleI.h"
#include "processing/tone/clarity/LaplacianPyramid.h"
#include "processing/tone/clarity/PyramidCol.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include <algorithm>
#include <cmath>
#include <tuple>

using clarity_detail::ClampToI32;
using clarity_detail::ClampToU16;
using clarity_detail::MaxSample;
using clarity_detail::RowOf;

namespace {

// The smallest n for which (width, height) x 2^n covers the area: the working size of the
// fixed low-resolution mode.
int CoveringHalvings(int32_t width, int32_t height, int32_t areaWidth, int32_t areaHeight)
{
    int n = 0;
    while (n < 16 && ((int64_t(width) << n) < areaWidth || (int64_t(height) << n) < areaHeight))
        ++n;
    return n;
}

// A mask value as the integer the amounts add up in; out-of-range values saturate, NaN is 0.
int32_t MaskValue(float v) { return int32_t(std::clamp(std::isnan(v) ? 0.0f : v, -1.0e6f, 1.0e6f)); }

// A mask that holds one value per working pixel, or null (logged when it is not empty).
const std::vector<float>* UsableMask(const std::vector<float>& mask, size_t count, const char* name)
{
    if (mask.empty())
        return nullptr;
    if (mask.size() == count)
        return &mask;
    DebugLog("Warning! CClarity::LaplacianFilterI() %s mask of %zu values for %zu pixels ignored", name, mask.size(),
             count);
    return nullptr;
}

// The mask resampled to the working size: each value v stored as the 16-bit (int)(v + 1000),
// clamped, so that -1000 ... 64535 survive the resampling.
void ResampleMask(std::vector<float>& mask, int32_t width, int32_t height, int32_t toWidth, int32_t toHeight)
{
    if (mask.size() != size_t(width) * size_t(height))
        return;
    CGenImage image(width, height, 1, 1, CGenImage::kUninitialised, nullptr);
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* r = RowOf<uint16_t>(image, y);
        for (int32_t x = 0; x < width; ++x)
            r[x] = uint16_t(std::clamp(MaskValue(mask[size_t(y) * size_t(width) + size_t(x)]) + 1000, 0, 65535));
    }
    std::unique_ptr<CGenImage> resized = ResizeBilinearI(image, toWidth, toHeight);
    if (resized == nullptr)
        return;
    mask.resize(size_t(toWidth) * size_t(toHeight));
    for (int32_t y = 0; y < toHeight; ++y) {
        const uint16_t* r = RowOf<uint16_t>(*resized, y);
        for (int32_t x = 0; x < toWidth; ++x)
            mask[size_t(y) * size_t(toWidth) + size_t(x)] = float(int32_t(r[x]) - 1000);
    }
}

// (k / 65535)^exponent x 65535 truncated, for k below size: the gamma map of the normalised
// levels and its inverse. The areas of one image share them: the last few made are kept.
std::shared_ptr<const std::vector<int32_t>> GammaTable(double exponent, int32_t size)
{
    static clarity_detail::CRecentTables<std::tuple<double, int32_t>, std::vector<int32_t>> recent;
    return recent.Get({exponent, size}, [&] {
        std::vector<int32_t> table(static_cast<size_t>(size));
        for (int32_t k = 0; k < size; ++k)
            table[size_t(k)] = ClampToI32(std::pow(k / 65535.0, exponent) * 65535.0);
        return table;
    });
}

}  // namespace

std::unique_ptr<CGenImage> ResizeBilinearI(const CGenImage& image, int width, int height)
{
    if (!IsGrayImage16(image, "ResizeBilinearI()") || width < 1 || height < 1 || width > CGenImage::kMaxSide ||
        height > CGenImage::kMaxSide) {
        DebugLog("Error! ResizeBilinearI() cannot make %dx%d from %dx%d", width, height, image.fWidth, image.fHeight);
        return nullptr;
    }
    struct sTap {
        int32_t a, b;
        double f;
    };
    auto taps = [](int32_t count, int32_t source) {
        std::vector<sTap> t(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const double s = double(i) / count * source;
            const int32_t a = std::min(int32_t(s), source - 1);
            t[size_t(i)] = {a, std::min(a + 1, source - 1), s - a};
        }
        return t;
    };
    const std::vector<sTap> tx = taps(width, image.fWidth), ty = taps(height, image.fHeight);
    auto out = std::make_unique<CGenImage>(width, height, 1, 1, CGenImage::kUninitialised, nullptr);
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* r0 = RowOf<uint16_t>(image, ty[size_t(y)].a);
        const uint16_t* r1 = RowOf<uint16_t>(image, ty[size_t(y)].b);
        const double fy = ty[size_t(y)].f;
        uint16_t* o = RowOf<uint16_t>(*out, y);
        for (int32_t x = 0; x < width; ++x) {
            const sTap& t = tx[size_t(x)];
            const double top = r0[t.a] + (r0[t.b] - r0[t.a]) * t.f;
            const double bottom = r1[t.a] + (r1[t.b] - r1[t.a]) * t.f;
            o[x] = ClampToU16(top + (bottom - top) * fy);
        }
    }
    return out;
}

bool ApplyGrayI(CGenImage& rgb, const CGenImage& gray)
{
    if (!rgb.IsValid() || rgb.fChannels != 3 || rgb.fType != 1 || !IsGrayImage16(gray, "ApplyGrayI()") ||
        rgb.fWidth != gray.fWidth || rgb.fHeight != gray.fHeight) {
        DebugLog("Error! ApplyGrayI() needs a 16-bit RGB image and a grey image of its size (%dx%d, %dx%d)",
                 rgb.fWidth, rgb.fHeight, gray.fWidth, gray.fHeight);
        return false;
    }
    for (int32_t y = 0; y < rgb.fHeight; ++y) {
        uint16_t* p = RowOf<uint16_t>(rgb, y);
        const uint16_t* g = RowOf<uint16_t>(gray, y);
        for (int32_t x = 0; x < rgb.fWidth; ++x, p += 3) {
            const uint32_t m = ((uint32_t(p[0]) + p[2]) * 21845u + uint32_t(p[1]) * 21846u) >> 16;
            if (m == 0) {
                p[0] = p[1] = p[2] = g[x];
                continue;
            }
            // c x grey / m, truncated: estimated through the reciprocal, then put right by
            // one step where the estimate fell on the wrong side.
            const double inverse = 1.0 / double(m);
            const int64_t mm = m;
            for (int c = 0; c < 3; ++c) {
                const int64_t n = int64_t(p[c]) * g[x];
                int64_t q = int64_t(double(n) * inverse);
                q += (q + 1) * mm <= n;
                q -= q * mm > n;
                p[c] = uint16_t(std::min<int64_t>(q, 65535));
            }
        }
    }
    return true;
}

void CClarity::LaplacianFilterI(uint16_t* samples, const CXRect& area, const CXRect& /*destination*/,
                                std::shared_ptr<CPyramidCol>& pyramid, int amount, double gain, int detail,
                                int shadowFill, int highlightRecovery, std::vector<float>& clarityMask,
                                std::vector<float>& shadowMask, std::vector<float>& recoveryMask, int greyRef,
                                int fullWidth, int fullHeight, bool lowRes)
{
    const int32_t width = area.GetWidth(), height = area.GetHeight();
    if (samples == nullptr || width < 1 || height < 1 || width > CGenImage::kMaxSide ||
        height > CGenImage::kMaxSide) {
        DebugLog("Error! CClarity::LaplacianFilterI() area %dx%d (samples %p) cannot be filtered", width, height,
                 static_cast<void*>(samples));
        return;
    }
    if (greyRef < 1 || greyRef > 65535) {
        // The normalisation divides by the grey reference and maps it to 0.175 of full scale.
        DebugLog("Error! CClarity::LaplacianFilterI() grey reference %d outside 1 ... 65535; area left as it is",
                 greyRef);
        return;
    }

    // Set-up: where the coarse levels come from, and the working size.
    const bool havePyramid = pyramid != nullptr && !pyramid->gaussian.empty() && pyramid->gaussian[0] != nullptr &&
                             pyramid->gaussian[0]->IsValid();
    bool useCol = false;
    int reduce = 1;
    int32_t knownMax = 0;
    int32_t levelWidth = fullWidth, levelHeight = fullHeight;
    int32_t lowWidth = width, lowHeight = height;
    if (fullWidth <= 0 || fullHeight <= 0) {
        DebugLog("CClarity::LaplacianFilterI(): Input parameter fullWidth and/or fullHeight = 0");
        levelWidth = width;
        levelHeight = height;
    }
    if (gDebugManager->IsKeySet("NotUsePyramidCol") || !havePyramid) {
        if (lowRes && fullWidth > 0 && fullHeight > 0) {
            const int32_t sw = 2 * ((fullWidth + 15) / 16), sh = 2 * ((fullHeight + 15) / 16);
            reduce = CoveringHalvings(sw, sh, width, height);
            lowWidth = int32_t(std::min<int64_t>(int64_t(sw) << reduce, INT32_MAX));
            lowHeight = int32_t(std::min<int64_t>(int64_t(sh) << reduce, INT32_MAX));
        }
    } else {
        knownMax = pyramid->maxValue;
        if (lowRes) {
            const CGenImage& base = *pyramid->gaussian[0];
            const int n = CoveringHalvings(base.fWidth, base.fHeight, width, height);
            lowWidth = int32_t(std::min<int64_t>(int64_t(base.fWidth) << n, INT32_MAX));
            lowHeight = int32_t(std::min<int64_t>(int64_t(base.fHeight) << n, INT32_MAX));
            pyramid.reset();
        } else {
            useCol = true;
        }
    }
    if (lowWidth > CGenImage::kMaxSide || lowHeight > CGenImage::kMaxSide) {
        DebugLog("Warning! CClarity::LaplacianFilterI() working size %dx%d too large; the area's %dx%d used", lowWidth,
                 lowHeight, width, height);
        lowWidth = width;
        lowHeight = height;
        reduce = 0;
    }
    fAmount = amount;
    fShadowFill = shadowFill;
    fHighlightRecovery = highlightRecovery;

    CGenImage rgb(width, height, 3, 1, CGenImage::kWrap, samples);
    if (gDebugManager->IsKeySet("markL50")) {
        for (int32_t y = 0; y < height; ++y) {
            uint16_t* p = RowOf<uint16_t>(rgb, y);
            for (int32_t x = 0; x < width; ++x, p += 3)
                if (std::abs((int32_t(p[0]) + p[1] + p[2]) / 3 - greyRef) < 100)
                    p[1] = 0;
        }
    }
    std::unique_ptr<CGenImage> gray = MakeGrayImage16(rgb);
    if (gray == nullptr)
        return;

    // The fixed low-resolution mode works on the grey image resampled to the working size and
    // keeps, apart, the detail that size cannot hold.
    std::unique_ptr<CGenImage> work, back;
    if (lowRes) {
        work = ResizeBilinearI(*gray, lowWidth, lowHeight);
        if (work != nullptr)
            back = ResizeBilinearI(*work, width, height);
        if (work == nullptr || back == nullptr)
            return;
        auto reduced = std::make_unique<CGenImage>(*work, CGenImage::kCopy);
        for (int r = 0; r < reduce && reduced != nullptr; ++r)
            reduced = DownscaleGaussI(*this, *reduced);
        if (reduced != nullptr)
            knownMax = MaxSample(*reduced);
        for (int32_t y = 0; y < height; ++y) {
            const uint16_t* g = RowOf<uint16_t>(*gray, y);
            uint16_t* b = RowOf<uint16_t>(*back, y);
            // Clamped: a detail beyond +-32767 would wrap round and turn a bright pixel dark.
            for (int32_t x = 0; x < width; ++x)
                b[x] = uint16_t(std::clamp(int32_t(g[x]) - int32_t(b[x]) + 32768, 0, 65535));
        }
        gray.reset();
        ResampleMask(clarityMask, width, height, lowWidth, lowHeight);
        ResampleMask(shadowMask, width, height, lowWidth, lowHeight);
        ResampleMask(recoveryMask, width, height, lowWidth, lowHeight);
    } else {
        work = std::move(gray);
    }
    const int32_t ww = work->fWidth, wh = work->fHeight;
    const size_t count = size_t(ww) * size_t(wh);
    const std::vector<float>* cMask = UsableMask(clarityMask, count, "clarity");
    const std::vector<float>* sMask = UsableMask(shadowMask, count, "shadow");
    const std::vector<float>* rMask = UsableMask(recoveryMask, count, "recovery");

    // Normalisation: the grey reference to 0.175 of full scale (or the brightest sample to
    // 0.95), then a gamma that keeps the grey reference there.
    if (knownMax == 0 || gDebugManager->IsKeySet("clForceFindMax"))
        knownMax = MaxSample(*work);
    const double scale = GetClarityScale(knownMax, greyRef);
    const int32_t tableSize = int32_t(std::floor(scale * 65536.0));
    const int32_t t = std::clamp(int32_t(greyRef * scale) & 0xFFFF, 1, 65534);
    const float gamma = -1.742969274520874f / std::log(float(t) / 65535.0f);
    const std::shared_ptr<const std::vector<int32_t>> forward = GammaTable(double(gamma) / 2.0, tableSize);
    std::vector<int32_t> normalised(count);
    for (int32_t y = 0; y < wh; ++y) {
        uint16_t* w = RowOf<uint16_t>(*work, y);
        int32_t* n = normalised.data() + size_t(y) * size_t(ww);
        for (int32_t x = 0; x < ww; ++x) {
            n[x] = (*forward)[size_t(std::min(int32_t(w[x] * scale), tableSize - 1))];
            w[x] = uint16_t(std::min(n[x], 65535));
        }
    }
    const double pivotLevel = std::min(62258.25, t / gain);
    const int pivot = fToneTable[size_t(pivotLevel >= 0 ? std::min(pivotLevel, 65535.0) : 0.0)];

    std::vector<int32_t> out(normalised);
    const bool clarity = amount != 0 || cMask != nullptr;
    const bool shadows = shadowFill != 0 || sMask != nullptr;
    const bool highlights = highlightRecovery != 0 || rMask != nullptr;
    if (clarity || shadows || highlights) {
        // Pyramids of the working image, and the remapping through every detail curve.
        const int levels = useCol ? 3 : fMaxLevels;
        const int minSize = gDebugManager->GetInt("CLPyramidMinSize", 4);
        ImageList gaussian, remapped;
        MakePyramidI(*this, *work, levels, minSize, gaussian, remapped);
        if (gaussian.empty())
            return;
        ImageList original;
        for (const auto& level : remapped)
            original.push_back(std::make_unique<CGenImage>(*level, CGenImage::kCopy));
        const uint32_t delta16 = GetDelta16();
        const size_t curves = fDiscCurves.size();
        // A curve changes only the samples whose smoothed level lies within delta16 of its
        // centre; one whose hat misses every level of every Gaussian image changes nothing,
        // and its pyramid is not built.
        int32_t lowest = 65535, highest = 0;
        for (const auto& level : gaussian) {
            for (int32_t y = 0; y < level->fHeight; ++y) {
                const uint16_t* g = RowOf<uint16_t>(*level, y);
                const auto [lo, hi] = std::minmax_element(g, g + level->fWidth);
                lowest = std::min<int32_t>(lowest, *lo);
                highest = std::max<int32_t>(highest, *hi);
            }
        }
        std::vector<uint32_t> counted(curves, 1);
        if (gDebugManager->IsKeySet("useDynStat") && curves >= 2) {
            // Each pixel counts for the two curves whose centres bracket its level.
            std::fill(counted.begin(), counted.end(), 0u);
            for (int32_t y = 0; y < wh; ++y) {
                const uint16_t* w = RowOf<uint16_t>(*work, y);
                for (int32_t x = 0; x < ww; ++x) {
                    const size_t j = std::min(size_t(w[x]) * (curves - 1) / 65536u, curves - 2);
                    ++counted[j];
                    ++counted[j + 1];
                }
            }
        }
        for (size_t j = 0; j < curves; ++j) {
            const int64_t c = fDiscCurves[j].fCenter;
            if (c + int64_t(delta16) <= lowest || c - int64_t(delta16) >= highest)
                counted[j] = 0;
        }
        for (size_t j = 0; j < curves; ++j) {
            if (counted[j] == 0)
                continue;
            auto mapped = std::make_unique<CGenImage>(ww, wh, 1, 1, CGenImage::kUninitialised, nullptr);
            const uint16_t* curve = fDiscCurves[j].fCurve.data();
            for (int32_t y = 0; y < wh; ++y) {
                const uint16_t* w = RowOf<uint16_t>(*work, y);
                uint16_t* r = RowOf<uint16_t>(*mapped, y);
                for (int32_t x = 0; x < ww; ++x)
                    r[x] = curve[w[x]];
            }
            AccumulateRemappedLevel(delta16, fDiscCurves[j].fCenter, 0, levels < INT32_MAX ? levels + 1 : levels,
                                    std::move(mapped), gaussian, remapped);
        }

        // How the area's levels sit in the full image's pyramid.
        int nLevels = 0, offset = 0;
        if (useCol) {
            nLevels = int(gaussian.size() + pyramid->gaussian.size()) - 2;
        } else {
            nLevels = GetNumberOfLevels(fMaxLevels, levelWidth, levelHeight);
            offset = nLevels - (int(gaussian.size()) - 1);
        }
        if (gDebugManager->IsKeySet("clNbCurveLevels"))
            nLevels = gDebugManager->GetInt("clNbCurveLevels", 0);
        // Without the precomputed pyramid in use ("NotUsePyramidCol", the low-resolution mode)
        // the maps stand on the area alone.
        const std::shared_ptr<CPyramidCol> col = useCol ? pyramid : nullptr;
        auto map = [&](int mode, int s, int h, int d) {
            std::unique_ptr<CGenImage> m = ClarityDifferenceMap(mode, s, h, area, gamma, d, gaussian, original,
                                                                remapped, col, pivot, nLevels, offset, lowRes);
            if (m == nullptr || m->fWidth != ww || m->fHeight != wh || m->fLineBytes != ww * 4)
                m = std::make_unique<CGenImage>(ww, wh, 1, 3, CGenImage::kZeroed, nullptr);
            return m;
        };

        if (clarity) {
            // Maps are packed: pixel i of the working image is sample i.
            const std::unique_ptr<CGenImage> fineMap = map(100, 0, 0, 10), coarseMap = map(100, 0, 0, -10);
            const int32_t* fine = fineMap->fBuffer.pL;
            const int32_t* coarse = coarseMap->fBuffer.pL;
            const double lo = clarity_detail::KeyOr("CLFixLo", 0.24), hi = clarity_detail::KeyOr("CLFixHi", -0.2);
            const double wPos = detail / 20.0 + 0.5;
            const double wNeg = lo + (hi - lo) * (detail + 10) / 20.0;
            for (size_t i = 0; i < count; ++i) {
                const double p = fine[i], m = coarse[i];
                if (cMask == nullptr) {
                    const double w = amount >= 0 ? wPos : wNeg;
                    out[i] = ClampToI32(double(ClampToI32((p * w + m * (1 - w)) * amount / 100.0)) + normalised[i]);
                } else {
                    const int32_t a = std::clamp(MaskValue((*cMask)[i]) + amount, -100, 100);
                    const double w = a >= 0 ? wPos : wNeg;
                    out[i] = ClampToI32(double(ClampToI32(a * (p * w + m * (1 - w)) / 100.0)) + normalised[i]);
                }
            }
        }
        // Shadow fill and highlight recovery: each map made once at full strength and scaled
        // per pixel.
        auto addTone = [&](int s, int h, int amountOf, const std::vector<float>* mask) {
            const std::unique_ptr<CGenImage> toneMap = map(0, s, h, detail);
            const int32_t* tone = toneMap->fBuffer.pL;
            for (size_t i = 0; i < count; ++i) {
                const int64_t a = mask == nullptr ? amountOf : std::clamp(MaskValue((*mask)[i]) + amountOf, 0, 100);
                out[i] = ClampToI32(double(out[i]) + double(int64_t(tone[i]) * a / 100));
            }
        };
        if (shadows)
            addTone(100, 0, shadowFill, sMask);
        if (highlights)
            addTone(0, 100, highlightRecovery, rMask);
    }

    // Back through the inverse gamma and the normalisation. The gamma-mapped levels reach
    // 65535 x scale^(gamma / 2), beyond the forward table's scale x 65536 where the scale is
    // below 1 (a grey reference above 11468, or an image brighter than 0.95 of full scale):
    // the inverse covers at least 0 ... 65535, so that those levels are not cut down.
    const int32_t inverseSize = std::max(tableSize, CClarity::kTableSize);
    const std::shared_ptr<const std::vector<int32_t>> inverse = GammaTable(2.0 / double(gamma), inverseSize);
    for (int32_t y = 0; y < wh; ++y) {
        uint16_t* w = RowOf<uint16_t>(*work, y);
        const int32_t* o = out.data() + size_t(y) * size_t(ww);
        for (int32_t x = 0; x < ww; ++x)
            w[x] = ClampToU16((*inverse)[size_t(std::clamp(o[x], 0, inverseSize - 1))] / scale);
    }
    if (!lowRes) {
        ApplyGrayI(rgb, *work);
        return;
    }
    std::unique_ptr<CGenImage> gray2 = ResizeBilinearI(*work, width, height);
    if (gray2 == nullptr)
        return;
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* g = RowOf<uint16_t>(*gray2, y);
        const uint16_t* b = RowOf<uint16_t>(*back, y);
        for (int32_t x = 0; x < width; ++x)
            g[x] = uint16_t(std::clamp(int32_t(g[x]) + int32_t(b[x]) - 32768, 0, 65535));
    }
    ApplyGrayI(rgb, *gray2);
}
