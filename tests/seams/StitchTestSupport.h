#pragma once
// Synthetic raw buffers of two-half sensors for the stitch correction tests: a smooth scene
// with a known step across the seam column, noise only where detection and the checks look.

#include "processing/seams/StitchCorrection.h"
#include "processing/seams/StitchLog.h"
#include "support/Files.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace stitchtest {

constexpr int32_t kBlack = 300;
const std::vector<double> kBlackSd = {20, 20, 20, 20};

/// The left-minus-right step at a sample: channel 2 (y mod 2) + (x mod 2), the scene value
/// and the row.
using StepFunction = std::function<double(int32_t channel, double value, int32_t y)>;

/// A width x height mosaic: level + 30 sin(2 pi y / 1500) + 0.002 (x - seam), brighter by 300
/// in the first three rows of every 150 (scene structure across the seam, which detection
/// must reject), the samples from the seam column on lowered by the step, with Gaussian noise
/// of SD noiseSd in the columns within noiseBand of the seam.
inline std::vector<uint16_t> SceneBuffer(int32_t width, int32_t height, int32_t seam, double level,
                                         const StepFunction& step, double noiseSd = 20, int32_t noiseBand = 80,
                                         uint32_t seed = 7)
{
    std::vector<uint16_t> buffer(size_t(width) * size_t(height));
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, noiseSd);
    for (int32_t y = 0; y < height; ++y) {
        const double rowLevel = level + 30 * std::sin(2 * M_PI * y / 1500.0) + (y % 150 < 3 ? 300 : 0);
        uint16_t* row = buffer.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x) {
            double v = rowLevel + 0.002 * (x - seam);
            if (x >= seam && step)
                v -= step(2 * (y & 1) + (x & 1), v, y);
            if (noiseSd > 0 && std::abs(x - seam) < noiseBand)
                v += noise(random);
            row[x] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
        }
    }
    return buffer;
}

/// The mean over the rows first .. end - 1 of the left-minus-right step of one channel: the
/// four same-colour samples left of the seam against the four right of it.
inline double MeasuredStep(const std::vector<uint16_t>& buffer, int32_t width, int32_t seam, int32_t channel,
                           int32_t first, int32_t end)
{
    double sum = 0;
    int32_t rows = 0;
    for (int32_t y = first; y < end; ++y) {
        if ((y & 1) != channel / 2)
            continue;
        const uint16_t* row = buffer.data() + size_t(y) * size_t(width);
        double left = 0, right = 0;
        for (int32_t i = 0; i < 4; ++i) {
            int32_t xl = seam - 1 - 2 * i, xr = seam + 2 * i;
            if ((xl & 1) != (channel & 1))
                --xl;
            if ((xr & 1) != (channel & 1))
                ++xr;
            left += row[xl];
            right += row[xr];
        }
        sum += (left - right) / 4;
        ++rows;
    }
    return rows > 0 ? sum / rows : 0;
}

inline std::unique_ptr<CStitchCorrection> MakeStitch(std::vector<uint16_t>& buffer, int32_t width, int32_t height,
                                                     int32_t type, std::vector<double> blackSd = kBlackSd,
                                                     int32_t black = kBlack, bool mark = false)
{
    return std::make_unique<CStitchCorrection>(buffer.data(), width, height, 0, blackSd, 25.0, 1.0, black, type,
                                               mark);
}

/// What the stitch log gained since the mark was taken.
class CStitchLogTail {
public:
    CStitchLogTail() : fStart(Size()) {}
    std::string Text() const
    {
        const std::string text = lgtest::ReadFile(CStitchLog::GetPath());
        return text.size() > fStart ? text.substr(fStart) : std::string();
    }

private:
    static size_t Size()
    {
        const std::string path = CStitchLog::GetPath();
        return path.empty() ? 0 : lgtest::ReadFile(path).size();
    }
    size_t fStart;
};

}  // namespace stitchtest
