// The difference maps of clarity: two residual pyramids of an area's grey image blended level
// by level (by clarity weights or by a local tone curve), collapsed, minus the image.
#include "processing/tone/clarity/Clarity.h"

#include "processing/tone/clarity/ClarityPrivate.h"
#include "processing/tone/clarity/ClarityToneCurves.h"
#include "processing/tone/clarity/HalfScaleI.h"
#include "processing/tone/clarity/PyramidCol.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>

using clarity_detail::ClampToU16;
using clarity_detail::KeyOr;
using clarity_detail::RowOf;

namespace {

std::unique_ptr<CGenImage> NewGray16(int32_t width, int32_t height)
{
    return std::make_unique<CGenImage>(width, height, 1, 1, CGenImage::kUninitialised, nullptr);
}

std::unique_ptr<CGenImage> ZeroMap(int32_t width, int32_t height)
{
    return std::make_unique<CGenImage>(width, height, 1, 3, CGenImage::kZeroed, nullptr);
}

bool SameSize(const CGenImage& a, const CGenImage& b) { return a.fWidth == b.fWidth && a.fHeight == b.fHeight; }

// G, L_o and L_r agree level by level: a residual level of each Gaussian level below the top
// of G in both lists, of its size, and the remapped list's top.
bool ListsMatch(const ImageList& gaussian, const ImageList& original, const ImageList& remapped, const char* caller)
{
    const size_t n = gaussian.size();
    bool ok = n > 0 && original.size() >= n && remapped.size() >= n && remapped[n - 1] != nullptr &&
              IsGrayImage16(*remapped[n - 1], caller);
    for (size_t l = 0; ok && l + 1 < n; ++l) {
        ok = gaussian[l] != nullptr && original[l] != nullptr && remapped[l] != nullptr &&
             IsGrayImage16(*gaussian[l], caller) && IsGrayImage16(*original[l], caller) &&
             IsGrayImage16(*remapped[l], caller) && SameSize(*gaussian[l], *original[l]) &&
             SameSize(*gaussian[l], *remapped[l]);
    }
    if (!ok)
        DebugLog("Error! %s pyramid lists do not match (%zu Gaussian, %zu original, %zu remapped levels)", caller, n,
                 original.size(), remapped.size());
    return ok;
}

// The tone curve's step at one level, for a smoothed grey level v: the shift E and the mix F
// between original and remapped detail.
struct sToneLevel {
    const float* curve;  // the level tone curve T, 65536 entries
    double share;        // m_l
    double share0;       // m' on level 0 (the finer levels' shares added), else m_l
    double a, b;         // "SFEa", "SFEb"

    float U(uint32_t k, double m) const { return float(curve[k] * m + (float(k) / 65535.0f) * (1.0 - m)); }

    void At(uint16_t v, int32_t& shift, float& mix) const
    {
        constexpr double eps = 1.0 / 65535.0;
        shift = int32_t(U(v, share0) * 65535.0f - float(v));
        const float u = U(v, share);
        double f = std::clamp((0.5 * (u + eps) / (v / 65535.0 + eps) - 0.5) * b, -1.0, 1.0);
        // More detail where the curve is flatter than the identity.
        if (a > 0 && v > 0 && v < 65535)
            f += std::max(0.0, 1.0 - double(U(v + 1u, share) - U(v - 1u, share)) * 32768.0) * a;
        mix = float(std::min(f, 4.0));
    }
};

// A window [x0, x1) x [y0, y1) of one pyramid level.
struct sWindow {
    int32_t x0, y0, x1, y1;
    int32_t Width() const { return x1 - x0; }
    int32_t Height() const { return y1 - y0; }
};

// The windows of every level of `gaussian` whose collapse gives the level-0 window exactly:
// a doubled sample reads the three samples around it, so each coarser window reaches one
// sample beyond half the finer one on both sides (within the level).
std::vector<sWindow> LevelWindows(const ImageList& gaussian, const sWindow& base)
{
    std::vector<sWindow> windows{base};
    for (size_t l = 1; l < gaussian.size(); ++l) {
        const sWindow& f = windows.back();
        const CGenImage& g = *gaussian[l];
        windows.push_back({std::max(f.x0 / 2 - 1, 0), std::max(f.y0 / 2 - 1, 0),
                           std::min((f.x1 - 1) / 2 + 2, g.fWidth), std::min((f.y1 - 1) / 2 + 2, g.fHeight)});
    }
    return windows;
}

ImageList CropLevels(const ImageList& list, const std::vector<sWindow>& windows)
{
    ImageList out;
    for (size_t l = 0; l < windows.size() && l < list.size(); ++l) {
        const sWindow& w = windows[l];
        out.push_back(list[l] == nullptr ? nullptr
                                         : std::make_unique<CGenImage>(w.x0, w.Width(), w.y0, w.Height(), *list[l]));
    }
    return out;
}

// The collapse of a residual list cropped to `windows` (top last), giving the level-0 window.
// Each window lies inside the doubled one above it, and the samples a doubling makes at a
// window's edge from a repeated sample fall outside the window below, so every sample equals
// that of the whole list's collapse. Null when a level is missing.
std::unique_ptr<CGenImage> CollapseWindows(const ImageList& residuals, const std::vector<sWindow>& windows)
{
    if (residuals.size() != windows.size() || residuals.empty() || residuals.back() == nullptr)
        return nullptr;
    std::unique_ptr<CGenImage> current = std::make_unique<CGenImage>(*residuals.back(), CGenImage::kCopy);
    for (size_t l = windows.size() - 1; l-- > 0;) {
        const CGenImage* residual = residuals[l].get();
        if (residual == nullptr)
            return nullptr;
        const sWindow& w = windows[l];
        const int32_t dx = w.x0 - 2 * windows[l + 1].x0, dy = w.y0 - 2 * windows[l + 1].y0;
        auto next = NewGray16(w.Width(), w.Height());
        const bool made = UpscaleEERows(*current, dy + w.Height(), [&](int32_t y, const uint16_t* up) {
            if (y < dy)
                return;
            clarity_detail::AddResidualRow(up + dx, RowOf<uint16_t>(*residual, y - dy), RowOf<uint16_t>(*next, y - dy),
                                           w.Width());
        });
        if (!made)
            return nullptr;
        current = std::move(next);
    }
    return current;
}

}  // namespace

std::vector<double> CClarity::GetDetailVector(int amount, int detail, int count)
{
    std::vector<double> w;
    if (count < 1)
        return w;
    w.resize(size_t(count));
    const double a = amount / 100.0;
    // Negative clarity works at half strength with the detail balance turned round.
    const double s = a < 0 ? a / 2 : a;
    const double dt = a < 0 ? -detail : detail;
    const double maxClarity = KeyOr("MaxClarity", 1.5);
    // The position of level i between the finest (0) and the coarsest (1); a single level is
    // the finest.
    auto position = [count](int i) { return count > 1 ? double(i) / double(count - 1) : 0.0; };
    if (!gDebugManager->IsKeySet("clDetailVectorOld")) {
        const double g = std::clamp(KeyOr("clDetailLinear", 5.0), 0.0, 9.0);
        const double h = (dt - 4) / -10.0;
        for (int i = 0; i < count; ++i) {
            double v = 10.0 / (10.0 - g) * position(i) * h + 1 - h;
            v = h > 0 ? std::min(v, 1.0) : std::max(v, 1.0);
            w[size_t(i)] = std::max(0.1, v) * maxClarity * s;
        }
        return w;
    }
    const double e = KeyOr("clVersion2Effect", 60) / 100.0;
    const double h = (dt - 3) / 4.5;
    std::vector<double> u(static_cast<size_t>(count));
    double mean = 0;
    for (int i = 0; i < count; ++i) {
        u[size_t(i)] = h / (i + 1) - h * h + 1;
        mean += u[size_t(i)];
    }
    mean /= count;
    for (int i = 0; i < count; ++i) {
        double v = ((u[size_t(i)] + 1 - mean) * e + ((0.5 - position(i)) * h + 1) * (1 - e)) * s;
        if (i == 0)
            v = std::clamp(v, 0.1, 1.7);
        else if (i == 1)
            v = std::max(v, 0.2);
        w[size_t(i)] = v * maxClarity;
    }
    return w;
}

std::vector<float> CClarity::GetLevelToneCurve(int shadows, int highlights, int pivot, float power)
{
    // Every area of an image asks for the same few curves. The shadow and highlight curves
    // also follow their gamma keys, so a changed key makes a new curve.
    static clarity_detail::CRecentTables<std::tuple<int, int, int, float, double, double>, std::vector<float>>
        recent;
    const double shadowGamma = KeyOr("MaxShadowGamma", 2.0);
    const double highlightGamma = KeyOr("MaxHRGamma", 5.0);
    const auto table = recent.Get({shadows, highlights, pivot, power, shadowGamma, highlightGamma}, [&] {
        std::vector<float> c = MakeClarityToneCurve(shadows, highlights, pivot);
        std::vector<float> x(static_cast<size_t>(kTableSize)), y(static_cast<size_t>(kTableSize));
        for (size_t i = 0; i < size_t(kTableSize); ++i) {
            const float u = float(i) / 65535.0f;
            // Entry i of the curve itself: i / 65535 x 65535 taken back to an index in single
            // precision would now and then give i - 1, a shift of one level at that point.
            x[i] = 65535.0f * std::pow(u, power);
            y[i] = 65535.0f * std::pow(c[i], power);
        }
        // The curve's points (x_i, y_i) resampled at every integer x; the segment only moves
        // forward, and x_65535 is 65535, so it stays inside the curve.
        size_t a = 0;
        for (size_t j = 0; j + 1 < size_t(kTableSize); ++j) {
            const float fj = float(j);
            while (a + 2 < size_t(kTableSize) && fj > x[a + 1])
                ++a;
            const float run = x[a + 1] - x[a];
            // Points that the power has pushed together (a run of 0) give the segment's start.
            c[j] = run > 0 ? (y[a] + (y[a + 1] - y[a]) / run * (fj - x[a])) / 65535.0f : y[a] / 65535.0f;
        }
        return c;
    });
    return *table;
}

ImageList CClarity::BlendPyramidsClarity(int detail, const ImageList& gaussian, const ImageList& original,
                                         const ImageList& remapped, int count, int index) const
{
    ImageList out;
    if (!ListsMatch(gaussian, original, remapped, "CClarity::BlendPyramidsClarity()"))
        return out;
    const std::vector<double> w = GetDetailVector(100, detail, count);
    if (w.empty()) {
        DebugLog("Error! CClarity::BlendPyramidsClarity() no detail weights for %d levels", count);
        return out;
    }
    const size_t levels = gaussian.size() - 1;
    if (index < 0 || size_t(index) + levels > w.size())
        DebugLog("Warning! CClarity::BlendPyramidsClarity() levels %d ... %zu outside the %d weights; the nearest used",
                 index, size_t(std::max(index, 0)) + levels, count);
    for (size_t l = 0; l < levels; ++l) {
        const int64_t k = std::clamp<int64_t>(int64_t(l) + index, 0, int64_t(w.size()) - 1);
        const double wr = w[size_t(k)], wo = 1 - wr;
        const CGenImage& lo = *original[l];
        const CGenImage& lr = *remapped[l];
        auto level = NewGray16(lo.fWidth, lo.fHeight);
        for (int32_t y = 0; y < lo.fHeight; ++y) {
            const uint16_t* o = RowOf<uint16_t>(lo, y);
            const uint16_t* r = RowOf<uint16_t>(lr, y);
            uint16_t* b = RowOf<uint16_t>(*level, y);
            for (int32_t x = 0; x < lo.fWidth; ++x)
                b[x] = ClampToU16(r[x] * wr + o[x] * wo);
        }
        out.push_back(std::move(level));
    }
    out.push_back(std::make_unique<CGenImage>(*remapped[levels], CGenImage::kCopy));
    return out;
}

ImageList CClarity::BlendPyramids(int shadows, int highlights, const ImageList& gaussian, float gamma,
                                  const ImageList& original, const ImageList& remapped, int pivot, int d, int count,
                                  int e) const
{
    ImageList out;
    if (!ListsMatch(gaussian, original, remapped, "CClarity::BlendPyramids()"))
        return out;
    const size_t levels = gaussian.size() - 1;
    if (d == 0)
        d = int(levels);
    const std::vector<float> curve = GetLevelToneCurve(shadows, highlights, pivot, gamma);
    const double d2 = double(d) * d;
    // Level l of the area is level l + e of the full image, whose share of the curve is
    // 2 (d - e - l) / d^2; the shares of all d levels add up to (d + 1) / d.
    double finer = 0;
    for (int j = 1; j <= count; ++j)
        finer += 2.0 * (d - e + j) / d2;
    sToneLevel tone{curve.data(), 0, 0, KeyOr("SFEa", 2.3), KeyOr("SFEb", 10.0)};
    std::vector<int32_t> shifts;
    std::vector<float> mixes;
    for (size_t l = 0; l < levels; ++l) {
        tone.share = 2.0 * (d - e - int(l)) / d2;
        tone.share0 = l == 0 ? tone.share + finer : tone.share;
        const CGenImage& g = *gaussian[l];
        const CGenImage& lo = *original[l];
        const CGenImage& lr = *remapped[l];
        // The step depends on the grey level alone: a table of all 65536 pays once a level has
        // more pixels than that.
        const bool tabulate = int64_t(g.fWidth) * g.fHeight > CClarity::kTableSize;
        if (tabulate) {
            shifts.resize(size_t(kTableSize));
            mixes.resize(size_t(kTableSize));
            for (uint32_t v = 0; v < uint32_t(kTableSize); ++v)
                tone.At(uint16_t(v), shifts[v], mixes[v]);
        }
        auto level = NewGray16(g.fWidth, g.fHeight);
        for (int32_t y = 0; y < g.fHeight; ++y) {
            const uint16_t* gr = RowOf<uint16_t>(g, y);
            const uint16_t* o = RowOf<uint16_t>(lo, y);
            const uint16_t* r = RowOf<uint16_t>(lr, y);
            uint16_t* b = RowOf<uint16_t>(*level, y);
            for (int32_t x = 0; x < g.fWidth; ++x) {
                int32_t shift;
                float mix;
                if (tabulate) {
                    shift = shifts[gr[x]];
                    mix = mixes[gr[x]];
                } else {
                    tone.At(gr[x], shift, mix);
                }
                b[x] = ClampToU16(double(o[x] + shift) * (1.0 - mix) + double(r[x] + shift) * mix);
            }
        }
        out.push_back(std::move(level));
    }
    out.push_back(std::make_unique<CGenImage>(*remapped[levels], CGenImage::kCopy));
    return out;
}

std::unique_ptr<CGenImage> CClarity::ClarityDifferenceMap(int mode, int shadows, int highlights, const CXRect& area,
                                                          float gamma, int detail, const ImageList& gaussian,
                                                          const ImageList& original, const ImageList& remapped,
                                                          const std::shared_ptr<CPyramidCol>& pyramid, int pivot,
                                                          int nLevels, int offset, bool lowRes) const
{
    const bool clarityMode = mode == 100;
    const bool hasCol = pyramid != nullptr && !pyramid->gaussian.empty();
    ImageList blended = clarityMode
                            ? BlendPyramidsClarity(detail, gaussian, original, remapped, nLevels, offset)
                            : BlendPyramids(shadows, highlights, gaussian, gamma, original, remapped, pivot, nLevels,
                                            offset, offset);
    if (gaussian.empty() || gaussian[0] == nullptr || !gaussian[0]->IsValid()) {
        DebugLog("CClarity::ClarityDifferenceMap() - input parameter gaussianPyramid is null or empty");
        return nullptr;
    }
    const CGenImage& g0 = *gaussian[0];
    if (blended.size() < 4) {
        DebugLog(blended.empty() ? "CClarity::ClarityDifferenceMap() - laplacianPyramid does not exist: "
                                   "BlendPyramidsClarity() or BlendPyramids() returned a bad value"
                                 : "CClarity::ClarityDifferenceMap() - laplacianPyramid.size <= 3: "
                                   "BlendPyramidsClarity() or BlendPyramids() returned a bad value");
        return ZeroMap(g0.fWidth, g0.fHeight);
    }

    std::unique_ptr<CGenImage> collapsed;
    if (!hasCol || lowRes) {
        collapsed = CollapsePyramidCurveI(blended, 0, {});
    } else {
        // The area's three finest levels, collapsed onto the whole image's own result at the
        // area's place (level 3 of the area is level 0 of the precomputed pyramid).
        const CPyramidCol& col = *pyramid;
        const CGenImage* colBase = col.gaussian[0].get();
        const CXRect rect8 = area / 8.0;
        const CGenImage* g3 = gaussian.size() >= 4 ? gaussian[3].get() : nullptr;
        const bool overlaps = colBase != nullptr && colBase->IsValid() && rect8.right > 0 && rect8.bottom > 0 &&
                              rect8.left < colBase->fWidth && rect8.top < colBase->fHeight &&
                              rect8.right > rect8.left && rect8.bottom > rect8.top;
        std::unique_ptr<CGenImage> colCollapsed;
        sWindow window{0, 0, 0, 0};
        if (overlaps && g3 != nullptr && IsGrayImage16(*g3, "CClarity::ClarityDifferenceMap()") &&
            ListsMatch(col.gaussian, col.residuals, col.remapped, "CClarity::ClarityDifferenceMap()")) {
            // Only the part of the whole image's result under the area is needed: the blend
            // and the collapse run on the windows of every level that it takes (all the
            // levels, under a doubling other than the Gaussian one).
            window = {std::clamp(rect8.left, 0, colBase->fWidth - 1), std::clamp(rect8.top, 0, colBase->fHeight - 1),
                      std::clamp(rect8.left + g3->fWidth - 1, 0, colBase->fWidth - 1) + 1,
                      std::clamp(rect8.top + g3->fHeight - 1, 0, colBase->fHeight - 1) + 1};
            double method = 0;
            if (gDebugManager->LookupValue("UpscaleMethod", method) && method != 0)
                window = {0, 0, colBase->fWidth, colBase->fHeight};
            const std::vector<sWindow> windows = LevelWindows(col.gaussian, window);
            const ImageList g = CropLevels(col.gaussian, windows), lo = CropLevels(col.residuals, windows),
                            lr = CropLevels(col.remapped, windows);
            ImageList colBlended = clarityMode
                                       ? BlendPyramidsClarity(detail, g, lo, lr, nLevels, 3)
                                       : BlendPyramids(shadows, highlights, g, gamma, lo, lr, pivot, nLevels, 0, 3);
            if (colBlended.size() == windows.size())
                colCollapsed = CollapseWindows(colBlended, windows);
        }
        if (colCollapsed != nullptr && colCollapsed->fWidth == window.Width() &&
            colCollapsed->fHeight == window.Height()) {
            // The top: the area's level 3 plus the whole image's difference at the same place.
            // Where the area's level and the crop differ in size, or the crop reaches past the
            // pyramid, the nearest sample of the difference stands in.
            auto top = NewGray16(g3->fWidth, g3->fHeight);
            for (int32_t y = 0; y < g3->fHeight; ++y) {
                const int32_t py = std::clamp(rect8.top + y, window.y0, window.y1 - 1);
                const uint16_t* c = RowOf<uint16_t>(*colCollapsed, py - window.y0);
                const uint16_t* base = RowOf<uint16_t>(*colBase, py);
                const uint16_t* s = RowOf<uint16_t>(*g3, y);
                uint16_t* t = RowOf<uint16_t>(*top, y);
                for (int32_t x = 0; x < g3->fWidth; ++x) {
                    const int32_t px = std::clamp(rect8.left + x, window.x0, window.x1 - 1);
                    t[x] = uint16_t(
                        std::clamp(int32_t(s[x]) + int32_t(c[px - window.x0]) - int32_t(base[px]), 0, 65535));
                }
            }
            collapsed = CollapsePyramidI(std::span<const std::unique_ptr<CGenImage>>(blended.data(), 3), *top);
        } else {
            DebugLog("CClarity::ClarityDifferenceMap() - something went wrong: gsl = %p; gaussianPyramid.size() = %d; "
                     "gaussianPyramid[3] = %p; differensMap = %p",
                     static_cast<const void*>(overlaps ? colCollapsed.get() : nullptr), int(gaussian.size()),
                     static_cast<const void*>(g3), static_cast<const void*>(colCollapsed.get()));
            // The area's own pyramid then stands alone: its three levels on its own top (the
            // three levels without a top would collapse onto a residual, adding half scale).
            collapsed = CollapsePyramidCurveI(blended, 0, {});
        }
    }
    if (collapsed == nullptr || !SameSize(*collapsed, g0) || !IsGrayImage16(g0, "CClarity::ClarityDifferenceMap()")) {
        DebugLog("Error! CClarity::ClarityDifferenceMap() the blended pyramid did not collapse to %dx%d", g0.fWidth,
                 g0.fHeight);
        return ZeroMap(g0.fWidth, g0.fHeight);
    }
    auto map = ZeroMap(g0.fWidth, g0.fHeight);
    for (int32_t y = 0; y < g0.fHeight; ++y) {
        const uint16_t* c = RowOf<uint16_t>(*collapsed, y);
        const uint16_t* g = RowOf<uint16_t>(g0, y);
        int32_t* m = RowOf<int32_t>(*map, y);
        for (int32_t x = 0; x < g0.fWidth; ++x)
            m[x] = int32_t(c[x]) - int32_t(g[x]);
    }
    return map;
}
