// The quick images of a raw file: the thumbnail of an IFD turned to the capture's orientation
// and cut to the thumbnail crop, RGB previews decimated straight from the raw samples, and
// 8-bit stored previews turned back into 16-bit camera RGB.

#include "core/rawfile/RawImageFileData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Matrix3x3.h"
#include "core/rawfile/PreviewTurnSsse3.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace TiffTags;

namespace {

constexpr int32_t kDefaultPreviewPixels = 250000;
constexpr uint16_t kColorMatrix1 = 50721;
constexpr int32_t kRgbSamplesBitsPerPixel = 42;  // three 14-bit samples in 16-bit words
constexpr uint64_t kMaxPreviewPixels = uint64_t(1) << 28;

// Bits per pixel of the data formats 1 to 12; 0 where a format has no thumbnail layout.
int32_t BitsPerPixelOfFormat(int32_t format)
{
    switch (format) {
    case kDataFormatCfa16: return 16;
    case kDataFormatRgb8: return 24;
    case kDataFormatRgb16: return 48;
    case kDataFormatSixShot: case kDataFormatSixShotLossless: return 96;
    case kDataFormatFourShot: case kDataFormatFourShotLossless: return 64;
    case kDataFormatSixteenShot: case kDataFormatSixteenShotLossless: return 256;
    default: return 0;
    }
}

// The preview's RGB to XYZ (rows sum to 1).
const CMatrix3x3 kPreviewToXyz(0.548095658, 0.301109907, 0.150794435, 0.326409201, 0.652360735, 0.021230064,
                               0.118993331, -0.037905229, 0.918911897);

// The 8-bit code of a 16-bit linear value in the stored previews.
int32_t PreviewCode(uint32_t v)
{
    if (v < 64) return int32_t(v >> 4);
    if (v < 256) return int32_t((v >> 5) + 2);
    if (v < 1024) return int32_t(((v * 160) >> 13) + 5);
    if (v < 3584) return int32_t((v >> 6) + 9);
    if (v < 7168) return int32_t(((v * 96) >> 13) + 23);
    if (v < 12288) return int32_t((v >> 7) + 51);
    if (v < 18436) return int32_t(((v * 40) >> 13) + 87);
    if (v < 20480) return int32_t((v >> 8) + 105);
    if (v < 26624) return int32_t(((v * 24) >> 13) + 125);
    if (v < 45056) return int32_t((v >> 9) + 151);
    if (v < 57344) return int32_t((v >> 10) + 195);
    if (v < 65535) return int32_t((v >> 11) + 223);
    return 255;
}

std::unique_ptr<uint16_t[]> NewSamples(uint64_t count)
{
    try {
        return std::make_unique<uint16_t[]>(size_t(count));
    } catch (const std::bad_alloc&) {
        DebugLog("Error! CRawImageFileData no memory for a preview of %llu samples", (unsigned long long)count);
        return nullptr;
    }
}

// One pixel of N bytes. Wide copies move a whole machine word (4 bytes for 3-byte pixels, 8 for
// 6-byte ones): the bytes past the pixel are read from the source row and are overwritten by
// the next pixel of the destination line, so the caller uses them only where both hold.
template <size_t N>
constexpr size_t kWideBytes = N <= 4 ? 4 : 8;

template <size_t N, bool Wide>
inline void CopyPixel(uint8_t* to, const uint8_t* from)
{
    if constexpr (Wide) {
        std::conditional_t<kWideBytes<N> == 4, uint32_t, uint64_t> word;
        std::memcpy(&word, from, sizeof(word));
        std::memcpy(to, &word, sizeof(word));
    } else {
        std::memcpy(to, from, N);
    }
}

// Count pixels down a source column (step bytes between them) into one destination line.
// All but the last are wide copies when wide is set: the line's last pixel must not spill
// over the pixels that follow it, which another band may be writing.
template <size_t N>
inline void CopyColumn(uint8_t* to, const uint8_t* from, ptrdiff_t step, int64_t count, bool wide)
{
    int64_t k = 0;
    if (wide)
        for (; k + 1 < count; ++k, to += N, from += step)
            CopyPixel<N, true>(to, from);
    for (; k < count; ++k, to += N, from += step)
        CopyPixel<N, false>(to, from);
}

// Destinations of at least this many bytes are written past the caches: they do not fit them,
// and a line written whole need not be read first.
constexpr uint64_t kStreamedBytes = uint64_t(8) << 20;

// Writes count bytes of a line gathered in a scratch buffer. Streamed, the whole cache lines
// inside the run go straight to memory; the partial lines at its ends, which the runs of
// other bands share, are written through the cache.
inline void StoreRun(uint8_t* to, const uint8_t* from, size_t count, bool streamed)
{
#if defined(__SSE2__)
    if (streamed) {
        const size_t head = std::min(count, size_t((64 - (reinterpret_cast<uintptr_t>(to) & 63)) & 63));
        std::memcpy(to, from, head);
        size_t k = head;
        for (; k + 64 <= count; k += 64) {
            auto* line = reinterpret_cast<__m128i*>(to + k);
            const auto* in = reinterpret_cast<const __m128i*>(from + k);
            _mm_stream_si128(line, _mm_loadu_si128(in));
            _mm_stream_si128(line + 1, _mm_loadu_si128(in + 1));
            _mm_stream_si128(line + 2, _mm_loadu_si128(in + 2));
            _mm_stream_si128(line + 3, _mm_loadu_si128(in + 3));
        }
        std::memcpy(to + k, from + k, count - k);
        return;
    }
#else
    (void)streamed;
#endif
    std::memcpy(to, from, count);
}

// Whole pixels of N bytes turned by Angle degrees. Only the source rows [first, last) are
// turned; source points at row first. A quarter turn writes each destination line as one
// run of pixels gathered down a source column, in blocks of rows whose lines stay in the
// first-level cache while the next column reuses them.
template <size_t N, int Angle>
void RotateTiled(uint8_t* destination, const uint8_t* source, int64_t W, int64_t H, int64_t outWidth, int64_t first,
                 int64_t last)
{
    const ptrdiff_t rowBytes = ptrdiff_t(W) * ptrdiff_t(N);
    if constexpr (Angle == 90 || Angle == 270) {
        constexpr int64_t kBlock = 256;
        // Each run is gathered in a scratch line first (with room for the last wide copy)
        // and then stored whole.
        alignas(64) uint8_t lines[4][kBlock * N + 8];
        const bool streamed = uint64_t(W) * uint64_t(H) * N >= kStreamedBytes;
        // 3-byte pixels are gathered four destination lines at a time where the processor
        // has the byte shuffles and the 16-byte reads stay within the source rows.
        const bool vector = N == 3 && PreviewTurn::Ssse3Available();
        for (int64_t i0 = first; i0 < last; i0 += kBlock) {
            const int64_t i1 = std::min(last, i0 + kBlock);
            const int64_t count = i1 - i0;
            // 90: destination (r, c) = source (H - 1 - c, r); 270: (r, c) = source (c, W - 1 - r).
            const int64_t column = Angle == 90 ? H - i1 : i0;
            const int64_t startRow = Angle == 90 ? i1 - 1 : i0;
            const ptrdiff_t step = Angle == 90 ? -rowBytes : rowBytes;
            for (int64_t r = 0; r < W;) {
                // Destination lines r to r + 3 are the source columns j0 to j0 + 3 (90) or
                // j0 + 3 down to j0 (270).
                const int64_t j0 = Angle == 90 ? r : W - 4 - r;
                if (vector && r + 4 <= W && j0 >= 0 && j0 + 6 <= W) {
                    uint8_t* const runs[4] = {lines[Angle == 90 ? 0 : 3], lines[Angle == 90 ? 1 : 2],
                                              lines[Angle == 90 ? 2 : 1], lines[Angle == 90 ? 3 : 0]};
                    PreviewTurn::GatherFour(runs, source + size_t((startRow - first) * W + j0) * N, step, count);
                    for (int64_t q = 0; q < 4; ++q)
                        StoreRun(destination + size_t((r + q) * outWidth + column) * N, lines[q],
                                 size_t(count) * N, streamed);
                    r += 4;
                    continue;
                }
                const int64_t j = Angle == 90 ? r : W - 1 - r;
                // The last source column has no bytes after it in the last row.
                CopyColumn<N>(lines[0], source + size_t((startRow - first) * W + j) * N, step, count, j + 1 < W);
                StoreRun(destination + size_t(r * outWidth + column) * N, lines[0], size_t(count) * N, streamed);
                ++r;
            }
        }
#if defined(__SSE2__)
        // Streamed stores are ordered before whatever tells others that the rows are done.
        if (streamed)
            _mm_sfence();
#endif
        return;
    }
    for (int64_t i = first; i < last; ++i) {
        const uint8_t* from = source + size_t(i - first) * size_t(rowBytes);
        if constexpr (Angle == 180) {
            uint8_t* to = destination + size_t((H - 1 - i) * outWidth + W - 1) * N;
            for (int64_t j = 0; j < W; ++j, from += N, to -= N)
                CopyPixel<N, false>(to, from);
        } else {
            std::memcpy(destination + size_t(i * outWidth) * N, from, size_t(rowBytes));
        }
    }
}

template <size_t N>
void RotateTiled(uint8_t* destination, const uint8_t* source, int64_t W, int64_t H, int64_t outWidth, int32_t angle,
                 int64_t first, int64_t last)
{
    switch (angle) {
    case 90: RotateTiled<N, 90>(destination, source, W, H, outWidth, first, last); break;
    case 180: RotateTiled<N, 180>(destination, source, W, H, outWidth, first, last); break;
    case 270: RotateTiled<N, 270>(destination, source, W, H, outWidth, first, last); break;
    default: RotateTiled<N, 0>(destination, source, W, H, outWidth, first, last); break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rotation and thumbnails

bool CRawImageFileData::RotateCopyPixels(void* destination, const void* source, int32_t* width, int32_t* height,
                                         int32_t bitsPerPixel, int32_t angle)
{
    if (width == nullptr || height == nullptr || *width < 0 || *height < 0)
        return false;
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
        return false;
    const bool packed = bitsPerPixel == kRgbSamplesBitsPerPixel;
    if (!packed && (bitsPerPixel <= 0 || bitsPerPixel % 8 != 0))
        return false;
    const int64_t W = *width, H = *height;
    if (angle == 90 || angle == 270)
        std::swap(*width, *height);
    if (destination == nullptr)
        return true;
    if (source == nullptr)
        return false;
    const size_t outBytes = packed ? 3 : size_t(bitsPerPixel / 8);
    const int64_t outWidth = *width;
    // The previews' 8-bit and 16-bit RGB pixels go through the tiled copy.
    if (!packed && (outBytes == 3 || outBytes == 6)) {
        auto* to = static_cast<uint8_t*>(destination);
        const auto* from = static_cast<const uint8_t*>(source);
        if (outBytes == 3)
            RotateTiled<3>(to, from, W, H, outWidth, angle, 0, H);
        else
            RotateTiled<6>(to, from, W, H, outWidth, angle, 0, H);
        return true;
    }
    for (int64_t i = 0; i < H; ++i) {
        for (int64_t j = 0; j < W; ++j) {
            int64_t row = i, column = j;
            switch (angle) {
            case 90: row = j; column = H - 1 - i; break;
            case 180: row = H - 1 - i; column = W - 1 - j; break;
            case 270: row = W - 1 - j; column = i; break;
            default: break;
            }
            uint8_t* to = static_cast<uint8_t*>(destination) + size_t(row * outWidth + column) * outBytes;
            if (packed) {
                const uint16_t* from = static_cast<const uint16_t*>(source) + size_t(i * W + j) * 3;
                for (int c = 0; c < 3; ++c)
                    to[c] = from[c] >= 0xC000 ? 255 : uint8_t(std::min(from[c] >> 6, 255));
            } else {
                std::memcpy(to, static_cast<const uint8_t*>(source) + size_t(i * W + j) * outBytes, outBytes);
            }
        }
    }
    return true;
}

bool CRawImageFileData::RotateCopyRows(void* destination, const void* rows, int32_t width, int32_t height,
                                       int32_t bytesPerPixel, int32_t angle, int32_t first, int32_t last)
{
    if (destination == nullptr || rows == nullptr || width < 0 || height < 0 || first < 0 || first > last ||
        last > height || (bytesPerPixel != 3 && bytesPerPixel != 6) ||
        (angle != 0 && angle != 90 && angle != 180 && angle != 270))
        return false;
    const int64_t outWidth = angle == 90 || angle == 270 ? height : width;
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(rows);
    if (bytesPerPixel == 3)
        RotateTiled<3>(to, from, width, height, outWidth, angle, first, last);
    else
        RotateTiled<6>(to, from, width, height, outWidth, angle, first, last);
    return true;
}

bool CRawImageFileData::ReadThumbnail(const CRawTiffHeader* header, int32_t slot, uint8_t* destination, int32_t* width,
                                      int32_t* height)
{
    if (header == nullptr || width == nullptr || height == nullptr)
        return false;
    const CRawTiffBuffer* block = header->FindBuffer(slot, kStripOffsets);
    if (block == nullptr || block->data == nullptr || block->rectangle.IsEmpty())
        return false;
    const int32_t format = GetDataFormat(header, slot);
    const int32_t bits = BitsPerPixelOfFormat(format);
    if (bits == 0 || block->components != uint32_t(ComponentsOfFormat(format)))
        return false;
    int32_t w = block->rectangle.GetWidth(), h = block->rectangle.GetHeight();
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels * uint64_t(bits) / 8 > block->capacity) {
        DebugLog("Error! CRawImageFileData::ReadThumbnail(%d) %d x %d pixels of %d bits need more than %u bytes", slot,
                 w, h, bits, block->capacity);
        return false;
    }
    const uint64_t room = *width > 0 && *height > 0 ? uint64_t(*width) * uint64_t(*height) : 0;
    const int32_t angle = int32_t(GetOrientation(header));
    const bool rgb8 = format == kDataFormatRgb8;
    *width = w;
    *height = h;
    if (destination != nullptr && room < pixels) {
        // Turned and cut in a scratch image; only a result that fits the room is copied.
        if (!rgb8)
            return false;
        std::vector<uint8_t> scratch(size_t(pixels) * 3);
        if (!RotateCopyPixels(scratch.data(), block->data, &w, &h, bits, angle))
            return false;
        CropThumbnail(header, &w, &h, scratch.data());
        if (uint64_t(w) * uint64_t(h) > room)
            return false;
        std::memcpy(destination, scratch.data(), size_t(w) * size_t(h) * 3);
        *width = w;
        *height = h;
        return true;
    }
    if (!RotateCopyPixels(destination, block->data, width, height, bits, angle))
        return false;
    if (slot != kPreviewIfd && rgb8)
        CropThumbnail(header, width, height, destination);
    return true;
}

bool CRawImageFileData::CropThumbnail(const CRawTiffHeader* header, int32_t* width, int32_t* height, uint8_t* rgb)
{
    if (header == nullptr || width == nullptr || height == nullptr || *width <= 0 || *height <= 0)
        return false;
    int32_t crop[5] = {0};
    CXRect raw;
    if (!GetThumbnailCrop(header, crop) || !GetRawCrop(header, &raw) || raw.IsEmpty())
        return false;
    if (crop[0] <= 1 || crop[1] < 0 || crop[2] < 0 || crop[3] <= 0 || crop[4] <= 0)
        return false;
    double x = std::max<int64_t>(0, int64_t(crop[1]) - raw.left);
    double y = std::max<int64_t>(0, int64_t(crop[2]) - raw.top);
    double w = std::min(crop[3], raw.GetWidth());
    double h = std::min(crop[4], raw.GetHeight());
    // Thumbnail pixels per raw crop pixel.
    const double s = double(*width) / double(raw.GetWidth());
    auto scaled = [s](double v) { return std::max<int64_t>(0, std::llround(v * s)); };
    int64_t left = scaled(x), top = scaled(y), cutWidth = scaled(w), cutHeight = scaled(h);
    // The cut stays inside the thumbnail, whatever the tags say.
    cutWidth = std::min<int64_t>(cutWidth, int64_t(*width) - left);
    cutHeight = std::min<int64_t>(cutHeight, int64_t(*height) - top);
    if (cutWidth <= 0 || cutHeight <= 0)
        return false;
    if (rgb != nullptr) {
        for (int64_t r = 0; r < cutHeight; ++r)
            std::memmove(rgb + size_t(r * cutWidth) * 3, rgb + size_t((top + r) * *width + left) * 3,
                         size_t(cutWidth) * 3);
    }
    *width = int32_t(cutWidth);
    *height = int32_t(cutHeight);
    return true;
}

// ---------------------------------------------------------------------------------------
// Raw previews

namespace {

// The factor that brings area down to about target pixels, at least 2.
int32_t DecimationFactor(int64_t area, int32_t target)
{
    if (target <= 0)
        target = kDefaultPreviewPixels;
    return std::max(2, int32_t(std::sqrt(double(area) / double(target)) + 0.5));
}

}  // namespace

std::unique_ptr<uint16_t[]> CRawImageFileData::MakeRawPreview(CXPoint* size, int32_t target)
{
    CXRect crop;
    if (size == nullptr || !GetRawCrop(header_, &crop) || crop.IsEmpty())
        return nullptr;
    const int32_t factor = DecimationFactor(int64_t(crop.GetWidth()) * crop.GetHeight(), target);
    CXPoint preview(crop.GetWidth() / factor, crop.GetHeight() / factor);
    std::unique_ptr<uint16_t[]> result =
        MakeSeamCorrectedRawPreview(preview, target, nullptr, GetCCDType(header_), 0, 0, header_);
    if (result != nullptr)
        *size = preview;
    return result;
}

std::unique_ptr<uint16_t[]> CRawImageFileData::MakeSeamCorrectedRawPreview(CXPoint size, int32_t target,
                                                                           CSeamCorrection* seam, int32_t sensorType,
                                                                           int32_t blackLevel,
                                                                           double blackStandardDeviation,
                                                                           const CRawTiffHeader* inputs)
{
    CXRect crop;
    if (!GetRawCrop(header_, &crop) || crop.IsEmpty() || size.x <= 0 || size.y <= 0 ||
        uint64_t(size.x) * uint64_t(size.y) > kMaxPreviewPixels)
        return nullptr;
    const int32_t factor = DecimationFactor(int64_t(crop.GetWidth()) * crop.GetHeight(), target);
    std::unique_ptr<uint16_t[]> preview = NewSamples(uint64_t(size.x) * uint64_t(size.y) * 3);
    if (preview == nullptr)
        return nullptr;

    CRawSampleBuffer raw;
    CXPoint rawSize;
    int32_t failed = 0;
    if (!ReadCorrectedRaw(raw, rawSize, 0, nullptr, 0, &failed))
        return nullptr;
    const uint64_t count = uint64_t(rawSize.x) * uint64_t(GetComponentCount(header_)) * uint64_t(rawSize.y);
    if (crop.left < 0 || crop.top < 0 || crop.right > rawSize.x || crop.bottom > rawSize.y || raw.Capacity() < count) {
        DebugLog("Error! CRawImageFileData::MakeSeamCorrectedRawPreview() crop %s outside the raw image of %d x %d",
                 crop.ToShortString().c_str(), rawSize.x, rawSize.y);
        return nullptr;
    }
    if (seam != nullptr) {
        sStitchSensorValues values;
        values.blackStandardDeviations = {blackStandardDeviation};
        int32_t timing[7] = {0};
        uint32_t timingCount = 7;
        values.temperature = GetExposureTimingVariables(inputs, timing, &timingCount) && timingCount == 7
                                 ? timing[6] / 256.0
                                 : -274;
        values.rawGain = GetWhiteLevelGain(header_);
        values.blackLevel = blackLevel;
        values.sensorType = sensorType;
        values.backModel = GetBackModel(inputs);
        if (!seam->Apply(raw.Data(), rawSize.x, rawSize.y, 0, values))
            DebugLog("Warning! CRawImageFileData::MakeSeamCorrectedRawPreview() seam correction did not run");
    }
    std::unique_ptr<IRawPreviewDecimator> decimator = NewPreviewDecimator();
    if (decimator == nullptr)
        return nullptr;
    int32_t orientation = int32_t(GetOrientation(header_));
    if (!decimator->Setup(rawSize.x, rawSize.y, crop.left, crop.top, size.x, size.y, factor, preview.get(), orientation,
                          blackLevel, true))
        return nullptr;
    decimator->SetGain(GetWhiteLevelGain(header_));
    const double offsets[3] = {1, 1, 1};
    decimator->SetBlackOffsets(offsets);
    bool fed = blackLevel <= 0 ? MakePreviewBlock(*decimator, raw.Data(), count)
                               : PreviewDecimatorAddLines(*decimator, raw.Data(), count);
    if (!fed)
        return nullptr;
    return preview;
}

// ---------------------------------------------------------------------------------------
// Camera RGB of stored previews

void CRawImageFileData::BuildPreviewLinearTable(uint16_t table[256])
{
    // Entry k is the smallest v whose code reaches k; the code never decreases.
    uint32_t v = 0;
    for (int32_t k = 0; k < 256; ++k) {
        while (v < 65535 && PreviewCode(v) < k)
            ++v;
        table[k] = uint16_t(v);
    }
}

std::unique_ptr<uint16_t[]> CRawImageFileData::PreviewToCameraRgb(CXPoint size, const uint8_t* rgb) const
{
    const CRawTiffTag* entry = header_ != nullptr ? header_->GetTag(kMainIfd, kColorMatrix1) : nullptr;
    double c[9] = {0};
    if (entry == nullptr || entry->count != 9 || !GetColorMatrix(header_, c) || rgb == nullptr || size.x <= 0 ||
        size.y <= 0 || uint64_t(size.x) * uint64_t(size.y) > kMaxPreviewPixels)
        return nullptr;
    // XYZ to camera after preview RGB to XYZ.
    const CMatrix3x3 m = CMatrix3x3(c) * kPreviewToXyz;
    double e[9];
    m.Get(e);
    for (double value : e)
        if (!std::isfinite(value))
            return nullptr;
    uint16_t table[256];
    BuildPreviewLinearTable(table);
    const uint64_t pixels = uint64_t(size.x) * uint64_t(size.y);
    std::unique_ptr<uint16_t[]> out = NewSamples(pixels * 3);
    if (out == nullptr)
        return nullptr;
    for (uint64_t p = 0; p < pixels; ++p) {
        const double in[3] = {double(table[rgb[3 * p]]), double(table[rgb[3 * p + 1]]), double(table[rgb[3 * p + 2]])};
        for (int r = 0; r < 3; ++r) {
            double v = e[3 * r] * in[0] + e[3 * r + 1] * in[1] + e[3 * r + 2] * in[2];
            out[3 * p + r] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    }
    return out;
}
