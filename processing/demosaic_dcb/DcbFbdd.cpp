// The noise-reducing pre-pass steps: green at the red and blue sites from four one-sided
// gradient-weighted estimates, red and blue everywhere from integer colour differences, the
// limit of each site's own colour by its four neighbours, and the chroma smoothing in a
// luminance / chroma space (L = R + G + B, C along red - green, H along blue) with its two
// conversions. Every value stored into 16 bits goes through Dcb::ToSample.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using Dcb::kSqrt3;
using Dcb::kTwoSqrt3;

// 1 / (|a - b| + |a - c| + |b - c| + 1) in single precision.
inline float Weight3(float a, float b, float c)
{
    return 1.0f / (std::fabs(a - b) + std::fabs(a - c) + std::fabs(b - c) + 1.0f);
}

}  // namespace

void CDcbInterpolation::FbddGreen()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr || h < 11)
        return;
    if (Dcb::CandidateVectorWidth() >= 512) {
        // A site reads greens one, three and five pixels away along both directions (in its
        // own row those of green pixels, which the pass never writes) and those of its eight
        // neighbours, whose diagonals are sites of the rows above (already rewritten, as the
        // plain sweep finds them) and below (not yet). So a row's greens come from the image
        // as the rows before it left it and are stored once the row is done, which gives
        // every site the values the plain sweep reads.
        std::vector<uint16_t> greens(size_t(std::max(w, int32_t(0))) / 2 + 16);
        for (int32_t r = 5; r <= h - 6; ++r) {
            const int32_t c0 = (r & 1) ? 5 : 6;
            if (c0 >= w - 5)
                continue;
            const int32_t sites = (w - 6 - c0) / 2 + 1;
            const int64_t p0 = int64_t(r) * w + c0;
            Dcb::FbddGreenRow512(image, w, p0, sites, ColorAt(r, c0), greens.data());
            Dcb::StoreSiteGreens512(image, p0, sites, greens.data());
        }
        return;
    }
    static constexpr int kDirections[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};  // up, down, left, right
    for (int32_t r = 5; r <= h - 6; ++r) {
        for (int32_t c = (r & 1) ? 5 : 6; c < w - 5; c += 2) {
            const int64_t p = int64_t(r) * w + c;
            const int own = ColorAt(r, c);
            double sumE = 0;
            double sumW = 0;
            for (const auto& dir : kDirections) {
                const int64_t step = int64_t(dir[0]) * w + dir[1];
                auto g = [&](int k) { return int32_t(image[(p + k * step) * 4 + 1]); };
                auto x = [&](int k) { return double(image[(p + k * step) * 4 + own]); };
                const double e = Dcb::ClampTruncate(
                    (23.0 * g(1) + 23.0 * g(3) + 2.0 * g(5) + 40 * x(0) - 32 * x(2) - 8 * x(4)) / 48);
                const int32_t weight = std::abs(g(1) - g(3)) + std::abs(g(3) - g(-5)) + 1;
                sumE += e / weight;
                sumW += 1.0 / weight;
            }
            uint16_t lo = 65535;
            uint16_t hi = 0;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0)
                        continue;
                    const uint16_t v = image[(p + int64_t(dr) * w + dc) * 4 + 1];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            image[p * 4 + 1] = std::clamp(Dcb::ToSample(sumE / sumW), lo, hi);
        }
    }
}

void CDcbInterpolation::FbddColorFull()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr)
        return;
    DcbBuffer<int32_t> chroma = AllocateBuffer<int32_t>(PixelCount(), 2, "FbddColorFull()");
    if (chroma == nullptr)
        return;
    auto D = [&](int32_t r, int32_t c, int slot) { return chroma[(int64_t(r) * w + c) * 2 + slot]; };
    for (int32_t r = 2; r <= h - 3; ++r) {
        for (int32_t c = (r & 1) ? 3 : 2; c < w - 2; c += 2) {
            const int64_t p = int64_t(r) * w + c;
            const int own = ColorAt(r, c);
            chroma[p * 2 + (own == 0 ? 0 : 1)] = int32_t(image[p * 4 + own]) - image[p * 4 + 1];
        }
    }
    for (int32_t r = 3; r <= h - 4; ++r) {
        for (int32_t c = (r & 1) ? 3 : 4; c < w - 3; c += 2) {
            const int64_t p = int64_t(r) * w + c;
            const int slot = ColorAt(r, c) == 0 ? 1 : 0;
            auto d = [&](int dr, int dc) { return float(D(r + dr, c + dc, slot)); };
            const float nw = d(-1, -1), ne = d(-1, 1), sw = d(1, -1), se = d(1, 1);
            const float fNW = 1.0f / (std::fabs(nw - se) + std::fabs(nw - d(-3, -3)) + std::fabs(se - d(-3, -3)) + 1);
            const float fNE = 1.0f / (std::fabs(ne - sw) + std::fabs(ne - d(-3, 3)) + std::fabs(sw - d(-3, 3)) + 1);
            const float fSW = 1.0f / (std::fabs(sw - ne) + std::fabs(sw - d(3, 3)) + std::fabs(ne - d(3, -3)) + 1);
            const float fSE = 1.0f / (std::fabs(se - nw) + std::fabs(se - d(3, -3)) + std::fabs(nw - d(3, 3)) + 1);
            const float value = (fNW * nw + fNE * ne + fSW * sw + fSE * se) / (fNW + fNE + fSW + fSE);
            const int32_t cr = int32_t(value);  // the weights average values within int32
            chroma[p * 2 + slot] = cr;
            image[p * 4 + (slot == 0 ? 0 : 2)] = uint16_t(std::clamp(cr + int32_t(image[p * 4 + 1]), 0, 65535));
        }
    }
    for (int32_t r = 3; r <= h - 4; ++r) {
        for (int32_t c = (r & 1) ? 4 : 3; c < w - 3; c += 2) {
            const int64_t p = int64_t(r) * w + c;
            for (int slot = 0; slot < 2; ++slot) {
                auto d = [&](int dr, int dc) { return float(D(r + dr, c + dc, slot)); };
                const float n = d(-1, 0), s = d(1, 0), e = d(0, 1), wv = d(0, -1);
                const float fN = Weight3(n, s, d(-3, 0)), fS = Weight3(s, n, d(3, 0));
                const float fE = Weight3(e, wv, d(0, 3)), fW = Weight3(wv, e, d(0, -3));
                const float value = (fN * n + fS * s + fE * e + fW * wv) / (fN + fS + fE + fW) + float(image[p * 4 + 1]);
                image[p * 4 + (slot == 0 ? 0 : 2)] = Dcb::ToSample(value);
            }
        }
    }
}

void CDcbInterpolation::FbddCorrection()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr || h < 5)
        return;
    // Each pixel's neighbours are of other colours, so the values the limit reads are never
    // the ones it writes: a row goes together in vector code.
    if (Dcb::CandidateVectorWidth() >= 512) {
        for (int32_t r = 2; r <= h - 3; ++r)
            Dcb::OwnColourLimitRow512(image, w, int64_t(r) * w + 2, w - 4, ColorAt(r, 2), ColorAt(r, 3));
        return;
    }
    for (int32_t r = 2; r <= h - 3; ++r) {
        for (int32_t c = 2; c <= w - 3; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const int own = ColorAt(r, c);
            const uint16_t n[4] = {image[(p - 1) * 4 + own], image[(p + 1) * 4 + own], image[(p - w) * 4 + own],
                                   image[(p + w) * 4 + own]};
            const auto [lo, hi] = std::minmax({n[0], n[1], n[2], n[3]});
            image[p * 4 + own] = std::clamp(image[p * 4 + own], lo, hi);
        }
    }
}

void CDcbInterpolation::RgbToLch(double* plane)
{
    if (plane == nullptr || fImageDir == nullptr)
        return;
    const uint64_t pixels = PixelCount();
    for (uint64_t p = 0; p < pixels; ++p) {
        const double r = fImageDir[p * 4], g = fImageDir[p * 4 + 1], b = fImageDir[p * 4 + 2];
        plane[p * 3] = r + g + b;
        plane[p * 3 + 1] = (r - g) * kSqrt3;
        plane[p * 3 + 2] = 2 * b - r - g;
    }
}

void CDcbInterpolation::LchToRgb(const double* plane)
{
    if (plane == nullptr || fImageDir == nullptr)
        return;
    const uint64_t pixels = PixelCount();
    if (Dcb::CandidateVectorWidth() >= 512) {
        Dcb::LchToRgb512(plane, fImageDir.get(), pixels);
        return;
    }
    for (uint64_t p = 0; p < pixels; ++p) {
        const double l = plane[p * 3], c = plane[p * 3 + 1], hh = plane[p * 3 + 2];
        fImageDir[p * 4] = Dcb::ToSample(l / 3 - hh / 6 + c / kTwoSqrt3);
        fImageDir[p * 4 + 1] = Dcb::ToSample(l / 3 - hh / 6 - c / kTwoSqrt3);
        fImageDir[p * 4 + 2] = Dcb::ToSample(l / 3 + hh / 3);
    }
}

void CDcbInterpolation::FbddChromaCorrection(double* plane)
{
    if (plane == nullptr)
        return;
    const int64_t w = fDirWidth;
    const int64_t h = fDirHeight;
    // The middle two of four samples: their sum less the largest and the smallest, halved.
    auto middle = [](double a, double b, double c, double d) {
        return (a + b + c + d - std::max({a, b, c, d}) - std::min({a, b, c, d})) / 2;
    };
    for (int64_t i = 2 * w + 2; i < w * (h - 2) - 2; ++i) {
        double* px = plane + i * 3;
        const double c = px[1];
        const double hh = px[2];
        if (c * hh == 0)
            continue;
        auto at = [&](int64_t k, int q) { return plane[k * 3 + q]; };
        const double co = middle(at(i - 2 * w, 1), at(i + 2 * w, 1), at(i - 2, 1), at(i + 2, 1));
        const double ho = middle(at(i - 2 * w, 2), at(i + 2 * w, 2), at(i - 2, 2), at(i + 2, 2));
        if (std::sqrt((co * co + ho * ho) / (c * c + hh * hh)) < 0.85) {
            px[0] -= c + hh - co - ho;
            px[1] = co;
            px[2] = ho;
        }
    }
}
