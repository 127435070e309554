// The colour manager's conversions on 14-bit samples: Lab with a gamma-2 RGB, intensity and
// chromaticity, luminance, the line-art mask and CMY inversion, over the shared tables.
#include "processing/core/ColorManager.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr int kMax14 = 16383;
// One third of kMax14 (16383 / 3 = 5461): the red and blue share of a neutral pixel.
constexpr int kThird = 5461;

std::unique_ptr<sColorTables> BuildTables()
{
    auto t = std::make_unique<sColorTables>();
    // Encodes linear to gamma-2. It has exactly 16384 entries, so indexes must go through Clamp14,
    // not Index14, which lets values up to 16389 pass.
    for (int i = 0; i < 16384; ++i)
        t->sqrtTable[i] = uint16_t(std::min(int(std::sqrt(i / 16383.0) * 16383), kMax14));
    // The six entries past 16383 continue the curves slightly above 1.0, leaving room for samples
    // that overshoot white a little.
    for (int i = 0; i < 16390; ++i) {
        const float q = float(i) / 16383.0f;
        t->floatSquare[i] = q * q;
        t->u16Square[i] = uint16_t(q * q * 16383.0f);
        t->cubeRoot[i] = std::pow(q, 0.33333334f);
    }
    return t;
}

/// A 14-bit index into the 16390-entry tables; samples beyond 14 bits stay inside them.
inline int Index14(uint16_t v)
{
    return std::min<int>(v, 16389);
}

inline uint16_t Clamp14(double v)
{
    return uint16_t(std::clamp(v, 0.0, double(kMax14)));
}

// The integer overload takes signed 64-bit values because the remainder computed for green can be
// negative.
inline uint16_t Clamp14(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, kMax14));
}

/// The Lab function of a linear value: the cube root from the table above the knee.
inline double LabF(float t, const float* cubeRoot)
{
    // Below the knee the curve is a straight line, which avoids the coarse steps of the table near
    // black, where the cube root is steepest.
    if (t < 0.008856f)
        return 7.787 * t + 0.13793103;
    return cubeRoot[std::min(int(double(t) * 16383), 16389)];
}

/// I, r and b of one 14-bit gamma-2 pixel.
inline void IntensityChroma(const uint16_t* rgb, const uint16_t* u16Square, uint16_t& i, uint16_t& r, uint16_t& b)
{
    // Chromaticity is each channel's share of the linear sum, scaled to 14 bits. Pure red (16383,
    // 0, 0) squares to 16383, giving i = 16383 / 3 = 5461, r = 16383 and b = 0. Black has no
    // shares, so it gets the neutral third, which also avoids dividing by zero. All inputs are
    // read before any output is written, so input and output may overlap for the same pixel.
    const int64_t red = u16Square[Index14(rgb[0])], green = u16Square[Index14(rgb[1])],
                  blue = u16Square[Index14(rgb[2])];
    const int64_t sum = red + green + blue;
    i = Clamp14(sum / 3);
    if (sum == 0) {
        r = b = kThird;
        return;
    }
    r = Clamp14(red * kMax14 / sum);
    b = Clamp14(blue * kMax14 / sum);
}

inline void FromIntensityChroma(int64_t i, int64_t r, int64_t b, const uint16_t* sqrtTable, uint16_t* rgb)
{
    const int64_t c = 3 * i;
    // Green is whatever red and blue leave of the sum, so rounding losses end up there. For i =
    // 5461, r = 16383, b = 0 the sum is 16383 and the result is pure red again. If r and b
    // together exceed 16383, green goes negative and is clamped to 0.
    const int64_t red = r * c / kMax14, blue = b * c / kMax14, green = c - red - blue;
    rgb[0] = sqrtTable[Clamp14(red)];
    rgb[1] = sqrtTable[Clamp14(green)];
    rgb[2] = sqrtTable[Clamp14(blue)];
}

inline uint16_t PixelLuminance(const uint16_t* rgb)
{
    return CColorManager::Luminance(rgb[0], rgb[1], rgb[2]);
}

}  // namespace

const sColorTables& GetColorTables()
{
    // A function-local static is built once, even when several threads arrive together, and is
    // only read afterwards.
    static const std::unique_ptr<sColorTables> tables = BuildTables();
    return *tables;
}

CColorManager::CColorManager()
{
    // Builds the tables when a manager is created, so the first conversion does not have to wait
    // for them.
    GetColorTables();
}

void CColorManager::ComputeLuminance(const uint16_t* rgb, uint16_t* luminance, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        luminance[i] = PixelLuminance(rgb + 3 * i);
}

const float* CColorManager::GetLuminanceWeights()
{
    static const float kWeights[3] = {0.299f, 0.587f, 0.114f};
    return kWeights;
}

std::array<uint32_t, 3> CColorManager::LuminanceWeightsPerMille(const float* weights)
{
    static const float kDefault[3] = {0.299f, 0.587f, 0.114f};
    const float* w = weights != nullptr ? weights : kDefault;
    std::array<uint32_t, 3> k{};
    // Negative weights become 0 and weights above 65.535 saturate. The fraction of a thousandth is
    // dropped.
    for (size_t c = 0; c < 3; ++c)
        k[c] = uint32_t(std::clamp(w[c] * 1000.0f, 0.0f, 65535.0f));
    return k;
}

void CColorManager::WeightedLuminance(const float* weights, const uint16_t* rgb, uint16_t* luminance, size_t count)
{
    const std::array<uint32_t, 3> k = LuminanceWeightsPerMille(weights);
    // The limit comes from 65537 x 65535 = 4294967295, the largest 32-bit value.
    if (uint64_t(k[0]) + k[1] + k[2] <= 65537) {
        // Weights that add up to at most 65537 (the defaults: 1000) keep every sum within 32
        // bits and every result within 16: the same values in a loop that vectorises.
        for (size_t i = 0; i < count; ++i) {
            const uint16_t* p = rgb + 3 * i;
            const uint32_t y = (k[0] * p[0] + k[1] * p[1] + k[2] * p[2]) / 1000;
            luminance[i] = uint16_t(std::min<uint32_t>(y, 65535));
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* p = rgb + 3 * i;
        const uint64_t y = (uint64_t(k[0]) * p[0] + uint64_t(k[1]) * p[1] + uint64_t(k[2]) * p[2]) / 1000;
        luminance[i] = uint16_t(std::min<uint64_t>(y, 65535));
    }
}

// Changes rgb as well as the mask: the samples stay multiplied by 4 and capped at 65535 after the
// call, which brings 14-bit data to the 16-bit range before the luminance is compared as an 8-bit
// value.
void CColorManager::MakeLineArtMask(uint16_t* rgb, uint8_t* mask, size_t count, int threshold)
{
    for (size_t i = 0; i < 3 * count; ++i)
        rgb[i] = uint16_t(std::min(65535, rgb[i] << 2));
    for (size_t i = 0; i < count; ++i) {
        // The leftmost pixel is the highest bit: pixel 9 is bit 0x40 of mask[1]. Bits are set or
        // cleared one at a time, so the unused bits of a last partial byte keep their old values.
        const uint8_t bit = uint8_t(0x80u >> (i % 8));
        if ((PixelLuminance(rgb + 3 * i) >> 8) > threshold)
            mask[i / 8] |= bit;
        else
            mask[i / 8] &= uint8_t(~bit);
    }
}

void CColorManager::InvertCMY(const uint16_t* cmyk, uint16_t* rgb, size_t count)
{
    // The fourth sample of each input pixel is skipped. Samples above 14 bits count as full ink
    // and give 0.
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = uint16_t(kMax14 - std::min<int>(cmyk[4 * i + c], kMax14));
}

void CColorManager::RGBToLab(const uint16_t* rgb, uint16_t* lab, size_t count)
{
    const sColorTables& t = GetColorTables();
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* p = rgb + 3 * i;
        const float r = t.floatSquare[Index14(p[0])], g = t.floatSquare[Index14(p[1])],
                    b = t.floatSquare[Index14(p[2])];
        // Single precision, the white point not divided out.
        const float x = 0.4582f * r + 0.3489f * g + 0.1303f * b;
        const float y = 0.2502f * r + 0.6977f * g + 0.0521f * b;
        const float z = 0.0227f * r + 0.1163f * g + 0.6861f * b;
        const double fx = LabF(x, t.cubeRoot), fy = LabF(y, t.cubeRoot), fz = LabF(z, t.cubeRoot);
        const double l = y < 0.008856f ? 903.3 * y : 116 * fy - 16;
        uint16_t* out = lab + 3 * i;
        // L of 100 scales to 16384 and is clamped to 16383. The two colour axes are shifted by 128
        // and scaled by 64, so a difference of zero is stored as 8192.
        out[0] = Clamp14(std::trunc(l * 163.84));
        out[1] = Clamp14(std::trunc(((fx - fy) * 500 + 128) * 64));
        out[2] = Clamp14(std::trunc(((fy - fz) * 200 + 128) * 64));
    }
}

void CColorManager::LabToRGB(const uint16_t* lab, uint16_t* rgb, size_t count)
{
    const sColorTables& t = GetColorTables();
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* p = lab + 3 * i;
        // The factor is 1 / 163.84, undoing the scale of RGBToLab. The switch at 7.999625 is the
        // knee expressed in L: 903.3 x 0.008856.
        const double l = p[0] * 0.006103515625;
        double fy = (l + 16) * 0.0086206896;
        const double y = l > 7.999625 ? fy * fy * fy : l * 0.00110705197;
        if (!(y > 0.008856))
            fy = (903.3 * y + 16) * 0.0086206896;
        // Removes the 8192 offset and the scale of 64, then divides by 500 and 200 (0.002 and
        // 0.005), the reverse of the steps in RGBToLab.
        const double fx = fy + (p[1] - 8192) / 64.0 * 0.002;
        const double fz = fy - (p[2] - 8192) / 64.0 * 0.005;
        auto linear = [](double f) {
            const double cube = f * f * f;
            return cube > 0.008856 ? cube : (116 * f - 16) * 0.00110705197;
        };
        const double x = linear(fx), z = linear(fz);
        const double r = 2.976 * x - 1.412 * y - 0.458 * z;
        const double g = -1.073 * x + 1.961 * y + 0.055 * z;
        const double b = 0.084 * x - 0.286 * y + 1.464 * z;
        uint16_t* out = rgb + 3 * i;
        // Colours outside the RGB range give negative or too large values; Clamp14 brings them to
        // the nearest end and keeps the table index valid.
        out[0] = t.sqrtTable[Clamp14(std::trunc(r * kMax14))];
        out[1] = t.sqrtTable[Clamp14(std::trunc(g * kMax14))];
        out[2] = t.sqrtTable[Clamp14(std::trunc(b * kMax14))];
    }
}

void CColorManager::RGBToIntensityChroma(const uint16_t* rgb, uint16_t* irb, size_t count)
{
    const sColorTables& t = GetColorTables();
    for (size_t i = 0; i < count; ++i)
        IntensityChroma(rgb + 3 * i, t.u16Square, irb[3 * i], irb[3 * i + 1], irb[3 * i + 2]);
}

void CColorManager::IntensityChromaToRGB(const uint16_t* irb, uint16_t* rgb, size_t count)
{
    const sColorTables& t = GetColorTables();
    for (size_t i = 0; i < count; ++i)
        FromIntensityChroma(irb[3 * i], irb[3 * i + 1], irb[3 * i + 2], t.sqrtTable, rgb + 3 * i);
}

void CColorManager::SplitLumaChroma(const uint16_t* rgb, uint16_t* yrb, uint16_t* intensity, size_t count)
{
    const sColorTables& t = GetColorTables();
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* p = rgb + 3 * i;
        uint16_t* out = yrb + 3 * i;
        // The triplet may be written in place: read everything first.
        const uint32_t y = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000;
        IntensityChroma(p, t.u16Square, intensity[i], out[1], out[2]);
        // The luma comes from the gamma-coded samples, while the separate intensity is the mean of
        // the linear ones, so the two are not interchangeable.
        out[0] = uint16_t(std::min<uint32_t>(y, 65535));
    }
}

// Rebuilds each pixel from the separate intensity and the two chroma samples. The luma in yrb[3 *
// i] is not read, so changing it alone has no effect on the result.
void CColorManager::MergeLumaChroma(const uint16_t* yrb, const uint16_t* intensity, uint16_t* rgb, size_t count)
{
    const sColorTables& t = GetColorTables();
    for (size_t i = 0; i < count; ++i)
        FromIntensityChroma(intensity[i], yrb[3 * i + 1], yrb[3 * i + 2], t.sqrtTable, rgb + 3 * i);
}
