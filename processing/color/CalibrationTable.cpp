/*
 * Rebuilds reduced 16-bit tables to full length and creates or enlarges chroma grids, keeping no
 * state between calls. A chroma grid holds two doubles per node, so the node at (x, y) starts at 2
 * * (y * width + x), and an enlarged grid is filled sideways first, then up and down.
 */
#include "processing/color/CalibrationTable.h"

#include "processing/tone/CurveFromPoints.h"

#include <algorithm>

void ExpandTable(std::vector<uint16_t>& table)
{
    constexpr size_t kFull = 65536;
    const size_t n = table.size();
    // A length that divides 65536 is a power of two, so step below is exact; a table already at
    // full length is left alone.
    if (n < 2 || n > kFull - 1 || kFull % n != 0)
        return;
    const size_t step = kFull / n;
    tCurvePoints points;
    points.reserve(n + 1);
    for (size_t i = 0; i < n; ++i)
        points.emplace_back(double(i * step) / 65536.0, table[i] / 65536.0);
    // With n = 256 the last entry sits at 65280 / 65536; this point gives the 255 positions above
    // it a segment to be interpolated on.
    points.emplace_back(1.0, 1.0);
    CCurveFromPoints().MakeLinearCurve(points, table);
}

void FillIdentityTable(std::vector<double>& table, int32_t cbS, int32_t nCb, int32_t crS, int32_t nCr)
{
    table.assign(size_t(2) * size_t(std::max(nCb, 0)) * size_t(std::max(nCr, 0)), 0.0);
    for (int32_t r = 0; r < nCr; ++r)
        for (int32_t c = 0; c < nCb; ++c) {
            const size_t i = 2 * (size_t(r) * size_t(nCb) + size_t(c));
            table[i] = double(cbS) + c;
            table[i + 1] = double(crS) + r;
        }
}

std::vector<double> ExtendTableLinearly(const double* grid, int32_t nCb, int32_t nCr, int32_t ox, int32_t oy,
                                        int32_t width, int32_t height)
{
    std::vector<double> work(size_t(2) * size_t(width) * size_t(height), 0.0);
    auto at = [&](int32_t x, int32_t y) { return work.data() + 2 * (size_t(y) * size_t(width) + size_t(x)); };
    for (int32_t r = 0; r < nCr; ++r)
        std::copy_n(grid + 2 * size_t(r) * size_t(nCb), 2 * size_t(nCb), at(ox, oy + r));
    for (int32_t y = oy; y < oy + nCr; ++y) {
        const double* left = at(ox, y);
        for (int32_t x = 0; x < ox; ++x) {
            at(x, y)[0] = left[0] - (ox - x);
            at(x, y)[1] = left[1];
        }
        const double* right = at(ox + nCb - 1, y);
        for (int32_t x = ox + nCb; x < width; ++x) {
            at(x, y)[0] = right[0] + (x - (ox + nCb - 1));
            at(x, y)[1] = right[1];
        }
    }
    // The grid's rows already span the full width here, so the corners get both the Cb and the Cr
    // continuation.
    for (int32_t x = 0; x < width; ++x) {
        const double* top = at(x, oy);
        for (int32_t y = 0; y < oy; ++y) {
            at(x, y)[0] = top[0];
            at(x, y)[1] = top[1] - (oy - y);
        }
        const double* bottom = at(x, oy + nCr - 1);
        for (int32_t y = oy + nCr; y < height; ++y) {
            at(x, y)[0] = bottom[0];
            at(x, y)[1] = bottom[1] + (y - (oy + nCr - 1));
        }
    }
    return work;
}
