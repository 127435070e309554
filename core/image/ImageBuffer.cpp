/*
 * Stores packed RGB lines in one block allocated at construction. SetSize chooses how much of it
 * is in use and rewinds both cursors, so it must precede any line copy. PutLine and GetLine then
 * advance separate cursors, while the pixel getters index the block directly and leave the cursors
 * alone.
 */
#include "core/image/ImageBuffer.h"

#include <cmath>
#include <cstring>

CImageBuffer::CImageBuffer() = default;

CImageBuffer::CImageBuffer(uint32_t capacity)
    : fBuffer(std::make_unique_for_overwrite<uint16_t[]>(size_t(capacity) * 3)), fCapacity(capacity)
{
    fReadPos = fWritePos = fBuffer.get();
}

CImageBuffer::~CImageBuffer() = default;

bool CImageBuffer::SetSize(int32_t width, int32_t height)
{
    // Negative sizes turn into huge unsigned ones and are refused with the rest.
    const uint64_t pixels = uint64_t(uint32_t(width)) * uint64_t(uint32_t(height));
    if (fBuffer == nullptr || pixels >= fCapacity)
        return false;
    fWidth = width;
    fHeight = height;
    fPixelCount = int32_t(pixels);
    fReadPos = fWritePos = fBuffer.get();
    return true;
}

int32_t CImageBuffer::PutLine(const uint16_t* src)
{
    // The cursor moves by whole lines from the start, so being below End() means a full line still
    // fits.
    if (src != nullptr && fWritePos != nullptr && fWritePos < End()) {
        std::memcpy(fWritePos, src, size_t(fWidth) * 3 * sizeof(uint16_t));
        fWritePos += size_t(fWidth) * 3;
    }
    return 0;
}

int32_t CImageBuffer::GetLine(uint16_t* dst)
{
    if (dst != nullptr && fReadPos != nullptr && fReadPos < End()) {
        std::memcpy(dst, fReadPos, size_t(fWidth) * 3 * sizeof(uint16_t));
        fReadPos += size_t(fWidth) * 3;
    }
    return 0;
}

void CImageBuffer::Clear()
{
    // The cursors stay where they are.
    if (fPixelCount > 0)
        std::memset(fBuffer.get(), 0, size_t(fPixelCount) * 3 * sizeof(uint16_t));
}

CRGBPixel CImageBuffer::GetPixel(int32_t x, int32_t y) const
{
    // The unsigned casts make negative coordinates huge, so one comparison rejects both sides.
    if (uint32_t(x) >= uint32_t(fWidth) || uint32_t(y) >= uint32_t(fHeight))
        return CRGBPixel();
    // With width 4, pixel (1, 2) starts at sample (2 * 4 + 1) * 3 = 27.
    return CRGBPixel(fBuffer.get() + (size_t(y) * uint32_t(fWidth) + uint32_t(x)) * 3);
}

CRGBPixel CImageBuffer::GetPixelRelative(double fx, double fy) const
{
    const double x = std::round((fWidth - 1) * fx), y = std::round((fHeight - 1) * fy);
    // Outside the int range (or not a number) is outside the buffer.
    if (!(x >= 0 && x < 2147483647.0 && y >= 0 && y < 2147483647.0))
        return CRGBPixel();
    return GetPixel(int32_t(x), int32_t(y));
}
