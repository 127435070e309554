#pragma once
// Helpers of the DCB tests: debug keys set for one scope, objects for a crop, and mosaics of
// rendered scenes loaded into the work image.

#include "core/foundation/DebugManager.h"
#include "support/DebugKeys.h"
#include "processing/demosaic_dcb/DcbInterpolation.h"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dcbtest {

using CScopedKeys = lgtest::ScopedKeys;

struct sDcbArgs {
    int32_t width = 24;
    int32_t height = 24;
    double noise = 20;
    int32_t mode = 0;
    int32_t sensorType = 0;
    int32_t colorNoiseIndex = 0;
    double gainScale = 1;
};

inline std::unique_ptr<CDcbInterpolation> MakeDcb(const sDcbArgs& a = {})
{
    const CXRect rect(0, 0, a.width, a.height);
    return std::make_unique<CDcbInterpolation>(a.width, a.height, nullptr, rect, 0, a.gainScale, a.noise, 0, 0,
                                               a.sensorType, 1.0, 1.0, 1.0, 0, a.colorNoiseIndex, a.mode, nullptr,
                                               false);
}

/// An object for a w x h crop with the default arguments.
inline std::unique_ptr<CDcbInterpolation> MakeDcb(int32_t width, int32_t height)
{
    sDcbArgs args;
    args.width = width;
    args.height = height;
    return MakeDcb(args);
}

/// The index of pixel (r, c) in the object's buffers.
inline int64_t Px(const CDcbInterpolation& d, int r, int c) { return int64_t(r) * d.fDirWidth + c; }

/// Channel q (0 red, 1 green, 2 blue, 3 direction code) of pixel (r, c) of fImageDir.
inline uint16_t& At(CDcbInterpolation& d, int r, int c, int q) { return d.fImageDir[Px(d, r, c) * 4 + q]; }

/// The whole of fImageDir, to compare with after a pass.
inline std::vector<uint16_t> ImageCopy(const CDcbInterpolation& d)
{
    return {d.fImageDir.get(), d.fImageDir.get() + d.PixelCount() * 4};
}

/// A scene gives the value of plane 0..2 at (row, column).
using Scene = std::function<double(int32_t r, int32_t c, int plane)>;

/// Writes the scene's value of each pixel's own Bayer colour into its channel of fImageDir.
inline void LoadMosaic(CDcbInterpolation& dcb, const Scene& scene)
{
    for (int32_t r = 0; r < dcb.fDirHeight; ++r) {
        for (int32_t c = 0; c < dcb.fDirWidth; ++c) {
            const int color = CDcbInterpolation::ColorAt(r, c);
            dcb.fImageDir[(int64_t(r) * dcb.fDirWidth + c) * 4 + color] = uint16_t(scene(r, c, color));
        }
    }
}

/// An irregular level for stripe i: no three stripes in a row (or every second one) change
/// evenly, so interpolating across the stripes is never exact.
inline double StripeLevel(int32_t i)
{
    static constexpr double kLevels[8] = {4000, 12000, 6000, 15000, 5000, 9000, 14000, 7000};
    return kLevels[i & 7];
}

/// Grey stripes that change from column to column (vertical bars) or from row to row.
inline Scene VerticalBars()
{
    return [](int32_t, int32_t c, int) { return StripeLevel(c); };
}
inline Scene HorizontalBars()
{
    return [](int32_t r, int32_t, int) { return StripeLevel(r); };
}
inline Scene FlatGrey()
{
    return [](int32_t, int32_t, int) { return 20000.0; };
}

/// Integer levels without structure, different in each plane.
inline Scene NoisyScene()
{
    return [](int r, int c, int plane) {
        const uint32_t h = uint32_t(r * 92821 + c * 68917 + plane * 1237) * 2654435761u;
        return 3000.0 + double(h % 20000) + 400.0 * plane;
    };
}

/// The plain candidates of the main pass: greens, colours, Bayer samples, for both directions.
inline void BuildPlainCandidates(CDcbInterpolation& dcb)
{
    dcb.InterpolateGreenHor(dcb.fImHor.get());
    dcb.InterpolateGreenVer(dcb.fImVer.get());
    dcb.InterpolateColorHor(dcb.fImHor.get());
    dcb.InterpolateColorVer(dcb.fImVer.get());
    dcb.CopyBayerSamples(dcb.fImHor.get());
    dcb.CopyBayerSamples(dcb.fImVer.get());
}

/// A kind of work image for the vector-row tests: a sample (q 0..2) or direction code (q 3) of
/// pixel (r, c) from the generator.
struct sRowImage {
    const char* name;
    std::function<uint16_t(std::mt19937&, int32_t r, int32_t c, int q)> value;
};

/// A direction code of 0 or 1.
inline uint16_t RandomCode(std::mt19937& rng) { return uint16_t(rng() & 1); }

/// Blocks of `rows` x `cols` pixels of one colour each (R, G, B apart, each 1 .. 60000) under
/// random direction codes: channel q of pixel (r, c).
inline uint16_t ColourBlockSample(std::mt19937& rng, int32_t r, int32_t c, int q, int32_t rows, int32_t cols)
{
    if (q == 3)
        return RandomCode(rng);
    const uint32_t block = (uint32_t(r / rows) * 7919u + uint32_t(c / cols) * 104729u + 12345u) * 2654435761u;
    return uint16_t(1 + (block >> (5 * q)) % 60000);
}

/// The kinds every vector-row test runs, before its own: random, flat, almost flat (whole
/// values or a rounding step beside them, so that results truncate otherwise if an operation
/// is rounded otherwise or taken in another order), the ends of the range, near white, near
/// black, and ramps across and down with a little noise (neighbours' signs along a direction
/// agree).
inline std::vector<sRowImage> CommonRowImages()
{
    return {
        {"random",
         [](std::mt19937& rng, int32_t, int32_t, int q) { return q == 3 ? RandomCode(rng) : uint16_t(rng()); }},
        {"flat", [](std::mt19937& rng, int32_t, int32_t, int q) { return q == 3 ? RandomCode(rng) : uint16_t(1234); }},
        {"almost flat",
         [](std::mt19937& rng, int32_t, int32_t, int q) {
             return q == 3 ? RandomCode(rng) : uint16_t(20000 + (rng() % 8 == 0 ? 1 : 0));
         }},
        {"extremes",
         [](std::mt19937& rng, int32_t, int32_t, int q) {
             static constexpr uint16_t kEnds[5] = {0, 1, 2, 65534, 65535};
             return q == 3 ? RandomCode(rng) : kEnds[rng() % 5];
         }},
        {"near white",
         [](std::mt19937& rng, int32_t, int32_t, int q) {
             return q == 3 ? RandomCode(rng) : uint16_t(65535 - rng() % 4);
         }},
        {"near black",
         [](std::mt19937& rng, int32_t, int32_t, int q) { return q == 3 ? RandomCode(rng) : uint16_t(rng() % 4); }},
        {"ramps",
         [](std::mt19937& rng, int32_t r, int32_t c, int q) {
             if (q == 3)
                 return uint16_t(rng() % 3 == 0);
             return uint16_t(1000 + 700 * c + (q == 1 ? 300 * r : 90 * r) + rng() % 8);
         }},
    };
}

}  // namespace dcbtest
