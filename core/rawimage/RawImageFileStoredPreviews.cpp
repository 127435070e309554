// The stored previews of a raw file seen through its directory tree: the 8-bit RGB preview
// of the main directory and the second (which share their pixels for a camera raw file), the
// 16-bit preview of the third directory and the thumbnail of tag 50458; and, for files that
// hold a raw header, the 16-bit preview of the header read with its size checks.
//
// Sizes and strip lengths are outside input: every size is computed in 64 bits, every strip
// is checked against the file and the caller's limits, and a strip that does not hold the
// preview it claims is read only as far as it goes.

#include "core/rawimage/RawImageFile.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/PixelOrientation.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/PreviewDecimator.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "core/rawimage/PreviewCacheController.h"
#include "core/rawimage/RawImageFilePrivate.h"
#include "core/rawimage/RawImagePreviewServices.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace RawImageFilePrivate;
using namespace TiffTags;

namespace {

constexpr uint32_t kBitsPerSampleTag = 258;
constexpr uint32_t kCompressionTag = 259;
// A strip with this compression has no length that follows from its size, so ReadPreviewImage()
// compares the strip length with the sample count only for other compressions.
constexpr int32_t kLosslessJpeg = 7;
constexpr int32_t kThumbnailLongSide = 300;
// The first of the three 16-bit words that WriteThumbnailV3() puts ahead of the pixels.
constexpr uint16_t kThumbnailVersion = 3;
// The preview samples are converted and written in pieces of this many bytes.
constexpr uint64_t kWriteChunk = uint64_t(1) << 20;
// The limits of UpdateStoredPreview's corrected preview.
constexpr int32_t kStoredPreviewLimit = 2000;

// A 14-bit sample as the third directory stores it: 16383 becomes 65535. A sample above 14
// bits stores as 65535 too, rather than wrapping to a dark value.
uint16_t ToStored16(uint16_t v)
{
    // The clamp must come first: 16384 would give 65536 + 4, which wraps to 4. Within 14 bits the
    // top two bits are repeated at the bottom, so 4096 becomes 16385 and 16383 becomes 65532 + 3 =
    // 65535. A shift right by 2 gives the 14-bit value back exactly, which ReadPreviewImage()
    // relies on.
    v = std::min<uint16_t>(v, 0x3FFF);
    return uint16_t(4u * v + v / 4096u);
}

#if defined(__x86_64__)
// The conversions take AVX2 where the processor has it (chosen once, at the first call).
bool HasAvx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

// The conversion loops over separate buffers, so that they are vectorised. v >> 6 of a
// 16-bit sample is at most 1023, a positive signed 16-bit value, so the saturating pack to
// unsigned bytes is exactly the clamp to 255: two shifts and one pack for 16 samples (the
// compiler, not knowing the range, builds the unsigned minimum from compares and masks).
#if defined(__x86_64__)
// With AVX2, 32 samples a step: the pack works within each 16-byte lane, so the four
// 8-byte quarters of its result are put back in order.
__attribute__((target("avx2"))) uint64_t ConvertToEightBitAvx2(const uint16_t* __restrict from,
                                                              uint8_t* __restrict to, uint64_t n)
{
    // Handles whole groups of 32 and returns how many samples are done, so that the caller
    // finishes the tail: for n = 100 it returns 96 and leaves 4.
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i low = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), 6);
        const __m256i high =
            _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 16)), 6);
        // The pack leaves the quarters as low 0-7, high 0-7, low 8-15, high 8-15. 0xD8 selects
        // quarters 0, 2, 1, 3, which exchanges the middle two and restores the sample order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), packed);
    }
    return i;
}
#endif

// Takes samples on the 14-bit scale to 8 bits: 16383 >> 6 is 255, and brighter values such as
// 65535, which shift to 1023, are held at 255. The three loops share one index and must agree
// sample for sample; for n = 57 the AVX2 loop takes 32, the SSE2 loop 16 and the plain loop the
// last 9.
void ConvertToEightBit(const uint16_t* __restrict from, uint8_t* __restrict to, uint64_t n)
{
    uint64_t i = 0;
#if defined(__x86_64__)
    if (HasAvx2())
        i = ConvertToEightBitAvx2(from, to, n);
#endif
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i low = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)), 6);
        const __m128i high = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 8)), 6);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(low, high));
    }
#endif
    for (; i < n; ++i)
        to[i] = uint8_t(std::min<uint32_t>(uint32_t(from[i]) >> 6, 255u));
}

#if defined(__x86_64__)
// The 16-bit conversion with AVX2, 64 samples a step: 4v + v/4096 is a shift left by 2 plus a
// shift right by 12 after the 14-bit clamp, and the byte swap one shuffle within each 16-byte
// lane. The source is read ahead of the loop by a prefetch, since the buffer is larger than
// the cache; the piece written stays in it for the write that follows.
template <bool FullRange, bool Swap>
__attribute__((target("avx2"))) void ConvertToStored16Avx2(const uint16_t* __restrict from,
                                                           uint16_t* __restrict to, uint64_t n)
{
    // The shuffle exchanges the two bytes of each sample. Its indices count from the start of
    // their own 16-byte lane, so the same pattern stands twice instead of running on to 31.
    const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                           6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i top = _mm256_set1_epi16(0x3FFF);
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        // A prefetch of an address past the end of the buffer does not fault, so the last steps
        // need no special case.
        _mm_prefetch(reinterpret_cast<const char*>(from + i + 1024), _MM_HINT_T0);
        const __m256i* in = reinterpret_cast<const __m256i*>(from + i);
        __m256i* out = reinterpret_cast<__m256i*>(to + i);
        __m256i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm256_loadu_si256(in + k);
        for (int k = 0; k < 4; ++k) {
            if constexpr (!FullRange) {
                // The minimum has to be the unsigned one: a signed compare would take samples from
                // 0x8000 up as negative and let them through. After it the shift by 2 cannot lose
                // a bit.
                v[k] = _mm256_min_epu16(v[k], top);
                v[k] = _mm256_add_epi16(_mm256_slli_epi16(v[k], 2), _mm256_srli_epi16(v[k], 12));
            }
            if constexpr (Swap)
                v[k] = _mm256_shuffle_epi8(v[k], order);
        }
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_si256(out + k, v[k]);
    }
    // The last n % 64 samples take the same steps one by one, so that a piece comes out the same
    // wherever its end falls.
    for (; i < n; ++i) {
        const uint16_t v = FullRange ? from[i] : ToStored16(from[i]);
        to[i] = Swap ? uint16_t(v << 8 | v >> 8) : v;
    }
}
#endif

// n preview samples as the third directory stores them, in the file's byte order: full-range
// samples as they are, 14-bit ones as 4v + v/4096.
void ConvertToStored16(const uint16_t* __restrict from, uint16_t* __restrict to, uint64_t n, bool fullRange,
                       bool swap)
{
#if defined(__x86_64__)
    // The two flags are turned into one of four template instances here, once a piece, so that the
    // loops inside test neither of them per sample.
    if (HasAvx2()) {
        if (fullRange)
            swap ? ConvertToStored16Avx2<true, true>(from, to, n) : ConvertToStored16Avx2<true, false>(from, to, n);
        else
            swap ? ConvertToStored16Avx2<false, true>(from, to, n) : ConvertToStored16Avx2<false, false>(from, to, n);
        return;
    }
#endif
    // Without AVX2 the same four cases are plain loops, split in the same way to keep the flags
    // out of them. The results must match those of the AVX2 version bit for bit.
    if (fullRange && swap)
        for (uint64_t i = 0; i < n; ++i)
            to[i] = uint16_t(from[i] << 8 | from[i] >> 8);
    else if (fullRange)
        std::copy(from, from + n, to);
    else if (swap)
        for (uint64_t i = 0; i < n; ++i) {
            const uint16_t v = ToStored16(from[i]);
            to[i] = uint16_t(v << 8 | v >> 8);
        }
    else
        for (uint64_t i = 0; i < n; ++i)
            to[i] = ToStored16(from[i]);
}

// The integer part of a gain, 1 for gains that are not finite or below 1.
int32_t GainLevels(double gain)
{
    // The clamp works on the double before the cast, so a huge gain becomes 128 instead of
    // overflowing the integer. The cast then drops the fraction: 3.9 gives 3. An infinite gain
    // gives 1, not 128, since it fails the finite test.
    return std::isfinite(gain) ? int32_t(std::clamp(gain, 1.0, 128.0)) : 1;
}

// Degrees 0, 90, 180 or 270 from any angle; 0 for angles between them.
int32_t RightAngle(int32_t degrees)
{
    // The second remainder brings negative angles into 0 to 359: -90 becomes 270 and 450 becomes
    // 90. An angle such as 45 passes this line unchanged and is turned to 0 by the next.
    const int32_t d = ((degrees % 360) + 360) % 360;
    return d % 90 == 0 ? d : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sizes

void CRawImageFile::ThumbnailSize(int32_t width, int32_t height, int32_t& thumbWidth, int32_t& thumbHeight)
{
    // Both results are cleared first, so a width or height of zero or less leaves a thumbnail of 0
    // x 0.
    thumbWidth = thumbHeight = 0;
    if (width <= 0 || height <= 0)
        return;
    if (width >= height) {
        thumbWidth = kThumbnailLongSide;
        // The product is taken in 64 bits, since a large height times 300 would overflow 32. A
        // 6000 x 4000 preview gives 300 x 200; the division rounds down.
        thumbHeight = int32_t(int64_t(height) * kThumbnailLongSide / width);
    } else {
        thumbHeight = kThumbnailLongSide;
        thumbWidth = int32_t(int64_t(width) * kThumbnailLongSide / height);
    }
    // A very long, narrow image would round to nothing on its short side: 10000 x 20 gives 20 *
    // 300 / 10000 = 0, which is raised to 1.
    thumbWidth = std::max(thumbWidth, 1);
    thumbHeight = std::max(thumbHeight, 1);
}

bool CRawImageFile::GetStoredPreviewSize(int32_t& width, int32_t& height)
{
    int32_t w = INT32_MAX;
    int32_t h = INT32_MAX;
    bool fullRange = false;
    // The limits are as wide as they can be, so no size is refused, and the null buffer ends the
    // read once the size is known. On failure the caller's width and height stay as they were.
    if (ReadPreviewImage(true, nullptr, w, h, fullRange, false, false) != 0)
        return false;
    width = w;
    height = h;
    return true;
}

// ---------------------------------------------------------------------------------------
// Reading the 16-bit preview

int32_t CRawImageFile::ReadPreviewImage(bool ungained, uint16_t* buffer, int32_t& width, int32_t& height,
                                        bool& fullRange, bool recompute, bool write)
{
    // On entry width and height are the largest size the caller accepts, on return the size of the
    // preview; a preview beyond the limits leaves them unchanged. A null buffer asks for the size
    // alone. Otherwise the buffer must hold limit width x limit height x 3 samples. The result is
    // 0, or -1 on failure.
    const std::string pathText = fFileSpec.GetFullPath();
    const char* path = pathText.c_str();
    fullRange = false;
    // The limits are copied because width and height are overwritten with the stored size further
    // down, while the capacity still depends on what the caller passed in.
    const int32_t limitWidth = width;
    const int32_t limitHeight = height;
    // True means the preview is too large and the caller must give up: 2400 x 1600 against limits
    // of 2000 x 2000 logs both sizes and returns true. Either side alone is enough.
    auto passesLimits = [&](int32_t w, int32_t h) {
        if (w <= limitWidth && h <= limitHeight)
            return false;
        DebugLog("CRawImageFile::ReadPreviewImage() width,height=%d,%d / new w,h=%d,%d in %s", limitWidth, limitHeight,
                 w, h, path);
        return true;
    };
    // Counted in samples, not bytes. Negative limits count as zero, and even two limits of
    // INT32_MAX times 3 stay below 3 * 2^62, which fits 64 bits.
    const uint64_t capacity = uint64_t(std::max(0, limitWidth)) * uint64_t(std::max(0, limitHeight)) * 3;

    // A raw video file answers from the preview held in memory, before the file is opened. The
    // ungained, recompute and write flags play no part here, and fullRange stays false.
    if (fKind == kKindRawVideo) {
        const CXPoint size = fVideoPreviewSize;
        const uint64_t samples = uint64_t(std::max(0, size.x)) * uint64_t(std::max(0, size.y)) * 3;
        // The vector may be longer than the preview but not shorter, since the copy below takes
        // exactly this many samples from it.
        if (samples == 0 || fVideoPreview.size() < samples) {
            DebugLog("fRawDescription or uncorrected16BitPreview Null in ReadPreviewImage");
            return -1;
        }
        if (passesLimits(size.x, size.y))
            return -1;
        width = size.x;
        height = size.y;
        if (buffer != nullptr)
            std::copy(fVideoPreview.begin(), fVideoPreview.begin() + ptrdiff_t(samples), buffer);
        return 0;
    }

    // Opened for reading unless write is set: RecalcUngainedPreview() is passed the same flag and
    // may then have to store what it makes.
    CTempOpen open(this, !write);
    if (open.Failed())
        return -1;

    // With a raw header the ungained preview comes from the header's own preview strip. Asked for
    // the other preview, such a file goes on to the directory tree below.
    if (fRawIFDs != nullptr && ungained) {
        // Set before the size is known, so a caller that asks for the size alone also learns that
        // the samples are full range.
        fullRange = true;
        CXPoint size;
        if (!GetPreviewSizeInto(size, 1, nullptr) || size.x <= 0 || size.y <= 0)
            return -1;
        if (passesLimits(size.x, size.y))
            return -1;
        width = size.x;
        height = size.y;
        if (buffer == nullptr)
            return 0;
        const uint64_t samples = uint64_t(size.x) * uint64_t(size.y) * 3;
        uint64_t offset = 0;
        uint64_t length = 0;
        int32_t compression = 1;
        const bool haveStrip = GetPreviewStrip(offset, length, &compression, true);
        // Uncompressed samples take exactly two bytes each: a preview of 1440 x 960 has 4147200
        // samples and must have a strip of 8294400 bytes. A lossless JPEG strip is exempt, as its
        // length depends on the picture.
        const bool mismatch = !haveStrip || (compression != kLosslessJpeg && length != samples * 2);
        // A strip that does not fit its size is a reason to make the preview again even when the
        // caller did not ask for it. If that fails, reading goes on with whatever the strip holds.
        // A preview made here returns at once and skips the gain step below.
        if (mismatch || recompute) {
            bool made = true;
            if (RecalcUngainedPreview(buffer, capacity, size.x, size.y, made, write) && made)
                return 0;
        }
        if (!haveStrip) {
            DebugLog("Error! CRawImageFile::ReadPreviewImage() %s has no 16-bit preview strip", path);
            return -1;
        }
        bool read = false;
        if (mismatch) {
            // The strip does not hold the preview its size claims: read what it holds, as far
            // as the file goes, and leave the rest black.
            std::fill(buffer, buffer + samples, uint16_t(0));
            const uint64_t fileSize = fStream != nullptr ? fStream->GetSize() : 0;
            // The least of what the strip claims, what the preview needs and what the file still
            // has, with an odd last byte dropped to keep whole samples: a claim of 1001 bytes with
            // 5000 left in the file gives 1000. Testing offset against fileSize first keeps the
            // subtraction from wrapping.
            const uint64_t present =
                offset < fileSize ? std::min({length, samples * 2, fileSize - offset}) & ~uint64_t(1) : 0;
            DebugLog("Warning! CRawImageFile::ReadPreviewImage() the 16-bit preview strip of %s holds %llu bytes, "
                     "not %d x %d x 6",
                     path, static_cast<unsigned long long>(length), size.x, size.y);
            // With nothing present the read counts as failed, so a wholly black buffer is not
            // passed off as a preview.
            read = present > 0 && ReadPreviewStrip16(buffer, capacity, offset, present, compression);
        } else {
            read = ReadPreviewStrip16(buffer, capacity, offset, length, compression);
        }
        if (!read)
            return -1;
        const int32_t gain = GainLevels(GetIsoGain());
        // Where HasUngainedPreview() is false the samples are divided by the whole gain, so at
        // gain 4 a sample of 40000 becomes 10000; a gain of 1 is skipped as it changes nothing.
        // Otherwise ShiftPreviewBits() does the work, unless fNoPreviewGain turns it off.
        if (!HasUngainedPreview()) {
            if (gain >= 2)
                for (uint64_t i = 0; i < samples; ++i)
                    buffer[i] = uint16_t(buffer[i] / gain);
        } else if (!fNoPreviewGain) {
            ShiftPreviewBits(buffer, gain, samples);
        }
        return 0;
    }

    if (fImageFileDirectory == nullptr)
        return -1;
    CImageFileDirectory* second = fImageFileDirectory->GetNext();
    if (second == nullptr) {
        DebugLog("No ifd in %s", path);
        return -1;
    }
    CImageFileDirectory* target = second;
    if (ungained) {
        // The directories form a chain: the second describes the 8-bit preview and the one after
        // it the 16-bit preview. Each link may be absent and is tested before the next is
        // followed.
        target = second->GetNext();
        if (target == nullptr) {
            DebugLog("No ifd1 in %s", path);
            return -1;
        }
    }
    const uint32_t storedWidth = target->GetWidth();
    const uint32_t storedHeight = target->GetHeight();
    // The directory holds unsigned sizes while the results are signed, so anything above INT32_MAX
    // is refused before the casts below could make it negative.
    if (storedWidth == 0 || storedHeight == 0 || storedWidth > INT32_MAX || storedHeight > INT32_MAX) {
        DebugLog("Error! CRawImageFile::ReadPreviewImage() the preview of %s has no size", path);
        return -1;
    }
    if (passesLimits(int32_t(storedWidth), int32_t(storedHeight)))
        return -1;
    width = int32_t(storedWidth);
    height = int32_t(storedHeight);
    // The marker tag alone tells the two 16-bit forms apart: with it the samples are used at their
    // stored scale, without it they were stored as 4v + v/4096 and are shifted back at the end.
    const bool storedFullRange = ungained && target->FindTag(kFullRangeTag) != nullptr;
    fullRange = storedFullRange;
    if (buffer == nullptr)
        return 0;
    // A failed attempt to make the preview again is not an error here: the stored strip is still
    // tried.
    if (recompute) {
        bool made = true;
        if (RecalcUngainedPreview(buffer, capacity, width, height, made, write) && made)
            return 0;
    }
    const uint64_t samples = uint64_t(storedWidth) * uint64_t(storedHeight) * 3;
    // For the second directory only the size can be had from this method; its pixels are 8-bit and
    // are read by ReadPreviewRGB(). A 16-bit read of them is refused here rather than misread.
    if (!ungained || target->GetBitsPerSample() != 16) {
        DebugLog("Error! CRawImageFile::ReadPreviewImage() the preview of %s holds no 16-bit samples", path);
        return -1;
    }
    uint64_t stripBytes = 0;
    CStream* strip = target->GetStripStream(0, &stripBytes);
    const uint64_t fileSize = fStream != nullptr ? fStream->GetSize() : 0;
    const uint64_t stripOffset = target->GetStripCount() > 0 ? target->GetStripOffset(0) : 0;
    // The strip must hold the entire preview, and the file must really reach that far. A longer
    // strip is accepted and its excess ignored. The offset is compared with the file size before
    // it is subtracted, because the unsigned difference would otherwise wrap to a huge value.
    if (strip == nullptr || stripBytes < samples * 2 || stripOffset > fileSize || samples * 2 > fileSize - stripOffset) {
        DebugLog("Error! CRawImageFile::ReadPreviewImage() the preview strip of %s holds %llu bytes, not %u x %u x 6",
                 path, static_cast<unsigned long long>(stripBytes), storedWidth, storedHeight);
        return -1;
    }
    try {
        // A read error arrives as an exception and is turned into the -1 that callers test for;
        // the buffer is then not to be used.
        strip->ReadBytes(buffer, size_t(samples * 2));
    } catch (const std::exception& e) {
        DebugLog("Error! CRawImageFile::ReadPreviewImage() the preview of %s does not read: %s", path, e.what());
        return -1;
    }
    // The length is given in bytes, unlike the sample counts used around it.
    if (strip->GetSwap())
        CImageFileDirectory::SwapShorts(buffer, samples * 2);
    if (storedFullRange) {
        // The same gain step as for the strip of a raw header, so both kinds of file return
        // samples on the same scale.
        const int32_t gain = GainLevels(GetIsoGain());
        if (HasUngainedPreview()) {
            if (!fNoPreviewGain)
                ShiftPreviewBits(buffer, gain, samples);
        } else if (gain >= 2) {
            for (uint64_t i = 0; i < samples; ++i)
                buffer[i] = uint16_t(buffer[i] / gain);
        }
    } else {
        // Undoes the storage form of ConvertToStored16(): 65535 returns to 16383 and 16385 to
        // 4096.
        for (uint64_t i = 0; i < samples; ++i)
            buffer[i] = uint16_t(buffer[i] >> 2);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Writing previews

int32_t CRawImageFile::WritePreviewImage(bool ungained, const uint16_t* rgb, int32_t width, int32_t height,
                                         bool fullRange, sPreviewHandOff* handOff)
{
    // For still images 0 means success. A raw video file returns 1 for success. 255 means the file
    // or its directory could not be had, and -1 is any other failure, so callers compare with 0
    // and not with -1.
    const std::string pathText = fFileSpec.GetFullPath();
    const char* path = pathText.c_str();
    const uint64_t pixels = uint64_t(std::max(0, width)) * uint64_t(std::max(0, height));
    // Six bytes a pixel is the larger of the two stored forms, so this one test against the 32-bit
    // strip lengths serves the 8-bit preview too.
    if (rgb == nullptr || pixels == 0 || pixels * 6 > UINT32_MAX) {
        DebugLog("Error! CRawImageFile::WritePreviewImage() no preview of %d x %d to write into %s", width, height,
                 path);
        return -1;
    }
    const uint64_t samples = pixels * 3;
    if (fKind == kKindRawVideo) {
        if (fRawVideoFile == nullptr)
            return 255;
        // A raw video file takes the 8-bit form whichever preview was asked for; the marker tag,
        // the hand-off and the thumbnail do not apply to it.
        std::vector<uint8_t> eight(static_cast<size_t>(samples));
        ConvertToEightBit(rgb, eight.data(), samples);
        return fRawVideoFile->SetPreview(width, height, eight.data()) ? 1 : -1;
    }
    CTempOpen open(this, false);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return 255;
    if (!CanWriteDirectory(open, "WritePreviewImage"))
        return -1;
    CImageFileDirectory* main = fImageFileDirectory.get();
    const bool cameraRaw = fSourceKind == kSourceCapture;
    // Without a raw header the rotation is 0 and the pixels are stored in the order given.
    const int32_t rotation = fRawIFDs != nullptr ? RightAngle(GetOrientation()) : 0;
    CImageFileDirectory* target = nullptr;
    if (ungained) {
        if (fRawIFDs != nullptr) {
            DebugLog("Error! CRawImageFile::WritePreviewImage() %s keeps its 16-bit preview in its raw header", path);
            return -1;
        }
        CImageFileDirectory* second = main->GetNext();
        if (second == nullptr) {
            DebugLog("No ifd1 in %s", path);
            return -1;
        }
        target = second->GetNext();
        // The third directory is added when it is missing, but the second is not: the 8-bit
        // preview must have been written at least once before a 16-bit one can be.
        if (target == nullptr)
            target = second->AppendNextDirectory();
        // The marker has to agree with the samples in both directions. Full-range samples without
        // it would be shifted down by 2 bits when they are read, so it is added here and removed
        // in the branch below.
        if (fullRange && target->FindTag(kFullRangeTag) == nullptr) {
            const uint16_t marker[3] = {0xFFFF, 0xFFFF, 0xFFFF};
            if (target->SetTag(kFullRangeTag, 3, kTypeShort, marker, false) != 0)
                return -1;
        } else if (!fullRange && target->FindTag(kFullRangeTag) != nullptr) {
            // Samples stored as 4v + v/4096 under the marker would read back as full range.
            target->RemoveTag(kFullRangeTag);
        }
        // The height comes before the width in this call, the opposite of most calls around it.
        target->SetImageStructure(height, width, kPixelRGB16, 72, 1, 3, 0, 0);
    } else {
        // The caller passes the upright size, but the directory describes the unturned data, so a
        // quarter turn exchanges the sides: 2000 x 1333 at 90 degrees is stored as 1333 wide and
        // 2000 high. The pixels are turned to match further down.
        const bool turned = rotation == 90 || rotation == 270;
        const int32_t mainWidth = turned ? height : width;
        const int32_t mainHeight = turned ? width : height;
        main->SetWidth(uint32_t(mainWidth));
        main->SetHeight(uint32_t(mainHeight));
        if (fRawIFDs != nullptr) {
            // The raw header holds the main image size as well, and must follow the directory or
            // the two would disagree.
            fRawIFDs->SetIntegerTag(kMainIfd, kImageWidth, mainWidth, kTypeLong);
            fRawIFDs->SetIntegerTag(kMainIfd, kImageLength, mainHeight, kTypeLong);
        }
        target = main->GetNext();
        const bool created = target == nullptr;
        if (created) {
            target = main->AppendNextDirectory();
            // Type 1 marks a reduced-resolution image in TIFF, so readers do not take the second
            // directory for the main image.
            target->SetNewSubfileType(1);
        }
        if (cameraRaw) {
            // The main directory describes the preview; the second shares its pixels.
            main->SetPixelLayout(kPixelRGB8, 0, 3);
            // From here on the strip is reserved and written through the main directory; the
            // second is pointed at the same strip once its place is known.
            target = main;
        } else {
            target->SetImageStructure(mainHeight, mainWidth, kPixelRGB8, 72, 1, 3, 0, 0);
        }
    }
    const int32_t bytesPerPixel = ungained ? 6 : 3;
    const uint64_t bytes = pixels * uint64_t(bytesPerPixel);
    const uint32_t storedHeight = target->GetHeight();
    // The preview is kept as one strip that covers all rows, since the reading methods look at
    // strip 0 alone. An existing strip layout of that form is left in place.
    if (target->GetStripCount() != 1 || target->GetRowsPerStrip() != storedHeight) {
        target->ClearStrips();
        target->InitStrips(1, storedHeight);
    }
    CStream* strip = target->GetStripWriteStream(bytes, 0);
    if (strip == nullptr) {
        DebugLog("Error! CRawImageFile::WritePreviewImage() no room for a preview strip of %llu bytes in %s",
                 static_cast<unsigned long long>(bytes), path);
        return -1;
    }
    // Taken after GetStripWriteStream(), so that it is the place of the strip as reserved for the
    // new length.
    const uint64_t stripOffset = target->GetStripOffset(0);
    if (!ungained && cameraRaw) {
        // The second directory takes the main one's description and strip, unless it has them.
        CImageFileDirectory* second = main->GetNext();
        // There is a second directory by now, since a missing one was appended above. The strip
        // count is tested before strip 0 is asked for, so the comparisons of offset and length are
        // reached only when there is one.
        if (second->GetWidth() != main->GetWidth() || second->GetHeight() != main->GetHeight() ||
            second->GetPixelLayout() != main->GetPixelLayout() || second->GetStripCount() != 1 ||
            second->GetStripOffset(0) != main->GetStripOffset(0) ||
            second->GetStripByteCount(0) != main->GetStripByteCount(0) ||
            second->GetRowsPerStrip() != main->GetRowsPerStrip())
            second->WriteDirectory(main, true);
    }

    // Samples are converted a piece at a time into one buffer of 1 MiB that stays in the cache
    // while it is written.
    const bool swap = strip->GetSwap();
    // The position is set once and each piece continues where the last one ended, so nothing may
    // move this stream between the writes below.
    strip->SetPosition(stripOffset);
    if (ungained) {
        // Every sample of the piece is written before it is used, so it is not cleared first.
        const uint64_t pieceSamples = std::min<uint64_t>(samples, kWriteChunk / 2);
        std::unique_ptr<uint16_t[]> chunk = std::make_unique_for_overwrite<uint16_t[]>(size_t(pieceSamples));
        // A preview of 2000 x 1333 has 7998000 samples: 15 full pieces of 524288 and a last one of
        // 133680. For a small preview the buffer is only as large as the preview.
        for (uint64_t done = 0; done < samples;) {
            const uint64_t n = std::min<uint64_t>(samples - done, pieceSamples);
            uint16_t* to = chunk.get();
            ConvertToStored16(rgb + done, to, n, fullRange, swap);
            if (strip->WriteBytes(to, size_t(n * 2)) < 0) {
                DebugLog("Error! CRawImageFile::WritePreviewImage() the 16-bit preview of %s was not written", path);
                return -1;
            }
            done += n;
        }
        // Recorded after the last piece has been written, so a write that fails halfway leaves the
        // earlier value.
        fPreviewFullRange = fullRange ? 1 : 0;
        return 0;
    }

    // The thumbnail is resized from the preview line by line as the preview is converted, while
    // its lines are in the cache. Without a resizer the preview is written all the same.
    int32_t thumbWidth = 0;
    int32_t thumbHeight = 0;
    ThumbnailSize(width, height, thumbWidth, thumbHeight);
    const uint64_t thumbSamples = uint64_t(thumbWidth) * uint64_t(thumbHeight) * 3;
    // The resizer is given a pointer into this vector and fills it while the lines are passed in,
    // so it must keep its size until the last row is done.
    std::vector<uint16_t> small(static_cast<size_t>(thumbSamples));
    std::shared_ptr<const CPreviewResizeService> resizeService = GetPreviewResizeService();
    std::unique_ptr<CPreviewLineResizer> resizer =
        resizeService != nullptr ? resizeService->NewResizer(width, height, thumbWidth, thumbHeight, small.data())
                                 : nullptr;
    // Turns false at the first line the resizer refuses. The resizer is then left alone while the
    // preview is still converted and written, and the failure is reported at the end.
    bool resized = resizer != nullptr;

    // The 8-bit preview: converted, then turned by the capture's orientation the other way,
    // since the stored preview is upright where the raw data lie as the sensor saw them. A
    // hand-off or a turn needs the whole image; otherwise it is converted and written in bands
    // of rows.
    const int32_t turn = rotation == 90 ? 270 : rotation == 270 ? 90 : rotation;
    const bool whole = turn != 0 || handOff != nullptr;
    const uint64_t rowSamples = uint64_t(width) * 3;
    // The output has one byte a sample, so a row of width 2000 takes 6000 bytes and a band has
    // 1048576 / 6000 = 174 rows. The lower limit keeps one row where a single row is longer than
    // the piece; the upper one keeps a small preview to its own height.
    const uint64_t bandRows = std::clamp<uint64_t>(kWriteChunk / rowSamples, 1, uint64_t(height));
    std::unique_ptr<uint8_t[]> eight;
    std::unique_ptr<uint8_t[]> chunk;
    if (whole)
        eight = std::make_unique_for_overwrite<uint8_t[]>(size_t(samples));
    else
        chunk = std::make_unique_for_overwrite<uint8_t[]>(size_t(bandRows * rowSamples));
    for (uint64_t first = 0; first < uint64_t(height); first += bandRows) {
        const uint64_t rows = std::min<uint64_t>(bandRows, uint64_t(height) - first);
        const uint16_t* from = rgb + first * rowSamples;
        // With the whole image in memory each band lands in its own rows; otherwise each band
        // starts again at the front of the same buffer.
        uint8_t* to = whole ? eight.get() + first * rowSamples : chunk.get();
        // Row by row, so that the resizer reads each source row while the conversion has
        // just brought it into the cache: the 16-bit input is read from memory once.
        for (uint64_t r = 0; r < rows; ++r) {
            ConvertToEightBit(from + r * rowSamples, to + r * rowSamples, rowSamples);
            if (resized)
                resized = resizer->ProcessLine(from + r * rowSamples);
        }
        if (!whole) {
            if (strip->WriteBytes(to, size_t(rows * rowSamples)) < 0) {
                DebugLog("Error! CRawImageFile::WritePreviewImage() the 8-bit preview of %s was not written", path);
                return -1;
            }
            // The device write of the band begins now, beside the next band's conversion: the
            // flush that ends the write then waits for little more than the directory.
            strip->StartWriteBack(stripOffset + first * rowSamples, rows * rowSamples);
        }
    }
    if (whole) {
        std::unique_ptr<uint8_t[]> turnedPixels;
        if (turn != 0) {
            turnedPixels = std::make_unique_for_overwrite<uint8_t[]>(size_t(samples));
            int32_t w = width;
            int32_t h = height;
            // The width and height go in as copies, because the upright size is still needed for
            // the cache below. 24 is the number of bits a pixel.
            if (!CRawImageFileData::RotateCopyPixels(turnedPixels.get(), eight.get(), &w, &h, 24, turn))
                return -1;
        }
        // With a hand-off the strip is reserved but its pixels are not written here. The caller
        // gets their place, their length and ownership of the buffer, and has to write them.
        if (handOff != nullptr) {
            handOff->stripOffset = uint32_t(stripOffset);
            handOff->byteCount = uint32_t(bytes);
            // The cache takes the upright pixels, while the strip gets the turned ones. This must
            // come before the move below, which may empty the upright buffer. A cache that refuses
            // the item costs a log line and nothing more.
            if (handOff->cache != nullptr &&
                handOff->cache->AddItem(GetCacheName(), eight.get(), width, height, 3) != 0)
                DebugLog("Warning! CRawImageFile::WritePreviewImage() the preview of %s was not cached", path);
            handOff->pixels = turnedPixels != nullptr ? std::move(turnedPixels) : std::move(eight);
        } else {
            // Without a hand-off the whole image is held only because of a turn, so there are
            // turned pixels at this point.
            const uint8_t* stored = turnedPixels.get();
            for (uint64_t done = 0; done < bytes;) {
                const uint64_t n = std::min<uint64_t>(bytes - done, kWriteChunk);
                if (strip->WriteBytes(stored + done, size_t(n)) < 0) {
                    DebugLog("Error! CRawImageFile::WritePreviewImage() the 8-bit preview of %s was not written",
                             path);
                    return -1;
                }
                strip->StartWriteBack(stripOffset + done, n);
                done += n;
            }
        }
    }

    // By now the preview itself has been written or handed off. The -1 of this and the following
    // tests tells of a thumbnail that is missing or old, not of a lost preview.
    if (resizeService == nullptr) {
        DebugLog("Error! CRawImageFile::WritePreviewImage() no resizer is registered: %s has no new thumbnail", path);
        return -1;
    }
    if (!resized) {
        DebugLog("Error! CRawImageFile::WritePreviewImage() the thumbnail of %s could not be made", path);
        return -1;
    }
    std::vector<uint8_t> thumbnail(static_cast<size_t>(thumbSamples));
    // The small image is on the same scale as the preview it came from, so the same conversion
    // serves both.
    ConvertToEightBit(small.data(), thumbnail.data(), thumbSamples);
    if (!WriteThumbnailV3(thumbWidth, thumbHeight, thumbnail.data())) {
        DebugLog("Error! CRawImageFile::WritePreviewImage() no room for the thumbnail of %s", path);
        return -1;
    }
    return 0;
}

bool CRawImageFile::WriteThumbnailV3(int32_t width, int32_t height, const uint8_t* pixels)
{
    if (pixels == nullptr)
        return false;
    // The room is reserved for this size before anything is written. The tag then holds three
    // 16-bit words (version, width, height) followed by the RGB bytes: 6 + 180000 bytes for 300 x
    // 200. Both sides must fit 16 bits.
    CStream* tag = ReserveThumbnailV3(width, height);
    if (tag == nullptr)
        return false;
    tag->WriteUShort(kThumbnailVersion);
    tag->WriteUShort(uint16_t(width));
    tag->WriteUShort(uint16_t(height));
    return tag->WriteBytes(pixels, size_t(width) * size_t(height) * 3) >= 0;
}

int32_t CRawImageFile::WritePreviewImage16(bool ungained, const uint16_t* rgb, int32_t width, int32_t height)
{
    const uint64_t samples = uint64_t(std::max(0, width)) * uint64_t(std::max(0, height)) * 3;
    if (rgb == nullptr || samples == 0 || samples * 2 > UINT32_MAX)
        return -1;
    std::vector<uint16_t> shifted(static_cast<size_t>(samples));
    // The caller's samples use all 16 bits, while WritePreviewImage() without the full-range flag
    // expects 14, so 65535 goes on as 16383. For the ungained preview it is stored as 65535 again,
    // with the lowest two bits taken from the top ones.
    for (uint64_t i = 0; i < samples; ++i)
        shifted[i] = uint16_t(rgb[i] >> 2);
    return WritePreviewImage(ungained, shifted.data(), width, height, false, nullptr);
}

// ---------------------------------------------------------------------------------------
// The full-range 16-bit preview made again

int32_t CRawImageFile::RefreshUngainedPreview()
{
    const std::string pathText = fFileSpec.GetFullPath();
    const char* path = pathText.c_str();
    // Returns 0 when the stored preview already serves or has been replaced, and -1 when the file
    // is of another kind, lacks a directory or cannot be given a new preview.
    if (fSourceKind != kSourceCapture) {
        DebugLog("Error! CRawImageFile::RefreshUngainedPreview() %s is not a camera raw file", path);
        return -1;
    }
    bool fullRangeStored = false;
    {
        // This open for reading is confined to its block, so it has ended when WritePreviewImage()
        // opens the file for writing.
        CTempOpen open(this, true);
        CImageFileDirectory* second = !open.Failed() && fImageFileDirectory != nullptr
                                          ? fImageFileDirectory->GetNext()
                                          : nullptr;
        if (second == nullptr) {
            DebugLog("No ifd1 in %s", path);
            return -1;
        }
        CImageFileDirectory* third = second->GetNext();
        if (third == nullptr) {
            DebugLog("No ifd2 in %s", path);
            return -1;
        }
        // Only the presence of the marker is needed from the directory; the directory pointers are
        // not used outside this block.
        fullRangeStored = third->FindTag(kFullRangeTag) != nullptr;
    }

    // A split sensor wants its seams corrected, unless the stored preview was stitched
    // already with a recipe that still holds.
    CRawCaptureInfo* info = fSourceInfo != nullptr ? fSourceInfo->GetRawCaptureInfo() : nullptr;
    const bool stitched = info != nullptr && (info->GetRawCorrection() & CRawCaptureInfo::kPreviewStitched) != 0;
    // For a split sensor the correction is left out in one case: the stitched bit is set and the
    // recipe is valid. A set bit with an invalid recipe counts as not corrected. Without capture
    // information stitched is false, so the seams are corrected.
    const bool seamCorrect = IsSplitSensor(GetCCDType()) && (!stitched || !fStitch.IsRecipeValid());
    // A full-range preview that needs no seam correction is left as it is, which makes repeated
    // calls cheap.
    if (!seamCorrect && fullRangeStored)
        return 0;

    std::shared_ptr<const CPreviewCorrectionService> service = GetPreviewCorrectionService();
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> preview;
    if (service != nullptr)
        preview = service->NewFullRangePreview(*this, width, height, seamCorrect);
    const uint64_t samples = uint64_t(std::max(0, width)) * uint64_t(std::max(0, height)) * 3;
    // The size and the samples come from a service, so the vector is checked against the size
    // before the writer reads that many samples from it.
    if (preview.empty() || samples == 0 || preview.size() < samples) {
        DebugLog("Error! CRawImageFile::RefreshUngainedPreview() no full-range preview of %s could be made", path);
        return -1;
    }
    // Compared with 0 so that the result 255, a file that could not be opened, counts as a failure
    // as well.
    if (WritePreviewImage(true, preview.data(), width, height, true, nullptr) != 0)
        return -1;
    if (!seamCorrect || info == nullptr)
        return 0;
    const bool set = !fStitch.IsRecipeValid();
    info->SetRawCorrectionBits(CRawCaptureInfo::kPreviewStitched, set);
    // The capture information is held in two places, in the source information and in this object.
    // Both get the same bit, so that later readers agree.
    if (fRawCaptureInfo != nullptr)
        fRawCaptureInfo->SetRawCorrectionBits(CRawCaptureInfo::kPreviewStitched, set);
    return WriteSourceInfo(nullptr);
}

// ---------------------------------------------------------------------------------------
// The corrected preview

std::unique_ptr<uint16_t[]> CRawImageFile::UpdatePreviewImage(CImageCorrection& correction,
                                                              const sCorrectionContext* context, CImageData* imageData,
                                                              int32_t& width, int32_t& height)
{
    bool fullRange = false;
    int32_t w = width;
    int32_t h = height;
    // This first call fetches the size alone, within the limits the caller put in width and
    // height. A preview beyond them ends the work before a buffer is allocated.
    if (ReadPreviewImage(true, nullptr, w, h, fullRange, false, false) != 0)
        return nullptr;
    // A still image needs its capture information and a raw video its video file; without them
    // nothing is corrected and the result is null.
    if ((fKind != kKindRawVideo && GetRawCaptureInfo() == nullptr) || (fKind == kKindRawVideo && fRawVideoFile == nullptr)) {
        DebugLog("CRawImageFile::UpdatePreviewImage - fSourceInfo not initialized");
        return nullptr;
    }
    std::shared_ptr<const CPreviewCorrectionService> service = GetPreviewCorrectionService();
    if (service == nullptr) {
        DebugLog("Error! CRawImageFile::UpdatePreviewImage() no preview correction is registered for %s",
                 fFileSpec.GetFullPath().c_str());
        return nullptr;
    }
    const uint64_t samples = uint64_t(w) * uint64_t(h) * 3;
    std::vector<uint16_t> work(static_cast<size_t>(samples));
    // The frame of a raw video is changed for the time of the work and put back at the end. There
    // is no return between the two, so a failed read or correction restores it as well; a new
    // early return there would leave the wrong frame selected.
    const int32_t previousFrame = fFrameIndex;
    const bool otherFrame = fKind == kKindRawVideo && correction.FrameStartIndex != fFrameIndex;
    if (otherFrame)
        SetFrameIndex(correction.FrameStartIndex);
    // Highlight recovery together with an exposure change asks for the ungained preview, so it is
    // made from the raw data when the file has none. The debug key forces the same. The flag is
    // passed on as the write flag too, so the new preview may be stored.
    const bool recompute = (correction.ApplyEV && correction.HighlightRecovery >= 1 && !HasUngainedPreview()) ||
                           IsDebugKeySet("ForcerecalcUngained");
    // The limits are now exactly the size found above, which is what the buffer was allocated for.
    int32_t readWidth = w;
    int32_t readHeight = h;
    const int32_t res = ReadPreviewImage(true, work.data(), readWidth, readHeight, fullRange, recompute, recompute);
    std::unique_ptr<uint16_t[]> result;
    if (res != 0) {
        DebugLog("ReadPreviewImage() returned res=%d in CorrectedPreviewImage()", res);
    } else {
        std::shared_ptr<CRawCaptureInfo> info = GetRawCaptureInfo();
        if (recompute && info != nullptr) {
            const float degrees = info->GetOrientation();
            const int32_t quarter = std::isfinite(degrees) ? int32_t(degrees / 90) : 0;
            const int32_t ow = info->GetOrientedWidth();
            const int32_t oh = info->GetOrientedHeight();
            // Says whether the preview lies the same way as the oriented image. For a quarter turn
            // with an oriented size of 4000 x 6000 and a preview of 1440 x 960 neither pair
            // matches, so the sides are exchanged to 960 x 1440. The sample count stays the same.
            const bool agrees = (ow > oh && readWidth > readHeight) || (ow < oh && readWidth < readHeight);
            if (quarter % 2 != 0 && !agrees)
                std::swap(readWidth, readHeight);
        }
        correction.CalculateCurveLUTs();
        std::vector<uint16_t> corrected =
            service->CorrectPreview(work.data(), readWidth, readHeight, fFileSpec, correction, context, imageData);
        // A correction that returns too few samples gives a null result rather than a partly
        // filled image.
        if (corrected.size() >= samples) {
            result = std::make_unique_for_overwrite<uint16_t[]>(size_t(samples));
            if (IsDebugKeySet("LaPlacianPrev")) {
                std::vector<float> floats(static_cast<size_t>(samples));
                // The clarity filter gets floats on a scale of 0 to 4, so 32768 goes in as 2.0.
                // The way back multiplies by 16384 and clamps before the cast, since the filter
                // may overshoot at either end. If it returns false, the corrected samples stay as
                // they are.
                for (uint64_t i = 0; i < samples; ++i)
                    floats[i] = float(corrected[i]) * 4.0f / 65536.0f;
                if (service->RunClarity(floats, readWidth, readHeight, correction.Clarity))
                    for (uint64_t i = 0; i < samples; ++i)
                        corrected[i] = uint16_t(std::clamp(floats[i] * 65536.0f * 0.25f, 0.0f, 65535.0f));
            }
            std::copy(corrected.begin(), corrected.begin() + ptrdiff_t(samples), result.get());
            // The caller's width and height change only here, together with a valid result; until
            // then they still hold the limits.
            width = readWidth;
            height = readHeight;
        }
    }
    if (otherFrame)
        SetFrameIndex(previousFrame);
    return result;
}

void CRawImageFile::UpdateStoredPreview(CImageCorrection& correction, const sCorrectionContext* context,
                                        CImageData* imageData)
{
    if (fKind == kKindPlatformImage) {
        // Movies keep their previews in the preview cache controller, which renders them.
        if (std::shared_ptr<CPreviewCacheController> controller = GetPreviewCacheController())
            controller->UpdateMoviePreview(fFileSpec, correction, context, imageData);
        ReadDone();
        return;
    }
    // Both values are limits, not a wanted size: a preview larger than 2000 on either side is
    // refused by UpdatePreviewImage(), and the stored one stays as it is.
    int32_t width = kStoredPreviewLimit;
    int32_t height = kStoredPreviewLimit;
    std::unique_ptr<uint16_t[]> preview = UpdatePreviewImage(correction, context, imageData, width, height);
    // Writing the 8-bit preview renews the thumbnail too. The result is not passed on, as this
    // method has none to report.
    if (preview != nullptr)
        WritePreviewImage(false, preview.get(), width, height, false, nullptr);
}

// ---------------------------------------------------------------------------------------
// The 16-bit preview a raw header lacks

std::unique_ptr<uint16_t[]> CRawImageFile::CreateMissingPreview16(int32_t& width, int32_t& height, int32_t variant,
                                                                  bool writeBack, bool fromRaw)
{
    const std::string pathText = fFileSpec.GetFullPath();
    // Cleared first, so the early returns leave 0 x 0 beside the null result.
    width = height = 0;
    CXPoint size;
    // Only a file with a raw header that reports no size for this preview goes on; where there is
    // one already, nothing is made.
    if (fRawIFDs == nullptr || CRawImageFileData::GetPreviewSize(fRawIFDs.get(), &size, true))
        return nullptr;
    std::unique_ptr<uint16_t[]> preview;
    {
        // The block ends this open for reading before WritePreviewToHeader() opens the file for
        // writing. The data object holds raw pointers to the header and the stream, so it lives
        // inside the block as well.
        CTempOpen open(this, true);
        if (open.Failed() || fStream == nullptr)
            return nullptr;
        CRawImageFileData data(fRawIFDs.get(), fStream.get());
        if (fromRaw) {
            // The two sources are the raw data, with the given variant, or the stored 8-bit
            // preview converted back to camera RGB. The variant has no effect on the second.
            preview = data.MakeRawPreview(&size, variant);
        } else {
            int32_t w = 0, h = 0;
            // Called twice: a null buffer asks for the size, and the second call fills a buffer of
            // exactly that many bytes. The size comes back already turned upright.
            if (!ReadPreviewRGB(nullptr, 0, w, h))
                return nullptr;
            const uint64_t bytes = uint64_t(w) * uint64_t(h) * 3;
            std::vector<uint8_t> rgb(static_cast<size_t>(bytes));
            if (!ReadPreviewRGB(rgb.data(), bytes, w, h))
                return nullptr;
            size.Set(w, h);
            preview = data.PreviewToCameraRgb(size, rgb.data());
        }
    }
    if (preview == nullptr || size.x <= 0 || size.y <= 0)
        return nullptr;
    // If the caller wants the preview stored and that fails, the preview is dropped too, so a
    // result with write-back means that it is in the file.
    if (writeBack && !WritePreviewToHeader(preview.get(), size))
        return nullptr;
    width = size.x;
    height = size.y;
    return preview;
}

bool CRawImageFile::WritePreviewToHeader(const uint16_t* preview, const CXPoint& size)
{
    const std::string pathText = fFileSpec.GetFullPath();
    {
        // The open lasts for the reading alone. It has ended when RewriteHeader() replaces the
        // file below.
        CTempOpen open(this, false);
        if (!CanWriteDirectory(open, "CreateMissingPreview16"))
            return false;
        // Every value and block of the file comes into the header before the preview is
        // added, so that the file written from it keeps them all.
        if (!fRawIFDs->ReadAllData(*fStream)) {
            DebugLog("Error! CRawImageFile::CreateMissingPreview16() the data of %s could not be read",
                     pathText.c_str());
            return false;
        }
    }
    // The file is written again whole from the raw header, beside the old one and renamed
    // over it: the main directory with all its entries, the source information (tag 46279)
    // among them, stays in the file, and a failure leaves the file as it was.
    if (!fRawIFDs->SetImage(kPreviewIfd, preview, 16, 3, size, 1, false, 1) || !RewriteHeader()) {
        DebugLog("Error! CRawImageFile::CreateMissingPreview16() the preview of %s was not stored", pathText.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The 8-bit preview and the thumbnail

bool CRawImageFile::ReadPreviewRGB(uint8_t* buffer, uint64_t capacity, int32_t& width, int32_t& height)
{
    // A null buffer asks for the size alone. The capacity is counted in bytes, while
    // ReadPreviewImage() counts its own in samples.
    const std::string pathText = fFileSpec.GetFullPath();
    if (fKind == kKindRawVideo) {
        int32_t w = 0, h = 0;
        if (fRawVideoFile == nullptr || !fRawVideoFile->GetHeaderPreview(w, h, nullptr) || w <= 0 || h <= 0) {
            DebugLog("res=%d in ReadPreviewImage", -1);
            return false;
        }
        width = w;
        height = h;
        if (buffer == nullptr)
            return true;
        const uint64_t bytes = uint64_t(w) * uint64_t(h) * 3;
        if (bytes > capacity)
            return false;
        // Once the size is known, pixels that cannot be read become a black preview and the call
        // still succeeds.
        if (!fRawVideoFile->GetHeaderPreview(w, h, buffer))
            std::memset(buffer, 0, size_t(bytes));
        return true;
    }
    CTempOpen open(this, true);
    if (open.Failed())
        return false;
    if (fRawIFDs != nullptr) {
        CXPoint size;
        // Index 0 asks for the 8-bit preview of the raw header; ReadPreviewImage() passes 1 for
        // the 16-bit one.
        if (!GetPreviewSizeInto(size, 0, nullptr) || size.x <= 0 || size.y <= 0)
            return false;
        // Brings the angle into 0 to 359, so that -90 is handled as 270.
        const int32_t rotation = ((GetOrientation() % 360) + 360) % 360;
        const bool turned = (rotation >= 45 && rotation <= 134) || (rotation >= 225 && rotation <= 314);
        width = turned ? size.y : size.x;
        height = turned ? size.x : size.y;
        if (buffer == nullptr)
            return true;
        // The stored size goes along with the angle, not the turned size given to the caller,
        // because the strip is laid out in the stored order.
        return ReadPreviewRGB8(buffer, capacity, RightAngle(rotation), size.x, size.y);
    }
    if (fImageFileDirectory == nullptr || fImageFileDirectory->GetNext() == nullptr)
        return false;
    CImageFileDirectory* second = fImageFileDirectory->GetNext();
    // Held in 64 bits so that an unsigned width above INT32_MAX stays large and is refused below,
    // instead of turning negative.
    const int64_t w = second->GetWidth();
    const int64_t h = second->GetHeight();
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) {
        std::fprintf(stderr, "width=%d Height=%d in %s\n", int32_t(w), int32_t(h), pathText.c_str());
        return false;
    }
    width = int32_t(w);
    height = int32_t(h);
    if (buffer == nullptr)
        return true;
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 3;
    uint64_t stripBytes = 0;
    CStream* strip = second->GetStripStream(0, &stripBytes);
    const uint64_t fileSize = fStream != nullptr ? fStream->GetSize() : 0;
    const uint64_t offset = second->GetStripCount() > 0 ? second->GetStripOffset(0) : 0;
    // The directory must describe 8-bit samples, the strip must hold them all, the caller's buffer
    // must take them and the file must reach that far. The offset is checked before the
    // subtraction, which would wrap if the strip began past the end of the file.
    if (second->GetBitsPerSample() != 8 || strip == nullptr || stripBytes < bytes || bytes > capacity ||
        offset > fileSize || bytes > fileSize - offset) {
        DebugLog("Error! CRawImageFile::ReadPreviewRGB() the preview of %s holds no %lld x %lld 8-bit pixels",
                 pathText.c_str(), static_cast<long long>(w), static_cast<long long>(h));
        return false;
    }
    try {
        strip->ReadBytes(buffer, size_t(bytes));
    } catch (const std::exception& e) {
        DebugLog("Error! CRawImageFile::ReadPreviewRGB() the preview of %s does not read: %s", pathText.c_str(),
                 e.what());
        return false;
    }
    return true;
}

int32_t CRawImageFile::GetMainImageCompression()
{
    CTempOpen open(this, true);
    if (open.Failed() || fImageFileDirectory == nullptr)
        return 0;
    CTag* tag = fImageFileDirectory->FindTag(kCompressionTag);
    // An entry of another type or with several values is treated like a missing one, that is, as
    // uncompressed.
    if (tag == nullptr || tag->type != kTypeShort || tag->count != 1)
        return 0;
    const uint32_t value = tag->GetValue();
    // Value 1 is how TIFF names uncompressed data, so it and the missing tag both give 0, and
    // callers can take any other result as compressed.
    return value >= 2 ? int32_t(value) : 0;
}

std::vector<uint8_t> CRawImageFile::GetThumbnailImage(int32_t& width, int32_t& height)
{
    width = height = 0;
    const std::string pathText = fFileSpec.GetFullPath();
    // A file whose main image is compressed has that image decoded in full and returned as the
    // thumbnail, so the result may be much larger than 300 on its long side. An empty vector means
    // failure on both paths, with a size of 0 x 0.
    if (GetMainImageCompression() != 0) {
        CTempOpen open(this, true);
        if (open.Failed() || fImageFileDirectory == nullptr || gStreamFactory == nullptr)
            return {};
        uint64_t bytes = 0;
        CStream* strip = fImageFileDirectory->GetStripStream(0, &bytes);
        const uint64_t fileSize = fStream != nullptr ? fStream->GetSize() : 0;
        const uint64_t offset = fImageFileDirectory->GetStripCount() > 0 ? fImageFileDirectory->GetStripOffset(0) : 0;
        // The length comes from the file and sets the size of the buffer below, so it is held
        // against the file size before anything is allocated.
        if (strip == nullptr || bytes == 0 || offset > fileSize || bytes > fileSize - offset)
            return {};
        std::vector<uint8_t> compressed(static_cast<size_t>(bytes));
        try {
            strip->ReadBytes(compressed.data(), compressed.size());
        } catch (const std::exception&) {
            DebugLog("Error! CRawImageFile::GetThumbnailImage() the main image of %s does not read", pathText.c_str());
            return {};
        }
        sDecodedImage decoded = gStreamFactory->DecompressJpeg(compressed.data(), compressed.size());
        if (decoded.rgb == nullptr || decoded.width == 0 || decoded.height == 0 || decoded.width > INT32_MAX ||
            decoded.height > INT32_MAX)
            return {};
        const size_t count = size_t(decoded.width) * decoded.height * 3;
        std::vector<uint8_t> upright(count);
        const CTag* orientationTag = fImageFileDirectory->FindTag(kOrientationTag);
        // A missing tag, or one of another type, counts as orientation 1, which leaves the image
        // as it is. Values outside 1 to 8 are treated the same in the call below.
        const uint16_t orientation =
            orientationTag != nullptr && orientationTag->type == kTypeShort ? uint16_t(orientationTag->GetValue()) : 1;
        int32_t w = int32_t(decoded.width);
        int32_t h = int32_t(decoded.height);
        OrientRGB8(w, h, decoded.rgb.get(), upright.data(), orientation >= 1 && orientation <= 8 ? orientation : 1);
        // Orientations 5 to 8 exchange rows and columns in TIFF: a 6000 x 4000 image with
        // orientation 6 is returned as 4000 x 6000. The exchange follows OrientRGB8(), which takes
        // the size before the turn.
        if (orientation >= 5 && orientation <= 8)
            std::swap(w, h);
        width = w;
        height = h;
        return upright;
    }
    int32_t w = 0, h = 0;
    // The first call, without a buffer, finds the size and the second fills a vector of exactly
    // that size. Width and height are passed on only when both have succeeded.
    if (ReadThumbnail(w, h, nullptr, 0, false) != 0 || w <= 0 || h <= 0)
        return {};
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    if (ReadThumbnail(w, h, rgb.data(), rgb.size(), false) != 0)
        return {};
    width = w;
    height = h;
    return rgb;
}

// ---------------------------------------------------------------------------------------
// The main image written in chunks

bool CRawImageFile::SetMainImageStructure(int32_t width, int32_t height, int32_t resolution)
{
    CTempOpen open(this, false);
    if (!CanWriteDirectory(open, "SetMainImageStructure"))
        return false;
    CImageFileDirectory* main = fImageFileDirectory.get();
    // The resolution unit and the samples per pixel are read back from the directory and kept, so
    // only the size, the pixel layout and the resolution change.
    main->SetImageStructure(height, width, fPixelLayout, resolution, main->GetResolutionUnit(),
                            main->GetSamplesPerPixel(), 0, 0);
    // The result tells whether the directory has the raw data tag. The structure has been set by
    // then, so false does not always mean that nothing changed.
    return main->FindTag(kRawDataTag) != nullptr;
}

// The first chunk reserves the strip and the following ones are appended to it, so a caller sets
// the image structure, then passes the first chunk with the flag, then the rest in order. A null
// pointer with length 0 is accepted, which lets a first call reserve the room without writing.
bool CRawImageFile::WriteMainImageData(const uint8_t* bytes, uint64_t length, bool firstChunk)
{
    const char* path = fFileSpec.GetFullPath().c_str();
    if (bytes == nullptr && length > 0)
        return false;
    if (firstChunk) {
        // Later chunks use the stream and the directory without an open of their own, so the file
        // has to stay open beyond this block.
        KeepOpen();
        CTempOpen open(this, false);
        if (!CanWriteDirectory(open, "WriteMainImageData"))
            return false;
        CImageFileDirectory* main = fImageFileDirectory.get();
        // Room for three 16-bit samples a pixel: 6000 x 4000 takes 144000000 bytes. The size comes
        // from the directory, which is why the structure must be set first, and a size of zero is
        // refused.
        const uint64_t reserve = uint64_t(main->GetWidth()) * uint64_t(main->GetHeight()) * 6;
        if (reserve == 0 || reserve > UINT32_MAX) {
            DebugLog("Error! CRawImageFile::WriteMainImageData() no main image of %u x %u in %s", main->GetWidth(),
                     main->GetHeight(), path);
            return false;
        }
        if (main->GetStripCount() != 1) {
            main->ClearStrips();
            main->InitStrips(1, main->GetHeight());
        }
        if (main->GetStripWriteStream(reserve, 0) == nullptr) {
            DebugLog("Error! CRawImageFile::WriteMainImageData() no room for %llu bytes in %s",
                     static_cast<unsigned long long>(reserve), path);
            return false;
        }
        // The two counters are set together once the strip exists. They carry the state from one
        // chunk to the next, and the written count never passes the reserved one.
        fMainImageReserved = reserve;
        fMainImageWritten = 0;
    }
    // Nothing reserved means that no first chunk has succeeded yet, so there is no place to append
    // to.
    if (fImageFileDirectory == nullptr || fStream == nullptr || fMainImageReserved == 0)
        return false;
    // Compared with the room left rather than by adding the length to the count, as a huge length
    // could make that sum wrap and pass. After 100 of 144 bytes, a chunk of 45 is refused and
    // nothing of it is written.
    if (length > fMainImageReserved - fMainImageWritten) {
        DebugLog("Error! CRawImageFile::WriteMainImageData() %llu bytes pass the main image of %s",
                 static_cast<unsigned long long>(length), path);
        return false;
    }
    // The position is set for each chunk, since other reads may have moved the shared stream since
    // the last one.
    fStream->SetPosition(uint64_t(fImageFileDirectory->GetStripOffset(0)) + fMainImageWritten);
    if (length > 0 && fStream->WriteBytes(bytes, size_t(length)) < 0)
        return false;
    // Counted after the write, so a chunk that fails leaves the count alone and a repeat lands in
    // the same place.
    fMainImageWritten += length;
    return true;
}

void CRawImageFile::SetImageWidth(uint32_t width)
{
    // The field keeps the full value, while the header entry is set from a signed integer and is
    // therefore held at INT32_MAX. The height below is treated in the same way.
    fWidth = width;
    if (fRawIFDs != nullptr)
        fRawIFDs->SetIntegerTag(kMainIfd, kImageWidth, int32_t(std::min<uint32_t>(width, INT32_MAX)), kTypeLong);
}

void CRawImageFile::SetImageHeight(uint32_t height)
{
    fHeight = height;
    if (fRawIFDs != nullptr)
        fRawIFDs->SetIntegerTag(kMainIfd, kImageLength, int32_t(std::min<uint32_t>(height, INT32_MAX)), kTypeLong);
}

CStream* CRawImageFile::GetMainImageReadStream()
{
    // With a raw header there is no stream to hand out and the caller gets null. Nothing is opened
    // here, so the directory must be loaded already.
    if (fRawIFDs != nullptr || fImageFileDirectory == nullptr)
        return nullptr;
    uint64_t bytes = 0;
    return fImageFileDirectory->GetStripStream(0, &bytes);
}

bool CRawImageFile::IsImageCached()
{
    std::shared_ptr<const CImageCacheService> cache = GetImageCacheService();
    // A program without a cache service counts as not cached. The name is the same key under which
    // WritePreviewImage() adds its preview to a hand-off cache.
    return cache != nullptr && cache->HasItem(GetCacheName());
}
