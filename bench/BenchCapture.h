#pragma once
// The capture the raw read and write benchmarks share: a 100-megapixel 14-bit Bayer mosaic
// and the folder their files go to.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace lgbench {

constexpr int kCaptureWidth = 11600;
constexpr int kCaptureHeight = 8700;  // 100.9 million pixels

/// A smooth scene per CFA colour with a little noise, so that the compressed size is like a
/// real capture's (about half). Made once.
inline const std::vector<uint16_t>& CaptureMosaic()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> v(size_t(kCaptureWidth) * kCaptureHeight);
        uint32_t state = 12345;
        for (int y = 0; y < kCaptureHeight; ++y)
            for (int x = 0; x < kCaptureWidth; ++x) {
                state = state * 1664525u + 1013904223u;
                int colour = (y & 1) * 2 + (x & 1);
                int scene = 2000 + colour * 1500 + (x / 8 + y / 8) % 4000;
                v[size_t(y) * kCaptureWidth + x] = uint16_t((scene + int(state >> 26)) & 0x3FFF);
            }
        return v;
    }();
    return image;
}

/// A file of that name in $TMPDIR, else /tmp.
inline std::string TargetPath(const char* name)
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/" + name;
}

}  // namespace lgbench
