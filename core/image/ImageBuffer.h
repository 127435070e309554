#pragma once
// CImageBuffer: a fixed-capacity store of RGB pixels (three 16-bit samples each, packed),
// filled and read a line at a time through a write and a read cursor. The image data holder
// hands its block out as the preview buffer.

#include "core/foundation/RGBPixel.h"

#include <cstdint>
#include <memory>

class CImageBuffer {
public:
    /// No block, size 0 x 0; only to be destroyed.
    CImageBuffer();
    /// A block of capacity pixels (not cleared), size 0 x 0, both cursors at its start.
    explicit CImageBuffer(uint32_t capacity);
    virtual ~CImageBuffer();

    CImageBuffer(const CImageBuffer&) = delete;
    CImageBuffer& operator=(const CImageBuffer&) = delete;

    /// True, with both cursors at the start, when width * height is below the capacity;
    /// false (nothing changed) otherwise, a size that fills the capacity exactly included.
    bool SetSize(int32_t width, int32_t height);
    void ResetReadPosition() { fReadPos = fBuffer.get(); }
    void ResetWritePosition() { fWritePos = fBuffer.get(); }
    /// Copies one line of fWidth pixels from src and advances the write cursor; nothing once
    /// every line of the current size is written. Always 0.
    int32_t PutLine(const uint16_t* src);
    /// Copies one line to dst and advances the read cursor; nothing once every line is read.
    int32_t GetLine(uint16_t* dst);
    /// Zeroes the pixels of the current size.
    void Clear();
    /// Pixel (x, y), or a zero pixel outside the current size.
    CRGBPixel GetPixel(int32_t x, int32_t y) const;
    /// GetPixel at ((width - 1) * fx, (height - 1) * fy), each rounded half away from zero.
    CRGBPixel GetPixelRelative(double fx, double fy) const;
    uint16_t* GetBuffer() const { return fBuffer.get(); }
    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    uint32_t GetCapacity() const { return fCapacity; }

private:
    const uint16_t* End() const { return fBuffer.get() + size_t(fPixelCount) * 3; }

    std::unique_ptr<uint16_t[]> fBuffer;
    int32_t fPixelCount = 0;
    uint32_t fCapacity = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    uint16_t* fReadPos = nullptr;
    uint16_t* fWritePos = nullptr;
};
