#include "processing/demosaic_interp/GradientInterpolateOptimized.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/IIRFilter.h"
#include "core/image/RowFilters.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

/// A float plane, cleared or not.
CGradientInterpolateOptimized::FloatPlane NewFloatPlane(size_t n, bool cleared)
{
    return planeblocks::NewPlane<float>(n, cleared);
}

// While it lives (and on) is set, this thread's float results and inputs below the smallest
// normal float count as zero (the flush-to-zero and denormals-are-zero bits of MXCSR); the
// previous mode comes back after.
class CFlushTinyFloats {
public:
    explicit CFlushTinyFloats(bool on) : fSaved(_mm_getcsr())
    {
        if (on)
            _mm_setcsr(fSaved | kFlushToZero | kDenormalsAreZero);
    }
    ~CFlushTinyFloats() { _mm_setcsr(fSaved); }
    CFlushTinyFloats(const CFlushTinyFloats&) = delete;
    CFlushTinyFloats& operator=(const CFlushTinyFloats&) = delete;

private:
    static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    unsigned fSaved;
};

// Direction offsets in the order of the direction bits: N, E, S, W, NE, SE, SW, NW.
constexpr int kDx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
constexpr int kDy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};

}  // namespace

CGradientInterpolateOptimized::CGradientInterpolateOptimized(int32_t width, int32_t height, int32_t darkLevel,
                                                             double thresholdScale)
    : CGradientInterpolate(width, height, darkLevel, thresholdScale, sOutputPlanesOnly{})
{
    const size_t n = size_t(fWidth) * size_t(fHeight);
    // The float planes start with any contents (clearing them for each tile's new object
    // cost some 7% of the vector interpolation): each pass writes the rows and columns of its
    // planes that a later pass reads, wherever they reach the valid output; the others, near
    // the tile's edges, only ever reach the margin. The luminance and the two chroma planes
    // are read around the block the finishing rows write (the median and smoothing rows, the
    // refinement's last columns, the neighbourhood clamp, the output), and through the colour
    // filter's recursive smoothing a not-a-number there, or what an earlier tile left there,
    // reached the valid output; the gradient pass zero-fills everything of them outside that
    // block (ZeroOutsideFinishedBlock), which leaves the same contents as a cleared plane
    // wherever a pass reads. The test
    // GradientInterpolateOptimized.OutputsDoNotDependOnThePlanesStartingContents fills them
    // all with garbage and compares.
    for (FloatPlane* p : {&fMosaicF, &fRedF, &fGreenF, &fBlueF, &fLumF, &fLumFiltF, &fChromaRF, &fChromaBF,
                          &fChromaRFiltF, &fChromaBFiltF, &fRatioH, &fRatioV, &fRatioSite, &fEdgeWeightF,
                          &fSmoothLumF})
        *p = NewFloatPlane(n, false);
}

CGradientInterpolateOptimized::~CGradientInterpolateOptimized() = default;

bool CGradientInterpolateOptimized::IsValid()
{
    return CGradientInterpolate::IsValid() && fMosaicF && fRedF && fGreenF && fBlueF && fLumF && fLumFiltF &&
           fChromaRF && fChromaBF && fChromaRFiltF && fChromaBFiltF && fRatioH && fRatioV && fRatioSite &&
           fEdgeWeightF && fSmoothLumF;
}

float CGradientInterpolateOptimized::CountFactor(uint32_t n)
{
    static constexpr float kFactor[9] = {0.0f, 1.0f, 0.5f, 1.0f / 3, 0.25f, 0.2f, 1.0f / 6, 1.0f / 7, 0.125f};
    return n <= 8 ? kFactor[n] : 0.0f;
}

void CGradientInterpolateOptimized::StoreOutputRow(const float* lum, const float* cr, const float* cb,
                                                   uint16_t* outLum, int16_t* outCr, int16_t* outCb, int32_t w,
                                                   bool wide)
{
    // Each value is brought into range as a float before it is converted, so that large or
    // not-a-number values saturate (NaN to 0) instead of wrapping.
    auto difference = [](float v) {
        if (!(v == v))
            return int16_t(0);
        return int16_t(std::nearbyint(std::clamp(v, -32768.0f, 32767.0f)));
    };
    int32_t x = wide ? StoreOutputRowAvx2(lum, cr, cb, outLum, outCr, outCb, w) : 0;
    // Four at a time in SSE2 (rounding to nearest, ties to even, as nearbyint): max(v, low)
    // gives low for not-a-number, and the differences are masked to 0 there.
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f);
    const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    const __m128i even = _mm_set1_epi32(~1), bias = _mm_set1_epi32(32768);
    for (; x + 8 <= w; x += 8) {
        __m128i l[2], r[2], b[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 vl = _mm_loadu_ps(lum + x + 4 * h), vr = _mm_loadu_ps(cr + x + 4 * h);
            const __m128 vb = _mm_loadu_ps(cb + x + 4 * h);
            l[h] = _mm_sub_epi32(_mm_and_si128(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(vl, zero), top)), even), bias);
            r[h] = _mm_and_si128(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(vr, low), high)),
                                 _mm_castps_si128(_mm_cmpord_ps(vr, vr)));
            b[h] = _mm_and_si128(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(vb, low), high)),
                                 _mm_castps_si128(_mm_cmpord_ps(vb, vb)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outLum + x),
                         _mm_xor_si128(_mm_packs_epi32(l[0], l[1]), _mm_set1_epi16(int16_t(0x8000))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outCr + x), _mm_packs_epi32(r[0], r[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outCb + x), _mm_packs_epi32(b[0], b[1]));
    }
    for (; x < w; ++x) {
        const float l = lum[x] == lum[x] ? std::clamp(std::nearbyint(lum[x]), 0.0f, 65535.0f) : 0.0f;
        outLum[x] = uint16_t((int32_t(l) >> 1) << 1);
        outCr[x] = difference(cr[x]);
        outCb[x] = difference(cb[x]);
    }
}

size_t CGradientInterpolateOptimized::RowRatioScratch(int32_t w)
{
    return 4 * size_t(std::max(w / 2 + 8, 0));
}

void CGradientInterpolateOptimized::RowRatios(const uint16_t* red, const uint16_t* blue, int32_t w, float* rowR,
                                              float* rowB, float* scratch)
{
    // Column pair m is weighed about X = 2 min(max(m, 2), w / 2 - 3), samples X - 8 to X + 9
    // of each row (so from 4 before the row to 3 past w).
    const int32_t half = w / 2;
    if (half < 8) {
        for (int32_t m = 0; m < half; ++m) {
            const int32_t X = std::min(std::max(2 * m, 4), w - 6);
            int64_t gr = 0, r = 0, gb = 0, b = 0;
            for (int32_t t = -4; t <= 4; ++t) {
                const int64_t wt = 5 - std::abs(t);
                gr += wt * red[X + 1 + 2 * t];
                r += wt * red[X + 2 * t];
                gb += wt * blue[X + 2 * t];
                b += wt * blue[X + 1 + 2 * t];
            }
            rowR[m] = r == 0 ? 1.0f : float(gr) / float(r);
            rowB[m] = b == 0 ? 1.0f : float(gb) / float(b);
        }
        return;
    }
    // The samples split by column parity into floats, sample 2 p - 4 (or 2 p - 3) at p. Each
    // weighted sum is an integer below 25 x 65535 < 2^24, so every partial sum is exact in
    // float, in any order, and the quotients are those of the 64-bit sums.
    const int32_t n = half + 4;
    const size_t stride = size_t(half + 8);
    float* evenR = scratch;
    float* oddR = scratch + stride;
    float* evenB = scratch + 2 * stride;
    float* oddB = scratch + 3 * stride;
    for (int32_t p = 0; p < n; ++p) {
        evenR[p] = float(red[2 * p - 4]);
        oddR[p] = float(red[2 * p - 3]);
        evenB[p] = float(blue[2 * p - 4]);
        oddB[p] = float(blue[2 * p - 3]);
    }
    // Column pair j (2 <= j <= half - 3) is centred on p = j + 2.
    auto weighted = [](const float* a) {
        const __m128 one = _mm_add_ps(_mm_loadu_ps(a - 4), _mm_loadu_ps(a + 4));
        const __m128 two = _mm_add_ps(_mm_loadu_ps(a - 3), _mm_loadu_ps(a + 3));
        const __m128 three = _mm_add_ps(_mm_loadu_ps(a - 2), _mm_loadu_ps(a + 2));
        const __m128 four = _mm_add_ps(_mm_loadu_ps(a - 1), _mm_loadu_ps(a + 1));
        __m128 s = _mm_mul_ps(_mm_set1_ps(5.0f), _mm_loadu_ps(a));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(4.0f), four));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(3.0f), three));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(2.0f), two));
        return _mm_add_ps(s, one);
    };
    auto ratio = [](__m128 num, __m128 den) {
        const __m128 none = _mm_cmpeq_ps(den, _mm_setzero_ps());
        return _mm_or_ps(_mm_and_ps(none, _mm_set1_ps(1.0f)), _mm_andnot_ps(none, _mm_div_ps(num, den)));
    };
    const int32_t last = half - 3;
    int32_t j = 2;
    for (; j + 3 <= last; j += 4) {
        const int32_t p = j + 2;
        _mm_storeu_ps(rowR + j, ratio(weighted(oddR + p), weighted(evenR + p)));
        _mm_storeu_ps(rowB + j, ratio(weighted(evenB + p), weighted(oddB + p)));
    }
    for (; j <= last; ++j) {
        const int32_t p = j + 2;
        float gr = 0, r = 0, gb = 0, b = 0;
        for (int32_t t = -4; t <= 4; ++t) {
            const float wt = float(5 - std::abs(t));
            gr += wt * oddR[p + t];
            r += wt * evenR[p + t];
            gb += wt * evenB[p + t];
            b += wt * oddB[p + t];
        }
        rowR[j] = r == 0 ? 1.0f : gr / r;
        rowB[j] = b == 0 ? 1.0f : gb / b;
    }
    rowR[0] = rowR[1] = rowR[2];
    rowB[0] = rowB[1] = rowB[2];
    rowR[half - 2] = rowR[half - 1] = rowR[last];
    rowB[half - 2] = rowB[half - 1] = rowB[last];
}

void CGradientInterpolateOptimized::ZeroOutsideFinishedBlock(int32_t w, int32_t h)
{
    const int64_t W = fWidth, H = fHeight;
    // The finishing rows' block: rows and columns 8 to h - 9 and w - 9.
    const int64_t top = std::min<int64_t>(8, H), bottom = std::clamp<int64_t>(h - 8, top, H);
    const int64_t left = std::min<int64_t>(8, W), right = std::clamp<int64_t>(w - 8, left, W);
    for (float* p : {fLumF.get(), fChromaRF.get(), fChromaBF.get()}) {
        std::fill(p, p + top * W, 0.0f);
        for (int64_t y = top; y < bottom; ++y) {
            std::fill(p + y * W, p + y * W + left, 0.0f);
            std::fill(p + y * W + right, p + (y + 1) * W, 0.0f);
        }
        std::fill(p + bottom * W, p + H * W, 0.0f);
    }
}

void CGradientInterpolateOptimized::GradientPass(const uint16_t* mosaic, int32_t w, int32_t h)
{
    const int64_t W = fWidth;
    ZeroOutsideFinishedBlock(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            fMosaicF[size_t(y * W + x)] = float(mosaic[y * W + x]);
    // The prefilters: a rounded-average binomial, then its diagonal detail. The 16-bit planes
    // hold unsigned samples in fBayerFilt1 and signed ones in fBayerFilt2.
    auto* filt1 = reinterpret_cast<int16_t*>(fBayerFilt1.get());
    for (int32_t y = 1; y < h - 1; ++y)
        SmoothRow3x3SSE2(mosaic + y * W, filt1 + y * W, int32_t(W), w);
    for (int32_t y = 2; y < h - 2; ++y)
        DiagonalDetailRowSSE2(fBayerFilt1.get() + y * W, fBayerFilt2.get() + y * W, int32_t(W), w);

    // Row ratios: green over red of a red row and green over blue of a blue row, weighted
    // 1 2 3 4 5 4 3 2 1 over nine column pairs, the fallback of the green ratios.
    std::vector<float> rowRatios(size_t(std::max(w, 2)));
    float* rowR = rowRatios.data();
    float* rowB = rowR + w / 2;
    std::vector<float> scratch(RowRatioScratch(w));
    for (int32_t i = 2; i < h - 2; i += 2) {
        const int32_t d = std::min(std::max(i, 4), h - 4);
        RowRatios(mosaic + d * W, mosaic + (d + 1) * W, w, rowR, rowB, scratch.data());
        ComputeGreenRatios(i, w, rowR, rowB);
    }
    for (int32_t r = 3; r <= h - 5; r += 2) {
        BlueSiteRatios(r, w);
        RedSiteRatios(r + 1, w);
    }
    for (int32_t i = 4; i < h - 4; i += 2) {
        GreenRedRow(i, mosaic, w);
        GreenBlueRow(i + 1, mosaic, w);
    }
    for (int32_t i = 6; i < h - 6; i += 2) {
        BlueAtRedRow(i, w);
        RedAtBlueRow(i + 1, w);
    }
    for (int32_t i = 8; i < h - 8; i += 2) {
        FinishRedRow(i, w);
        FinishBlueRow(i + 1, w);
    }
    ClampToNeighbourhood(fLumF.get(), fRatioH.get(), 8, h - 8, w);
}

void CGradientInterpolateOptimized::ClampToNeighbourhood(float* plane, float* scratch, int32_t a, int32_t e,
                                                         int32_t width)
{
    if (!(a + 1 < e - 1) || width <= 0)
        return;
    const int64_t W = fWidth;
    auto maxRow = [&](int32_t r) { return scratch + ((r - a) & 3) * W; };
    auto minRow = [&](int32_t r) { return scratch + (4 + ((r - a) & 3)) * W; };
    // The clamped row goes through a row of its own, so that its left neighbours are read as
    // they were before the clamp, like every other neighbour.
    std::vector<float> clamped(static_cast<size_t>(width));
    const bool wide = WideKernels();
    auto* minMax = wide ? MinMaxRow3FloatAvx2 : MinMaxRow3FloatSSE2;
    auto* clamp = wide ? ClampRowToNeighboursAvx2 : ClampRowToNeighboursSSE2;
    minMax(plane + a * W, maxRow(a), minRow(a), width);
    minMax(plane + (a + 1) * W, maxRow(a + 1), minRow(a + 1), width);
    for (int32_t r = a + 1; r <= e - 2; ++r) {
        minMax(plane + (r + 1) * W, maxRow(r + 1), minRow(r + 1), width);
        clamp(plane + r * W, maxRow(r - 1), minRow(r - 1), maxRow(r + 1), minRow(r + 1), clamped.data(), width);
        std::memcpy(plane + r * W, clamped.data(), size_t(width) * sizeof(float));
    }
}

void CGradientInterpolateOptimized::RefinePass(int32_t w, int32_t h)
{
    const int64_t W = fWidth;
    int32_t c = 8;
    uint16_t* outLum = fPassLum.get();
    int16_t* outCr = fPassChromaR.get();
    int16_t* outCb = fPassChromaB.get();
    const bool wide = WideKernels();
    if (!fUnrefined) {
        outLum = fLuminance.get();
        outCr = fChromaR.get();
        outCb = fChromaB.get();
        auto* smooth = wide ? SmoothRow3x3FloatAvx2 : SmoothRow3x3FloatSSE2;
        auto* median = wide ? MedianRow3x3FloatAvx2 : MedianRow3x3FloatSSE2;
        if (w > 8)
            for (int32_t y = 9; y <= h - 10; ++y) {
                const int64_t at = y * W + 4;
                smooth(fLumF.get() + at, fLumFiltF.get() + at, int32_t(W), w - 8);
                median(fChromaRF.get() + at, fChromaRFiltF.get() + at, int32_t(W), w - 8);
                median(fChromaBF.get() + at, fChromaBFiltF.get() + at, int32_t(W), w - 8);
            }
        for (int32_t y = 10; y <= h - 11; ++y)
            RefineChroma(y, 8, w - 8);
        if (fColorFilter > 0) {
            AttenuateEdgeWeights(w, h);
            SmoothColorDifferences(w, h);
        }
        ClampToNeighbourhood(fChromaRF.get(), fRatioH.get(), 12, h - 12, w);
        ClampToNeighbourhood(fChromaBF.get(), fRatioH.get(), 12, h - 12, w);
        c = 12;
    }
    for (int32_t y = c; y <= h - c - 1; ++y) {
        const int64_t at = y * W;
        StoreOutputRow(fLumF.get() + at, fChromaRF.get() + at, fChromaBF.get() + at, outLum + at, outCr + at,
                       outCb + at, w, wide);
    }
}

void CGradientInterpolateOptimized::AttenuateEdgeWeights(int32_t w, int32_t h)
{
    if (w - 16 <= 0 || h - 24 <= 0)
        return;
    const int64_t W = fWidth;
    std::unique_ptr<C2DIIRFilter2Order_Float> filter;
    if (VectorCodeAllowed())
        filter = std::make_unique<C2DIIRFilter2Order_FloatSSE2>(fWidth, fHeight);
    else
        filter = std::make_unique<C2DIIRFilter2Order_Float>(fWidth, fHeight);
    const tIIR2Coefficients coefficients = GetIIRCoefficients(14);
    const int64_t window = 12 * W + 8;
    filter->Filter(fLumF.get() + window, fSmoothLumF.get() + window, w - 16, h - 24, coefficients.data(), 65535.0f,
                   0.0f);

    const float* planes[3] = {fLumF.get(), fChromaRF.get(), fChromaBF.get()};
    const bool wide = WideKernels();
    for (int32_t y = 24; y <= h - 25; ++y)
        for (int32_t x = wide ? AttenuateRowAvx2(y, w) : 16; x <= w - 17; ++x) {
            const int64_t i = y * W + x;
            const uint32_t word = fDirections[size_t(i)];
            float d[3] = {0, 0, 0};
            for (int k = 0; k < 8; ++k)
                if ((word & (1u << k)) != 0) {
                    const int64_t n = i + kDy[k] * W + kDx[k];
                    for (int p = 0; p < 3; ++p)
                        d[p] += planes[p][i] - planes[p][n];
                }
            // A diagonal pair alone (SE and NW, or NE and SW) also counts the colour change.
            const float u = (word == 672 || word == 592) ? std::fabs(d[2] + d[1]) : 0.0f;
            const uint32_t n = (word >> 8) & 0x0F;
            float v = n > 0 ? (std::fabs(d[0]) + u) / float(n) : u;
            v -= 0.05f * fSmoothLumF[size_t(i)];
            fEdgeWeightF[size_t(i)] *= std::clamp(v, 0.0f, 1.0f);
        }
}

void CGradientInterpolateOptimized::SmoothColorDifferences(int32_t w, int32_t h)
{
    if (w - 16 <= 0 || h - 24 <= 0)
        return;
    const int64_t W = fWidth;
    C2DIIRFilter2Order_FloatSSE2 second(fWidth, fHeight);
    C2DIIRFilter4Order_FloatSSE2 fourth(fWidth, fHeight);
    const int64_t window = 12 * W + 8;
    const int32_t ww = w - 16, wh = h - 24;
    float* edge = fEdgeWeightF.get();
    {
        // The edge weights are mostly zero, and the smoothing's tails into those stretches
        // decay through the subnormal floats, which cost a microcode assist an operation: with
        // them counted as zero this filter runs several times faster. A flushed term changes
        // a sum by less than the smallest normal float, which every value of 100 or more
        // absorbs (its unit in the last place is 2^-17 or more) unless the exact sum lies that
        // close to a rounding boundary; only the small values of the tails differ, and the
        // mapping below sends every value below 100 to 0, so the weights come out the same
        // (the test compares both ways on a field whose weights reach the subnormals).
        const CFlushTinyFloats flush(fFlushTinyEdgeWeights);
        second.Filter(edge + window, edge + window, ww, wh, GetIIRCoefficients(14).data(), 1000.0f, 0.0f);
    }
    const bool wide = WideKernels();
    for (int32_t y = 12; y <= h - 13; ++y)
        for (int32_t x = wide ? MapEdgeWeightsRowAvx2(y, w) : 8; x <= w - 9; ++x) {
            float& t = edge[y * W + x];
            t = std::clamp(t - 100.0f, 0.0f, 200.0f) * 0.005f;
        }
    const int32_t s = std::min(fColorFilter, 40);
    const tIIR4Coefficients set = CopyIIRCoefficientSet(s + 4);
    fourth.Filter(fChromaRF.get() + window, fChromaRFiltF.get() + window, ww, wh, set.data(), 65534.0f, -65534.0f);
    fourth.Filter(fChromaBF.get() + window, fChromaBFiltF.get() + window, ww, wh, set.data(), 65534.0f, -65534.0f);
    for (int32_t y = 12; y <= h - 13; ++y)
        for (int32_t x = wide ? BlendRowAvx2(y, w) : 12; x <= w - 13; ++x) {
            const size_t i = size_t(y * W + x);
            const float t = edge[i];
            if (!(t > 0))
                continue;
            const float cR = fChromaRF[i], cB = fChromaBF[i];
            const float sR = fChromaRFiltF[i], sB = fChromaBFiltF[i];
            // A difference well below its surroundings' is left; one at or above them takes
            // the edge-weighted mix in full.
            const float q =
                std::clamp((std::fabs(cR) + std::fabs(cB)) / (std::fabs(sR) + std::fabs(sB) + 1) - 0.5f, 0.0f, 0.5f) *
                2;
            fChromaRF[i] = q * (t * sR + (1 - t) * cR) + (1 - q) * cR;
            fChromaBF[i] = q * (t * sB + (1 - t) * cB) + (1 - q) * cB;
        }
    if (s >= 31) {
        const tIIR2Coefficients extra = GetIIRCoefficients(s - 26);
        second.Filter(fChromaRF.get() + window, fChromaRF.get() + window, ww, wh, extra.data(), 65534.0f, -65534.0f);
        second.Filter(fChromaBF.get() + window, fChromaBF.get() + window, ww, wh, extra.data(), 65534.0f, -65534.0f);
    }
}
