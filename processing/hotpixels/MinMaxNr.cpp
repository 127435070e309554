#include "processing/hotpixels/MinMaxNr.h"

#include "core/foundation/DebugManager.h"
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

// Cell row i (pixel rows 2i and 2i + 1) rearranged into quads of four values and back. In
// quad order position 0 and 1 are the cell's top pixels, 2 and 3 its bottom ones.
void PackCellRow(uint16_t* rows, int32_t halfWidth, uint16_t* quads)
{
    const uint16_t* top = rows;
    const uint16_t* bottom = rows + 2 * int64_t(halfWidth);
    for (int32_t k = 0; k < halfWidth; ++k) {
        quads[4 * k] = top[2 * k];
        quads[4 * k + 1] = top[2 * k + 1];
        quads[4 * k + 2] = bottom[2 * k];
        quads[4 * k + 3] = bottom[2 * k + 1];
    }
    std::memcpy(rows, quads, size_t(halfWidth) * 8);
}

void UnpackCellRow(uint16_t* rows, int32_t halfWidth, uint16_t* quads)
{
    std::memcpy(quads, rows, size_t(halfWidth) * 8);
    uint16_t* top = rows;
    uint16_t* bottom = rows + 2 * int64_t(halfWidth);
    for (int32_t k = 0; k < halfWidth; ++k) {
        top[2 * k] = quads[4 * k];
        top[2 * k + 1] = quads[4 * k + 1];
        bottom[2 * k] = quads[4 * k + 2];
        bottom[2 * k + 1] = quads[4 * k + 3];
    }
}

void Rearrange(CMinMaxNr& nr, bool pack)
{
    nr.fQuadRow.assign(size_t(nr.fHalfWidth) * 4, 0);
    for (int32_t i = 0; i < nr.fHalfHeight; ++i) {
        uint16_t* rows = nr.fBuffer + int64_t(i) * 4 * nr.fHalfWidth;
        if (pack)
            PackCellRow(rows, nr.fHalfWidth, nr.fQuadRow.data());
        else
            UnpackCellRow(rows, nr.fHalfWidth, nr.fQuadRow.data());
    }
    nr.fQuadRow.clear();
    nr.fQuadRow.shrink_to_fit();
}

// The eight same-colour neighbours of value j of the current cell row.
struct sNeighbours {
    const uint16_t* up;
    const uint16_t* cur;
    const uint16_t* down;
};

// The scalar rule on values [begin, end) of one cell row: full values, counted.
int32_t ScalarRule(const sNeighbours& n, int32_t begin, int32_t end, int32_t limit, uint16_t* dst)
{
    int32_t changed = 0;
    const int64_t t = 8 * int64_t(limit);
    for (int32_t j = begin; j < end; ++j) {
        const uint16_t v[8] = {n.cur[j - 4], n.cur[j + 4], n.up[j - 4], n.up[j], n.up[j + 4],
                               n.down[j - 4], n.down[j], n.down[j + 4]};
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

// The vector rule for one value, as the eight lanes compute it: halved values, a mean of the
// neighbours taken as the halved sum of eighths, clamped results twice the halved bound.
void VectorRuleOne(const sNeighbours& n, int32_t j, int32_t limit, uint16_t* dst)
{
    const uint16_t v[8] = {n.cur[j - 4], n.cur[j + 4], n.up[j - 4], n.up[j], n.up[j + 4],
                           n.down[j - 4], n.down[j], n.down[j + 4]};
    int32_t eighths = 0;
    int32_t lo = v[0] >> 1;
    int32_t hi = v[0] >> 1;
    for (uint16_t value : v) {
        eighths += value >> 3;
        lo = std::min(lo, value >> 1);
        hi = std::max(hi, value >> 1);
    }
    if ((eighths >> 1) >= (limit >> 1))
        return;
    const int32_t c = n.cur[j] >> 1;
    if (c < lo)
        dst[j] = uint16_t(2 * lo);
    else if (c > hi)
        dst[j] = uint16_t(2 * hi);
}

void VectorRule(const sNeighbours& n, int32_t begin, int32_t end, int32_t limit, uint16_t* dst)
{
    int32_t j = begin;
#if defined(__SSE2__)
    const __m128i halfLimit = _mm_set1_epi16(int16_t(limit >> 1));
    auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (; j + 8 <= end; j += 8) {
        const __m128i v[8] = {load(n.cur + j - 4), load(n.cur + j + 4), load(n.up + j - 4), load(n.up + j),
                              load(n.up + j + 4), load(n.down + j - 4), load(n.down + j), load(n.down + j + 4)};
        __m128i eighths = _mm_setzero_si128();
        __m128i lo = _mm_srli_epi16(v[0], 1);
        __m128i hi = lo;
        for (const __m128i& value : v) {
            eighths = _mm_add_epi16(eighths, _mm_srli_epi16(value, 3));  // at most 8 x 8191
            const __m128i half = _mm_srli_epi16(value, 1);
            lo = _mm_min_epi16(lo, half);
            hi = _mm_max_epi16(hi, half);
        }
        const __m128i eligible = _mm_cmplt_epi16(_mm_srli_epi16(eighths, 1), halfLimit);
        const __m128i full = load(n.cur + j);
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
        VectorRuleOne(n, j, limit, dst);
}

// The clamping pass over the packed buffer; 0 when done, 6 when the callback stopped it.
int32_t ClampPass(CMinMaxNr& nr)
{
    const int64_t rowValues = 4 * int64_t(nr.fHalfWidth);
    const int64_t lineValues = (rowValues + 7) / 8 * 8;  // 16-byte multiples
    nr.fLines.assign(size_t(3 * lineValues), 0);
    if (nr.fHalfHeight < 3) {
        nr.fLines.clear();
        return 0;
    }
    uint16_t* lines[3] = {nr.fLines.data(), nr.fLines.data() + lineValues, nr.fLines.data() + 2 * lineValues};
    auto cellRow = [&](int32_t i) { return nr.fBuffer + i * rowValues; };
    for (int32_t r = 0; r < 3; ++r)
        std::memcpy(lines[r], cellRow(r), size_t(rowValues) * 2);
    const int32_t limit = int32_t(nr.fThreshold + 0.5);
    const int32_t begin = 4;
    const int32_t end = 4 * (nr.fHalfWidth - 1);
    int32_t result = 0;
    for (int32_t i = 1; i <= nr.fHalfHeight - 2; ++i) {
        if (i > 1) {
            // The buffer that held row i - 2 takes row i + 1; the roles move down by one.
            uint16_t* oldest = lines[0];
            lines[0] = lines[1];
            lines[1] = lines[2];
            lines[2] = oldest;
            std::memcpy(lines[2], cellRow(i + 1), size_t(rowValues) * 2);
        }
        const sNeighbours n{lines[0], lines[1], lines[2]};
        if (begin < end) {
            if (nr.mEnableSIMD)
                VectorRule(n, begin, end, limit, cellRow(i));
            else
                nr.fCorrected += ScalarRule(n, begin, end, limit, cellRow(i));
        }
        if (i % 25 == 0 && nr.fProgress != nullptr &&
            nr.fProgress(i * 0.1 / nr.fHalfHeight, double(nr.fHalfHeight))) {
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
    Rearrange(nr, true);
    const int32_t result = ClampPass(nr);
    Rearrange(nr, false);
    if (result == 0 && log > 3)
        DebugTrace("MinMaxOnly Done!");
    nr.fQuadRow.clear();
    nr.fLines.clear();
    return result;
}
