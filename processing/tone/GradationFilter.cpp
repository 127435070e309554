#include "processing/tone/GradationFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/ServiceSlot.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/Neutralization.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace {

constexpr int32_t kTemperatureParameter = 5;
constexpr int32_t kTintParameter = 6;
constexpr float kTop = 16383.0f;
// The rows of one band of the local white balance's masks: few enough that a wide image's
// band of masks stays in the processor's second-level cache from the pass that makes it to
// the pass that reads it; where a painted mask is read reduced, a band of its tile rows (its
// tiles then span at most 128 image rows), so each reduced tile is made about once.
constexpr uint32_t kMaskBandRows = 32;
constexpr uint32_t kReducedMaskBandRows = 128;

CServiceSlot<tColorTempConversionMaker>& ConversionSlot()
{
    static CServiceSlot<tColorTempConversionMaker> slot;
    return slot;
}

uint16_t Limit65535(double v)
{
    if (!(v > 0.0))
        return 0;
    return v >= 65535.0 ? uint16_t(65535) : uint16_t(v);
}

// The default truncation gain, or "locWbTruncGain"; a value that is no usable divisor keeps 4.
double DefaultTruncGain()
{
    if (!IsDebugKeySet("locWbTruncGain"))
        return 4.0;
    const double v = GetDebugValue("locWbTruncGain");
    if (!std::isfinite(v) || v <= 0.0) {
        DebugLog("CWhiteBalanceFilter: locWbTruncGain %g is no gain; 4 is taken", v);
        return 4.0;
    }
    return v;
}

// A graded sample: truncated, limited to 14 bits.
uint16_t Output(float v)
{
    return v >= kTop ? uint16_t(16383) : v > 0.0f ? uint16_t(v) : uint16_t(0);
}

// A mask value as a number: the layers' masks are floats that bad settings may make NaN; a
// mask of the wrong size (null) counts as 0.
double Offset(const float* values, size_t i)
{
    if (values == nullptr || !std::isfinite(values[i]))
        return 0.0;
    return values[i];
}

// trunc(sample x gain) within 0..65535 (a gain that is no number gives 0). Limited by
// minimum and maximum, not by branches: whether a product passes 65535 follows the image,
// and guessing it wrong cost more than the product.
uint16_t Scaled(uint16_t sample, double gain)
{
    return uint16_t(std::min(65535.0, std::max(0.0, sample * gain)));
}

bool HasAvx512()
{
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

// Scaled over eight samples a vector: the same product, the same limits (max with 0 takes 0
// for a product that is no number, as std::max does) and the same truncation.
__attribute__((target("avx512f"))) size_t ScaleSamplesAvx512(uint16_t* samples, const double* gains, size_t count)
{
    const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(65535.0);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m512d v = _mm512_cvtepi32_pd(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i))));
        const __m512d scaled = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(v, _mm512_loadu_pd(gains + i)), zero), top);
        const __m256i whole = _mm512_cvttpd_epi32(scaled);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i),
                         _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1)));
    }
    return i;
}

// The table entries of two pixels' temperatures, four doubles from each.
__attribute__((target("avx512f"))) inline __m512d EntryPair(const double* table, const int32_t* kelvins)
{
    const double* a = table + 3 * size_t(kelvins[0] - 2000);
    const double* b = table + 3 * size_t(kelvins[1] - 2000);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(a)), _mm256_loadu_pd(b), 1);
}

// An RGB row's samples scaled by the gains of their pixels' (T, tint) pairs, eight pixels (24
// samples) a step from pixel x on, where the eight share the tint whose table of gains by
// temperature is given (entry T - 2000, three doubles, and one entry more at the end, so that
// four doubles may be read from the last): each pixel's entry is read whole, the eight are put
// in the samples' order, and the samples are scaled as Scaled scales them. tints null means
// every pixel has the tint. Returns the pixel where it stopped: the row's last pixels that
// make no step, or a step with another tint, with a temperature not converted yet (its entry
// is no number) or with gains that are no number, which the caller takes on plain code.
__attribute__((target("avx512f"))) size_t ScaleRgbStepsAvx512(uint16_t* samples, const int32_t* kelvins,
                                                              const int32_t* tints, int32_t tint, size_t x,
                                                              size_t width, const double* table)
{
    static_assert(sizeof(CVector3) == 3 * sizeof(double), "the steps read a table of gains as doubles");
    // Two pixels' entries a vector, (x, y, z, next) each: the samples' gains are the entries'
    // first three values in turn.
    const __m512i order0 = _mm512_setr_epi64(0, 1, 2, 4, 5, 6, 8, 9);
    const __m512i order1 = _mm512_setr_epi64(2, 4, 5, 6, 8, 9, 10, 12);
    const __m512i order2 = _mm512_setr_epi64(5, 6, 8, 9, 10, 12, 13, 14);
    const __m256i stepTint = _mm256_set1_epi32(tint);
    const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(65535.0);
    for (; x + 8 <= width; x += 8) {
        if (tints != nullptr) {
            const __m256i same =
                _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tints + x)), stepTint);
            if (_mm256_movemask_epi8(same) != -1)
                break;
        }
        const __m512d p01 = EntryPair(table, kelvins + x), p23 = EntryPair(table, kelvins + x + 2),
                      p45 = EntryPair(table, kelvins + x + 4), p67 = EntryPair(table, kelvins + x + 6);
        const __m512d g0 = _mm512_permutex2var_pd(p01, order0, p23);
        const __m512d g1 = _mm512_permutex2var_pd(p23, order1, p45);
        const __m512d g2 = _mm512_permutex2var_pd(p45, order2, p67);
        if ((_mm512_cmp_pd_mask(g0, g0, _CMP_UNORD_Q) | _mm512_cmp_pd_mask(g1, g1, _CMP_UNORD_Q) |
             _mm512_cmp_pd_mask(g2, g2, _CMP_UNORD_Q)) != 0)
            break;
        uint16_t* p = samples + 3 * x;
        const __m512d gains[3] = {g0, g1, g2};
        for (int j = 0; j < 3; ++j) {
            const __m512d v = _mm512_cvtepi32_pd(
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j))));
            const __m512d scaled = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(v, gains[j]), zero), top);
            const __m256i whole = _mm512_cvttpd_epi32(scaled);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8 * j),
                             _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1)));
        }
    }
    return x;
}

// out[i] = trunc(base + scale x Offset(values, i)) limited to lo .. hi, eight values a vector:
// an offset that is no finite number counts as 0; the bounds are whole numbers, so limiting
// before the truncation gives the truncation limited, and std::clamp's order of tests gives
// what the maximum with lo, then the minimum with hi give (the file is built without fused
// multiply-adds, so the product rounds as in the plain row).
__attribute__((target("avx512f"))) size_t LimitedRowAvx512(const float* values, size_t count, double base,
                                                           double scale, double lo, double hi, int32_t* out)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m512d b = _mm512_set1_pd(base), k = _mm512_set1_pd(scale), low = _mm512_set1_pd(lo),
                  high = _mm512_set1_pd(hi);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), infinity, _CMP_LT_OQ);
        const __m512d offset = _mm512_cvtps_pd(_mm256_and_ps(v, finite));
        const __m512d limited = _mm512_min_pd(_mm512_max_pd(_mm512_add_pd(b, _mm512_mul_pd(k, offset)), low), high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvttpd_epi32(limited));
    }
    return i;
}

void LimitedRow(const float* values, size_t count, double base, double scale, double lo, double hi, int32_t* out,
                bool vector)
{
    if (values == nullptr) {
        std::fill_n(out, count, int32_t(std::clamp(base + scale * 0.0, lo, hi)));
        return;
    }
    const size_t done = vector ? LimitedRowAvx512(values, count, base, scale, lo, hi, out) : 0;
    for (size_t i = done; i < count; ++i)
        out[i] = int32_t(std::clamp(base + scale * Offset(values, i), lo, hi));
}

// samples[i] = Scaled(samples[i], gains[i]) for the count samples.
void ScaleSamples(uint16_t* samples, const double* gains, size_t count, bool vector)
{
    const size_t done = vector ? ScaleSamplesAvx512(samples, gains, count) : 0;
    for (size_t i = done; i < count; ++i)
        samples[i] = Scaled(samples[i], gains[i]);
}

}  // namespace

void SetColorTempConversionMaker(tColorTempConversionMaker maker)
{
    ConversionSlot().Set(std::move(maker));
}

std::unique_ptr<CColorTempConversionBase> MakeColorTempConversion(int32_t sensorType, int32_t colorVariant)
{
    tColorTempConversionMaker maker = ConversionSlot().Get();
    return maker ? maker(sensorType, colorVariant) : nullptr;
}

// ---- CGradationFilter -----------------------------------------------------------------------

CGradationFilter::CGradationFilter(const uint16_t* const gradation[3], const uint16_t* const contrast[3],
                                   const uint16_t* const user[3], int16_t userCurvePoints, bool preserveHue,
                                   CTaskQueues* progress)
    : CImageFilter("gradation", 0.15, progress), userCurvePoints_(userCurvePoints), preserveHue_(preserveHue)
{
    for (int i = 0; i < 3; ++i) {
        gradation_[i] = gradation != nullptr ? gradation[i] : nullptr;
        contrast_[i] = contrast != nullptr ? contrast[i] : nullptr;
        user_[i] = user != nullptr ? user[i] : nullptr;
    }
}

CGradationFilter::~CGradationFilter() = default;

void CGradationFilter::KeepHue(const float target[3], const float reference[3], float out[3])
{
    const float r = reference[0] / kTop, g = reference[1] / kTop, b = reference[2] / kTop;
    const float rmax = std::max({r, g, b}), rmin = std::min({r, g, b});
    const float d = rmax - rmin;
    float hue = 0.0f;
    if (d > 0.0f) {
        if (rmax == r)
            hue = (g - b) * 60.0f / d + (b > g ? 360.0f : 0.0f);
        else if (rmax == g)
            hue = (b - r) * 60.0f / d + 120.0f;
        else
            hue = (r - g) * 60.0f / d + 240.0f;
    }
    const float t0 = target[0] / kTop, t1 = target[1] / kTop, t2 = target[2] / kTop;
    const float tmax = std::max({t0, t1, t2}), tmin = std::min({t0, t1, t2});
    const float L = (tmax + tmin) / 2.0f;
    float q;
    if (L <= 1.0f / kTop) {
        q = L;
    } else if (L < 0.5f) {
        q = tmax;
    } else {
        const float S = L >= (kTop - 1.0f) / kTop ? 0.0f : (tmax - tmin) / (2.0f - 2.0f * L);
        q = L + S - L * S;
    }
    const float p = 2.0f * L - q;
    const float H = hue / 360.0f;
    const float third = 1.0f / 3.0f, sixth = 1.0f / 6.0f, twoThirds = 2.0f / 3.0f;
    const float components[3] = {H + third, H, H - third};
    for (int i = 0; i < 3; ++i) {
        float x = components[i];
        if (x < 0.0f)
            x += 1.0f;
        if (x > 1.0f)
            x -= 1.0f;
        float v;
        if (x < sixth)
            v = p + (q - p) * 6.0f * x;
        else if (x < 0.5f)
            v = q;
        else if (x < twoThirds)
            v = p + (q - p) * (twoThirds - x) * 6.0f;
        else
            v = p;
        out[i] = v * kTop;
    }
}

bool CGradationFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context)
{
    (void)rect;
    (void)context;
    if (gradation_[0] == nullptr || gradation_[1] == nullptr || gradation_[2] == nullptr)
        return true;
    if (image.fData == nullptr || image.fSamplesPerPixel < 3) {
        DebugLog("CGradationFilter::FilterResult() %u samples per pixel; RGB needed", image.fSamplesPerPixel);
        return image.fData != nullptr;
    }
    const bool contrast = contrast_[0] != nullptr && contrast_[1] != nullptr && contrast_[2] != nullptr;
    const bool user = userCurvePoints_ > 2 && user_[0] != nullptr && user_[1] != nullptr && user_[2] != nullptr;
    const uint32_t spp = image.fSamplesPerPixel;
    if (!user && !(contrast && preserveHue_)) {
        // Without hue keeping each channel depends on itself alone: the whole sample path,
        // the same float steps as below, becomes one table per channel.
        std::vector<uint16_t> tables(3 * 16384);
        for (int i = 0; i < 3; ++i)
            for (int32_t v = 0; v < 16384; ++v) {
                const float g = gradation_[i][v];
                const float c = contrast ? Ratio(contrast_[i][std::min(int32_t(g), 16383)], g) : 1.0f;
                tables[size_t(i) * 16384 + size_t(v)] = Output(g * c);
            }
        const uint16_t* t0 = tables.data();
        const uint16_t* t1 = t0 + 16384;
        const uint16_t* t2 = t1 + 16384;
        for (uint32_t y = 0; y < image.fHeight; ++y) {
            uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
            for (uint32_t x = 0; x < image.fWidth; ++x, p += spp) {
                p[0] = t0[p[0] >> 2];
                p[1] = t1[p[1] >> 2];
                p[2] = t2[p[2] >> 2];
            }
        }
        return true;
    }
    for (uint32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
        for (uint32_t x = 0; x < image.fWidth; ++x, p += spp) {
            float g[3];
            for (int i = 0; i < 3; ++i)
                g[i] = gradation_[i][std::min(p[i] / 4, 16383)];
            float c[3] = {1.0f, 1.0f, 1.0f};
            float u[3] = {1.0f, 1.0f, 1.0f};
            if (contrast) {
                float k[3];
                for (int i = 0; i < 3; ++i)
                    k[i] = contrast_[i][std::min(int32_t(g[i]), 16383)];
                if (preserveHue_) {
                    float kept[3];
                    KeepHue(k, g, kept);
                    std::copy(kept, kept + 3, k);
                }
                for (int i = 0; i < 3; ++i)
                    c[i] = Ratio(k[i], g[i]);
            }
            if (user) {
                float m[3], kept[3];
                for (int i = 0; i < 3; ++i)
                    m[i] = user_[i][std::min(int32_t(g[i]), 16383)];
                KeepHue(m, g, kept);
                for (int i = 0; i < 3; ++i)
                    u[i] = Ratio(kept[i], g[i]);
            }
            for (int i = 0; i < 3; ++i)
                p[i] = Output(g[i] * c[i] * u[i]);
        }
    }
    return true;
}

// ---- CWhiteBalanceFilter --------------------------------------------------------------------

CWhiteBalanceFilter::CWhiteBalanceFilter(int32_t sensorType, int32_t colorVariant, int32_t temperature,
                                         int32_t tint, int32_t normalize, double accumulatedGain, bool relative,
                                         const CVector3& baseGains, CTaskQueues* progress)
    : CImageFilter("whitebalance", 1, progress),
      sensorType_(sensorType),
      colorVariant_(colorVariant),
      temperature_(temperature),
      tint_(tint),
      normalize_(normalize),
      baseGains_(baseGains),
      relative_(relative),
      truncGain_(accumulatedGain >= 4.0 && !IsDebugKeySet("NoTruncGainFix") ? 1.0 : DefaultTruncGain())
{
}

CWhiteBalanceFilter::~CWhiteBalanceFilter() = default;

bool CWhiteBalanceFilter::ApplyBase(CBufferedImage& image) const
{
    if (relative_)
        return true;
    if (image.fSamplesPerPixel != 3) {
        DebugLog("CWhiteBalanceFilter::FilterResult() %u samples per pixel; base gains need RGB, passed through",
                 image.fSamplesPerPixel);
        return true;
    }
    // One table per channel: a multiply per sample becomes a lookup, and the result is the
    // same trunc(in x gain / TruncGain) for every 16-bit input.
    std::vector<uint16_t> tables(3 * 65536);
    for (int c = 0; c < 3; ++c) {
        const double gain = baseGains_[c] * (1.0 / truncGain_);
        uint16_t* table = tables.data() + size_t(c) * 65536;
        for (int32_t v = 0; v < 65536; ++v)
            table[v] = Limit65535(std::trunc(v * gain));
    }
    const uint16_t* t0 = tables.data();
    const uint16_t* t1 = t0 + 65536;
    const uint16_t* t2 = t1 + 65536;
    for (uint32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* p = image.fData + size_t(y) * image.fSamplesPerRow;
        for (uint32_t x = 0; x < image.fWidth; ++x, p += 3) {
            p[0] = t0[p[0]];
            p[1] = t1[p[1]];
            p[2] = t2[p[2]];
        }
    }
    return true;
}

CVector3 CWhiteBalanceFilter::Gains(const CColorTempConversionBase& conversion, int32_t kelvin, int32_t tint,
                                    double ref, bool noLumFactor) const
{
    CVector3 gains = conversion.CalculateGains(kelvin, TintToUvOffset(tint));
    const double m = gains.Max();
    if (normalize_ > 0 && m > 0)
        gains *= 1.0 / m;
    if (relative_)
        gains = gains / baseGains_;
    if (!noLumFactor && normalize_ > 0)
        gains *= m / ref;
    gains *= 1.0 / truncGain_;
    return gains;
}

bool CWhiteBalanceFilter::ApplyLocal(CBufferedImage& image, const CXRect& rect, CFilterContext& context,
                                     const CColorTempConversionBase& conversion) const
{
    // Only a parameter that a layer uses over the rectangle has offsets to fetch.
    const bool useTemperature = IsLocalAdjustmentUsed(&context, kTemperatureParameter, rect);
    const bool useTint = IsLocalAdjustmentUsed(&context, kTintParameter, rect);
    // Where no later stage maps the masks and the rectangle has the image's size, each mask
    // value depends on its own pixel alone, so the masks are made for a band of rows at a
    // time: memory of the band's size is used again from band to band, where a whole mask
    // is as large again as the image and costs more in fresh pages than the pass itself.
    // Otherwise both masks are made whole, as a transform may read across the rectangle.
    const bool banded = context.fPointTransforms.empty() && context.fRectTransforms.empty() &&
                        int64_t(rect.right) - rect.left == int64_t(image.fWidth) &&
                        int64_t(rect.bottom) - rect.top == int64_t(image.fHeight);
    const bool reduced =
        context.fLayers != nullptr && context.fLayers->ReducesPaintedTiles(context.fWidth, context.fHeight);
    const uint32_t bandRows = !banded  ? std::max<uint32_t>(image.fHeight, 1)
                              : reduced ? kReducedMaskBandRows
                                        : kMaskBandRows;
    const bool noLumFactor = IsDebugKeySet("nouselocWbLumFactor");
    const double ref = normalize_ < 1 || !(baseGains_.Min() > 0) ? 1.0 : baseGains_.Max() / baseGains_.Min();
    const uint32_t spp = image.fSamplesPerPixel;
    // The gains change only with the integer (T, tint) pair: each pair is converted once a
    // run, into a table per tint over all temperatures (made when the tint first appears,
    // with one entry more at the end that the vector steps read past the last temperature's),
    // and a pixel with the pair of the pixel before keeps its gains. The bounds are whole
    // numbers, so limiting before the truncation gives trunc(value) limited, and no value
    // reaches an integer conversion unlimited.
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<CVector3>> known(201);
    int32_t lastT = -1, lastN = 0;
    CVector3 gains(1, 1, 1);
    // The gains of a pair, converted when the pair is first asked for. The table of the
    // last tint asked for is kept at hand: a row's pairs seldom change their tint.
    int32_t tableN = std::numeric_limits<int32_t>::min();
    CVector3* table = nullptr;
    const auto tableOf = [&](int32_t n) {
        if (n != tableN) {
            std::vector<CVector3>& byKelvin = known[size_t(n + 100)];
            if (byKelvin.empty())
                byKelvin.assign(50000 - 2000 + 2, CVector3(unknown, unknown, unknown));
            tableN = n;
            table = byKelvin.data();
        }
        return table;
    };
    const auto lookUp = [&](int32_t T, int32_t n) {
        CVector3& cached = tableOf(n)[T - 2000];
        if (std::isnan(cached.x))
            cached = Gains(conversion, T, n, ref, noLumFactor);
        return cached;
    };
    const double baseKelvin = temperature_, baseTint = tint_;
    const uint32_t width = image.fWidth;
    std::vector<int32_t> kelvins(width), tintSteps(width);
    const bool vector = HasAvx512() && VectorCodeAllowed();
    // RGB on vector code scales the samples by the tables' gains directly.
    const bool rgbSteps = spp == 3 && vector;
    std::vector<double> rowGains(rgbSteps ? 0 : size_t(width) * spp);
    // Whether the row of pairs holds the base value of a parameter without a mask, which
    // rows after without one keep.
    bool baseKelvins = false, baseTints = false;
    for (uint32_t y0 = 0; y0 < image.fHeight; y0 += bandRows) {
        const uint32_t y1 = std::min(image.fHeight, y0 + bandRows);
        const CXRect band =
            banded ? CXRect(rect.left, rect.top + int32_t(y0), rect.right, rect.top + int32_t(y1)) : rect;
        const size_t pixels = size_t(width) * (y1 - y0);
        std::vector<float> temperature, tint;
        if (useTemperature)
            temperature = ApplyReverseTransforms(&context, kTemperatureParameter, 1, band);
        if (useTint)
            tint = ApplyReverseTransforms(&context, kTintParameter, 1, band);
        if ((!temperature.empty() && temperature.size() != pixels) || (!tint.empty() && tint.size() != pixels))
            DebugLog("CWhiteBalanceFilter::FilterResult() masks of %zu and %zu values for %zu pixels; taken as 0",
                     temperature.size(), tint.size(), pixels);
        const float* temperatures = temperature.size() == pixels ? temperature.data() : nullptr;
        const float* tints = tint.size() == pixels ? tint.data() : nullptr;
        for (uint32_t y = y0; y < y1; ++y) {
            const int64_t row = int64_t(rect.top) + y + context.fOrientationOffset.y;
            const size_t start = size_t(y - y0) * width;
            // The row's (T, tint) pairs, then the samples scaled by their gains: on vector
            // code RGB takes them from the tables; otherwise the gain of every sample is
            // written first, then the samples are scaled in one pass that takes no branch per
            // sample.
            if (temperatures != nullptr || !baseKelvins)
                LimitedRow(temperatures != nullptr ? temperatures + start : nullptr, width, baseKelvin, 20.0, 2000.0,
                           50000.0, kelvins.data(), vector);
            if (tints != nullptr || !baseTints)
                LimitedRow(tints != nullptr ? tints + start : nullptr, width, baseTint, 1.0, -100.0, 100.0,
                           tintSteps.data(), vector);
            baseKelvins = temperatures == nullptr;
            baseTints = tints == nullptr;
            double* g = rowGains.data();
            if (rgbSteps) {
                // The samples take the gains read from the tables, eight pixels a step; eight
                // pixels that the steps leave (another tint among them, a pair not converted
                // yet, or the row's last pixels) take theirs on plain code, which converts
                // the pairs for the steps after.
                uint16_t* samples = image.fData + size_t(y) * image.fSamplesPerRow;
                for (size_t x = 0; x < width;) {
                    const int32_t n = tintSteps[x];
                    x = ScaleRgbStepsAvx512(samples, kelvins.data(), tints != nullptr ? tintSteps.data() : nullptr, n,
                                            x, width, &tableOf(n)->x);
                    for (const size_t end = std::min<size_t>(width, x + 8); x < end; ++x) {
                        const int32_t T = kelvins[x], pn = tintSteps[x];
                        if (T != lastT || pn != lastN) {
                            lastT = T;
                            lastN = pn;
                            gains = lookUp(T, pn);
                        }
                        uint16_t* p = samples + 3 * x;
                        p[0] = Scaled(p[0], gains.x);
                        p[1] = Scaled(p[1], gains.y);
                        p[2] = Scaled(p[2], gains.z);
                    }
                }
                continue;
            }
            if (spp == 3) {
                // RGB: a run of pixels with one (T, tint) pair looks its gains up once and
                // writes them along the run, so the pixels of a run take no lookup and no
                // branch on the sample layout.
                for (uint32_t x = 0; x < width;) {
                    const int32_t T = kelvins[x], n = tintSteps[x];
                    uint32_t end = x + 1;
                    while (end < width && kelvins[end] == T && tintSteps[end] == n)
                        ++end;
                    if (T != lastT || n != lastN) {
                        lastT = T;
                        lastN = n;
                        gains = lookUp(T, n);
                    }
                    const double gx = gains.x, gy = gains.y, gz = gains.z;
                    for (; x < end; ++x, g += 3) {
                        g[0] = gx;
                        g[1] = gy;
                        g[2] = gz;
                    }
                }
            } else {
                for (uint32_t x = 0; x < width; ++x, g += spp) {
                    const int32_t T = kelvins[x], n = tintSteps[x];
                    if (T != lastT || n != lastN) {
                        lastT = T;
                        lastN = n;
                        gains = lookUp(T, n);
                    }
                    if (spp == 1) {
                        const int64_t column = int64_t(rect.left) + x + context.fOrientationOffset.x;
                        const bool oddColumn = (column & 1) != 0, oddRow = (row & 1) != 0;
                        g[0] = gains[!oddColumn && !oddRow ? 0 : oddColumn && oddRow ? 2 : 1];
                    } else {
                        for (uint32_t c = 0; c < spp; ++c)
                            g[c] = gains[int(std::min<uint32_t>(c, 2))];
                    }
                }
            }
            ScaleSamples(image.fData + size_t(y) * image.fSamplesPerRow, rowGains.data(), rowGains.size(), vector);
        }
    }
    return true;
}

bool CWhiteBalanceFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context)
{
    if (image.fData == nullptr)
        return false;
    const bool local = context != nullptr && (IsLocalAdjustmentUsed(context, kTemperatureParameter, rect) ||
                                              IsLocalAdjustmentUsed(context, kTintParameter, rect));
    bool done = false;
    if (local) {
        if (std::unique_ptr<CColorTempConversionBase> conversion = MakeColorTempConversion(sensorType_, colorVariant_))
            done = ApplyLocal(image, rect, *context, *conversion);
        else
            DebugLog("CWhiteBalanceFilter::FilterResult() no colour temperature conversion; the base gains");
    }
    if (!done)
        ApplyBase(image);
    if (IsDebugKeySet("DumpHR")) {
        char name[64];
        std::snprintf(name, sizeof name, "LocWbTemp%dTint%d", int(temperature_), int(tint_));
        image.DumpRaw(name);
    }
    return true;
}
