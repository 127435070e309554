#include "processing/demosaic_dcb/GreengreenFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_dcb/GreengreenRows.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/demosaic_interp/PlaneBlocks.h"
#include "processing/hotpixels/MedianFilters.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using greengreen::Clamp16;

bool LanesAllowed() { return VectorCodeAllowed() && ProcessorHasAvx512(); }

/// The equilibration's texture measure of the green at c against the thresholds 0.9 (bit 0
/// set below it) and 1.5 (bit 1 set below it), in integers. With C the sum of the twelve
/// absolute differences (c1 + c2) and S the absolute difference of the two sums of four, the
/// measure is (c1 / 6 + c2 / 6) / (6 |S / 4| + 1), exactly C / (9 S + 6) but for roundings:
/// the quotients by 6, their sum and the last quotient each round once (the differences, sums,
/// quarters and the denominator are exact in doubles), a relative error below 4e-16. Below 0.9
/// is 10 C < 81 S + 54, below 1.5 is 2 C < 27 S + 18; both sides are integers below 2.2e7, so
/// when they differ the exact measure is at least 1 / 2.2e7 relatively away from the threshold
/// and the rounded one lies on the same side (0.9 as a double is 0.9 within 3e-17 relatively).
/// Only when a pair is equal does the rounded measure decide, and it is computed as such.
uint8_t TextureClass(const uint16_t* c, int64_t stride)
{
    const int32_t d0 = c[-stride - 1], d1 = c[-stride + 1], d2 = c[stride - 1], d3 = c[stride + 1];
    const int32_t a0 = c[-2 * stride], a1 = c[2 * stride], a2 = c[-2], a3 = c[2];
    const int32_t C = std::abs(d0 - d1) + std::abs(d0 - d2) + std::abs(d0 - d3) + std::abs(d1 - d2) +
                      std::abs(d1 - d3) + std::abs(d2 - d3) + std::abs(a0 - a1) + std::abs(a0 - a2) +
                      std::abs(a0 - a3) + std::abs(a1 - a2) + std::abs(a1 - a3) + std::abs(a2 - a3);
    const int32_t S = std::abs((d0 + d1 + d2 + d3) - (a0 + a1 + a2 + a3));
    const int32_t low = 10 * C - (81 * S + 54), high = 2 * C - (27 * S + 18);
    if (low == 0 || high == 0) {
        const double t = greengreen::EquilibrationTexture(c, stride);
        return uint8_t((t < 0.9 ? 1 : 0) | (t < 1.5 ? 2 : 0));
    }
    return uint8_t((low < 0 ? 1 : 0) | (high < 0 ? 2 : 0));
}

int32_t KeyInt(const char* key) { return int32_t(std::trunc(GetDebugValue(key))); }

/// The process's "GGBalanceLog.txt" in the dump folder, opened once; writes take the lock.
std::mutex gLogMutex;
std::FILE* gLogFile = nullptr;
bool gLogTried = false;

std::FILE* SharedLog()
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (!gLogTried) {
        gLogTried = true;
        const std::string folder = CGenImage::GetDumpFolder();
        if (!folder.empty())
            gLogFile = std::fopen((folder + "GGBalanceLog.txt").c_str(), "a+");
    }
    return gLogFile;
}

}  // namespace

CGGbalance::CGGbalance() : fDump(IsDebugKeySet("DumpGGData")) { OpenLog(); }

CGGbalance::~CGGbalance() = default;

void CGGbalance::OpenLog() { fLog = fDump ? SharedLog() : nullptr; }

void CGGbalance::LogLine(const char* format, ...)
{
    if (fLog == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gLogMutex);
    va_list args;
    va_start(args, format);
    std::vfprintf(fLog, format, args);
    va_end(args);
    std::fflush(fLog);
}

bool CGGbalance::SetImage(uint16_t* data, int32_t width, int32_t height, int32_t phase)
{
    fImage.reset();
    if (data == nullptr || width < 1 || height < 1)
        return false;
    fImage = std::make_unique<CMosaicImage>(width, height, 1, 1, CGenImage::kWrap, data, width * 2, phase & 3);
    return fImage->fBuffer.pUS != nullptr;
}

void CGGbalance::GlobalGreenBalance()
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr)
        return;
    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    uint16_t* p = fImage->fBuffer.pUS;
    // The mean of G1 / G2 over the cells with a G2 (the G1 of columns 3, 5, ... of the even
    // rows over the G2 before it in the row below), added in the order of the running sum,
    // which fixes its bits.
    const int32_t cells = w > 4 ? (w - 3) / 2 : 0;
    const bool lanes = LanesAllowed();
    double sum = 0;
    int64_t n = 0;
    for (int32_t j = 2; j < h - 2; j += 2) {
        const uint16_t* g1 = p + int64_t(j) * w + 3;
        const uint16_t* g2 = p + int64_t(j + 1) * w + 2;
        sum = lanes ? greengreen::RatioSumRowAvx512(g1, g2, cells, sum, n)
                    : greengreen::RatioSumRow(g1, g2, cells, sum, n);
    }
    const double r = n > 0 ? sum / double(n) : 1.0;
    const int32_t count = int32_t((int64_t(h - 4) * (w - 4)) / 4);
    LogLine("Green balancing: G1/G2=%f nggpix=%d\n", r, count);
    DebugLog("Global Green balancing: G1/G2=%f nggpix=%d", r, count);
    const double f1 = (1 / r + 1) / 2, f2 = (r + 1) / 2;
    // The G1 of columns 3, 5, ... before w - 1 of the even rows and the G2 of columns 2, 4, ...
    // before w - 2 of the odd rows between.
    auto scale = [&](uint16_t* row, int32_t x, int32_t end, double factor) {
        if (lanes)
            x = greengreen::ScaleRowAvx512(row, x, end, w, factor);
        for (; x < end; x += 2)
            row[x] = Clamp16(row[x] * factor);
    };
    for (int32_t j = 2; j < h - 2; j += 2) {
        scale(p + int64_t(j) * w, 3, w - 1, f1);
        scale(p + int64_t(j + 1) * w, 2, w - 2, f2);
    }
}

std::unique_ptr<CGenImage> CGGbalance::MakeG1G2Image()
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr)
        return nullptr;
    const int32_t w = fImage->fWidth / 2, h = fImage->fHeight / 2;
    if (w < 1 || h < 1)
        return nullptr;
    // Unsigned samples: the ratios are never negative, and the median filter takes them.
    auto ratio = std::make_unique<CGenImage>(w, h, 1, 1, CGenImage::kUninitialised, nullptr);
    if (ratio->fBuffer.pUS == nullptr)
        return nullptr;
    FillG1G2(*ratio);
    return ratio;
}

void CGGbalance::FillG1G2(CGenImage& ratio) const
{
    const bool lanes = LanesAllowed();
    for (int32_t y = 0; y < ratio.fHeight; ++y)
        FillG1G2Row(y, reinterpret_cast<uint16_t*>(ratio.GetRow(y)), ratio.fWidth, lanes);
    if (fDump)
        ratio.DumpRaw("G1G2");
}

void CGGbalance::FillG1G2Row(int32_t y, uint16_t* out, int32_t w, bool lanes, int32_t rowsAhead) const
{
    const uint16_t* p = fImage->fBuffer.pUS;
    const int64_t W = fImage->fWidth;
    const int32_t row1 = fImage->IsRedRow(0) ? 0 : 1, col1 = fImage->IsRedColumn(0) ? 1 : 0;
    const uint16_t* green1 = p + (2 * y + row1) * W + col1;
    const uint16_t* green2 = p + (2 * y + 1 - row1) * W + 1 - col1;
    // A G2 of 0 divides by 1: the quotient is G1 itself, with no branch in the loop.
    int32_t x = 0;
    if (lanes)
        x = greengreen::RatioRowAvx512(green1, green2, w, int32_t(W - 1), out,
                                       2 * y + 2 * rowsAhead + 2 <= fImage->fHeight ? 2 * rowsAhead * W : 0);
    for (; x < w; ++x) {
        const int32_t g2 = green2[2 * x];
        const double v = double(green1[2 * x]) / double(g2 + (g2 == 0 ? 1 : 0)) * 16383 + 0.5;
        out[x] = uint16_t(std::min(v, 32767.0));
    }
}

bool CGGbalance::ComputeGGrid()
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr)
        return false;
    const int32_t w = fImage->fWidth / 2, h = fImage->fHeight / 2;
    if (w < 1 || h < 1)
        return false;
    if (!fDump && w >= 5 && h >= 5 && fGrid == nullptr)
        return ComputeGGridByRows();
    // The ratio image and its median in blocks the thread keeps for its next call (fresh
    // pages would each cost a fault); every sample of both is written.
    const size_t n = size_t(w) * size_t(h);
    planeblocks::tPlane<uint16_t> ratioBlock = planeblocks::NewPlane<uint16_t>(n, false);
    planeblocks::tPlane<uint16_t> medianBlock = planeblocks::NewPlane<uint16_t>(n, false);
    if (ratioBlock == nullptr || medianBlock == nullptr)
        return false;
    CGenImage ratio(w, h, 1, 1, CGenImage::kWrap, ratioBlock.get(), w * 2);
    CGenImage median(w, h, 1, 1, CGenImage::kWrap, medianBlock.get(), w * 2);
    FillG1G2(ratio);
    if (!WindowMedianInto(ratio, median, 5, 5))
        return false;
    if (fDump)
        median.DumpRaw("Median");
    return FillGrid(median);
}

namespace {

/// The grid of 256-pixel cells from the median of the ratio image, row by row of the median:
/// each cell the mean of its values over 16383, held to 1/1.2 .. 1.2.
class CGridSums {
public:
    /// false without memory or for an image the grid cannot be made for.
    bool Start(const CMosaicImage& image, int32_t medianWidth);
    /// Row r of the median (medianWidth samples); rows come in order, from 0.
    void AddRow(const uint16_t* row, int32_t r);
    /// The grid with its cells' means and statistics.
    std::unique_ptr<CBayerGridMap> Finish();

private:
    std::unique_ptr<CBayerGridMap> fGrid;
    std::vector<int64_t> fCounts;
    std::vector<float> fSums;
    int32_t fWidth = 0, fStepped = 0;
    bool fLanes = false;
};

bool CGridSums::Start(const CMosaicImage& image, int32_t medianWidth)
{
    fGrid = std::make_unique<CBayerGridMap>();
    const uint8_t green1[4] = {0, 1, 0, 0};
    if (fGrid->Init(image.fWidth, image.fHeight, 256, 256, 0, 0, green1, 5) != kVarOK)
        return false;
    const int32_t nx = fGrid->fNbOfGridPoints_X, ny = fGrid->fNbOfGridPoints_Y;
    try {
        fCounts.assign(size_t(nx) * size_t(ny), 0);
        fSums.assign(size_t(nx), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Column c of the ratio image falls in the cell min(c / 128, nx - 1), row r in the row
    // min(r / 128, ny - 1). Each cell sums its values in float in the order of the image
    // (rows down, columns across); the sums of the cells are independent, so the full cells
    // before the last one (in lanes, the last one too) take their first 128 columns in step,
    // cell after cell for each column offset, and the rest (the last cell takes any columns
    // beyond the grid) one after another.
    fWidth = medianWidth;
    fLanes = LanesAllowed();
    // The lanes also take the last cell's first 128 columns where it has them.
    fStepped = std::clamp(std::min(fWidth / 128, fLanes ? nx : nx - 1), 0, nx);
    return true;
}

void CGridSums::AddRow(const uint16_t* row, int32_t r)
{
    const int32_t nx = fGrid->fNbOfGridPoints_X, ny = fGrid->fNbOfGridPoints_Y;
    std::vector<float>& sums = fSums;
    const int32_t gy = std::min(r >> 7, ny - 1);
    for (int32_t gx = 0; gx < nx; ++gx)
        sums[size_t(gx)] = fGrid->At(gx, gy, 0);
    if (fLanes)
        greengreen::CellSumsRowAvx512(row, fStepped, sums.data());
    else
        for (int32_t j = 0; j < 128 && fStepped > 0; ++j)
            for (int32_t gx = 0; gx < fStepped; ++gx)
                sums[size_t(gx)] += float(row[gx * 128 + j]);
    for (int32_t c = fStepped * 128; c < fWidth; ++c)
        sums[size_t(std::min(c >> 7, nx - 1))] += float(row[c]);
    for (int32_t gx = 0; gx < nx; ++gx) {
        fGrid->At(gx, gy, 0) = sums[size_t(gx)];
        const int32_t first = gx * 128, end = gx == nx - 1 ? fWidth : std::min(fWidth, first + 128);
        fCounts[size_t(gy) * nx + gx] += std::max(0, end - first);
    }
}

std::unique_ptr<CBayerGridMap> CGridSums::Finish()
{
    const int32_t nx = fGrid->fNbOfGridPoints_X, ny = fGrid->fNbOfGridPoints_Y;
    float mn = 65535, mx = 0;
    double sum = 0, squares = 0;
    for (int32_t gy = 0; gy < ny; ++gy)
        for (int32_t gx = 0; gx < nx; ++gx) {
            float& v = fGrid->At(gx, gy, 0);
            const int64_t n = fCounts[size_t(gy) * nx + gx];
            v = n > 0 ? float(double(v) / (double(n) * 16383.0)) : 1.0f;
            if (v > 1.2f)
                v = 1.2f;
            if (v < 0.8333333333333334f)
                v = 0.8333333f;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            sum += v;
            squares += double(v) * v;
        }
    const double points = double(nx) * ny;
    const double mean = sum / points;
    fGrid->fMinimum[0] = mn;
    fGrid->fMaximum[0] = mx;
    fGrid->fMean[0] = float(mean);
    fGrid->fStdDev[0] = float(std::sqrt(std::max(0.0, squares / points - mean * mean)));
    return std::move(fGrid);
}

}  // namespace

bool CGGbalance::FillGrid(const CGenImage& median)
{
    if (median.fBuffer.pUS == nullptr || fGrid != nullptr || fImage == nullptr)
        return false;
    CGridSums sums;
    if (!sums.Start(*fImage, median.fWidth))
        return false;
    for (int32_t r = 0; r < median.fHeight; ++r)
        sums.AddRow(reinterpret_cast<const uint16_t*>(median.GetRow(r)), r);
    fGrid = sums.Finish();
    return true;
}

bool CGGbalance::ComputeGGridByRows()
{
    // The ratio image, its 5 x 5 median and the cell sums in one sweep down the image, as
    // ComputeGGrid makes them through the whole images: ratio row y + 2 is made just before
    // median row y, which reads ratio rows y - 2 .. y + 2 from a ring of five, and each median
    // row joins the sums as it is made (the median's first and last two rows are the ratio
    // rows). No image is written whole: the rows stay in the cache. Reading the mosaic is what
    // the ratio rows wait for, so each asks for the mosaic rows of the ratio row two after it,
    // which arrive while the median rows between are made.
    const int32_t w = fImage->fWidth / 2, h = fImage->fHeight / 2;
    CGridSums sums;
    if (!sums.Start(*fImage, w))
        return false;
    std::vector<uint16_t> ring, median, ranks;
    try {
        ring.resize(size_t(5) * size_t(w));
        median.resize(size_t(w));
        ranks.resize(size_t(5) * size_t(w));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool lanes = LanesAllowed();
    auto ratioRow = [&](int32_t y) { return ring.data() + size_t(y % 5) * size_t(w); };
    for (int32_t y = 0; y < 2; ++y)
        FillG1G2Row(y, ratioRow(y), w, lanes);
    for (int32_t y = 0; y < h; ++y) {
        if (y + 2 < h)
            FillG1G2Row(y + 2, ratioRow(y + 2), w, lanes, 2);
        if (y < 2 || y >= h - 2) {
            sums.AddRow(ratioRow(y), y);
            continue;
        }
        const uint16_t* rows[5] = {ratioRow(y - 2), ratioRow(y - 1), ratioRow(y), ratioRow(y + 1), ratioRow(y + 2)};
        WindowMedian5Row(rows, w, median.data(), ranks);
        sums.AddRow(median.data(), y);
    }
    fGrid = sums.Finish();
    return true;
}

bool CGGbalance::ApplyGGrid()
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr || fGrid == nullptr || fGrid->IsEmpty())
        return false;
    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    const int32_t nX = fGrid->fNbOfGridPoints_X, nY = fGrid->fNbOfGridPoints_Y;
    const int32_t resX = fGrid->fResX, resY = fGrid->fResY;
    // A grid read from a file must cover the image it is applied to.
    if (int64_t(nX) * resX < w || int64_t(nY) * resY < h || fGrid->fChannelCount < 1) {
        DebugLog("Error! CGGbalance::ApplyGGrid() grid %d x %d of %d x %d pixels does not cover %d x %d", nX, nY, resX,
                 resY, w, h);
        return false;
    }
    auto axis = [](int32_t v, int32_t res, int32_t n, int32_t& i0, int32_t& i1, double& weight) {
        const int32_t t = v - res / 2;
        i0 = std::clamp(t / res, 0, n - 1);
        i1 = std::max((res + t) / res, 0);
        if (i1 >= n)
            i1 = i0;
        i1 = std::clamp(i1, 0, n - 1);
        weight = std::min(1.0, 1.0 - double(t % res) / res);
    };
    // The horizontal half of the interpolation depends on the column and the two grid rows
    // only: made once for every run of rows between the same grid rows, it leaves each green
    // the vertical blend, evaluated as the whole expression would be. The halves are kept by
    // the column's parity (the even columns, then the odd ones) so that the greens of a row
    // find theirs side by side.
    const int32_t half = (w + 1) / 2;
    auto slot = [half](int32_t x) { return size_t(x & 1) * size_t(half) + size_t(x >> 1); };
    std::vector<int32_t> cx0, cx1;
    std::vector<double> wx, top, bottom;
    try {
        cx0.resize(size_t(w));
        cx1.resize(size_t(w));
        wx.resize(size_t(w));
        top.resize(2 * size_t(half));
        bottom.resize(2 * size_t(half));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int32_t x = 0; x < w; ++x)
        axis(x, resX, nX, cx0[size_t(x)], cx1[size_t(x)], wx[size_t(x)]);
    uint16_t* p = fImage->fBuffer.pUS;
    const bool lanes = LanesAllowed();
    int32_t madeY0 = -1, madeY1 = -1;
    for (int32_t y = 0; y < h; ++y) {
        int32_t cy0, cy1;
        double wy;
        axis(y, resY, nY, cy0, cy1, wy);
        if (cy0 != madeY0 || cy1 != madeY1) {
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = size_t(x);
                top[slot(x)] = wx[i] * fGrid->At(cx0[i], cy0, 0) + (1 - wx[i]) * fGrid->At(cx1[i], cy0, 0);
                bottom[slot(x)] = wx[i] * fGrid->At(cx0[i], cy1, 0) + (1 - wx[i]) * fGrid->At(cx1[i], cy1, 0);
            }
            madeY0 = cy0;
            madeY1 = cy1;
        }
        uint16_t* row = p + int64_t(y) * w;
        const bool redRow = fImage->IsRedRow(y);
        // The greens lie where the column's parity differs from the red and blue samples'; the
        // green after a bright colour sample and a saturated one stay.
        const int32_t firstGreen = fImage->IsRedColumn(0) == redRow ? 1 : 0;
        const double* rowTop = top.data() + slot(firstGreen);
        const double* rowBottom = bottom.data() + slot(firstGreen);
        auto apply = [&](int32_t x) {
            if ((x > 0 && row[x - 1] > 55000) || row[x] == 65535)
                return;
            const size_t i = size_t(x >> 1);
            const double g = wy * rowTop[i] + (1 - wy) * rowBottom[i];
            const double factor = redRow ? (g != 0 ? 0.5 / g + 0.5 : 1.0) : 0.5 * g + 0.5;
            row[x] = Clamp16(row[x] * factor);
        };
        int32_t x = firstGreen;
        if (x == 0 && x < w) {
            apply(x);
            x += 2;
        }
        if (lanes)
            x = greengreen::GridRowAvx512(row, x, w, rowTop, rowBottom, wy, redRow);
        for (; x < w; x += 2)
            apply(x);
    }
    return true;
}

bool CGGbalance::AdaptiveGreenBlur(double alphaH, double alphaL)
{
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr)
        return false;
    if (IsDebugKeySet("alphablurH"))
        alphaH = GetDebugValue("alphablurH");
    const double betaH = IsDebugKeySet("betablurH") ? GetDebugValue("betablurH") : -1.2 * alphaH + 1;
    if (IsDebugKeySet("alphablurL"))
        alphaL = GetDebugValue("alphablurL");
    const double betaL = IsDebugKeySet("betablurL") ? GetDebugValue("betablurL") : -0.8333333333333334 * alphaL + 1;
    const bool ignoreGradient = IsDebugKeySet("GGignoreGradient");
    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    if (w < 3 || h < 2)
        return true;
    uint16_t* p = fImage->fBuffer.pUS;
    std::vector<uint16_t> saved[2] = {std::vector<uint16_t>(size_t(w)), std::vector<uint16_t>(size_t(w))};
    const greengreen::sBlendSlopes slopes{alphaH, betaH, alphaL, betaL, ignoreGradient};
    const bool lanes = LanesAllowed();
    double maxZ = 0;
    for (int32_t y = 0; y < h; ++y) {
        std::copy_n(p + int64_t(y) * w, w, saved[y & 1].data());
        if (y == 0)
            std::copy_n(p + int64_t(1) * w, w, saved[1].data());
        uint16_t* row = p + int64_t(y) * w;
        const uint16_t* above = y == 0 ? saved[1].data() : saved[(y - 1) & 1].data();
        const greengreen::sBlendRows rows{row, saved[y & 1].data(), above, p + int64_t(y == 0 ? 1 : y - 1) * w,
                                          p + int64_t(y == h - 1 ? h - 2 : y + 1) * w};
        // The greens lie where the column's parity differs from the red and blue samples';
        // a green after a colour sample above 55000 and a saturated one stay.
        const bool redRow = fImage->IsRedRow(y);
        const int32_t firstGreen = fImage->IsRedColumn(0) == redRow ? 1 : 0;
        auto blend = [&](int32_t x) {
            if ((x > 0 && row[x - 1] > 55000) || row[x] == 65535)
                return;
            double z;
            const uint16_t value = greengreen::BlendGreen(rows, x, w, slopes, z);
            maxZ = std::max(maxZ, z);
            row[x] = value;
        };
        int32_t x = firstGreen;
        for (; x < std::min(w, 2); x += 2)
            blend(x);
        if (lanes)
            x = greengreen::BlendRowAvx512(rows, x, w - 2, w, slopes, maxZ);
        for (; x < w; x += 2)
            blend(x);
    }
    LogLine("Max Gradient=%f\n", maxZ);
    DebugLog("AdaptiveGreenBlur: Max Gradient=%f blur H a=%f b=%f L a=%f b=%f", maxZ, alphaH, betaH, alphaL, betaL);
    return true;
}

bool CGGbalance::SuppressBloomGG()
{
    fCorrectedPixels = 0;
    if (fImage == nullptr || fImage->fBuffer.pUS == nullptr)
        return false;
    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    // The neighbours are read as they were before the pass: the row below is not yet
    // changed, the row above is kept as it was while it changes (two rows of copies).
    std::vector<uint16_t> kept;
    try {
        kept.resize(size_t(w) * 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (fDump)
        fImage->DumpRaw("BefBloomGG");
    if (w < 2 || h < 2)
        return true;
    uint16_t* p = fImage->fBuffer.pUS;
    auto row = [&](int32_t y) { return p + size_t(y) * size_t(w); };
    const uint16_t* above = nullptr;  // row y - 1 as it was
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* current = row(y);
        // Only a red or blue sample of 55001 or more changes greens after it in its row.
        const bool redRow = fImage->IsRedRow(y);
        const int32_t colourParity = fImage->IsRedColumn(0) == redRow ? 0 : 1;
        uint16_t brightest = 0;
        for (int32_t x = colourParity; x < w; x += 2)
            brightest = std::max(brightest, current[x]);
        const uint16_t* original = current;
        if (brightest >= 55001) {
            uint16_t* copy = kept.data() + (size_t(y) & 1) * size_t(w);
            std::copy_n(current, w, copy);
            original = copy;
            const uint16_t* up = y == 0 ? row(1) : above;
            const uint16_t* down = y == h - 1 ? above : row(y + 1);
            bool flag = false;
            double f = 0;
            for (int32_t x = 0; x < w; ++x) {
                const double v = original[x];
                if ((x & 1) == colourParity) {
                    flag = v >= 55001;
                    if (flag)
                        f = (v - 55000) / 10535;
                    continue;
                }
                if (!flag || v == 65535)
                    continue;
                const int32_t xl = x == 0 ? 1 : x - 1, xr = x == w - 1 ? w - 2 : x + 1;
                const double n[4] = {double(up[xl]), double(down[xl]), double(up[xr]), double(down[xr])};
                const double m = (n[0] + n[1] + n[2] + n[3]) / 4;
                const double dv = std::fabs(v - m);
                int32_t chosen = 0, bright = 0, dark = 0;
                double sum = 0;
                for (double g : n) {
                    if (std::fabs(m - g) < dv) {
                        ++chosen;
                        sum += g;
                    }
                    if (g > 64500)
                        ++bright;
                    else if (g < 50000)
                        ++dark;
                }
                if (chosen >= 1 && (bright == 0 || dark == 0 || (bright == 1 && dark == 1))) {
                    current[x] = Clamp16(sum / chosen * f + (1 - f) * v);
                    ++fCorrectedPixels;
                }
            }
        }
        above = original;
    }
    if (fDump) {
        LogLine("SuppressBloomGG(): nCorrectedPixels=%d\n", fCorrectedPixels);
        fImage->DumpRaw("BloomGG");
    }
    return true;
}

int32_t CGGbalance::WriteGrid(const char* name)
{
    if (fGrid == nullptr) {
        DebugLog("Error! CGGbalance::WriteGrid() no grid to write as %s", name);
        return -1;
    }
    return fGrid->WriteToFile(name);
}

int32_t CGGbalance::ReadGrid(const char* name)
{
    fGrid = std::make_unique<CBayerGridMap>();
    if (fGrid->ReadFromFile(name) != 0) {
        fGrid.reset();
        return -1;
    }
    return 0;
}

CGreengreenFilter::CGreengreenFilter(CXPoint bayerPhase, bool cmosSensor, bool equilibrate, CTaskQueues* progress)
    : CImageFilter("Greengreen", 0.2, progress), fBayerPhase(bayerPhase), fCmosSensor(cmosSensor),
      fEquilibrate(equilibrate)
{
}

CGreengreenFilter::~CGreengreenFilter() = default;

CXRect CGreengreenFilter::GetSourceRect(const CXRect& rect)
{
    CXRect r = rect;
    if (fEquilibrate)
        r.Inset(-3, -3);
    if (((int64_t(r.left) + fBayerPhase.x) & 1) != 0)
        r.left -= 1;
    if (((int64_t(r.top) + fBayerPhase.y) & 1) != 0)
        r.top -= 1;
    if (((int64_t(r.right) - r.left) & 1) != 0)
        r.right += 1;
    if (((int64_t(r.bottom) - r.top) & 1) != 0)
        r.bottom += 1;
    return r;
}

void CGreengreenFilter::EquilibrateGreens(const CXRect& rect, const CXRect& q, const CBufferedImage& source,
                                          CBufferedImage& output, int32_t phase) const
{
    const int64_t S = source.fSamplesPerRow;
    const uint16_t* p = source.fData;
    const int32_t dx = rect.left - q.left, dy = rect.top - q.top;
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0)
        return;
    // The greens are read as they were: the output must be another buffer.
    if (output.fData == source.fData) {
        DebugLog("Error! CGreengreenFilter::EquilibrateGreens() output is the source");
        return;
    }
    // Greens by the view's phase: red at ((phase & 1), (phase >> 1) & 1) of each cell.
    auto isGreen = [&](int32_t x, int32_t y) { return (((x + (phase & 1)) + (y + ((phase >> 1) & 1))) & 1) != 0; };
    // Tiles of 500 x 500 output pixels hold at most 125000 greens. A tile is equilibrated when
    // the 6250th smallest texture measure of its greens, counted with zeros up to 125000, is
    // below 0.9: when at least 6250 of them (the zeros too) lie below 0.9.
    constexpr int32_t kTile = 500, kTileGreens = kTile / 2;
    constexpr int64_t kList = 125000, kRank = 6250;
    std::vector<uint8_t> flags(size_t(kTile) * kTileGreens);
    // A ring row holds the greens of a tile's columns and three more on either side, and the
    // doubles the lanes of a last short group of eight read after them (a group of weights
    // from any green on reads up to two more, and writes up to seven past the row's greens).
    constexpr int32_t kRingRow = (kTile + 6) / 2 + 16;
    std::vector<double> ring;
    int32_t ringStart[8] = {}, ringGreens[8] = {};
    // The weights of a ring row's greens towards the rows below (down right) in four rows, and
    // towards the rows above (up right) in four more, indexed as the ring row (with room for
    // the lanes of a last short group: those past the greens are made or read, never used).
    std::vector<double> weights;
    const bool lanes = LanesAllowed();
    if (lanes) {
        ring.resize(size_t(8) * kRingRow);
        weights.resize(size_t(8) * kRingRow);
    }
    const int64_t sourceWidth = std::min<int64_t>(S, source.fWidth);
    for (int32_t ty = 0; ty < h; ty += kTile)
        for (int32_t tx = 0; tx < w; tx += kTile) {
            const int32_t tw = std::min(kTile, w - tx), th = std::min(kTile, h - ty);
            // The first green of each row of the tile, its sample and the row's green count.
            auto rowStart = [&](int32_t y, int32_t& x0, int32_t& count, const uint16_t*& c) {
                x0 = tx + (isGreen(tx + dx, y + dy) ? 0 : 1);
                count = x0 < tx + tw ? (tx + tw - x0 + 1) / 2 : 0;
                c = p + int64_t(y + dy) * S + x0 + dx;
            };
            // The texture classes of row y's greens (each from its own neighbourhood only);
            // returns how many lie below 0.9.
            auto classify = [&](int32_t y) {
                int32_t x0, count;
                const uint16_t* c;
                rowStart(y, x0, count, c);
                uint8_t* f = flags.data() + size_t(y - ty) * kTileGreens;
                int64_t below = 0;
                int32_t i = 0;
                if (lanes) {
                    // Sixteen greens from green i read up to column 2 i + 33 after the first,
                    // two rows down; the rows two further down are asked into the cache.
                    const int64_t room = sourceWidth - 34 - (x0 + dx);
                    const int32_t groups = room < 0 ? 0 : int32_t(std::min<int64_t>(count / 16, room / 32 + 1));
                    const int64_t ahead = y + dy + 4 < int64_t(source.fHeight) ? 2 * S : 0;
                    // After the whole groups, a short one reads only the samples of its greens.
                    const int32_t inLanes = groups == count / 16 ? count : groups * 16;
                    int32_t lanesBelow = 0, ties = 0;
                    i = greengreen::ClassifyRowAvx512(c, S, inLanes, f, lanesBelow, ties, ahead);
                    below += lanesBelow;
                    for (int32_t j = 0; ties > 0 && j < i; ++j)
                        if ((f[j] & 4) != 0) {
                            f[j] = TextureClass(c + 2 * j, S);
                            below += f[j] & 1;
                            --ties;
                        }
                }
                for (; i < count; ++i) {
                    f[i] = TextureClass(c + 2 * i, S);
                    below += f[i] & 1;
                }
                return below;
            };
            // The tile is equilibrated when low, the count of greens below 0.9, reaches
            // kRank - kList + n for its n greens; low only grows row by row, so once it gets
            // there the remaining rows can be classified as they are equilibrated, in one
            // sweep, with the same classes and the same choice.
            int64_t n = 0;
            for (int32_t y = ty; y < ty + th; ++y) {
                int32_t x0, count;
                const uint16_t* c;
                rowStart(y, x0, count, c);
                n += count;
            }
            const int64_t needed = kRank - kList + n;
            int64_t low = 0;
            int32_t classified = ty;
            for (; classified < ty + th && low < needed; ++classified)
                low += classify(classified);
            if (low < needed)
                continue;
            // For the lanes, the greens of the source rows from three above the tile to three
            // below it, from column left on, as doubles in a ring of eight rows: each row is
            // converted once for the seven rows that read it.
            const int32_t left = tx + dx - 3;
            const int64_t convertEnd = std::min<int64_t>(sourceWidth, int64_t(left) + tw + 6);
            auto convert = [&](int32_t sy) {
                const int32_t b = left + (isGreen(left, sy) ? 0 : 1);
                const int32_t greens = b < convertEnd ? int32_t((convertEnd - b + 1) / 2) : 0;
                const int64_t ahead = sy + 2 < int64_t(source.fHeight) ? 2 * S : 0;
                greengreen::GreensAsDoubles(p + int64_t(sy) * S + b, greens, ring.data() + size_t(sy & 7) * kRingRow,
                                            ahead);
                ringStart[sy & 7] = b;
                ringGreens[sy & 7] = greens;
            };
            // The ring's doubles of row sy from the green at column x on (a green of that row
            // at or after the row's first).
            auto ringAt = [&](int32_t sy, int32_t x) {
                return ring.data() + size_t(sy & 7) * kRingRow + (x - ringStart[sy & 7]) / 2;
            };
            // The weights of row sy's ring greens towards the rows below (down right, step 1)
            // or above (up right, step -1): each is made once, for the green itself and for the
            // green three rows away and three columns right, whose weight towards this one it is.
            auto weightRow = [&](int32_t sy, int32_t step) {
                return weights.data() + size_t((step > 0 ? 0 : 4) + (sy & 3)) * kRingRow;
            };
            // Those of the ring greens from..to - 1 (made in groups of eight: up to seven more).
            auto weigh = [&](int32_t sy, int32_t step, int32_t from, int32_t to) {
                if (from >= to)
                    return;
                const int32_t b = ringStart[sy & 7] + 2 * from;
                greengreen::EquilibrationWeightsAvx512(ringAt(sy, b), ringAt(sy + step, b + 1),
                                                       ringAt(sy + 2 * step, b + 2), ringAt(sy + 3 * step, b + 3),
                                                       to - from, weightRow(sy, step) + from);
            };
            if (lanes) {
                for (int32_t sy = ty + dy - 3; sy < ty + dy + 3; ++sy)
                    convert(sy);
                for (int32_t sy = ty + dy - 3; sy < ty + dy; ++sy) {
                    weigh(sy, 1, 0, ringGreens[sy & 7]);
                    weigh(sy + 3, -1, 0, ringGreens[(sy + 3) & 7]);
                }
            }
            for (int32_t y = ty; y < ty + th; ++y) {
                if (y >= classified)
                    classify(y);
                int32_t x0, count;
                const uint16_t* c;
                rowStart(y, x0, count, c);
                const uint8_t* f = flags.data() + size_t(y - ty) * kTileGreens;
                uint16_t* o = output.fData + int64_t(y) * output.fSamplesPerRow + x0;
                int32_t i = 0;
                if (lanes) {
                    const int32_t sy = y + dy, first = x0 + dx;
                    convert(sy + 3);
                    // The row r away starts at the green |r| columns left of the first green,
                    // one of its greens; eight greens from green i read up to column 2 i + 17
                    // after the first.
                    const double* rows[7];
                    for (int32_t r = -3; r <= 3; ++r)
                        rows[3 + r] = ringAt(sy + r, first - std::abs(r));
                    // Up left: the down-right weights of the greens three rows above and three
                    // columns left; up right: this row's own. Down left, the up-right weights of
                    // the greens three rows below and three columns left, and down right, this
                    // row's own, are made with the row's greens.
                    const int32_t leftOfBelow = (first - 3 - ringStart[(sy + 3) & 7]) / 2;
                    const int32_t ownFirst = (first - ringStart[sy & 7]) / 2;
                    const double* const up[2] = {weightRow(sy - 3, 1) + (first - 3 - ringStart[(sy - 3) & 7]) / 2,
                                                 weightRow(sy, -1) + ownFirst};
                    double* const down[2] = {weightRow(sy + 3, -1) + leftOfBelow, weightRow(sy, 1) + ownFirst};
                    const int64_t room = convertEnd - 18 - first;
                    const int32_t groups = room < 0 ? 0 : int32_t(std::min<int64_t>(count / 8, room / 16 + 1));
                    // After the whole groups, a short one: its lanes past the count read ring
                    // doubles that are not this row's (a ring row has room for them) and are
                    // left unwritten.
                    i = groups == count / 8 ? count : groups * 8;
                    greengreen::EquilibrateRowAvx512(rows, up, down, i, f, fCmosSensor, o);
                    // The rest of the weights the row three below reads. Its first green lies
                    // one column left or right of this row's: its up-left weights reach up to two
                    // greens further left than this row's own down-right ones, and its up-right
                    // weights reach past those made here on the right. This row's down-right
                    // weights past its lanes are read only where the rows' lanes end unevenly
                    // (a source that ends before the request's margin); they are made too.
                    const int32_t made = (i + 7) / 8 * 8;
                    weigh(sy, 1, 0, ownFirst);
                    weigh(sy, 1, ownFirst + made, ringGreens[sy & 7]);
                    weigh(sy + 3, -1, leftOfBelow + made, ringGreens[(sy + 3) & 7]);
                }
                for (; i < count; ++i) {
                    uint16_t value;
                    if ((f[i] & 2) != 0 && greengreen::EquilibratedGreen(c + 2 * i, S, fCmosSensor, value))
                        o[2 * i] = value;
                }
            }
        }
}

std::shared_ptr<CBufferedImage> CGreengreenFilter::FilterResult(const CXRect& rect,
                                                                std::shared_ptr<CBufferedImage> source)
{
    if (source == nullptr || source->fData == nullptr || source->fSamplesPerPixel != 1)
        return nullptr;
    const CXRect q = GetSourceRect(rect);
    const int64_t w = int64_t(rect.right) - rect.left, h = int64_t(rect.bottom) - rect.top;
    if (w <= 0 || h <= 0 || int64_t(source->fWidth) < int64_t(q.right) - q.left ||
        int64_t(source->fHeight) < int64_t(q.bottom) - q.top) {
        DebugLog("Error! CGreengreenFilter::FilterResult() source %ux%u for (%d,%d,%d,%d)", source->fWidth,
                 source->fHeight, q.left, q.top, q.right, q.bottom);
        return nullptr;
    }
    const int32_t phase = KeyInt("ForceGGTopLeftColor");
    const int32_t dumpLevel = KeyInt("DumpRaw");
    const int32_t viewWidth = int32_t(source->fSamplesPerRow), viewHeight = int32_t(source->fHeight);
    if (dumpLevel >= 1) {
        CGenImage::DumpRawBuffer(int32_t(w), int32_t(h), source->fData, "BefGGbalance");
        if (dumpLevel >= 2)
            CMosaicImage::DumpRawChannels(int32_t(w), int32_t(h), source->fData, "BefGGbalance");
    }
    if (IsDebugKeySet("GGbalanceVal"))
        gDebugValues[40] = uint16_t(KeyInt("GGbalanceVal"));
    auto balance = [&]() {
        auto b = std::make_unique<CGGbalance>();
        b->SetImage(source->fData, viewWidth, viewHeight, phase);
        return b;
    };
    if (IsDebugKeySet("AdaptiveGreenBlur")) {
        const int32_t m = KeyInt("AdaptiveGreenBlur");
        auto b = balance();
        if (m == 0)
            b->AdaptiveGreenBlur(-19.999999999999982, 30.000000000000007);
        else if (m == 1)
            b->AdaptiveGreenBlur(0, 0);
    }
    if (IsDebugKeySet("ForceGGBalance"))
        balance()->GlobalGreenBalance();
    if (!fEquilibrate) {
        const uint16_t mode = gDebugValues[40].load();
        if (IsDebugKeySet("GGComputeGridApply")) {
            auto b = balance();
            if (b->ComputeGGrid())
                b->ApplyGGrid();
            else
                DebugLog("ComputeGGrid failed");
        } else if (mode != 76 && !IsDebugKeySet("NoGGbalance")) {
            auto b = balance();
            bool ok = true;
            if (mode == 78)
                ok = b->ComputeGGrid() && b->WriteGrid("GGMap") == 0 && b->ApplyGGrid();
            else if (mode == 79)
                ok = b->ReadGrid("GGMap") == 0 && b->ApplyGGrid() && b->WriteGrid("GGMapCompare") == 0;
            else
                ok = b->SuppressBloomGG();
            if (!ok)
                DebugLog("Image Buffer allocation failure in CGGbalance!");
        }
    }
    std::shared_ptr<CBufferedImage> out = source;
    if (!(q == rect)) {
        out = CBufferedImage::New(uint32_t(w), uint32_t(h), 1);
        if (out == nullptr || out->fData == nullptr)
            return nullptr;
        const int64_t ox = rect.left - q.left, oy = rect.top - q.top;
        for (int64_t y = 0; y < h; ++y)
            std::copy_n(source->fData + (oy + y) * source->fSamplesPerRow + ox, size_t(w),
                        out->fData + y * out->fSamplesPerRow);
    }
    if (fEquilibrate)
        EquilibrateGreens(rect, q, *source, *out, phase);
    if (dumpLevel >= 1) {
        CGenImage::DumpRawBuffer(int32_t(w), int32_t(h), source->fData, "aftGGbalance");
        if (dumpLevel >= 2)
            CMosaicImage::DumpRawChannels(int32_t(w), int32_t(h), source->fData, "aftGGbalance");
    }
    return out;
}

std::shared_ptr<CBufferedImage> CGreengreenFilter::Filter(CXRect rect, CBufferedImage* output,
                                                          CBufferedImage* reserved, CFilterContext* context)
{
    if (fSource == nullptr || IsCancelled())
        return nullptr;
    const CXRect q = GetSourceRect(rect);
    std::shared_ptr<CBufferedImage> source = fSource->Filter(q, nullptr, reserved, context);
    if (source == nullptr || IsCancelled())
        return nullptr;
    std::shared_ptr<CBufferedImage> result = FilterResult(rect, std::move(source));
    if (result == nullptr || IsCancelled())
        return nullptr;
    if (context != nullptr && context->fCallback)
        context->fCallback(fName, result.get(), q, rect);
    if (output != nullptr && output != result.get())
        return DeliverInto(std::move(result), *output);
    return result;
}
