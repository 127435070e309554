/*
 * Recolours RGB pixels by way of HSL, guided by tables indexed by hue. The tables' constructor has
 * BuildHueTables turn the ranges into three circular tables through AddHueBump, packs them into
 * one entry per hue and adds the vibrancy weights. FilterResult then picks the target image, asks
 * for a local saturation map and works row by row: ApplyLocalSaturation runs first where there is
 * a map, and ApplySelectiveColor takes over its result. A render only reads the tables; what may
 * differ from call to call is the saturation scale, passed as an argument.
 */
#include "processing/color/SelectiveColorFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/color/ColorCorrectFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <xmmintrin.h>

namespace {

constexpr int32_t kSaturationParameter = 1;
constexpr int32_t kMax14 = 16383;

// v within 0..1, a NaN as 0. The SSE forms take no branch (saturations above 1 are common and
// unpredictable): max gives its second operand, 0, for a NaN and for -0.
float Clamp01(float v)
{
    return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(v), _mm_setzero_ps()), _mm_set_ss(1.0f)));
}

// trunc(v x scale) within 0..scale (a NaN gives 0); the conversion truncates. Without
// branches, as Clamp01.
uint16_t ToSample(float v, float scale)
{
    const __m128 s = _mm_max_ss(_mm_set_ss(v * scale), _mm_setzero_ps());
    return uint16_t(_mm_cvttss_si32(_mm_min_ss(s, _mm_set_ss(scale))));
}

// The hue's table index, to the nearest integer with halves away from zero (the hue is never
// negative), at most 65535.
int32_t HueIndex(float hue)
{
    // A hue of 180 gives index 32768. A hue of 359.999 gives about 65535.8, which rounds to 65536,
    // one past the table; the cap keeps it on the last entry.
    const float x = hue * 65536.0f / 360.0f;
    int32_t i = int32_t(x);
    if (x - float(i) >= 0.5f)
        ++i;
    return std::min<int32_t>(i, 65535);
}

int32_t Rounded(double v) { return int32_t(std::lround(v)); }

}  // namespace

void AddHueBump(float* table, int n, double centre, double value, double halfWidth)
{
    if (table == nullptr || n <= 0 || !std::isfinite(centre) || !std::isfinite(value) || !std::isfinite(halfWidth))
        return;
    // Centres outside 0..360 stand for the same hue; a half-width of 180 already covers the
    // whole circle once, a wider one would bump entries twice.
    centre = std::fmod(centre, 360.0);
    // fmod keeps the sign of its argument, so a centre of -30 is still -30 here and becomes 330.
    if (centre < 0)
        centre += 360;
    halfWidth = std::min(halfWidth, 180.0);
    // With 65536 entries a centre of 90 degrees is index 16384, and a half-width of 30 degrees is
    // 5461 entries on each side.
    const int32_t c = Rounded(centre * n / 360);
    const int32_t L = Rounded(halfWidth * n / 360);
    // A positive half-width too small to round to one entry ends here too, so the division by L
    // below cannot meet a zero.
    if (L <= 0)
        return;
    // The remainder of a negative index is negative, hence the second step: with n = 65536, index
    // -1 becomes 65535 and the bump runs on across 0 degrees.
    const auto at = [n](int64_t i) { return size_t(((i % n) + n) % n); };
    // Read before the loop, because the loop changes the centre entry itself. The same difference,
    // value - m, then scales the whole bump.
    const double m = table[at(c)];
    // The range covers 2L entries, so a half-width of 180 degrees on an even table touches each
    // entry once. The weight at k = -L is 0, so leaving out k = L loses nothing.
    for (int32_t k = -L; k < L; ++k) {
        const double r = double(std::abs(k)) / L;
        // The weight is 1 at the centre, 0.5 halfway out (r = 0.5) and 0 at the edge. It is added
        // to what is there, so bumps of overlapping ranges pile up.
        table[at(int64_t(c) + k)] += float((1 - (3 - 2 * r) * r * r) * (value - m));
    }
}

void BuildHueTables(const std::vector<sHueRange>& ranges, float* hueShift, float* saturationFactor,
                    float* lightness, int n)
{
    if (hueShift == nullptr || saturationFactor == nullptr || lightness == nullptr || n <= 0)
        return;
    std::fill(saturationFactor, saturationFactor + n, 1.0f);
    std::fill(hueShift, hueShift + n, 0.0f);
    std::fill(lightness, lightness + n, 0.0f);
    for (const sHueRange& r : ranges) {
        // The hue moves the shorter way round the circle: from 350 to 10 the plain difference is
        // -340, which becomes +20.
        double d = double(r.DstH) - r.SrcH;
        if (d > 180)
            d -= 360;
        else if (d < -180)
            d += 360;
        double factor = double(r.DstL) / r.SrcL;
        // Written as a negation so that a NaN in SrcL is caught as well. A DstL of 0 is accepted
        // and gives factor 0, which takes the colour out of the band's centre.
        if (!(r.SrcL > 0) || !std::isfinite(factor)) {
            DebugLog("Warning! BuildHueTables() range at hue %g: saturation %g / %g taken as factor 1", r.SrcH,
                     r.DstL, r.SrcL);
            factor = 1;
        }
        // Each bump starts from the centre value that earlier ranges left behind, so where ranges
        // overlap their order affects the result.
        AddHueBump(hueShift, n, r.SrcH, d, r.Angle);
        AddHueBump(saturationFactor, n, r.SrcH, factor, r.Angle);
        AddHueBump(lightness, n, r.SrcH, r.DstS, r.Angle);
    }
}

sSelectiveColorTables::sSelectiveColorTables(std::vector<sHueRange> ranges, float saturationScale, float vibrancy)
    : fSaturationFactor(kHueEntries), fHueShift(kHueEntries), fLightness(kHueEntries), fVibrancy(vibrancy),
      fSaturationScale(saturationScale), fRanges(std::move(ranges))
{
    // Reads the member, since the parameter has been moved from by now.
    BuildHueTables(fRanges, fHueShift.data(), fSaturationFactor.data(), fLightness.data(), kHueEntries);
    fHueEntries.resize(kHueEntries);
    // The division by 100 is done once here, so the pixel loop can use the lightness as a
    // fraction.
    for (size_t i = 0; i < size_t(kHueEntries); ++i)
        fHueEntries[i] = {fHueShift[i], fSaturationFactor[i], fLightness[i] / 100, 0};
    // Two smoothsteps meet near index 4915, a saturation of 0.3. Index 3276 lies halfway up the
    // rise and index 7372 halfway down the fall; both get a weight of about 0.5.
    for (int i = 0; i < kVibrancyEntries; ++i) {
        float w = 0;
        if (i >= 1638 && i <= 4914) {
            const float a = (float(i) - 1638.4f) / 3276.8003f;
            w = (3 - 2 * a) * a * a;
        } else if (i >= 4915 && i <= 9830) {
            const float b = (9830.4f - float(i)) / 4915.2f;
            w = (3 - 2 * b) * b * b;
        }
        fVibrancyWeight[size_t(i)] = w;
    }
}

// Working in place is possible because the first pass has read a whole chunk before the third
// writes it. A destination that overlaps the source at some other offset would overwrite pixels
// not yet read.
void ApplySelectiveColor(const sSelectiveColorTables& tables, float saturationScale, uint16_t* destination,
                         const uint16_t* source, int32_t pixels)
{
    const sSelectiveColorTables::sHueEntry* entries = tables.fHueEntries.data();
    const float* weight = tables.fVibrancyWeight.data();
    // At a vibrancy of 100 the largest addition is therefore 0.25: a saturation of 0.3 rises to
    // about 0.55.
    const float vibrancy = tables.fVibrancy * 0.25f;
    // Chunks of pixels in three passes: HSL and the hue entry; the hue, saturation and
    // lightness from the entry and the vibrancy weight's index; the vibrancy and the way back
    // to RGB. Each pass fetches what the next one looks up into the cache ahead of time:
    // neighbouring pixels need not have alike hues or saturations, and the 1 MB of entries
    // does not stay in the nearer caches, so every pixel would wait for its lookups.
    constexpr int32_t kChunk = 64;
    float hues[kChunk], saturations[kChunk], lightnesses[kChunk];
    int32_t indices[kChunk];
    for (int32_t x0 = 0; x0 < pixels; x0 += kChunk) {
        const int32_t count = std::min(kChunk, pixels - x0);
        for (int32_t j = 0; j < count; ++j, source += 3) {
            RgbToHsl(source[0] / 16384.0f, source[1] / 16384.0f, source[2] / 16384.0f, hues[j], saturations[j],
                     lightnesses[j]);
            indices[j] = HueIndex(hues[j]);
            __builtin_prefetch(entries + indices[j]);
        }
        for (int32_t j = 0; j < count; ++j) {
            const sSelectiveColorTables::sHueEntry& e = entries[indices[j]];
            const float h = hues[j], s = saturations[j];
            // A single wrap is enough as long as the shift stays within 360 degrees either way.
            float hue = h + e.shift;
            if (hue >= 360)
                hue -= 360;
            else if (hue < 0)
                hue += 360;
            hues[j] = hue;
            saturations[j] = Clamp01(s * e.factor * saturationScale);
            // The change is weighted with the saturation the pixel came in with, so greys keep
            // their lightness. An entry of 0.2 at saturation 0.5 multiplies the lightness by 1.1.
            lightnesses[j] = Clamp01((e.lightness * s + 1) * lightnesses[j]);
            // The clamp above keeps the index within 0..16383, the bounds of the weight table.
            indices[j] = int32_t(saturations[j] * kMax14);
            __builtin_prefetch(weight + indices[j]);
        }
        for (int32_t j = 0; j < count; ++j, destination += 3) {
            const float q = Clamp01(saturations[j] + vibrancy * weight[indices[j]]);
            float r, g, b;
            HslToRgb(hues[j], q, lightnesses[j], r, g, b);
            destination[0] = ToSample(r, kMax14);
            destination[1] = ToSample(g, kMax14);
            destination[2] = ToSample(b, kMax14);
        }
    }
}

void ApplyLocalSaturation(const float* map, uint16_t* destination, const uint16_t* source, int32_t pixels,
                          int32_t white, int32_t saturation)
{
    // The lower bound keeps a white level of 0 or less from making the divisor W + 1 zero or
    // negative.
    const float W = float(std::clamp(white, 1, kMax14));
    for (int32_t x = 0; x < pixels; ++x, source += 3, destination += 3) {
        float h, s, l;
        RgbToHsl(source[0] / (W + 1), source[1] / (W + 1), source[2] / (W + 1), h, s, l);
        const float value = std::isfinite(map[x]) ? map[x] : 0.0f;
        // A map value of 20 with a saturation of 10 multiplies by 1.3; a sum of -100 or less gives
        // grey.
        const float s2 = Clamp01(((value + float(saturation)) / 100 + 1) * s);
        float r, g, b;
        HslToRgb(h, s2, l, r, g, b);
        destination[0] = ToSample(r, W);
        destination[1] = ToSample(g, W);
        destination[2] = ToSample(b, W);
    }
}

// The tables are built from the member fRanges, not from the moved parameter. This relies on
// fRanges being declared before fTables, as members are initialised in declaration order.
CSelectiveColorFilter::CSelectiveColorFilter(std::vector<sHueRange> ranges, int32_t saturation, int32_t vibrancy,
                                             CTaskQueues* progress)
    : CImageFilter("selective", 1, progress), fRanges(std::move(ranges)), fSaturation(saturation),
      fVibrancy(vibrancy),
      fTables(std::make_unique<const sSelectiveColorTables>(fRanges, float(saturation + 100) / 100.0f,
                                                            float(vibrancy) / 100.0f))
{
}

CSelectiveColorFilter::~CSelectiveColorFilter() = default;

std::shared_ptr<CBufferedImage> CSelectiveColorFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                                    CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr)
        return nullptr;
    if (source->fSamplesPerPixel != 3) {
        DebugLog("Error! CSelectiveColorFilter::FilterResult() %u samples per pixel: RGB needed, image kept",
                 source->fSamplesPerPixel);
        return source;
    }
    // An inverted rectangle counts as empty instead of wrapping to a huge unsigned size.
    const uint32_t rw = uint32_t(std::max(0, rect.right - rect.left)), rh = uint32_t(std::max(0, rect.bottom - rect.top));

    // Local saturation replaces the global scale for this rectangle only.
    float scale = fTables->fSaturationScale;
    std::vector<float> map;
    if (fContext != nullptr && IsLocalAdjustmentUsed(fContext, kSaturationParameter, rect)) {
        map = ApplyReverseTransforms(fContext, kSaturationParameter, 1, rect);
        // The rows below index the map by the rectangle's width, so a map of another size cannot
        // be used and the global scale stays in force.
        if (map.size() != size_t(rw) * rh) {
            DebugLog("Error! CSelectiveColorFilter::FilterResult() %zu saturation values for %ux%u pixels: global "
                     "saturation",
                     map.size(), rw, rh);
            map.clear();
        } else {
            // The local pass already includes the filter's global saturation, so the table pass
            // must not apply it a second time.
            scale = 1;
        }
    }

    // The caller's image is wrapped with a deleter that does nothing: ownership stays with the
    // caller, who must keep it alive while the result is in use.
    std::shared_ptr<CBufferedImage> result;
    if (output != nullptr && output->fData != nullptr && output->fWidth == rw && output->fHeight == rh &&
        output->fSamplesPerPixel == 3)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(rw, rh, 3);
    if (result == nullptr || result->fData == nullptr)
        return nullptr;
    // Where the overlap is smaller than the rectangle, the result is cleared first, so pixels the
    // loop does not reach are black and not leftovers.
    const CXRect area = OverlapOfRect("CSelectiveColorFilter::FilterResult()", rect, *source, result.get());
    if (area.right != int32_t(rw) || area.bottom != int32_t(rh))
        for (uint32_t y = 0; y < rh; ++y)
            std::memset(result->GetPixelPtr(0, int32_t(y)), 0, size_t(rw) * 3 * sizeof(uint16_t));

    const bool tablePass = fSaturation != 0 || fVibrancy != 0 || !fRanges.empty();
    const int32_t white = fContext != nullptr ? std::min<int32_t>(fContext->fMaxValue, kMax14) : kMax14;
    for (int32_t y = 0; y < area.bottom; ++y) {
        const uint16_t* in = source->GetPixelPtr(0, y);
        uint16_t* out = result->GetPixelPtr(0, y);
        if (!map.empty()) {
            // The map's rows are as wide as the rectangle even if fewer pixels are processed.
            // Afterwards the table pass reads the row just written, in place.
            ApplyLocalSaturation(map.data() + size_t(y) * rw, out, in, area.right, white, fSaturation);
            in = out;
        }
        if (tablePass)
            ApplySelectiveColor(*fTables, scale, out, in, area.right);
        else if (in != out)
            std::memcpy(out, in, size_t(area.right) * 3 * sizeof(uint16_t));
    }
    return result;
}
