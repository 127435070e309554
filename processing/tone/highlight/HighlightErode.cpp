// The erode recovery of the Bayer pass: large burned-out areas rebuilt ring by ring from the
// colour of their valid border, with the gradient images, the closing of the burn-out map and
// the per-sample tests and values.
#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/image/RGBImage.h"
#include "core/image/Statistics.h"
#include "processing/tone/highlight/HighlightRecoverer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <ctime>
#include <memory>

namespace {

constexpr int kSiteColour[4] = {0, 1, 1, 2};

int SiteOf(int x, int y)
{
    return 2 * (y & 1) + (x & 1);
}

uint8_t At8(const CGenImage& image, int x, int y)
{
    return image.GetRow(y)[x];
}

uint8_t& At8(CGenImage& image, int x, int y)
{
    return image.GetRow(y)[x];
}

const uint8_t* Pixel3(const CGenImage& image, int x, int y)
{
    return image.GetRow(y) + 3 * x;
}

uint16_t At16(const CGenImage& image, int x, int y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x];
}

bool Inside(const CGenImage& image, int x, int y, int border)
{
    return x >= border && y >= border && x < image.fWidth - border && y < image.fHeight - border;
}

double Seconds(clock_t from)
{
    return double(std::clock() - from) / CLOCKS_PER_SEC;
}

/// The images of a view hold what the per-sample operations read: one map size for the two
/// maps (bytes), the destination's size for the two gradient images (three bytes a pixel).
bool ViewFits(const sErodeView& view)
{
    auto sameSize = [](const CGenImage& a, const CGenImage& b) { return a.fWidth == b.fWidth && a.fHeight == b.fHeight; };
    auto bytes = [](const CGenImage& image, int channels) {
        return image.GetRow(0) != nullptr && image.fElemsize == 1 && image.fChannels == channels;
    };
    return view.boMap != nullptr && view.workMap != nullptr && view.dst != nullptr && view.gradNoBo != nullptr &&
           view.diff != nullptr && view.dst->GetRow(0) != nullptr && view.dst->fElemsize == 2 &&
           bytes(*view.boMap, 1) && bytes(*view.workMap, 1) && sameSize(*view.boMap, *view.workMap) &&
           bytes(*view.gradNoBo, 3) && bytes(*view.diff, 3) && sameSize(*view.gradNoBo, *view.dst) &&
           sameSize(*view.diff, *view.dst);
}

double PositiveDifference(double a, double b)
{
    return std::max(a - b, 0.0);
}

/// Offsets of the edge and diagonal neighbours and of the eight same-colour samples two apart.
constexpr int kEdgeDx[4] = {0, 0, -1, 1}, kEdgeDy[4] = {-1, 1, 0, 0};
constexpr int kDiagDx[4] = {-1, 1, -1, 1}, kDiagDy[4] = {-1, -1, 1, 1};
constexpr int kFarDx[8] = {-2, 0, 2, -2, 2, -2, 0, 2}, kFarDy[8] = {-2, -2, -2, 0, 0, 2, 2, 2};

/// The red, green and blue estimates at destination (x, y) from its 3 x 3 window: the sample
/// for its own colour, the mean of the two or four neighbours of each other colour.
void LocalColour(const CGenImage& dst, int x, int y, double rgb[3])
{
    const int64_t stride = dst.fLineBytes / 2;
    const uint16_t* p = reinterpret_cast<const uint16_t*>(dst.GetRow(y)) + x;
    const uint16_t* up = p - stride;
    const uint16_t* down = p + stride;
    const double c = p[0];
    const double row = (double(p[-1]) + p[1]) / 2, column = (double(up[0]) + down[0]) / 2;
    switch (SiteOf(x, y)) {
    case 0:
    case 3: {
        const double edges = (row + column) / 2;
        const double diagonals = (double(up[-1]) + up[1] + down[-1] + down[1]) / 4;
        rgb[0] = SiteOf(x, y) == 0 ? c : diagonals;
        rgb[1] = edges;
        rgb[2] = SiteOf(x, y) == 0 ? diagonals : c;
        break;
    }
    case 1:
        rgb[0] = row, rgb[1] = c, rgb[2] = column;
        break;
    default:
        rgb[0] = column, rgb[1] = c, rgb[2] = row;
        break;
    }
}

/// One border sample of the ratio measurement.
struct sBorderSample {
    double greenRed, greenBlue, redBlue, luminance;
    int dx, dy;
};

}  // namespace

struct CHighlightRecoverer::sFrontier {
    bool valid = false;
    /// Interior zero positions with a non-zero neighbour, as y * width + x, ascending.
    std::vector<int64_t> positions;
    /// Positions the running iteration set to 0.
    std::vector<int64_t> cleared;
    /// Still-burned interior positions of the work map the frontier belongs to.
    unsigned count = 0;
    /// Interior positions the last iteration cleared.
    unsigned clearedInterior = 0;
};

std::unique_ptr<CGenImage> CHighlightRecoverer::MakeGradientImage(const CGenImage& dst, const CGenImage* boMap,
                                                                  int mapColumn, int mapRow) const
{
    return GradientImage(dst, boMap, mapColumn, mapRow, nullptr);
}

std::unique_ptr<CGenImage> CHighlightRecoverer::GradientImage(const CGenImage& dst, const CGenImage* boMap,
                                                              int mapColumn, int mapRow, const CGenImage* near) const
{
    if (dst.GetRow(0) == nullptr || dst.fElemsize != 2 || dst.fChannels != 1) {
        DebugLog("Error! CHighlightRecoverer::MakeGradientImage() the destination is not a 16-bit mosaic");
        return nullptr;
    }
    auto grad = std::make_unique<CGenImage>(dst.fWidth, dst.fHeight, 3, 0, CGenImage::kZeroed, nullptr);
    double scale = 512;
    if (IsDebugKeySet("HrgradDumpScale"))
        scale = gDebugManager->GetDouble("HrgradDumpScale", 512);
    double greenScale = scale;
    if (IsDebugKeySet("HrGreengradScale"))
        greenScale = gDebugManager->GetDouble("HrGreengradScale", 1) * scale;
    const int w = dst.fWidth, h = dst.fHeight;
    // A sample as the gradients see it: outside the image the centre stands in; with a map a
    // burned-out sample counts at its colour's burn-out level.
    auto sample = [&](int x, int y, int cx, int cy) -> double {
        if (x < 0 || y < 0 || x >= w || y >= h)
            x = cx, y = cy;
        if (boMap != nullptr) {
            const int mx = x + mapColumn, my = y + mapRow;
            if (mx >= 0 && my >= 0 && mx < boMap->fWidth && my < boMap->fHeight && At8(*boMap, mx, my) != 0)
                return fBoLevelScaled[kSiteColour[SiteOf(x, y)]];
        }
        return At16(dst, x, y);
    };
    auto toByte = [](double relative, double s) { return uint8_t(std::clamp(relative * s, 0.0, 255.0)); };
    // With a map to stay near, only the samples within four of a burned-out one are made:
    // the erode recovery reads the gradients within two of the positions it evaluates. Per
    // destination row the span of columns that holds them.
    std::vector<int> spanLo(size_t(std::max(h, 0)), 1), spanHi(size_t(std::max(h, 0)), w - 2);
    if (near != nullptr) {
        constexpr int kReach = 4;
        std::vector<int> rowLo(size_t(near->fHeight), INT32_MAX), rowHi(size_t(near->fHeight), INT32_MIN);
        for (int my = 0; my < near->fHeight; ++my) {
            const uint8_t* row = near->GetRow(my);
            for (int mx = 0; mx < near->fWidth; ++mx) {
                if (row[mx] != 0) {
                    rowLo[size_t(my)] = std::min(rowLo[size_t(my)], mx);
                    rowHi[size_t(my)] = mx;
                }
            }
        }
        for (int y = 0; y < h; ++y) {
            int lo = INT32_MAX, hi = INT32_MIN;
            for (int my = std::max(0, y + mapRow - kReach); my <= std::min(near->fHeight - 1, y + mapRow + kReach); ++my)
                lo = std::min(lo, rowLo[size_t(my)]), hi = std::max(hi, rowHi[size_t(my)]);
            spanLo[size_t(y)] = lo == INT32_MAX ? w : std::max(1, lo - mapColumn - kReach);
            spanHi[size_t(y)] = hi == INT32_MIN ? 0 : std::min(w - 2, hi - mapColumn + kReach);
        }
    }
    for (int y = 1; y < h - 1; ++y) {
        uint8_t* out = grad->GetRow(y);
        for (int x = spanLo[size_t(y)]; x <= spanHi[size_t(y)]; ++x) {
            auto s = [&](int dx, int dy) { return sample(x + dx, y + dy, x, y); };
            const double c = s(0, 0);
            // The mean absolute difference of four samples to the centre, over the mean of
            // the five; half the differences of the two opposite pairs over the four's mean;
            // the difference of a pair over the pair's mean.
            auto toCentre = [&](const int* dx, const int* dy, int n) {
                double diff = 0, sum = c;
                for (int i = 0; i < n; ++i) {
                    const double v = s(dx[i], dy[i]);
                    diff += std::fabs(v - c);
                    sum += v;
                }
                return (diff / n) / (sum / (n + 1) + 0.1);
            };
            auto pairs = [&](const int* dx, const int* dy) {
                const double a = s(dx[0], dy[0]), b = s(dx[1], dy[1]), e = s(dx[2], dy[2]), f = s(dx[3], dy[3]);
                return ((std::fabs(a - b) + std::fabs(e - f)) / 2) / ((a + b + e + f) / 4 + 0.1);
            };
            auto pair = [&](int dx, int dy) {
                const double a = s(-dx, -dy), b = s(dx, dy);
                return std::fabs(a - b) / ((a + b) / 2 + 0.1);
            };
            static constexpr int kOppEdgeDx[4] = {0, 0, -1, 1}, kOppEdgeDy[4] = {-1, 1, 0, 0};
            static constexpr int kOppDiagDx[4] = {-1, 1, 1, -1}, kOppDiagDy[4] = {-1, 1, -1, 1};
            const int site = SiteOf(x, y);
            double g[3];
            if (site == 0 || site == 3) {
                const int own = kSiteColour[site], other = 2 - own;
                g[own] = toCentre(kFarDx, kFarDy, 8);
                g[1] = pairs(kOppEdgeDx, kOppEdgeDy);
                g[other] = pairs(kOppDiagDx, kOppDiagDy);
            } else {
                g[1] = toCentre(kDiagDx, kDiagDy, 4);
                // Site 1 lies on a red row: red left and right, blue above and below.
                g[0] = site == 1 ? pair(1, 0) : pair(0, 1);
                g[2] = site == 1 ? pair(0, 1) : pair(1, 0);
            }
            const bool greenSite = site == 1 || site == 2;
            out[3 * x + 0] = toByte(g[0], scale);
            out[3 * x + 1] = toByte(g[1], greenSite ? greenScale : scale);
            out[3 * x + 2] = toByte(g[2], scale);
        }
    }
    return grad;
}

std::unique_ptr<CGenImage> CHighlightRecoverer::CombineByteImages(const CGenImage& a, const CGenImage& b,
                                                                  double (*fn)(double, double), int colA, int colB,
                                                                  int width, int rowA, int rowB, int height)
{
    if (fn == nullptr || width < 0 || height < 0 || a.fElemsize != 1 || b.fElemsize != 1 || a.fChannels != b.fChannels ||
        colA < 0 || colB < 0 || rowA < 0 || rowB < 0 || colA + width > a.fWidth || colB + width > b.fWidth ||
        rowA + height > a.fHeight || rowB + height > b.fHeight) {
        DebugLog("Error! CHighlightRecoverer::CombineByteImages() windows %dx%d at %d,%d and %d,%d do not fit", width,
                 height, colA, rowA, colB, rowB);
        return nullptr;
    }
    auto out = std::make_unique<CGenImage>(width, height, a.fChannels, a.fType, CGenImage::kZeroed, nullptr);
    const int n = width * a.fChannels;
    for (int y = 0; y < height; ++y) {
        const uint8_t* pa = a.GetRow(rowA + y) + colA * a.fChannels;
        const uint8_t* pb = b.GetRow(rowB + y) + colB * b.fChannels;
        uint8_t* po = out->GetRow(y);
        // The positive difference of the erode recovery is a saturating subtraction of bytes.
        // Only the bytes that are not 0 are written into the zero-filled result, so that its
        // memory away from burned-out areas is never touched.
        if (fn == &PositiveDifference) {
            for (int i = 0; i < n; ++i)
                if (pa[i] > pb[i])
                    po[i] = uint8_t(pa[i] - pb[i]);
            continue;
        }
        for (int i = 0; i < n; ++i)
            po[i] = uint8_t(std::clamp(fn(pa[i], pb[i]), 0.0, 255.0));
    }
    return out;
}

std::unique_ptr<CGenImage> CHighlightRecoverer::DilateMap3x3(const CGenImage& map, unsigned* count)
{
    auto out = std::make_unique<CGenImage>(map.fWidth, map.fHeight, 1, 0, CGenImage::kZeroed, nullptr);
    unsigned writes = 0;
    for (int y = 1; y < map.fHeight - 1; ++y) {
        for (int x = 1; x < map.fWidth - 1; ++x) {
            const uint8_t v = At8(map, x, y);
            if (v == 0)
                continue;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    uint8_t& o = At8(*out, x + dx, y + dy);
                    if ((dx == 0 && dy == 0) || o == 0) {
                        o = v;
                        ++writes;
                    }
                }
            }
        }
    }
    if (count != nullptr)
        *count = writes;
    return out;
}

std::unique_ptr<CGenImage> CHighlightRecoverer::ErodeMap3x3(const CGenImage& map, unsigned* count)
{
    // Zero-filled, with only the samples that stay set written.
    auto out = std::make_unique<CGenImage>(map.fWidth, map.fHeight, 1, 0, CGenImage::kZeroed, nullptr);
    const int w = map.fWidth, h = map.fHeight;
    unsigned set = 0;
    // Per interior row, whether each column has a zero interior sample within one column
    // (the horizontal half of the 3 x 3); a sample is cleared when the rows above, at and
    // below it have one there.
    std::vector<uint8_t> near[3];
    for (auto& row : near)
        row.assign(size_t(std::max(w, 0)), 0);
    auto zeroNear = [&](int y, std::vector<uint8_t>& row) {
        std::fill(row.begin(), row.end(), uint8_t(0));
        if (y < 1 || y > h - 2)
            return;
        const uint8_t* in = map.GetRow(y);
        for (int x = 1; x < w - 1; ++x) {
            if (in[x] == 0) {
                row[size_t(x - 1)] = row[size_t(x)] = row[size_t(x + 1)] = 1;
            } else {
                ++set;
            }
        }
    };
    if (w >= 3 && h >= 3) {
        // near[k] holds row y - 1 + k.
        zeroNear(-1, near[0]);
        zeroNear(0, near[1]);
        for (int y = 0; y < h; ++y) {
            zeroNear(y + 1, near[2]);
            uint8_t* o = out->GetRow(y);
            const uint8_t* in = map.GetRow(y);
            const uint8_t *a = near[0].data(), *b = near[1].data(), *c = near[2].data();
            for (int x = 0; x < w; ++x)
                if (in[x] != 0 && (a[x] | b[x] | c[x]) == 0)
                    o[x] = in[x];
            std::swap(near[0], near[1]);
            std::swap(near[1], near[2]);
        }
    } else {
        // No interior: nothing clears.
        for (int y = 0; y < h; ++y)
            std::copy_n(map.GetRow(y), w, out->GetRow(y));
    }
    if (count != nullptr)
        *count = set;
    return out;
}

std::unique_ptr<CGenImage> CHighlightRecoverer::CloseMap(const sMorphologyParams&, const CGenImage& map,
                                                         unsigned* count)
{
    unsigned writes = 0;
    auto dilated = DilateMap3x3(map, &writes);
    return ErodeMap3x3(*dilated, count);
}

double CHighlightRecoverer::EvaluateErodeCandidate(const sErodeView& view, int u, int v, bool& accept) const
{
    accept = false;
    uint16_t reasons = 0;
    double score = -1;
    const int x = u - view.ox, y = v - view.oy;
    auto finish = [&](uint16_t why) {
        reasons |= why;
        if (fHardRejImage.value != nullptr && Inside(*fHardRejImage.value, u, v, 0))
            reinterpret_cast<uint16_t*>(fHardRejImage.value->GetRow(v))[u] = reasons;
        accept = reasons == 0 || fAllowAllP2;
        return score;
    };
    if (!ViewFits(view) || !Inside(*view.dst, x, y, 2) || !Inside(*view.workMap, u, v, 2))
        return finish(1u << 0);

    const CGenImage& work = *view.workMap;
    const CGenImage& dst = *view.dst;
    const int k = kSiteColour[SiteOf(x, y)];
    // Burned neighbours in the work map: 254 and 255 count, a sample rejected twice or more
    // no longer does.
    int e = 0, d = 0;
    for (int i = 0; i < 4; ++i) {
        e += At8(work, u + kEdgeDx[i], v + kEdgeDy[i]) / 254;
        d += At8(work, u + kDiagDx[i], v + kDiagDy[i]) / 254;
    }
    if (e > fAllBoLim[1]) {
        double meanDiff = Pixel3(*view.diff, x, y)[k];
        for (int i = 0; i < 4; ++i)
            meanDiff += Pixel3(*view.diff, x + kEdgeDx[i], y + kEdgeDy[i])[k];
        meanDiff /= 5;
        if (d > fAllBoLim[0] || meanDiff > fMaxMeanDifGradBo || Pixel3(*view.diff, x, y)[k] > fMaxCenterDifGradBo)
            reasons |= 1u << 1;
    } else if (fAllow2Bo) {
        int burned = 0, set = 0;
        for (int i = 0; i < 8; ++i) {
            burned += At8(*view.boMap, u + kFarDx[i], v + kFarDy[i]) != 0;
            set += At8(work, u + kFarDx[i], v + kFarDy[i]) != 0;
        }
        if (burned > fAllBoLim[2] && set > fAllBoLim[3])
            reasons |= 1u << 2;
    } else if (e > fAllBoLim[0] && d > fAllBoLim[1]) {
        reasons |= 1u << 2;
    }

    // The valid neighbours (rebuilt or never burned) as the tests see them.
    auto valid = [&](int dx, int dy) { return At8(work, u + dx, v + dy) == 0; };
    auto s = [&](int dx, int dy) { return double(At16(dst, x + dx, y + dy)); };
    // Opposite valid neighbours may differ by at most HrMaxEdgeRatio: (a + 1) / (b + 1).
    for (int axis = 0; axis < 2; ++axis) {
        const int dx = axis == 0 ? 1 : 0, dy = 1 - dx;
        if (valid(-dx, -dy) && valid(dx, dy)) {
            const double ratio = (s(-dx, -dy) + 1) / (s(dx, dy) + 1);
            if (ratio > fMaxEdgeRatio || ratio < fMinEdgeRatio)
                reasons |= 1u << 3;
        }
    }
    // Green of the border: every valid nearest green neighbour (edges of a red or blue site,
    // diagonals of a green site) at least fErodeEdgeThr11, their mean at least
    // fErodeMinMean, and their largest over their smallest within HrMaxGreenRatio.
    const bool greenSite = k == 1;
    const int* gdx = greenSite ? kDiagDx : kEdgeDx;
    const int* gdy = greenSite ? kDiagDy : kEdgeDy;
    double greenSum = 0, greenMin = 65535, greenMax = 0;
    int greens = 0;
    for (int i = 0; i < 4; ++i) {
        if (!valid(gdx[i], gdy[i]))
            continue;
        const double g = s(gdx[i], gdy[i]);
        greenSum += g, ++greens;
        greenMin = std::min(greenMin, g), greenMax = std::max(greenMax, g);
        if (g < fErodeEdgeThr11[1])
            reasons |= 1u << 4;
    }
    if (greens > 0) {
        if (greenSum / greens < fErodeMinMean[1])
            reasons |= 1u << 4;
        if ((greenMax + 1) / (greenMin + 1) > fMaxGreenRatio)
            reasons |= 1u << 5;
        // Relative spread of the green border: (max - min) / max.
        if ((greenMax - greenMin) / (greenMax + 1) > fErodeRelMaxMinDiffThrGr)
            reasons |= 1u << 6;
    }
    // Valid same-colour samples two apart at least fErodeEdgeThr22 of the own colour, their
    // relative spread within HrErodeRelMaxMinDiffThr and their standard deviation within
    // fErodeSumSD.
    double farMin = 65535, farMax = 0, farSum = 0, farSq = 0;
    int fars = 0;
    for (int i = 0; i < 8; ++i) {
        if (!Inside(dst, x + kFarDx[i], y + kFarDy[i], 0) || !valid(kFarDx[i], kFarDy[i]))
            continue;
        const double f = s(kFarDx[i], kFarDy[i]);
        farMin = std::min(farMin, f), farMax = std::max(farMax, f);
        farSum += f, farSq += f * f, ++fars;
        if (f < fErodeEdgeThr22[k])
            reasons |= 1u << 7;
    }
    if (fars > 0) {
        if ((farMax - farMin) / (farMax + 1) > fErodeRelMaxMinDiffThr)
            reasons |= 1u << 6;
        const double mean = farSum / fars;
        if (std::sqrt(std::max(0.0, farSq / fars - mean * mean)) > fErodeSumSD)
            reasons |= 1u << 8;
    }
    // Colour fringe: the red/blue ratios of the valid neighbours vary by more than
    // HrMaxRBvarCoeff (standard deviation over mean) while their mean stays near neutral,
    // within [HrFringeRBThrLo, 1 / HrFringeRBThrLo].
    // The neighbours' colours cost the most: only looked at while nothing else rejected, or
    // for the reason mask.
    double rbSum = 0, rbSq = 0;
    int rbs = 0;
    const bool fringeNeeded = reasons == 0 || fHardRejImage.value != nullptr;
    for (int i = 0; i < 8 && fringeNeeded; ++i) {
        const int dx = i < 4 ? kEdgeDx[i] : kDiagDx[i - 4], dy = i < 4 ? kEdgeDy[i] : kDiagDy[i - 4];
        if (!valid(dx, dy))
            continue;
        double rgb[3];
        LocalColour(dst, x + dx, y + dy, rgb);
        if (rgb[2] <= 0)
            continue;
        const double q = rgb[0] / rgb[2];
        rbSum += q, rbSq += q * q, ++rbs;
    }
    if (rbs >= 2) {
        const double mean = rbSum / rbs;
        const double sd = std::sqrt(std::max(0.0, rbSq / rbs - mean * mean));
        if (mean > 0 && sd / mean > fMaxRBvarCoeff && mean >= fFringeRBThrLo && mean <= fFringeRBThrHi)
            reasons |= 1u << 14;
    }
    // Diagonal pairs: a valid pair may differ by at most HrMaxDiagDiff; when both pairs differ
    // by more than HrMinDiagDiff their differences must stay within the ratio limits.
    double diag[2];
    int diags = 0;
    for (int i = 0; i < 2; ++i) {
        const int dx = i == 0 ? 1 : -1;
        if (valid(-dx, -1) && valid(dx, 1))
            diag[diags++] = std::fabs(s(-dx, -1) - s(dx, 1));
    }
    for (int i = 0; i < diags; ++i) {
        if (diag[i] > fMaxDiagDiff)
            reasons |= 1u << 9;
    }
    if (diags == 2 && diag[0] > fMinDiagDiff && diag[1] > fMinDiagDiff) {
        const double ratio = (diag[0] + 1) / (diag[1] + 1);
        if (ratio > fMaxDiagRatio || ratio < fMinDiagRatio)
            reasons |= 1u << 9;
    }
    // Neighbouring valid samples of different colours (edge neighbours against the centre's
    // diagonal ones) may differ by at most HrMaxColorDiff.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            if (valid(kEdgeDx[i], kEdgeDy[i]) && valid(kDiagDx[j], kDiagDy[j]) &&
                std::fabs(s(kEdgeDx[i], kEdgeDy[i]) - s(kDiagDx[j], kDiagDy[j])) > fMaxColorDiff)
                reasons |= 1u << 10;
        }
    }
    // Gradients without burn-out: at the centre at most HrMaxGrad, over the centre and its
    // edge neighbours at most HrMaxMeanGrad on average. A steep centre (at least
    // HrGradBoCenterMin) whose burn-out accounts for little of it (difference below
    // HrMinDifGrad) is structure of the scene, not a clipped plateau.
    const double centreGrad = Pixel3(*view.gradNoBo, x, y)[k];
    double meanGrad = centreGrad;
    for (int i = 0; i < 4; ++i)
        meanGrad += Pixel3(*view.gradNoBo, x + kEdgeDx[i], y + kEdgeDy[i])[k];
    meanGrad /= 5;
    if (centreGrad > fMaxGrad)
        reasons |= 1u << 11;
    if (meanGrad > fMaxMeanGrad)
        reasons |= 1u << 12;
    if (centreGrad >= fGradBoCenterMin && Pixel3(*view.diff, x, y)[k] < fMinDifGrad)
        reasons |= 1u << 13;

    // Score: the share of the variation that runs along the row. a / b compares the first ring
    // (edge neighbours), h / g the second (samples two apart), weighted by
    // HrDiff2WeightFactor; 0.5 is no preferred direction, 1 all along the row, 0 all along
    // the column.
    auto relative = [&](int dx, int dy) {
        const double p = s(-dx, -dy), q = s(dx, dy);
        return std::fabs(p - q) / (p + q + 0.1);
    };
    constexpr double kFlat = 1e-3;
    const double rowNear = relative(1, 0), columnNear = relative(0, 1);
    const double rowFar = relative(2, 0), columnFar = relative(0, 2);
    const double a = rowNear + (rowNear + columnNear) / 2 + kFlat, b = rowNear + columnNear + 2 * kFlat;
    const double h = rowFar + (rowFar + columnFar) / 2 + kFlat, g = rowFar + columnFar + 2 * kFlat;
    const double w = fDiff2WeightFactor;
    score = std::min(1.0, (h * w + a) / (g * w + b) - 0.5);
    return finish(0);
}

namespace {

/// The border samples around (u, v) whose colour may stand for the burned-out position.
int CollectBorder(const CHighlightRecoverer& hr, const sErodeView& view, int u, int v, double score, bool withDiff,
                  sBorderSample* out)
{
    const CGenImage& dst = *view.dst;
    const CGenImage& work = *view.workMap;
    const int x = u - view.ox, y = v - view.oy;
    int n = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            if (dx == 0 && dy == 0)
                continue;
            const int sx = x + dx, sy = y + dy, mu = u + dx, mv = v + dy;
            // A sample needs its own 3 x 3 window for its colour.
            if (!Inside(dst, sx, sy, 1) || !Inside(work, mu, mv, 0) || At8(work, mu, mv) != 0)
                continue;
            // A direction that the score settles keeps only the samples across it.
            if (score > hr.fColorRatioDirLimitHi && std::abs(dx) > std::abs(dy))
                continue;
            if (score < hr.fColorRatioDirLimit && std::abs(dy) > std::abs(dx))
                continue;
            // Textured border gives no colour: gradient limits of green, of red and blue,
            // of their mean and of green against the larger of them.
            const uint8_t* grad = Pixel3(*view.gradNoBo, sx, sy);
            const double rb = std::max(grad[0], grad[2]);
            const double gradRatio = (grad[1] + 1.0) / (rb + 1.0);
            if (grad[1] > hr.fMaxErodeColorGrad || grad[0] > hr.fMaxErodeColorGradRB ||
                grad[2] > hr.fMaxErodeColorGradRB || (grad[0] + grad[2]) / 2.0 > hr.fMaxMeanRBGrad ||
                gradRatio > hr.fMaxGradRatio || gradRatio < hr.fMinGradRatio)
                continue;
            if (withDiff && Pixel3(*view.diff, sx, sy)[1] > hr.fMaxDifGrad)
                continue;
            double rgb[3];
            LocalColour(dst, sx, sy, rgb);
            if (rgb[1] < hr.fErodeEdgeThr11[1] || rgb[0] <= 0 || rgb[2] <= 0)
                continue;
            const double gr = rgb[1] / rgb[0], gb = rgb[1] / rgb[2];
            if (gr > hr.fMaxGreenRatio || gr < hr.fMinGreenRatio || gb > hr.fMaxGreenRatio || gb < hr.fMinGreenRatio)
                continue;
            out[n++] = {gr, gb, rgb[0] / rgb[2], rgb[0] + rgb[1] + rgb[2], dx, dy};
        }
    }
    // Samples much darker than the brightest are further from the highlight: keep those of
    // at least HrErodeMinLumRatio of it.
    double brightest = 0;
    for (int i = 0; i < n; ++i)
        brightest = std::max(brightest, out[i].luminance);
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (out[i].luminance >= hr.fErodeMinLumRatio * brightest)
            out[kept++] = out[i];
    }
    return kept;
}

}  // namespace

bool CHighlightRecoverer::MeasureBorderRatios(const sErodeView& view, int u, int v, double score, double r[3]) const
{
    r[0] = r[1] = r[2] = -1;
    if (!ViewFits(view))
        return false;
    sBorderSample samples[24];
    const int n = CollectBorder(*this, view, u, v, score, false, samples);
    if (n < 2)
        return false;
    // With two samples only, both must lie on one side of the position: two from opposite
    // sides straddle it and may belong to different surfaces.
    if (n == 2 && samples[0].dx * samples[1].dx + samples[0].dy * samples[1].dy <= 0)
        return false;
    // The two green ratios: spread and variation within their limits.
    double mean[2];
    for (int c = 0; c < 2; ++c) {
        double sum = 0, sq = 0, lo = 1e300, hi = 0;
        for (int i = 0; i < n; ++i) {
            const double q = c == 0 ? samples[i].greenRed : samples[i].greenBlue;
            sum += q, sq += q * q, lo = std::min(lo, q), hi = std::max(hi, q);
        }
        mean[c] = sum / n;
        const double sd = std::sqrt(std::max(0.0, sq / n - mean[c] * mean[c]));
        if ((hi - lo) / mean[c] > fMaxMeanDiffRatio || sd / mean[c] > fMaxColorVcRatio)
            return false;
    }
    // With few samples their luminance may exceed their mean by at most HrErodeMaxLumRatio of
    // the relaxation level of the position's rejections.
    if (n <= fColorRatioMinSumOk) {
        const int m = At8(*view.workMap, u, v);
        const int level = m >= fErodeAcceptThr[0] ? 0 : m >= fErodeAcceptThr[1] ? 1 : m > fErodeAcceptThr[2] ? 2 : 3;
        double lum = 0;
        for (int i = 0; i < n; ++i)
            lum += samples[i].luminance;
        lum /= n;
        for (int i = 0; i < n; ++i) {
            if (samples[i].luminance > fErodeMaxLumRatio[level] * lum)
                return false;
        }
    }
    // The red/blue ratio weighted by direction: samples along the row count (1 - score),
    // along the column score, diagonal ones half, so the direction with less variation
    // leads.
    double weighted = 0, weights = 0;
    for (int i = 0; i < n; ++i) {
        const int ax = std::abs(samples[i].dx), ay = std::abs(samples[i].dy);
        const double wgt = ax > ay ? 1 - score : ay > ax ? score : 0.5;
        weighted += wgt * samples[i].redBlue;
        weights += wgt;
    }
    if (!(weights > 0))
        return false;
    r[0] = mean[0];
    r[1] = mean[1];
    r[2] = score < 0.00001 || score > 0.9999 ? mean[1] / mean[0] : weighted / weights;
    return true;
}

void CHighlightRecoverer::MeasureBorderRatioStats(const sErodeView& view, int u, int v, CStatMinMax<double>& greenRed,
                                                  CStatMinMax<double>& greenBlue) const
{
    if (!ViewFits(view))
        return;
    // The centre's own gradient difference must stay within HrMaxDifGrad2.
    const int x = u - view.ox, y = v - view.oy;
    if (Inside(*view.diff, x, y, 0) && Pixel3(*view.diff, x, y)[1] > fMaxDifGrad2)
        return;
    sBorderSample samples[24];
    const int n = CollectBorder(*this, view, u, v, 0.5, true, samples);
    for (int i = 0; i < n; ++i) {
        greenRed.CollectStat(samples[i].greenRed);
        greenBlue.CollectStat(samples[i].greenBlue);
    }
}

uint16_t CHighlightRecoverer::ComputeErodeValue(const uint16_t* p, int stride, int site, const uint8_t* boMap,
                                                int mapStride, double /*amount*/, double score, bool& accept,
                                                const double r[3]) const
{
    // 1. Estimates and their all-burned flags.
    static constexpr int kEdges[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    static constexpr int kDiagonals[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    static constexpr int kRow[2][2] = {{-1, 0}, {1, 0}};
    static constexpr int kColumn[2][2] = {{0, -1}, {0, 1}};
    const int own = kSiteColour[site];
    double e[3];
    bool flags[3];
    auto burned = [&](int dx, int dy) { return boMap != nullptr && boMap[int64_t(dy) * mapStride + dx] != 0; };
    auto estimate = [&](int colour, const int (*at)[2], int count) {
        double sum = 0;
        int used = 0, burnedCount = 0;
        for (int i = 0; i < count; ++i) {
            const bool b = burned(at[i][0], at[i][1]);
            burnedCount += b;
            if (fUseBoNeighbours || !b) {
                sum += p[int64_t(at[i][1]) * stride + at[i][0]];
                ++used;
            }
        }
        if (used == 0) {
            e[colour] = fNormGain[colour] * 65535;
            flags[colour] = true;
            return;
        }
        e[colour] = sum / used;
        flags[colour] = boMap != nullptr && burnedCount == count;
    };
    for (int colour = 0; colour < 3; ++colour) {
        if (colour == own)
            continue;
        const bool four = site == 0 || site == 3;
        const bool rowPair = (site == 1 && colour == 0) || (site == 2 && colour == 2);
        if (four)
            estimate(colour, colour == 1 ? kEdges : kDiagonals, 4);
        else
            estimate(colour, rowPair ? kRow : kColumn, 2);
    }
    e[own] = fUseBoNeighbours ? double(*p) : *p * fNormGain[own];
    flags[own] = boMap == nullptr || boMap[0] != 0;

    // 2. Reconstructions from the border ratios: r[0] green/red, r[1] green/blue, q blue/red.
    const double q = fRedBlueBorderRatios ? 1 / r[2] : r[0] / r[1];
    // first[c], second[c]: colour c from the first and the second other colour (red, green,
    // blue order).
    const double first[3] = {e[1] / r[0], r[0] * e[0], q * e[0]};
    const double second[3] = {e[2] / q, r[1] * e[2], e[1] / r[1]};
    double value[3];
    for (int c = 0; c < 3; ++c) {
        // 3. Combination.
        if (fBorderPrefDir) {
            value[c] = site == 1   ? (1 - score) * first[c] + score * second[c]
                       : site == 2 ? score * first[c] + (1 - score) * second[c]
                                   : (first[c] + second[c]) / 2;
        } else if (fNoNeutDiffBorderColor) {
            value[c] = (first[c] + second[c]) / 2;
        } else if (first[c] > e[c] && second[c] > e[c]) {
            value[c] = std::min(first[c], second[c]);
        } else if (first[c] < e[c] && second[c] < e[c]) {
            value[c] = std::max(first[c], second[c]);
        } else {
            value[c] = (first[c] + second[c]) / 2;
        }
    }
    // 4. Overrides. The red-border choice follows the site (blue sites) when
    // HrBlueFromRedBorderColor is set: a choice for this sample only.
    const bool useRed = fBlueFromRedBorderColor ? site == 3 : fUseRedBorderColor;
    if (useRed) {
        value[0] = first[0];
        value[1] = first[1];
        value[2] = first[2];
    }
    if (fUseBlueBorderColor) {
        value[0] = second[0];
        value[1] = second[1];
        value[2] = second[2];
    }
    if (fUseBlueBorderColor2) {
        double scaled[3];
        for (int c = 0; c < 3; ++c) {
            scaled[c] = e[c] / fNormGain[c];
            if (scaled[c] > 65535.1)
                scaled[c] = 65535;
        }
        value[0] = scaled[1] < scaled[2] ? first[0] : second[0];
        value[1] = scaled[2] < scaled[0] ? second[1] : first[1];
        value[2] = scaled[1] < scaled[0] ? second[2] : first[2];
    }
    // 5. The colour of the largest gain keeps its estimate when all of it is burned.
    if (flags[fMaxGainIndex])
        value[fMaxGainIndex] = e[fMaxGainIndex];
    // 6.
    const double result = value[own];
    if (!(result >= fErodeSanityLow[own])) {
        accept = false;
        return *p;
    }
    return uint16_t(std::min(result, 65535.0));
}

void CHighlightRecoverer::VisitErodeCandidate(const sErodeView& view, CGenImage& newMap, int u, int v, double amount)
{
    uint8_t& m = At8(newMap, u, v);
    if (m == 0)
        return;
    bool accept = true;
    if (At8(*view.boMap, u, v) == 0) {
        accept = false;
    } else {
        const double score = EvaluateErodeCandidate(view, u, v, accept);
        if (accept) {
            double r[3] = {-1, -1, -1};
            if (fAllow2Bo) {
                accept = MeasureBorderRatios(view, u, v, score, r);
            } else {
                CStatMinMax<double> stats[2] = {CStatMinMax<double>("greenRed"), CStatMinMax<double>("greenBlue")};
                MeasureBorderRatioStats(view, u, v, stats[0], stats[1]);
                for (int c = 0; c < 2; ++c) {
                    sStatValues values;
                    if (!stats[c].ComputeStat(values, false) || !(values.mean > 0) ||
                        (values.maximum - values.minimum) / values.mean > fMaxMeanDiffRatio)
                        accept = false;
                    r[c] = values.mean;
                }
                r[2] = r[1] > 0 && r[0] > 0 ? r[1] / r[0] : -1;
            }
            const int x = u - view.ox, y = v - view.oy;
            // Rewritten only strictly inside the destination, where the sample's window and
            // its map window lie inside both images.
            if (accept && Inside(*view.dst, x, y, 1) && Inside(*view.boMap, u, v, 1) &&
                At8(*view.boMap, u, v) != 0) {
                if (fBorderColorImage.value != nullptr && Inside(*fBorderColorImage.value, u, v, 0))
                    At8(*fBorderColorImage.value, u, v) = uint8_t(std::clamp(128 * score + 127, 0.0, 255.0));
                if (fColorRatioImage.value != nullptr && Inside(*fColorRatioImage.value, x, y, 0)) {
                    float* ratios = reinterpret_cast<float*>(fColorRatioImage.value->GetRow(y)) + 3 * x;
                    for (int c = 0; c < 3; ++c)
                        ratios[c] = float(r[c]);
                }
                uint16_t* p = reinterpret_cast<uint16_t*>(view.dst->GetRow(y)) + x;
                const int stride = view.dst->fLineBytes / 2;
                const uint16_t value = ComputeErodeValue(p, stride, SiteOf(x, y), view.boMap->GetRow(v) + u,
                                                         view.boMap->fLineBytes, amount, score, accept, r);
                *p = value;
            }
        }
    }
    if (accept) {
        m = 0;
        return;
    }
    if (At8(*view.boMap, u, v) == 0)
        m = 0;
    else if (m >= fErodeAcceptThr[3])
        m = uint8_t(m - 1);
    else if (fAllowKillCloseMap)
        m = 0;
}

void CHighlightRecoverer::ErodeIteration(CGenImage& map, const CGenImage& boMap, CGenImage& dst,
                                         const CGenImage& gradNoBo, const CGenImage& diff, double amount, int ox,
                                         int oy, bool fourConnected, sFrontier& frontier)
{
    const int w = map.fWidth, h = map.fHeight;
    if (w < 3 || h < 3) {
        frontier = sFrontier();
        return;
    }
    auto hasSetNeighbour = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy) {
            const uint8_t* row = map.GetRow(y + dy) + x - 1;
            if (row[0] != 0 || row[1] != 0 || row[2] != 0)
                return true;
        }
        return false;
    };
    if (!frontier.valid) {
        frontier.positions.clear();
        frontier.count = 0;
        // Rows without a set sample are skipped whole: their zeros and their neighbours'.
        std::vector<uint8_t> rowSet(static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = map.GetRow(y);
            rowSet[size_t(y)] = std::any_of(row, row + w, [](uint8_t m) { return m != 0; });
        }
        for (int y = 1; y < h - 1; ++y) {
            if (!rowSet[size_t(y - 1)] && !rowSet[size_t(y)] && !rowSet[size_t(y + 1)])
                continue;
            for (int x = 1; x < w - 1; ++x) {
                if (At8(map, x, y) != 0)
                    ++frontier.count;
                else if (hasSetNeighbour(x, y))
                    frontier.positions.push_back(int64_t(y) * w + x);
            }
        }
        frontier.valid = true;
    }
    const sErodeView view{&boMap, &map, &dst, &gradNoBo, &diff, ox, oy};
    static constexpr int kDx8[8] = {-1, 0, 1, -1, 1, -1, 0, 1}, kDy8[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    static constexpr int kDx4[4] = {0, -1, 1, 0}, kDy4[4] = {-1, 0, 0, 1};
    const int* ndx = fourConnected ? kDx4 : kDx8;
    const int* ndy = fourConnected ? kDy4 : kDy8;
    const int neighbours = fourConnected ? 4 : 8;
    frontier.cleared.clear();
    unsigned clearedInterior = 0;
    for (const int64_t at : frontier.positions) {
        const int x = int(at % w), y = int(at / w);
        for (int i = 0; i < neighbours; ++i) {
            const int u = x + ndx[i], v = y + ndy[i];
            uint8_t& m = At8(map, u, v);
            if (m == 0)
                continue;
            VisitErodeCandidate(view, map, u, v, amount);
            if (m == 0) {
                frontier.cleared.push_back(int64_t(v) * w + u);
                clearedInterior += Inside(map, u, v, 1);
            }
        }
    }
    // The next frontier lies among this one and the positions cleared now: a zero position
    // with only zero neighbours keeps them.
    std::sort(frontier.cleared.begin(), frontier.cleared.end());
    std::vector<int64_t> next;
    next.reserve(frontier.positions.size() + frontier.cleared.size());
    std::merge(frontier.positions.begin(), frontier.positions.end(), frontier.cleared.begin(), frontier.cleared.end(),
               std::back_inserter(next));
    size_t kept = 0;
    for (const int64_t at : next) {
        const int x = int(at % w), y = int(at / w);
        if (x >= 1 && y >= 1 && x < w - 1 && y < h - 1 && hasSetNeighbour(x, y))
            next[kept++] = at;
    }
    next.resize(kept);
    frontier.positions.swap(next);
    frontier.clearedInterior = clearedInterior;
    frontier.count -= clearedInterior;
}

std::unique_ptr<CGenImage> CHighlightRecoverer::ErodeRecover(const CGenImage& workMap, const CGenImage& boMap,
                                                             CGenImage& dst, const CGenImage& gradNoBo,
                                                             const CGenImage& diff, double amount, int columnOffset,
                                                             int rowOffset, unsigned* count)
{
    const clock_t start = std::clock();
    auto newMap = std::make_unique<CGenImage>(workMap, CGenImage::kCopy);
    if (count != nullptr)
        *count = 0;
    const sErodeView view{&boMap, newMap.get(), &dst, &gradNoBo, &diff, -columnOffset, -rowOffset};
    if (!ViewFits(view)) {
        DebugLog("Error! CHighlightRecoverer::ErodeRecover() the maps (%dx%d, %dx%d) and images (%dx%d, %dx%d, %dx%d) "
                 "do not fit one another: no recovery",
                 workMap.fWidth, workMap.fHeight, boMap.fWidth, boMap.fHeight, dst.fWidth, dst.fHeight,
                 gradNoBo.fWidth, gradNoBo.fHeight, diff.fWidth, diff.fHeight);
        return newMap;
    }
    sFrontier frontier;
    ErodeIteration(*newMap, boMap, dst, gradNoBo, diff, amount, -columnOffset, -rowOffset, fUse4Connectivity,
                   frontier);
    // The count of the map given: those still burned now and those cleared in the interior.
    if (count != nullptr)
        *count = frontier.count + frontier.clearedInterior;
    if (fLogHr > 8)
        DebugLog("ErodeRecover for %dx%d pixels took %fs", workMap.fWidth, workMap.fHeight, Seconds(start));
    return newMap;
}

sErodeRunInfo CHighlightRecoverer::RunErode(uint16_t* dst, int dstW, int dstH, int dstStride, const uint8_t* map,
                                           int mapW, int mapH, int mapStride, int ox, int oy)
{
    sErodeRunInfo info;
    if (dst == nullptr || map == nullptr || mapW < 3 || mapH < 3 || mapStride < mapW || dstW < 1 || dstH < 1 ||
        dstStride < dstW || ox < 0 || oy < 0 || int64_t(ox) + dstW > mapW || int64_t(oy) + dstH > mapH) {
        DebugLog("Error! CHighlightRecoverer::RunErode() map %dx%d (stride %d) at %d,%d does not cover the destination "
                 "%dx%d (stride %d): no erode recovery",
                 mapW, mapH, mapStride, ox, oy, dstW, dstH, dstStride);
        fLastErode.value = info;
        return info;
    }
    const clock_t start = std::clock();
    CMosaicImage dstImage(dstW, dstH, 1, 1, CGenImage::kWrap, dst, dstStride * 2, 0);
    const CGenImage boMap(mapW, mapH, 1, 0, CGenImage::kWrap, const_cast<uint8_t*>(map), mapStride);
    // 1.
    if (fDumpHr != 0) {
        dstImage.DumpRaw("HrBeforeErode");
        fHardRejImage.value = std::make_unique<CGenImage>(mapW, mapH, 1, 1, CGenImage::kZeroed, nullptr);
    }
    // 2, 3.
    // Away from burned-out samples nothing reads the gradients: unless they are dumped they
    // are made only near them.
    const CGenImage* near = fDumpHr != 0 ? nullptr : &boMap;
    auto grad = GradientImage(dstImage, nullptr, ox, oy, near);
    auto gradNoBo = GradientImage(dstImage, &boMap, ox, oy, near);
    if (fDumpHr != 0) {
        grad->DumpRaw("gradImageRgb");
        gradNoBo->DumpRaw("gradImRgbNoBo");
    }
    auto diff = CombineByteImages(*grad, *gradNoBo, PositiveDifference, 0, 0, grad->fWidth, 0, 0, grad->fHeight);
    if (fDumpHr != 0)
        diff->DumpRaw("diffGradBoImageRgb");
    grad.reset();
    // 4, 5. The ratios of the rebuilt samples are kept for their dump only.
    unsigned c = 0;
    auto work = CloseMap(sMorphologyParams(), boMap, &c);
    if (fDumpHr != 0)
        work->DumpRaw("closeMap");
    if (fDumpHr >= 9)
        fColorRatioImage.value = std::make_unique<CRGBImage>(dstW, dstH, 5, CGenImage::kZeroed, nullptr);
    // 6. The iterations work on one map in place; the frontier carries over.
    sFrontier frontier;
    bool unchanged = false;
    for (int n = 0;; ++n) {
        const unsigned p = c;
        const bool four = fUseVarConnectivity ? n % 4 == 3 : fUse4Connectivity;
        ErodeIteration(*work, boMap, dstImage, *gradNoBo, *diff, fAmount, ox, oy, four, frontier);
        // The iteration's count is that of the map it started from.
        c = frontier.count + frontier.clearedInterior;
        info.iterations = n + 1;
        info.counts.push_back(c);
        info.fourConnected.push_back(four);
        if (fLogHr >= 9)
            DebugLog("ErodeRecover found %d non-white pixels in iter %d", int(c), n);
        if (fDumpHr >= 9) {
            char name[32];
            std::snprintf(name, sizeof(name), "ErodecloseMap%d", n);
            work->DumpRaw(name);
            if (fDumpHr >= 10) {
                std::snprintf(name, sizeof(name), "HrIter%d", n);
                dstImage.DumpRaw(name);
            }
        }
        if (c == p || c == 0) {
            // An empty map stops on its first count of 0: nothing was burned, not everything.
            unchanged = c == p && c != 0;
            break;
        }
        if (n + 1 >= fErodeMaxIter)
            break;
    }
    info.allBurnedOut = unchanged;
    // 7 to 10.
    if (fTimeHr > 0)
        DebugLog("CHighlightRecoverer::ErodeRecover() ran %d iterations took %fs", info.iterations, Seconds(start));
    if (fColorRatioImage.value != nullptr)
        CGenImage::DumpRawFloatBuffer(dstW, dstH, reinterpret_cast<const float*>(fColorRatioImage.value->GetRow(0)),
                                      "ColorRatioImage", 3, -1, 32768, false);
    fColorRatioImage.value.reset();
    if (unchanged && fLogHr > 0)
        DebugLog("CHighlightRecoverer::ErodeRecover() - all Burned out !");
    if (fHardRejImage.value != nullptr) {
        fHardRejImage.value->DumpRaw("HardRejImg");
        fHardRejImage.value.reset();
    }
    fLastErode.value = info;
    return info;
}
