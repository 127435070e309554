/*
 * Fills, allocates, frees and hands over the descriptors through which 16-bit images reach the
 * interpolators. Functions that fill a descriptor clear it first, so a refused size or failed
 * allocation shows as null data. Ownership rests on allocatedBytes alone: handing a block to a
 * buffered image zeroes it, so that only one side frees the block.
 */
#include "processing/demosaic_interp/GGDirImage.h"

#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unistd.h>

namespace {

/// A buffered image over a block of posix_memalign, which it frees with free.
class CAlignedBufferedImage : public CBufferedImage {
public:
    CAlignedBufferedImage(const sGGDirImage& image, bool own)
        : CBufferedImage(uint32_t(image.width), uint32_t(image.height), uint32_t(image.samples),
                         uint32_t(image.rowBytes / 2), image.data, false),
          fBlock(own ? image.data : nullptr)
    {
    }
    // A borrowed image holds null in fBlock, which free ignores.
    ~CAlignedBufferedImage() override { std::free(fBlock); }

private:
    void* fBlock;
};

}  // namespace

sGGDirImage& GGDirWrapImage(sGGDirImage& image, const CBufferedImage& buffered)
{
    image = {};
    image.data = buffered.GetPixelPtr(0, 0);
    image.width = int32_t(buffered.fWidth);
    image.height = int32_t(buffered.fHeight);
    image.samples = int32_t(buffered.fSamplesPerPixel);
    const uint64_t rowBytes = uint64_t(buffered.fSamplesPerRow) * 2;
    image.rowBytes = rowBytes <= uint64_t(std::numeric_limits<int32_t>::max()) ? int32_t(rowBytes) : 0;
    // A row step past the 32-bit range, such as 2^30 samples (2^31 bytes), drops the data but
    // keeps the dimensions, so callers must test data.
    if (image.rowBytes == 0)
        image.data = nullptr;
    return image;
}

sGGDirImage& GGDirWrapGenImage(sGGDirImage& image, const CGenImage& generic)
{
    image = {};
    image.data = reinterpret_cast<uint16_t*>(generic.fBuffer.pC);
    image.width = generic.fWidth;
    image.height = generic.fHeight;
    image.samples = generic.fChannels;
    image.rowBytes = generic.fLineBytes;
    return image;
}

sGGDirImage& GGDirAllocImage(sGGDirImage& image, int32_t width, int32_t height, int32_t samples)
{
    image = {};
    if (width <= 0 || height <= 0 || samples <= 0)
        return image;
    // For example, 1000 pixels of 3 samples take 6000 bytes, padded to 6144.
    const uint64_t rowBytes = (uint64_t(width) * uint64_t(samples) * 2 + 511) / 512 * 512;
    if (rowBytes > uint64_t(std::numeric_limits<int32_t>::max()))
        return image;
    const uint64_t page = uint64_t(std::max(1, getpagesize()));
    const uint64_t bytes = rowBytes * uint64_t(height);
    // The second test leaves room for adding page - 1 in the rounding below.
    if (bytes / uint64_t(height) != rowBytes || bytes > std::numeric_limits<size_t>::max() - page)
        return image;
    const size_t allocated = size_t((bytes + page - 1) / page * page);
    void* block = nullptr;
    if (posix_memalign(&block, size_t(page), allocated) != 0 || block == nullptr)
        return image;
    image.data = static_cast<uint16_t*>(block);
    image.width = width;
    image.height = height;
    image.samples = samples;
    image.rowBytes = int32_t(rowBytes);
    image.allocatedBytes = allocated;
    return image;
}

void GGDirFreeImage(sGGDirImage& image)
{
    // Copies of a descriptor share the block, so only one of them may be freed.
    if (image.allocatedBytes != 0)
        std::free(image.data);
    image = {};
}

std::unique_ptr<CBufferedImage> GGDirMakeBufferedImage(sGGDirImage& image, bool takeOwnership)
{
    if (image.data == nullptr || image.width <= 0 || image.height <= 0 || image.samples <= 0)
        return nullptr;
    const bool own = takeOwnership && image.allocatedBytes != 0;
    auto result = std::make_unique<CAlignedBufferedImage>(image, own);
    // Cleared only once the image exists: if its construction throws, the descriptor still owns
    // the block. The data pointer stays, valid only while the image lives.
    if (own)
        image.allocatedBytes = 0;
    return result;
}

int32_t GetInterpolationMargin(int32_t colorFilter)
{
    if (colorFilter == 0)
        return 16;
    if (colorFilter < 0)
        return 30;
    int32_t r = std::min(colorFilter, 40) + 4;
    // Strengths 1 to 10 thus all give 30, 20 gives 40, and 40 or more give 60.
    if (r <= 13)
        r = 14;
    return r + 16;
}
