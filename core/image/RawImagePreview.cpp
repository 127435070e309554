// The preview of a raw capture: the request, the incremental decimation of the raw plane as
// its rows arrive, a whole preview built for a caller, and the two static helpers of the
// camera image (a decimated raw crop, the green balance of old files' crops).

#include "core/image/RawImageBuffer.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"
#include "core/foundation/TaskParallel.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/GenImage.h"
#include "core/image/ImageServices.h"
#include "core/image/ProgressRelay.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kNumberedDebugValue = 13;
constexpr uint16_t kColourPreviewSwitch = 111;

// Channel of a mosaic site by its absolute raw coordinates.
inline int SiteChannel(int32_t row, int32_t column)
{
    if (((row + column) & 1) != 0)
        return 1;
    return (row & 1) == 0 ? 0 : 2;
}

inline uint16_t Limit16(double value) { return value >= 65535.0 ? uint16_t(65535) : uint16_t(value); }

// Scales a cell's channel sums by gain / sites of the channel (f^2 / 4 for channels 0 and
// 2, f^2 / 2 for channel 1), limited to 65535 and truncated. For a power-of-two factor the
// division is a multiplication by the exact reciprocal.
// With unit gains and a power-of-two factor the scaling is an exact division by a power of
// two, so a shift gives the same truncated value.
struct sCellScale {
    sCellScale(int32_t f, const double gains[3]) : powerOfTwo((f & (f - 1)) == 0)
    {
        const double sites[3] = {double((f * f) >> 2), double((f * f) >> 1), double((f * f) >> 2)};
        shifted = powerOfTwo;
        for (int ch = 0; ch < 3; ++ch) {
            gain[ch] = gains[ch];
            divisor[ch] = sites[ch];
            reciprocal[ch] = 1.0 / sites[ch];
            shifted = shifted && gains[ch] == 1.0;
            shift[ch] = 0;
            while ((int64_t(1) << shift[ch]) < int64_t(sites[ch]))
                ++shift[ch];
        }
    }
    void Apply(const int64_t* cell, uint16_t* out) const
    {
        if (shifted) {
            for (int ch = 0; ch < 3; ++ch)
                out[ch] = uint16_t(std::min<int64_t>(cell[ch] >> shift[ch], 65535));
            return;
        }
        for (int ch = 0; ch < 3; ++ch)
            out[ch] = Limit16(powerOfTwo ? double(cell[ch]) * gain[ch] * reciprocal[ch]
                                         : double(cell[ch]) * gain[ch] / divisor[ch]);
    }
    bool powerOfTwo;
    bool shifted;
    int shift[3];
    double gain[3], divisor[3], reciprocal[3];
};

// Display position of raw cell (x, y) of a W x H grid: the pixel index in the display
// oriented preview.
inline size_t DisplayIndex(int16_t orientation, int32_t x, int32_t y, int32_t W, int32_t H)
{
    switch (orientation) {
    case 90: return size_t(x) * size_t(H) + size_t(H - 1 - y);
    case 180: return size_t(H - 1 - y) * size_t(W) + size_t(W - 1 - x);
    case 270: return size_t(W - 1 - x) * size_t(H) + size_t(y);
    default: return size_t(y) * size_t(W) + size_t(x);
    }
}

// Column sums by row parity for factors that are multiples of 4: for every group of four
// columns, the sum of its even and of its odd columns over the rows of each parity, written
// as two entries to quads[parity] (n / 2 entries for n columns). All rows are added in
// registers eight columns at a time, both parities in one sweep, so each raw sample is read
// once and the memory streams of all rows run side by side.
void SumQuads(const uint16_t* const* const rows[2], const int32_t counts[2], size_t n, uint32_t* const quads[2])
{
    size_t j = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; j + 8 <= n; j += 8) {
        for (int parity = 0; parity < 2; ++parity) {
            __m128i lo = zero, hi = zero;
            for (int32_t i = 0; i < counts[parity]; ++i) {
                // Each row is its own stream far apart from the others: asking 2 KiB ahead
                // keeps them all in flight (a prefetch past the row's end is harmless).
                _mm_prefetch(reinterpret_cast<const char*>(rows[parity][i] + j) + 2048, _MM_HINT_T0);
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[parity][i] + j));
                lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(v, zero));
                hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(v, zero));
            }
            // [c0 + c2, c1 + c3] of each group of four.
            lo = _mm_add_epi32(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
            hi = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(quads[parity] + j / 2), _mm_unpacklo_epi64(lo, hi));
        }
    }
#endif
    for (; j + 4 <= n; j += 4) {
        for (int parity = 0; parity < 2; ++parity) {
            uint32_t c[4] = {0, 0, 0, 0};
            for (int32_t i = 0; i < counts[parity]; ++i)
                for (int k = 0; k < 4; ++k)
                    c[k] += rows[parity][i][j + size_t(k)];
            quads[parity][j / 2] = c[0] + c[2];
            quads[parity][j / 2 + 1] = c[1] + c[3];
        }
    }
}

// Column sums of one row parity, column by column (n entries).
void SumColumns(const uint16_t* const* rows, int32_t rowCount, size_t n, uint32_t* columns)
{
    if (rowCount == 0) {
        std::fill(columns, columns + n, 0u);
        return;
    }
    for (size_t j = 0; j < n; ++j)
        columns[j] = rows[0][j];
    for (int32_t i = 1; i < rowCount; ++i) {
        const uint16_t* sample = rows[i];
        for (size_t j = 0; j < n; ++j)
            columns[j] += sample[j];
    }
}

// The cells of one cell row: either their channel sums (3 per cell) or, given a scale and
// an output, their pixels in consecutive order.
struct sCellRowOutput {
    int64_t* sums = nullptr;
    const sCellScale* scale = nullptr;
    uint16_t* pixels = nullptr;
};

// Sums one cell row: `factor` rows from rawRow, W cells of factor columns from raw column
// rawColumn (found at index `offset` of each row). Rows given as null are skipped. The rows
// are first added up by row parity, so each raw sample is touched once in a plain pass, then
// every cell takes its four mosaic sites' sums.
void SumCellRow(const uint16_t* const* rows, int32_t rowCount, int32_t rawRow, int32_t rawColumn, size_t offset,
                int32_t factor, int32_t cells, const sCellRowOutput& output, std::vector<uint32_t>& scratch)
{
    const size_t n = size_t(std::max(cells, 0)) * size_t(factor);
    if (scratch.size() < 2 * n)
        scratch.resize(2 * n);
    // The present rows, those of even raw rows first; the list lives on the stack for the
    // preview's factors and on the heap only for a crop's larger ones.
    constexpr int32_t kOnStack = 32;
    const uint16_t* stackRows[kOnStack];
    std::vector<const uint16_t*> heapRows;
    if (rowCount > kOnStack)
        heapRows.resize(size_t(rowCount));
    const uint16_t** present = rowCount > kOnStack ? heapRows.data() : stackRows;
    int32_t counts[2] = {0, 0};
    int32_t listed = 0;
    for (int parity = 0; parity < 2; ++parity)
        for (int32_t i = 0; i < rowCount; ++i)
            if (rows[i] != nullptr && ((rawRow + i) & 1) == parity) {
                present[listed++] = rows[i] + offset;
                ++counts[parity];
            }
    const uint16_t* const* byParity[2] = {present, present + counts[0]};
    int64_t* sums = output.sums;
    auto put = [&](int32_t c, uint64_t r, uint64_t g, uint64_t b) {
        if (output.pixels != nullptr) {
            const int64_t cell[3] = {int64_t(r), int64_t(g), int64_t(b)};
            output.scale->Apply(cell, output.pixels + size_t(c) * 3);
            return;
        }
        int64_t* cell = sums + size_t(c) * 3;
        cell[0] = int64_t(r);
        cell[1] = int64_t(g);
        cell[2] = int64_t(b);
    };
    if ((factor & 3) == 0) {
        // Every cell covers factor / 4 whole groups of four columns, all starting on the
        // same column parity.
        uint32_t* const quads[2] = {scratch.data(), scratch.data() + n / 2};
        SumQuads(byParity, counts, n, quads);
        // The four sites of a cell by row and column parity: one red, one blue, two greens.
        const uint32_t* red = nullptr;
        const uint32_t* blue = nullptr;
        const uint32_t* green[2] = {nullptr, nullptr};
        for (int rowParity = 0; rowParity < 2; ++rowParity)
            for (int k = 0; k < 2; ++k) {
                const uint32_t* site = quads[rowParity] + k;
                switch (SiteChannel(rowParity, rawColumn + k)) {
                case 0: red = site; break;
                case 2: blue = site; break;
                default: green[green[0] == nullptr ? 0 : 1] = site; break;
                }
            }
        const size_t groups = size_t(factor / 4);
        if (groups == 1 && output.pixels != nullptr && output.scale->shifted) {
            // The preview's common case: one group a cell, unit gains, a shift a channel.
            const int s0 = output.scale->shift[0], s1 = output.scale->shift[1], s2 = output.scale->shift[2];
            uint16_t* out = output.pixels;
            size_t i = 0;
            const size_t end = 2 * size_t(std::max(cells, 0));
#if defined(__SSE2__)
            // Four cells at a time: the sums of a site are every other entry of its quads.
            const __m128i limit = _mm_set1_epi32(65535), bias = _mm_set1_epi32(32768);
            const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
            auto site4 = [](const uint32_t* p) {
                const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)));
                return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            };
            // Shifted, limited to 65535 (every sum is below 2^31) and narrowed to 16 bits.
            auto narrow = [&](__m128i v, int shift) {
                v = _mm_srl_epi32(v, _mm_cvtsi32_si128(shift));
                const __m128i over = _mm_cmpgt_epi32(v, limit);
                v = _mm_or_si128(_mm_andnot_si128(over, v), _mm_and_si128(over, limit));
                return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(v, bias), _mm_sub_epi32(v, bias)), flip);
            };
            // Sites of odd columns start one entry into their quads, so their last load
            // reads one entry past them (unused): still inside the scratch, which holds 2n.
            for (; i + 8 <= end; i += 8, out += 12) {
                alignas(16) uint16_t r[8], g[8], b[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(r), narrow(site4(red + i), s0));
                _mm_store_si128(reinterpret_cast<__m128i*>(g),
                                narrow(_mm_add_epi32(site4(green[0] + i), site4(green[1] + i)), s1));
                _mm_store_si128(reinterpret_cast<__m128i*>(b), narrow(site4(blue + i), s2));
                for (int k = 0; k < 4; ++k) {
                    out[3 * k] = r[k];
                    out[3 * k + 1] = g[k];
                    out[3 * k + 2] = b[k];
                }
            }
#endif
            for (; i < end; i += 2, out += 3) {
                const uint64_t g = uint64_t(green[0][i]) + green[1][i];
                out[0] = uint16_t(std::min<uint64_t>(red[i] >> s0, 65535));
                out[1] = uint16_t(std::min<uint64_t>(g >> s1, 65535));
                out[2] = uint16_t(std::min<uint64_t>(blue[i] >> s2, 65535));
            }
            return;
        }
        if (groups == 1) {
            for (int32_t c = 0; c < cells; ++c) {
                const size_t i = size_t(c) * 2;
                put(c, red[i], uint64_t(green[0][i]) + green[1][i], blue[i]);
            }
            return;
        }
        for (int32_t c = 0; c < cells; ++c) {
            const size_t first = size_t(c) * groups * 2;
            uint64_t r = 0, g = 0, b = 0;
            for (size_t i = first; i < first + groups * 2; i += 2) {
                r += red[i];
                g += uint64_t(green[0][i]) + green[1][i];
                b += blue[i];
            }
            put(c, r, g, b);
        }
        return;
    }
    uint32_t* columns[2] = {scratch.data(), scratch.data() + n};
    for (int parity = 0; parity < 2; ++parity)
        SumColumns(byParity[parity], counts[parity], n, columns[parity]);
    for (int32_t c = 0; c < cells; ++c) {
        uint64_t channel[3] = {0, 0, 0};
        const size_t first = size_t(c) * size_t(factor);
        for (int rowParity = 0; rowParity < 2; ++rowParity) {
            const uint32_t* col = columns[rowParity] + first;
            uint64_t part[2] = {0, 0};  // by the column's own parity, from the cell's first column
            for (int32_t k = 0; k < factor; ++k)
                part[k & 1] += col[k];
            const int32_t firstColumn = rawColumn + int32_t(first);
            channel[SiteChannel(rowParity, firstColumn)] += part[0];
            channel[SiteChannel(rowParity, firstColumn + 1)] += part[1];
        }
        put(c, channel[0], channel[1], channel[2]);
    }
}

}  // namespace

void CRawImageBuffer::SetPreviewParams(const sRawPreviewRequest& request)
{
    // The row window of the incremental path holds 16 rows.
    const int32_t f = std::clamp(request.factor, 2, kMaxPreviewFactor);
    int32_t width = GetActiveWidth(1, false) / f;
    int32_t height = GetActiveHeight(1, false) / f;
    if (fOrientation == 90 || fOrientation == 270)
        std::swap(width, height);
    width = std::max(width, 0);
    height = std::max(height, 0);
    const size_t samples = size_t(width) * size_t(height) * 3;
    if (fPreview.fPixels.size() != samples)
        fPreview.fPixels.assign(samples, 0);
    fPreview.fPreviewWidth = width;
    fPreview.fPreviewHeight = height;
    fPreview.fCallback = request.callback;
    fPreview.fUserData = request.userData;
    // The region is read from the raw plane: it is kept inside the active area.
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    GetActiveArea(&top, &left, &bottom, &right);
    fPreview.fRect[0] = std::clamp(request.rect[0], top, std::max(top, bottom));
    fPreview.fRect[1] = std::clamp(request.rect[1], left, std::max(left, right));
    fPreview.fRect[2] = std::clamp(request.rect[2], fPreview.fRect[0], std::max(top, bottom));
    fPreview.fRect[3] = std::clamp(request.rect[3], fPreview.fRect[1], std::max(left, right));
    fPreview.fExtra = request.extra;
    fPreview.fFactor = f;
    fPreview.fRowsDone = 0;
}

void CRawImageBuffer::RegionSpans(int32_t* fullWidth, int32_t* fullHeight) const
{
    int32_t w = fPreview.fRect[3] - fPreview.fRect[1];
    int32_t h = fPreview.fRect[2] - fPreview.fRect[0];
    if (fOrientation == 90 || fOrientation == 270)
        std::swap(w, h);
    *fullWidth = w;
    *fullHeight = h;
}

void CRawImageBuffer::GetPreviewSize(int32_t* width, int32_t* height, int32_t factor) const
{
    factor = std::max(factor, 1);
    int32_t w = (fPreview.fRect[3] - fPreview.fRect[1]) / factor;
    int32_t h = (fPreview.fRect[2] - fPreview.fRect[0]) / factor;
    if (fOrientation == 90 || fOrientation == 270)
        std::swap(w, h);
    *width = w;
    *height = h;
}

bool CRawImageBuffer::GetPreview(uint16_t** pixels, int32_t* width, int32_t* height)
{
    int32_t w = 0, h = 0;
    GetPreviewSize(&w, &h, fPreview.fFactor);
    *width = w;
    *height = h;
    // Pixels that do not hold the size reported are not handed out.
    const bool held = !fPreview.fPixels.empty() && fPreview.fPixels.size() >= size_t(w) * size_t(h) * 3;
    *pixels = held ? fPreview.fPixels.data() : nullptr;
    if (held && IsDebugKeySet("DumpPreview"))
        CGenImage::DumpRawBuffer(w, h, fPreview.fPixels.data(), "CRawImageBuffer_GetPreview", 3);
    return held && fPreview.fRowsDone > 0;
}

bool CRawImageBuffer::MarkPreviewComplete(int32_t imageID)
{
    if (imageID != fPreview.fPreviewImageID || fPreview.fPixels.empty())
        return false;
    fPreview.fRowsDone = fPreview.fPreviewHeight;
    return true;
}

void CRawImageBuffer::ReportImageUnavailable(int32_t value, int32_t imageID, int32_t reason)
{
    if (fPreview.fCallback == nullptr)
        return;
    static const char* const kReasons[] = {"Remote", "Dummy", "FromHost", "Invalidate", "Remove"};
    char number[16];
    const char* text = number;
    if (reason >= 1 && reason <= 5)
        text = kReasons[reason - 1];
    else
        std::snprintf(number, sizeof number, "%d", reason);
    DebugTrace("ImageUnavailable(%d) %s", imageID, text);
    sCameraPreviewHeader notice;
    notice.notice = value;
    notice.imageID = imageID;
    fPreview.fCallback(0, 0, 0, 0, nullptr, fPreview.fUserData, &notice, reason);
}

void CRawImageBuffer::UpdatePreviewRows(int32_t rowsAvailable)
{
    const int32_t f = fPreview.fFactor;
    if (f < 2 || f > kMaxPreviewFactor || fRawPlane == nullptr)
        return;
    const int32_t n = (rowsAvailable - fPreview.fRect[0]) / f;
    if (n <= 0 || fPreview.fRowsDone >= n)
        return;
    const int32_t W = (fPreview.fRect[3] - fPreview.fRect[1]) / f;
    const int32_t H = (fPreview.fRect[2] - fPreview.fRect[0]) / f;
    if (W <= 0 || H <= 0 || fPreview.fPixels.size() < size_t(W) * size_t(H) * 3)
        return;
    const bool upright = fOrientation == 0 || fOrientation == 180;
    const int32_t limit = std::min(n, upright ? H : W);
    if (fOrientation == 0)
        DecimateRows(limit);
    else
        DecimateRotated(limit);
    fPreview.fRowsDone = limit;
    if (limit > 0)
        fPreview.fPreviewImageID = 0;
}

void CRawImageBuffer::DecimateRows(int32_t limit)
{
    const int32_t f = fPreview.fFactor;
    const int32_t top = fPreview.fRect[0], left = fPreview.fRect[1], bottom = fPreview.fRect[2];
    const int32_t W = (fPreview.fRect[3] - left) / f;
    const double unit[3] = {1.0, 1.0, 1.0};
    const sCellScale scale(f, unit);
    const int32_t step = fShotCount == 16 ? 2 * f : f;
    // Sums are kept only for rows with defect marks; the column sums' room is kept by the
    // thread, as the rows arrive in many small calls.
    std::vector<int64_t> sums;
    thread_local std::vector<uint32_t> scratch;
    const uint16_t* rows[kMaxPreviewFactor] = {};
    for (int32_t r = fPreview.fRowsDone; r < limit; ++r) {
        const int32_t firstRow = top + r * f;
        for (int32_t i = 0; i < f; ++i) {
            const int32_t y = firstRow + i;
            rows[i] = y < bottom ? fRawPlane + size_t(y) * size_t(fWidth) : nullptr;
        }
        uint16_t* out = fPreview.fPixels.data() + size_t(r) * size_t(W) * 3;
        // The cells are looked up in the defect bitmap only when their row band has a mark.
        const int32_t cy = step * r + f / 2;
        const bool marked = fDefectBitmap && W > 0 &&
                            fDefectBitmap->AnyBitInRect(cy - 1, f / 2 - 1, cy + 1, step * (W - 1) + f / 2 + 1);
        if (!marked) {
            SumCellRow(rows, f, firstRow, left, size_t(left), f, W, {nullptr, &scale, out}, scratch);
            continue;
        }
        sums.resize(size_t(W) * 3);
        SumCellRow(rows, f, firstRow, left, size_t(left), f, W, {sums.data(), nullptr, nullptr}, scratch);
        for (int32_t c = 0; c < W; ++c, out += 3) {
            const int32_t cx = step * c + f / 2;
            if (fDefectBitmap->AnyBitInRect(cy - 1, cx - 1, cy + 1, cx + 1)) {
                out[0] = out[1] = out[2] = 65535;
                continue;
            }
            scale.Apply(sums.data() + size_t(c) * 3, out);
        }
    }
}

void CRawImageBuffer::DecimateRotated(int32_t limit)
{
    static_cast<void>(limit);  // every cell row is rebuilt; the caller records the limit
    const int32_t f = fPreview.fFactor;
    const double unit[3] = {1.0, 1.0, 1.0};
    DecimateActiveArea(fPreview.fPixels.data(), f, unit, nullptr);
}

void CRawImageBuffer::DecimateActiveArea(uint16_t* destination, int32_t f, const double gains[3],
                                         CProgressRelay* relay) const
{
    const int32_t W = (fPreview.fRect[3] - fPreview.fRect[1]) / f;
    const int32_t H = (fPreview.fRect[2] - fPreview.fRect[0]) / f;
    if (W <= 0 || H <= 0)
        return;
    const sCellScale scale(f, gains);
    // Cell rows [from, to): each band has its own sums, and writes only its own cells.
    auto band = [&](int32_t from, int32_t to, bool report) {
        std::vector<int64_t> sums(size_t(W) * 3);
        std::vector<uint32_t> scratch;
        const uint16_t* rows[kMaxPreviewFactor] = {};
        for (int32_t y = from; y < to; ++y) {
            if (report && y % 10 == 9)
                relay->GetTarget()->UpdateValue(y * 700 / H + relay->GetOffset() + 100);
            const int32_t firstRow = fBorderTop + y * f;
            for (int32_t i = 0; i < f; ++i)
                rows[i] = fRawPlane + size_t(firstRow + i) * size_t(fWidth);
            if (fOrientation == 0) {
                SumCellRow(rows, f, firstRow, fBorderLeft, size_t(fBorderLeft), f, W,
                           {nullptr, &scale, destination + size_t(y) * size_t(W) * 3}, scratch);
                continue;
            }
            SumCellRow(rows, f, firstRow, fBorderLeft, size_t(fBorderLeft), f, W, {sums.data(), nullptr, nullptr},
                       scratch);
            for (int32_t x = 0; x < W; ++x)
                scale.Apply(sums.data() + size_t(x) * 3, destination + DisplayIndex(fOrientation, x, y, W, H) * 3);
        }
    };
    // Progress goes out in row order from one thread; without it the rows are split into
    // bands over the processors.
    if (relay != nullptr && relay->GetTarget() != nullptr) {
        band(0, H, true);
        return;
    }
    const uint32_t bands = uint32_t(std::min<int32_t>(H, 4 * int32_t(GetParallelWidth())));
    RunParallel(bands, 0, "Raw Preview", [&](uint32_t k) {
        band(int32_t(int64_t(H) * k / bands), int32_t(int64_t(H) * (k + 1) / bands), false);
    });
}

bool CRawImageBuffer::BuildPreview(uint16_t* destination, int32_t factor, bool withoutCallback, CProgressRelay* relay)
{
    const RawPreviewCallback saved = fPreview.fCallback;
    if (withoutCallback)
        fPreview.fCallback = nullptr;
    if (destination != nullptr && !fPreview.fPixels.empty() && destination == fPreview.fPixels.data()) {
        UpdatePreviewRows(fHeight);
    } else if (destination != nullptr && fRawPlane != nullptr && factor >= 2 && factor <= kMaxPreviewFactor) {
        // A separate destination of GetPreviewSize (factor) pixels in display orientation:
        // cells are summed in raw orientation from the active area's corner and written
        // rotated, so every orientation stays inside the active area.
        double gains[3] = {1.0, 1.0, 1.0};
        const bool colour = gDebugValues[kNumberedDebugValue].load() == kColourPreviewSwitch;
        if (colour)
            GetChannelGains(gains);
        DecimateActiveArea(destination, factor, gains, relay);
        if (colour && fColorCorrection) {
            int32_t dw = 0, dh = 0;
            GetPreviewSize(&dw, &dh, factor);
            for (int32_t y = 0; y < dh; ++y) {
                uint16_t* row = destination + size_t(y) * size_t(dw) * 3;
                fColorCorrection->Apply(row, row, dw, nullptr);
            }
        }
    }
    fPreview.fCallback = saved;
    return true;
}

void CRawImageBuffer::BuildPreviewFromCrop(uint16_t* destination, int32_t factor, const sRawCrop& crop,
                                           const sRawCropDescription& description)
{
    const CXRect& raw = crop.raw;
    const CXRect& region = crop.region;
    const bool bayer = description.shotMode == 1;
    if (destination == nullptr || crop.samples == nullptr || factor < (bayer ? 2 : 1) || region.left < raw.left ||
        region.top < raw.top || region.right > raw.right || region.bottom > raw.bottom ||
        crop.rowPixels < raw.right - raw.left)
        return;
    const int32_t f = factor;
    const int32_t W = (region.right - region.left) / f;
    const int32_t H = (region.bottom - region.top) / f;
    const double g = description.gain;
    const size_t samplesPerPixel = bayer ? 1 : 3;
    // The first sample of raw row y (at column raw.left).
    auto rowAt = [&](int32_t y) { return crop.samples + size_t(y - raw.top) * size_t(crop.rowPixels) * samplesPerPixel; };
    if (bayer) {
        int16_t orientation = 0;
        switch (((description.orientation % 360) + 360) % 360) {
        case 90: orientation = 90; break;
        case 180: orientation = 180; break;
        case 270: orientation = 270; break;
        default: break;
        }
        const double scale[3] = {g / double((f * f) >> 2), g / double((f * f) >> 1), g / double((f * f) >> 2)};
        std::vector<int64_t> sums(size_t(std::max(W, 0)) * 3);
    std::vector<uint32_t> scratch;
        std::vector<const uint16_t*> rows(static_cast<size_t>(f));
        for (int32_t y = 0; y < H; ++y) {
            const int32_t firstRow = region.top + y * f;
            for (int32_t i = 0; i < f; ++i)
                rows[size_t(i)] = rowAt(firstRow + i);
            SumCellRow(rows.data(), f, firstRow, region.left, size_t(region.left - raw.left), f, W,
                       {sums.data(), nullptr, nullptr}, scratch);
            for (int32_t x = 0; x < W; ++x) {
                const int64_t* cell = sums.data() + size_t(x) * 3;
                uint16_t* out = destination + DisplayIndex(orientation, x, y, W, H) * 3;
                for (int ch = 0; ch < 3; ++ch)
                    out[ch] = Limit16(double(cell[ch]) * scale[ch]);
            }
        }
        return;
    }
    const double scale = g / double(f * f);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            int64_t sum[3] = {};
            for (int32_t i = 0; i < f; ++i) {
                const uint16_t* row = rowAt(region.top + y * f + i) + size_t(region.left - raw.left + x * f) * 3;
                for (int32_t k = 0; k < f; ++k)
                    for (int ch = 0; ch < 3; ++ch)
                        sum[ch] += row[size_t(k) * 3 + size_t(ch)];
            }
            uint16_t* out = destination + (size_t(y) * size_t(W) + size_t(x)) * 3;
            for (int ch = 0; ch < 3; ++ch)
                out[ch] = Limit16(double(sum[ch]) * scale);
        }
    }
}

void CRawImageBuffer::BalanceGreensOfOldFile(const sRawCrop& crop)
{
    const CXRect& raw = crop.raw;
    const int32_t length = raw.right - raw.left;
    if (crop.samples == nullptr || length <= 0)
        return;
    for (int32_t y = raw.top; y < raw.bottom; ++y) {
        uint16_t* row = crop.samples + size_t(y - raw.top) * size_t(length);
        const uint64_t factor = (y & 1) == 0 ? 33013 : 32284;
        // Green sites: columns whose parity differs from the row's.
        int32_t x = raw.left + (((raw.left + y) & 1) == 0 ? 1 : 0);
        for (; x < raw.right; x += 2) {
            uint16_t& sample = row[x - raw.left];
            if (sample == 0xFFFF)
                continue;
            const uint64_t product = uint64_t(sample) * factor;
            sample = product >= 0x7FFF8000u ? uint16_t(0xFFFE) : uint16_t(product >> 15);
        }
    }
}
