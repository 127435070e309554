#pragma once
// LensFilter: lens corrections on the GPU (light fall-off, lateral chromatic aberration and
// distortion), in one of two ways:
//
// - Map mode (inputPixelSize below 0.00001): the lens is a grid of InputMapWidth x
//   InputMapHeight nodes laid over the image, inputScaleFactor pixels apart at zoom 1, node
//   (c, r) (row 0 at the top) at (E.x + c s z, E.y + (H - 1 - r) s z) in the y-up working
//   coordinates of the input's extent E. inputData holds the nodes as an image of W x H
//   texels (first row the top row of nodes): x and y the distortion displacement to the
//   source position in pixels at zoom 1 (x right, y down), z the fall-off gain - 1, w unused;
//   inputCA holds the chromatic displacements on the same grid: x, y for red, z, w for blue.
//   The grid is meant to reach the far edges of the image; a position beyond its last node
//   reads no displacement and no gain.
// - Centre mode: the lens is radial about an optical centre (inputCenter, in y-down image
//   coordinates; else the centre of the extent), with a radial table of 4096 entries in
//   inputData, a 64 x 64 image of four floats per texel with the bottom row first: entry k is
//   texel (k mod 64, k div 64), for points whose distance to the centre is k / inputPixelSize
//   pixels at zoom 1 (beyond the table the last entry holds). Its x is the red displacement
//   along the radius (pixels at zoom 1, outwards), y the distortion displacement, z the blue
//   displacement, w the fall-off gain - 1; with inputUseDNG x, y and z are the WarpRectilinear
//   factors G of red, green and blue (a point reads from C + G (p - C)).
//
// inputDataMap holds the same data as raw floats for the regions of interest (the radial
// table bottom row first, the node map top row first). Corrections (inputCorrection): 1
// chromatic aberration, 2 distortion, 4 fall-off. The zoom is the larger side of the input
// over inputPixelWidth (1 in centre mode with a centre given); below 0.49 the chromatic
// correction is dropped when inputMaxMoveCA x zoom is below 2.
//
// With a centre given the image is corrected upside down, so that the centre's y-down
// coordinates are the kernels' own, and turned back before it is handed out.
//
// The kernels are the list "lf" (source "Lensfilter", 13 kernels; positions 0, 10 and 11
// unused) with C++ twins of the same arithmetic.

#include "processing/gpu/CIFilter.h"

#include <memory>
#include <vector>

namespace cimg {

class LensFilter : public Filter {
public:
    LensFilter();

    /// inputData read with nearest filtering (no image without inputData).
    Sampler dataSampler() const;
    Image kernelVignetting(const Sampler& S, Vec2 C, float zoom) const;
    Image kernelAberrationVignetting(const Sampler& S, Vec2 C, float zoom) const;
    /// Types 2 (cubic weights), 3 (Lanczos-3) and 4 (Lanczos-4); any other gives no image.
    Image kernelDistortion(const Sampler& S, Vec2 C, int interpolationType, float zoom) const;
    Image kernelDNG(const Sampler& S, Vec2 C, float zoom) const;
    Image vignetting(const Sampler& S, float zoom) const;
    Image aberrationVignetting(const Sampler& S, float zoom) const;
    /// Linear with the debug key "PrevLensLinear", else Lanczos-3.
    Image distortion(const Image& image, float zoom) const;
    Image outputImage() override;

    /// The node map's region of a requested rectangle (y up): the source reach of the node
    /// rows and columns around it; the empty rectangle where the request covers less than
    /// one node column or row.
    static Rect wtxRegionOfDist(const std::vector<float>& nodeMap, int width, int height, double biasX, double biasY,
                                double zoom, double scaleFactor, const Rect& destRect);
    /// The source bounds of the radial table for a requested rectangle (y up): five points
    /// along each edge, each edge's bound 2 x extreme - runner-up, 3 pixels wider. With dng
    /// the factors of all three planes count; otherwise the distortion displacement.
    static Rect RadialSourceBounds(const std::vector<float>& table, Vec2 C, float pixelSizeOverZoom, float zoom,
                                   bool dng, const Rect& destRect);
    /// Entry k (held at 4095) of plane 0..3 of a radial table of 4096 x 4 floats.
    static float RadialEntry(const std::vector<float>& table, int k, int plane);

private:
    const FloatData* DataMap(size_t needed) const;
    double Number(const char* key, double fallback) const;

    std::vector<std::shared_ptr<Kernel>> kernels_;
};

}  // namespace cimg
