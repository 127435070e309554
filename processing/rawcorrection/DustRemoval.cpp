#include "processing/rawcorrection/DustRemoval.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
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
    for (size_t i = first; i < end && i < windows.size(); ++i) {
        sDustWindow& w = windows[i];
        const CXRect& r = w.window;
        // Parts outside the image repeat its edge pixels; a window that misses it has none.
        CGenImage copy(r.left, r.GetWidth(), r.top, r.GetHeight(), image, nullptr, 1);
        if (!copy.IsValid()) {
            DebugTrace("Invalid dustpoint at %fx%f", w.spot.GetX(), w.spot.GetY());
            continue;
        }
        w.estimated = EstimateDustGain(w.spot, copy, *w.gain, matrix);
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
        w.gain = NewFloatImage(w.window.GetWidth(), w.window.GetHeight(), 3);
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

}  // namespace

bool ApplyDustGainMap(const CDustPoint& spot, uint16_t* buffer, const sDustBufferFrame& frame)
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
    const bool preview = IsDebugKeySet("debDustPrev");
    const size_t stride = std::max(frame.samplesPerRow, size_t(frame.width) * 3);
    if (x0 >= x1 || y0 >= y1)
        return true;
    // The map position of a column depends on the column only, that of a row on the row only.
    struct sTap {
        int32_t index;
        double fraction;
    };
    std::vector<sTap> columns(size_t(x1 - x0)), rows(size_t(y1 - y0));
    for (int32_t j = x0; j < x1; ++j) {
        // Columns are sampled at 0.45 of a pixel, not at its centre.
        double gx = std::clamp((j + frame.left + 0.45) * kx + radius - p.x, 0.0, limit);
        if (alpha == 90 || alpha == 180)
            gx = std::clamp(offX + gx, 0.0, limit);
        const int32_t mx = int32_t(std::floor(gx));
        columns[size_t(j - x0)] = {mx, gx - mx};
    }
    for (int32_t i = y0; i < y1; ++i) {
        double gy = std::clamp((i + frame.top + 0.5) * ky + radius - p.y, 0.0, limit);
        if (alpha == 180 || alpha == 270)
            gy = std::clamp(offY + gy, 0.0, limit);
        const int32_t my = int32_t(std::floor(gy));
        rows[size_t(i - y0)] = {my, gy - my};
    }
    // The map interpolated along each map row at every column's position once; a buffer row
    // then blends two of those rows, and its samples are scaled by one gain each.
    const size_t span = columns.size();
    std::vector<double> across(size_t(m) * span);
    for (int32_t r = 0; r < m; ++r) {
        const float* mr = map + size_t(r) * size_t(m);
        double* out = across.data() + size_t(r) * span;
        for (size_t j = 0; j < span; ++j) {
            const sTap& tx = columns[j];
            out[j] = mr[tx.index] * (1 - tx.fraction) + mr[tx.index + 1] * tx.fraction;
        }
    }
    std::vector<float> gains(span * 3);
    for (int32_t i = y0; i < y1; ++i) {
        const sTap& ty = rows[size_t(i - y0)];
        const double* h0 = across.data() + size_t(ty.index) * span;
        const double* h1 = h0 + span;
        const double fy = ty.fraction;
        for (size_t j = 0; j < span; ++j) {
            const float g = float((1 - fy) * h0[j] + fy * h1[j]);
            gains[j * 3] = gains[j * 3 + 1] = gains[j * 3 + 2] = g;
        }
        uint16_t* px = buffer + size_t(i) * stride + size_t(x0) * 3;
        if (preview) {
            for (size_t j = 0; j < span; ++j)
                px[j * 3] = ToSample((gains[j * 3] - 1.0f) * 10000.0f + float(px[j * 3]), px[j * 3]);
        } else {
            const float* g = gains.data();
            for (size_t k = 0; k < span * 3; ++k)
                px[k] = ScaledSample(px[k], g[k]);
        }
    }
    return true;
}

int32_t ApplyDustGainMaps(const tDustPoints& spots, uint16_t* buffer, const sDustBufferFrame& frame)
{
    for (size_t i = 0; i < spots.size(); ++i) {
        if (!ApplyDustGainMap(spots[i], buffer, frame))
            DebugLog("Dustpoint without gain map: %d of %d", int32_t(i), int32_t(spots.size()));
    }
    return 0;
}
