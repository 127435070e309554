// Gradient images of the work image: normalised differences nd(a, b) = (a - b) / sqrt(a + b)
// (0 where sqrt(a + b) is not above 0) between a sample and what its neighbours predict, so
// that a step counts alike in dark and bright parts. The direction deciders divide a
// direction's score by its penalty; the blur step reads the Bayer and diagonal images.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <cmath>

namespace {

inline double NormDiff(double a, double b)
{
    const double root = std::sqrt(a + b);
    return root > 0 ? (a - b) / root : 0;
}

// Reads channel `plane` of fImageDir at offsets from one pixel.
struct sPixelView {
    const uint16_t* image;
    int64_t p;  // pixel index
    int32_t w;
    double At(int dr, int dc, int plane) const { return image[(p + int64_t(dr) * w + dc) * 4 + plane]; }
};

// sums[i] = |in[i]| + |in[i + stride]| + ... over `rows` rows, in row order.
void ColumnAbsSums(const float* __restrict in, int64_t stride, int32_t rows, double* __restrict sums, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        sums[i] = std::fabs(double(in[i]));
    for (int32_t k = 1; k < rows; ++k) {
        const float* __restrict row = in + k * stride;
        for (int64_t i = 0; i < n; ++i)
            sums[i] += std::fabs(double(row[i]));
    }
}

// out[i] = (sums[i - 2 half] + sums[i - 2 (half - 1)] + ... + sums[i + 2 half]) / count for the
// entries whose window lies inside the row (two channels interleaved, so a column is 2 on).
void WindowMeans(const double* __restrict sums, float* __restrict out, int64_t n, int32_t half, double count)
{
    for (int64_t i = 2 * int64_t(half); i < n - 2 * int64_t(half); ++i) {
        double s = 0;
        for (int32_t j = -half; j <= half; ++j)
            s += sums[i + 2 * j];
        out[i] = float(s / count);
    }
}

}  // namespace

DcbBuffer<float> CDcbInterpolation::DoGradientMap()
{
    if (fImageDir == nullptr)
        return nullptr;
    DcbBuffer<float> map = AllocateBuffer<float>(PixelCount(), 2, "DoGradientMap()");
    if (map == nullptr)
        return nullptr;
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    float* out = map.get();
    for (int32_t r = 3; r <= h - 4; ++r) {
        for (int32_t c = 3; c <= w - 4; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            const int own = ColorAt(r, c);
            double hor, ver;
            if (own == 1) {
                // The colours of the vertical and of the horizontal neighbours.
                const int xv = ColorAt(r + 1, c);
                const int xh = ColorAt(r, c + 1);
                const double g = v.At(0, 0, 1);
                const double estV = v.At(-1, 0, xv) * (g + v.At(-2, 0, 1) + v.At(2, 0, 1) + 1) /
                                    (v.At(-3, 0, xv) + v.At(-1, 0, xv) + v.At(1, 0, xv) + 1);
                const double estH = v.At(0, -1, xh) * (g + v.At(0, -2, 1) + v.At(0, 2, 1) + 1) /
                                    (v.At(0, -3, xh) + v.At(0, -1, xh) + v.At(0, 1, xh) + 1);
                ver = NormDiff(g, estV);
                hor = NormDiff(g, estH);
            } else {
                const double x = v.At(0, 0, own);
                const double estV = x * (v.At(1, 0, 1) + v.At(-1, 0, 1) + v.At(-3, 0, 1) + 1) /
                                    (x + v.At(-2, 0, own) + v.At(2, 0, own) + 1);
                const double estH = x * (v.At(0, 1, 1) + v.At(0, -1, 1) + v.At(0, -3, 1) + 1) /
                                    (x + v.At(0, -2, own) + v.At(0, 2, own) + 1);
                ver = NormDiff(estV, v.At(-1, 0, 1));
                hor = NormDiff(estH, v.At(0, -1, 1));
            }
            out[p * 2] = float(hor);
            out[p * 2 + 1] = float(ver);
        }
    }
    return map;
}

DcbBuffer<float> CDcbInterpolation::DoSecondGradient(DcbBuffer<float> map)
{
    if (map == nullptr)
        return nullptr;
    DcbBuffer<float> second = AllocateBuffer<float>(PixelCount(), 2, "DoSecondGradient()");
    if (second == nullptr)
        return nullptr;
    const int32_t w = fDirWidth;
    const float* in = map.get();
    float* out = second.get();
    for (int32_t r = 1; r < fDirHeight; ++r) {
        for (int32_t c = 1; c < w; ++c) {
            const int64_t p = int64_t(r) * w + c;
            out[p * 2] = in[p * 2] - in[(p - w) * 2];
            out[p * 2 + 1] = in[p * 2 + 1] - in[(p - 1) * 2 + 1];
        }
    }
    return second;
}

DcbBuffer<float> CDcbInterpolation::LowpassAbs(DcbBuffer<float>& map, int32_t a, int32_t b)
{
    if (map == nullptr) {
        DebugTrace("LowpassAbs(): input img NULL");
        return nullptr;
    }
    if (fLogLevel > 2)
        DebugTrace("LowpassAbs(%d %d): ", int(a), int(b));
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    // A size below 1 is a window of one sample along that axis.
    const int32_t ha = a > 1 ? a / 2 : 0;
    const int32_t hb = b > 1 ? b / 2 : 0;
    DcbBuffer<float> out = AllocateBuffer<float>(PixelCount(), 2, "LowpassAbs()");
    // Column sums of |value| over the window's rows, both channels, for one output row.
    DcbBuffer<double> columns = AllocateBuffer<double>(uint64_t(uint32_t(w)), 2, "LowpassAbs()");
    if (out == nullptr || columns == nullptr) {
        DebugTrace("LowpassAbs() Out of memory");
        return nullptr;
    }
    const double count = double(2 * ha + 1) * double(2 * hb + 1);
    const int64_t n = int64_t(w) * 2;  // both channels of a row, interleaved
    for (int32_t r = hb; r < h - hb; ++r) {
        ColumnAbsSums(map.get() + (int64_t(r) - hb) * n, n, 2 * hb + 1, columns.get(), n);
        WindowMeans(columns.get(), out.get() + int64_t(r) * n, n, ha, count);
    }
    map.reset();
    return out;
}

DcbBuffer<float> CDcbInterpolation::DivGradients(const float* map)
{
    if (map == nullptr)
        return nullptr;
    const uint64_t pixels = PixelCount();
    DcbBuffer<float> ratio = AllocateBuffer<float>(pixels, 1, "DivGradients()");
    if (ratio == nullptr) {
        DebugTrace("DivGradients() Out of memory");
        return nullptr;
    }
    for (uint64_t p = 0; p < pixels; ++p) {
        const double h = std::fabs(double(map[p * 2]));
        const double v = std::fabs(double(map[p * 2 + 1]));
        ratio[p] = float(v != 0 ? h / v : (h + 1) / (v + 1));
    }
    return ratio;
}

DcbBuffer<float> CDcbInterpolation::DoBayerGradient()
{
    if (fImageDir == nullptr)
        return nullptr;
    DcbBuffer<float> map = AllocateBuffer<float>(PixelCount(), 2, "DoBayerGradient()");
    if (map == nullptr) {
        DebugTrace("DoBayerGradient(): out of memory");
        return nullptr;
    }
    const int32_t w = fDirWidth;
    for (int32_t r = 1; r <= fDirHeight - 2; ++r) {
        for (int32_t c = 1; c <= w - 2; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            // The two neighbours on each axis share a colour.
            const int xh = ColorAt(r, c + 1);
            const int xv = ColorAt(r + 1, c);
            map[p * 2] = float(NormDiff(v.At(0, 1, xh), v.At(0, -1, xh)));
            map[p * 2 + 1] = float(NormDiff(v.At(1, 0, xv), v.At(-1, 0, xv)));
        }
    }
    return map;
}

DcbBuffer<float> CDcbInterpolation::DoDiagonalGradient()
{
    if (fImageDir == nullptr)
        return nullptr;
    DcbBuffer<float> map = AllocateBuffer<float>(PixelCount(), 2, "DoDiagonalGradient()");
    if (map == nullptr) {
        DebugTrace("DoDiagonalGradient(): out of memory");
        return nullptr;
    }
    const int32_t w = fDirWidth;
    for (int32_t r = 2; r <= fDirHeight - 3; ++r) {
        for (int32_t c = 2; c <= w - 3; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            const int own = ColorAt(r, c);
            double rising, falling;
            if (own == 1) {
                const double g = v.At(0, 0, 1);
                falling = NormDiff(g, v.At(-1, -1, 1));
                rising = NormDiff(g, v.At(-1, 1, 1));
            } else {
                const int other = 2 - own;
                const double x = v.At(0, 0, own);
                const double est1 = x * (3 * (v.At(1, 1, other) + v.At(-1, -1, other)) + 1) /
                                    (2 * (v.At(-2, -2, own) + x + v.At(2, 2, own)) + 1);
                const double est0 = x * (3 * (v.At(1, -1, other) + v.At(-1, 1, other)) + 1) /
                                    (2 * (x + v.At(2, -2, own) + v.At(-2, 2, own)) + 1);
                falling = NormDiff(est1, v.At(-1, -1, other));
                rising = NormDiff(est0, v.At(-1, 1, other));
            }
            map[p * 2] = float(rising);
            map[p * 2 + 1] = float(falling);
        }
    }
    return map;
}

bool CDcbInterpolation::DoDebugGradients()
{
    if (fImGradH == nullptr || fImGradV == nullptr || fImageDir == nullptr)
        return false;
    const int32_t w = fDirWidth;
    for (int32_t r = 1; r <= fDirHeight - 2; ++r) {
        for (int32_t c = 1; c <= w - 2; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const sPixelView v{fImageDir.get(), p, w};
            const int xh = ColorAt(r, c + 1);
            const int xv = ColorAt(r + 1, c);
            fImGradH[p * 3 + xh] = float(NormDiff(v.At(0, 1, xh), v.At(0, -1, xh)));
            fImGradV[p * 3 + xv] = float(NormDiff(v.At(1, 0, xv), v.At(-1, 0, xv)));
        }
    }
    return true;
}
