#pragma once
// The synthetic mosaic of the DCB benchmarks: a smooth colour pattern with noise, each
// sample in its own Bayer channel of the work image.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace DcbBench {

inline std::unique_ptr<CDcbInterpolation> MakeMosaic(int32_t width, int32_t height)
{
    const CXRect rect(0, 0, width, height);
    auto dcb = std::make_unique<CDcbInterpolation>(width, height, nullptr, rect, 0, 1.0, 20.0, 0, 0, 0, 1.0, 1.0, 1.0,
                                                   0, 0, 0, nullptr, false);
    // The candidates are touched once here, so that no run pays for first-use page faults.
    std::memset(dcb->fImHor.get(), 0, size_t(dcb->PixelCount()) * 12);
    std::memset(dcb->fImVer.get(), 0, size_t(dcb->PixelCount()) * 12);
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0, 40);
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            const int color = CDcbInterpolation::ColorAt(r, c);
            const double level = 9000 + 6000 * std::sin(c / 37.0) * std::cos(r / 53.0) + 1500 * color;
            dcb->fImageDir[(int64_t(r) * width + c) * 4 + color] = uint16_t(std::clamp(level + noise(rng), 0.0, 65535.0));
        }
    }
    return dcb;
}

}  // namespace DcbBench
