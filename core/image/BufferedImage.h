#pragma once
// CBufferedImage: the unit of pixel data that processing stages hand to each other. A
// rectangle of pixels with fSamplesPerPixel unsigned 16-bit samples each, interleaved, rows
// fSamplesPerRow samples apart. Sample s of pixel (x, y) is
// fData[y * fSamplesPerRow + x * fSamplesPerPixel + s], in native byte order.
//
// The image frees fOwnedBlock (when set) on destruction; fData lies inside it but need not
// be its start (a sub-image that took over a larger image's block points into it). Total
// sizes are computed in size_t: a size that cannot be held leaves the image without data
// (logged), and New, Clone and CopyRect return null for it.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <memory>
#include <string>

class CBufferedImage {
public:
    /// The row stride becomes the larger of samplesPerRow and width * samplesPerPixel (0 asks
    /// for packed rows). With a buffer the image wraps it, and frees it with delete[] when
    /// adopt is set; without one it allocates stride * height samples (not cleared).
    CBufferedImage(uint32_t width, uint32_t height, uint32_t samplesPerPixel, uint32_t samplesPerRow = 0,
                   uint16_t* buffer = nullptr, bool adopt = false);
    virtual ~CBufferedImage();

    CBufferedImage(const CBufferedImage&) = delete;
    CBufferedImage& operator=(const CBufferedImage&) = delete;

    /// As the constructor, or null when the size cannot be held.
    static std::unique_ptr<CBufferedImage> New(uint32_t width, uint32_t height, uint32_t samplesPerPixel,
                                               uint32_t samplesPerRow = 0, uint16_t* buffer = nullptr,
                                               bool adopt = false);

    /// A packed copy with a block of its own; null without data.
    std::unique_ptr<CBufferedImage> Clone() const;
    /// The first sample of pixel (x, y), or null outside the image (negative coordinates
    /// included).
    uint16_t* GetPixelPtr(int32_t x, int32_t y) const;
    /// The rectangle (right and bottom exclusive). Inside the image the result wraps this
    /// image's memory; with adopt it also takes over freeing this image's block, so that
    /// this image may be destroyed first. A rectangle reaching outside gives a packed copy
    /// whose outside parts repeat the nearest edge pixels. Null (logged) for an empty
    /// rectangle, one that misses the image, or a result too large to hold.
    std::unique_ptr<CBufferedImage> CopyRect(const CXRect& rect, bool adopt);
    /// Writes the rows' samples (fWidth * fSamplesPerPixel each, no padding, native order).
    /// A relative path is taken inside the dump folder of the support folder. False when the
    /// file cannot be written.
    bool DumpRaw(const std::string& path) const;

    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    uint32_t fSamplesPerPixel = 0;
    uint32_t fSamplesPerRow = 0;
    uint16_t* fData = nullptr;
    std::unique_ptr<uint16_t[]> fOwnedBlock;

private:
    size_t SampleOffset(uint32_t x, uint32_t y) const
    {
        return size_t(y) * fSamplesPerRow + size_t(x) * fSamplesPerPixel;
    }
    bool fFailed = false;
};
