// The keystone warp: every destination pixel mapped through the pixel-space inverse into the
// source and interpolated there with a separable four-by-four Lagrange cubic, 16-bit images
// on worker threads, 8-bit buffers and the nearest-neighbour form on the calling thread.
#include "processing/lens/Keystone.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Task.h"
#include "core/image/BufferedImage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::mutex gGateMutex;  // guards gGate
std::function<bool(unsigned)> gGate;

// Three interleaved channels of samples T, rows stride elements apart.
template <typename T>
struct sPlane {
    T* data = nullptr;
    ptrdiff_t stride = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// What every row of one warp shares.
struct sWarpGeometry {
    double m[9];             // the pixel-space inverse, row-major
    double stepX, stepY;     // destination step in keystone pixels
    int64_t dstLeft, dstTop;
    int64_t srcLeft, srcTop;
    // Integer sample positions x0, y0 that have the cubic's neighbours (one before, two
    // after) inside both the image and the source buffer: x0 in [x0Min, x0End).
    double x0Min, x0End, y0Min, y0End;
};

// The four vertical cubics of the columns x - 1 .. x + 2 around a sample position, for the
// three channels at once (they always share the position), and the range of the four nearest
// samples that bounds the result.
struct sCubicColumnCache {
    bool Valid = false;
    int64_t LastX = 0, LastY = 0;
    double Coefficients[4][3][4];  // column, channel, (a, b, c, d) of a t^3 + b t^2 + c t + d
    double Min[3], Max[3];
};

// The cubic through (-1, pm1), (0, p0), (1, p1), (2, p2).
inline void Lagrange(double pm1, double p0, double p1, double p2, double out[4])
{
    constexpr double kSixth = 1.0 / 6.0, kThird = 1.0 / 3.0;
    out[0] = p2 * kSixth - p1 * 0.5 + p0 * 0.5 - pm1 * kSixth;
    out[1] = pm1 * 0.5 + p1 * 0.5 - p0;
    out[2] = p1 - p2 * kSixth - p0 * 0.5 - pm1 * kThird;
    out[3] = p0;
}

inline double Horner(const double c[4], double t)
{
    return ((c[0] * t + c[1]) * t + c[2]) * t + c[3];
}

// The vertical cubics of buffer column x around row y.
template <typename T>
inline void ComputeColumn(const sPlane<const T>& src, int64_t x, int64_t y, double out[3][4])
{
    const T* p = src.data + (y - 1) * src.stride + x * 3;
    const ptrdiff_t s = src.stride;
    for (int ch = 0; ch < 3; ++ch)
        Lagrange(double(p[ch]), double(p[s + ch]), double(p[2 * s + ch]), double(p[3 * s + ch]), out[ch]);
}

template <typename T>
void UpdateCache(sCubicColumnCache& cache, const sPlane<const T>& src, int64_t x, int64_t y)
{
    if (cache.Valid && x == cache.LastX && y == cache.LastY)
        return;
    const T* a = src.data + y * src.stride + x * 3;
    const T* b = a + src.stride;
    for (int ch = 0; ch < 3; ++ch) {
        const double v[4] = {double(a[ch]), double(a[3 + ch]), double(b[ch]), double(b[3 + ch])};
        cache.Min[ch] = std::min(std::min(v[0], v[1]), std::min(v[2], v[3]));
        cache.Max[ch] = std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
    }
    constexpr size_t kColumn = sizeof(cache.Coefficients[0]);
    const int64_t dx = x - cache.LastX;
    if (cache.Valid && y == cache.LastY && dx >= -2 && dx <= 2) {
        // Along a row the columns that still apply move over; only the new ones are computed.
        if (dx > 0) {
            std::memmove(cache.Coefficients[0], cache.Coefficients[dx], kColumn * size_t(4 - dx));
            for (int64_t c = 4 - dx; c < 4; ++c)
                ComputeColumn(src, x - 1 + c, y, cache.Coefficients[c]);
        } else {
            std::memmove(cache.Coefficients[-dx], cache.Coefficients[0], kColumn * size_t(4 + dx));
            for (int64_t c = 0; c < -dx; ++c)
                ComputeColumn(src, x - 1 + c, y, cache.Coefficients[c]);
        }
    } else {
        for (int c = 0; c < 4; ++c)
            ComputeColumn(src, x - 1 + c, y, cache.Coefficients[c]);
    }
    cache.LastX = x;
    cache.LastY = y;
    cache.Valid = true;
}

// Destination rows [first, end): the per-row incremental mapping, black where the mapped
// position has no neighbours in the source.
template <typename T>
void WarpRowsT(const sWarpGeometry& g, const sPlane<const T>& src, const sPlane<T>& dst, int64_t first, int64_t end)
{
    const double* m = g.m;
    const double dX = g.stepX * m[0], dY = g.stepX * m[3], dZ = g.stepX * m[6];
    for (int64_t i = first; i < end; ++i) {
        sCubicColumnCache cache;
        const double y = double(g.dstTop) + double(i) * g.stepY;
        const double x = double(g.dstLeft);
        double X = m[0] * x + m[1] * y + m[2];
        double Y = m[3] * x + m[4] * y + m[5];
        double Z = m[6] * x + m[7] * y + m[8];
        T* out = dst.data + i * dst.stride;
        for (int64_t j = 0; j < dst.width; ++j, out += 3, X += dX, Y += dY, Z += dZ) {
            const double sx = X / Z, sy = Y / Z;
            const double fx0 = std::floor(sx), fy0 = std::floor(sy);
            // Compared as doubles, so a position that is not finite is simply outside.
            if (!(fx0 >= g.x0Min && fx0 < g.x0End && fy0 >= g.y0Min && fy0 < g.y0End)) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            const int64_t bx = int64_t(fx0) - g.srcLeft, by = int64_t(fy0) - g.srcTop;
            UpdateCache(cache, src, bx, by);
            const double fx = sx - fx0, fy = sy - fy0;
            for (int ch = 0; ch < 3; ++ch) {
                double across[4];
                Lagrange(Horner(cache.Coefficients[0][ch], fy), Horner(cache.Coefficients[1][ch], fy),
                         Horner(cache.Coefficients[2][ch], fy), Horner(cache.Coefficients[3][ch], fy), across);
                const double v = std::clamp(Horner(across, fx), cache.Min[ch], cache.Max[ch]);
                out[ch] = T(v);
            }
        }
    }
}

// The geometry of a warp; false (logged) for buffers that cannot take part.
template <typename T>
bool MakeGeometry(const CKeystone& keystone, const sPlane<const T>& src, const CXRect& srcRect, const sPlane<T>& dst,
                  const CXRect& dstRect, sWarpGeometry& g)
{
    keystone.GetPixelInverse().Get(g.m);
    g.stepX = double(int64_t(dstRect.right) - dstRect.left) / double(dst.width);
    g.stepY = double(int64_t(dstRect.bottom) - dstRect.top) / double(dst.height);
    g.dstLeft = dstRect.left;
    g.dstTop = dstRect.top;
    g.srcLeft = srcRect.left;
    g.srcTop = srcRect.top;
    // The source rectangle, never more than the buffer holds, within the image (its size
    // truncated), shrunk by the cubic's reach.
    const tKeyPoint& size = keystone.GetSize();
    const double W = std::trunc(std::clamp(size.x, 0.0, 1e12)), H = std::trunc(std::clamp(size.y, 0.0, 1e12));
    const int64_t right = std::min<int64_t>(srcRect.right, int64_t(srcRect.left) + src.width);
    const int64_t bottom = std::min<int64_t>(srcRect.bottom, int64_t(srcRect.top) + src.height);
    g.x0Min = std::max(double(int64_t(srcRect.left) + 1), 0.0);
    g.y0Min = std::max(double(int64_t(srcRect.top) + 1), 0.0);
    g.x0End = std::min(double(right - 2), W);
    g.y0End = std::min(double(bottom - 2), H);
    return true;
}

template <typename T>
bool Usable(const char* what, const T* data, int64_t width, int64_t height, int64_t stride)
{
    if (data != nullptr && width > 0 && height > 0 && stride >= width * 3)
        return true;
    DebugLog("Error! CKeystone::Apply() %s image %lld x %lld, %lld samples a row, cannot be warped", what,
             static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(stride));
    return false;
}

}  // namespace

void CKeystone::SetThreadStartGate(std::function<bool(unsigned chunk)> gate)
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    gGate = std::move(gate);
}

void CKeystone::Apply(const CBufferedImage& source, const CXRect& srcRect, CBufferedImage& destination,
                      const CXRect& dstRect, unsigned threads) const
{
    const int64_t wanted = int64_t(dstRect.bottom) - dstRect.top;
    if (wanted <= 0)
        return;
    if (source.fSamplesPerPixel != 3 || destination.fSamplesPerPixel != 3) {
        DebugLog("Error! CKeystone::Apply() %u and %u samples a pixel; the warp takes 3", source.fSamplesPerPixel,
                 destination.fSamplesPerPixel);
        return;
    }
    const sPlane<const uint16_t> src{source.fData, ptrdiff_t(source.fSamplesPerRow), source.fWidth, source.fHeight};
    const sPlane<uint16_t> dst{destination.fData, ptrdiff_t(destination.fSamplesPerRow), destination.fWidth,
                               destination.fHeight};
    if (!Usable("source", src.data, src.width, src.height, src.stride) ||
        !Usable("destination", dst.data, dst.width, dst.height, dst.stride))
        return;
    sWarpGeometry g;
    MakeGeometry(*this, src, srcRect, dst, dstRect, g);
    // Only the destination's own rows are written.
    const int64_t rows = std::min<int64_t>(wanted, dst.height);
    if (rows == 1) {
        WarpRowsT(g, src, dst, 0, 1);
        return;
    }
    int64_t n = threads != 0 ? threads : std::thread::hardware_concurrency();
    if (n == 0)
        n = 8;
    n = std::min(n, rows);
    if (n == 1) {
        WarpRowsT(g, src, dst, 0, rows);
        return;
    }
    std::vector<int64_t> bounds(size_t(n) + 1);
    for (int64_t i = 0; i < n; ++i)
        bounds[size_t(i)] = (i * rows) / n;
    bounds[size_t(n)] = rows;
    std::function<bool(unsigned)> gate;
    {
        std::lock_guard<std::mutex> lock(gGateMutex);
        gate = gGate;
    }
    std::vector<std::thread> workers;
    workers.reserve(size_t(n));
    int64_t started = 0;
    for (; started < n; ++started) {
        const int64_t first = bounds[size_t(started)], end = bounds[size_t(started) + 1];
        try {
            if (gate && !gate(unsigned(started)))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread constructor failed");
            workers.emplace_back([&g, &src, &dst, first, end] {
                SetCurrentThreadName("lg-keystone");
                WarpRowsT(g, src, dst, first, end);
            });
        } catch (const std::system_error& e) {
            DebugLog("Warning! CKeystone::Apply() thread %lld of %lld not started (%s); its rows and those after "
                     "are warped on the calling thread",
                     static_cast<long long>(started + 1), static_cast<long long>(n), e.what());
            break;
        }
    }
    for (int64_t i = started; i < n; ++i)
        WarpRowsT(g, src, dst, bounds[size_t(i)], bounds[size_t(i) + 1]);
    for (std::thread& worker : workers)
        worker.join();
}

void CKeystone::Apply8(const uint8_t* source, int32_t sourceStride, const CXPoint& sourceSize, uint8_t* destination,
                       int32_t destinationStride, const CXPoint& destinationSize, const CXRect& srcRect,
                       const CXRect& dstRect) const
{
    const int64_t wanted = int64_t(dstRect.bottom) - dstRect.top;
    if (wanted <= 0)
        return;
    const sPlane<const uint8_t> src{source, sourceStride, sourceSize.x, sourceSize.y};
    const sPlane<uint8_t> dst{destination, destinationStride, destinationSize.x, destinationSize.y};
    if (!Usable("8-bit source", src.data, src.width, src.height, src.stride) ||
        !Usable("8-bit destination", dst.data, dst.width, dst.height, dst.stride))
        return;
    sWarpGeometry g;
    MakeGeometry(*this, src, srcRect, dst, dstRect, g);
    WarpRowsT(g, src, dst, 0, std::min<int64_t>(wanted, dst.height));
}

void CKeystone::ApplyNearest(const CBufferedImage& source, const CXRect& srcRect, CBufferedImage& destination,
                             const CXRect& dstRect) const
{
    if (source.fSamplesPerPixel != 3 || destination.fSamplesPerPixel != 3) {
        DebugLog("Error! CKeystone::ApplyNearest() %u and %u samples a pixel; the warp takes 3",
                 source.fSamplesPerPixel, destination.fSamplesPerPixel);
        return;
    }
    if (!Usable("source", source.fData, source.fWidth, source.fHeight, source.fSamplesPerRow) ||
        !Usable("destination", destination.fData, destination.fWidth, destination.fHeight,
                destination.fSamplesPerRow))
        return;
    double m[9];
    PixelInverse.Get(m);
    const double W = std::trunc(std::clamp(Size.x, 0.0, 1e12)), H = std::trunc(std::clamp(Size.y, 0.0, 1e12));
    // Positions the source buffer holds: the source rectangle, never more than the buffer.
    const double left = std::max(double(srcRect.left), 0.0), top = std::max(double(srcRect.top), 0.0);
    const double right = std::min({double(srcRect.right), double(int64_t(srcRect.left) + source.fWidth), W});
    const double bottom = std::min({double(srcRect.bottom), double(int64_t(srcRect.top) + source.fHeight), H});
    const int64_t rowEnd = std::min<int64_t>(dstRect.bottom, int64_t(dstRect.top) + destination.fHeight);
    const int64_t columnEnd = std::min<int64_t>(dstRect.right, int64_t(dstRect.left) + destination.fWidth);
    for (int64_t i = dstRect.top; i < rowEnd; ++i) {
        uint16_t* out = destination.fData + (i - dstRect.top) * ptrdiff_t(destination.fSamplesPerRow);
        for (int64_t j = dstRect.left; j < columnEnd; ++j, out += 3) {
            const double X = m[0] * double(j) + m[1] * double(i) + m[2];
            const double Y = m[3] * double(j) + m[4] * double(i) + m[5];
            const double Z = m[6] * double(j) + m[7] * double(i) + m[8];
            const double sx = std::trunc(X / Z), sy = std::trunc(Y / Z);
            if (!(sx >= left && sx < right && sy >= top && sy < bottom)) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            const uint16_t* in = source.fData + (int64_t(sy) - srcRect.top) * ptrdiff_t(source.fSamplesPerRow) +
                                 (int64_t(sx) - srcRect.left) * 3;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
}
