#pragma once
// cimg::Context renders rectangles of image recipes. It pulls each node's region of interest
// from its inputs, recursively, and evaluates premultiplied float RGBA tiles on the best free
// GPU device of the pool; when there is none, or a kernel cannot run there, it evaluates the
// kernels' C++ twins on the CPU instead.

#include "processing/gpu/CIImage.h"

namespace cimg {

class Context {
public:
    /// With useGpu false every render runs on the twins.
    explicit Context(bool useGpu = true) : useGpu_(useGpu) {}

    /// Renders the rectangle (origin rounded down, size rounded up) into caller memory, first
    /// row at the top, converted from the working space into the colour space (none: working
    /// values). Nothing is written for an empty or non-finite rectangle, a side above 65535,
    /// short rows or null memory (false, logged).
    bool render(const Image& image, const Rect& bounds, void* data, size_t rowBytes, ePixelFormat format,
                const ColorSpace* colorSpace);

    /// Whether the last render ran on a GPU device.
    bool lastRenderUsedGpu() const { return usedGpu_; }

private:
    bool useGpu_;
    bool usedGpu_ = false;
};

}  // namespace cimg
