#include "processing/hotpixels/MinMaxNr.h"

#include "core/foundation/DebugManager.h"
#include "processing/hotpixels/FiltersAVX2.h"
#include "processing/hotpixels/HotPixKernelsPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

double MinMaxThreshold(double x, double current)
{
    if (x == 0.0)
        return current;
    if (x < 35.0)
        return 1024.0;
    if (x < 75.0)
        return (x - 35.0) * 15360.0 / 40.0 + 1024.0;
    if (x < 125.0)
        return (x - 75.0) * 8192.0 / 50.0 + 16384.0;
    if (x < 250.0)
        return (x - 125.0) * 8192.0 / 125.0 + 24576.0;
    return 32768.0;  // also for a level that is not a number
}

namespace {

int32_t LogLevel()
{
    return gDebugManager == nullptr ? 0 : HotPix::TruncToInt32(gDebugManager->GetDouble("LogNr", 0.0));
}

// Rows two above, of and two below the row being filtered, unfiltered. In a Bayer mosaic the
// eight nearest pixels of a pixel's colour are those two columns and two rows away; they are
// the same-position values of the eight surrounding 2 x 2 cells.
struct sNeighbours {
    const uint16_t* up;
    const uint16_t* cur;
    const uint16_t* down;
};

// The scalar rule on values [begin, end) of one row: full values, counted.
int32_t ScalarRule(const sNeighbours& n, int32_t begin, int32_t end, int32_t limit, uint16_t* dst)
{
    int32_t changed = 0;
    const int64_t t = 8 * int64_t(limit);
    for (int32_t j = begin; j < end; ++j) {
        const uint16_t v[8] = {n.cur[j - 2], n.cur[j + 2], n.up[j - 2], n.up[j], n.up[j + 2],
                               n.down[j - 2], n.down[j], n.down[j + 2]};
        int64_t sum = 0;
        uint16_t lo = v[0];
        uint16_t hi = v[0];
        for (uint16_t value : v) {
            sum += value;
            lo = std::min(lo, value);
            hi = std::max(hi, value);
        }
        if (sum >= t)
            continue;
        const uint16_t c = n.cur[j];
        if (c > hi) {
            dst[j] = hi;
            ++changed;
        } else if (c < lo) {
            dst[j] = lo;
            ++changed;
        }
    }
    return changed;
}

// The vector rule compares halved values (v >> 1) as signed 16-bit lanes, takes the
// neighbours' mean as the halved sum of their eighths (v >> 3, at most 8 x 8191 in all) and
// writes a clamped value as twice the halved bound. Its row copies hold halved values, and the
// rows above and below are folded once per column: the smaller and the larger of the two
// halved values and the sum of their eighths ((v >> 1) >> 2 is v >> 3).
struct sColumnFold {
    std::vector<uint16_t> lo, hi, eighths;
};

void HalveRow(const uint16_t* src, int32_t width, uint16_t* dst)
{
    int32_t j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= width; j += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j),
                         _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j)), 1));
#endif
    for (; j < width; ++j)
        dst[j] = uint16_t(src[j] >> 1);
}

void FoldColumns(const uint16_t* up, const uint16_t* down, int32_t width, sColumnFold& f)
{
    int32_t j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= width; j += 8) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + j));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.lo.data() + j), _mm_min_epi16(u, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.hi.data() + j), _mm_max_epi16(u, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.eighths.data() + j),
                         _mm_add_epi16(_mm_srli_epi16(u, 2), _mm_srli_epi16(d, 2)));
    }
#endif
    for (; j < width; ++j) {
        f.lo[size_t(j)] = std::min(up[j], down[j]);
        f.hi[size_t(j)] = std::max(up[j], down[j]);
        f.eighths[size_t(j)] = uint16_t((up[j] >> 2) + (down[j] >> 2));
    }
}

// One value of the vector rule; `half` is the halved copy of the row, dst the row itself.
void VectorRuleOne(const uint16_t* half, const sColumnFold& f, int32_t j, int32_t limit, uint16_t* dst)
{
    const size_t l = size_t(j - 2), m = size_t(j), r = size_t(j + 2);
    const int32_t lo = std::min({f.lo[l], f.lo[m], f.lo[r], half[j - 2], half[j + 2]});
    const int32_t hi = std::max({f.hi[l], f.hi[m], f.hi[r], half[j - 2], half[j + 2]});
    const int32_t eighths = f.eighths[l] + f.eighths[m] + f.eighths[r] + (half[j - 2] >> 2) + (half[j + 2] >> 2);
    if ((eighths >> 1) >= (limit >> 1))
        return;
    const int32_t c = dst[j] >> 1;
    if (c < lo)
        dst[j] = uint16_t(2 * lo);
    else if (c > hi)
        dst[j] = uint16_t(2 * hi);
}

void VectorRule(const uint16_t* half, const sColumnFold& f, int32_t begin, int32_t end, int32_t limit,
                uint16_t* dst)
{
    int32_t j = begin;
#if defined(__SSE2__)
    const __m128i halfLimit = _mm_set1_epi16(int16_t(limit >> 1));
    auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (; j + 8 <= end; j += 8) {
        const __m128i left = load(half + j - 2);
        const __m128i right = load(half + j + 2);
        const __m128i lo = _mm_min_epi16(_mm_min_epi16(_mm_min_epi16(load(f.lo.data() + j - 2), load(f.lo.data() + j)),
                                                       _mm_min_epi16(load(f.lo.data() + j + 2), left)),
                                         right);
        const __m128i hi = _mm_max_epi16(_mm_max_epi16(_mm_max_epi16(load(f.hi.data() + j - 2), load(f.hi.data() + j)),
                                                       _mm_max_epi16(load(f.hi.data() + j + 2), left)),
                                         right);
        const __m128i eighths = _mm_add_epi16(
            _mm_add_epi16(_mm_add_epi16(load(f.eighths.data() + j - 2), load(f.eighths.data() + j)),
                          load(f.eighths.data() + j + 2)),
            _mm_add_epi16(_mm_srli_epi16(left, 2), _mm_srli_epi16(right, 2)));
        const __m128i eligible = _mm_cmplt_epi16(_mm_srli_epi16(eighths, 1), halfLimit);
        const __m128i full = load(dst + j);
        const __m128i c = _mm_srli_epi16(full, 1);
        const __m128i below = _mm_and_si128(eligible, _mm_cmplt_epi16(c, lo));
        const __m128i above = _mm_and_si128(eligible, _mm_cmpgt_epi16(c, hi));
        __m128i result = _mm_or_si128(_mm_and_si128(below, _mm_slli_epi16(lo, 1)),
                                      _mm_and_si128(above, _mm_slli_epi16(hi, 1)));
        result = _mm_or_si128(result, _mm_andnot_si128(_mm_or_si128(below, above), full));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), result);
    }
#endif
    for (; j < end; ++j)
        VectorRuleOne(half, f, j, limit, dst);
}

// The clamping pass; 0 when done, 6 when the callback stopped it. Pixel rows 2 .. 2 x cell
// rows - 3 and columns 2 .. width - 3 are filtered, each from unfiltered copies of its rows:
// a ring of five row copies, each row copied once, just before the row two above it is
// filtered.
int32_t ClampPass(CMinMaxNr& nr)
{
    const int64_t width = 2 * int64_t(nr.fHalfWidth);
    const int64_t lineValues = (width + 7) / 8 * 8;  // 16-byte multiples
    if (nr.fHalfHeight < 3)
        return 0;
    nr.fLines.assign(size_t(5 * lineValues), 0);
    auto line = [&](int32_t row) { return nr.fLines.data() + (row % 5) * lineValues; };
    auto pixelRow = [&](int32_t row) { return nr.fBuffer + row * width; };
    // The AVX2 rule reads full values and needs one block of sixteen; the SSE2 rule reads
    // halved copies and folded columns.
    const bool avx2 = nr.mEnableSIMD && nr.fAllowAVX2 && width - 4 >= 16 && HotPix::HasAvx2Filters();
    const bool sse2 = nr.mEnableSIMD && !avx2;
    auto copyRow = [&](int32_t row) {
        if (sse2)
            HalveRow(pixelRow(row), int32_t(width), line(row));
        else
            std::memcpy(line(row), pixelRow(row), size_t(width) * 2);
    };
    sColumnFold fold;
    if (sse2) {
        fold.lo.resize(size_t(lineValues));
        fold.hi.resize(size_t(lineValues));
        fold.eighths.resize(size_t(lineValues));
    }
    for (int32_t r = 0; r < 5; ++r)
        copyRow(r);
    const int32_t limit = int32_t(nr.fThreshold + 0.5);
    const int32_t begin = 2;
    const int32_t end = int32_t(width) - 2;
    const int32_t lastRow = 2 * nr.fHalfHeight - 3;
    int32_t result = 0;
    for (int32_t y = 2; y <= lastRow; ++y) {
        if (y > 2)
            copyRow(y + 2);
        if (begin < end && avx2) {
            HotPix::MinMaxVectorRowAVX2(line(y - 2), line(y), line(y + 2), begin, end, limit, pixelRow(y));
        } else if (begin < end && sse2) {
            FoldColumns(line(y - 2), line(y + 2), int32_t(width), fold);
            VectorRule(line(y), fold, begin, end, limit, pixelRow(y));
        } else if (begin < end) {
            nr.fCorrected += ScalarRule(sNeighbours{line(y - 2), line(y), line(y + 2)}, begin, end, limit, pixelRow(y));
        }
        const int32_t cellRow = y / 2;
        if ((y & 1) != 0 && cellRow % 25 == 0 && nr.fProgress != nullptr &&
            nr.fProgress(cellRow * 0.1 / nr.fHalfHeight, double(nr.fHalfHeight))) {
            result = 6;
            break;
        }
    }
    nr.fLines.clear();
    nr.fLines.shrink_to_fit();
    return result;
}

}  // namespace

int32_t MinMaxOnly(CMinMaxNr& nr, uint16_t* buffer, int32_t width, int32_t height, MinMaxProgress progress,
                   uint32_t mode, double strength, double noiseLevel, bool allowVector)
{
    if (buffer == nullptr || strength < 0.0 || strength > 100.0) {
        DebugTrace("Error! MinMaxOnly() buffer %p strength %g refused", static_cast<void*>(buffer), strength);
        return 2;
    }
    // A row of odd length would not be two cells' worth of values: the layout cannot hold it.
    if (width < 0 || height < 0 || (width & 1) != 0) {
        DebugTrace("Error! MinMaxOnly() size %d x %d refused: width must be even and no side negative", width,
                   height);
        return 2;
    }
    nr.fBuffer = buffer;
    nr.fHalfWidth = width / 2;
    nr.fHalfHeight = height / 2;
    nr.fProgress = progress;
    if (mode <= 2) {
        nr.fThreshold = 1024.0;
        nr.fStrength = 100.0f;
        nr.mEnableSIMD = true;
    }
    nr.fThreshold = MinMaxThreshold(noiseLevel, nr.fThreshold);
    nr.fStrength = float(strength);
    nr.mEnableSIMD = allowVector && (width & 1) == 0 && (height & 1) == 0;
    const int32_t log = LogLevel();
    if (log > 3)
        DebugTrace("mEnableSIMD=%d", int(nr.mEnableSIMD));
    const int32_t result = ClampPass(nr);
    if (result == 0 && log > 3)
        DebugTrace("MinMaxOnly Done!");
    nr.fLines.clear();
    return result;
}
