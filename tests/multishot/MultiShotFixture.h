#pragma once
// Shots of a multi-shot capture made from a known colour scene: every sensor sample of a shot
// is the scene's value of its Bayer colour at the merged pixel that the shot's position puts
// it on, so a merge of the shots can be compared with the scene itself.

#include "core/image/RawImageBuffer.h"
#include "processing/multishot/MultiShot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lgtest::multishot {

/// A raw shot: its plane and the buffer that points at it (no borders, orientation 0).
struct sShot {
    std::vector<uint16_t> plane;
    std::unique_ptr<CRawImageBuffer> raw;

    sShot(int32_t width, int32_t height, std::vector<uint16_t> samples) : plane(std::move(samples))
    {
        raw = std::make_unique<CRawImageBuffer>(width, height, nullptr);
        raw->SetRawData(plane.data());
    }
};

/// An interleaved RGB scene of width x height pixels.
struct sScene {
    int32_t width = 0, height = 0;
    std::vector<uint16_t> rgb;

    uint16_t At(int64_t row, int64_t column, int32_t channel) const
    {
        row = std::clamp<int64_t>(row, 0, height - 1);
        column = std::clamp<int64_t>(column, 0, width - 1);
        return rgb[size_t((row * width + column) * 3 + channel)];
    }
};

inline sScene MakeScene(int32_t width, int32_t height, const std::function<uint16_t(int32_t, int32_t, int32_t)>& f)
{
    sScene scene{width, height, std::vector<uint16_t>(size_t(width) * height * 3)};
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            for (int32_t ch = 0; ch < 3; ++ch)
                scene.rgb[size_t((int64_t(r) * width + c) * 3 + ch)] = f(r, c, ch);
    return scene;
}

/// A scene that repeats in 2 x 2 blocks and is mirrored about its middle: a shot at any
/// position sees the same levels in each channel (the first and the last block row and
/// column are alike), so the reference histograms undo a black offset exactly. Its darkest
/// 5 per cent lie below 1000 in every channel.
inline sScene MirroredBlockScene(int32_t width, int32_t height)
{
    const auto mirrored = [](int32_t v, int32_t n) { return std::min(v / 2, n / 2 - 1 - v / 2); };
    return MakeScene(width, height, [&](int32_t r, int32_t c, int32_t ch) {
        return uint16_t(100 + 300 * mirrored(r, height) + 150 * mirrored(c, width) + 100 * ch);
    });
}

/// The Bayer colour of a sensor sample: 0 red (even row and column), 2 blue (odd row and
/// column), 1 green.
inline int32_t SensorColor(int32_t r, int32_t c) { return ((r + c) & 1) != 0 ? 1 : (r & 1) != 0 ? 2 : 0; }

/// The shot at a position (orientation 0): sample (r, c) = gain x scene(r x scale + y,
/// c x scale + x) of its colour + black, clamped.
inline sShot ShotOf(const sScene& scene, int32_t width, int32_t height, const sShotPosition& p, int32_t scale,
                    double gain = 1.0, int32_t black = 0)
{
    std::vector<uint16_t> plane(size_t(width) * height);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) {
            const double v = gain * scene.At(int64_t(r) * scale + p.y, int64_t(c) * scale + p.x, SensorColor(r, c)) +
                             black;
            plane[size_t(r) * width + c] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    return sShot(width, height, std::move(plane));
}

/// A merged RGB buffer filled with "no value".
inline std::vector<uint16_t> EmptyBuffer(int32_t width, int32_t height)
{
    return std::vector<uint16_t>(size_t(width) * height * 3, CMultiShot::kEmpty);
}

}  // namespace lgtest::multishot
