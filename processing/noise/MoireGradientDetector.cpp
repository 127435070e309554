#include "processing/noise/MoireGradientDetector.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// The single-precision 0.1 that keeps the level sums away from zero.
constexpr double kLevelGuard = double(0.1f);

struct sClassStats {
    double mean = 0;
    double sd = 0;
};

template <size_t N>
sClassStats Stats(const double (&v)[N])
{
    double sum = 0, squares = 0;
    for (double x : v) {
        sum += x;
        squares += x * x;
    }
    const double mean = sum / double(N);
    const double variance = squares / double(N) - mean * mean;
    return {mean, variance < 0 ? 0.0 : std::sqrt(variance)};
}

// The samples of a 7 x 7 window through its seven row pointers, centre (0, 0).
struct sWindow {
    const uint16_t* rows[7];
    int32_t x;
    double At(int32_t dx, int32_t dy) const { return double(rows[dy + 3][x + dx]); }
};

}  // namespace

CMoireGradientDetector::CMoireGradientDetector(const CGenImage* mosaic, const CXRect& crop, bool useLabelling,
                                               double threshold, double noiseLevel, double dumpScale,
                                               int32_t suppression, CTaskQueues* progress)
    : fGradientThreshold(threshold),
      fSuppressionIndex(suppression),
      fCropRect(crop),
      fBayerImage(mosaic),
      fUseLabelling(useLabelling),
      fDump(IsDebugKeySet("DumpMoire")),
      fDumpScale(dumpScale),
      fProgress(progress)
{
    const double t = threshold;
    fDarkThreshold = t - 10.0 * suppression;
    switch (suppression) {
        case 1: fNoiseThreshold = t - 10; break;
        case 2: fNoiseThreshold = t - 20; break;
        case 3: fNoiseThreshold = t / 8; break;
        default: fNoiseThreshold = t / 9; break;
    }
    fNoiseClamped = std::min(std::max(noiseLevel, 20.0), 80.0);
    fLevelOffset = std::min(102.4 * fNoiseClamped, 4096.0);
}

std::unique_ptr<CGenImage> CMoireGradientDetector::Run()
{
    if (fBayerImage == nullptr || !fBayerImage->IsValid() || fBayerImage->fType != 1 ||
        fBayerImage->fChannels != 1) {
        DebugTrace("CMoireGradientDetector::Run() mosaic missing or not 16-bit single-channel");
        return nullptr;
    }
    if (fProgress != nullptr && fProgress->IsCancelled())
        return nullptr;
    auto map = std::make_unique<CGenImage>(fBayerImage->fWidth, fBayerImage->fHeight, 1, 5, CGenImage::kZeroed,
                                           nullptr);
    if (!map->IsValid())
        return nullptr;
    GreenGradient(*map);
    DumpGradMap(*map, "Green");
    if (fUseLabelling) {
        CombinedGradient(*map);
        DumpGradMap(*map, "CombinedVC");
        return map;
    }
    CombinedGradientNoLab(*map);
    if (fProgress != nullptr)
        fProgress->AdvanceProgress(uint16_t(fProgress->GetProgressSpan() / 20));
    return map;
}

void CMoireGradientDetector::GreenGradient(CGenImage& map) const
{
    const CGenImage& m = *fBayerImage;
    const int32_t w = m.fWidth, h = m.fHeight;
    const int32_t yEnd = std::min(fCropRect.bottom, h - 1);
    const int32_t xEnd = std::min(fCropRect.right, w - 1);
    const int32_t xStart = std::max(fCropRect.left & ~1, 2);
    const double lo = fClampLow, hi = fClampHigh, noise = fNoiseThreshold, dark = std::trunc(fDarkThreshold);
    auto diff = [&](double t, double n) {
        double d = std::clamp(t - n, lo * t, hi * t);
        return std::fabs(d) < noise ? 0.0 : d;
    };
    for (int32_t y = std::max(fCropRect.top | 1, 1); y < yEnd; ++y) {
        const auto* up = reinterpret_cast<const uint16_t*>(m.GetRow(y - 1));
        const auto* row = reinterpret_cast<const uint16_t*>(m.GetRow(y));
        const auto* down = reinterpret_cast<const uint16_t*>(m.GetRow(y + 1));
        float* out = reinterpret_cast<float*>(map.GetRow(y));
        // Greens sit at even columns of odd rows and odd columns of even rows.
        for (int32_t x = (y & 1) != 0 ? xStart : xStart - 1; x < xEnd; x += 2) {
            const double t = row[x];
            if (t < dark) {
                out[x] = 0;
                continue;
            }
            const double ul = up[x - 1], ur = up[x + 1], ll = down[x - 1], lr = down[x + 1];
            const double dul = diff(t, ul), dur = diff(t, ur), dll = diff(t, ll), dlr = diff(t, lr);
            out[x] = float(std::fabs((std::fabs(dul + dlr) + std::fabs(dur + dll)) / (t + ul + ur + ll + lr + kLevelGuard)));
        }
    }
}

namespace {

// The eight neighbour differences of a red or blue centre scaled to green level b, the
// diagonals scaled by k: their clamped, noise-zeroed sums of opposite pairs over the level sum
// without its offset.
struct sCrossTerms {
    double pairSum = 0;   // |dL + dR| + |dUR + dLL| + |dU + dD| + |dUL + dLR|
    double levelSum = 0;  // B + the eight neighbours, diagonals scaled by k
};

sCrossTerms CrossTerms(const sWindow& win, double b, double k, double lo, double hi, double noise)
{
    const double ul = k * win.At(-1, -1), u = win.At(0, -1), ur = k * win.At(1, -1), l = win.At(-1, 0);
    const double r = win.At(1, 0), ll = k * win.At(-1, 1), dn = win.At(0, 1), lr = k * win.At(1, 1);
    auto diff = [&](double n) {
        double d = std::clamp(b - n, lo * b, hi * b);
        return std::fabs(d) < noise ? 0.0 : d;
    };
    const double dul = diff(ul), du = diff(u), dur = diff(ur), dl = diff(l), dr = diff(r), dll = diff(ll),
                 dd = diff(dn), dlr = diff(lr);
    return {std::fabs(dl + dr) + std::fabs(dur + dll) + std::fabs(du + dd) + std::fabs(dul + dlr),
            b + ul + u + ur + l + r + ll + dn + lr};
}

// Visits the red sites (even rows and columns) and the blue ones (odd rows and columns) at
// least three samples inside the mosaic and inside the crop.
template <class Measure>
void ForRedBlueSites(const CGenImage& m, const CXRect& crop, CGenImage& map, Measure measure)
{
    const int32_t w = m.fWidth, h = m.fHeight;
    const int32_t yEnd = std::min(h - 3, crop.bottom), xEnd = std::min(w - 3, crop.right);
    const int32_t redY = std::max(crop.top & ~1, 4), redX = std::max(crop.left & ~1, 4);
    for (int32_t site = 0; site < 2; ++site) {
        const int32_t y0 = site == 0 ? redY : redY + 1, x0 = site == 0 ? redX : redX - 1;
        for (int32_t y = y0; y < yEnd; y += 2) {
            sWindow win{};
            for (int32_t i = 0; i < 7; ++i)
                win.rows[i] = reinterpret_cast<const uint16_t*>(m.GetRow(y - 3 + i));
            float* out = reinterpret_cast<float*>(map.GetRow(y));
            for (int32_t x = x0; x < xEnd; x += 2) {
                win.x = x;
                out[x] = measure(win);
            }
        }
    }
}

}  // namespace

void CMoireGradientDetector::CombinedGradient(CGenImage& map) const
{
    const double dark = fDarkThreshold, n = fNoiseClamped, kOffset = fLevelOffset;
    const double darkCentre = std::trunc(fDarkThreshold);
    const double o = std::min(128.0, 2 * n), k4 = 4 * n;
    const double z = std::min(31.0, 10.0 * (fSuppressionIndex - 1) + 12.0);
    const double lo = fClampLow, hi = fClampHigh, noise = fNoiseThreshold;
    ForRedBlueSites(*fBayerImage, fCropRect, map, [&](const sWindow& win) -> float {
        const double t = win.At(0, 0);
        if (t < darkCentre)
            return 0.0f;
        double same[9], green[12], opposite[12];
        int32_t s = 0, g = 0, p = 0;
        for (int32_t dy = -3; dy <= 3; ++dy)
            for (int32_t dx = -3; dx <= 3; ++dx) {
                const bool evenX = (dx & 1) == 0, evenY = (dy & 1) == 0;
                if (evenX && evenY) {
                    if (std::abs(dx) <= 2 && std::abs(dy) <= 2)
                        same[s++] = win.At(dx, dy);
                } else if (evenX != evenY) {
                    if (std::abs(dx) <= 2 && std::abs(dy) <= 2)
                        green[g++] = win.At(dx, dy);
                } else if (std::abs(dx) != 3 || std::abs(dy) != 3) {
                    opposite[p++] = win.At(dx, dy);
                }
            }
        const sClassStats ss = Stats(same), sg = Stats(green), so = Stats(opposite);
        if (ss.mean < dark || sg.mean < dark || so.mean < dark)
            return 0.0f;
        const double sds = std::max(0.0, ss.sd - o), sdg = std::max(0.0, sg.sd - o), sdo = std::max(0.0, so.sd - o);
        if (sds < 1 && sdg < 1 && sdo < 1)
            return 0.0f;
        const double fg = sdg / (kOffset + sg.mean), js = sds / (ss.mean + kOffset), jo = sdo / (so.mean + kOffset);
        double c = 0;
        if (fg > js && fg > jo) {
            c = (fg - js) + (fg - jo) - 2 * std::fabs(ss.sd / (ss.mean + kOffset) - so.sd / (so.mean + kOffset));
            c = c < 0 ? 0.0 : std::min(0.25, c * z);
        }
        const double b = t * (k4 + sg.mean) / (ss.mean + k4);
        const double k = (k4 + sg.mean) / (so.mean + k4);
        const sCrossTerms terms = CrossTerms(win, b, k, lo, hi, noise);
        const double gradient = 4 * (std::fabs(terms.pairSum / (2 * kOffset + terms.levelSum)) - 2 * std::fabs(js - jo));
        return float(std::max(c, gradient));
    });
}

void CMoireGradientDetector::CombinedGradientNoLab(CGenImage& map) const
{
    const double darkCentre = std::trunc(fDarkThreshold);
    const double gain = std::min(15.0, 4.0 * fSuppressionIndex);
    const double lo = fClampLow, hi = fClampHigh, noise = fNoiseThreshold;
    ForRedBlueSites(*fBayerImage, fCropRect, map, [&](const sWindow& win) -> float {
        const double t = win.At(0, 0);
        if (t < darkCentre)
            return 0.0f;
        double same[9], green[24], opposite[16];
        int32_t s = 0, g = 0, p = 0;
        for (int32_t dy = -3; dy <= 3; ++dy)
            for (int32_t dx = -3; dx <= 3; ++dx) {
                const bool evenX = (dx & 1) == 0, evenY = (dy & 1) == 0;
                if (evenX && evenY)
                    same[s++] = win.At(dx, dy);
                else if (evenX != evenY)
                    green[g++] = win.At(dx, dy);
                else
                    opposite[p++] = win.At(dx, dy);
            }
        const sClassStats ss = Stats(same), sg = Stats(green), so = Stats(opposite);
        const double b = t * sg.mean / (ss.mean + 0.1);
        const double k = sg.mean / (so.mean + 0.1);
        const sCrossTerms terms = CrossTerms(win, b, k, lo, hi, noise);
        // The deviations are taken over the guarded means too: a class of zeros divides by 0.1.
        const double w = ss.sd / (ss.mean + 0.1) - so.sd / (so.mean + 0.1);
        const double value = (-1.3 * std::fabs(w) + std::fabs(terms.pairSum / (terms.levelSum + kLevelGuard))) * gain;
        return float(std::max(0.0, value));
    });
}

void CMoireGradientDetector::DumpGradMap(const CGenImage& map, const char* name) const
{
    if (!fDump)
        return;
    CGenImage bytes(map.fWidth, map.fHeight, 1, 0, CGenImage::kZeroed, nullptr);
    if (!bytes.IsValid())
        return;
    float lowest = std::numeric_limits<float>::max(), highest = std::numeric_limits<float>::lowest();
    for (int32_t y = 0; y < map.fHeight; ++y) {
        const float* in = reinterpret_cast<const float*>(map.GetRow(y));
        uint8_t* out = bytes.GetRow(y);
        for (int32_t x = 0; x < map.fWidth; ++x) {
            lowest = std::min(lowest, in[x]);
            highest = std::max(highest, in[x]);
            out[x] = uint8_t(std::clamp(double(in[x]) * fDumpScale, 0.0, 255.0));
        }
    }
    const std::string dumpName = std::string(name) + "GradMap" + std::to_string(fSuppressionIndex) + "S";
    bytes.DumpRaw(dumpName.c_str());
    if (GetDebugValue("LogMoire") > 3)
        DebugTrace("Gradient mask creation: min=%g max=%g", double(lowest), double(highest));
}
