#pragma once
// Light-weight typed windows onto pixel memory, for the fringe removal. A view does not own
// its pixels: it is a data pointer, a width and height in pixels and a row stride in samples.
// COwnedImageView adds the block it allocated; its rows are packed. UImageView builds views
// from CGenImage images, copies them and halves or doubles 16-bit images with small Gaussian
// kernels.
//
// Views never read outside their data: a sub-view that does not lie inside its view throws
// std::runtime_error, a CGenImage of the wrong type std::logic_error, with the fixed texts
// below. The stages that use views catch them at their boundary.

#include "core/foundation/MemoryBuffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

class CGenImage;

namespace imageview {
inline constexpr const char* kSubViewError = "CImageView::SubView: Cropped area is invalid";
inline constexpr const char* kTypeError = "Incorrect types between UImageView and CGenImage instance";
inline constexpr const char* kVectorSizeError = "UImageView: Supplied dimensions for vector image does not match its size";
inline constexpr const char* kConsistencyError = "Views are not consistent in size";
}  // namespace imageview

/// A window of N interleaved samples of type T per pixel.
template <class T, int N>
class CImageView {
public:
    static constexpr int kSamples = N;
    using Sample = T;

    CImageView() = default;
    CImageView(T* data, int32_t width, int32_t height, int32_t stride)
        : fData(data), fWidth(width), fHeight(height), fStride(stride)
    {
    }

    T* Row(int32_t y) const { return fData + int64_t(y) * fStride; }
    T* Pixel(int32_t x, int32_t y) const { return Row(y) + int64_t(x) * N; }
    bool SameSize(int32_t width, int32_t height) const { return fWidth == width && fHeight == height; }
    template <class U, int M>
    bool SameSize(const CImageView<U, M>& other) const
    {
        return SameSize(other.fWidth, other.fHeight);
    }

    /// The rectangle at (x, y) with the same stride; throws the sub-view text when it does not
    /// lie inside this view.
    CImageView SubView(int32_t x, int32_t y, int32_t width, int32_t height) const
    {
        if (x < 0 || y < 0 || width < 0 || height < 0 || x >= fWidth || y >= fHeight ||
            int64_t(x) + width > fWidth || int64_t(y) + height > fHeight)
            throw std::runtime_error(imageview::kSubViewError);
        return CImageView(Pixel(x, y), width, height, fStride);
    }

    T* fData = nullptr;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fStride = 0;  // samples from one row to the next
};

/// A view over a block of its own (packed rows), freed when the view is destroyed or moved from.
/// Blocks of a few MiB and more are mapped on huge pages (CLargeBuffer): their first touch
/// costs one page fault per 2 MiB, and they read as zeros without being filled.
template <class T, int N>
class COwnedImageView : public CImageView<T, N> {
public:
    COwnedImageView() = default;
    /// A packed width x height view with every sample set to fill.
    COwnedImageView(int32_t width, int32_t height, T fill = T()) : COwnedImageView(Make(width, height, AllZeroBits(fill)))
    {
        if (!AllZeroBits(fill))
            std::fill(this->fData, this->fData + size_t(width) * size_t(height) * N, fill);
    }
    /// A packed view whose samples the caller writes before reading.
    static COwnedImageView Uninitialised(int32_t width, int32_t height) { return Make(width, height, false); }
    /// A packed copy of the view's pixels (the stride padding dropped).
    explicit COwnedImageView(const CImageView<T, N>& source) : COwnedImageView(Uninitialised(source.fWidth, source.fHeight))
    {
        const size_t row = size_t(source.fWidth) * N * sizeof(T);
        for (int32_t y = 0; y < source.fHeight && row > 0; ++y)
            std::memcpy(this->Row(y), source.Row(y), row);
    }
    COwnedImageView(COwnedImageView&& other) noexcept { *this = std::move(other); }
    COwnedImageView& operator=(COwnedImageView&& other) noexcept
    {
        fBlock = std::move(other.fBlock);
        static_cast<CImageView<T, N>&>(*this) = other;
        static_cast<CImageView<T, N>&>(other) = CImageView<T, N>();
        return *this;
    }
    COwnedImageView(const COwnedImageView&) = delete;
    COwnedImageView& operator=(const COwnedImageView&) = delete;

    const CImageView<T, N>& View() const { return *this; }

private:
    static bool AllZeroBits(const T& value)
    {
        const T zero{};
        return std::memcmp(&value, &zero, sizeof(T)) == 0;
    }
    // zeroed: the samples must read as zeros (a mapped block does; a malloc'd one is filled).
    static COwnedImageView Make(int32_t width, int32_t height, bool zeroed)
    {
        if (width < 0 || height < 0)
            throw std::logic_error(imageview::kVectorSizeError);
        const size_t count = size_t(width) * size_t(height) * N;
        COwnedImageView view;
        if (count > 0 && (count > SIZE_MAX / sizeof(T) || !view.fBlock.Allocate(count * sizeof(T), zeroed)))
            throw std::bad_alloc();
        static_cast<CImageView<T, N>&>(view) =
            CImageView<T, N>(reinterpret_cast<T*>(view.fBlock.Data()), width, height, width * N);
        return view;
    }

    CLargeBuffer fBlock;
};

/// 16-bit RGB pixels and 8-bit masks, the two views the fringe removal works on.
using CRGBView = CImageView<uint16_t, 3>;
using CMaskView = CImageView<uint8_t, 1>;
using COwnedRGBView = COwnedImageView<uint16_t, 3>;
using COwnedMaskView = COwnedImageView<uint8_t, 1>;

/// Views from CGenImage images, and the factor-two scalings.
class UImageView {
public:
    /// The image's pixels as an RGB view (stride = line bytes / 2); throws the type text
    /// unless the image holds three unsigned 16-bit channels.
    static CRGBView FromGenImage(const CGenImage& image);
    /// A float view over values that must hold width x height entries; throws the
    /// vector-size text otherwise.
    static CImageView<float, 1> FromVector(std::vector<float>& values, int32_t width, int32_t height);
    /// Throws the consistency text unless both views have the same size.
    template <class A, class B>
    static void CheckConsistent(const A& a, const B& b)
    {
        if (!a.SameSize(b))
            throw std::runtime_error(imageview::kConsistencyError);
    }

    /// A new image of half the width and height (odd sizes first extended by repeating the
    /// last column or row), filtered by a four-tap Gaussian of sigma. The source holds
    /// unsigned 16-bit samples of any channel count (else the type text is thrown).
    static std::unique_ptr<CGenImage> Downscale2x(const CGenImage& source, double sigma);
    /// The same into an image the caller holds (of the source's channels and the halved
    /// size, else the type or consistency text is thrown), so that its memory can serve again.
    static void Downscale2x(const CGenImage& source, double sigma, CGenImage& out);
    /// A new image of twice the width and height, three-tap Gaussian of sigma.
    static std::unique_ptr<CGenImage> Upscale2x(const CGenImage& source, double sigma);
    /// The same into an image the caller holds, as Downscale2x.
    static void Upscale2x(const CGenImage& source, double sigma, CGenImage& out);
    /// A 16-bit weight plane doubled in both directions, each output sample the largest of
    /// the 2 x 2 input samples from (x / 2, y / 2), clamped to the last column and row.
    static COwnedImageView<uint16_t, 1> UpscaleMax2x(const CImageView<uint16_t, 1>& source);
    /// The same into a view of twice the source's size (else the consistency text is thrown).
    static void UpscaleMax2x(const CImageView<uint16_t, 1>& source, const CImageView<uint16_t, 1>& out);
};
