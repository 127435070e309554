/*
 * Takes medians of single-channel 16-bit images, either over a plain w x h window or around a seam
 * between two halves whose levels differ. Each row passes from the widest vector form available to
 * narrower ones and ends in a scalar loop; every stage starts at the column where the previous one
 * stopped. Results go to a separate plane while windows read the unchanged source, which is what
 * lets row bands run on several threads. The seam filters first take medians that stay on one
 * side, then use the difference of the two levels to fill the four lines at the seam. Pixels whose
 * window would leave the image are mostly copied from the source.
 */
#include "processing/hotpixels/MedianFilters.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/hotpixels/FiltersAVX2.h"
#include "processing/hotpixels/FiltersAVX512.h"
#include "processing/hotpixels/MedianNetworks.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using HotPix::sSortU16;

bool HotPix::HasAvx2Filters()
{
    // The processor is asked once, on the first call; C++ makes the initialisation of a local
    // static safe when several threads arrive together.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

uint16_t SelectMedian(uint16_t* values, int32_t n) { return HotPix::SelectMedianOf(values, n); }

namespace {

// Both accepted types are read through uint16_t pointers below, so samples are ordered as unsigned
// numbers whichever type the image carries.
bool IsPlane16(const CGenImage& image)
{
    return image.fChannels == 1 && image.fElemsize == 2 && (image.fType == 1 || image.fType == 2);
}

const uint16_t* Row(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y));
}

uint16_t* Row(CGenImage& image, int32_t y)
{
    return reinterpret_cast<uint16_t*>(image.GetRow(y));
}

// A new unsigned 16-bit plane of the source's size, or null when it has no pixels.
std::unique_ptr<CGenImage> NewPlane(const CGenImage& source)
{
    // The pixels start out undefined, so whoever asks for a plane must write every one of them,
    // borders included.
    auto out = std::make_unique<CGenImage>(source.fWidth, source.fHeight, 1, 1, CGenImage::kUninitialised, nullptr);
    if (out->fBuffer.pV == nullptr)
        return nullptr;
    return out;
}

void CopyRows(const CGenImage& source, CGenImage& out, int32_t first, int32_t end)
{
    // Bounds outside the image are cut to it and an empty range copies nothing. The row length
    // comes from source, so out must be at least as wide.
    for (int32_t y = std::max(first, 0); y < std::min(end, source.fHeight); ++y)
        std::memcpy(Row(out, y), Row(source, y), size_t(source.fWidth) * 2);
}

void CopyColumns(const CGenImage& source, CGenImage& out, int32_t rowBegin, int32_t rowEnd, int32_t colBegin,
                 int32_t colEnd)
{
    colBegin = std::max(colBegin, 0);
    colEnd = std::min(colEnd, source.fWidth);
    // After the cut an empty range would give a negative length, which as size_t becomes huge,
    // hence the early return.
    if (colBegin >= colEnd)
        return;
    for (int32_t y = std::max(rowBegin, 0); y < std::min(rowEnd, source.fHeight); ++y)
        std::memcpy(Row(out, y) + colBegin, Row(source, y) + colBegin, size_t(colEnd - colBegin) * 2);
}

#if defined(__SSE2__)
// Unsigned order through signed compares: every lane carries value ^ 0x8000.
struct sSortBiased {
    // SSE2 has 16-bit minimum and maximum for signed lanes only, which is why the samples arrive
    // biased. The minimum waits in lo because the maximum still needs the old a.
    void operator()(__m128i& a, __m128i& b) const
    {
        const __m128i lo = _mm_min_epi16(a, b);
        b = _mm_max_epi16(a, b);
        a = lo;
    }
};

// Eight results of the side x side window starting at column x0 of the given rows.
template <int side>
inline void VectorWindow(const uint16_t* const* rows, int32_t x0, uint16_t* out)
{
    // Flipping the top bit maps 0 to -32768 and 65535 to 32767, so signed order equals unsigned
    // order. The same flip on the result restores the sample.
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    // Each vector holds one window position for eight neighbouring windows, so lane k of all
    // vectors together is the window starting at x0 + k. The loads reach column x0 + side + 6,
    // which must exist in each row.
    __m128i p[side * side];
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            p[r * side + c] =
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x0 + c)), bias);
    __m128i m;
    if constexpr (side == 3)
        m = HotPix::MedianNetwork9(p, sSortBiased{});
    else
        m = HotPix::MedianNetwork25(p, sSortBiased{});
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(m, bias));
}
#endif

#if defined(__SSE2__)
// The median, lane by lane, of the 25 vectors load(i, j) gives for window row i and column j.
template <class Load>
inline __m128i WindowMedian25(Load load)
{
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    __m128i p[25];
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            p[r * 5 + c] = _mm_xor_si128(load(r, c), bias);
    return _mm_xor_si128(HotPix::MedianNetwork25(p, sSortBiased{}), bias);
}

// Needs no alignment, but all eight samples from p on must lie inside the row.
inline __m128i Load8(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The median, lane by lane, of 15 vectors load(k): the sixteen with one of the largest value
// put in order by Batcher's odd-even merge network, the eighth of them taken.
template <class Load>
inline __m128i Median15(Load load)
{
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    __m128i p[16];
    for (int k = 0; k < 15; ++k)
        p[k] = _mm_xor_si128(load(k), bias);
    // 0x7fff is the biased form of 65535. As no sample exceeds it, the filler can take the last
    // place of the sorted sixteen, and index 7 is then the middle of the fifteen real values, with
    // seven on either side.
    p[15] = _mm_set1_epi16(0x7fff);
    const sSortBiased sort;
    // Sorted runs of span elements are merged into runs of twice that length. The division test
    // keeps a compare inside one merged run: with span 2 and k 1, elements 1 and 2 are compared,
    // while 3 and 4 are passed over because they belong to different groups of four.
    for (int span = 1; span < 16; span <<= 1)
        for (int k = span; k >= 1; k >>= 1)
            for (int j = k % span; j + k < 16; j += 2 * k)
                for (int i = 0; i < k && i + j + k < 16; ++i)
                    if ((i + j) / (2 * span) == (i + j + k) / (2 * span))
                        sort(p[i + j], p[i + j + k]);
    return _mm_xor_si128(p[7], bias);
}

// v - shift held to 0..65535, with shift given as its positive and negative parts.
inline __m128i Shifted(__m128i v, __m128i up, __m128i down)
{
    // One of the two parts is zero for each lane, so add then subtract equals a single clamped
    // shift: 65000 raised by 1000 gives 65535, and 100 lowered by 300 gives 0.
    return _mm_subs_epu16(_mm_adds_epu16(v, up), down);
}
#endif

// A signed shift per position as the two unsigned parts the saturating vector adds take.
struct sShifts {
    std::vector<uint16_t> up, down;
    explicit sShifts(size_t n) : up(n, 0), down(n, 0) {}
    void Set(size_t i, int32_t shift)
    {
        // A shift of -7 is stored as up 0 and down 7. The clamp keeps the conversion to 16 bits
        // from wrapping, and a shift beyond 65535 would saturate every sample anyway.
        up[i] = uint16_t(std::clamp(shift, 0, 65535));
        down[i] = uint16_t(std::clamp(-shift, 0, 65535));
    }
};

// dst[x] for the columns x .. end - 1: the median of the 5 x 5 window centred on column x of
// rows[2] (rows[r] the source row two above it plus r). Columns x - 2 .. end + 1 must exist.
// The vector forms compute the same medians, sixteen or eight columns at a time.
void WindowMedian5Span(const uint16_t* const* rows, int32_t x, int32_t end, uint16_t* dst)
{
    if (HotPix::HasAvx2Filters())
        x = HotPix::WindowMedianRowAVX2(rows, 5, x, end, dst);
#if defined(__SSE2__)
    // The last block has x + 8 <= end, so its loads stop at column x + 9 <= end + 1, the margin
    // the caller guarantees.
    for (; x + 8 <= end; x += 8)
        VectorWindow<5>(rows, x - 2, dst + x);
#endif
    // The window is filled afresh for each column because the selection gets a writable array and
    // may reorder it. The 10 bytes copied per row are five samples.
    uint16_t window[25];
    for (; x < end; ++x) {
        for (int32_t r = 0; r < 5; ++r)
            std::memcpy(window + 5 * r, rows[r] + x - 2, 10);
        dst[x] = SelectMedian(window, 25);
    }
}

// The w x h window medians of one row, columns a .. width - a - 1, with rows[r] the source
// row h / 2 above it plus r; window holds w h samples, ranks 5 width (the 5 x 5 form in
// 512-bit lanes sorts each row's columns into five rows of ranks) when lanes512.
void WindowMedianRow(const uint16_t* const* rows, int32_t w, int32_t h, int32_t width, uint16_t* dst,
                     uint16_t* window, uint16_t* ranks, bool lanes512)
{
    // For an even width the window leans left: w = 4 gives a = 2 and covers columns x - 2 to x +
    // 1. The same bounds a and width - a then still keep it inside the row.
    const int32_t a = w / 2;
    int32_t x = a;
    if (lanes512)
        x = HotPix::WindowMedian5RowAVX512(rows, x, width - a, dst, ranks, width);
    // x carries on from wherever the 512-bit form stopped, so this and the following stages handle
    // only the columns left over.
    if (w == h && (w == 3 || w == 5) && HotPix::HasAvx2Filters())
        x = HotPix::WindowMedianRowAVX2(rows, w, x, width - a, dst);
#if defined(__SSE2__)
    if (w == h && (w == 3 || w == 5)) {
        for (; x + 8 <= width - a; x += 8) {
            if (w == 3)
                VectorWindow<3>(rows, x - a, dst + x);
            else
                VectorWindow<5>(rows, x - a, dst + x);
        }
    }
#endif
    for (; x < width - a; ++x) {
        uint16_t* v = window;
        for (int32_t r = 0; r < h; ++r) {
            std::memcpy(v, rows[r] + x - a, size_t(w) * 2);
            v += w;
        }
        dst[x] = SelectMedian(window, w * h);
    }
}

bool Median5Lanes() { return VectorCodeAllowed() && ProcessorHasAvx512(); }

// Rows [rowBegin, rowEnd) of the window median, columns a .. W - a - 1.
void WindowMedianBand(const CGenImage& source, CGenImage& out, int32_t w, int32_t h, int32_t rowBegin,
                      int32_t rowEnd)
{
    // Window rows run from y - b to y - b + h - 1, so the band must lie within b .. height - b -
    // 1.
    const int32_t b = h / 2;
    const int32_t width = source.fWidth;
    // The scratch buffers belong to this call, so concurrent bands share only the source, which is
    // read, and the output, where each writes its own rows.
    std::vector<uint16_t> window(static_cast<size_t>(w) * static_cast<size_t>(h));
    std::vector<const uint16_t*> rows(static_cast<size_t>(h));
    const bool lanes512 = w == 5 && h == 5 && Median5Lanes();
    std::vector<uint16_t> ranks(lanes512 ? size_t(5) * size_t(width) : 0);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        for (int32_t r = 0; r < h; ++r)
            rows[size_t(r)] = Row(source, y - b + r);
        WindowMedianRow(rows.data(), w, h, width, Row(out, y), window.data(), ranks.data(), lanes512);
    }
}

}  // namespace

namespace {

/// The arguments WindowMedian checks, logged where they fail.
bool MedianArgumentsUsable(const CGenImage& source, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) {
        DebugTrace("Error! WindowMedian() window %d x %d has no area", w, h);
        return false;
    }
    if (!IsPlane16(source) || source.fBuffer.pV == nullptr || source.fWidth <= 0 || source.fHeight <= 0) {
        DebugTrace("Error! WindowMedian() source %d x %d, %d channels of type %d is no 16-bit plane", source.fWidth,
                   source.fHeight, source.fChannels, source.fType);
        return false;
    }
    // A window no larger than the image guarantees that the two borders of h / 2 rows and w / 2
    // columns do not overlap. With h = 4 on four rows, no row is filtered and each border copies
    // two.
    if (w > source.fWidth || h > source.fHeight) {
        DebugTrace("Error! WindowMedian() window %d x %d larger than the image %d x %d", w, h, source.fWidth,
                   source.fHeight);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<CGenImage> WindowMedian(const CGenImage& source, int32_t w, int32_t h, int32_t threads)
{
    // Tested before the plane is allocated, so an unusable source costs no memory; the call below
    // tests again because it can also be entered directly.
    if (!MedianArgumentsUsable(source, w, h))
        return nullptr;
    std::unique_ptr<CGenImage> out = NewPlane(source);
    if (out == nullptr || !WindowMedianInto(source, *out, w, h, threads))
        return nullptr;
    return out;
}

// One output row from five source rows, for callers that keep their own rows instead of an image.
// The ranks buffer only grows and is meant to be passed again for the next row; two threads must
// not share one.
void WindowMedian5Row(const uint16_t* const* rows, int32_t width, uint16_t* dst, std::vector<uint16_t>& ranks)
{
    // Below five columns no window fits, and dst is left as it was.
    if (width < 5)
        return;
    const bool lanes512 = Median5Lanes();
    if (lanes512 && ranks.size() < size_t(5) * size_t(width))
        ranks.resize(size_t(5) * size_t(width));
    uint16_t window[25];
    WindowMedianRow(rows, 5, 5, width, dst, window, ranks.data(), lanes512);
    // The two columns at either end have no complete window and take the centre row's samples.
    // From width 5 on these are four different columns.
    for (int32_t x : {0, 1, width - 2, width - 1})
        dst[x] = rows[2][x];
}

// out must have its own buffer: a window reads rows and columns around the pixel, and in place it
// would meet samples already replaced by medians.
bool WindowMedianInto(const CGenImage& source, CGenImage& out, int32_t w, int32_t h, int32_t threads)
{
    if (!MedianArgumentsUsable(source, w, h))
        return false;
    if (!IsPlane16(out) || out.fBuffer.pV == nullptr || out.fWidth != source.fWidth ||
        out.fHeight != source.fHeight) {
        DebugTrace("Error! WindowMedianInto() output %d x %d for a source of %d x %d", out.fWidth, out.fHeight,
                   source.fWidth, source.fHeight);
        return false;
    }
    const int32_t a = w / 2;
    const int32_t b = h / 2;
    const int32_t H = source.fHeight;
    CopyRows(source, out, 0, b);
    CopyRows(source, out, H - b, H);
    const int32_t rows = H - 2 * b;
    // No more threads than rows, so each band has at least one row. The inner maximum keeps the
    // clamp's bounds in order when no row is left between the borders.
    threads = std::clamp(threads, 1, std::max(rows, 1));
    if (threads == 1) {
        WindowMedianBand(source, out, w, h, b, H - b);
    } else {
        std::vector<std::thread> workers;
        workers.reserve(size_t(threads));
        CGenImage& target = out;
        for (int32_t t = 0; t < threads; ++t) {
            // Consecutive bands meet without a gap because the end of t is computed like the
            // beginning of t + 1. Ten rows on three threads split at 0, 3, 6 and 10. The 64-bit
            // product avoids overflow on the way.
            const int32_t begin = b + int32_t(int64_t(rows) * t / threads);
            const int32_t end = b + int32_t(int64_t(rows) * (t + 1) / threads);
            workers.emplace_back([&source, &target, w, h, begin, end] {
                pthread_setname_np(pthread_self(), "WindowMedian");
                WindowMedianBand(source, target, w, h, begin, end);
            });
        }
        // The workers hold references to source and out, so they must finish before this function
        // returns.
        for (std::thread& worker : workers)
            worker.join();
    }
    // The bands leave the outer a columns unwritten; the rows above and below them were copied
    // whole at the start.
    if (w > 1) {
        CopyColumns(source, out, b, H - b, 0, a);
        CopyColumns(source, out, b, H - b, source.fWidth - a, source.fWidth);
    }
    return true;
}

namespace {

int32_t Clamp16(int32_t v)
{
    return std::clamp(v, 0, 65535);
}

// The plane seen either way round: Get(along, across) with `across` the coordinate that
// crosses the seam (columns for a vertical seam, rows for a horizontal one).
struct sSeamView {
    const CGenImage& plane;
    bool vertical;
    uint16_t Get(int32_t along, int32_t across) const
    {
        return vertical ? Row(plane, along)[across] : Row(plane, across)[along];
    }
};

bool CheckSeamPlane(const char* name, const CGenImage& plane, int32_t n, int32_t s, int32_t acrossSize,
                    int32_t alongSize, int32_t e)
{
    if (n <= 0) {
        DebugTrace("Error! %s() window length %d", name, n);
        return false;
    }
    if (!IsPlane16(plane) || plane.fBuffer.pV == nullptr || plane.fWidth <= 0 || plane.fHeight <= 0) {
        DebugTrace("Error! %s() plane %d x %d, %d channels of type %d is no 16-bit plane", name, plane.fWidth,
                   plane.fHeight, plane.fChannels, plane.fType);
        return false;
    }
    // The seam lies between lines s - 1 and s. The four targets s - 2 to s + 1 each read two lines
    // to either side, so lines s - 4 to s + 3 must exist. The sum is 64-bit because s may be near
    // the largest int32_t.
    if (s < 4 || int64_t(s) + 4 > acrossSize) {
        DebugTrace("Error! %s() seam at %d outside 4 .. %d", name, s, acrossSize - 4);
        return false;
    }
    // The first condition keeps the two copied borders of n / 2 samples apart, the second lets a
    // narrow window of e samples fit along the seam.
    if (alongSize < 2 * (n / 2) || alongSize < e) {
        DebugTrace("Error! %s() %d samples along the seam for windows of %d and %d", name, alongSize, n, e);
        return false;
    }
    return true;
}

}  // namespace

// Vertical seam. Columns away from it get a median 5 wide and n high; s - 2 and s + 1 first
// receive one-sided medians that serve as the levels left and right of the seam. Without bridging
// those levels are spread over the two columns on each side. With bridging all four columns get
// full windows again, with the samples across the seam shifted to the target's side. Null on bad
// arguments or when no plane can be made.
std::unique_ptr<CGenImage> FunkyMedian(const CGenImage& plane, int32_t n, int32_t s, bool bridging)
{
    // Without bridging the narrow medians are final values, and their windows are four samples
    // longer: n = 5 gives 27 values instead of 15.
    const int32_t e = bridging ? n : n + 4;
    if (!CheckSeamPlane("FunkyMedian", plane, n, s, plane.fWidth, plane.fHeight, e))
        return nullptr;
    std::unique_ptr<CGenImage> out = NewPlane(plane);
    if (out == nullptr)
        return nullptr;
    const int32_t W = plane.fWidth;
    const int32_t H = plane.fHeight;
    const int32_t h = n / 2;
    // Sized for the larger of the two windows: with n = 5 and no bridging, 3 x 9 = 27 exceeds 5 x
    // 5 = 25.
    std::vector<uint16_t> scratch(size_t(std::max(5 * n, 3 * e)));
    CopyRows(plane, *out, 0, h);

    // Median of rows y - h .. y - h + n - 1 and columns x - 2 .. x + 2.
    auto mainMedian = [&](int32_t x, int32_t y) {
        int32_t k = 0;
        for (int32_t r = y - h; r < y - h + n; ++r) {
            const uint16_t* row = Row(plane, r);
            for (int32_t c = x - 2; c <= x + 2; ++c)
                scratch[size_t(k++)] = row[c];
        }
        return SelectMedian(scratch.data(), k);
    };
    // Median of rows t .. t + e - 1 and columns c0 .. c0 + 2.
    auto narrowMedian = [&](int32_t c0, int32_t t) {
        int32_t k = 0;
        for (int32_t r = t; r < t + e; ++r) {
            const uint16_t* row = Row(plane, r);
            for (int32_t c = c0; c < c0 + 3; ++c)
                scratch[size_t(k++)] = row[c];
        }
        return SelectMedian(scratch.data(), k);
    };

    // With n = 5 the main medians are the 5 x 5 window medians; the plane is narrow and tall,
    // so they are taken along its columns, on the transposed plane.
    std::unique_ptr<CGenImage> turned = n == 5 ? plane.Transpose() : nullptr;
    // A transposed plane that is missing or has another shape or type is dropped; the scalar path
    // further down then computes the same medians.
    if (turned != nullptr && (turned->fWidth != H || turned->fHeight != W || !IsPlane16(*turned)))
        turned.reset();
    std::vector<uint16_t> column(turned != nullptr ? size_t(H) : 0);
    auto mainColumn = [&](int32_t x) {
        // A row of the transposed plane is a column of the source. Swapping the axes leaves the 25
        // samples of a 5 x 5 window the same, so the median does not change.
        const uint16_t* rows[5];
        for (int32_t r = 0; r < 5; ++r)
            rows[r] = Row(*turned, x - 2 + r);
        WindowMedian5Span(rows, h, H - h, column.data());
        for (int32_t y = h; y < H - h; ++y)
            Row(*out, y)[x] = column[size_t(y)];
    };
    if (turned != nullptr) {
        // Up to s - 3 the window ends at column s - 1, and from s + 2 it begins at column s, so
        // none of these medians mixes the two sides.
        for (int32_t x = 2; x <= s - 3; ++x)
            mainColumn(x);
        for (int32_t x = s + 2; x <= W - 3; ++x)
            mainColumn(x);
    }
    // The narrow medians of 15 values (n = 5 with bridging), eight rows at a time along the
    // transposed plane: rows y - 2 .. y + 2 of columns c0 .. c0 + 2.
    int32_t narrowEnd = h;
#if defined(__SSE2__)
    if (turned != nullptr && e == 5) {
        uint16_t lanes[8];
        // With e = 5 the rows y - 2 to y + 2 lie inside the image for every y from h to H - h - 1,
        // so the clamp of the scalar form would change nothing. The loads end at row y + 9, at
        // most H - 1.
        for (; narrowEnd + 8 <= H - h; narrowEnd += 8) {
            const int32_t y = narrowEnd;
            for (const int32_t c0 : {s - 3, s}) {
                const __m128i m = Median15([&](int k) { return Load8(Row(*turned, c0 + k / 5) + (y - 2 + k % 5)); });
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), m);
                for (int32_t k = 0; k < 8; ++k)
                    Row(*out, y + k)[c0 == s ? s + 1 : s - 2] = lanes[k];
            }
        }
    }
#endif
    for (int32_t y = h; y < H - h; ++y) {
        uint16_t* dst = Row(*out, y);
        if (turned == nullptr) {
            for (int32_t x = 2; x <= s - 3; ++x)
                dst[x] = mainMedian(x, y);
            for (int32_t x = s + 2; x <= W - 3; ++x)
                dst[x] = mainMedian(x, y);
        }
        if (y < narrowEnd)
            continue;
        // Near the ends the window slides inward instead of shrinking. With e = 9, rows 2, 3 and 4
        // all use rows 0 to 8.
        const int32_t t = std::clamp(y - e / 2, 0, H - e);
        dst[s - 2] = narrowMedian(s - 3, t);
        dst[s + 1] = narrowMedian(s, t);
    }
    // Bridging with n = 5, eight rows at a time along the transposed plane: the far side's
    // values lowered by q of their row (near targets), the near side's raised by r.
    int32_t vectorEnd = h;
#if defined(__SSE2__)
    if (bridging && turned != nullptr) {
        sShifts lower{size_t(H)}, raise{size_t(H)};
        // The steps of all rows are saved before the loop below runs, because it overwrites
        // columns s - 2 and s + 1, the very levels they are computed from.
        for (int32_t y = h; y < H - h; ++y) {
            const uint16_t* dst = Row(*out, y);
            const int32_t d = int32_t(dst[s + 1]) - int32_t(dst[s - 2]);
            lower.Set(size_t(y), -(d / 2));
            raise.Set(size_t(y), d - d / 2);
        }
        uint16_t lanes[8];
        for (; vectorEnd + 8 <= H - h; vectorEnd += 8) {
            const int32_t y = vectorEnd;
            for (int32_t x = s - 2; x <= s + 1; ++x) {
                const bool nearTarget = x < s;
                const __m128i m = WindowMedian25([&](int i, int j) {
                    // i counts rows and j columns of the source window, though the load runs along
                    // a row of the transposed plane. The shift is taken at y, the target's row,
                    // and applies to all five rows of its window, as in the scalar loop.
                    const int32_t c = x - 2 + j;
                    const __m128i v = Load8(Row(*turned, c) + (y - 2 + i));
                    if (nearTarget && c >= s)
                        return Shifted(v, Load8(lower.up.data() + y), Load8(lower.down.data() + y));
                    if (!nearTarget && c < s)
                        return Shifted(v, Load8(raise.up.data() + y), Load8(raise.down.data() + y));
                    return v;
                });
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), m);
                for (int32_t k = 0; k < 8; ++k)
                    Row(*out, y + k)[x] = lanes[k];
            }
        }
    }
#endif
    for (int32_t y = h; y < H - h; ++y) {
        uint16_t* dst = Row(*out, y);
        // The step is split so that q + r equals d for either sign: 7 gives 3 and 4, -7 gives -3
        // and -4. It is read before this row's targets are written. For rows the vector loop has
        // finished it no longer means the step, and they are skipped before it is used.
        const int32_t d = int32_t(dst[s + 1]) - int32_t(dst[s - 2]);
        const int32_t q = d / 2;
        const int32_t r = d - q;
        if (!bridging) {
            dst[s - 1] = dst[s - 2];
            dst[s] = dst[s + 1];
            continue;
        }
        if (y < vectorEnd)
            continue;
        for (int32_t x = s - 2; x <= s + 1; ++x) {
            const bool nearTarget = x < s;
            int32_t k = 0;
            for (int32_t row = y - h; row < y - h + n; ++row) {
                const uint16_t* src = Row(plane, row);
                for (int32_t c = x - 2; c <= x + 2; ++c) {
                    int32_t v = src[c];
                    // A near target sees the far samples lowered by q, a far target sees the near
                    // samples raised by r. With levels 100 and 107, far samples around 107 enter
                    // the near window as 104, and near samples around 100 enter the far one as
                    // 104.
                    if (nearTarget && c >= s)
                        v -= q;
                    else if (!nearTarget && c < s)
                        v += r;
                    scratch[size_t(k++)] = uint16_t(Clamp16(v));
                }
            }
            if (k != 5 * n)
                DebugTrace("FunkyMedian() bufIndex=%d, medSize=%d ", k, 5 * n);
            dst[x] = SelectMedian(scratch.data(), k);
        }
    }
    // The medians need h rows above and below and two columns on either side; what remains of the
    // frame is taken from the source, which completes the plane.
    CopyRows(plane, *out, H - h, H);
    CopyColumns(plane, *out, h, H - h, 0, 2);
    CopyColumns(plane, *out, h, H - h, W - 2, W);
    return out;
}

// Horizontal seam between rows s - 1 and s, with the window 5 high and n wide. The order is that
// of the vertical form, but the levels are kept in arrays beside the image, so writing the target
// rows cannot disturb them. Also unlike there, each sample is shifted by the step of its own
// column, not by that of the target pixel.
std::unique_ptr<CGenImage> FunkyMedianHori(const CGenImage& plane, int32_t n, int32_t s, bool bridging)
{
    const int32_t e = bridging ? n : n + 4;
    if (!CheckSeamPlane("FunkyMedianHori", plane, n, s, plane.fHeight, plane.fWidth, e))
        return nullptr;
    std::unique_ptr<CGenImage> out = NewPlane(plane);
    if (out == nullptr)
        return nullptr;
    const int32_t W = plane.fWidth;
    const int32_t H = plane.fHeight;
    const int32_t h = n / 2;
    std::vector<uint16_t> scratch(size_t(std::max(5 * n, 3 * e)));
    CopyRows(plane, *out, 0, 2);
    CopyRows(plane, *out, H - 2, H);

    // Median of rows y - 2 .. y + 2 and columns x - h .. x - h + n - 1.
    auto mainMedian = [&](int32_t x, int32_t y) {
        int32_t k = 0;
        for (int32_t r = y - 2; r <= y + 2; ++r) {
            const uint16_t* row = Row(plane, r);
            for (int32_t c = x - h; c < x - h + n; ++c)
                scratch[size_t(k++)] = row[c];
        }
        return SelectMedian(scratch.data(), k);
    };
    for (int32_t y = 2; y < H - 2; ++y) {
        // These four rows would have windows reaching across the seam; they are filled at the end
        // from the levels.
        if (y >= s - 2 && y <= s + 1)
            continue;
        uint16_t* dst = Row(*out, y);
        if (n == 5) {
            // The window already runs along the image rows, so the vector form works on the plane
            // directly, without a transposed copy.
            const uint16_t* rows[5] = {Row(plane, y - 2), Row(plane, y - 1), Row(plane, y), Row(plane, y + 1),
                                       Row(plane, y + 2)};
            WindowMedian5Span(rows, h, W - h, dst);
        } else {
            for (int32_t x = h; x < W - h; ++x)
                dst[x] = mainMedian(x, y);
        }
        std::memcpy(dst, Row(plane, y), size_t(h) * 2);
        std::memcpy(dst + W - h, Row(plane, y) + W - h, size_t(h) * 2);
    }

    // The narrow medians of the three rows on either side, column by column.
    std::vector<int32_t> above(size_t(W), 0);
    std::vector<int32_t> below(size_t(W), 0);
    const int32_t half = e / 2;
    // Marks the first column the vector loop has not done; where that loop does not run, the
    // scalar one begins at the first column with a full window.
    int32_t narrowEnd = half;
#if defined(__SSE2__)
    // 15 values (n = 5 with bridging), eight columns at a time.
    if (e == 5) {
        uint16_t lanes[8];
        for (; narrowEnd + 8 <= W - half; narrowEnd += 8) {
            const int32_t c = narrowEnd;
            for (int32_t side = 0; side < 2; ++side) {
                const int32_t r0 = side == 0 ? s - 3 : s;
                const __m128i m = Median15([&](int k) { return Load8(Row(plane, r0 + k / 5) + (c - 2 + k % 5)); });
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), m);
                for (int32_t k = 0; k < 8; ++k)
                    (side == 0 ? above : below)[size_t(c + k)] = lanes[k];
            }
        }
    }
#endif
    for (int32_t c = narrowEnd; c < W - half; ++c) {
        for (int32_t side = 0; side < 2; ++side) {
            const int32_t r0 = side == 0 ? s - 3 : s;
            int32_t k = 0;
            for (int32_t r = r0; r < r0 + 3; ++r) {
                const uint16_t* row = Row(plane, r);
                for (int32_t x = c - half; x < c - half + e; ++x)
                    scratch[size_t(k++)] = row[x];
            }
            (side == 0 ? above : below)[size_t(c)] = SelectMedian(scratch.data(), k);
        }
    }
    // Columns without a full window take the level of the nearest measured column: with e = 9,
    // columns 0 to 3 copy column 4. Both the flat fill and the bridging windows read levels out to
    // the image's edge.
    if (e > 1 && half < W - half) {
        for (int32_t c = 0; c < half; ++c) {
            above[size_t(c)] = above[size_t(half)];
            below[size_t(c)] = below[size_t(half)];
        }
        for (int32_t c = W - half; c < W; ++c) {
            above[size_t(c)] = above[size_t(W - half - 1)];
            below[size_t(c)] = below[size_t(W - half - 1)];
        }
    }

    if (!bridging) {
        // Each side's level fills its two rows over the whole width, edge columns included.
        for (int32_t y = s - 2; y <= s + 1; ++y) {
            const std::vector<int32_t>& level = y < s ? above : below;
            uint16_t* dst = Row(*out, y);
            for (int32_t x = 0; x < W; ++x)
                dst[x] = uint16_t(level[size_t(x)]);
        }
        return out;
    }
    // With n = 5, eight columns at a time: the rows below the seam lowered by q of their
    // column (near targets), those above raised by d - q.
    sShifts lower(n == 5 ? size_t(W) : 0), raise(n == 5 ? size_t(W) : 0);
    if (n == 5)
        for (int32_t c = 0; c < W; ++c) {
            // Positive where the lower side is brighter. The halves are d / 2 and the rest, so a
            // column's two shifts together make up the whole step.
            const int32_t d = below[size_t(c)] - above[size_t(c)];
            lower.Set(size_t(c), -(d / 2));
            raise.Set(size_t(c), d - d / 2);
        }
    for (int32_t y = s - 2; y <= s + 1; ++y) {
        const bool nearTarget = y < s;
        uint16_t* dst = Row(*out, y);
        int32_t x = h;
#if defined(__SSE2__)
        if (n == 5) {
            for (; x + 8 <= W - h; x += 8) {
                const __m128i m = WindowMedian25([&](int i, int j) {
                    const int32_t r = y - 2 + i;
                    // c is the column of the sample, not of the target, so the shifts are loaded
                    // at the same offset as the samples they apply to.
                    const size_t c = size_t(x - 2 + j);
                    const __m128i v = Load8(Row(plane, r) + c);
                    if (nearTarget && r >= s)
                        return Shifted(v, Load8(lower.up.data() + c), Load8(lower.down.data() + c));
                    if (!nearTarget && r < s)
                        return Shifted(v, Load8(raise.up.data() + c), Load8(raise.down.data() + c));
                    return v;
                });
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), m);
            }
        }
#endif
        // Finishes the columns left by the vector loop, and does the whole row when n is not 5.
        for (; x < W - h; ++x) {
            int32_t k = 0;
            for (int32_t r = y - 2; r <= y + 2; ++r) {
                const uint16_t* src = Row(plane, r);
                for (int32_t c = x - h; c < x - h + n; ++c) {
                    const int32_t d = below[size_t(c)] - above[size_t(c)];
                    const int32_t q = d / 2;
                    int32_t v = src[c];
                    if (nearTarget && r >= s)
                        v -= q;
                    else if (!nearTarget && r < s)
                        v += d - q;
                    scratch[size_t(k++)] = uint16_t(Clamp16(v));
                }
            }
            if (k != 5 * n)
                DebugTrace("FunkyMedianHori() bufIndex=%d, medSize=%d ", k, 5 * n);
            dst[x] = SelectMedian(scratch.data(), k);
        }
        // The outer h columns of the seam rows keep the source's samples, like those of the other
        // rows.
        std::memcpy(dst, Row(plane, y), size_t(h) * 2);
        std::memcpy(dst + W - h, Row(plane, y) + W - h, size_t(h) * 2);
    }
    return out;
}
