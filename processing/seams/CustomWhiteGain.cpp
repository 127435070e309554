// The gains of a custom white: reference levels, the level at a sensor position, the gain
// grid, its extension around a crop and the four crop kernels, and the preview correction.

#include "processing/seams/CustomWhite.h"

#include "core/foundation/DebugManager.h"
#include "processing/seams/CustomWhitePrivate.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "camera/catalogues/SensorCatalogue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The nearest quarter turn of an angle in degrees, 45 rounding up: 0 to 3.
int32_t QuarterTurns(int32_t angle)
{
    // 405 is a full turn plus 45: the 45 makes the division round to the nearest turn, and the
    // second modulo brings negative remainders back into 0 to 359. 45 gives 90 and so 1, 44 gives
    // 89 and so 0, and -90 gives 315 and so 3.
    return int32_t(((int64_t(angle) + 405) % 360 + 360) % 360) / 90;
}

// Writes a crop, packed, into the dump folder under the exact name given.
void DumpCropFile(const std::string& name, const std::vector<uint16_t>& packed)
{
    // Without a dump folder nothing is written. The name is appended as it is, so the folder must
    // bring its own separator.
    std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty())
        return;
    std::FILE* file = std::fopen((folder + name).c_str(), "wb");
    if (file == nullptr) {
        DebugTrace("Error! CCustomWhite::ApplyCorrection() cannot write the dump %s", name.c_str());
        return;
    }
    std::fwrite(packed.data(), sizeof(uint16_t), packed.size(), file);
    std::fclose(file);
}

// Copies the crop row by row without the gap between rowSamples and samplesPerRow, both counted in
// samples and not in pixels or bytes. The dump calls get only a width and a height, so they need
// rows that follow each other directly.
std::vector<uint16_t> PackCrop(const uint16_t* data, int32_t rowSamples, int32_t height, int32_t samplesPerRow)
{
    std::vector<uint16_t> packed(size_t(rowSamples) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        std::copy(data + size_t(y) * samplesPerRow, data + size_t(y) * samplesPerRow + rowSamples,
                  packed.begin() + ptrdiff_t(size_t(y) * rowSamples));
    return packed;
}

// Halves a crop edge, rounding half away from zero.
int32_t HalfEdge(int32_t edge)
{
    // An edge of 5 becomes 3 and one of -5 becomes -3.
    return int32_t(std::lround(double(edge) / 2));
}

}  // namespace

// Expects four floats a grid point. The grid is dumped twice, as raw floats and as text, and the
// text of "CalcGain" goes under the name "CalculateGain".
void DumpGainGrid(const std::vector<float>& gains, int32_t columns, int32_t rows, const char* name)
{
    CGenImage::DumpRawFloatBuffer(columns, rows, gains.data(), name, 4, -1, 16384, false);
    CGenImage image(columns, rows, 4, 5, 0, const_cast<float*>(gains.data()), -1);
    image.DumpAsTxt(name == std::string("CalcGain") ? "CalculateGain" : name);
}

// ---- reference levels and levels ------------------------------------------------------------

void CCustomWhite::ReferenceLevels(bool fullWeight, double ref[4]) const
{
    // The means are taken over the whole grid, or over a block of at most 2 x 2 points that starts
    // at half the width and height. A width of 9 gives columns 4 and 5; a width of 1 gives column
    // 0 alone, because the end is cut at the grid.
    int32_t c0 = 0, c1 = fWidth, r0 = 0, r1 = fHeight;
    if (fUseCenterAsRef) {
        c0 = fWidth / 2, c1 = std::min(fWidth, fWidth / 2 + 2);
        r0 = fHeight / 2, r1 = std::min(fHeight, fHeight / 2 + 2);
    }
    double sum[4] = {0, 0, 0, 0};
    double count = 0;
    for (int32_t r = r0; r < r1; ++r) {
        for (int32_t c = c0; c < c1; ++c) {
            const uint16_t* p = &fRGGBData[(size_t(r) * fWidth + c) * 4];
            for (int k = 0; k < 4; ++k)
                sum[k] += p[k];
            count += 1;
        }
    }
    // A grid without points gives means of 0 instead of a division by zero.
    double m[4];
    for (int k = 0; k < 4; ++k)
        m[k] = count > 0 ? sum[k] / count : 0;
    // At half weight the two greens count as one channel: means of 100, 200, 200 and 100 sum to
    // 600 at full weight and to 400 at half.
    const double kg = fullWeight ? 1.0 : 0.5;
    const double s = m[0] + m[3] + kg * (m[1] + m[2]);
    // The four cases must stay in step with those of NormaliseLevel, since a gain is the quotient
    // of the two. With colour and light the plain means are kept; colour alone keeps each
    // channel's share of the sum, light alone the sum for all four channels, and with neither the
    // gain is 1.
    for (int k = 0; k < 4; ++k) {
        if (fAdjustColors && fAdjustLight)
            ref[k] = m[k];
        else if (fAdjustColors)
            ref[k] = s != 0 ? m[k] / s : 0;
        else if (fAdjustLight)
            ref[k] = s / 4;
        else
            ref[k] = 1;
    }
    if (fAverageGreens)
        ref[1] = ref[2] = (ref[1] + ref[2]) / 2;
}

// Brings one interpolated level into the same form as the reference levels, in place. Direct gains
// pass unchanged because the grid then already holds gains and no quotient is formed.
bool CCustomWhite::NormaliseLevel(double level[4], bool fullWeight, bool directGains) const
{
    if (directGains)
        return true;
    const double kg = fullWeight ? 1.0 : 0.5;
    const double s = level[0] + level[3] + kg * (level[1] + level[2]);
    // Written as a negation so that a sum that is not a number is refused along with zero and
    // negative ones; the sum is a divisor below.
    if (!(s > 0))
        return false;
    // The strength scales how far the sum lies from the nominal n. At full weight with s = 32768
    // and strength 50, s / n - 1 is -0.5, half of it is -0.25, and a becomes 49152. The floor of
    // -0.9999 keeps a above zero at strengths over 100: s = 16384 at strength 200 would otherwise
    // give -1.5.
    double a = s;
    if (fStrength != 100) {
        const double n = fullWeight ? 65536.0 : 49152.0;
        a = n * (1 + std::max(-0.9999, fStrength / 100.0 * (s / n - 1)));
    }
    // With colour alone the strength has no effect: a is not used and the level is just each
    // channel's share. With colour and light all four channels are scaled by a / s, which keeps
    // their proportions.
    for (int k = 0; k < 4; ++k) {
        if (fAdjustColors && fAdjustLight)
            level[k] = fStrength == 100 ? level[k] : level[k] * a / s;
        else if (fAdjustColors)
            level[k] = level[k] / s;
        else if (fAdjustLight)
            level[k] = a / 4;
        else
            level[k] = 1;
    }
    return true;
}

// Changes the stored grid itself, rounding down: 101 and 102 both become 101. A second call finds
// equal greens and changes nothing.
void CCustomWhite::AverageGridGreens()
{
    for (size_t p = 0; p + 3 < fRGGBData.size(); p += 4)
        fRGGBData[p + 1] = fRGGBData[p + 2] = uint16_t((uint32_t(fRGGBData[p + 1]) + fRGGBData[p + 2]) / 2);
}

// Divides all values, including the 1 that fills the fourth place of three-gain points. Gains of
// 0.8 and 1.2 with a minimum of 0.8 become 1 and 1.5. The caller must pass a minimum above zero.
void CCustomWhite::DivideByMinGain(std::vector<float>& gains, float minGain)
{
    for (float& g : gains)
        g /= minGain;
}

// ---- the gain grid --------------------------------------------------------------------------

std::vector<float> CCustomWhite::CalculateGain(int32_t columns, int32_t rows, int32_t sensorType,
                                               int32_t orientation, bool allowRGB, bool useGridSpacing)
{
    // An empty vector is the failure sign of this function, and callers test for it. The size
    // check guards the indexing below, which takes four samples a grid point for granted.
    if (!HasGrid() || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4)
        return {};
    // Two points each way are the least, since the spacing divides by columns - 1 and rows - 1.
    // The grid's extents are divisors too.
    if (columns < 2 || rows < 2 || !IsGridSizeAccepted(columns, rows) || fHSize == 0 || fVSize == 0 ||
        !std::isfinite(fHSize) || !std::isfinite(fVSize))
        return {};
    // The half weight for greens applies only when allowRGB is false and the key is set. The same
    // flag goes to the reference and to each level, so that both sums are formed alike.
    const bool full = allowRGB || !CwKeySet("CWallowRGBSample");
    double ref[4] = {1, 1, 1, 1};
    if (!fDirectGains)
        ReferenceLevels(full, ref);
    // Comes after the reference levels, which average their own greens as doubles, so the rounding
    // of the 16-bit samples here does not enter the references of this call.
    if (fAverageGreens)
        AverageGridGreens();

    // Positions are worked out in metres from the centre, which lets grids of different spacing be
    // compared.
    const double pitch = GetSensorPixelPitchMeters(sensorType);
    double sx, sy;
    // Either the output points lie one stored cell apart, or the output grid is stretched over the
    // full sensor, with its columns - 1 intervals sharing the width. In the second case a quarter
    // or three-quarter turn swaps the sensor's sides first.
    if (useGridSpacing) {
        sx = fCellSizeX * pitch;
        sy = fCellSizeY * pitch;
    } else {
        double w = GetSensorWidth(sensorType), h = GetSensorHeight(sensorType);
        if (QuarterTurns(orientation) & 1)
            std::swap(w, h);
        sx = w / (columns - 1) * pitch;
        sy = h / (rows - 1) * pitch;
    }
    const int32_t d = orientation - fOrientation;

    std::vector<float> gains(size_t(columns) * size_t(rows) * 4);
    // The minimum starts at 5 and so never ends above 5; the maximum starts at 0, so the first
    // accepted gain replaces it.
    float minGain = 5, maxGain = 0;
    int32_t minAt[2] = {0, 0}, maxAt[2] = {0, 0};
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c) {
            // Offsets are counted from the middle so that the centres of the output grid and the
            // stored grid coincide: 5 columns give u from -2 to 2, and 4 columns give -1.5 to 1.5.
            const double u = c - (columns - 1) / 2.0, v = r - (rows - 1) / 2.0;
            double dx, dy;
            if (d >= -45 && d <= 44)
                dx = sx * u, dy = sy * v;
            else if (d >= 45 && d <= 134)
                dx = sx * v, dy = -sy * u;
            else if (d >= 135 && d <= 224)
                dx = -sx * u, dy = -sy * v;
            else
                dx = -sx * v, dy = sy * u;

            // The level at that offset: bilinear inside the grid, along one axis on its edges.
            const double gx = (fWidth - 1) * (fHSize / 2 + dx) / fHSize;
            // Turns metres into grid units, with the extent spanning fHeight - 1 cells. For 9 rows
            // over 0.032 m, an offset of 0.008 m gives 8 x 0.024 / 0.032 = 6, two rows below the
            // middle row 4.
            const double gy = (fHeight - 1) * (fVSize / 2 + dy) / fVSize;
            // Has to precede the casts below, as converting a value that is not finite to an
            // integer is undefined.
            if (!std::isfinite(gx) || !std::isfinite(gy)) {
                DebugTrace("Error! CustomWhite::CalculateGain() position %g %g is not finite", gx, gy);
                return {};
            }
            const double fi = std::floor(gx), fj = std::floor(gy);
            int32_t i0, i1, j0, j1;
            double fx = 0, fy = 0;
            // The range is compared as doubles, so a position far outside is never cast. With 9
            // columns, 7.25 gives columns 7 and 8 at a fraction of 0.25; exactly 8 takes the other
            // branch and reads column 8 twice, which keeps i1 inside the grid.
            if (fi >= 0 && fi < fWidth - 1) {
                i0 = int32_t(fi), i1 = i0 + 1, fx = gx - fi;
            } else {
                i0 = i1 = fi < 0 ? 0 : fWidth - 1;
            }
            if (fj >= 0 && fj < fHeight - 1) {
                j0 = int32_t(fj), j1 = j0 + 1, fy = gy - fj;
            } else {
                j0 = j1 = fj < 0 ? 0 : fHeight - 1;
            }
            const uint16_t* p00 = &fRGGBData[(size_t(j0) * fWidth + i0) * 4];
            const uint16_t* p01 = &fRGGBData[(size_t(j0) * fWidth + i1) * 4];
            const uint16_t* p10 = &fRGGBData[(size_t(j1) * fWidth + i0) * 4];
            const uint16_t* p11 = &fRGGBData[(size_t(j1) * fWidth + i1) * 4];
            double level[4];
            for (int k = 0; k < 4; ++k)
                level[k] = (p00[k] * (1 - fx) + p01[k] * fx) * (1 - fy) + (p10[k] * (1 - fx) + p11[k] * fx) * fy;
            // One bad point gives up the whole grid, so a caller never receives a partly filled
            // one.
            if (!NormaliseLevel(level, full, fDirectGains)) {
                DebugTrace("Error! CustomWhite::CalculateGain() level at %d,%d is not positive", c, r);
                return {};
            }

            float* g = &gains[(size_t(r) * columns + c) * 4];
            // Counts the gains of a point that are checked and enter the minimum and maximum. The
            // filler 1 in the fourth place stays out, as it would hold the minimum at 1 or below.
            int32_t channels = 3;
            // Direct grids store gains multiplied by fGainScale, so dividing by it is all that is
            // needed. The layout matches the computed case: four separate gains with allowRGB,
            // otherwise three with merged greens and a filler.
            if (fDirectGains) {
                if (allowRGB) {
                    for (int k = 0; k < 4; ++k)
                        g[k] = float(level[k] / fGainScale);
                    channels = 4;
                } else {
                    g[0] = float(level[0] / fGainScale);
                    g[1] = float((level[1] + level[2]) / 2 / fGainScale);
                    g[2] = float(level[3] / fGainScale);
                    g[3] = 1;
                }
            } else if (allowRGB) {
                for (int k = 0; k < 4; ++k)
                    g[k] = float(ref[k] / level[k]);
                channels = 4;
            } else {
                g[0] = float(ref[0] / level[0]);
                // The greens are summed before dividing, which differs from averaging two gains:
                // references of 200 and 200 over levels of 100 and 300 give 400 / 400 = 1, while
                // the separate gains would be 2 and 0.67.
                g[1] = float((ref[1] + ref[2]) / (level[1] + level[2]));
                g[2] = float(ref[3] / level[3]);
                g[3] = 1;
            }
            for (int k = 0; k < channels; ++k) {
                // A single channel of zero can pass the sum check in NormaliseLevel and then shows
                // up here as an infinite gain. The negated comparison also catches zero and
                // negative gains.
                if (!std::isfinite(g[k]) || !(g[k] > 0)) {
                    DebugTrace("Error! CustomWhite::CalculateGain() gain %g at %d,%d refused", double(g[k]), c, r);
                    return {};
                }
                if (g[k] < minGain)
                    minGain = g[k], minAt[0] = c, minAt[1] = r;
                if (g[k] > maxGain)
                    maxGain = g[k], maxAt[0] = c, maxAt[1] = r;
            }
        }
    }
    if (fLogLevel > 2) {
        DebugTrace("CustomWhite::CalculateGain() width=%d height=%d ref=%g %g %g %g", columns, rows, ref[0], ref[1],
                   ref[2], ref[3]);
        DebugTrace("CustomWhite::CalculateGain() minGain=%g at %d,%d maxGain=%g at %d,%d", double(minGain), minAt[0],
                   minAt[1], double(maxGain), maxAt[0], maxAt[1]);
    }
    const bool noForce = CwKeySet("CWnoforceDivMinGain");
    // Dividing lifts the smallest gain to 1, so that no sample is darkened. The key switches this
    // off entirely below version 2; from version 2 on, computed gains with a minimum under 1 are
    // divided all the same. Version 3 with the key set divides at a minimum of 0.8 but not at 1.1.
    const bool divide = fVersion < 2 ? !noForce : (!noForce || (minGain < 1 && !fDirectGains));
    if (divide)
        DivideByMinGain(gains, minGain);
    if (fDump)
        DumpGainGrid(gains, columns, rows, "CalcGain");
    return gains;
}

// Lays a grid of one point per 20 sensor pixels over the turned image and returns three gains and
// a filler 1 a point.
std::vector<float> CCustomWhite::CalculateGainWithAlpha(int32_t* columns, int32_t* rows, int32_t sensorType,
                                                        int32_t orientation, int32_t strength)
{
    int32_t w = GetSensorWidth(sensorType), h = GetSensorHeight(sensorType);
    if (QuarterTurns(orientation) & 1)
        std::swap(w, h);
    // A sensor of 6000 x 4000 gives 300 x 200 points, and 200 x 300 after a quarter turn. A side
    // under 40 pixels leaves fewer than two points, which CalculateGain refuses.
    const int32_t c = w / 20, r = h / 20;
    // The sizes are set before the gains are computed, so they are filled in even when the result
    // is empty. Either pointer may be null.
    if (columns != nullptr)
        *columns = c;
    if (rows != nullptr)
        *rows = r;
    // The strength stays in the object after the call and also applies to later gain calculations
    // on it.
    fStrength = strength;
    std::vector<float> gains = CalculateGain(c, r, sensorType, orientation, false, false);
    if (fDump && !gains.empty()) {
        std::vector<uint16_t> rgb(size_t(c) * size_t(r) * 3);
        for (size_t p = 0; p < size_t(c) * size_t(r); ++p) {
            for (int k = 0; k < 3; ++k) {
                float g = gains[4 * p + size_t(k)];
                // A gain of 1 is dumped as 2048. At 32 the product would be 65536, one more than
                // 16 bits hold, hence the clipping from there on.
                rgb[3 * p + size_t(k)] = g >= 32 ? 65535 : uint16_t(g * 2048);
            }
        }
        CGenImage::DumpRawBuffer(c, r, rgb.data(), "Alpha", 3);
    }
    return gains;
}

// ---- crop gains -----------------------------------------------------------------------------

bool CCustomWhite::CorrectCropData(CXRect crop, sCropGains& out)
{
    // Places the grid in the pixel coordinates of the crop, computes its gains and repeats its
    // border until it covers the crop. out is written only once nothing can fail any more.
    if (!HasGrid())
        return false;
    if (fScale < 1) {
        DebugTrace("Error! CCustomWhite::CorrectCropData() scale %d refused", fScale);
        return false;
    }
    // Files of five or more shots that are not merged count twice as many pixels each way, so
    // cells and active-area offsets double. A cell of 100 at scale 4 is then 50 pixels instead of
    // 25.
    const int32_t m = (fShotCount >= 5 && !fMultiShotMerged) ? 2 : 1;
    int64_t cx = int64_t(m) * fCellSizeX / fScale;
    int64_t cy = int64_t(m) * fCellSizeY / fScale;
    int64_t x0, y0;
    // With several shots, positions count from the active area, so its corner is subtracted from
    // the centre; a single shot keeps sensor coordinates. With a centre of 3000, an active start
    // of 20, m = 1 and 41 columns of 100, the origin is 980 here and 1000 in the other branch. A
    // centre of -1 means none is set and puts the grid at the start of the active area.
    if (fShotCount > 1) {
        x0 = fCenterX == -1 ? 0
                            : fCenterX - int64_t(m) * GetSensorActiveX0(fSensorType) -
                                  int64_t(m) * fCellSizeX * (fWidth - 1) / 2;
        y0 = fCenterY == -1 ? 0
                            : fCenterY - int64_t(m) * GetSensorActiveY0(fSensorType) -
                                  int64_t(m) * fCellSizeY * (fHeight - 1) / 2;
    } else {
        x0 = fCenterX == -1 ? GetSensorActiveX0(fSensorType) : fCenterX - int64_t(fWidth - 1) * fCellSizeX / 2;
        y0 = fCenterY == -1 ? GetSensorActiveY0(fSensorType) : fCenterY - int64_t(fHeight - 1) * fCellSizeY / 2;
    }
    if (fVideo) {
        // At least 1, since it is used as a divisor.
        const int32_t decimation = std::max(1, GetVideoDecimation(fSensorType));
        x0 /= decimation, y0 /= decimation, cx /= decimation, cy /= decimation;
    }
    // Only the origin is left to scale: cx and cy were divided by fScale when they were computed.
    x0 /= fScale, y0 /= fScale;
    // Placements from settings far outside any image would overflow the kernels' pixel
    // arithmetic.
    constexpr int64_t kFar = int64_t(1) << 30;
    if (cx > kFar || cy > kFar || x0 > kFar || x0 < -kFar || y0 > kFar || y0 < -kFar) {
        DebugTrace("Error! CCustomWhite::CorrectCropData() grid at %lld,%lld with cells of %lld x %lld refused",
                   (long long)x0, (long long)y0, (long long)cx, (long long)cy);
        return false;
    }
    // Integer division can bring a small cell down to 0, such as 8 at scale 16, and the point
    // counts below and the kernel divide by the cell size.
    if (cx < 1 || cy < 1) {
        DebugTrace("Error! CCustomWhite::CorrectCropData() cell of %lld x %lld pixels refused", (long long)cx,
                   (long long)cy);
        return false;
    }

    // Grid points needed around the crop, the outer ones repeated.
    auto before = [](int64_t edge, int64_t origin, int64_t cell) {
        // Rounds up to whole cells: an edge of 0 with the origin at 250 and cells of 100 needs 3
        // points, which moves the origin to -50.
        return edge < origin ? (origin - edge + cell - 1) / cell : 0;
    };
    auto after = [](int64_t edge, int64_t origin, int64_t cell, int64_t points) {
        // last is where the grid's final cell begins. With 11 points 100 apart from 0 it is 900:
        // an edge of 899 needs nothing, one of 950 needs 2 more points and one of 1000 needs 3.
        const int64_t last = origin + cell * (points - 2);
        return edge < last ? 0 : (edge - last) / cell + 2;
    };
    const int64_t l = before(crop.left, x0, cx), r = after(crop.right, x0, cx, fWidth);
    const int64_t t = before(crop.top, y0, cy), b = after(crop.bottom, y0, cy, fHeight);
    const int64_t columns = fWidth + l + r, rows = fHeight + t + b;
    // Checked before anything is allocated, because a crop far from the grid can ask for a huge
    // number of repeated points.
    if (columns * rows > kMaxGridPoints) {
        DebugTrace("Error! CCustomWhite::CorrectCropData() crop needs %lld x %lld grid points", (long long)columns,
                   (long long)rows);
        return false;
    }
    // Asks for the stored size at the stored spacing, with four separate gains a point, because
    // the Bayer kernels need both greens.
    std::vector<float> gains = CalculateGain(fWidth, fHeight, fSensorType, 0, true, true);
    if (gains.empty())
        return false;
    if (l || r || t || b) {
        std::vector<float> extended(size_t(columns) * size_t(rows) * 4);
        for (int64_t row = 0; row < rows; ++row) {
            // Added rows before the grid fall back to row 0 and those after it to the last row;
            // the columns do the same.
            const int64_t sr = std::clamp<int64_t>(row - t, 0, fHeight - 1);
            for (int64_t col = 0; col < columns; ++col) {
                const int64_t sc = std::clamp<int64_t>(col - l, 0, fWidth - 1);
                const float* from = &gains[size_t(sr * fWidth + sc) * 4];
                std::copy(from, from + 4, &extended[size_t(row * columns + col) * 4]);
            }
        }
        gains = std::move(extended);
        // The origin moves back by the added cells, so the original points keep their pixel
        // positions.
        x0 -= l * cx;
        y0 -= t * cy;
    }
    out.gains = std::move(gains);
    out.columns = int32_t(columns);
    out.rows = int32_t(rows);
    out.cellWidth = int32_t(cx);
    out.cellHeight = int32_t(cy);
    out.x0 = int32_t(x0);
    out.y0 = int32_t(y0);
    out.firstColumn = out.firstRow = 0;
    if (fVideo) {
        // The key takes precedence over the sensor's own row offset, which is counted in cells
        // here.
        const double v0 = CwKeySet("CWVideoV0") ? CwKeyValue("CWVideoV0", 0)
                                                : double(GetVideoRowOffset(fSensorType) / std::max(1, fCellSizeY));
        const double h0 = CwKeyValue("CWVideoh0", 0);
        // Clamped while still a double, so an extreme setting can neither overflow the cast nor
        // start outside the grid. These two shift which points the kernel reads; the origin stays
        // where it is.
        out.firstRow = int32_t(std::clamp(v0, 0.0, double(out.rows - 1)));
        out.firstColumn = int32_t(std::clamp(h0, 0.0, double(out.columns - 1)));
    }
    return true;
}

// ---- the kernels ----------------------------------------------------------------------------

namespace {

// The ways a pixel finds its gain: one weighted gain for all samples, one by row and column
// parity, three for interleaved colours, or one by Bayer position for pixels of several samples.
enum class eKernel { kOneGain, kBayer, kRGB, kMultiShot };

// Filled by ApplyCorrection and constant for a whole crop. The weights matter only to kOneGain,
// the flips only to kBayer, and vectorWidth only when a pixel has one sample.
struct sKernelArgs {
    eKernel kind;
    int32_t samplesPerPixel;
    double weights[3];
    int32_t xflip, yflip;
    float black;
    int vectorWidth;  // of the sample pass, from VectorWidth
};

// Walks the rows and cells of a crop with running fractions: the two column gains of a cell
// are blended vertically once at its left border, and the samples of the cell take the
// horizontal blend at their fraction of the cell.
void RunKernel(const CCustomWhite::sCropGains& g, const sKernelArgs& a, uint16_t* data, CXRect crop,
               int32_t samplesPerRow)
{
    using namespace CustomWhiteKernels;
    // Both are at least 1, as CorrectCropData refuses smaller cells.
    const int32_t cx = g.cellWidth, cy = g.cellHeight;
    const float stepX = 1.0f / float(cx), stepY = 1.0f / float(cy);
    const int32_t lastRow = g.rows - 1, lastColumn = g.columns - 1;
    // Clamping to the last row and column lets the kernel look one cell ahead at the border, and
    // covers a grid shifted by firstRow and firstColumn.
    auto point = [&](int32_t row, int32_t column) {
        row = std::min(g.firstRow + row, lastRow);
        column = std::min(g.firstColumn + column, lastColumn);
        return &g.gains[(size_t(row) * g.columns + column) * 4];
    };
    // The grid starts at or before the crop (CorrectCropData extends it), so both are >= 0.
    const int64_t dx = int64_t(crop.left) - g.x0, dy = int64_t(crop.top) - g.y0;
    // Cell and position within it where each row starts: with the origin at -50, cells of 100 and
    // a crop starting at 0, that is cell 0 at pixel 50.
    const int32_t startCell = int32_t(std::min<int64_t>(dx / cx, g.columns)), startPixel = int32_t(dx % cx);
    const int32_t spp = a.samplesPerPixel;

    // Holds one gain a pixel for the kinds with a single sample, so that a row is multiplied in
    // one pass after its cells are filled in.
    std::vector<float> gainLine(size_t(crop.right - crop.left) + 1);
    // The rows between the grid's first row and the crop are counted, not walked.
    int32_t gridRow = int32_t(std::min<int64_t>(dy / cy, g.rows)), rowInCell = int32_t(dy % cy);
    float fy = float(rowInCell) * stepY;
    for (int32_t y = crop.top; y < crop.bottom; ++y) {
        {
            uint16_t* line = data + size_t(y - crop.top) * samplesPerRow;
            // Blends are written as a + (b - a) x f so that equal gains stay exactly equal.
            auto blend = [&](int32_t column, float out[4]) {
                const float* p0 = point(gridRow, column);
                const float* p1 = point(gridRow + 1, column);
                for (int k = 0; k < 4; ++k)
                    out[k] = p0[k] + (p1[k] - p0[k]) * fy;
                // Folds the four gains into what the kind needs. Weights of 0.3, 0.6 and 0.1 on
                // gains of 1.0, 1.2, 1.4 and 2.0 give 0.3 + 0.78 + 0.2 = 1.28 in the first place.
                // For kRGB the greens are averaged before the third place is overwritten by the
                // fourth gain.
                if (a.kind == eKernel::kOneGain)
                    out[0] = float(a.weights[0] * double(out[0]) + a.weights[1] / 2 * (double(out[1]) + out[2]) +
                                   a.weights[2] * double(out[3]));
                else if (a.kind == eKernel::kRGB)
                    out[1] = (out[1] + out[2]) / 2, out[2] = out[3];
            };
            float left[4], right[4];
            int32_t cell = startCell, pixel = startPixel;
            blend(cell, left);
            blend(cell + 1, right);
            // 0 or 2, the first index of a row pair in the four gains; adding the column parity
            // selects the channel.
            const int32_t parityRow = ((y + a.yflip) & 1) * 2;
            for (int32_t x = crop.left; x < crop.right;) {
                // Runs to the end of the cell or of the crop, whichever comes first, so the first
                // and last pieces of a row may be shorter than a cell.
                const int32_t n = std::min(cx - pixel, crop.right - x);
                const float f0 = float(pixel) * stepX;
                uint16_t* s = line + size_t(x - crop.left) * spp;
                switch (a.kind) {
                // The same pair of gains is passed for both alternating positions, which makes the
                // Bayer routine fill a single gain.
                case eKernel::kOneGain:
                    FillBayerGains(&gainLine[size_t(x - crop.left)], n, left[0], right[0] - left[0], left[0],
                                   right[0] - left[0], f0, stepX);
                    break;
                case eKernel::kBayer: {
                    // ka serves the first pixel of the piece and kb the next, in turn. Parity
                    // comes from crop coordinates and not from the buffer, so a crop starting at
                    // an odd column still meets the right channel: y = 5 and x = 4 without flips
                    // give 2 and 3.
                    const int ka = parityRow + ((x & 1) ^ a.xflip), kb = parityRow + (((x + 1) & 1) ^ a.xflip);
                    FillBayerGains(&gainLine[size_t(x - crop.left)], n, left[ka], right[ka] - left[ka], left[kb],
                                   right[kb] - left[kb], f0, stepX);
                    break;
                }
                case eKernel::kRGB:
                    // Gains are applied directly here; gainLine is not used for three samples a
                    // pixel.
                    for (int32_t i = 0; i < n; ++i)
                        for (int k = 0; k < 3; ++k)
                            s[i * 3 + k] = ApplyGain(s[i * 3 + k],
                                                     left[k] + (right[k] - left[k]) * (f0 + float(i) * stepX), a.black);
                    break;
                case eKernel::kMultiShot: {
                    // The channel follows the pixel's Bayer position: alternate pixels.
                    const int ka = (y & 1) * 2 + (x & 1), kb = (y & 1) * 2 + ((x + 1) & 1);
                    for (int32_t i = 0; i < n; ++i) {
                        const int k = (i & 1) ? kb : ka;
                        PlainSegment(s + size_t(i) * spp, 1, spp, left[k] + (right[k] - left[k]) * (f0 + float(i) * stepX),
                                     0, 0, 0, a.black);
                    }
                    break;
                }
                }
                x += n;
                pixel += n;
                if (pixel == cx) {
                    pixel = 0;
                    ++cell;
                    // The right border of one cell is the left border of the next, so each new
                    // cell costs only one vertical blend.
                    std::copy(right, right + 4, left);
                    blend(cell + 1, right);
                }
            }
            // The kinds with more samples a pixel have already changed their data inside the loop.
            if (spp == 1)
                ApplyGainLine(line, gainLine.data(), crop.right - crop.left, a.black, a.vectorWidth);
        }
        fy += stepY;
        if (++rowInCell == cy) {
            rowInCell = 0;
            // Starting again from 0 in each cell keeps the rounding of the repeated additions from
            // building up down the crop.
            fy = 0;
            ++gridRow;
        }
    }
}

}  // namespace

// Corrects the samples in place. data points at the crop's top left sample, while the crop's
// coordinates only place it on the grid.
bool CCustomWhite::ApplyCorrection(uint16_t* data, CXRect crop, int32_t samplesPerRow)
{
    if (data == nullptr)
        return false;
    // With six components the crop comes in coordinates twice as fine as the pixels in data: 10,
    // 20, 110, 220 becomes 5, 10, 55, 110. The checks and kernels below use the halved crop.
    if (fComponents > 5)
        crop = CXRect(HalfEdge(crop.left), HalfEdge(crop.top), HalfEdge(crop.right), HalfEdge(crop.bottom));
    sKernelArgs a{};
    // The order of the tests matters: whatever the first two do not take goes to the RGB kernel
    // unless it is merged, and merged files reach it with three components only.
    if (fShotCount == 0 && fComponents == 1) {
        a.kind = eKernel::kOneGain, a.samplesPerPixel = 1;
    } else if (fShotCount == 1 && fComponents == 1) {
        a.kind = eKernel::kBayer, a.samplesPerPixel = 1;
    } else if (!fMultiShotMerged || fComponents == 3) {
        a.kind = eKernel::kRGB, a.samplesPerPixel = 3;
    } else if (fComponents == 4 || fComponents == 6) {
        a.kind = eKernel::kMultiShot, a.samplesPerPixel = fComponents;
    } else {
        DebugTrace("Error! CCustomWhite::ApplyCorrection() no kernel for %d shots of %d components", fShotCount,
                   fComponents);
        return false;
    }
    // Computed in 64 bits so that extreme edges cannot overflow. A row of the crop must fit into
    // samplesPerRow, or the kernel would run into the next row.
    const int64_t width = int64_t(crop.right) - crop.left, height = int64_t(crop.bottom) - crop.top;
    if (width <= 0 || height <= 0 || width * a.samplesPerPixel > samplesPerRow) {
        DebugTrace("Error! CCustomWhite::ApplyCorrection() crop %d,%d,%d,%d of %d samples a row refused", crop.left,
                   crop.top, crop.right, crop.bottom, samplesPerRow);
        return false;
    }
    // Nothing in data has been touched up to here, so a refusal leaves the image as it was.
    sCropGains gains;
    if (!CorrectCropData(crop, gains))
        return false;
    for (int k = 0; k < 3; ++k)
        a.weights[k] = fColorWeights[k];
    // A turned image starts its Bayer pattern on another channel: 90 degrees flips the column
    // parity, 270 the row parity and 180 both.
    a.xflip = (fImageOrientation == 90 || fImageOrientation == 180) ? 1 : 0;
    a.yflip = (fImageOrientation == 180 || fImageOrientation == 270) ? 1 : 0;
    a.black = float(fBlackOffset);
    a.vectorWidth = CustomWhiteKernels::VectorWidth(fVectorWidth);

    const int32_t rowSamples = int32_t(width) * a.samplesPerPixel;
    if (fDump) {
        CGenImage::DumpRawFloatBuffer(gains.columns, gains.rows, gains.gains.data(), "CMS", 4, -1, 2048, false);
        std::vector<uint16_t> packed = PackCrop(data, rowSamples, int32_t(height), samplesPerRow);
        CGenImage::DumpRawBuffer(int32_t(width), int32_t(height), packed.data(), "BefCW", a.samplesPerPixel);
        char name[64];
        std::snprintf(name, sizeof name, "Custom%d_%d_%d.raw", 0, samplesPerRow, int(height));
        DumpCropFile(name, packed);
    }
    RunKernel(gains, a, data, crop, samplesPerRow);
    if (fDump) {
        std::vector<uint16_t> packed = PackCrop(data, rowSamples, int32_t(height), samplesPerRow);
        CGenImage::DumpRawBuffer(int32_t(width), int32_t(height), packed.data(), "AfterCW", a.samplesPerPixel);
        char name[64];
        std::snprintf(name, sizeof name, "Custom%d_%d_%d.raw", 1, samplesPerRow, int(height));
        DumpCropFile(name, packed);
    }
    return true;
}

// The choice about the greens stays in the object. An unturned or merged image is corrected with
// this grid; otherwise a copy made for the image's orientation does the work and lives only for
// this call.
bool CCustomWhite::CorrectCrop(uint16_t* data, CXRect crop, int32_t samplesPerRow, bool averageGreens)
{
    fAverageGreens = averageGreens;
    if (fImageOrientation == 0 || fMultiShotMerged)
        return ApplyCorrection(data, crop, samplesPerRow);
    CCustomWhite turned(*this, fImageOrientation);
    return turned.ApplyCorrection(data, crop, samplesPerRow);
}

// Corrects an image of three samples a pixel, without gaps between rows, in place. The gains come
// first, so the strength is stored even when the image is then refused.
bool CCustomWhite::PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t sensorType,
                                     int32_t orientation, int32_t strength)
{
    int32_t columns = 0, rows = 0;
    std::vector<float> gains = CalculateGainWithAlpha(&columns, &rows, sensorType, orientation, strength);
    if (gains.empty()) {
        DebugTrace("CCustomWhite::PreviewCorrection() %s gain is NULL", fName.c_str());
        return false;
    }
    if (rgb == nullptr || width <= 0 || height <= 0)
        return false;
    // The grid's intervals are spread over the pixels, so the first pixel lies on the first point
    // and the last one just short of the last point: 300 columns over 600 pixels step by 299 /
    // 600.
    const double stepY = double(rows - 1) / height, stepX = double(columns - 1) / width;
    double py = 0;
    for (int32_t y = 0; y < height; ++y, py += stepY) {
        int32_t j0 = int32_t(py), j1 = j0 + 1;
        double fy = py - j0;
        // Guards against the running sum reaching the last row by rounding; both rows are then the
        // last one, which keeps j1 inside the grid.
        if (j0 >= rows - 1)
            j0 = j1 = rows - 1, fy = 0;
        uint16_t* line = rgb + size_t(y) * width * 3;
        double px = 0;
        for (int32_t x = 0; x < width; ++x, px += stepX) {
            int32_t i0 = int32_t(px), i1 = i0 + 1;
            double fx = px - i0;
            if (i0 >= columns - 1)
                i0 = i1 = columns - 1, fx = 0;
            const float* p00 = &gains[(size_t(j0) * columns + i0) * 4];
            const float* p01 = &gains[(size_t(j0) * columns + i1) * 4];
            const float* p10 = &gains[(size_t(j1) * columns + i0) * 4];
            const float* p11 = &gains[(size_t(j1) * columns + i1) * 4];
            for (int k = 0; k < 3; ++k) {
                uint16_t& s = line[size_t(x) * 3 + size_t(k)];
                // Saturated samples stay at full scale, so a gain below 1 cannot turn clipped
                // whites grey or tint them.
                if (s == 65535)
                    continue;
                const double g = (p00[k] * (1 - fx) + p01[k] * fx) * (1 - fy) + (p10[k] * (1 - fx) + p11[k] * fx) * fy;
                const double v = s * g;
                // Clipped to 16 bits before the cast, and fractions are cut off: 1000 at a gain of
                // 1.2345 gives 1234.
                s = v >= 65535 ? 65535 : (v <= 0 ? 0 : uint16_t(v));
            }
        }
    }
    return true;
}
