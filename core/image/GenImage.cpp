/*
 * Holds images of interleaved samples and copies, cuts, joins, transposes, tiles, dumps and reads
 * them. Each constructor passes through SetShape, which fixes the sizes and the packed row length,
 * and then allocates a block or takes the caller's pointer; fOwnsBuffer and fStorage together
 * record how ReleaseBuffer must dispose of it. Rows are stepped by fLineBytes, which may exceed
 * the packed length in wrapped images. Two-byte transposes and large tile copies write past the
 * cache where SSE2 is available and end with a store fence. Dumps and ReadRaw meet in
 * openDumpFile, which builds the file name from name and size.
 */
#include "core/image/GenImage.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/StreamFactory.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bytes per sample, indexed by element type. Types 3, 4 and 5 share the size 4 and types 1 and 2
// the size 2, so a test on fElemsize alone accepts signed and unsigned, or integer and float,
// samples alike.
constexpr int32_t kElementSizes[CGenImage::kTypeCount] = {1, 2, 2, 4, 4, 4, 8, 16};

// One block of bytes for an image buffer. Type 7 holds 128-bit vector elements and is
// aligned for them.
void* AllocateBlock(size_t bytes, int32_t type, bool zeroed)
{
    // Both branches return memory that std::free accepts, which ReleaseBuffer relies on: it does
    // not record which of the two made the block.
    void* block = nullptr;
    if (type == 7) {
        // aligned_alloc wants a size that is a multiple of the alignment, so 20 bytes are rounded
        // up to 32. Zeroing covers the bytes asked for and leaves the rounding alone.
        block = std::aligned_alloc(16, (bytes + 15) & ~size_t(15));
        if (block != nullptr && zeroed)
            std::memset(block, 0, bytes);
    } else {
        block = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    }
    // Failure leaves as an exception, so callers may use the returned pointer without testing it.
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

// Copies rows of `bytes` bytes between buffers with their own row strides.
void CopyRows(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int64_t bytes, int64_t rows)
{
    // The row index is 64 bits wide, so the offsets do not wrap in images beyond 2 GiB. The
    // strides may differ, which is how padded rows become packed ones. The two buffers must not
    // overlap, since each row goes through memcpy.
    for (int64_t y = 0; y < rows; ++y)
        std::memcpy(dst + y * dstStride, src + y * srcStride, size_t(bytes));
}

// The pixels of [x0, x1) x [y0, y1) one at a time.
template <size_t N>
void TransposeRect(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int32_t x0, int32_t x1,
                   int32_t y0, int32_t y1)
{
    // The outer loop runs over source columns, which are destination rows, so the writes are
    // sequential and the reads jump by a whole source row. N is a compile-time constant, so each
    // pixel is a copy of fixed size.
    for (int32_t x = x0; x < x1; ++x) {
        uint8_t* out = dst + x * dstStride;
        const uint8_t* in = src + int64_t(x) * int64_t(N);
        for (int32_t y = y0; y < y1; ++y)
            std::memcpy(out + int64_t(y) * int64_t(N), in + y * srcStride, N);
    }
}

#if defined(__SSE2__)
// Transposes the 8 x 8 block of 16-bit pixels at `in` into `out`: three rounds of unpacks
// interleave pairs of rows at 16, 32 and 64 bits.
inline void Transpose8x8(const uint8_t* in, int64_t inStride, uint8_t* out, int64_t outStride)
{
    // Rows are loaded and stored unaligned, so neither the image's start nor its stride has to be
    // a multiple of 16.
    auto load = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * inStride)); };
    const __m128i a0 = load(0), a1 = load(1), a2 = load(2), a3 = load(3);
    const __m128i a4 = load(4), a5 = load(5), a6 = load(6), a7 = load(7);
    // First round: t0 holds columns 0 to 3 of rows 0 and 1 in turn (r0c0 r1c0 r0c1 r1c1 and so
    // on), and t1 holds columns 4 to 7 of the same rows.
    const __m128i t0 = _mm_unpacklo_epi16(a0, a1), t1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i t2 = _mm_unpacklo_epi16(a2, a3), t3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i t4 = _mm_unpacklo_epi16(a4, a5), t5 = _mm_unpackhi_epi16(a4, a5);
    const __m128i t6 = _mm_unpacklo_epi16(a6, a7), t7 = _mm_unpackhi_epi16(a6, a7);
    // Second round: u0 holds column 0 of rows 0 to 3 and then column 1 of the same rows; u1 holds
    // columns 2 and 3. u4 to u7 hold the same columns for rows 4 to 7.
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    auto store = [&](int k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * outStride), v); };
    // Last round: the low halves of u0 and u4 are column 0 of rows 0 to 3 and of rows 4 to 7,
    // joined into output row 0; the high halves give row 1. Each later pair of stores takes the
    // next two columns.
    store(0, _mm_unpacklo_epi64(u0, u4));
    store(1, _mm_unpackhi_epi64(u0, u4));
    store(2, _mm_unpacklo_epi64(u1, u5));
    store(3, _mm_unpackhi_epi64(u1, u5));
    store(4, _mm_unpacklo_epi64(u2, u6));
    store(5, _mm_unpackhi_epi64(u2, u6));
    store(6, _mm_unpacklo_epi64(u3, u7));
    store(7, _mm_unpackhi_epi64(u3, u7));
}

// Copies `bytes` bytes to `out` with stores that bypass the cache from the first 16-byte
// boundary on: the transposed rows are not read again soon, and a line written whole this
// way is not first fetched from memory. The ends go through memcpy. The caller orders these
// stores before what follows with _mm_sfence.
inline void StreamBytes(uint8_t* out, const uint8_t* in, size_t bytes)
{
    // Bytes up to the next 16-byte boundary of the output: an address ending in 10 modulo 16 gives
    // 6, an aligned one 0. The minimum keeps a run shorter than that from being overrun.
    const size_t head = std::min(bytes, size_t((16 - reinterpret_cast<uintptr_t>(out) % 16) % 16));
    std::memcpy(out, in, head);
    size_t i = head;
    // The streaming store requires an aligned output address, which the head has arranged. The
    // input may lie at any address and is therefore loaded unaligned.
    for (; i + 16 <= bytes; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    std::memcpy(out + i, in + i, bytes - i);
}

// StreamBytes of two runs of the same length at once, a cache line of each in turn: two
// streams of reads and of stores keep more of the memory busy than one. Runs whose starts or
// length are not on 16 bytes go one after the other.
inline void StreamPair(uint8_t* outA, const uint8_t* inA, uint8_t* outB, const uint8_t* inB, size_t bytes)
{
    // One OR tests the low four bits of both output addresses and of the length together. The
    // inputs are not part of the test because they are loaded unaligned.
    if ((reinterpret_cast<uintptr_t>(outA) | reinterpret_cast<uintptr_t>(outB) | bytes) % 16 != 0) {
        StreamBytes(outA, inA, bytes);
        StreamBytes(outB, inB, bytes);
        return;
    }
    auto move = [](uint8_t* out, const uint8_t* in, size_t from, size_t to) {
        for (size_t i = from; i < to; i += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    };
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        move(outA, inA, i, i + 64);
        move(outB, inB, i, i + 64);
    }
    // What is left is less than a line but still a multiple of 16, as bytes is. For 80 bytes the
    // loop above moves 64 and these calls move 16 of each run.
    move(outA, inA, i, bytes);
    move(outB, inB, i, bytes);
}
#endif

#if defined(__SSE2__)
// 16-bit pixels in bands of source rows. For each 8 source columns (8 destination rows) the
// band is transposed as 8 x 8 blocks in registers into a small buffer, from which each
// destination row takes a run that starts on a cache-line boundary and ends on one, written
// with stores that bypass the cache: the lines are written whole, so none is first fetched
// from memory. A row's lines lie at their own phase, so the buffer holds the band and the
// first line's worth of rows after it; only the rows' first and last lines go through memcpy.
void Transpose16(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int32_t width,
                 int32_t height)
{
    constexpr int32_t kBand = 256;
    constexpr int32_t kLine = 32;  // pixels per 64-byte line
    // A band has 256 rows, and a destination line can start at most 31 pixels after the band does,
    // so a row takes at most 256 + 31 = 287 pixels from the strip. The 288 columns here cover
    // that; changing kBand or kLine must keep this true.
    constexpr int32_t kSpan = kBand + kLine;
    alignas(16) uint16_t strip[8][kSpan];
    const int32_t x8 = width / 8 * 8;
    for (int32_t y0 = 0; y0 < height; y0 += kBand) {
        const int32_t y1 = std::min(height, y0 + kBand);
        // Rows y0 .. ye of the source are in the buffer, whole blocks up to y8.
        const int32_t ye = std::min(height, y1 + kLine);
        // Rows from y8 to ye do not fill a block and are copied one pixel at a time. With height
        // 300, the band at y0 = 256 has ye = 300 and y8 = 256 + 40 = 296, which leaves rows 296 to
        // 299.
        const int32_t y8 = y0 + (ye - y0) / 8 * 8;
        for (int32_t x = 0; x < x8; x += 8) {
            // Each source line holds four steps' columns; the band's rows are more streams
            // than the processor follows by itself, so the lines four ahead are asked for.
            constexpr int32_t kAhead = 4 * kLine;
            const bool fetch = x % kLine == 0 && x + kAhead < width;
            for (int32_t y = y0; y < y8; y += 8) {
                const uint8_t* in = src + y * srcStride + int64_t(x) * 2;
                if (fetch)
                    for (int32_t k = 0; k < 8; ++k)
                        _mm_prefetch(reinterpret_cast<const char*>(in + k * srcStride + 2 * kAhead), _MM_HINT_T0);
                // The block's rows land in the strip as runs of 8 pixels: strip[r] collects source
                // column x + r, which is destination row x + r, indexed by source row less y0.
                Transpose8x8(in, srcStride, reinterpret_cast<uint8_t*>(&strip[0][y - y0]), kSpan * 2);
            }
            for (int32_t y = y8; y < ye; ++y) {
                const uint8_t* in = src + y * srcStride + int64_t(x) * 2;
                for (int32_t r = 0; r < 8; ++r)
                    std::memcpy(&strip[r][y - y0], in + 2 * r, 2);
            }
            for (int32_t r = 0; r < 8; ++r) {
                uint8_t* row = dst + (x + r) * dstStride;
                // The first pixel at or after y0 that starts a line of this row.
                const uintptr_t at = reinterpret_cast<uintptr_t>(row) + 2 * uintptr_t(y0);
                // Pixels from y0 to the next 64-byte boundary of this destination row. An address
                // at 10 modulo 64 gives (64 - 10) / 2 = 27, and an aligned one gives 0.
                const int32_t phase = int32_t((64 - at % 64) % 64 / 2);
                // A band is 512 bytes of destination row, a whole number of lines, so the phase is
                // the same at y0 and at y1. The end b of one band is therefore the start a of the
                // next, and the runs meet without gap or overlap. The first band starts at pixel 0
                // and the last ends at height, whatever the phase.
                const int32_t a = y0 == 0 ? 0 : y0 + phase;
                const int32_t b = y1 == height ? height : std::min(height, y1 + phase);
                // A last band shorter than the phase has nothing left to write. With height 260
                // and phase 27, the band before it already ended at min(260, 256 + 27) = 260,
                // while a is 283 here.
                if (a < b)
                    StreamBytes(row + int64_t(a) * 2, reinterpret_cast<const uint8_t*>(&strip[r][a - y0]),
                                size_t(b - a) * 2);
            }
        }
        // Columns after the last whole group of 8 go one pixel at a time: width 1003 gives x8 =
        // 1000 and three such columns. They cover rows y0 to y1, not ye, since no line phase is
        // involved and the next band writes its own rows.
        TransposeRect<2>(src, srcStride, dst, dstStride, x8, width, y0, y1);
    }
    // The stores past the cache are ordered before anything the caller does next.
    _mm_sfence();
}
#endif

// Other pixel sizes in square blocks, so that the rows read and the rows written of one
// block stay in the cache; a pixel at a time over whole rows touches a new cache line per
// pixel written.
template <size_t N>
void TransposePixels(const CGenImage& s, CGenImage& d)
{
    constexpr int32_t kBlock = 64;
    // Locals, since byte stores could alias the images' members and force reloads.
    const uint8_t* const src = s.fBuffer.pC;
    uint8_t* const dst = d.fBuffer.pC;
    const int64_t srcStride = s.fLineBytes, dstStride = d.fLineBytes;
    const int32_t width = s.fWidth, height = s.fHeight;
#if defined(__SSE2__)
    // A two-byte pixel takes this path whether it is one 16-bit sample or two 8-bit channels,
    // because pixels are moved whole and not interpreted.
    if constexpr (N == 2) {
        Transpose16(src, srcStride, dst, dstStride, width, height);
        return;
    }
#endif
    // Blocks at the right and lower edges are cut to the image. A 100 x 70 source gives blocks 64
    // and 36 wide, and 64 and 6 high.
    for (int32_t y0 = 0; y0 < height; y0 += kBlock) {
        const int32_t y1 = std::min(height, y0 + kBlock);
        for (int32_t x0 = 0; x0 < width; x0 += kBlock) {
            const int32_t x1 = std::min(width, x0 + kBlock);
            TransposeRect<N>(src, srcStride, dst, dstStride, x0, x1, y0, y1);
        }
    }
}

// For pixel sizes without a fixed-size version, such as 12 bytes (three floats). It walks the
// source in row order; source row y becomes the destination column that starts n * y bytes into
// each destination row.
void TransposeAny(const CGenImage& s, CGenImage& d, size_t n)
{
    for (int32_t y = 0; y < s.fHeight; ++y) {
        const uint8_t* row = s.GetRow(y);
        uint8_t* column = d.fBuffer.pC + size_t(y) * n;
        for (int32_t x = 0; x < s.fWidth; ++x)
            std::memcpy(column + int64_t(x) * d.fLineBytes, row + size_t(x) * n, n);
    }
}

}  // namespace

// A type of 8 or more throws the int 1, while a negative one gives size 0. SetShape turns that 0
// into a logged refusal, so the two kinds of unknown type reach a caller by different routes.
int32_t CGenImage::ElementSizeOfType(int32_t type)
{
    if (type >= kTypeCount)
        throw 1;
    return type >= 0 ? kElementSizes[type] : 0;
}

// Stores the shape and the packed stride, and returns whether a buffer may be made for it. The
// sizes are stored even when it returns false, so GetBufferSize can still be non-zero after a row
// was refused as too long. Constructors must therefore test this result as well as the buffer
// size.
bool CGenImage::SetShape(int32_t width, int32_t height, int32_t channels, int32_t type, const char* caller)
{
    fWidth = width;
    fHeight = height;
    fChannels = channels;
    fType = type;
    fElemsize = ElementSizeOfType(type);
    fLineBytes = 0;
    if (fElemsize == 0) {
        DebugLog("Error! %s element type %d unknown", caller, type);
        return false;
    }
    if (width < 0 || height < 0 || channels < 0) {
        DebugLog("Error! %s size %d x %d x %d", caller, width, height, channels);
        return false;
    }
    // For 1000 pixels of 3 channels of type 1 the packed row is 1000 * 3 * 2 = 6000 bytes.
    // fLineBytes is an int32_t, hence the limit; it stays 0 for a refused shape.
    int64_t packed = int64_t(width) * channels * fElemsize;
    if (packed > INT32_MAX) {
        DebugLog("Error! %s rows of %d x %d x %d bytes cannot be held", caller, width, channels, fElemsize);
        return false;
    }
    fLineBytes = int32_t(packed);
    return true;
}

// Gives the image an owned, packed block for the shape already set. An empty shape returns true
// with no buffer. Otherwise the pointer is set or std::bad_alloc leaves the method, which is why
// constructors write to fBuffer right after the call. The image must not hold a buffer yet, since
// an existing pointer would suppress the heap fallback and would not be released here.
bool CGenImage::Allocate(bool zeroed, const char* caller)
{
    (void)caller;
    fLineBytes = GetPackedLineBytes();
    uint64_t bytes = GetBufferSize();
    if (bytes == 0)
        return true;
    // Large buffers are mapped on huge-page boundaries: the first touch of a new image then
    // costs a fault per 2 MiB rather than per 4 KiB, and walks down columns or across tiles
    // reach a few huge pages instead of a 4 KiB page per row.
    if (bytes >= CLargeBuffer::kMappedThreshold) {
        auto storage = std::make_unique<CLargeBuffer>();
        // Type 7 needs 16-byte alignment, so a mapped block without it is not used. If the mapping
        // fails or is misaligned, the local storage object goes away at the end of this block and
        // the heap is tried below.
        if (storage->Allocate(size_t(bytes), zeroed) && reinterpret_cast<uintptr_t>(storage->Data()) % 16 == 0) {
            fBuffer.pV = storage->Data();
            fStorage = std::move(storage);
        }
    }
    if (fBuffer.pV == nullptr)
        fBuffer.pV = AllocateBlock(size_t(bytes), fType, zeroed);
    fOwnsBuffer = true;
    return true;
}

// An owned buffer has one of two origins: the block inside fStorage, which goes with reset, or one
// from the malloc family, which goes to std::free. The pointer comparison tells them apart and has
// to come before the reset. A wrapped buffer is just forgotten. A second call finds null and does
// nothing.
void CGenImage::ReleaseBuffer()
{
    if (fOwnsBuffer && fBuffer.pV != nullptr && (fStorage == nullptr || fBuffer.pC != fStorage->Data()))
        std::free(fBuffer.pV);
    fStorage.reset();
    fBuffer.pV = nullptr;
    fOwnsBuffer = false;
}

// Moves the block, its ownership and its stride from another image, which is left without a
// buffer. Width, height, channels and type are not taken over, so they must already agree. The
// image's own buffer is released first, so from must be a different object.
void CGenImage::TakeBuffer(CGenImage& from)
{
    ReleaseBuffer();
    fBuffer = std::exchange(from.fBuffer, uBuffer{nullptr});
    fOwnsBuffer = std::exchange(from.fOwnsBuffer, false);
    fStorage = std::move(from.fStorage);
    fLineBytes = from.fLineBytes;
}

CGenImage::CGenImage(int32_t width, int32_t height, int32_t channels, int32_t type, int32_t initialAction,
                     void* buffer, int32_t lineBytes)
{
    static const char* const kCaller = "CGenImage::CGenImage()";
    // SetShape can refuse a shape whose product is not 0, so both conditions count as empty. In
    // that case the image keeps its sizes but gets no buffer.
    bool shaped = SetShape(width, height, channels, type, kCaller);
    bool empty = !shaped || GetBufferSize() == 0;
    switch (initialAction) {
    case kWrap:
    case kAdopt:
        if (empty) {
            // Nothing to hold: an adopted block is ours to free all the same.
            if (initialAction == kAdopt)
                std::free(buffer);
            return;
        }
        fBuffer.pV = buffer;
        // An adopted buffer ends in std::free, so it must come from the malloc family. A wrapped
        // one stays the caller's and must outlive the image.
        fOwnsBuffer = initialAction == kAdopt && buffer != nullptr;
        // A stride below the packed length, such as a 0 for no padding, is ignored and the packed
        // length stays.
        if (lineBytes >= fLineBytes)
            fLineBytes = lineBytes;
        return;
    case kZeroed:
    case kUninitialised:
        if (!empty)
            Allocate(initialAction == kZeroed, kCaller);
        return;
    case kCopy:
        if (empty)
            return;
        if (buffer == nullptr) {
            DebugLog("Error! CGenImage::CGenImage() nothing to copy");
            return;
        }
        Allocate(false, kCaller);
        // The caller's samples are read as one packed run of the image's size; lineBytes plays no
        // part in a copy.
        std::memcpy(fBuffer.pV, buffer, size_t(GetBufferSize()));
        return;
    default:
        DebugLog("CGenImage::CGenImage(): unknown initialAction=%d", initialAction);
        return;
    }
}

CGenImage::CGenImage(const CGenImage& source, int32_t initialAction, void* buffer, uint8_t fill, int32_t type)
{
    static const char* const kCaller = "CGenImage::CGenImage(source)";
    // Takes the shape from source, and the type too unless the action is kConvertType. That action
    // allocates for the new type without converting or copying samples, so the contents are the
    // caller's to fill.
    int32_t newType = initialAction == kConvertType ? type : source.fType;
    bool shaped = SetShape(source.fWidth, source.fHeight, source.fChannels, newType, kCaller);
    bool empty = !shaped || GetBufferSize() == 0;
    switch (initialAction) {
    case kWrap:
    case kAdopt:
        if (empty) {
            if (initialAction == kAdopt)
                std::free(buffer);
            return;
        }
        fBuffer.pV = buffer;
        fOwnsBuffer = initialAction == kAdopt && buffer != nullptr;
        // The wrapped buffer is taken to be laid out like the source, padding included, so it
        // needs room for the source's stride on each row.
        fLineBytes = std::max(fLineBytes, source.fLineBytes);
        return;
    case kZeroed:
    case kUninitialised:
    case kConvertType:
        if (!empty)
            Allocate(initialAction == kZeroed, kCaller);
        return;
    case kCopy:
        if (empty)
            return;
        if (source.fBuffer.pV == nullptr) {
            DebugLog("Error! CGenImage::CGenImage() source has no buffer to copy");
            return;
        }
        Allocate(false, kCaller);
        // The new rows are packed while the source's may be padded, so the copy goes row by row,
        // with the packed length as the byte count.
        CopyRows(fBuffer.pC, fLineBytes, source.fBuffer.pC, source.fLineBytes, fLineBytes, fHeight);
        return;
    case kFill:
        if (empty)
            return;
        Allocate(false, kCaller);
        std::memset(fBuffer.pV, fill, size_t(GetBufferSize()));
        return;
    default:
        DebugLog("CGenImage::CGenImage() initialAction=%d", initialAction);
        return;
    }
}

CGenImage::CGenImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source, void* buffer,
                     int32_t borderMode, uint64_t bufferBytes)
{
    static const char* const kCaller = "CGenImage::CGenImage(window)";
    // Both sizes of the window are taken as given, even where it hangs over the source; the pixel
    // format comes from the source. fLineBytes is the packed length from here on, also for a
    // caller's buffer.
    if (!SetShape(width, height, source.fChannels, source.fType, kCaller) || GetBufferSize() == 0)
        return;
    // The window is [x0, x1) x [y0, y1) in source coordinates. The sums are formed in 64 bits, so
    // x + width cannot wrap near the 32-bit limits.
    const int64_t x0 = x, y0 = y, x1 = x0 + width, y1 = y0 + height;
    const int64_t sw = source.fWidth, sh = source.fHeight;
    if (source.fBuffer.pV == nullptr || x0 >= sw || x1 <= 0 || y0 >= sh || y1 <= 0)
        return;  // misses the source: no buffer
    if (buffer != nullptr) {
        // The caller's size is compared before the pointer is taken over, so a buffer that is too
        // small is left unwritten and the image has none.
        if (bufferBytes < GetBufferSize()) {
            DebugLog("Error! %s a buffer of %llu bytes cannot hold %llu", kCaller, (unsigned long long)bufferBytes,
                     (unsigned long long)GetBufferSize());
            return;
        }
        fBuffer.pV = buffer;
        fOwnsBuffer = false;
    } else {
        Allocate(false, kCaller);
    }
    const int64_t pixel = int64_t(fChannels) * fElemsize;
    // A window fully inside is overwritten completely by the copy below, so zeroing is needed just
    // for windows that cross an edge.
    const bool inside = x0 >= 0 && y0 >= 0 && x1 <= sw && y1 <= sh;
    if (!inside)
        std::memset(fBuffer.pV, 0, size_t(GetBufferSize()));
    // The overlap with the source.
    const int64_t cx0 = std::max<int64_t>(x0, 0), cx1 = std::min(x1, sw);
    const int64_t cy0 = std::max<int64_t>(y0, 0), cy1 = std::min(y1, sh);
    // Source row sy goes to window row sy - y0, and column cx0 to window column cx0 - x0. With x =
    // -2, width = 5 and a source 10 wide, cx0 = 0 and cx1 = 3, so source columns 0 to 2 land in
    // window columns 2 to 4.
    for (int64_t sy = cy0; sy < cy1; ++sy)
        std::memcpy(GetRow(int32_t(sy - y0)) + (cx0 - x0) * pixel, source.GetRow(int32_t(sy)) + cx0 * pixel,
                    size_t((cx1 - cx0) * pixel));
    if (inside || borderMode != 1)
        return;
    // Border mode 1 repeats the edge pixels. Columns come first and whole rows second, so the rows
    // copied up and down already carry their side borders and the corners are filled as well. For
    // x = -2 the window columns 0 and 1 take the pixel of column 2.
    for (int64_t sy = cy0; sy < cy1; ++sy) {
        uint8_t* row = GetRow(int32_t(sy - y0));
        for (int64_t wx = 0; wx < cx0 - x0; ++wx)
            std::memcpy(row + wx * pixel, row + (cx0 - x0) * pixel, size_t(pixel));
        for (int64_t wx = cx1 - x0; wx < width; ++wx)
            std::memcpy(row + wx * pixel, row + (cx1 - 1 - x0) * pixel, size_t(pixel));
    }
    // The first and the last row of the overlap are repeated outwards. At least one such row
    // exists, because windows that miss the source returned earlier.
    for (int64_t wy = 0; wy < cy0 - y0; ++wy)
        std::memcpy(GetRow(int32_t(wy)), GetRow(int32_t(cy0 - y0)), size_t(fLineBytes));
    for (int64_t wy = cy1 - y0; wy < height; ++wy)
        std::memcpy(GetRow(int32_t(wy)), GetRow(int32_t(cy1 - 1 - y0)), size_t(fLineBytes));
}

CGenImage::CGenImage(const CGenImage& first, const CGenImage& second, bool sideBySide)
{
    static const char* const kCaller = "CGenImage::CGenImage(join)";
    // The parts must agree in type and channels, and in the side along which they touch: the
    // height when side by side, the width when stacked. A mismatch leaves a 0 x 0 image that keeps
    // the first part's format.
    if (first.fType != second.fType || first.fChannels != second.fChannels ||
        (sideBySide ? first.fHeight != second.fHeight : first.fWidth != second.fWidth)) {
        DebugLog("Error! %s %d x %d and %d x %d do not fit together", kCaller, first.fWidth, first.fHeight,
                 second.fWidth, second.fHeight);
        SetShape(0, 0, first.fChannels, first.fType, kCaller);
        return;
    }
    // The sums are taken in 64 bits and compared with INT32_MAX before they are narrowed for
    // SetShape.
    int64_t w = sideBySide ? int64_t(first.fWidth) + second.fWidth : first.fWidth;
    int64_t h = sideBySide ? first.fHeight : int64_t(first.fHeight) + second.fHeight;
    if (w > INT32_MAX || h > INT32_MAX) {
        DebugLog("Error! %s joined size cannot be held", kCaller);
        SetShape(0, 0, first.fChannels, first.fType, kCaller);
        return;
    }
    if (!SetShape(int32_t(w), int32_t(h), first.fChannels, first.fType, kCaller) || GetBufferSize() == 0)
        return;
    Allocate(false, kCaller);
    // Each part is read with its own stride but contributes its packed length. In the joined row
    // the second part starts at byte a: a first part of 4 pixels with 3 channels of 16 bits gives
    // a = 24.
    const int32_t a = first.GetPackedLineBytes(), b = second.GetPackedLineBytes();
    if (sideBySide) {
        if (first.fBuffer.pV != nullptr)
            CopyRows(fBuffer.pC, fLineBytes, first.fBuffer.pC, first.fLineBytes, a, fHeight);
        if (second.fBuffer.pV != nullptr)
            CopyRows(fBuffer.pC + a, fLineBytes, second.fBuffer.pC, second.fLineBytes, b, fHeight);
    } else {
        if (first.fBuffer.pV != nullptr)
            CopyRows(fBuffer.pC, fLineBytes, first.fBuffer.pC, first.fLineBytes, a, first.fHeight);
        if (second.fBuffer.pV != nullptr)
            CopyRows(GetRow(first.fHeight), fLineBytes, second.fBuffer.pC, second.fLineBytes, b, second.fHeight);
    }
}

CGenImage::~CGenImage()
{
    ReleaseBuffer();
}

// Element type 7 has a size and can be allocated, yet it counts as not valid here. TransposeInto
// therefore refuses targets of that type.
bool CGenImage::IsValid() const
{
    return fWidth >= 1 && fWidth <= kMaxSide && fHeight >= 1 && fHeight <= kMaxSide && fBuffer.pV != nullptr &&
           fType >= 0 && fType < 7;
}

uint64_t CGenImage::GetBufferSize() const
{
    // Any size of 0 or less, including the element size 0 of an unknown type, gives 0, which the
    // constructors take as nothing to allocate. The result counts packed rows, so the padding of a
    // wrapped buffer is not in it.
    if (fWidth <= 0 || fHeight <= 0 || fChannels <= 0 || fElemsize <= 0)
        return 0;
    return uint64_t(fWidth) * uint64_t(fHeight) * uint64_t(fElemsize) * uint64_t(fChannels);
}

int32_t CGenImage::GetPackedLineBytes() const
{
    // Negative sizes count as 0, so two of them cannot multiply into a positive length. A row
    // beyond INT32_MAX also gives 0, the same value as an empty row.
    int64_t packed = int64_t(std::max(fWidth, 0)) * std::max(fChannels, 0) * std::max(fElemsize, 0);
    return packed > INT32_MAX ? 0 : int32_t(packed);
}

int32_t CGenImage::GetElementType() const
{
    if (fType < 0)
        DebugTrace("CGenImage::GetElementType() fType=%d", fType);
    return fType;
}

int32_t CGenImage::GetElemSize() const
{
    if (fElemsize < 0)
        DebugTrace("CGenImage::GetElemSize() fElemsize=%d", fElemsize);
    return fElemsize;
}

std::unique_ptr<CGenImage> CGenImage::Transpose(int32_t initialAction, void* buffer) const
{
    // Width and height are swapped for the target. The action and buffer go to its constructor
    // unchanged, so a caller's block can receive the result.
    auto target = std::make_unique<CGenImage>(fHeight, fWidth, fChannels, GetElementType(), initialAction, buffer);
    return TransposeDo(*this, std::move(target));
}

bool CGenImage::TransposeInto(const CGenImage& s, CGenImage& d)
{
    if (s.fType < 0)
        DebugTrace("CGenImage::GetElementType() fType=%d", s.fType);
    if (!d.IsValid())
        return false;
    // The element sizes have to match, not the types, because samples are moved as bytes. The two
    // images need separate buffers: pixels are written while others are still to be read.
    if (d.fWidth != s.fHeight || d.fHeight != s.fWidth || d.fChannels != s.fChannels || d.fElemsize != s.fElemsize ||
        s.fBuffer.pV == nullptr) {
        DebugLog("Error! CGenImage::TransposeDo() %d x %d x %d into %d x %d x %d", s.fWidth, s.fHeight, s.fChannels,
                 d.fWidth, d.fHeight, d.fChannels);
        return false;
    }
    const size_t pixel = size_t(s.fChannels) * size_t(s.fElemsize);
    // The usual pixel sizes get a version with the size fixed at compile time; 6, for instance, is
    // three 16-bit channels. Other sizes go through the loop that takes the size at run time.
    switch (pixel) {
    case 1: TransposePixels<1>(s, d); break;
    case 2: TransposePixels<2>(s, d); break;
    case 4: TransposePixels<4>(s, d); break;
    case 6: TransposePixels<6>(s, d); break;
    case 8: TransposePixels<8>(s, d); break;
    default: TransposeAny(s, d, pixel); break;
    }
    return true;
}

bool CGenImage::Clear()
{
    if (fBuffer.pV == nullptr)
        return false;
    // Clears the packed part of each row and leaves the padding as it is, since in a wrapped
    // buffer those bytes can belong to a larger picture around this one.
    const int32_t bytes = GetPackedLineBytes();
    for (int32_t y = 0; y < fHeight; ++y)
        std::memset(GetRow(y), 0, size_t(bytes));
    return true;
}

void CGenImage::Split(std::unique_ptr<CGenImage>& first, std::unique_ptr<CGenImage>& second, bool atColumn,
                      int32_t position) const
{
    first.reset();
    second.reset();
    // Position is the size of the first part along the cut: a width of 10 cut at 4 gives parts of
    // 4 and 6. Both 0 and the full extent are accepted and make one part empty, an image object
    // without a buffer. A position outside that range leaves both pointers null.
    const int32_t extent = atColumn ? fWidth : fHeight;
    if (position < 0 || position > extent) {
        DebugLog("Error! CGenImage::Split() position %d outside 0..%d", position, extent);
        return;
    }
    if (atColumn) {
        first = std::make_unique<CGenImage>(position, fHeight, fChannels, fType, kUninitialised, nullptr);
        second = std::make_unique<CGenImage>(fWidth - position, fHeight, fChannels, fType, kUninitialised, nullptr);
    } else {
        first = std::make_unique<CGenImage>(fWidth, position, fChannels, fType, kUninitialised, nullptr);
        second = std::make_unique<CGenImage>(fWidth, fHeight - position, fChannels, fType, kUninitialised, nullptr);
    }
    SplitDo(*this, first.get(), second.get(), atColumn);
}

bool CGenImage::SplitDo(const CGenImage& s, CGenImage* first, CGenImage* second, bool atColumn)
{
    if (first == nullptr || second == nullptr || s.fBuffer.pV == nullptr)
        return false;
    // The parts must share the source's pixel format and the uncut side, and their sizes along the
    // cut must add up exactly to the source. That sum bounds the reads below. It is formed in 64
    // bits.
    const bool fits = first->fElemsize == s.fElemsize && second->fElemsize == s.fElemsize &&
                      first->fChannels == s.fChannels && second->fChannels == s.fChannels &&
                      (atColumn ? first->fHeight == s.fHeight && second->fHeight == s.fHeight &&
                                      int64_t(first->fWidth) + second->fWidth == s.fWidth
                                : first->fWidth == s.fWidth && second->fWidth == s.fWidth &&
                                      int64_t(first->fHeight) + second->fHeight == s.fHeight);
    if (!fits) {
        DebugLog("Error! CGenImage::SplitDo() parts do not fit the %d x %d source", s.fWidth, s.fHeight);
        return false;
    }
    // Rows are taken with the source's own stride, so a padded source splits as well.
    const int32_t a = first->GetPackedLineBytes(), b = second->GetPackedLineBytes();
    // Byte a of a source row is where the second part begins when cutting at a column; cutting at
    // a row it begins at source row first->fHeight. A part without a buffer is passed over, which
    // is the case of a cut at either end.
    if (atColumn) {
        if (first->fBuffer.pV != nullptr)
            CopyRows(first->fBuffer.pC, first->fLineBytes, s.fBuffer.pC, s.fLineBytes, a, s.fHeight);
        if (second->fBuffer.pV != nullptr)
            CopyRows(second->fBuffer.pC, second->fLineBytes, s.fBuffer.pC + a, s.fLineBytes, b, s.fHeight);
    } else {
        if (first->fBuffer.pV != nullptr)
            CopyRows(first->fBuffer.pC, first->fLineBytes, s.fBuffer.pC, s.fLineBytes, a, first->fHeight);
        if (second->fBuffer.pV != nullptr)
            CopyRows(second->fBuffer.pC, second->fLineBytes, s.GetRow(first->fHeight), s.fLineBytes, b,
                     second->fHeight);
    }
    return true;
}

std::unique_ptr<CGenImage> CGenImage::RemoveChannel(int32_t channel, void* buffer, uint64_t bufferBytes) const
{
    if (fElemsize != 2 || channel < 0 || channel >= fChannels || fBuffer.pV == nullptr) {
        DebugLog("Error! CGenImage::RemoveChannel(%d) of %d channels of %d bytes", channel, fChannels, fElemsize);
        return nullptr;
    }
    // Bytes of the packed result: 100 x 50 pixels going from 4 channels to 3 need 100 * 50 * 3 * 2
    // = 30000. The constructor that wraps the buffer is not told its size, so the check is made
    // here.
    const uint64_t needed = uint64_t(fWidth) * uint64_t(fHeight) * uint64_t(fChannels - 1) * 2;
    if (buffer != nullptr && bufferBytes < needed) {
        DebugLog("Error! CGenImage::RemoveChannel(%d) a buffer of %llu bytes cannot hold %llu", channel,
                 (unsigned long long)bufferBytes, (unsigned long long)needed);
        return nullptr;
    }
    auto out = std::make_unique<CGenImage>(fWidth, fHeight, fChannels - 1, fType,
                                           buffer != nullptr ? kWrap : kUninitialised, buffer);
    // Removing the single channel of an image leaves 0 channels and therefore no buffer; the empty
    // image is returned rather than null.
    if (out->fBuffer.pV == nullptr)
        return out;
    for (int32_t y = 0; y < fHeight; ++y) {
        const uint16_t* src = reinterpret_cast<const uint16_t*>(GetRow(y));
        uint16_t* dst = reinterpret_cast<uint16_t*>(out->GetRow(y));
        // dst moves on just for the samples kept, so the rest close up in their old order.
        // Removing channel 1 of 3 turns a0 a1 a2 b0 b1 b2 into a0 a2 b0 b2.
        for (int32_t x = 0; x < fWidth; ++x)
            for (int32_t c = 0; c < fChannels; ++c)
                if (c != channel)
                    *dst++ = src[int64_t(x) * fChannels + c];
    }
    return out;
}

std::string CGenImage::GetDumpFolder()
{
    std::string folder = CStreamFactory::GetDumpFilePath("", 0);
    if (folder.empty())
        DebugLog("Error! CGenImage::GetDumpFolder() cannot make the dump folder");
    return folder;
}

FILE* CGenImage::openDumpFile(const char* name, const char* extension, int32_t width, int32_t height,
                              const char* mode)
{
    if (name == nullptr)
        name = "";
    // Images of no area are refused before the folder is asked for. The product is formed in 64
    // bits so that large sides cannot wrap to 0.
    if (int64_t(width) * height == 0) {
        DebugLog("CGenImage::openDumpFile(%s) image size is %d %d", name, width, height);
        return nullptr;
    }
    std::string folder = GetDumpFolder();
    if (folder.empty())
        return nullptr;
    char file[512];
    // The name carries the size: name "a" at 640 x 480 with extension "raw" gives "aW640H480.raw".
    // ReadRaw finds a dump again just when it passes the same name and size. Folder and name are
    // joined directly, so the folder has to end in its separator.
    std::snprintf(file, sizeof file, "%s%sW%luH%lu.%s", folder.c_str(), name, (unsigned long)(uint32_t(width)),
                  (unsigned long)(uint32_t(height)), extension);
    FILE* f = std::fopen(file, mode);
    if (f == nullptr)
        DebugLog("CGenImage::openDumpFile() f is NULL");
    return f;
}

bool CGenImage::DumpRaw(const char* name) const
{
    if (name == nullptr)
        name = "";
    if (fBuffer.pV == nullptr) {
        DebugLog("DumpRaw(%s) image buffer is NULL", name);
        return false;
    }
    FILE* f = openDumpFile(name, "raw", fWidth, fHeight, "wb");
    if (f == nullptr)
        return false;
    const size_t pixel = size_t(fChannels) * size_t(fElemsize);
    long written = 0;
    // Rows are written without padding, so the file is packed whatever the stride. fwrite counts
    // pixels here, which makes the sum comparable with width times height.
    for (int32_t y = 0; y < fHeight; ++y)
        written += long(std::fwrite(GetRow(y), pixel, size_t(fWidth), f));
    const long expected = long(fWidth) * long(fHeight);
    // fwrite may leave data in the stream's buffer, so a full disk can show up as late as fclose.
    // Its result counts towards success for that reason.
    bool closed = std::fclose(f) == 0;
    if (written != expected || !closed) {
        DebugLog("%s: %ld pixels to write %ld actually written", name, expected, written);
        return false;
    }
    return true;
}

namespace {

// Dumps a wrapped buffer whole, or without one of its channels, and reports the time taken
// since start.
bool DumpWithoutChannel(const CGenImage& image, const char* name, int32_t channelToRemove, clock_t start,
                        clock_t* elapsed)
{
    bool ok = false;
    if (channelToRemove >= 0) {
        // A channel of 0 or more dumps a reduced copy and a negative one dumps the image itself.
        // RemoveChannel returns null when it refuses, and the test keeps that from being
        // dereferenced.
        std::unique_ptr<CGenImage> fewer = image.RemoveChannel(channelToRemove);
        ok = fewer != nullptr && fewer->DumpRaw(name);
    } else {
        ok = image.DumpRaw(name);
    }
    // The difference of two std::clock values is processor time in clock ticks, not wall time. It
    // is reported on failure too.
    if (elapsed != nullptr)
        *elapsed = std::clock() - start;
    return ok;
}

}  // namespace

bool CGenImage::DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name,
                              int32_t channels, int32_t channelToRemove, clock_t* elapsed)
{
    const clock_t start = std::clock();
    // The wrapper only reads the caller's samples.
    CGenImage image(width, height, channels, 1, kWrap, const_cast<uint16_t*>(buffer));
    return DumpWithoutChannel(image, name, channelToRemove, start, elapsed);
}

bool CGenImage::DumpRawByteBuffer(int32_t width, int32_t height, const uint8_t* buffer, const char* name,
                                  int32_t channels, int32_t channelToRemove, clock_t* elapsed)
{
    const clock_t start = std::clock();
    CGenImage image(width, height, channels, 0, kWrap, const_cast<uint8_t*>(buffer));
    return DumpWithoutChannel(image, name, channelToRemove, start, elapsed);
}

bool CGenImage::DumpRawFloatBuffer(int32_t width, int32_t height, const float* buffer, const char* name,
                                   int32_t channels, int32_t channelToRemove, float scale, bool absolute,
                                   clock_t* elapsed)
{
    const clock_t start = std::clock();
    // The floats are reduced to a 16-bit image first, so that the 16-bit dump code can write them.
    // A shape that cannot be held leaves this image without a buffer, which the next test catches.
    CGenImage image(width, height, channels, 1, kUninitialised, nullptr);
    bool ok = false;
    if (image.fBuffer.pV == nullptr || buffer == nullptr) {
        ok = image.DumpRaw(name);  // logs the missing buffer
    } else {
        const uint64_t count = uint64_t(width) * uint64_t(height) * uint64_t(channels);
        for (uint64_t i = 0; i < count; ++i) {
            float v = buffer[i] * scale;
            if (absolute)
                v = std::fabs(v);
            // Clamped before the conversion, because converting a float outside the integer's
            // range is undefined. With scale 1000, 0.5 becomes 500, 70.0 becomes 65535, and -0.5
            // becomes 0, or 500 when absolute is set. Fractions are cut off, not rounded.
            image.fBuffer.pUS[i] = v > 65535.0f ? uint16_t(65535) : v < 0.0f ? uint16_t(0) : uint16_t(v);
        }
        // The 16-bit copy is packed, as an allocated image is, so it can be passed on as a plain
        // buffer when a channel has to be dropped.
        ok = channelToRemove >= 0 ? DumpRawBuffer(width, height, image.fBuffer.pUS, name, channels, channelToRemove)
                                  : image.DumpRaw(name);
    }
    if (elapsed != nullptr)
        *elapsed = std::clock() - start;
    return ok;
}

namespace {

// One sample of a text table in the format of its element type; column selects the column
// table's ", %0Nd" form, otherwise the channel table's "%0Nd<separator> " form. Type 7 writes
// nothing.
void PrintSample(FILE* f, const uint8_t* sample, int32_t type, bool column, const char* separator)
{
    // Samples wider than a byte are copied into a local first, since a wrapped buffer need not be
    // aligned for its type. For type 1 and value 42 the column form is ", 000042" and the channel
    // form with ";" is "000042; ".
    switch (type) {
    case 0:
        if (column)
            std::fprintf(f, ", %03d", int(*sample));
        else
            std::fprintf(f, "%03d%s ", int(*sample), separator);
        break;
    case 1: {
        uint16_t v;
        std::memcpy(&v, sample, sizeof v);
        if (column)
            std::fprintf(f, ", %06d", int(v));
        else
            std::fprintf(f, "%06d%s ", int(v), separator);
        break;
    }
    case 2: {
        int16_t v;
        std::memcpy(&v, sample, sizeof v);
        if (column)
            std::fprintf(f, ", %05d", int(v));
        else
            std::fprintf(f, "%05d%s ", int(v), separator);
        break;
    }
    // Both types are read as signed 32-bit integers and differ just in the field width, 9 digits
    // for type 3 and 8 for type 4.
    case 3:
    case 4: {
        int32_t v;
        std::memcpy(&v, sample, sizeof v);
        if (column)
            std::fprintf(f, type == 3 ? ", %09d" : ", %08d", int(v));
        else
            std::fprintf(f, type == 3 ? "%09d%s " : "%08d%s ", int(v), separator);
        break;
    }
    // The zero flag pads general format too, so 0.5 is printed as 000000.5. Values are shown with
    // at most six significant digits, the default of %g.
    case 5: {
        float v;
        std::memcpy(&v, sample, sizeof v);
        if (column)
            std::fprintf(f, ", %08g", double(v));
        else
            std::fprintf(f, "%08g%s ", double(v), separator);
        break;
    }
    case 6: {
        double v;
        std::memcpy(&v, sample, sizeof v);
        if (column)
            std::fprintf(f, ", %08g", v);
        else
            std::fprintf(f, "%08g%s ", v, separator);
        break;
    }
    default: break;
    }
}

}  // namespace

bool CGenImage::DumpCsvColumns(const char* name, int32_t firstColumn, int32_t columnCount, double threshold) const
{
    if (name == nullptr)
        name = "";
    if (fBuffer.pV == nullptr)
        return false;
    // The column range must lie within the image. The sum is formed in 64 bits, so a large
    // columnCount cannot wrap past the test.
    if (firstColumn < 0 || columnCount < 0 || int64_t(firstColumn) + columnCount > fWidth) {
        DebugLog("Error! CGenImage::DumpCsvColumns(%s) columns %d..+%d outside the width %d", name, firstColumn,
                 columnCount, fWidth);
        return false;
    }
    // The file name carries the number of columns dumped, not the image's width. A count of 0 is
    // refused by openDumpFile.
    FILE* f = openDumpFile(name, "csv", columnCount, fHeight, "w");
    if (f == nullptr)
        return false;
    const int64_t count = int64_t(columnCount) * fChannels;
    for (int32_t y = 0; y < fHeight; ++y) {
        // Each line starts with its row number, 00007 for row 7, and the samples follow, with the
        // channels of a pixel side by side.
        std::fprintf(f, "%05d", int(y));
        const uint8_t* row = GetRow(y) + int64_t(firstColumn) * fChannels * fElemsize;
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* sample = row + i * fElemsize;
            // The threshold applies to doubles alone. The negated comparison drops values at or
            // above it and also NaN, which compares false. A dropped value leaves no empty field,
            // so later values in the line move to the left.
            if (fType == 6) {
                double v;
                std::memcpy(&v, sample, sizeof v);
                if (!(v < threshold))
                    continue;
            }
            PrintSample(f, sample, fType, true, "");
        }
        std::fputc('\n', f);
    }
    return std::fclose(f) == 0;
}

bool CGenImage::DumpAsTxt(const char* name) const
{
    if (name == nullptr)
        name = "";
    if (fBuffer.pV == nullptr || fChannels <= 0)
        return false;
    // One pass over the whole image per channel, each into its own file. A failure stops the loop
    // and leaves the files of earlier channels in place.
    for (int32_t c = 0; c < fChannels; ++c) {
        // Each channel gets its own table; a single-channel image keeps the plain name.
        const std::string fileName = fChannels == 1 ? std::string(name) : std::string(name) + "_c" + std::to_string(c);
        FILE* f = openDumpFile(fileName.c_str(), "csv", fWidth, fHeight, "w");
        if (f == nullptr)
            return false;
        const char* separator = IsDebugKeySet("dumpCommaSeparated") ? "," : ";";
        for (int32_t y = 0; y < fHeight; ++y) {
            const uint8_t* row = GetRow(y);
            // The sample's byte offset within its row: for pixel 2, channel 1 of 3 and 16-bit
            // samples it is (2 * 3 + 1) * 2 = 14.
            for (int32_t x = 0; x < fWidth; ++x)
                PrintSample(f, row + (int64_t(x) * fChannels + c) * fElemsize, fType, false, separator);
            std::fputc('\n', f);
        }
        if (std::fclose(f) != 0)
            return false;
    }
    return true;
}

bool CGenImage::ReadRaw(const char* name, int32_t offset, int32_t firstRow, int32_t fileWidth, int32_t fileHeight)
{
    if (name == nullptr)
        name = "";
    if (fBuffer.pV == nullptr) {
        DebugLog("CGenImage::ReadRaw() fBuffer.pC NULL");
        return false;
    }
    // A file size of 0 stands for the image's own. This has to happen before openDumpFile, which
    // puts the size into the name.
    if (fileWidth == 0)
        fileWidth = fWidth;
    if (fileHeight == 0)
        fileHeight = fHeight;
    if (fileWidth < 0 || fileHeight < 0 || offset < 0 || firstRow < 0) {
        DebugLog("Error! CGenImage::ReadRaw(%s) file %d x %d, offset %d, first row %d", name, fileWidth, fileHeight,
                 offset, firstRow);
        return false;
    }
    FILE* f = openDumpFile(name, "raw", fileWidth, fileHeight, "rb");
    if (f == nullptr)
        return false;
    const size_t pixel = size_t(fChannels) * size_t(fElemsize);
    bool ok = true;
    // The size chooses between two readings of offset. For a file of the image's size it counts
    // bytes before the first row, and firstRow is not used; for another size it counts pixels from
    // the start of firstRow.
    if (fileWidth == fWidth && fileHeight == fHeight) {
        // The whole image, after `offset` bytes of whatever precedes it.
        long read = 0;
        // A failed seek leaves read at 0, so it is reported by the same comparison as a file that
        // is too short.
        if (std::fseek(f, long(offset), SEEK_SET) == 0) {
            for (int32_t y = 0; y < fHeight; ++y) {
                size_t got = std::fread(GetRow(y), pixel, size_t(fWidth), f);
                read += long(got);
                if (got < size_t(fWidth))
                    break;
            }
        }
        const long expected = long(fWidth) * long(fHeight);
        if (read < expected) {
            DebugLog("CGenImage::ReadRaw() read=%d %s: %ld pixels to read", int(read), name, expected);
            ok = false;
        }
    } else {
        // A window of a file of another size: whole file lines, clipped to the image.
        const int64_t start = (int64_t(firstRow) * fileWidth + offset) * int64_t(pixel);
        // One full file line is held at a time, because the file's lines can be longer than the
        // image's rows.
        std::vector<uint8_t> line;
        try {
            line.resize(size_t(fileWidth) * pixel);
        } catch (const std::bad_alloc&) {
            // The stream is a bare FILE pointer, so each return after opening has to close it by
            // hand.
            DebugLog("CGenImage::ReadRaw() linebuf NULL ");
            std::fclose(f);
            return false;
        }
        // The smaller height and width bound the copy, so nothing outside the image is written.
        // Image rows and columns beyond the file's size keep their old contents.
        const int32_t rows = std::min(fileHeight, fHeight);
        const size_t copy = size_t(std::min(fWidth, fileWidth)) * pixel;
        long read = 0;
        // The start is a 64-bit byte position, such as (2 * 100 + 10) * 6 = 1260 for row 2, offset
        // 10, 100 pixels a line and 6 bytes a pixel. fseek takes a long, which can be 32 bits
        // wide, hence the comparison before narrowing.
        if (start > LONG_MAX || std::fseek(f, long(start), SEEK_SET) != 0)
            ok = rows == 0;
        for (int32_t y = 0; ok && y < rows; ++y) {
            size_t got = std::fread(line.data(), pixel, size_t(fileWidth), f);
            if (got == 0) {
                DebugLog("CGenImage::ReadRaw() read=%ld %s: %ld pixels to read", read, name,
                         long(fWidth) * long(fHeight));
                ok = false;
                break;
            }
            // A short last line leaves the rest of the row zero rather than stale.
            std::memset(line.data() + got * pixel, 0, line.size() - got * pixel);
            read += long(got);
            std::memcpy(GetRow(y), line.data(), copy);
        }
    }
    std::fclose(f);
    return ok;
}

CGenImage::CGenImage(const CGenImage* const* planes, int32_t count)
{
    static const char* const kCaller = "CGenImage::CGenImage(planes)";
    // The first plane sets the format the others are compared with, so it must exist before the
    // loop. The refused image is 0 x 0 with no channels.
    if (planes == nullptr || count <= 0 || planes[0] == nullptr) {
        DebugLog("Error! %s no planes", kCaller);
        SetShape(0, 0, 0, 1, kCaller);
        return;
    }
    const CGenImage& first = *planes[0];
    // The loop starts at plane 0 although it matches itself in size and type, because it too must
    // have a single channel and a buffer.
    for (int32_t k = 0; k < count; ++k) {
        const CGenImage* p = planes[k];
        if (p == nullptr || p->fWidth != first.fWidth || p->fHeight != first.fHeight || p->fType != first.fType ||
            p->fChannels != 1 || p->fBuffer.pV == nullptr) {
            DebugLog("Error! %s plane %d does not match the first", kCaller, k);
            SetShape(0, 0, count, first.fType, kCaller);
            return;
        }
    }
    if (!SetShape(first.fWidth, first.fHeight, count, first.fType, kCaller) || GetBufferSize() == 0)
        return;
    if (fType != 6) {
        // Only double planes are interleaved; the others get a defined (zero) image.
        DebugLog("CGenImage::CGenImage() fType=%d", fType);
        Allocate(true, kCaller);
        return;
    }
    Allocate(false, kCaller);
    for (int32_t y = 0; y < fHeight; ++y) {
        double* row = reinterpret_cast<double*>(GetRow(y));
        for (int32_t k = 0; k < count; ++k) {
            const double* src = reinterpret_cast<const double*>(planes[k]->GetRow(y));
            // Plane k becomes channel k. With 3 planes, pixel 2 of plane 1 goes to index 2 * 3 + 1
            // = 7 of the row.
            for (int32_t j = 0; j < fWidth; ++j)
                row[int64_t(j) * count + k] = src[j];
        }
    }
}

int32_t CGenImage::GetLineBytesFor(int32_t channels, int32_t type) const
{
    // The packed row length this image's width would have with another format: 100 pixels of 3
    // channels of type 5 give 1200. It returns 0 when the length does not fit 32 bits, and the
    // type lookup throws for types of 8 or more.
    int64_t bytes = int64_t(std::max(fWidth, 0)) * std::max(channels, 0) * ElementSizeOfType(type);
    return bytes > INT32_MAX ? 0 : int32_t(bytes);
}

bool CGenImage::MergeChannel(int32_t channel, const uint16_t* source, int32_t stride, int32_t rows, int32_t x,
                             int32_t y)
{
    if (rows < fHeight)
        return false;
    if (source == nullptr) {
        DebugLog("CGenImage::MergeChannel(%d, NULL, %d %d %d %d)", channel, stride, rows, x, y);
        return false;
    }
    if (fBuffer.pV == nullptr) {
        DebugLog("CGenImage::MergeChannel(%d,%d %d %d %d) fBuffer NULL", channel, stride, rows, x, y);
        return false;
    }
    // The window of fWidth x fHeight samples at (x, y) must lie inside the source plane of stride
    // x rows. For an image 100 wide and a stride of 128, x = 20 passes with 120, and x = 30 is
    // refused with 130.
    if (channel < 0 || channel >= fChannels || fElemsize != 2 || x < 0 || y < 0 ||
        int64_t(x) + fWidth > stride || int64_t(y) + fHeight > rows) {
        DebugLog("Error! CGenImage::MergeChannel(%d,%d %d %d %d) outside the %d x %d x %d image", channel, stride,
                 rows, x, y, fWidth, fHeight, fChannels);
        return false;
    }
    for (int32_t r = 0; r < fHeight; ++r) {
        // The stride counts 16-bit samples, not bytes, as the pointer arithmetic shows.
        const uint16_t* src = source + (int64_t(y) + r) * stride + x;
        uint16_t* dst = reinterpret_cast<uint16_t*>(GetRow(r)) + channel;
        // Writes each fChannels-th sample, starting at the chosen channel, and leaves the other
        // channels as they were.
        for (int32_t j = 0; j < fWidth; ++j)
            dst[int64_t(j) * fChannels] = src[j];
    }
    return true;
}

std::unique_ptr<CGenImage> CGenImage::ExtractChannel(int32_t channel) const
{
    if (fElemsize != 2 || channel < 0 || channel >= fChannels || fBuffer.pV == nullptr) {
        DebugLog("Error! CGenImage::ExtractChannel(%d) of %d channels of %d bytes", channel, fChannels, fElemsize);
        return nullptr;
    }
    // The result keeps the source's type, so signed samples stay signed. The loop below is the
    // reverse of MergeChannel, reading with the pixel step and writing a packed plane.
    auto out = std::make_unique<CGenImage>(fWidth, fHeight, 1, fType, kUninitialised, nullptr);
    for (int32_t y = 0; y < fHeight; ++y) {
        const uint16_t* src = reinterpret_cast<const uint16_t*>(GetRow(y)) + channel;
        uint16_t* dst = reinterpret_cast<uint16_t*>(out->GetRow(y));
        for (int32_t x = 0; x < fWidth; ++x)
            dst[x] = src[int64_t(x) * fChannels];
    }
    return out;
}

void CGenImage::MarkColumn(uint16_t value, int32_t column, int32_t tag, uint16_t* buffer, int32_t stride,
                           int32_t count)
{
    if (buffer == nullptr) {
        DebugLog("CGenImage::MarkColumn(%d, NULL, %d %d)", tag, stride, count);
        return;
    }
    // The stride counts samples. The column is not compared with any size, so the caller must make
    // sure that column + (count - 1) * stride lies inside the buffer. A count of 0 or less writes
    // nothing; tag appears just in the log.
    for (int32_t i = 0; i < count; ++i)
        buffer[int64_t(column) + int64_t(i) * stride] = value;
}

bool CGenImage::SetBytes(uint64_t offset, uint64_t count, const void* bytes)
{
    // Counts whole rows with their padding, unlike GetBufferSize, so offsets here are raw
    // positions in the block. Without a buffer the size is 0.
    const uint64_t size = fBuffer.pV == nullptr ? 0 : uint64_t(fLineBytes) * uint64_t(std::max(fHeight, 0));
    // Written as a subtraction because offset + count could wrap around in 64 bits. The test of
    // offset comes first, which keeps size - offset from going below 0. With size 100 and offset
    // 90, a count of 20 is refused, as 20 > 10.
    if (bytes == nullptr || offset > size || count > size - offset) {
        DebugLog("Error! CGenImage::SetBytes(%llu, %llu) outside the %llu bytes of the buffer",
                 (unsigned long long)offset, (unsigned long long)count, (unsigned long long)size);
        return false;
    }
    std::memcpy(fBuffer.pC + offset, bytes, size_t(count));
    return true;
}

namespace {

// Calls f on every 16-bit sample of the image's pixels (row padding untouched).
template <class T, class F>
bool ForEachSample16(CGenImage& image, F f)
{
    // Looks at the element size alone; T decides whether the bits are read as signed or unsigned,
    // so the caller has to pick the method that suits its data.
    if (image.fBuffer.pV == nullptr || image.fElemsize != 2)
        return false;
    const int64_t n = int64_t(image.fWidth) * image.fChannels;
    for (int32_t y = 0; y < image.fHeight; ++y) {
        T* row = reinterpret_cast<T*>(image.GetRow(y));
        for (int64_t i = 0; i < n; ++i)
            row[i] = f(row[i]);
    }
    return true;
}

}  // namespace

bool CGenImage::AddOffsetSigned(int16_t offset)
{
    return ForEachSample16<int16_t>(*this, [offset](int16_t v) {
        // The sum is formed in 32 bits and then clamped, so it saturates rather than wraps: 32000
        // + 1000 gives 32767, and -32000 - 1000 gives -32768.
        return int16_t(std::clamp(int32_t(v) + offset, int32_t(INT16_MIN), int32_t(INT16_MAX)));
    });
}

bool CGenImage::AddOffsetUnsigned(uint16_t offset)
{
    // Saturates at the top: 65000 + 1000 gives 65535. The offset is unsigned, so no lower bound is
    // needed.
    return ForEachSample16<uint16_t>(
        *this, [offset](uint16_t v) { return uint16_t(std::min<uint32_t>(uint32_t(v) + offset, 65535u)); });
}

std::unique_ptr<CGenImage> CGenImage::ToUnsigned16() const
{
    // The target is zeroed because it is returned as it stands when the source has no buffer or
    // its samples are not 16 bits wide. A caller thus gets an image, not null, in those cases.
    auto out = std::make_unique<CGenImage>(fWidth, fHeight, fChannels, 1, kZeroed, nullptr);
    if (out->fBuffer.pV == nullptr || fBuffer.pV == nullptr || fElemsize != 2)
        return out;
    const int64_t n = int64_t(fWidth) * fChannels;
    for (int32_t y = 0; y < fHeight; ++y) {
        const uint16_t* src = reinterpret_cast<const uint16_t*>(GetRow(y));
        uint16_t* dst = reinterpret_cast<uint16_t*>(out->GetRow(y));
        // Flipping the top bit equals adding 32768 to a signed sample: -32768 becomes 0, 0 becomes
        // 32768 and 32767 becomes 65535. The order of values is kept.
        for (int64_t i = 0; i < n; ++i)
            dst[i] = uint16_t(src[i] ^ 0x8000u);
    }
    return out;
}

bool CGenImage::SwapBytes()
{
    if (fBuffer.pV == nullptr)
        return false;
    // Exchanges the two bytes of each sample, 0x1234 becoming 0x3412. The shifts work on int, and
    // the cast cuts off what the left shift moved above 16 bits. A second call restores the image.
    return ForEachSample16<uint16_t>(*this, [](uint16_t v) { return uint16_t((v >> 8) | (v << 8)); });
}

namespace {

// Tiles across and down of a Tile of `image`; false (logged for the tile size) when refused.
bool TileGrid(const CGenImage& image, int32_t tileWidth, int32_t tileLength, int64_t& across, int64_t& down)
{
    if (tileWidth % 16 != 0) {
        DebugLog("CGenImage::Tile(): tileWidth (%d) must be a multiple of 16!", tileWidth);
        return false;
    }
    if (tileLength % 16 != 0) {
        DebugLog("CGenImage::Tile(): tileLength (%d) must be a multiple of 16!", tileLength);
        return false;
    }
    // A tile size of 0 or a negative multiple of 16 passes the two tests above, so it has to be
    // stopped here, before the divisions.
    if (tileWidth <= 0 || tileLength <= 0 || image.fWidth <= 0 || image.fHeight <= 0 || image.fBuffer.pV == nullptr ||
        image.fElemsize != 2)
        return false;
    // Rounded up, so a partly filled tile counts: a width of 1000 in tiles of 256 gives (1000 +
    // 255) / 256 = 4.
    across = (int64_t(image.fWidth) + tileWidth - 1) / tileWidth;
    down = (int64_t(image.fHeight) + tileLength - 1) / tileLength;
    // The tile count and both sides of the tiled image must fit 32 bits, since Tile and TileInto
    // narrow them to int32_t.
    return across * down <= INT32_MAX && across * tileWidth <= INT32_MAX && down * tileLength <= INT32_MAX;
}

// Copies bytes to out; for outputs too large to stay in the cache, past the cache (see
// StreamBytes), in which case the caller ends with EndStreaming.
template <bool kStream>
inline void CopyOut(uint8_t* out, const uint8_t* in, size_t bytes)
{
#if defined(__SSE2__)
    if constexpr (kStream) {
        StreamBytes(out, in, bytes);
        return;
    }
#endif
    std::memcpy(out, in, bytes);
}

template <bool kStream>
inline void ZeroOut(uint8_t* out, size_t bytes)
{
#if defined(__SSE2__)
    if constexpr (kStream) {
        // Same split as in StreamBytes: plain stores up to the 16-byte boundary, streaming stores
        // in the middle, and plain ones for the rest.
        const size_t head = std::min(bytes, size_t((16 - reinterpret_cast<uintptr_t>(out) % 16) % 16));
        std::memset(out, 0, head);
        size_t i = head;
        for (; i + 16 <= bytes; i += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), _mm_setzero_si128());
        std::memset(out + i, 0, bytes - i);
        return;
    }
#endif
    std::memset(out, 0, bytes);
}

inline void EndStreaming()
{
#if defined(__SSE2__)
    // Streaming stores are weakly ordered. Without the fence, a store that announces the finished
    // image to another thread could become visible before the pixels.
    _mm_sfence();
#endif
}

// Outputs from this size on are written past the cache: they do not fit it, and a line
// written whole that way is not first fetched from memory.
constexpr uint64_t kStreamedOutput = CLargeBuffer::kMappedThreshold;

// The image's rows dealt out to the tiles in source order: each source row is read once from
// start to end and its pieces go to the same row of the tiles across, each piece whole lines
// of its tile. Parts of tiles beyond the image are zeroed. Large outputs take the row's two
// halves at once, the pieces of the first half of the tiles across paired with those of the
// second.
template <bool kStream>
void CopyTilesAs(const uint8_t* src, int64_t srcStride, int32_t width, int32_t height, uint8_t* dst, size_t tileRow,
                 size_t tileLength, size_t pixel, int64_t across, int64_t down)
{
    // Tiles lie one after another in the output, left to right and then down, each a run of
    // tileBytes. The output is therefore not a picture that can be read row by row.
    const size_t tileBytes = tileRow * tileLength;
    // Image bytes in a row of the last tile across. For width 1000, tiles of 256 and 6-byte
    // pixels, tileRow is 1536 and across is 4, so lastBytes is (1000 - 768) * 6 = 1392, and 144
    // bytes are zeroed.
    const size_t lastBytes = (size_t(width) - size_t(across - 1) * (tileRow / pixel)) * pixel;
#if defined(__SSE2__)
    // The last tile is kept out of the pairs because it may be partly filled. With 4 tiles across
    // there is 1 pair, tiles 0 and 1; tile 2 is copied alone and tile 3 as the last.
    const int64_t pairs = kStream ? (across - 1) / 2 : 0;
#else
    const int64_t pairs = 0;
#endif
    for (int64_t ty = 0; ty < down; ++ty) {
        uint8_t* band = dst + size_t(ty) * size_t(across) * tileBytes;
        for (size_t r = 0; r < tileLength; ++r) {
            const int64_t y = ty * int64_t(tileLength) + int64_t(r);
            uint8_t* out = band + r * tileRow;
            // Rows of the lowest tiles beyond the image have no source, so they are zeroed across
            // all tiles and the source pointer is not formed.
            if (y >= height) {
                for (int64_t tx = 0; tx < across; ++tx)
                    ZeroOut<kStream>(out + size_t(tx) * tileBytes, tileRow);
                continue;
            }
            const uint8_t* in = src + y * srcStride;
#if defined(__SSE2__)
            // The two outputs of a pair lie a whole number of tiles apart. With 16-bit samples and
            // tile widths in multiples of 16 that distance is a multiple of 32 bytes, so both have
            // the same alignment.
            for (int64_t tx = 0; tx < pairs; ++tx)
                StreamPair(out + size_t(tx) * tileBytes, in + size_t(tx) * tileRow,
                           out + size_t(tx + pairs) * tileBytes, in + size_t(tx + pairs) * tileRow, tileRow);
#endif
            // Takes the full tile that is left over when the number of full tiles is odd, or all
            // full tiles when there are no pairs.
            for (int64_t tx = 2 * pairs; tx + 1 < across; ++tx)
                CopyOut<kStream>(out + size_t(tx) * tileBytes, in + size_t(tx) * tileRow, tileRow);
            uint8_t* last = out + size_t(across - 1) * tileBytes;
            CopyOut<kStream>(last, in + size_t(across - 1) * tileRow, lastBytes);
            if (lastBytes < tileRow)
                ZeroOut<kStream>(last + lastBytes, tileRow - lastBytes);
        }
    }
    if (kStream)
        EndStreaming();
}

void CopyTiles(const uint8_t* src, int64_t srcStride, int32_t width, int32_t height, uint8_t* dst, size_t tileRow,
               size_t tileLength, size_t pixel, int64_t across, int64_t down)
{
    // The decision rests on the size of the output, including the zeroed parts. Both versions give
    // the same bytes and differ in how they are stored.
    if (uint64_t(across) * uint64_t(down) * tileRow * tileLength >= kStreamedOutput)
        CopyTilesAs<true>(src, srcStride, width, height, dst, tileRow, tileLength, pixel, across, down);
    else
        CopyTilesAs<false>(src, srcStride, width, height, dst, tileRow, tileLength, pixel, across, down);
}

// Asks for the lines of [at, at + bytes) to be brought into the second-level cache.
inline void FetchBytes(const uint8_t* at, size_t bytes)
{
#if defined(__SSE2__)
    for (size_t i = 0; i < bytes; i += 64)
        _mm_prefetch(reinterpret_cast<const char*>(at + i), _MM_HINT_T1);
#else
    (void)at;
    (void)bytes;
#endif
}

// The tiles back into rows, row after row of the output: each output row is written once
// from start to end, from the same row of the tiles across. Large outputs read one short
// piece from each tile across, more streams than the processor follows by itself, so while
// a piece is copied the same tile's piece of the next row is asked for.
template <bool kStream>
void CopyUntiledAs(const uint8_t* src, size_t tileRow, size_t tileLength, size_t pixel, int64_t across, int32_t width,
                   int32_t height, uint8_t* dst, int64_t dstStride)
{
    const size_t tileBytes = tileRow * tileLength;
    const size_t lastBytes = (size_t(width) - size_t(across - 1) * (tileRow / pixel)) * pixel;
    // Address of image row y within the first tile of its band. With tiles 256 long and 4 across,
    // row 300 is in tile 300 / 256 * 4 = 4, at row 44 of it. The same row of the next tile lies
    // tileBytes further on.
    auto rowOfTiles = [&](int32_t y) {
        return src + (size_t(y) / tileLength * size_t(across)) * tileBytes + size_t(y) % tileLength * tileRow;
    };
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = rowOfTiles(y);
        // The row after the last is not formed, so nothing is asked for past the tiles. Smaller
        // outputs skip the prefetch altogether.
        const uint8_t* next = kStream && y + 1 < height ? rowOfTiles(y + 1) : nullptr;
        uint8_t* out = dst + y * dstStride;
        for (int64_t tx = 0; tx < across; ++tx) {
            // The last tile across gives just the bytes that belong to the image, so the padding
            // added by tiling does not reach the output.
            const size_t bytes = tx + 1 < across ? tileRow : lastBytes;
            if (next != nullptr)
                FetchBytes(next + size_t(tx) * tileBytes, bytes);
            CopyOut<kStream>(out + size_t(tx) * tileRow, in + size_t(tx) * tileBytes, bytes);
        }
    }
    if (kStream)
        EndStreaming();
}

void CopyUntiled(const uint8_t* src, size_t tileRow, size_t tileLength, size_t pixel, int64_t across, int32_t width,
                 int32_t height, uint8_t* dst, int64_t dstStride)
{
    // Measured on the packed output, not on the tiled source, since it is the output that is
    // written past the cache.
    if (uint64_t(height) * uint64_t(width) * pixel >= kStreamedOutput)
        CopyUntiledAs<true>(src, tileRow, tileLength, pixel, across, width, height, dst, dstStride);
    else
        CopyUntiledAs<false>(src, tileRow, tileLength, pixel, across, width, height, dst, dstStride);
}

}  // namespace

std::unique_ptr<CGenImage> CGenImage::Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const
{
    // The count is set to 0 first, so it is 0 whenever null is returned because of the grid.
    tileCount = 0;
    int64_t across = 0, down = 0;
    if (!TileGrid(*this, tileWidth, tileLength, across, down))
        return nullptr;
    // Every byte is written by TileInto: the image's pixels copied, the parts of edge tiles
    // beyond the image zeroed so that they are defined in the file.
    auto out = std::make_unique<CGenImage>(int32_t(across * tileWidth), int32_t(down * tileLength), fChannels, 1,
                                           kUninitialised, nullptr);
    // TileInto repeats the grid check and sets tileCount, so both ways of tiling share one
    // implementation. The result has type 1 whatever 16-bit type the source had.
    if (out->fBuffer.pV == nullptr || !TileInto(tileWidth, tileLength, *out, tileCount))
        return nullptr;
    return out;
}

bool CGenImage::TileInto(int32_t tileWidth, int32_t tileLength, CGenImage& target, int32_t& tileCount) const
{
    tileCount = 0;
    int64_t across = 0, down = 0;
    if (!TileGrid(*this, tileWidth, tileLength, across, down))
        return false;
    // The target must have exactly the size of the whole tiles. It also has to be packed, because
    // tiles are written as one continuous run and padding at row ends would shift those that
    // follow.
    if (target.fWidth != across * tileWidth || target.fHeight != down * tileLength || target.fChannels != fChannels ||
        target.fElemsize != 2 || target.fBuffer.pV == nullptr || target.fLineBytes != target.GetPackedLineBytes())
        return false;
    const size_t pixel = size_t(fChannels) * 2;
    CopyTiles(fBuffer.pC, fLineBytes, fWidth, fHeight, target.fBuffer.pC, size_t(tileWidth) * pixel,
              size_t(tileLength), pixel, across, down);
    tileCount = int32_t(across * down);
    return true;
}

std::unique_ptr<CGenImage> CGenImage::Untile(int32_t tileWidth, int32_t tileLength, int32_t width, int32_t height,
                                             void* buffer) const
{
    if (tileWidth <= 0 || tileLength <= 0 || width <= 0 || height <= 0 || fWidth < width || fHeight < height ||
        fBuffer.pV == nullptr || fElemsize != 2)
        return nullptr;
    const int64_t across = (int64_t(width) + tileWidth - 1) / tileWidth;
    const int64_t down = (int64_t(height) + tileLength - 1) / tileLength;
    // The pixels of all tiles needed must fit into this image, whose own shape matters little:
    // 1000 x 600 in tiles of 256 needs 4 x 3 tiles, 1024 * 768 = 786432 pixels. The image must be
    // packed, as tiles are addressed as one run from its start.
    const uint64_t needed = uint64_t(across * tileWidth) * uint64_t(down * tileLength);
    if (across * down <= 0 || needed > uint64_t(fWidth) * uint64_t(fHeight) ||
        fLineBytes != GetPackedLineBytes())
        return nullptr;
    // A caller's buffer is wrapped and must hold width x height x channels x 2 bytes. It stays the
    // caller's.
    auto out = std::make_unique<CGenImage>(width, height, fChannels, 1, buffer != nullptr ? kWrap : kUninitialised,
                                           buffer);
    if (out->fBuffer.pV == nullptr)
        return nullptr;
    const size_t pixel = size_t(fChannels) * 2;
    CopyUntiled(fBuffer.pC, size_t(tileWidth) * pixel, size_t(tileLength), pixel, across, width, height,
                out->fBuffer.pC, out->fLineBytes);
    return out;
}

std::unique_ptr<CGenImage::sSpiralOffset[]> CGenImage::GetSpiralOffsets(int32_t n, int32_t& count)
{
    count = 0;
    // Beyond this the count no longer fits 32 bits.
    if (n <= 0 || n > 23000)
        return nullptr;
    // All offsets of the square from -n to n except the centre (0, 0): n = 1 gives 8 and n = 2
    // gives 24. At the limit of 23000 it is 46001 squared less 1, or 2116092000.
    const int32_t total = (2 * n + 1) * (2 * n + 1) - 1;
    auto offsets = std::make_unique<sSpiralOffset[]>(size_t(total));
    int32_t k = 0;
    // Ring i has four sides of 2i offsets; each side starts at a corner and stops one short of the
    // next, so no corner appears twice. Ring 1 is (-1,-1) (0,-1) (1,-1) (1,0) (1,1) (0,1) (-1,1)
    // (-1,0). Since the rings come outwards one after another, the first 8 entries serve a caller
    // who wants n = 1.
    for (int32_t i = 1; i <= n; ++i) {
        for (int32_t x = -i; x <= i - 1; ++x)
            offsets[size_t(k++)] = {x, -i};
        for (int32_t y = -i; y <= i - 1; ++y)
            offsets[size_t(k++)] = {i, y};
        for (int32_t x = i; x >= -i + 1; --x)
            offsets[size_t(k++)] = {x, i};
        for (int32_t y = i; y >= -i + 1; --y)
            offsets[size_t(k++)] = {-i, y};
    }
    if (k != total)
        DebugLog("CGenImage::GetSpiralOffsets() coorcount=%d num=%d", k, total);
    count = k;
    return offsets;
}

int32_t CGenImage::GetSpiralRingStart(int32_t index)
{
    // (2k - 1)^2 - 1 for the ring k - 1 inside the one that holds the index, up to ring 10.
    static constexpr int32_t kLimits[] = {24, 48, 80, 120, 168, 224, 288, 360, 440};
    static constexpr int32_t kStarts[] = {0, 8, 24, 48, 80, 120, 168, 224, 288};
    // Ring k starts at index (2k - 1)^2 - 1. Index 30 lies in ring 3 (24 to 47) and gives 8, the
    // start of ring 2. Rings 1 and 2 both give 0. From index 440 on the result stays at 360, the
    // start of ring 10.
    for (size_t i = 0; i < std::size(kLimits); ++i)
        if (index < kLimits[i])
            return kStarts[i];
    return 360;
}
