/*
 * Holds or wraps blocks of 16-bit samples and cuts, copies and dumps rectangles of them. The
 * constructor settles the row stride and who frees the block, and New turns a refused size into
 * null. Clone and CopyRect build their results through New, so the size limits are checked in one
 * place. Rows are reached through their stride, which in a wrapped or cut image can be wider than
 * its pixels. A result that only wraps memory must not outlive the block behind it.
 */
#include "core/image/BufferedImage.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Samples a block may hold: its byte count must stay a valid size.
constexpr uint64_t kMaxSamples = uint64_t(PTRDIFF_MAX) / sizeof(uint16_t);

}  // namespace

CBufferedImage::CBufferedImage(uint32_t width, uint32_t height, uint32_t samplesPerPixel, uint32_t samplesPerRow,
                               uint16_t* buffer, bool adopt)
    : fWidth(width), fHeight(height), fSamplesPerPixel(samplesPerPixel)
{
    const uint64_t packed = uint64_t(width) * samplesPerPixel;
    const uint64_t stride = std::max<uint64_t>(samplesPerRow, packed);
    // Once the stride is known to fit 32 bits, its product with the 32-bit height cannot wrap in
    // 64 bits, so the second test is exact.
    if (stride > UINT32_MAX || stride * height > kMaxSamples) {
        DebugLog("Error! CBufferedImage::CBufferedImage() %u x %u x %u samples cannot be held", width, height,
                 samplesPerPixel);
        fWidth = fHeight = fSamplesPerPixel = 0;
        fFailed = true;
        // With adopt the caller has given the buffer up even when the size is refused, so it is
        // still freed with this object.
        if (buffer != nullptr && adopt)
            fOwnedBlock.reset(buffer);
        return;
    }
    fSamplesPerRow = uint32_t(stride);
    if (buffer != nullptr) {
        fData = buffer;
        if (adopt)
            fOwnedBlock.reset(buffer);
        return;
    }
    const uint64_t samples = stride * height;
    // No samples is not a failure: fData stays null, fFailed stays false, and New returns the
    // image.
    if (samples == 0)
        return;
    fOwnedBlock = std::make_unique_for_overwrite<uint16_t[]>(size_t(samples));
    fData = fOwnedBlock.get();
}

CBufferedImage::~CBufferedImage() = default;

std::unique_ptr<CBufferedImage> CBufferedImage::New(uint32_t width, uint32_t height, uint32_t samplesPerPixel,
                                                    uint32_t samplesPerRow, uint16_t* buffer, bool adopt)
{
    auto image = std::make_unique<CBufferedImage>(width, height, samplesPerPixel, samplesPerRow, buffer, adopt);
    if (image->fFailed)
        return nullptr;
    return image;
}

std::unique_ptr<CBufferedImage> CBufferedImage::Clone() const
{
    // An image of size zero has no data either, yet it clones to another empty image; only missing
    // data for a real size gives null.
    if (fData == nullptr && uint64_t(fWidth) * fHeight * fSamplesPerPixel != 0)
        return nullptr;
    std::unique_ptr<CBufferedImage> copy = New(fWidth, fHeight, fSamplesPerPixel);
    if (copy == nullptr)
        return nullptr;
    const size_t row = size_t(fWidth) * fSamplesPerPixel;
    if (row == 0)
        return copy;
    for (uint32_t y = 0; y < fHeight; ++y)
        std::memcpy(copy->fData + y * size_t(copy->fSamplesPerRow), fData + SampleOffset(0, y), row * 2);
    return copy;
}

uint16_t* CBufferedImage::GetPixelPtr(int32_t x, int32_t y) const
{
    // The casts make one comparison cover both ends: -1 becomes 4294967295, which is never below
    // the width.
    if (uint32_t(x) >= fWidth || uint32_t(y) >= fHeight || fData == nullptr)
        return nullptr;
    return fData + SampleOffset(uint32_t(x), uint32_t(y));
}

std::unique_ptr<CBufferedImage> CBufferedImage::CopyRect(const CXRect& rect, bool adopt)
{
    // In 64 bits the differences below cannot overflow, and the signed edges compare correctly
    // with the unsigned sizes.
    const int64_t l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    const int64_t W = fWidth, H = fHeight;
    if (l >= r || t >= b || r <= 0 || b <= 0 || l >= W || t >= H || fData == nullptr) {
        DebugLog("Error! CBufferedImage::CopyRect() rect L%dT%dR%dB%d misses the %u x %u image", rect.left, rect.top,
                 rect.right, rect.bottom, fWidth, fHeight);
        return nullptr;
    }
    const uint32_t w = uint32_t(r - l), h = uint32_t(b - t);
    if (l >= 0 && t >= 0 && r <= W && b <= H) {
        // The part keeps this image's stride, so its rows step over the pixels outside the
        // rectangle.
        auto part = New(w, h, fSamplesPerPixel, fSamplesPerRow, fData + SampleOffset(uint32_t(l), uint32_t(t)));
        if (part != nullptr && adopt)
            part->fOwnedBlock = std::move(fOwnedBlock);
        return part;
    }
    std::unique_ptr<CBufferedImage> out = New(w, h, fSamplesPerPixel);
    if (out == nullptr)
        return nullptr;
    const size_t spp = fSamplesPerPixel;
    const size_t pixelBytes = spp * 2;
    const int64_t cx0 = std::max<int64_t>(l, 0), cx1 = std::min(r, W);
    const int64_t cy0 = std::max<int64_t>(t, 0), cy1 = std::min(b, H);
    // Columns -2 to 5 of an image 4 wide give w 7, left 2, span 4 and right 1.
    const size_t left = size_t(cx0 - l), span = size_t(cx1 - cx0), right = size_t(w) - left - span;
    const size_t outRow = out->fSamplesPerRow;
    for (int64_t y = cy0; y < cy1; ++y) {
        uint16_t* dst = out->fData + size_t(y - t) * outRow;
        const uint16_t* src = fData + SampleOffset(uint32_t(cx0), uint32_t(y));
        std::memcpy(dst + left * spp, src, span * pixelBytes);
        const uint16_t* first = dst + left * spp;
        for (size_t x = 0; x < left; ++x)
            std::memcpy(dst + x * spp, first, pixelBytes);
        const uint16_t* last = dst + (left + span - 1) * spp;
        uint16_t* tail = dst + (left + span) * spp;
        for (size_t x = 0; x < right; ++x)
            std::memcpy(tail + x * spp, last, pixelBytes);
    }
    // This runs after the row loop because it repeats finished output rows, whose side padding
    // then fills the corners too.
    const size_t rowBytes = size_t(w) * pixelBytes;
    const uint16_t* firstRow = out->fData + size_t(cy0 - t) * outRow;
    for (int64_t y = 0; y < cy0 - t; ++y)
        std::memcpy(out->fData + size_t(y) * outRow, firstRow, rowBytes);
    const uint16_t* lastRow = out->fData + size_t(cy1 - 1 - t) * outRow;
    for (int64_t y = cy1 - t; y < int64_t(h); ++y)
        std::memcpy(out->fData + size_t(y) * outRow, lastRow, rowBytes);
    return out;
}

bool CBufferedImage::DumpRaw(const std::string& path) const
{
    std::string file = path;
    if (file.empty() || file[0] != '/') {
        std::string folder = CGenImage::GetDumpFolder();
        if (folder.empty())
            return false;
        file = folder + file;
    }
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr)
        return false;
    const size_t row = size_t(fWidth) * fSamplesPerPixel;
    bool ok = true;
    if (fData != nullptr && row != 0)
        for (uint32_t y = 0; y < fHeight && ok; ++y)
            ok = std::fwrite(fData + SampleOffset(0, y), 2, row, f) == row;
    // fclose comes first so that the file is closed even after a failed write; it also flushes, so
    // a late write error shows here.
    return std::fclose(f) == 0 && ok;
}
