#pragma once
// A known-truth scene for the whole DCB demosaic, in linear camera RGB (16 bits): a chart of
// flat colour patches on the left, two slanted edges (one near vertical, one near horizontal)
// in the middle and a tinted zone plate on the right. Mosaicked RGGB (red at even row and
// even column), it is what the tests and the benchmark demosaic; the truth is what they
// measure against. Also the tiling of the demosaic stage and the PSNR.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace dcbscene {

struct sRect {
    int32_t left, top, right, bottom;  // right and bottom excluded
};

/// The scene of width x height pixels (both even); the chart takes the left half, the edges
/// the next quarter and the zone plate the last one.
class CScene {
public:
    static constexpr int32_t kPatch = 32;

    /// keep false renders pixels only when asked (Truth, Mosaic), for sizes where a stored
    /// truth would weigh on what is measured; At and Rgb then have nothing to give.
    CScene(int32_t width, int32_t height, bool keep = true) : fWidth(width), fHeight(height)
    {
        if (!keep)
            return;
        fRgb.resize(size_t(width) * height * 3);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                uint16_t rgb[3];
                Truth(x, y, rgb);
                std::copy_n(rgb, 3, fRgb.begin() + (int64_t(y) * width + x) * 3);
            }
        }
    }

    int32_t Width() const { return fWidth; }
    int32_t Height() const { return fHeight; }
    uint16_t At(int32_t x, int32_t y, int q) const { return fRgb[(size_t(y) * fWidth + x) * 3 + q]; }
    /// The 16-bit truth of a pixel, rendered.
    void Truth(int32_t x, int32_t y, uint16_t rgb[3]) const
    {
        double v[3];
        Render(x, y, v);
        for (int q = 0; q < 3; ++q)
            rgb[q] = uint16_t(std::clamp(std::lround(v[q]), 0L, 65535L));
    }
    const std::vector<uint16_t>& Rgb() const { return fRgb; }
    /// The chart: whole patches only.
    sRect Chart() const { return {0, 0, ChartColumns() * kPatch, (fHeight / kPatch) * kPatch}; }
    int32_t ChartColumns() const { return (fWidth / 2) / kPatch; }

    /// The mosaic: each pixel's own colour.
    std::vector<uint16_t> Mosaic() const
    {
        std::vector<uint16_t> bayer(size_t(fWidth) * fHeight);
        for (int32_t y = 0; y < fHeight; ++y) {
            for (int32_t x = 0; x < fWidth; ++x) {
                uint16_t rgb[3];
                Truth(x, y, rgb);
                bayer[size_t(y) * fWidth + x] = rgb[CDcbInterpolation::ColorAt(y, x)];
            }
        }
        return bayer;
    }

    static constexpr double kSurround = 12000;

    /// The colour of chart patch (column i, row j): a level between 4000 and 32000 tinted by
    /// 0.55 to 1.45 in each channel, as camera colours of printed patches are.
    static void PatchColour(int32_t i, int32_t j, double rgb[3])
    {
        auto unit = [&](uint32_t salt) {
            const uint32_t h = (uint32_t(i) * 73856093u) ^ (uint32_t(j) * 19349663u) ^ (salt * 83492791u);
            return double((h * 2654435761u) >> 8) / double(1u << 24);
        };
        const double level = 4000 + 28000 * unit(7);
        for (int q = 0; q < 3; ++q)
            rgb[q] = std::min(60000.0, level * (0.55 + 0.9 * unit(uint32_t(q + 1))));
    }

private:
    void Render(int32_t x, int32_t y, double rgb[3]) const
    {
        const int32_t chartRight = ChartColumns() * kPatch;
        const int32_t edgesRight = chartRight + (fWidth - chartRight) / 2;
        if (x < chartRight && y < (fHeight / kPatch) * kPatch) {
            // Each patch sits in its cell on a grey surround, its edges a smooth step about a
            // pixel wide, as a lens would show a printed chart.
            const int32_t i = x / kPatch, j = y / kPatch;
            PatchColour(i, j, rgb);
            const double inset = std::min({x - i * kPatch, (i + 1) * kPatch - 1 - x, y - j * kPatch,
                                           (j + 1) * kPatch - 1 - y}) - 3.5;
            const double t = 0.5 * (1 + std::tanh(inset / 0.8));
            for (int q = 0; q < 3; ++q)
                rgb[q] = kSurround + (rgb[q] - kSurround) * t;
            return;
        }
        if (x < edgesRight) {
            // A dark and a bright side, the edge a smooth step about a pixel wide, slanted by
            // one pixel in eight: near vertical in the upper half, near horizontal below.
            const double cx = (chartRight + edgesRight) / 2.0;
            const double cy = fHeight / 2.0;
            const double distance = y < fHeight / 2 ? (x - cx) - (y - cy / 2) / 8 : (y - 1.5 * cy) - (x - cx) / 8;
            const double t = 0.5 * (1 + std::tanh(distance / 0.7));
            static constexpr double kDark[3] = {4000, 5200, 3100};
            static constexpr double kBright[3] = {30000, 36000, 24000};
            for (int q = 0; q < 3; ++q)
                rgb[q] = kDark[q] + (kBright[q] - kDark[q]) * t;
            return;
        }
        const double cx = (edgesRight + fWidth) / 2.0;
        const double cy = fHeight / 2.0;
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        const double v = 15000 + 10000 * std::cos(r2 / 400.0);
        rgb[0] = 0.8 * v;
        rgb[1] = v;
        rgb[2] = 0.6 * v;
    }

    int32_t fWidth;
    int32_t fHeight;
    std::vector<uint16_t> fRgb;
};

/// PSNR (peak 65535) of a against b, 3 values a pixel, width w, over rectangle r.
inline double Psnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t w, const sRect& r)
{
    double sum = 0;
    uint64_t n = 0;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
            for (int q = 0; q < 3; ++q) {
                const double d = double(a[(size_t(y) * w + x) * 3 + q]) - double(b[(size_t(y) * w + x) * 3 + q]);
                sum += d * d;
                ++n;
            }
        }
    }
    const double mse = sum / double(n);
    return mse == 0 ? 200.0 : 10 * std::log10(65535.0 * 65535.0 / mse);
}

/// PSNR (peak 65535) of rgb (3 values a pixel, the scene's width) against the rendered truth
/// over rectangle r: for scenes that keep no truth.
inline double PsnrAgainstTruth(const CScene& scene, const std::vector<uint16_t>& rgb, const sRect& r)
{
    double sum = 0;
    uint64_t n = 0;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
            uint16_t truth[3];
            scene.Truth(x, y, truth);
            for (int q = 0; q < 3; ++q) {
                const double d = double(rgb[(size_t(y) * scene.Width() + x) * 3 + q]) - truth[q];
                sum += d * d;
                ++n;
            }
        }
    }
    const double mse = sum / double(n);
    return mse == 0 ? 200.0 : 10 * std::log10(65535.0 * 65535.0 / mse);
}

/// The whole image through one object, as one crop: mosaic in, RGB out (3 values a pixel).
/// fbdd is the noise-reducing level; false when Run fails.
inline bool DemosaicWhole(const CScene& scene, std::vector<uint16_t>& rgb, int32_t fbdd = 0)
{
    std::vector<uint16_t> bayer = scene.Mosaic();
    rgb.assign(size_t(scene.Width()) * scene.Height() * 3, 0);
    const CXRect rect(0, 0, scene.Width(), scene.Height());
    CDcbInterpolation dcb(scene.Width(), scene.Height(), bayer.data(), rect, 0, 1.0, 20.0, 0, 0, 0, 1.0, 1.0, 1.0,
                          fbdd, 0, 0, rgb.data(), false);
    return dcb.Run();
}

/// One tile of the demosaic stage: the output rectangle and the source crop around it (grown
/// by 16 on every side, cut at the image, starting on a red sample, its width a multiple of 4
/// where the image allows).
struct sTile {
    sRect out;
    sRect source;
};

inline std::vector<sTile> CutTiles(int32_t width, int32_t height, int32_t tileWidth, int32_t tileHeight)
{
    std::vector<sTile> tiles;
    for (int32_t top = 0; top < height; top += tileHeight) {
        for (int32_t left = 0; left < width; left += tileWidth) {
            sTile t;
            t.out = {left, top, std::min(width, left + tileWidth), std::min(height, top + tileHeight)};
            t.source = {std::max(0, left - 16) & ~1, std::max(0, top - 16) & ~1, std::min(width, t.out.right + 16),
                        std::min(height, t.out.bottom + 16)};
            while ((t.source.right - t.source.left) % 4 != 0 && t.source.right < width)
                ++t.source.right;
            tiles.push_back(t);
        }
    }
    return tiles;
}

/// Demosaics one tile of the mosaic (its own copy of the source crop, one object) into its
/// place in rgb (3 values a pixel, the whole image); false when Run fails.
inline bool DemosaicTile(const std::vector<uint16_t>& mosaic, int32_t width, const sTile& t, std::vector<uint16_t>& rgb)
{
    const int32_t sw = t.source.right - t.source.left;
    const int32_t sh = t.source.bottom - t.source.top;
    std::vector<uint16_t> crop(size_t(sw) * sh);
    for (int32_t y = 0; y < sh; ++y)
        std::copy_n(mosaic.begin() + (int64_t(t.source.top) + y) * width + t.source.left, sw,
                    crop.begin() + int64_t(y) * sw);
    const int32_t ow = t.out.right - t.out.left;
    const int32_t oh = t.out.bottom - t.out.top;
    std::vector<uint16_t> out(size_t(ow) * oh * 3);
    const CXRect rect(t.out.left, t.out.top, t.out.right, t.out.bottom);
    CDcbInterpolation dcb(sw, sh, crop.data(), rect, t.out.left - t.source.left, 1.0, 20.0,
                          t.out.top - t.source.top, 0, 0, 1.0, 1.0, 1.0, 0, 0, 0, out.data(), false);
    if (!dcb.Run())
        return false;
    for (int32_t y = 0; y < oh; ++y)
        std::copy_n(out.begin() + int64_t(y) * ow * 3, ow * 3,
                    rgb.begin() + ((int64_t(t.out.top) + y) * width + t.out.left) * 3);
    return true;
}

}  // namespace dcbscene
