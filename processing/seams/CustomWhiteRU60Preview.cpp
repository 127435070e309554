// The tile-grid custom white on previews: a grid of one cell a tile over the whole sensor,
// stretched over a small RGB preview without blending across the seam borders.

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "processing/seams/CustomWhiteRU60.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Where the grid lies on the preview and which cells a blend must not enter. ox and oy are the
// blend weights at the first sample, in cells; sx and sy are taken off the preview's width and
// height when the steps are formed. The defaults serve the unturned preview, and PreviewParams
// replaces them for 90, 180 and 270 degrees.
struct sPreviewParams {
    int32_t excludeX[3] = {-1, -1, -1};
    int32_t excludeY[3] = {-1, -1, -1};
    double ox = 0.9, oy = 0.3, sx = 2, sy = 1;
};

// A slot of -1 is free and matches nothing. ApplyPreviewGrid asks about the cell it would blend
// towards, so a listed cell is the one just past a seam, and a match switches the blend off.
bool Excluded(const int32_t (&list)[3], int32_t cell)
{
    return (list[0] != -1 && list[0] == cell) || (list[1] != -1 && list[1] == cell) ||
           (list[2] != -1 && list[2] == cell);
}

// On a quarter turn the stitch columns become row exclusions and the stitch row a column
// exclusion. Where the turn makes an axis count from the other side, the position is also lowered
// by one or two cells.
sPreviewParams PreviewParams(const CCustomWhiteRU60& white, int32_t orientation)
{
    sPreviewParams p;
    const int32_t* col = white.fStitchCol;
    const int32_t row = white.fStitchRow[0];
    switch (orientation) {
    case 90:
        p.excludeX[0] = row - 1;
        std::copy(col, col + 3, p.excludeY);
        p.ox = -0.45, p.oy = 0.9, p.sx = 0, p.sy = 0;
        break;
    case 180:
        for (int i = 0; i < 3; ++i)
            p.excludeX[i] = col[i] - 2;
        p.excludeY[0] = row - 1;
        p.ox = -0.45, p.oy = -0.9, p.sx = 2, p.sy = 1;
        break;
    case 270:
        p.excludeX[0] = row;
        for (int i = 0; i < 3; ++i)
            p.excludeY[i] = col[i] - 2;
        p.ox = 0.45, p.oy = -0.9, p.sx = 0, p.sy = 0;
        break;
    default:
        std::copy(col, col + 3, p.excludeX);
        p.excludeY[0] = row;
        break;
    }
    // The keys override the values of whichever orientation was chosen, so this must stay after
    // the switch.
    p.ox = CwKeyValue("CWPrvOfsX", p.ox);
    p.oy = CwKeyValue("CWPrvOfsY", p.oy);
    p.sx = CwKeyValue("CWPrvScalX", p.sx);
    p.sy = CwKeyValue("CWPrvScalY", p.sy);
    return p;
}

// Multiplies the grid into the preview. Grid rows and cells are read only inside the grid.
void ApplyPreviewGrid(uint16_t* rgb, int32_t width, int32_t height, const std::vector<float>& grid, int32_t gw,
                      int32_t gh, const sPreviewParams& p)
{
    // Cells advanced per sample: with gw = 100, width = 402 and sx = 2 the step is 100 / 400 =
    // 0.25, so a cell spans four samples. The caller must have checked that both divisors are
    // positive.
    const double xs = double(gw) / (double(width) - p.sx), ys = double(gh) / (double(height) - p.sy);
    auto cell = [&](int32_t e, int32_t j) { return &grid[(size_t(e) * size_t(gw) + size_t(j)) * 4]; };
    int32_t e = 0;
    double fy = p.oy;
    for (int32_t y = 0; y < height; ++y) {
        const bool twoRows = e < gh - 1;
        // The weight of the row below. It is 0 on the last grid row and before a seam, so the gain
        // jumps at the border instead of ramping across it.
        const double g = twoRows ? (Excluded(p.excludeY, e + 1) ? 0.0 : fy) : 0.0;
        const int32_t below = twoRows ? e + 1 : e;
        // Mixes cell j of the current row with the one below it. The clamp on j lets a grid one
        // cell wide serve as both left and right.
        auto blended = [&](int32_t j, double out[3]) {
            j = std::clamp(j, 0, gw - 1);
            const float* a = cell(e, j);
            const float* b = cell(below, j);
            for (int k = 0; k < 3; ++k)
                out[k] = double(a[k]) * (1 - g) + double(b[k]) * g;
        };
        double left[3], right[3];
        blended(0, left);
        blended(1, right);
        int32_t j = 0;
        double fx = p.ox;
        uint16_t* line = rgb + size_t(y) * size_t(width) * 3;
        for (int32_t x = 0; x < width; ++x) {
            const double l = (j >= gw || Excluded(p.excludeX, j + 1)) ? 0.0 : fx;
            for (int k = 0; k < 3; ++k) {
                uint16_t& s = line[size_t(x) * 3 + size_t(k)];
                if (s == 65535)  // a flat field leaves saturated samples
                    continue;
                const double v = double(s) * (right[k] * l + left[k] * (1 - l));
                s = uint16_t(v > 0 ? std::min(v, 65535.0) : 0.0);  // NaN gives 0
            }
            fx += xs;
            // With a start of 0.9 and a step of 0.25 the second sample reaches 1.15: right moves
            // into left, j becomes 1, cell 2 is loaded and 0.15 remains as the weight.
            if (fx >= 1) {
                const double m = std::trunc(fx);
                // Steps past the grid's end count as one past it.
                const int64_t next = std::min(int64_t(j) + (m > gw ? int64_t(gw) + 1 : int64_t(m)), int64_t(gw) + 1);
                std::copy(right, right + 3, left);
                if (next < int64_t(gw) - 2)
                    blended(int32_t(next) + 1, right);
                j = int32_t(std::min<int64_t>(next, gw));
                fx -= m;
            }
        }
        fy += ys;
        // Rows advance the same way, but e stops at the last row, which is then used unblended.
        if (fy >= 1) {
            const double t = std::trunc(fy);
            if (e < gh - 1)
                e = int32_t(std::min<double>(double(e) + t, double(gh - 1)));
            fy -= t;
        }
    }
}

}  // namespace

std::vector<float> CCustomWhiteRU60::CalculateGainWithAlpha(int32_t* columns, int32_t* rows, int32_t sensorType,
                                                            int32_t orientation, int32_t strength)
{
    return CalculateGainWithAlpha(columns, rows, sensorType, orientation, nullptr, nullptr, strength);
}

std::vector<float> CCustomWhiteRU60::CalculateGainWithAlpha(int32_t* columns, int32_t* rows, int32_t sensorType,
                                                            int32_t orientation, double* cellWidth,
                                                            double* cellHeight, int32_t strength)
{
    // Versions above 200 use the base class with a fixed strength of 100, and cellWidth and
    // cellHeight are left untouched.
    if (fVersion > 200) {
        DebugTrace("CCustomWhiteRU60::CalculateGainWithAlpha() version is %d", fVersion);
        return CCustomWhite::CalculateGainWithAlpha(columns, rows, sensorType, orientation, 100);
    }
    if (fRGGBData.empty())
        return {};
    int32_t w = GetSensorWidth(sensorType), h = GetSensorHeight(sensorType);
    int32_t cw = fTileSizeX, ch = fTileSizeY;
    // A quarter turn swaps the sensor's sides and the tile's sides together, so the grid is
    // counted in the preview's orientation.
    if ((orientation / 90) % 2 != 0) {
        std::swap(w, h);
        std::swap(cw, ch);
    }
    if (cw < 1 || ch < 1)
        return {};
    int32_t gw, gh;
    // With the key a cell covers 20 sensor pixels and the count is made even: 8990 / 20 = 449
    // becomes 448. Otherwise a tile is a cell, and a partial tile at the edge is dropped.
    if (CwKeySet("useScale20Prev")) {
        gw = (w / 20) & ~1;
        gh = (h / 20) & ~1;
    } else {
        gw = w / cw;
        gh = h / ch;
    }
    if (columns != nullptr)
        *columns = gw;
    if (rows != nullptr)
        *rows = gh;
    if (cellWidth != nullptr)
        *cellWidth = cw;
    if (cellHeight != nullptr)
        *cellHeight = ch;
    fStrength = strength;
    if (gw < 1 || gh < 1)
        return {};
    std::vector<float> grid = CalculateGain(gw, gh, orientation, false);
    if (grid.empty())
        return grid;
    // Marks every fourth row of the column a quarter of the way across by overwriting the first
    // gain there.
    if (fMarkStitch)
        for (int32_t r = 0; r < gh; r += 4)
            grid[(size_t(r) * size_t(gw) + size_t(gw / 4)) * 4] = 65535.0f;
    if (fDump)
        DumpGainGrid(grid, gw, gh, "Alpha.raw");
    return grid;
}

// Corrects the preview in place and returns whether it did. A refused preview or an unusable grid
// leaves the samples as they were.
bool CCustomWhiteRU60::PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t sensorType,
                                         int32_t orientation, int32_t strength)
{
    if (fVersion > 200)
        return CCustomWhite::PreviewCorrection(rgb, width, height, sensorType, orientation, strength);
    int32_t gw = 0, gh = 0;
    std::vector<float> grid = CalculateGainWithAlpha(&gw, &gh, sensorType, orientation, nullptr, nullptr, strength);
    const sPreviewParams p = PreviewParams(*this, orientation);
    bool applied = false;
    // ApplyPreviewGrid indexes four floats a cell without checking, so the size must match
    // exactly.
    if (grid.empty() || size_t(gw) * size_t(gh) * 4 != grid.size()) {
        DebugTrace("CCustomWhite::PreviewCorrection() %s gain is NULL", fName.c_str());
    } else if (rgb == nullptr || !(double(width) > p.sx) || !(double(height) > p.sy) || width <= 0 || height <= 0) {
        // The steps divide by width - sx and height - sy.
        DebugTrace("Error! CCustomWhiteRU60::PreviewCorrection() preview of %d x %d refused (reductions %g, %g)",
                   width, height, p.sx, p.sy);
    } else {
        if (fDump)
            CGenImage::DumpRawBuffer(width, height, rgb, "PrevBefCWTS60", 3);
        ApplyPreviewGrid(rgb, width, height, grid, gw, gh, p);
        if (fDump)
            CGenImage::DumpRawBuffer(width, height, rgb, "CWTS60Preview", 3);
        applied = true;
    }
    if (fLogLevel >= 1)
        DebugTrace("CCustomWhite::PreviewCorrection() seamless gain NULL in %s", fName.c_str());
    return applied;
}
