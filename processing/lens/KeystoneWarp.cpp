// The keystone warp: every destination pixel mapped through the pixel-space inverse into the
// source and interpolated there with a separable four-by-four Lagrange cubic, 16-bit images
// on worker threads, 8-bit buffers and the nearest-neighbour form on the calling thread.
#include "processing/lens/Keystone.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Task.h"
#include "core/image/BufferedImage.h"
#include "processing/lens/KeystoneWarpRows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wpsabi"
// The macro gives this build's row templates a scope of their own, KeystoneRowsBase. Under one
// shared name the linker could fold the two builds' template instances into one and run AVX2
// instructions on a processor that lacks them.
#define KEYSTONE_ROWS KeystoneRowsBase
#include "processing/lens/KeystoneWarpRows.inc"
#undef KEYSTONE_ROWS

namespace {

using KeystoneWarp::sPlane;
using KeystoneWarp::sWarpGeometry;

std::mutex gGateMutex;  // guards gGate
std::function<bool(unsigned)> gGate;

// The row loop built for AVX2 where the processor has it and vector code is not switched off
// ("nosimd"); both builds give the same bits.
bool UseAvx2()
{
    // The processor is asked once, at the first call; the "nosimd" switch is asked on every call.
    static const bool available = __builtin_cpu_supports("avx2");
    return available && VectorCodeAllowed();
}

template <typename T>
using RowLoop = void (*)(const sWarpGeometry&, const sPlane<const T>&, const sPlane<T>&, int64_t, int64_t);

RowLoop<uint16_t> RowLoop16()
{
    return UseAvx2() ? &KeystoneWarp::WarpRows16Avx2 : &KeystoneRowsBase::WarpRowsT<uint16_t>;
}

RowLoop<uint8_t> RowLoop8()
{
    return UseAvx2() ? &KeystoneWarp::WarpRows8Avx2 : &KeystoneRowsBase::WarpRowsT<uint8_t>;
}

// The geometry of a warp; false (logged) for buffers that cannot take part.
template <typename T>
bool MakeGeometry(const CKeystone& keystone, const sPlane<const T>& src, const CXRect& srcRect, const sPlane<T>& dst,
                  const CXRect& dstRect, sWarpGeometry& g)
{
    keystone.GetPixelInverse().Get(g.m);
    // The rectangle is stretched over the whole buffer: 200 keystone pixels drawn into 100 columns
    // give a step of 2. Widening to 64 bits first keeps the difference of two extreme edges from
    // overflowing, and callers run Usable beforehand, so the divisor is not zero.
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
    // A rectangle from 100 to 400 over a buffer 200 pixels wide ends at 300, so no read goes past
    // the buffer.
    const int64_t right = std::min<int64_t>(srcRect.right, int64_t(srcRect.left) + src.width);
    const int64_t bottom = std::min<int64_t>(srcRect.bottom, int64_t(srcRect.top) + src.height);
    // The cubic reads x0 - 1 to x0 + 2. For a buffer holding columns 100 to 199, x0 may run from
    // 101 to 197, hence left + 1 and the exclusive end right - 2. When the rectangle starts at -3,
    // the image edge 0 is the tighter limit, and column -1 is still in the buffer.
    g.x0Min = std::max(double(int64_t(srcRect.left) + 1), 0.0);
    g.y0Min = std::max(double(int64_t(srcRect.top) + 1), 0.0);
    g.x0End = std::min(double(right - 2), W);
    g.y0End = std::min(double(bottom - 2), H);
    return true;
}

template <typename T>
bool Usable(const char* what, const T* data, int64_t width, int64_t height, int64_t stride)
{
    // The stride counts samples, not bytes, so a row of three channels needs at least width * 3.
    if (data != nullptr && width > 0 && height > 0 && stride >= width * 3)
        return true;
    DebugLog("Error! CKeystone::Apply() %s image %lld x %lld, %lld samples a row, cannot be warped", what,
             static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(stride));
    return false;
}

}  // namespace

// The gate is asked on the calling thread before each worker starts, with the worker's index;
// false makes that start count as failed. An empty function removes it.
void CKeystone::SetThreadStartGate(std::function<bool(unsigned chunk)> gate)
{
    std::lock_guard<std::mutex> lock(gGateMutex);
    gGate = std::move(gate);
}

// Cuts the destination rows into bands, one per thread, and returns only when all of them are
// written. With threads 0 the processor count decides. Unusable buffers are logged and leave the
// destination untouched; an empty destination rectangle returns silently.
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
    // Chosen once per call, so every band of an image runs the same build even if the vector
    // switch changes meanwhile.
    const RowLoop<uint16_t> warp = RowLoop16();
    // Only the destination's own rows are written.
    const int64_t rows = std::min<int64_t>(wanted, dst.height);
    if (rows == 1) {
        warp(g, src, dst, 0, 1);
        return;
    }
    int64_t n = threads != 0 ? threads : std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown.
    if (n == 0)
        n = 8;
    // With no more bands than rows, no band is empty.
    n = std::min(n, rows);
    if (n == 1) {
        warp(g, src, dst, 0, rows);
        return;
    }
    std::vector<int64_t> bounds(size_t(n) + 1);
    // Rounding down spreads the remainder: 10 rows in 4 bands start at 0, 2, 5 and 7 and end at
    // 10. Neighbouring bands share a bound, so each row is written exactly once.
    for (int64_t i = 0; i < n; ++i)
        bounds[size_t(i)] = (i * rows) / n;
    bounds[size_t(n)] = rows;
    // The gate is copied out so that it runs without the lock; a gate that itself called
    // SetThreadStartGate would otherwise deadlock.
    std::function<bool(unsigned)> gate;
    {
        std::lock_guard<std::mutex> lock(gGateMutex);
        gate = gGate;
    }
    std::vector<std::thread> workers;
    // Reserving before the first start means the vector never has to grow while threads run. An
    // exception that destroyed a joinable thread would end the program.
    workers.reserve(size_t(n));
    int64_t started = 0;
    for (; started < n; ++started) {
        const int64_t first = bounds[size_t(started)], end = bounds[size_t(started) + 1];
        try {
            // A refusal throws the same exception type as a real failed start, so both take the
            // same fallback below.
            if (gate && !gate(unsigned(started)))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread constructor failed");
            // The band limits are copied because they change with each turn of the loop; the
            // geometry and planes are borrowed from this stack frame, which the joins below keep
            // alive.
            workers.emplace_back([warp, &g, &src, &dst, first, end] {
                SetCurrentThreadName("lg-keystone");
                warp(g, src, dst, first, end);
            });
        } catch (const std::system_error& e) {
            DebugLog("Warning! CKeystone::Apply() thread %lld of %lld not started (%s); its rows and those after "
                     "are warped on the calling thread",
                     static_cast<long long>(started + 1), static_cast<long long>(n), e.what());
            break;
        }
    }
    // After a failure at the third of four bands, started is 2 and bands 2 and 3 are warped here
    // while workers 0 and 1 still run. When every thread started, the loop does nothing.
    for (int64_t i = started; i < n; ++i)
        warp(g, src, dst, bounds[size_t(i)], bounds[size_t(i) + 1]);
    for (std::thread& worker : workers)
        worker.join();
}

// Same mapping as Apply, but in one band on the calling thread; both strides are in bytes.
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
    RowLoop8()(g, src, dst, 0, std::min<int64_t>(wanted, dst.height));
}

// Takes one destination pixel per keystone pixel, without the scaling step of the other two forms.
// Pixels of the buffer beyond the rectangle keep their contents.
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
            // X, Y and Z are homogeneous coordinates; dividing by Z below gives the perspective
            // position in the source.
            const double X = m[0] * double(j) + m[1] * double(i) + m[2];
            const double Y = m[3] * double(j) + m[4] * double(i) + m[5];
            const double Z = m[6] * double(j) + m[7] * double(i) + m[8];
            const double sx = std::trunc(X / Z), sy = std::trunc(Y / Z);
            // Written as a negated "inside" test so that NaN, which fails every comparison, also
            // comes out black. It must precede the integer conversions below, which are undefined
            // for NaN and infinity.
            if (!(sx >= left && sx < right && sy >= top && sy < bottom)) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            // The buffer starts at the rectangle's corner, not the image's: with srcRect.left at
            // -3, image column 0 is buffer column 3.
            const uint16_t* in = source.fData + (int64_t(sy) - srcRect.top) * ptrdiff_t(source.fSamplesPerRow) +
                                 (int64_t(sx) - srcRect.left) * 3;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
}
