#include "processing/lens/OrientationFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace {

int32_t Rotation(int32_t angle)
{
    switch (angle % 360) {
    case 90:
    case -270:
        return 90;
    case 180:
    case -180:
        return 180;
    case 270:
    case -90:
        return 270;
    default:
        return 0;
    }
}

// Tiles of 32 x 32 pixels keep both the rows read and the rows written in the cache (and
// their pages in the TLB): a quarter turn reads the input down its columns. The tiles go
// down a column of tiles first, so that a quarter turn reads the same input rows from one
// tile to the next. For the plain moves, wider or flatter tiles, and rows of tiles first,
// measured slower.
constexpr uint32_t kTile = 32;
constexpr uint32_t kTileRows = 32;

// The vector turn of three-sample pixels streams its output (see TurnTileStreamed) and takes
// tiles of 256 x 32: a tile's output rows are 1536 bytes, 24 whole lines, and every one of
// its 32 output rows lies on a page of its own, so the wider the tile the fewer pages are
// looked up per pixel; its staging is 52 KB. Measured against 32 to 384 wide and 16 or 64
// rows (32 x 32 turned 4.0 times as slowly as a memcpy of the image, 256 x 32 2.2 times).
constexpr uint32_t kStreamTile = 256;
constexpr uint32_t kStreamTileRows = 32;

// One pixel of three samples as one eight-byte move: the two bytes past the pixel belong to
// the next pixel of the same row, which a later move writes again. The last pixel of a tile
// row is always moved exactly, so nothing is written past a row, and a read goes past its
// pixel only where another pixel of the image follows.
inline void MoveWide(uint16_t* d, const uint16_t* s)
{
    uint64_t v;
    std::memcpy(&v, s, sizeof v);
    std::memcpy(d, &v, sizeof v);
}

// Where output pixel (x, y) of a quarter turn reads the input: 90 up a column of the input,
// 270 down a column.
inline const uint16_t* QuarterSource(const CBufferedImage& in, int32_t rotation, uint32_t n, uint32_t x, uint32_t y)
{
    if (rotation == 90)
        return in.fData + size_t(in.fHeight - 1 - x) * in.fSamplesPerRow + size_t(y) * n;
    return in.fData + size_t(x) * in.fSamplesPerRow + size_t(in.fWidth - 1 - y) * n;
}

// One tile of a quarter turn. Along an output row the input pixel moves by a fixed step.
template <uint32_t SPP>
void RotateTile(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t n, uint32_t x0,
                uint32_t x1, uint32_t y0, uint32_t y1)
{
    if (SPP != 0)
        n = SPP;
    const ptrdiff_t stride = ptrdiff_t(in.fSamplesPerRow);
    const ptrdiff_t step = rotation == 90 ? -stride : stride;
    for (uint32_t y = y0; y < y1; ++y) {
        uint16_t* d = out.fData + size_t(y) * out.fSamplesPerRow + size_t(x0) * n;
        const uint16_t* s = QuarterSource(in, rotation, n, x0, y);
        uint32_t x = x0;
        // The turn by 90 reads the last input column at the last output row, where an
        // eight-byte read would pass the end of the image.
        if (SPP == 3 && (rotation == 270 || y + 1 < in.fWidth))
            for (; x + 1 < x1; ++x, d += 3, s += step)
                MoveWide(d, s);
        for (; x < x1; ++x, d += n, s += step)
            for (uint32_t c = 0; c < n; ++c)
                d[c] = s[c];
    }
}

// The quarter turn of three-sample pixels in blocks of 8 x 8 with AVX-512 (byte permutes of
// VBMI): the eight input rows of a block's output columns each give eight pixels in a row,
// one masked 48-byte load each; a byte permute widens every pixel to a 64-bit lane (reversed
// for the turn by 270, whose input columns run against the output rows), eight lanes by
// eight are transposed, and a byte permute packs each output row's eight pixels back into 48
// bytes. A block's store writes 16 bytes over the next pixels of its output row, which a
// later block, the tile's last columns or the next column of tiles write again; within 11
// pixels of the row's end the store is masked, so nothing lands past a row.
bool HasVectorTurn()
{
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available;
}

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi")

constexpr __mmask64 kPixels8 = 0xFFFFFFFFFFFFull;  // eight pixels of six bytes

inline __m512i ByteIndex(bool reversed, bool widen)
{
    alignas(64) uint8_t index[64];
    for (int k = 0; k < 64; ++k) {
        if (widen) {
            const int lane = k / 8, byte = k % 8;
            index[k] = uint8_t(byte < 6 ? 6 * (reversed ? 7 - lane : lane) + byte : 0);
        } else {
            index[k] = uint8_t(k < 48 ? 8 * (k / 6) + k % 6 : 0);
        }
    }
    return _mm512_load_si512(index);
}

// Lane j of t[i] is lane i of e[j].
inline void Transpose8x8(const __m512i e[8], __m512i t[8])
{
    const __m512i p = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), q = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    const __m512i r = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), u = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    __m512i a[8], b[8];
    for (int i = 0; i < 8; i += 2) {
        a[i] = _mm512_unpacklo_epi64(e[i], e[i + 1]);
        a[i + 1] = _mm512_unpackhi_epi64(e[i], e[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        b[i] = _mm512_permutex2var_epi64(a[i], p, a[i + 2]);
        b[i + 2] = _mm512_permutex2var_epi64(a[i], q, a[i + 2]);
        b[i + 1] = _mm512_permutex2var_epi64(a[i + 1], p, a[i + 3]);
        b[i + 3] = _mm512_permutex2var_epi64(a[i + 1], q, a[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm512_permutex2var_epi64(b[i], r, b[i + 4]);
        t[i + 4] = _mm512_permutex2var_epi64(b[i], u, b[i + 4]);
    }
}

// The whole blocks of output columns [x0, x1) and rows [y0, y1); returns the columns and
// rows they cover (multiples of 8 from x0 and y0). rows[j] is where output pixel x0 of row
// y0 + j goes; a block whose row ends within 11 pixels of wideEnd is stored masked.
void TurnBlocks(const CBufferedImage& in, int32_t rotation, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
                uint16_t* const* rows, uint32_t wideEnd, uint32_t& xEnd, uint32_t& yEnd)
{
    const __m512i widen = ByteIndex(rotation != 90, true), pack = ByteIndex(false, false);
    const size_t inStride = in.fSamplesPerRow;
    xEnd = x0 + (x1 - x0) / 8 * 8;
    yEnd = y0 + (y1 - y0) / 8 * 8;
    for (uint32_t y = y0; y < yEnd; y += 8) {
        // The input columns of output rows y .. y + 7: from y (90) or ending at W - 1 - y (270).
        const size_t column = rotation == 90 ? y : in.fWidth - 8 - y;
        for (uint32_t x = x0; x < xEnd; x += 8) {
            __m512i e[8], t[8];
            for (uint32_t i = 0; i < 8; ++i) {
                const size_t row = rotation == 90 ? in.fHeight - 1 - (x + i) : x + i;
                const uint16_t* s = in.fData + row * inStride + column * 3;
                e[i] = _mm512_permutexvar_epi8(widen, _mm512_maskz_loadu_epi8(kPixels8, s));
            }
            Transpose8x8(e, t);
            const bool wide = x + 11 <= wideEnd;
            for (uint32_t j = 0; j < 8; ++j) {
                uint16_t* d = rows[y - y0 + j] + size_t(x - x0) * 3;
                const __m512i v = _mm512_permutexvar_epi8(pack, t[j]);
                if (wide)
                    _mm512_storeu_si512(d, v);
                else
                    _mm512_mask_storeu_epi8(d, kPixels8, v);
            }
        }
    }
}

// One output row of a whole tile from its staging row, which lies at the same place within
// a cache line as the output: the lines it covers whole are streamed past the caches (they
// are not read for ownership first, and 600 MB of output would only evict the input), the
// partial lines at either end, shared with the tiles beside, are stored masked.
void StreamRow(uint16_t* destination, const uint16_t* staging, size_t bytes)
{
    char* d = reinterpret_cast<char*>(destination);
    const char* s = reinterpret_cast<const char*>(staging);
    const size_t head = reinterpret_cast<uintptr_t>(d) & 63;
    if (head != 0) {
        const size_t n = std::min(bytes, 64 - head);
        const __mmask64 mask = (n == 64 ? ~0ull : (1ull << n) - 1) << head;
        _mm512_mask_storeu_epi8(d - head, mask, _mm512_load_si512(s - head));
        d += n;
        s += n;
        bytes -= n;
    }
    for (; bytes >= 64; bytes -= 64, d += 64, s += 64)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d), _mm512_load_si512(s));
    if (bytes != 0)
        _mm512_mask_storeu_epi8(d, (1ull << bytes) - 1, _mm512_load_si512(s));
}

// A whole tile of three-sample pixels turned into a staging buffer in the cache, then
// streamed to the output row by row.
void TurnTileStreamed(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t x0, uint32_t y0)
{
    constexpr size_t kRowBytes = kStreamTile * 6, kStagingRow = 64 + kRowBytes + 64;  // offset, row, overrun
    alignas(64) uint8_t staging[kStreamTileRows][kStagingRow];
    uint16_t* destinations[kStreamTileRows];
    uint16_t* rows[kStreamTileRows];
    for (uint32_t j = 0; j < kStreamTileRows; ++j) {
        destinations[j] = out.fData + size_t(y0 + j) * out.fSamplesPerRow + size_t(x0) * 3;
        rows[j] = reinterpret_cast<uint16_t*>(staging[j] + (reinterpret_cast<uintptr_t>(destinations[j]) & 63));
    }
    uint32_t xEnd = x0, yEnd = y0;
    TurnBlocks(in, rotation, x0, x0 + kStreamTile, y0, y0 + kStreamTileRows, rows, UINT32_MAX, xEnd, yEnd);
    for (uint32_t j = 0; j < kStreamTileRows; ++j)
        StreamRow(destinations[j], rows[j], kRowBytes);
}

#pragma GCC pop_options

// The memory of the next tile is asked for while this one is turned: its output rows lie a
// row of the image apart and its input rows too, and no hardware prefetcher follows such
// steps, so without this every tile waits for its lines. Inlined always: GCC takes a function
// that only prefetches for one without effects and drops every call to it. A streamed tile
// has only the partial lines at the ends of its output rows fetched: its whole lines are
// never read.
__attribute__((always_inline)) inline void PrefetchTile(const CBufferedImage& in, CBufferedImage& out,
                                                        int32_t rotation, uint32_t n, uint32_t x0, uint32_t x1,
                                                        uint32_t y0, uint32_t y1, bool streamed)
{
    const size_t rowBytes = size_t(x1 - x0) * n * sizeof(uint16_t);
    for (uint32_t y = y0; y < y1; ++y) {
        const char* d = reinterpret_cast<const char*>(out.fData + size_t(y) * out.fSamplesPerRow + size_t(x0) * n);
        if (streamed) {
            if ((reinterpret_cast<uintptr_t>(d) & 63) != 0) {
                __builtin_prefetch(d, 1, 3);
                __builtin_prefetch(d + rowBytes - 1, 1, 3);
            }
            continue;
        }
        for (size_t b = 0; b < rowBytes + 63; b += 64)
            __builtin_prefetch(d + b, 1, 3);
    }
    // The input span of one output column range: columns y0 .. y1 - 1 (90) or the mirrored
    // ones (270) of each input row the tile reads.
    const size_t spanBytes = size_t(y1 - y0) * n * sizeof(uint16_t);
    const uint32_t firstColumn = rotation == 90 ? y0 : in.fWidth - y1;
    for (uint32_t x = x0; x < x1; ++x) {
        const uint32_t row = rotation == 90 ? in.fHeight - 1 - x : x;
        const char* s =
            reinterpret_cast<const char*>(in.fData + size_t(row) * in.fSamplesPerRow + size_t(firstColumn) * n);
        for (size_t b = 0; b < spanBytes + 63; b += 64)
            __builtin_prefetch(s + b, 0, 3);
    }
}

// The half turn: output row y is input row H - 1 - y read backwards, both walked in order.
template <uint32_t SPP>
void RotateHalf(const CBufferedImage& in, CBufferedImage& out, uint32_t n)
{
    if (SPP != 0)
        n = SPP;
    const uint32_t w = in.fWidth, h = in.fHeight;
    for (uint32_t y = 0; y < h; ++y) {
        uint16_t* d = out.fData + size_t(y) * out.fSamplesPerRow;
        const uint16_t* s = in.fData + size_t(h - 1 - y) * in.fSamplesPerRow + size_t(w - 1) * n;
        uint32_t x = 0;
        // The first output pixel reads the last pixel of its input row exactly, and so does
        // the last one (written exactly, so that nothing lands past the row).
        if (SPP == 3 && w > 2) {
            for (uint32_t c = 0; c < 3; ++c)
                d[c] = s[c];
            for (x = 1, d += 3, s -= 3; x + 1 < w; ++x, d += 3, s -= 3)
                MoveWide(d, s);
        }
        for (; x < w; ++x, d += n, s -= n)
            for (uint32_t c = 0; c < n; ++c)
                d[c] = s[c];
    }
}

template <uint32_t SPP>
void RotateTiles(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t spp)
{
    if (rotation == 180) {
        RotateHalf<SPP>(in, out, spp);
        return;
    }
    const bool vector = SPP == 3 && HasVectorTurn() && VectorCodeAllowed();
    const uint32_t tileWidth = vector ? kStreamTile : kTile, tileRows = vector ? kStreamTileRows : kTileRows;
    for (uint32_t tx = 0; tx < out.fWidth; tx += tileWidth) {
        const uint32_t x1 = std::min(out.fWidth, tx + tileWidth);
        for (uint32_t ty = 0; ty < out.fHeight; ty += tileRows) {
            const uint32_t y1 = std::min(out.fHeight, ty + tileRows);
            const bool whole = vector && x1 - tx == kStreamTile;
            if (y1 < out.fHeight) {
                const uint32_t next = std::min(out.fHeight, y1 + tileRows);
                PrefetchTile(in, out, rotation, spp, tx, x1, y1, next, whole && next - y1 == kStreamTileRows);
            }
            if (!vector) {
                RotateTile<SPP>(in, out, rotation, spp, tx, x1, ty, y1);
                continue;
            }
            if (whole && y1 - ty == kStreamTileRows) {
                TurnTileStreamed(in, out, rotation, tx, ty);
                continue;
            }
            // The blocks first, then the columns and rows they leave: the blocks' stores
            // reach into those columns, which are written after them.
            uint16_t* rows[kStreamTileRows];
            for (uint32_t y = ty; y < y1; ++y)
                rows[y - ty] = out.fData + size_t(y) * out.fSamplesPerRow + size_t(tx) * 3;
            uint32_t xEnd = tx, yEnd = ty;
            TurnBlocks(in, rotation, tx, x1, ty, y1, rows, out.fWidth, xEnd, yEnd);
            RotateTile<SPP>(in, out, rotation, spp, xEnd, x1, ty, y1);
            RotateTile<SPP>(in, out, rotation, spp, tx, xEnd, yEnd, y1);
        }
    }
    // The streamed stores are ordered before whatever reads the output next.
    if (vector)
        _mm_sfence();
}

}  // namespace

COrientationFilter::COrientationFilter(int32_t angle, int32_t outputWidth, int32_t outputHeight,
                                       CTaskQueues* progress)
    : CImageFilter("Orientation", 0.1, progress),
      rotation_(Rotation(angle)),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight)
{
}

COrientationFilter::~COrientationFilter() = default;

void COrientationFilter::Rotate(const CBufferedImage& source, CBufferedImage& destination, int32_t rotation)
{
    switch (source.fSamplesPerPixel) {
    case 1:
        RotateTiles<1>(source, destination, rotation, 1);
        break;
    case 3:
        RotateTiles<3>(source, destination, rotation, 3);
        break;
    default:
        RotateTiles<0>(source, destination, rotation, source.fSamplesPerPixel);
        break;
    }
}

std::shared_ptr<CBufferedImage> COrientationFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                                 CBufferedImage* output)
{
    (void)rect;
    if (source == nullptr || rotation_ == 0)
        return source;
    if (source->fData == nullptr)
        return nullptr;
    const bool quarter = rotation_ != 180;
    const uint32_t width = quarter ? source->fHeight : source->fWidth;
    const uint32_t height = quarter ? source->fWidth : source->fHeight;
    std::shared_ptr<CBufferedImage> result;
    if (output != nullptr && output->fData != nullptr && output->fWidth == width && output->fHeight == height &&
        output->fSamplesPerPixel == source->fSamplesPerPixel)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(width, height, source->fSamplesPerPixel);
    if (result == nullptr || result->fData == nullptr) {
        DebugLog("Error! COrientationFilter::FilterResult() no %u x %u image for the turn", width, height);
        return nullptr;
    }
    Rotate(*source, *result, rotation_);
    return result;
}

CXRect COrientationFilter::GetSourceRect(const CXRect& r)
{
    const int32_t ow = outputWidth_, oh = outputHeight_;
    switch (rotation_) {
    case 90:
        return CXRect(r.top, ow - r.right, r.bottom, ow - r.left);
    case 180:
        return CXRect(ow - r.right, oh - r.bottom, ow - r.left, oh - r.top);
    case 270:
        return CXRect(oh - r.bottom, r.left, oh - r.top, r.right);
    default:
        return r;
    }
}

CMirrorFilter::CMirrorFilter(int32_t fullWidth, CTaskQueues* progress)
    : CImageFilter("mirror", 0.05, progress), fullWidth_(fullWidth)
{
}

CMirrorFilter::~CMirrorFilter() = default;

bool CMirrorFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context)
{
    (void)context;
    if (image.fData == nullptr)
        return false;
    const uint32_t n = image.fSamplesPerPixel;
    const uint32_t width = uint32_t(std::clamp<int64_t>(int64_t(rect.right) - rect.left, 0, image.fWidth));
    const uint32_t rows = uint32_t(std::clamp<int64_t>(int64_t(rect.bottom) - rect.top, 0, image.fHeight));
    std::vector<uint16_t> line(size_t(width) * n);
    for (uint32_t y = 0; y < rows; ++y) {
        uint16_t* row = image.fData + size_t(y) * image.fSamplesPerRow;
        std::memcpy(line.data(), row, line.size() * sizeof(uint16_t));
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(row + size_t(x) * n, line.data() + size_t(width - 1 - x) * n, n * sizeof(uint16_t));
    }
    return true;
}

CXRect CMirrorFilter::GetSourceRect(const CXRect& r)
{
    return CXRect(fullWidth_ - r.right, r.top, fullWidth_ - r.left, r.bottom);
}

void RegisterGeometryStages()
{
    RegisterStageConstructor("COrientationFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<COrientationFilter>(int32_t(args.GetNumber("orientation", 0)),
                                                    int32_t(args.GetNumber("width", 0)),
                                                    int32_t(args.GetNumber("height", 0)));
    });
    RegisterStageConstructor("CMirrorFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<CMirrorFilter>(int32_t(args.GetNumber("width", 0)));
    });
}
