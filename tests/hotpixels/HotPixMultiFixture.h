#pragma once
// Fixtures of the multi-shot tests: the noise layer's parameters with its usual values, an
// interleaved image of N samples per pixel, and the object over it.

#include "processing/hotpixels/HotPixelMultiNr.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace lgtest {

struct sMultiParams {
    int32_t shots = 4;
    int32_t width = 24;
    int32_t height = 24;
    CXRect crop{0, 0, 24, 24};
    double blackSd = 20.0;
    double maxRidgeContrib = 2.0;
    double exposureWeight = 0.35;
    double sdFactUpper = 3.0;
    double gain = 1.0;
    bool twin = false;
    bool noCross = false;
    int32_t nrLevel = 0;
    int32_t blackOfs = 0;
    bool darkInterpolation = true;
    bool horizontalFirst = false;
    const uint16_t* list = nullptr;
    int32_t listSize = 0;
    int32_t imageLeft = 0;
    int32_t imageTop = 0;
};

inline std::unique_ptr<CHotPixelMultiNr> MakeMultiNr(uint16_t* buffer, const sMultiParams& p)
{
    return std::make_unique<CHotPixelMultiNr>(
        buffer, p.shots, CXRect(0, 0, p.width, p.height), p.crop, p.width, p.blackSd, p.maxRidgeContrib,
        p.exposureWeight, p.sdFactUpper, p.gain, 5.0, 10.0, p.twin, p.noCross, p.nrLevel, p.blackOfs,
        p.darkInterpolation, 0, p.horizontalFirst, p.list, p.listSize, p.imageLeft, p.imageTop);
}

/// width x height pixels of `shots` samples, interleaved.
struct sMultiImage {
    int32_t shots, width, height;
    std::vector<uint16_t> samples;
    sMultiImage(int32_t n, int32_t w, int32_t h, uint16_t fill = 0)
        : shots(n), width(w), height(h), samples(size_t(n) * w * h, fill)
    {
    }
    uint16_t& At(int32_t x, int32_t y, int32_t shot) { return samples[(size_t(y) * width + x) * shots + shot]; }
    uint16_t* Ptr(int32_t x, int32_t y, int32_t shot) { return &At(x, y, shot); }
    int32_t Stride() const { return shots * width; }
};

}  // namespace lgtest
