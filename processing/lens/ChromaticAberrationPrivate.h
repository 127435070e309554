#pragma once
// What the model, the resamplers and the lens map of CCorrectChromaticAberration share, and
// the lattice clamp of the grid's image corrections.

#include "processing/lens/ChromaticAberration.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <pthread.h>
#include <thread>
#include <vector>

/// One plane's displacement in pixel units: the built-in polynomial K0..K4 or a warp table.
struct CCorrectChromaticAberration::sPlaneModel {
    double K[5] = {};
    double cx = 0, cy = 0;
    const double* table = nullptr;  // warp model: kWarpTableSize entries
    double tableScale = 0;          // table entries per pixel of radius

    /// The source point of destination point (x, y).
    void Source(double x, double y, double& sx, double& sy) const
    {
        const double dx = x - cx, dy = y - cy;
        const double r = std::sqrt(dx * dx + dy * dy);
        if (table != nullptr) {
            const double t = r * tableScale;
            const int32_t i = std::min(int32_t(t), kWarpTableSize - 1);
            const double g = table[i] + (t - i) * (table[std::min(i + 1, kWarpTableSize - 1)] - table[i]);
            sx = cx + g * dx;
            sy = cy + g * dy;
            return;
        }
        const double d = -(K[0] + r * (K[1] + r * (K[2] + r * (K[3] + r * K[4]))));
        sx = x + d * dx;
        sy = y + d * dy;
    }
};

namespace lensdetail {

/// Weights of the four-point Lagrange cubic through samples at -1, 0, 1, 2 for fraction f.
inline void CubicWeights(double f, double w[4])
{
    w[0] = -f * (f - 1) * (f - 2) / 6;
    w[1] = (f + 1) * (f - 1) * (f - 2) / 2;
    w[2] = -(f + 1) * f * (f - 2) / 2;
    w[3] = (f + 1) * f * (f - 1) / 6;
}

/// floor(v) for |v| below 2^31, without a library call on the baseline instruction set.
inline int32_t FloorInt(double v)
{
    const int32_t i = int32_t(v);
    return v < double(i) ? i - 1 : i;
}

/// c moved into [lo, hi] by whole steps of `step` (1, or 2 to keep a mosaic lattice's parity).
inline int32_t HoldOnLattice(int32_t c, int32_t lo, int32_t hi, int32_t step)
{
    if (c < lo)
        return step == 1 ? lo : lo + ((c - lo) & 1);
    if (c > hi)
        return step == 1 ? hi : hi - ((hi - c) & 1);
    return c;
}

/// The clamped, truncated result of a cubic value and the range of its nearest samples.
inline uint16_t ClampToRange(double v, double lo, double hi)
{
    v = std::min(std::max(v, lo), hi);
    return uint16_t(v);
}

/// More workers than this gain nothing on any machine the program runs on.
constexpr int32_t kMaxBands = 64;

/// Runs fn(first, end) over [0, rows) on up to `threads` (and kMaxBands) named threads joined
/// before the return. The rows are cut into pieces whose starts are multiples of
/// `granularity`, several per worker, taken in turn from a shared counter, so that a worker
/// on a busy core does not hold the others up. With one thread everything runs here.
inline void RunBands(int32_t threads, int32_t rows, int32_t granularity, const char* name,
                     const std::function<void(int32_t, int32_t)>& fn)
{
    const int32_t units = (rows + granularity - 1) / granularity;
    threads = std::max(1, std::min({threads, units, kMaxBands}));
    if (threads == 1) {
        fn(0, rows);
        return;
    }
    const int32_t pieces = std::min(units, threads * 8);
    std::atomic<int32_t> next{0};
    auto work = [&] {
        for (int32_t piece = next++; piece < pieces; piece = next++) {
            const int32_t first = int32_t(int64_t(units) * piece / pieces) * granularity;
            const int32_t end = std::min(rows, int32_t(int64_t(units) * (piece + 1) / pieces) * granularity);
            fn(first, end);
        }
    };
    // The calling thread is one of the workers.
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads - 1));
    for (int32_t t = 1; t < threads; ++t) {
        try {
            workers.emplace_back([&work, name] {
                pthread_setname_np(pthread_self(), name);
                work();
            });
        } catch (const std::exception&) {
            // No thread to be had: the pieces left run here.
            break;
        }
    }
    work();
    for (std::thread& worker : workers)
        worker.join();
}

}  // namespace lensdetail
