/*
 * Evaluates the colour transform for single pixels in double precision and maintains the tables
 * around it: the chroma grid with its float copy, the gain-scaled linearisation curves and a text
 * dump of the grid. Evaluation and dump both depend on IsUsable, so the grid and its bounds must
 * be set first. The scaled curves are rebuilt from the unscaled calibration curves, so a new gain
 * replaces the former one instead of multiplying it.
 */
#include "core/image/ColorCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/WholeFileWrite.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

namespace {

constexpr int32_t kDumpGridSide = 128;

std::vector<uint16_t> IdentityTable()
{
    std::vector<uint16_t> table(CColorCorrection::kCurveSize);
    std::iota(table.begin(), table.end(), uint16_t(0));
    return table;
}

// scaled[i] = trunc(min(linear[trunc(min(i / gain, 65535))] · gain, 65535)); the gain is
// positive and finite, so every index lies in 0..65535.
void ScaleCurve(const std::vector<uint16_t>& linear, std::vector<uint16_t>& scaled, double gain)
{
    scaled.resize(CColorCorrection::kCurveSize);
    for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i) {
        // The index is divided by the gain and the value multiplied by it. With an identity curve
        // and gain 2, entry 1001 reads index 500 and becomes 1000; with gain 0.5, entry 40000
        // would read 80000, is held at 65535 and becomes 32767.
        const size_t k = size_t(std::min(double(i) / gain, 65535.0));
        scaled[i] = uint16_t(std::min(double(linear[k]) * gain, 65535.0));
    }
}

bool IsGain(double gain)
{
    return std::isfinite(gain) && gain > 0.0;
}

bool HasFullCurves(const CColorCorrection& cc)
{
    const size_t n = CColorCorrection::kCurveSize;
    return cc.fLinearR.size() == n && cc.fLinearG.size() == n && cc.fLinearB.size() == n;
}

std::string ComponentText(const std::vector<double>& table, int component)
{
    std::string text;
    text.reserve(table.size() * 6);
    char line[64];
    for (size_t i = size_t(component); i < table.size(); i += 2) {
        std::snprintf(line, sizeof line, "%f,\n", table[i]);
        text += line;
    }
    return text;
}

}  // namespace

// Copying fCurve1 works because the class declares it before fCurve2; with the declarations
// swapped, the copy would read a vector not yet constructed.
CColorCorrection::CColorCorrection() : fCurve1(IdentityTable()), fCurve2(fCurve1) {}

CColorCorrection::~CColorCorrection() = default;

void CColorCorrection::SetChromaTable(std::vector<double> table)
{
    fChromaTable = std::move(table);
    fChromaTableSingle.assign(fChromaTable.begin(), fChromaTable.end());
}

bool CColorCorrection::IsUsable() const
{
    // Widened before the subtraction, so bounds far apart cannot overflow int32. A fresh object
    // has bounds of 0, hence a width of 1, and is not usable.
    const int64_t w = int64_t(fTableUHigh) - fTableULow + 1;
    const int64_t h = int64_t(fTableVHigh) - fTableVLow + 1;
    return w >= 2 && h >= 2 && w * h <= (int64_t(1) << 26) && fChromaTable.size() >= size_t(2 * w * h) &&
           fCurve1.size() >= kCurveSize && fCurve2.size() >= kCurveSize && fChromaScale != 0;
}

CVector3 CColorCorrection::EvaluatePixel(const CMatrix3x3& forward, double r, double g, double b,
                                         bool skipDesaturation) const
{
    if (!IsUsable())
        return CVector3(0, 0, 0);
    auto dot = [&](int row) {
        const CVector3 m = forward.GetRow(row);
        return m.x * r + m.y * g + m.z * b;
    };
    const double Y = dot(0);
    if (!(Y > 0.0))
        return CVector3(Y, Y, Y);
    // The largest deviation from the mean over the mean, both times 3 as the row operation
    // has them.
    const double sum = r + g + b;
    // Numerator and denominator are both three times too large, so their ratio needs no division
    // by 3. With the default band, (1000, 1000, 1100) has sum 3100 and dev3 200; 3100 * 0.07 = 217
    // exceeds 200, so q = (0.0645 - 0.005) / 0.065, about 0.92.
    const double dev3 = std::max({std::fabs(3.0 * r - sum), std::fabs(3.0 * g - sum), std::fabs(3.0 * b - sum)});
    double q = 1.0;
    if (sum * fDesatHigh > dev3)
        q = (dev3 / sum - fDesatLow) / (fDesatHigh - fDesatLow);
    if (!skipDesaturation) {
        const double mid = fLumLin * Y + fLumQuad * Y * Y + fLumConst;
        const double R = Y > fLumHigh ? 1.0 : Y > fLumLow ? mid : fLumLowSlope * Y;
        q = std::min(q, R);
    }
    // A ratio below fDesatLow makes the ramp negative; without this limit the chroma would flip to
    // the opposite hue instead of vanishing.
    q = std::max(q, 0.0);
    // The limit is the last node that still has a right or upper neighbour. Bounds 0..4 hold five
    // nodes, so u stops at 3 and the cell reads nodes 3 and 4.
    const double uMax = fTableUHigh - fTableULow - 1, vMax = fTableVHigh - fTableVLow - 1;
    // A position that is not a number takes the first cell, as in the row operation.
    const double tu = dot(1) * fChromaScale / Y - fTableULow;
    const double tv = dot(2) * fChromaScale / Y - fTableVLow;
    const double mu = uMax < tu ? uMax : tu, mv = vMax < tv ? vMax : tv;
    // Comparisons with a NaN are false, so it passes the upper limit unchanged and becomes 0 here,
    // before the conversion to an integer index.
    const double u = mu > 0.0 ? mu : 0.0, v = mv > 0.0 ? mv : 0.0;
    const int32_t i = int32_t(u), j = int32_t(v);
    const double fu = u - i, fv = v - j;
    const size_t n = size_t(TableWidth());
    const double* t0 = fChromaTable.data() + 2 * (size_t(j) * n + size_t(i));
    const double* t1 = t0 + 2 * n;
    double chroma[2];
    for (int c = 0; c < 2; ++c) {
        const double low = t0[c] + fu * (t0[2 + c] - t0[c]);
        const double high = t1[c] + fu * (t1[2 + c] - t1[c]);
        chroma[c] = (low + fv * (high - low)) * q * Y;
    }
    CVector3 out;
    // Grid values count nodes, so the division by fChromaScale undoes the scaling of the position.
    // With Y 1000, scale 100 and q 1, a component of 50 looks up position 5; a grid returning 5
    // gives 5 * 1000 / 100 = 50 again.
    for (int row = 0; row < 3; ++row)
        out[row] = Y + (fInverseMatrix.GetElement(3 * row + 1) * chroma[0] +
                        fInverseMatrix.GetElement(3 * row + 2) * chroma[1]) /
                           fChromaScale;
    return out;
}

double CColorCorrection::ScaleLinearization(double gain)
{
    if (!HasFullCurves(*this))
        return gain;
    if (!IsGain(gain)) {
        DebugLog("Error! CColorCorrection::ScaleLinearization() gain %g is no gain; the curves stay", gain);
        return gain;
    }
    ScaleCurve(fLinearR, fScaledR, gain);
    ScaleCurve(fLinearG, fScaledG, gain);
    ScaleCurve(fLinearB, fScaledB, gain);
    return gain;
}

void CColorCorrection::ScaleLinearizationForWhite(const CVector3& white, double gain)
{
    if (!HasFullCurves(*this))
        return;
    const CVector3 q = white / fNeutral;
    const std::vector<uint16_t>* linear[3] = {&fLinearR, &fLinearG, &fLinearB};
    std::vector<uint16_t>* scaled[3] = {&fScaledR, &fScaledG, &fScaledB};
    for (int c = 0; c < 3; ++c) {
        // Dividing by the green ratio leaves green with the plain gain: gain 2 and ratios (1.5, 1,
        // 0.8) give factors 3, 2 and 1.6. A zero green ratio yields no finite factor, so each
        // channel is then refused below.
        const double factor = gain * q[c] / q[1];
        if (!IsGain(factor)) {
            DebugLog("Error! CColorCorrection::ScaleLinearizationForWhite() channel %d factor %g is no gain", c,
                     factor);
            continue;
        }
        ScaleCurve(*linear[c], *scaled[c], factor);
    }
}

bool CColorCorrection::DumpGrid() const
{
    if (!IsUsable()) {
        DebugLog("Error! CColorCorrection::DumpGrid() the correction has no grid");
        return false;
    }
    const std::vector<double> grid =
        ExtendChromaTable(fChromaTable.data(), TableWidth(), TableHeight(), kDumpGridSide, kDumpGridSide);
    const std::string cb = CStreamFactory::GetDumpFilePath("cbValues.txt", 0);
    const std::string cr = CStreamFactory::GetDumpFilePath("crValues.txt", 0);
    if (cb.empty() || cr.empty())
        return false;
    return WriteFileWhole(cb, ComponentText(grid, 0)) && WriteFileWhole(cr, ComponentText(grid, 1));
}

std::vector<double> ExtendChromaTable(const double* grid, int32_t nCb, int32_t nCr, int32_t width, int32_t height)
{
    if (grid == nullptr || nCb <= 0 || nCr <= 0 || width <= 0 || height <= 0)
        return {};
    std::vector<double> out(size_t(2) * size_t(width) * size_t(height), 0.0);
    auto at = [&](int32_t x, int32_t y) { return out.data() + 2 * (size_t(y) * size_t(width) + size_t(x)); };
    const int32_t w = std::min(nCb, width), h = std::min(nCr, height);
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(grid + 2 * size_t(y) * size_t(nCb), 2 * size_t(w), at(0, y));
    // The step the continuation takes: second-last minus third-last of the nodes that exist.
    auto step = [](const double* last, const double* secondLast, const double* thirdLast, int c) {
        return last[c] + (secondLast[c] - thirdLast[c]);
    };
    if (width > w)
        for (int32_t y = 0; y < h; ++y) {
            const double* last = at(w - 1, y);
            // With fewer than three nodes in the row, second and third are the same node, the step
            // is 0 and the first added node repeats the last one.
            const double* second = at(std::max(w - 2, 0), y);
            const double* third = at(std::max(w - 3, 0), y);
            double* first = at(w, y);
            // A row whose last Cb values are 10, 12, 15 continues with 15 + (12 - 10) = 17, then
            // 18, 19 and so on.
            first[0] = step(last, second, third, 0);
            first[1] = step(last, second, third, 1);
            for (int32_t x = w + 1; x < width; ++x) {
                at(x, y)[0] = first[0] + (x - w);
                at(x, y)[1] = first[1];
            }
        }
    // Must follow the widening of the rows: it runs over the full width and reads the nodes just
    // added, which is how the corner beyond both edges gets its values.
    if (height > h)
        for (int32_t x = 0; x < width; ++x) {
            const double* last = at(x, h - 1);
            const double* second = at(x, std::max(h - 2, 0));
            const double* third = at(x, std::max(h - 3, 0));
            double* first = at(x, h);
            first[0] = step(last, second, third, 0);
            first[1] = step(last, second, third, 1);
            for (int32_t y = h + 1; y < height; ++y) {
                at(x, y)[0] = first[0];
                at(x, y)[1] = first[1] + (y - h);
            }
        }
    return out;
}
