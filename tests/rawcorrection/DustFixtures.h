#pragma once
// Images for the dust tests: flat RGB fields in which disks are dimmed as dust dims them, and
// the statistics that tell whether a removal lifted a disk back to its ring.

#include "processing/rawcorrection/DustPoint.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace DustTest {

/// A width x height field of 3 interleaved 16-bit samples, rows packed.
struct sField {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> samples;

    uint16_t* At(int32_t x, int32_t y) { return samples.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
    const uint16_t* At(int32_t x, int32_t y) const
    {
        return samples.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
    }
};

/// A flat field of one colour with a gentle ramp across it, so that the planes have
/// something to follow.
inline sField FlatField(int32_t width, int32_t height, double ramp = 0)
{
    sField field{width, height, std::vector<uint16_t>(size_t(width) * size_t(height) * 3)};
    const double colour[3] = {20000, 24000, 16000};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                field.At(x, y)[c] = uint16_t(colour[c] * (1 + ramp * x / width));
    return field;
}

/// Multiplies the pixels closer than radius to (cx, cy) by factor.
inline void DimDisk(sField& field, double cx, double cy, double radius, double factor)
{
    for (int32_t y = 0; y < field.height; ++y)
        for (int32_t x = 0; x < field.width; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius)
                for (int c = 0; c < 3; ++c)
                    field.At(x, y)[c] = uint16_t(field.At(x, y)[c] * factor);
}

/// The mean of channel c over the pixels whose distance from (cx, cy) lies in [from, to).
inline double AnnulusMean(const sField& field, double cx, double cy, double from, double to, int c)
{
    double sum = 0, count = 0;
    for (int32_t y = 0; y < field.height; ++y) {
        for (int32_t x = 0; x < field.width; ++x) {
            const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
            if (d >= from && d < to) {
                sum += field.At(x, y)[c];
                count += 1;
            }
        }
    }
    return count > 0 ? sum / count : 0;
}

/// After a removal of a disk dimmed by 20 % (see StoredMapsLiftADimmedDisk): the inside
/// (closer than radius - 2) within 2 % of the ring, the whole disk lifted most of the way,
/// and the pixels from radius + 3 on as they were before the dimming.
inline void ExpectDiskLifted(const sField& field, const sField& clean, double cx, double cy, double radius)
{
    for (int c = 0; c < 3; ++c) {
        const double ring = AnnulusMean(field, cx, cy, radius + 3, radius + 8, c);
        EXPECT_NEAR(ring, AnnulusMean(clean, cx, cy, radius + 3, radius + 8, c), 1e-9) << radius;
        EXPECT_NEAR(AnnulusMean(field, cx, cy, 0, radius - 2, c) / ring, 1.0, 0.02) << radius << " channel " << c;
        EXPECT_GT(AnnulusMean(field, cx, cy, 0, radius, c) / ring, 0.95) << radius << " channel " << c;
    }
}

/// The window of a spot cut out of a field (edge pixels repeated), as the process-buffer
/// estimation receives it.
inline std::vector<uint16_t> SpotWindow(const sField& field, const CDustPoint& spot)
{
    const CXRect r = spot.GetWindowRect();
    std::vector<uint16_t> window;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
            const uint16_t* p = field.At(std::clamp(x, 0, field.width - 1), std::clamp(y, 0, field.height - 1));
            window.insert(window.end(), p, p + 3);
        }
    }
    return window;
}

}  // namespace DustTest
