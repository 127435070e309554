#pragma once
// The recipe nodes behind cimg::Image, shared by the image operations and the renderer.

#include "processing/gpu/CIImage.h"

namespace cimg {

struct sNode {
    enum eKind { kEmpty, kBitmap, kConstant, kResample, kKernel };
    eKind kind = kEmpty;
    Rect extent;

    // kBitmap: width x height working pixels, row 0 at the bottom, at (0, 0).
    std::shared_ptr<const std::vector<float>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;

    // kConstant.
    Vec4 color{0, 0, 0, 0};

    // kResample: each output pixel centre p reads the input at inverse(p), clamped into
    // clampRect when clamp is set, and is transparent outside cropRect when crop is set.
    std::shared_ptr<const sNode> input;
    AffineTransform inverse;
    eFilterMode filter = eFilterMode::kNearest;
    bool clamp = false;
    Rect clampRect;
    bool crop = false;
    Rect cropRect;
    bool identity = false;  // no transform: the region of interest is the output region

    // kKernel.
    std::shared_ptr<const Kernel> kernel;
    std::vector<Argument> args;
    RoiCallback roi;
};

}  // namespace cimg
