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
    // The float planes but fLumF start with any contents (clearing them for each tile's new
    // object cost some 7% of the vector interpolation): each pass writes the rows and columns
    // of its planes that a later pass reads, wherever they reach the valid output; the others,
    // near the tile's edges, only ever reach the margin. fLumF is read a few columns past what
    // the finishing rows write (the refinement's last columns and the neighbourhood clamp),
    // and through the colour filter's recursive smoothing a not-a-number there reaches the
    // valid output, so it stays zero-filled. So do the two chroma planes: with the colour
    // filter on, what an earlier tile left in them reached the output of the next (a second
    // pass over the same image gave other values in a few thousand samples). The test
    // GradientInterpolateOptimized.OutputsDoNotDependOnThePlanesStartingContents fills the
    // others with garbage and compares.
    fLumF = NewFloatPlane(n, true);
    fChromaRF = NewFloatPlane(n, true);
    fChromaBF = NewFloatPlane(n, true);
    for (FloatPlane* p : {&fMosaicF, &fRedF, &fGreenF, &fBlueF, &fLumFiltF, &fChromaRFiltF, &fChromaBFiltF,
                          &fRatioH, &fRatioV, &fRatioSite, &fEdgeWeightF, &fSmoothLumF})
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
                                                   uint16_t* outLum, int16_t* outCr, int16_t* outCb, int32_t w)
{
    // Each value is brought into range as a float before it is converted, so that large or
    // not-a-number values saturate (NaN to 0) instead of wrapping.
    auto difference = [](float v) {
        if (!(v == v))
            return int16_t(0);
        return int16_t(std::nearbyint(std::clamp(v, -32768.0f, 32767.0f)));
    };
    int32_t x = 0;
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

void CGradientInterpolateOptimized::GradientPass(const uint16_t* mosaic, int32_t w, int32_t h)
{
    const int64_t W = fWidth;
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
    for (int32_t i = 2; i < h - 2; i += 2) {
        const int32_t d = std::min(std::max(i, 4), h - 4);
        const uint16_t* red = mosaic + d * W;
        const uint16_t* blue = mosaic + (d + 1) * W;
        for (int32_t m = 0; m < w / 2; ++m) {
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
    MinMaxRow3FloatSSE2(plane + a * W, maxRow(a), minRow(a), width);
    MinMaxRow3FloatSSE2(plane + (a + 1) * W, maxRow(a + 1), minRow(a + 1), width);
    for (int32_t r = a + 1; r <= e - 2; ++r) {
        MinMaxRow3FloatSSE2(plane + (r + 1) * W, maxRow(r + 1), minRow(r + 1), width);
        ClampRowToNeighboursSSE2(plane + r * W, maxRow(r - 1), minRow(r - 1), maxRow(r + 1), minRow(r + 1),
                                 clamped.data(), width);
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
    if (!fUnrefined) {
        outLum = fLuminance.get();
        outCr = fChromaR.get();
        outCb = fChromaB.get();
        if (w > 8)
            for (int32_t y = 9; y <= h - 10; ++y) {
                const int64_t at = y * W + 4;
                SmoothRow3x3FloatSSE2(fLumF.get() + at, fLumFiltF.get() + at, int32_t(W), w - 8);
                MedianRow3x3FloatSSE2(fChromaRF.get() + at, fChromaRFiltF.get() + at, int32_t(W), w - 8);
                MedianRow3x3FloatSSE2(fChromaBF.get() + at, fChromaBFiltF.get() + at, int32_t(W), w - 8);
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
                       outCb + at, w);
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
    for (int32_t y = 12; y <= h - 13; ++y)
        for (int32_t x = 8; x <= w - 9; ++x) {
            float& t = edge[y * W + x];
            t = std::clamp(t - 100.0f, 0.0f, 200.0f) * 0.005f;
        }
    const int32_t s = std::min(fColorFilter, 40);
    const tIIR4Coefficients set = CopyIIRCoefficientSet(s + 4);
    fourth.Filter(fChromaRF.get() + window, fChromaRFiltF.get() + window, ww, wh, set.data(), 65534.0f, -65534.0f);
    fourth.Filter(fChromaBF.get() + window, fChromaBFiltF.get() + window, ww, wh, set.data(), 65534.0f, -65534.0f);
    const bool wide = WideKernels();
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
