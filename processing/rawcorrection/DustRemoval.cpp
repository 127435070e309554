#include "processing/rawcorrection/DustRemoval.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Task.h"
#include "core/image/GenImage.h"
#include "processing/rawcorrection/DustGain.h"
#include "processing/rawcorrection/DustPrivate.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

using namespace DustDetail;

std::vector<std::pair<size_t, size_t>> DustWorkParts(size_t n, uint32_t threads)
{
    std::vector<std::pair<size_t, size_t>> parts;
    if (n == 0)
        return parts;
    const size_t count = std::min(n, size_t(threads == 0 ? 8 : threads));
    for (size_t i = 0; i < count; ++i)
        parts.emplace_back(i * n / count, (i + 1) * n / count);
    return parts;
}

void EstimateWindowGains(std::vector<sDustWindow>& windows, size_t first, size_t end, const CGenImage& image,
                         const CMatrix3x3& matrix)
{
    // One set of working images for the part: windows of one side estimate in the same ones.
    sDustGainWorkspace workspace;
    for (size_t i = first; i < end && i < windows.size(); ++i) {
        sDustWindow& w = windows[i];
        const CXRect& r = w.window;
        // Parts outside the image repeat its edge pixels; a window that misses it has none.
        CGenImage copy(r.left, r.GetWidth(), r.top, r.GetHeight(), image, nullptr, 1);
        if (!copy.IsValid()) {
            DebugTrace("Invalid dustpoint at %fx%f", w.spot.GetX(), w.spot.GetY());
            continue;
        }
        // Made here, on the thread that estimates the window, so that the zeroing and the
        // first touch of its pages are shared out with the estimates.
        if (w.gain == nullptr)
            w.gain = NewFloatImage(r.GetWidth(), r.GetHeight(), 3);
        w.estimated = EstimateDustGain(w.spot, copy, *w.gain, matrix, workspace);
    }
}

void ApplyWindowGain(const CXRect& window, const CGenImage& gain, CGenImage& target)
{
    if (!target.IsValid() || target.fType != kTypeUShort || !IsFloatImage(gain, 3) ||
        gain.fWidth != window.GetWidth() || gain.fHeight != window.GetHeight())
        return;
    CXRect area(window, CXRect(0, 0, target.fWidth, target.fHeight));
    if (area.IsEmpty())
        return;
    for (int32_t y = area.top; y < area.bottom; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(target.GetRow(y));
        for (int32_t x = area.left; x < area.right; ++x) {
            const float g = FloatPixel(gain, x - window.left, y - window.top)[1];
            uint16_t* p = row + size_t(x) * size_t(target.fChannels);
            for (int32_t c = 0; c < target.fChannels; ++c)
                p[c] = ScaledSample(p[c], g);
        }
    }
}

int32_t CDust::RemoveDust(const tDustPoints& spots)
{
    if (spots.empty() || !fImage->IsValid())
        return 0;
    std::vector<sDustWindow> windows;
    windows.reserve(spots.size());
    for (const CDustPoint& spot : spots) {
        if (!spot.IsUsable()) {
            DebugLog("Error! CDust::RemoveDust() spot at %fx%f radius %f amount %f is unusable; skipped", spot.GetX(),
                     spot.GetY(), spot.GetRadius(), spot.GetAmount());
            continue;
        }
        sDustWindow w;
        w.window = GetWindowRect(spot);
        w.spot = spot;
        windows.push_back(std::move(w));
    }
    const size_t n = windows.size();
    uint32_t threads = fThreads != 0 ? fThreads : std::thread::hardware_concurrency();
    const auto parts = DustWorkParts(n, threads);
    if (parts.size() <= 1) {
        EstimateWindowGains(windows, 0, n, *fImage, fMatrix);
    } else {
        // Every worker reads the image as it was before any spot was removed and writes only
        // the gain images of its own windows; the image changes after the join.
        std::vector<std::thread> workers;
        workers.reserve(parts.size());
        size_t started = 0;
        for (; started < parts.size(); ++started) {
            const auto [first, end] = parts[started];
            try {
                if (fThreadGate && !fThreadGate(started))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "thread start refused");
                workers.emplace_back([&windows, this, first = first, end = end] {
                    SetCurrentThreadName("lg-dust");
                    EstimateWindowGains(windows, first, end, *fImage, fMatrix);
                });
            } catch (const std::system_error& e) {
                DebugLog("Warning! CDust::RemoveDust() worker %zu of %zu not started (%s); its spots and those "
                         "after are estimated on the calling thread",
                         started + 1, parts.size(), e.what());
                break;
            }
        }
        for (size_t i = started; i < parts.size(); ++i)
            EstimateWindowGains(windows, parts[i].first, parts[i].second, *fImage, fMatrix);
        for (std::thread& worker : workers)
            worker.join();
    }
    // Where windows overlap, the gains multiply in list order.
    for (const sDustWindow& w : windows) {
        if (w.estimated)
            ApplyWindowGain(w.window, *w.gain, *fImage);
    }
    return 0;
}

int32_t CDust::RemoveDustScaled(const tDustPoints& spots, double factor)
{
    tDustPoints scaled;
    scaled.reserve(spots.size());
    for (const CDustPoint& spot : spots)
        scaled.emplace_back(spot, factor);
    return RemoveDust(scaled);
}

namespace {

int32_t ReductionFactor(int32_t full, int32_t image)
{
    if (image <= 0)
        return 1;
    return std::max(1, int32_t(double(full) / double(image) + 0.5));
}

// What the application of one map works in, kept from one spot to the next.
struct sMapScratch {
    std::vector<int32_t> columnIndex;
    // Four rows of doubles, each starting on a 64-byte boundary and holding whole blocks of
    // sixteen columns (the vector loops load and store whole cache lines, also at the end of
    // a row): 1 - fraction and fraction of each column, and two interpolated map rows.
    std::vector<double> doubles;
    struct sTap {
        int32_t index;
        double fraction;
    };
    std::vector<sTap> rows;
    std::vector<float> gains;
    sMapRowPlan plan;
};

// The blocks of eight columns the vector loop takes, from the first on, as far as each
// column of a block reads within sixteen entries of the block's first and inside the row.
void MakeMapRowPlan(sMapRowPlan& plan, const int32_t* index, size_t span, int32_t side)
{
    const size_t blocks = (span + 7) / 8;
    plan.first.resize(blocks);
    plan.offsets.assign(8 * blocks, 0);
    plan.blocks = 0;
    for (size_t block = 0; block < blocks; ++block) {
        const size_t j0 = 8 * block, n = std::min<size_t>(8, span - j0);
        const int32_t first = index[j0];
        bool inside = first >= 0 && first < side - 1;
        for (size_t k = 0; k < n && inside; ++k) {
            const int32_t offset = index[j0 + k] - first;
            inside = offset >= 0 && offset <= 14;
            plan.offsets[j0 + k] = offset;
        }
        if (!inside)
            break;
        plan.first[block] = first;
        plan.blocks = block + 1;
    }
}

bool VectorRowsServe()
{
    return ProcessorHasAvx512() && VectorCodeAllowed();
}

bool ApplyMap(const CDustPoint& spot, uint16_t* buffer, const sDustBufferFrame& frame, sMapScratch& scratch,
              bool preview, bool vector)
{
    if (!spot.HasUsableGainMap() || buffer == nullptr || frame.width <= 0 || frame.height <= 0)
        return false;
    uint32_t count = 0;
    const float* map = spot.GetGainMap(count);
    const int32_t m = spot.GetGainMapSide();
    const double radius = spot.GetRadius();
    int32_t alpha = (frame.orientation - GetSensorRotation(frame.sensorType)) % 360;
    if (alpha < 0)
        alpha += 360;
    CTemplatePoint<double> p(spot.GetX(), spot.GetY());
    RotatePointInImage(p, alpha, frame.fullWidth, frame.fullHeight);

    const int32_t f = int32_t(std::ceil(2 * radius));
    const int32_t sl = int32_t(p.x - f * 0.5), st = int32_t(p.y - f * 0.5);
    const int32_t imageWidth = frame.imageWidth > 0 ? frame.imageWidth : frame.fullWidth;
    const int32_t imageHeight = frame.imageHeight > 0 ? frame.imageHeight : frame.fullHeight;
    const int32_t kx = ReductionFactor(frame.fullWidth, imageWidth);
    const int32_t ky = ReductionFactor(frame.fullHeight, imageHeight);
    const double offX = double(frame.fullWidth) - double(imageWidth) * kx;
    const double offY = double(frame.fullHeight) - double(imageHeight) * ky;

    const int32_t x0 = std::clamp(sl / kx - frame.left, 0, frame.width);
    const int32_t x1 = std::clamp(sl / kx + f / kx - frame.left, 0, frame.width);
    const int32_t y0 = std::clamp(st / ky - frame.top, 0, frame.height);
    const int32_t y1 = std::clamp(st / ky + f / ky - frame.top, 0, frame.height);
    const double limit = m - 1.001;
    const size_t stride = std::max(frame.samplesPerRow, size_t(frame.width) * 3);
    if (x0 >= x1 || y0 >= y1)
        return true;
    // The map position of a column depends on the column only, that of a row on the row only.
    const size_t span = size_t(x1 - x0);
    scratch.columnIndex.resize(span);
    const size_t padded = (span + 15) / 16 * 16;
    scratch.doubles.resize(4 * padded + 8);
    double* const doubles =
        reinterpret_cast<double*>(AlignPointer(reinterpret_cast<uintptr_t>(scratch.doubles.data()), 64));
    double* const columnLow = doubles;
    double* const columnHigh = doubles + padded;
    scratch.rows.resize(size_t(y1 - y0));
    for (int32_t j = x0; j < x1; ++j) {
        // Columns are sampled at 0.45 of a pixel, not at its centre.
        double gx = std::clamp((j + frame.left + 0.45) * kx + radius - p.x, 0.0, limit);
        if (alpha == 90 || alpha == 180)
            gx = std::clamp(offX + gx, 0.0, limit);
        const int32_t mx = int32_t(std::floor(gx));
        const double fraction = gx - mx;
        scratch.columnIndex[size_t(j - x0)] = mx;
        columnLow[size_t(j - x0)] = 1 - fraction;
        columnHigh[size_t(j - x0)] = fraction;
    }
    for (int32_t i = y0; i < y1; ++i) {
        double gy = std::clamp((i + frame.top + 0.5) * ky + radius - p.y, 0.0, limit);
        if (alpha == 180 || alpha == 270)
            gy = std::clamp(offY + gy, 0.0, limit);
        const int32_t my = int32_t(std::floor(gy));
        scratch.rows[size_t(i - y0)] = {my, gy - my};
    }
    // A buffer row blends two map rows, each interpolated at every column's position, and
    // scales its samples by one gain each. The map rows of the buffer rows follow each other
    // (the row position only grows), so the two last interpolated are kept: each map row is
    // interpolated once.
    const int32_t* ix = scratch.columnIndex.data();
    const double* w0 = columnLow;
    const double* w1 = columnHigh;
    if (vector)
        MakeMapRowPlan(scratch.plan, ix, span, m);
    auto interpolate = [&](int32_t r, double* out) {
        const float* mr = map + size_t(r) * size_t(m);
        size_t j = vector ? WideMapRowAt(out, mr, m, scratch.plan, w0, w1, span) : 0;
        for (; j < span; ++j)
            out[j] = mr[ix[j]] * w0[j] + mr[ix[j] + 1] * w1[j];
    };
    double* h0 = doubles + 2 * padded;
    double* h1 = doubles + 3 * padded;
    int32_t held = -2;  // the map row in h0; h1 holds the next
    scratch.gains.resize(span * 3);
    float* gains = scratch.gains.data();
    for (int32_t i = y0; i < y1; ++i) {
        const sMapScratch::sTap& ty = scratch.rows[size_t(i - y0)];
        if (ty.index == held + 1) {
            std::swap(h0, h1);
            interpolate(ty.index + 1, h1);
        } else if (ty.index != held) {
            interpolate(ty.index, h0);
            interpolate(ty.index + 1, h1);
        }
        held = ty.index;
        const double fy = ty.fraction;
        uint16_t* px = buffer + size_t(i) * stride + size_t(x0) * 3;
        const size_t done = vector && !preview ? WideScaleRow(px, h0, h1, fy, span) : 0;
        if (done == span)
            continue;
        for (size_t j = done; j < span; ++j) {
            const float g = float((1 - fy) * h0[j] + fy * h1[j]);
            gains[j * 3] = gains[j * 3 + 1] = gains[j * 3 + 2] = g;
        }
        if (preview) {
            for (size_t j = done; j < span; ++j)
                px[j * 3] = ToSample((gains[j * 3] - 1.0f) * 10000.0f + float(px[j * 3]), px[j * 3]);
        } else {
            for (size_t k = 3 * done; k < span * 3; ++k)
                px[k] = ScaledSample(px[k], gains[k]);
        }
    }
    return true;
}

}  // namespace

bool ApplyDustGainMap(const CDustPoint& spot, uint16_t* buffer, const sDustBufferFrame& frame)
{
    sMapScratch scratch;
    return ApplyMap(spot, buffer, frame, scratch, IsDebugKeySet("debDustPrev"), VectorRowsServe());
}


int32_t ApplyDustGainMaps(const tDustPoints& spots, uint16_t* buffer, const sDustBufferFrame& frame)
{
    sMapScratch scratch;
    const bool preview = IsDebugKeySet("debDustPrev");
    const bool vector = VectorRowsServe();
    for (size_t i = 0; i < spots.size(); ++i) {
        if (!ApplyMap(spots[i], buffer, frame, scratch, preview, vector))
            DebugLog("Dustpoint without gain map: %d of %d", int32_t(i), int32_t(spots.size()));
    }
    return 0;
}
