/*
 * Shrinks a Bayer mosaic to an RGB preview by averaging blocks of factor x factor samples per
 * colour, less black, as the lines stream in. Setup and Init fix the scale, layout and gains;
 * SetBlackOffsets and then SetGain may adjust them before AddLines. Block rows go through the
 * vector path or the scalar accumulators, and both end in Sample, which scales, and Put, which
 * rotates. ShiftPreviewBits folds back the bit layout of RemapSample, and ResampleRGBArea fills
 * the same output from an RGB image.
 */
#include "core/image/PreviewDecimator.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

#include <algorithm>
#include <climits>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Samples are kept with the top bit flipped in the vector layout: signed 16-bit compares
// then order them exactly as unsigned ones.
constexpr uint16_t kFlip = 0x8000;

int32_t ClampToInt(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= double(INT32_MAX))
        return INT32_MAX;
    if (v <= double(INT32_MIN))
        return INT32_MIN;
    return int32_t(v);
}

// Columns x0 .. x0 + f - 1 whose input position (x + origin) is even.
int64_t EvenCount(int64_t f, int64_t x0, int64_t origin)
{
    return f / 2 + ((f & 1) != 0 && ((x0 + origin) & 1) == 0 ? 1 : 0);
}

}  // namespace

CPreviewDecimator::CPreviewDecimator() = default;
CPreviewDecimator::~CPreviewDecimator() = default;

bool CPreviewDecimator::Setup(int32_t inWidth, int32_t inHeight, int32_t originX, int32_t originY,
                              int32_t outSize1, int32_t outSize2, int32_t factor, uint16_t* output, int32_t rotation,
                              int32_t black, bool remapOutput)
{
    fBlack = black;
    // Gains have 12 fraction bits: fScale is 1 << fShift, and the two must change together.
    // SetGain may lower both, so they are restored before Init computes the gains.
    fShift = 12;
    fOverflowMask = 0xF0000000;
    fScale = 4096;
    fRemapOutput = remapOutput;
    fOriginX = originX;
    fOriginY = originY;
    return Init(inWidth, inHeight, outSize1, outSize2, factor, output, rotation);
}

bool CPreviewDecimator::Setup(int32_t inWidth, int32_t inHeight, int32_t startInsideBorder, int32_t outSize1,
                              int32_t outSize2, int32_t factor, uint16_t* output, int32_t rotation, int32_t black,
                              bool remapOutput)
{
    const int32_t origin = startInsideBorder <= 1 ? 4 : 0;
    return Setup(inWidth, inHeight, origin, origin, outSize1, outSize2, factor, output, rotation, black, remapOutput);
}

bool CPreviewDecimator::Init(int32_t inWidth, int32_t inHeight, int32_t outSize1, int32_t outSize2, int32_t factor,
                             uint16_t* output, int32_t rotation)
{
    // Cleared first, so that after a failed Init AddLines and ResampleRGBArea return at once and
    // Put rejects every position.
    fOutput = fOutStart = nullptr;
    fOutColumns = fOutRows = fBlockColumns = 0;
    factor = std::max(factor, 2);
    if (output == nullptr || inWidth <= 0 || inHeight <= 0 || outSize1 < 0 || outSize2 < 0 || fOriginX < 0 ||
        fOriginY < 0 || factor > kMaxFactor) {
        DebugLog("Error! CPreviewDecimator::Init() input %d x %d origin %d %d output %d x %d factor %d", inWidth,
                 inHeight, fOriginX, fOriginY, outSize1, outSize2, factor);
        return false;
    }
    fInWidth = inWidth;
    fInHeight = inHeight;
    fFactor = factor;
    // Extremes are dropped only from factor 4 up: a 3 x 3 block can hold a single blue sample,
    // while a 4 x 4 block has 4 red, 8 green and 4 blue, of which both filters leave 2, 4 and 2.
    fMaxFilter = factor > 3 && !IsDebugKeySet("Nomaxpreviewfilter");
    fMinFilter = fMaxFilter && !IsDebugKeySet("NoMinPreviewFilter");
    fOutWidth = outSize1 > 0 ? outSize1 : inWidth / factor;
    fOutHeight = outSize2 > 0 ? outSize2 : inHeight / factor;
    const int64_t M = fOutWidth, N = fOutHeight;
    if (M <= 0 || N <= 0 || 3 * M > INT32_MAX || 3 * M * N > INT32_MAX) {
        DebugLog("Error! CPreviewDecimator::Init() output %d x %d", fOutWidth, fOutHeight);
        return false;
    }
    // fOutStart is where the unrotated top-left block lands; the steps move one block right and
    // one block down in the unrotated picture. For 90 the start is the top-right output pixel,
    // right becomes down and down becomes left. The output size is the rotated one, so 90 and 270
    // swap the column and row counts.
    switch (rotation) {
    case 0:
        fOutStart = output;
        fPixelStep = 3;
        fRowStep = int32_t(3 * M);
        fOutColumns = int32_t(M);
        fOutRows = int32_t(N);
        break;
    case 90:
        fOutStart = output + 3 * M - 3;
        fPixelStep = int32_t(3 * M);
        fRowStep = -3;
        fOutColumns = int32_t(N);
        fOutRows = int32_t(M);
        break;
    case 180:
        fOutStart = output + 3 * M * N - 3;
        fPixelStep = -3;
        fRowStep = int32_t(-3 * M);
        fOutColumns = int32_t(M);
        fOutRows = int32_t(N);
        break;
    case 270:
        fOutStart = output + 3 * M * (N - 1);
        fPixelStep = int32_t(-3 * M);
        fRowStep = 3;
        fOutColumns = int32_t(N);
        fOutRows = int32_t(M);
        break;
    default:
        DebugLog("Error! CPreviewDecimator::Init() rotation %d", rotation);
        fOutStart = nullptr;
        return false;
    }
    fOutput = output;
#if defined(__SSE2__)
    fVector = fMaxFilter && fMinFilter && factor >= 4 && VectorCodeAllowed();
#else
    fVector = false;
#endif
    fLinesDone = 0;
    fRowsDone = 0;
    fPowerOfTwo = 1;
    fRemapBits = 0;
    fRemapShift = 16;
    fRemapHighMask = 0;
    fRemapLowMask = 0;
    fRemapTop = 0xFFFF;
    // SetOrigin needs fOutput, fFactor, fOutColumns and fVector in place, and SetBlackOffsets
    // counts colours from the origin it stores.
    SetOrigin(fOriginX, fOriginY);
    SetBlackOffsets(1, 1, 1);
    return true;
}

// Restarts the accumulators but leaves fLinesDone and the gains alone. With an odd factor the
// colour counts depend on the origin's parity, so SetBlackOffsets must follow when that changes.
void CPreviewDecimator::SetOrigin(int32_t originX, int32_t originY)
{
    fOriginX = std::max(originX, 0);
    fOriginY = std::max(originY, 0);
    if (fOutput == nullptr)
        return;
    // Only decimated columns that lie whole inside the input lines are accumulated.
    const int64_t available = fInWidth > fOriginX ? (int64_t(fInWidth) - fOriginX) / fFactor : 0;
    // AddLines leaves output columns past this count untouched. Width 103, origin 4 and factor 4
    // give 99 / 4 = 24 columns, while the default output width is 103 / 4 = 25.
    fBlockColumns = int32_t(std::min<int64_t>(fOutColumns, available));
    fSums.assign(size_t(fBlockColumns) * 3, 0);
    fMax.assign(size_t(fBlockColumns) * 4, 0);
    fMin.assign(size_t(fBlockColumns) * 4, 0xFFFF);
    fVectorColumns = 0;
    fColumnSums.clear();
    fColumnMax.clear();
    fColumnMin.clear();
    if (fVector) {
        // Rounded up to a multiple of 8: 25 columns at factor 5 need 125 and get 128. Each array
        // holds two such rows, even input lines first, then odd ones.
        fVectorColumns = int32_t((int64_t(fBlockColumns) * fFactor + 7) & ~int64_t(7));
        fColumnSums.resize(size_t(fVectorColumns) * 2);
        fColumnMax.resize(size_t(fVectorColumns) * 2);
        fColumnMin.resize(size_t(fVectorColumns) * 2);
    }
}

// Finds, for each block phase, the offset and gain that turn a colour's sum into its mean less
// black. The phase is column parity plus twice row parity, since with an odd factor neighbouring
// blocks start on different colours. Factor 5, origin 0, both filters: phase 0 holds 9 red, 12
// green and 4 blue samples, n is 7, 8 and 2, and unit gains become 585, 512 and 2048. A power that
// SetGain multiplied into fGain is overwritten.
void CPreviewDecimator::SetBlackOffsets(double gainRed, double gainGreen, double gainBlue)
{
    const double gains[3] = {gainRed, gainGreen, gainBlue};
    int64_t dropped[3] = {0, 0, 0};
    // Must match what EmitScalarRow and AddBlockRowVector subtract: per filter one red, one blue
    // and two green samples, one from each green position.
    if (fMaxFilter && fMinFilter) {
        dropped[0] = 2, dropped[1] = 4, dropped[2] = 2;
    } else if (fMaxFilter) {
        dropped[0] = 1, dropped[1] = 2, dropped[2] = 1;
    }
    const bool roundCorrection = IsDebugKeySet("blkOfsRndCorr");
    const int64_t f = fFactor;
    for (int32_t i = 0; i < 4; ++i) {
        const int64_t evenX = EvenCount(f, f * (i & 1), fOriginX), oddX = f - evenX;
        const int64_t evenY = EvenCount(f, f * (i >> 1), fOriginY), oddY = f - evenY;
        const int64_t counts[3] = {evenX * evenY, oddX * evenY + evenX * oddY, oddX * oddY};
        for (int32_t c = 0; c < 3; ++c) {
            const int64_t n = counts[c] - dropped[c];
            // A zero gain makes Sample return 0 and avoids dividing by zero.
            if (n <= 0) {
                fGain[i][c] = 0;
                fOffset[i][c] = 0;
                continue;
            }
            const double h = fScale * gains[c];
            const double nd = double(n);
            fGain[i][c] = ClampToInt(std::floor(h / nd + 0.5));
            const double r = roundCorrection ? (h - nd * std::trunc(h / nd)) * 0.5 / nd : 0;
            fOffset[i][c] = ClampToInt(std::trunc(-double(fBlack) * (nd - r)));
        }
    }
}

// Applies the gain rounded down to a power of two from 1 to 128: 10 gives 8, NaN gives 1. Without
// remapping the power is multiplied into the current fGain, so repeated calls below 16 compound.
// With it, fGain is not multiplied and RemapSample shifts the finished samples.
void CPreviewDecimator::SetGain(double gain)
{
    int32_t p = 128;
    if (std::isnan(gain) || gain < 2)
        p = 1;
    else if (gain < 4)
        p = 2;
    else if (gain < 8)
        p = 4;
    else if (gain < 16)
        p = 8;
    else if (gain < 32)
        p = 16;
    else if (gain < 64)
        p = 32;
    else if (gain < 128)
        p = 64;
    fPowerOfTwo = p;
    // From 16 up the gains keep 10 fraction bits, so they are recomputed for the new scale, with
    // unit channel gains in place of earlier ones.
    if (p >= 16) {
        fShift = 10;
        fOverflowMask = 0xFC000000;
        fScale = 1024;
        SetBlackOffsets(1, 1, 1);
    }
    if (!fRemapOutput)
        for (auto& phase : fGain)
            for (int32_t& g : phase)
                g = ClampToInt(double(g) * p);
    int32_t b = 0;
    while ((1 << (b + 1)) <= p)
        ++b;
    fRemapBits = b;
    fRemapShift = 16 - b;
    fRemapLowMask = (1 << b) - 1;
    fRemapHighMask = (0xFFFF << (16 - b)) & 0xFFFF;
    fRemapTop = 0xFFFF >> b;
}

// Shifts s left by b bits and folds the overflow back into the word. If s << b fits, the low b
// bits are 0. Otherwise the top b bits are set, the low b bits hold the bits shifted out, which
// are then not all 0, and the middle bits stay as in s. With b = 3, 100 gives 800 and 0x2345 gives
// 0xE341.
uint16_t CPreviewDecimator::RemapSample(uint32_t s) const
{
    const int32_t b = fRemapBits;
    if (b == 0)
        return uint16_t(std::min<uint32_t>(s, 0xFFFF));
    const uint32_t shifted = s << b;
    if (shifted < 65536)
        return uint16_t(shifted);
    const uint32_t r = uint32_t(fRemapHighMask) | (s >> (16 - b)) | ((((shifted & 0xFFFF) >> b) >> b) << b);
    return uint16_t(std::min<uint32_t>(r, 0xFFFF));
}

uint16_t CPreviewDecimator::Sample(int64_t value, int32_t phase, int32_t channel) const
{
    // Factor 4, both filters, black 100 and two red samples of 600 left: t = 1200 - 200 = 1000,
    // times gain 2048, shifted by 12, is 500.
    const int64_t t = value + fOffset[phase][channel];
    const int64_t g = fGain[phase][channel];
    uint32_t s = 0;
    if (t > 0 && g > 0) {
        // Tested before multiplying, because signed overflow is undefined. Results above 65535
        // saturate and fractions are cut off.
        if (t > INT64_MAX / g) {
            s = 65535;
        } else {
            const uint64_t product = uint64_t(t * g);
            s = (product >> (16 + fShift)) != 0 ? 65535 : uint32_t(product >> fShift);
        }
    }
    return fRemapOutput ? RemapSample(s) : uint16_t(s);
}

void CPreviewDecimator::Put(int32_t column, int32_t row, const uint16_t rgb[3])
{
    if (column < 0 || column >= fOutColumns || row < 0 || row >= fOutRows)
        return;
    uint16_t* p = fOutStart + ptrdiff_t(column) * fPixelStep + ptrdiff_t(row) * fRowStep;
    p[0] = rgb[0];
    p[1] = rgb[1];
    p[2] = rgb[2];
}

void CPreviewDecimator::ClearAccumulators()
{
    std::fill(fSums.begin(), fSums.end(), 0);
    std::fill(fMax.begin(), fMax.end(), 0);
    std::fill(fMin.begin(), fMin.end(), 0xFFFF);
}

// Takes the next count lines of fInWidth packed samples, split into calls in any way; fLinesDone
// carries the position. A row is written when its last line arrives, so a block row cut short by
// the end of the input yields nothing.
void CPreviewDecimator::AddLines(const uint16_t* lines, int32_t count)
{
    if (fOutStart == nullptr || lines == nullptr || count <= 0)
        return;
    const int64_t f = fFactor;
    int64_t i = 0;
    while (i < count) {
        const int64_t y = fLinesDone;
        if (y < fOriginY) {
            const int64_t skip = std::min<int64_t>(count - i, fOriginY - y);
            i += skip;
            fLinesDone = int32_t(y + skip);
            continue;
        }
        const int64_t ry = y - fOriginY;
        const int64_t blockRow = ry / f;
        const int64_t inBlock = ry % f;
        if (blockRow >= fOutRows) {
            // The preview is complete; later lines change nothing.
            fLinesDone = int32_t(std::min<int64_t>(INT32_MAX, y + (count - i)));
            return;
        }
        const uint16_t* line = lines + size_t(i) * size_t(fInWidth);
        // The vector path keeps nothing between calls, so it needs all f lines of an unstarted
        // block at once. A block split between calls stays on the scalar path to its end.
        if (inBlock == 0 && fVector && count - i >= f) {
            AddBlockRowVector(line, y, int32_t(blockRow));
            i += f;
            fLinesDone = int32_t(y + f);
            continue;
        }
        AddLineScalar(line, y);
        ++i;
        fLinesDone = int32_t(y + 1);
        if (inBlock == f - 1)
            EmitScalarRow(int32_t(blockRow));
    }
}

void CPreviewDecimator::AddLineScalar(const uint16_t* line, int64_t y)
{
    const int32_t q = int32_t(y & 1);
    const int32_t f = fFactor;
    const uint16_t* s = line + fOriginX;
    for (int32_t c = 0; c < fBlockColumns; ++c) {
        int64_t* sum = &fSums[size_t(c) * 3];
        uint16_t* mx = &fMax[size_t(c) * 4];
        uint16_t* mn = &fMin[size_t(c) * 4];
        const uint16_t* block = s + size_t(c) * size_t(f);
        int32_t px = int32_t((int64_t(fOriginX) + int64_t(c) * f) & 1);
        for (int32_t k = 0; k < f; ++k, px ^= 1) {
            const uint16_t v = block[k];
            // px + q is 0 for red, 1 for both greens and 2 for blue, while pos keeps the greens
            // apart so that each has its own extremes.
            sum[px + q] += v;
            const int32_t pos = px | (q << 1);
            mx[pos] = std::max(mx[pos], v);
            mn[pos] = std::min(mn[pos], v);
        }
    }
}

void CPreviewDecimator::EmitScalarRow(int32_t blockRow)
{
    const int32_t rowPhase = (blockRow & 1) << 1;
    for (int32_t c = 0; c < fBlockColumns; ++c) {
        const int64_t* sum = &fSums[size_t(c) * 3];
        const uint16_t* mx = &fMax[size_t(c) * 4];
        const uint16_t* mn = &fMin[size_t(c) * 4];
        int64_t v[3] = {sum[0], sum[1], sum[2]};
        if (fMaxFilter) {
            v[0] -= mx[0];
            v[1] -= int64_t(mx[1]) + mx[2];
            v[2] -= mx[3];
        }
        if (fMinFilter) {
            v[0] -= mn[0];
            v[1] -= int64_t(mn[1]) + mn[2];
            v[2] -= mn[3];
        }
        const int32_t phase = (c & 1) | rowPhase;
        const uint16_t rgb[3] = {Sample(v[0], phase, 0), Sample(v[1], phase, 1), Sample(v[2], phase, 2)};
        Put(c, blockRow, rgb);
    }
    // AddLineScalar only adds, so the next block row must find neutral values.
    ClearAccumulators();
    ++fRowsDone;
}

// Reduces the f lines to sums and extremes per input column, apart for even and odd lines so that
// each entry has one colour, then combines f columns into each pixel. Both extremes are subtracted
// without a test, because Init sets fVector only with both filters on.
void CPreviewDecimator::AddBlockRowVector(const uint16_t* lines, int64_t firstLine, int32_t blockRow)
{
    const int32_t f = fFactor;
    const int32_t used = fBlockColumns * f;
    const size_t W = size_t(fVectorColumns);
    std::fill(fColumnSums.begin(), fColumnSums.end(), 0);
    // Flipped, 0 is the smallest signed value and 0xFFFF the largest, so both are neutral starts.
    std::fill(fColumnMax.begin(), fColumnMax.end(), uint16_t(0 ^ kFlip));
    std::fill(fColumnMin.begin(), fColumnMin.end(), uint16_t(0xFFFF ^ kFlip));
    for (int32_t l = 0; l < f; ++l) {
        const int32_t q = int32_t((firstLine + l) & 1);
        const uint16_t* s = lines + size_t(l) * size_t(fInWidth) + fOriginX;
        int32_t* sums = fColumnSums.data() + q * W;
        int16_t* mx = reinterpret_cast<int16_t*>(fColumnMax.data() + q * W);
        int16_t* mn = reinterpret_cast<int16_t*>(fColumnMin.data() + q * W);
        int32_t x = 0;
#if defined(__SSE2__)
        const __m128i flip = _mm_set1_epi16(int16_t(kFlip));
        const __m128i zero = _mm_setzero_si128();
        for (; x + 8 <= used; x += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            __m128i* sp = reinterpret_cast<__m128i*>(sums + x);
            _mm_storeu_si128(sp, _mm_add_epi32(_mm_loadu_si128(sp), _mm_unpacklo_epi16(v, zero)));
            _mm_storeu_si128(sp + 1, _mm_add_epi32(_mm_loadu_si128(sp + 1), _mm_unpackhi_epi16(v, zero)));
            const __m128i flipped = _mm_xor_si128(v, flip);
            __m128i* mxp = reinterpret_cast<__m128i*>(mx + x);
            __m128i* mnp = reinterpret_cast<__m128i*>(mn + x);
            _mm_storeu_si128(mxp, _mm_max_epi16(_mm_loadu_si128(mxp), flipped));
            _mm_storeu_si128(mnp, _mm_min_epi16(_mm_loadu_si128(mnp), flipped));
        }
#endif
        // Takes the columns left after the last group of 8.
        for (; x < used; ++x) {
            sums[x] += s[x];
            const int16_t flipped = int16_t(s[x] ^ kFlip);
            mx[x] = std::max(mx[x], flipped);
            mn[x] = std::min(mn[x], flipped);
        }
    }
    // Each decimated column combines its factor columns of both line parities.
    const int32_t* s0 = fColumnSums.data();
    const int32_t* s1 = s0 + W;
    const int16_t* mx0 = reinterpret_cast<const int16_t*>(fColumnMax.data());
    const int16_t* mx1 = mx0 + W;
    const int16_t* mn0 = reinterpret_cast<const int16_t*>(fColumnMin.data());
    const int16_t* mn1 = mn0 + W;
    const int32_t rowPhase = (blockRow & 1) << 1;
    for (int32_t c = 0; c < fBlockColumns; ++c) {
        int64_t red = 0, green = 0, blue = 0;
        int16_t hi[4] = {INT16_MIN, INT16_MIN, INT16_MIN, INT16_MIN};
        int16_t lo[4] = {INT16_MAX, INT16_MAX, INT16_MAX, INT16_MAX};
        const int32_t base = c * f;
        // Even input columns hold red and Green2, odd ones Green1 and blue.
        auto even = [&](int32_t j) {
            red += s0[j];
            green += s1[j];
            hi[0] = std::max(hi[0], mx0[j]);
            lo[0] = std::min(lo[0], mn0[j]);
            hi[2] = std::max(hi[2], mx1[j]);
            lo[2] = std::min(lo[2], mn1[j]);
        };
        auto odd = [&](int32_t j) {
            green += s0[j];
            blue += s1[j];
            hi[1] = std::max(hi[1], mx0[j]);
            lo[1] = std::min(lo[1], mn0[j]);
            hi[3] = std::max(hi[3], mx1[j]);
            lo[3] = std::min(lo[3], mn1[j]);
        };
        int32_t k = 0;
        // An odd start column goes alone so that the pairs begin on an even one. Factor 4 from an
        // odd position: odd, one pair, then a last even column.
        if (((int64_t(fOriginX) + base) & 1) != 0) {
            odd(base);
            k = 1;
        }
        for (; k + 1 < f; k += 2) {
            even(base + k);
            odd(base + k + 1);
        }
        if (k < f)
            even(base + k);
        auto value = [](int16_t flipped) { return int64_t(uint16_t(flipped) ^ kFlip); };
        red -= value(hi[0]) + value(lo[0]);
        green -= value(hi[1]) + value(lo[1]) + value(hi[2]) + value(lo[2]);
        blue -= value(hi[3]) + value(lo[3]);
        const int32_t phase = (c & 1) | rowPhase;
        const uint16_t rgb[3] = {Sample(red, phase, 0), Sample(green, phase, 1), Sample(blue, phase, 2)};
        Put(c, blockRow, rgb);
    }
    ++fRowsDone;
}

// Undoes RemapSample when levels is the power of two used there; 8 gives b = 3. Low b bits of 0
// mark a plain shift, so 800 returns to 100. Otherwise the low bits go back to the top: 0xE341
// gives 0x2341, whose lowest 3 bits are still the overflow, not those of the original 0x2345.
void ShiftPreviewBits(uint16_t* buffer, int32_t levels, uint64_t count)
{
    if (buffer == nullptr || levels < 2)
        return;
    int32_t k = 0;
    for (int64_t l = levels; l > 3; l >>= 1)
        ++k;
    const uint32_t b = uint32_t(std::min(k + 1, 16));
    const uint32_t a = (1u << b) - 1;
    const uint32_t c = 0xFFFFu >> b;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t d = buffer[i];
        if ((d & a) == 0)
            buffer[i] = uint16_t(d >> b);
        else
            buffer[i] = uint16_t((((d & 0x8000) == 0) ? d : (d & c)) | ((d & a) << (16 - b)));
    }
}

// Averages an RGB image into d's output, weighting source pixels by the area each cell covers.
// Black, gains and remapping are not applied, but Put still rotates. Does nothing unless Init
// succeeded and the image is at least as large as the unrotated output.
void ResampleRGBArea(CPreviewDecimator& d, const uint16_t* rgb, int32_t width, int32_t height)
{
    const int32_t cols = d.fOutColumns, rows = d.fOutRows;
    if (d.fOutStart == nullptr || rgb == nullptr || cols <= 0 || rows <= 0 || width < cols || height < rows)
        return;
    const double sx = double(width) / cols, sy = double(height) / rows;
    const double norm = 1.0 / (sx * sy);
    struct sSpan {
        int32_t first = 0;
        std::vector<double> weights;
    };
    auto spans = [](int32_t cells, double scale, int32_t limit) {
        std::vector<sSpan> out;
        out.resize(size_t(cells));
        for (int32_t i = 0; i < cells; ++i) {
            // Five pixels into two cells give scale 2.5: cell 0 takes pixels 0 to 2 with weights
            // 1, 1 and 0.5, and cell 1 starts at pixel 2 with 0.5, 1 and 1. The limits keep
            // rounding from reaching past the last pixel.
            const double a = i * scale, b = std::min((i + 1) * scale, double(limit));
            sSpan& s = out[size_t(i)];
            s.first = std::min(int32_t(std::floor(a)), limit - 1);
            for (int32_t p = s.first; p < limit && p < b; ++p)
                s.weights.push_back(std::min(double(p + 1), b) - std::max(double(p), a));
        }
        return out;
    };
    const std::vector<sSpan> xs = spans(cols, sx, width), ys = spans(rows, sy, height);
    for (int32_t r = 0; r < rows; ++r) {
        const sSpan& ySpan = ys[size_t(r)];
        for (int32_t c = 0; c < cols; ++c) {
            const sSpan& xSpan = xs[size_t(c)];
            double sum[3] = {0, 0, 0};
            for (size_t j = 0; j < ySpan.weights.size(); ++j) {
                const uint16_t* row = rgb + (size_t(ySpan.first) + j) * size_t(width) * 3;
                for (size_t i = 0; i < xSpan.weights.size(); ++i) {
                    const double w = ySpan.weights[j] * xSpan.weights[i];
                    const uint16_t* p = row + (size_t(xSpan.first) + i) * 3;
                    sum[0] += w * p[0];
                    sum[1] += w * p[1];
                    sum[2] += w * p[2];
                }
            }
            uint16_t out[3];
            for (int32_t k = 0; k < 3; ++k) {
                const double v = sum[k] * norm;
                out[k] = v < 0 ? 0 : v >= 65536 ? 65535 : uint16_t(v);
            }
            d.Put(c, r, out);
        }
    }
}
