#pragma once
// The image descriptor of the directional interpolators and its helpers: descriptors of
// buffered and generic images, page-aligned destination blocks with rows padded to 512 bytes,
// the buffered image that adopts such a block, and the border margin of a colour-filter
// strength.

#include <cstddef>
#include <cstdint>
#include <memory>

class CBufferedImage;
class CGenImage;

/// One 16-bit image as the interpolators see it.
struct sGGDirImage {
    /// First sample of the first row.
    uint16_t* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    /// Samples per pixel: 1 for a mosaic, 3 for RGB.
    int32_t samples = 0;
    /// Bytes from one row to the next.
    int32_t rowBytes = 0;
    /// Size of the block when GGDirAllocImage made it (free it with GGDirFreeImage); 0 when
    /// the descriptor only describes memory owned elsewhere.
    size_t allocatedBytes = 0;
};

/// The descriptor of a buffered image's memory (not owned).
sGGDirImage& GGDirWrapImage(sGGDirImage& image, const CBufferedImage& buffered);
/// The descriptor of a generic 16-bit image's memory (not owned).
sGGDirImage& GGDirWrapGenImage(sGGDirImage& image, const CGenImage& generic);
/// A page-aligned block of height rows of width x samples 16-bit samples, each row padded to
/// a multiple of 512 bytes, the whole rounded up to pages; the contents are not cleared. A
/// size that cannot be held or an allocation failure leaves the descriptor without data.
sGGDirImage& GGDirAllocImage(sGGDirImage& image, int32_t width, int32_t height, int32_t samples);
/// Frees a block of GGDirAllocImage and clears the descriptor; a descriptor of memory owned
/// elsewhere is only cleared.
void GGDirFreeImage(sGGDirImage& image);
/// A buffered image over the descriptor's memory. With takeOwnership the image frees a block
/// of GGDirAllocImage (with free) when it is destroyed, and the descriptor no longer owns it.
/// Null for a descriptor without data.
std::unique_ptr<CBufferedImage> GGDirMakeBufferedImage(sGGDirImage& image, bool takeOwnership);

/// The border that an interpolator cannot fill for a colour-filter strength: 16 for 0, 30
/// for a negative strength, otherwise min(c, 40) + 4 (at least 14) plus 16.
int32_t GetInterpolationMargin(int32_t colorFilter);
