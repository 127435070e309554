/*
 * Turns settings into an amount table, a noise table and two integer kernels, then streams rows
 * through them. Each constructor, and Configure, first fills in the limits, amount and sigmas,
 * then runs BuildTables and last SetWidth, whose buffer sizes depend on the tap and channel counts
 * found by BuildTables. ProcessLine puts a row into the ring slot RingIndex, where it is
 * converted, padded and blurred horizontally; once enough rows are in, the vertical pass blurs
 * across the slots and WriteOutput adds the sharpening to the centre row. RingIndex and RowsIn tie
 * these steps together, so they move on only after the output row is written.
 */
#include "processing/tone/sharpen/SharpenAndBlur.h"

#include "core/foundation/DebugManager.h"
#include "core/records/ImageCorrection.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageData.h"
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"
#include "processing/tone/sharpen/SharpnessFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

namespace {

constexpr int kMax14 = 16383;
/// Pixels of room left past every padded ring row, so that vector passes may read ahead.
constexpr int kRowSlack = 16;
/// The radius field's range: tenths of a pixel in 16 bits.
constexpr double kMaxRadius = 6553.5;

// Converting a NaN or an out-of-range double to an integer is undefined, and std::clamp lets NaN
// through, so NaN becomes 0 before the clamp.
int32_t ClampToInt32(double v)
{
    if (std::isnan(v))
        return 0;
    return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()),
                              double(std::numeric_limits<int32_t>::max())));
}

/// A limit given in the correction's units as a 14-bit level (x 64), in the 16-bit field.
uint16_t LimitTimes64(int64_t limit)
{
    // The product is formed in 64 bits and then clamped: a limit of 10 gives 640, while 1024 gives
    // 65536 and is held at 65535 instead of wrapping to 0.
    return uint16_t(std::clamp<int64_t>(limit * 64, 0, 65535));
}

// Holds an explicit amount to the 16-bit range, the 32767 on which the overflow bound in
// SharpenRow is based.
int32_t ClampAmount(int64_t amount)
{
    return int32_t(std::clamp<int64_t>(amount, std::numeric_limits<int16_t>::min(),
                                       std::numeric_limits<int16_t>::max()));
}

double ClampRadius(double radius, const char* caller)
{
    // Written as a negated comparison so that NaN, which fails every comparison, also enters the
    // branch.
    if (!(radius >= 0) || radius > kMaxRadius) {
        const double clamped = std::isnan(radius) ? 0 : std::clamp(radius, 0.0, kMaxRadius);
        DebugLog("Warning! CSharpenAndBlur::%s() radius %g taken as %g", caller, radius, clamped);
        return clamped;
    }
    return radius;
}

// Zero, negative, infinite and NaN scales all become 1, because SharpenRadiusToSigma takes the
// logarithm of 1 / scale.
double SafeScale(double scale, const char* caller)
{
    if (std::isfinite(scale) && scale > 0)
        return scale;
    DebugLog("Warning! CSharpenAndBlur::%s() scale %g taken as 1", caller, scale);
    return 1;
}

// Replaces NaN only. An infinite sigma passes through, and GaussWeight then gives all taps the
// same weight of 10000.
double FiniteSigma(double sigma, const char* caller)
{
    if (!std::isnan(sigma))
        return sigma;
    DebugLog("Warning! CSharpenAndBlur::%s() sigma NaN taken as 0", caller);
    return 0;
}

/// LumaSigma from a sharpening sigma at full size: the sigma in output pixels, at least 0.5
/// for reduced renders.
double OutputSigma(double sigma, double scale, double clampedScale)
{
    // The floor applies to reduced renders only: sigma 1.5 at scale 0.25 would be 0.375 and
    // becomes 0.5, whereas a sigma of 0.3 at scale 1 stays 0.3.
    return sigma * scale < 0.5 && clampedScale < 1 ? 0.5 : sigma * scale;
}

// The curve is exp(-x^2) without the usual factor of one half, so sigma is the distance at which
// the weight falls to 1/e: i = 1 with sigma 1 gives 3678 of 10000. A sigma that is not above 0
// gives a flat 10000, which is why BuildKernels replaces 0 beforehand.
uint32_t GaussWeight(int i, double sigma)
{
    if (!(sigma > 0))
        return 10000;
    const double x = i / sigma;
    return uint32_t(std::trunc(10000 * std::exp(-(x * x))));
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

CSharpenAndBlur::CSharpenAndBlur(int32_t width, CImageCorrection* correction, CImageData* imageData, double scale)
{
    // The result is dropped here; a refused width shows afterwards as IsValid() being false.
    Configure(width, correction, imageData, scale);
}

// The noise limit comes before the dark limit here, the reverse of the constructor that takes a
// sigma. Swapped arguments would still compile.
CSharpenAndBlur::CSharpenAndBlur(int32_t width, int32_t amount, int32_t noiseLimit, int32_t darkLimit, double radius,
                                 double scale)
{
    scale = SafeScale(scale, "CSharpenAndBlur");
    DarkLimit = LimitTimes64(darkLimit);
    NoiseLimit = LimitTimes64(noiseLimit);
    SharpenAmount = ClampAmount(amount);
    ChromaSigma = 0;
    Scale = std::min(scale, 1.0);
    // Uses the scale before it is capped at 1. With radius 1 at scale 2 the sigma is 0.55 at full
    // size and 1.1 in output pixels.
    const double s = SharpenRadiusToSigma(ClampRadius(radius, "CSharpenAndBlur"), scale);
    LumaSigma = OutputSigma(s, scale, Scale);
    BuildTables();
    SetWidth(width, "CSharpenAndBlur");
}

// The limits are already 14-bit levels and the sigma already counts in the pixels of the rows, so
// neither the factor 64 nor a scale is applied.
CSharpenAndBlur::CSharpenAndBlur(int32_t width, int32_t amount, int32_t darkLimit14, int32_t noiseLimit14,
                                 double sigma)
{
    SharpenAmount = ClampAmount(amount);
    DarkLimit = uint16_t(std::clamp(darkLimit14, 0, 65535));
    NoiseLimit = uint16_t(std::clamp(noiseLimit14, 0, 65535));
    LumaSigma = FiniteSigma(sigma, "CSharpenAndBlur");
    ChromaSigma = 0;
    BuildTables();
    SetWidth(width, "CSharpenAndBlur");
}

// With chromaTenths 0 and no local amounts ProcessLine copies rows straight through, whatever
// lumaTenths is, since a blurred luminance alone is never written out.
CSharpenAndBlur::CSharpenAndBlur(int32_t width, int32_t chromaTenths, int32_t lumaTenths)
{
    SharpenAmount = 0;
    DarkLimit = 640;
    NoiseLimit = 0;
    ChromaSigma = chromaTenths / 10.0;
    LumaSigma = lumaTenths / 10.0;
    BuildTables();
    SetWidth(width, "CSharpenAndBlur");
}

CSharpenAndBlur::~CSharpenAndBlur() = default;

bool CSharpenAndBlur::Configure(int32_t width, CImageCorrection* correction, CImageData* imageData, double scale)
{
    scale = SafeScale(scale, "Configure");
    ChromaSigma = 0;
    Scale = scale;
    // Colour noise reduction from the correction needs a scale above 0.8 and debug value 36 at 0.
    // The radius field is in tenths of a pixel, and a negative one counts as 0.
    if (correction != nullptr && scale > 0.8 && correction->GetApplyNoiseFilter() && gDebugValues[36].load() == 0)
        ChromaSigma = std::max(correction->ColorNoiseRadius, 0) / 10.0;
    RowsIn = 0;
    RingIndex = 0;
    Scale = std::min(Scale, 1.0);
    if (correction == nullptr)
        DebugLog("Warning! CSharpenAndBlur::Configure() no correction: no sharpening");
    const double radius = correction != nullptr ? ClampRadius(correction->GetUSMRadius() / 10.0, "Configure") : 1.0;
    // Takes the uncapped scale for the sigma and the capped Scale to decide on the 0.5 floor, as
    // the radius constructor does.
    LumaSigma = OutputSigma(SharpenRadiusToSigma(radius, scale), scale, Scale);
    if (correction != nullptr && correction->ApplyUSM) {
        DarkLimit = LimitTimes64(correction->GetUSMDarkLimit());
        SharpenAmount = correction->GetUSMAmount();
        NoiseLimit = LimitTimes64(correction->GetUSMNoiseLimit());
    } else {
        DarkLimit = 640;
        SharpenAmount = 0;
        NoiseLimit = 0;
    }
    // Only the pointer is kept, and AmountAt reads through it for each output pixel, so the record
    // has to stay alive and in place until the run is over.
    Position = correction != nullptr ? correction->GetSharpenGeometry() : nullptr;
    RadiusSquared = 0;
    if (Position != nullptr && Position->HalfExtentX == 0 && Position->HalfExtentY == 0) {
        // Both half extents 0 leave no distance to scale by: no record.
        DebugLog("Warning! CSharpenAndBlur::Configure() position record without extent ignored");
        Position = nullptr;
    }
    if (Position != nullptr) {
        // Added as doubles so that the sum cannot overflow before it is clamped. The record's
        // chroma sigma then replaces the one from the noise filter, even when it is 0.
        SharpenAmount = ClampToInt32(double(SharpenAmount) + Position->ExtraAmount);
        ChromaSigma = FiniteSigma(Position->ChromaSigma, "Configure");
        RadiusSquared = double(Position->HalfExtentX) * Position->HalfExtentX +
                        double(Position->HalfExtentY) * Position->HalfExtentY;
    }
    int32_t amount = 0;
    double sigma = 0;
    // Comes last so that it wins: it replaces the amount, including the record's extra, and the
    // luminance sigma. The limits, the chroma sigma and the position record stay as set above.
    if (imageData != nullptr && imageData->GetOutputSharpening(&amount, nullptr, nullptr, &sigma, 0)) {
        SharpenAmount = amount;
        LumaSigma = FiniteSigma(sigma, "Configure") * Scale;
    }
    BuildTables();
    return SetWidth(width, "Configure");
}

// Starts a new run in any case. On a refused width the buffers are emptied and Width becomes 0,
// the value that ProcessLine and IsValid test. On success all rows start at zero, so nothing from
// an earlier run remains in the ring.
bool CSharpenAndBlur::SetWidth(int32_t width, const char* caller)
{
    RowsIn = 0;
    RingIndex = 0;
    if (width <= 0 || width > kMaxWidth) {
        DebugLog("Error! CSharpenAndBlur::%s() row width %d refused", caller, width);
        Width = 0;
        RingRows.clear();
        HorizRows.clear();
        KeepRows.clear();
        OutRow.clear();
        Changes.clear();
        return false;
    }
    Width = width;
    // Only the slots and samples the mode uses (the kernels and the mode are set before): a
    // sharpener is made per image, and every page it touches first costs a fault.
    RingStride = size_t(width + 2 * HalfWidth + kRowSlack) * size_t(Channels);
    // The kept rows hold three samples per pixel in both modes; the horizontal and output rows
    // follow Channels. For width 100, 5 taps and 3 channels a ring slot takes (100 + 4 + 16) x 3 =
    // 360 samples, a horizontal row 300.
    RowStride = size_t(width) * 3;
    HorizStride = size_t(width) * size_t(Channels);
    RingRows.assign(RingStride * Taps, 0);
    HorizRows.assign(HorizStride * Taps, 0);
    KeepRows.assign(RowStride * Taps, 0);
    OutRow.assign(HorizStride, 0);
    Changes.clear();
    return true;
}

// ---- Tables and kernels -------------------------------------------------------------------------

double CSharpenAndBlur::SharpenRadiusToSigma(double r, double scale)
{
    // L counts the halvings of the output scale; C is the sigma wanted at a quarter scale.
    const double L = std::log(1 / scale) / 0.6931471805599453;
    // The two straight lines meet at r = 2.5, where both give 2.6, so the sigma has no jump there.
    const double C = r < 2.5 ? 0.4666666666666668 * r + 1.4333333333333331 : 0.2 * r + 2.1;
    // Moves linearly from r at full scale to C at a quarter: r = 1 at scale 0.5 has L = 1 and C =
    // 1.9, which gives 1.45. A scale above 1 makes L negative and the sigma moves the other way.
    if (L <= 2)
        return r + L * (C - r) / 2;
    // E is the growth per halving beyond a quarter scale. For r = 1 it is 3.6 - 1.9 = 1.7, so an
    // eighth scale (L = 3) gives 3.6.
    const double E = (r < 2.5 ? 0.2666666666666666 * r + 3.3333333333333335 : 0.31999999999999995 * r + 3.2) - C;
    return C + E * (L - 2);
}

// Unlike OutputSigma, this applies no 0.5 floor.
double CSharpenAndBlur::ScaledSharpenSigma(double r, double scale)
{
    return SharpenRadiusToSigma(r, scale) * scale;
}

int32_t CSharpenAndBlur::AmountForLevel(int32_t level, double amount, int32_t darkLevel)
{
    // An amount of 0 or less does not depend on the level. NaN lands here too and becomes 0.
    if (!(amount > 0))
        return ClampToInt32(std::trunc(amount));
    // Single precision but for f: the lower branch rises from -100 at level 0 to about 0 at
    // the dark level, the upper one from there to about the amount at 16383.
    const float c = std::clamp(1638400.0f / float(amount + 100), 1000.0f, 10000.0f);
    // f maps the curve's range 0..16384 to -100..amount. For amount 100 c is 8192 and f is 200 /
    // 16384, so the value c at the dark level maps to exactly 0. Below an amount of about 64 c is
    // held at 10000, and the dark level comes out slightly negative: -8 for amount 50.
    const double f = (amount + 100) / 16384.0;
    const float i = float(level);
    if (level < darkLevel) {
        const float D = float(darkLevel);
        // The quadratic through 0 at level 0 and c at level D. D is at least 1 here for levels
        // from 0 up, so the divisions are defined.
        const float m = i * (3.0f - (6.0f * D - 2.0f * c) / D) + ((3.0f * D - c) / (D * D)) * (i * i);
        return m > 0 && m < 16384 ? ClampToInt32(std::trunc(m * f - 100)) : -100;
    }
    if (darkLevel >= kMax14)
        return ClampToInt32(std::trunc(amount));  // an upper branch of one level has no slope
    const float span = float(kMax14 - darkLevel);
    const float t = i - float(darkLevel);
    // The quadratic continues from c at the dark level to 16383 at the top level; for amount 100
    // that top value maps to 99 after truncation.
    const float g = 3.0f * t + ((float(kMax14) - c - 3.0f * span) / (span * span)) * (t * t) + c;
    // A curve that leaves its range falls back to the full amount here, whereas the lower branch
    // falls back to -100.
    return g > 0 && g < 16384 ? ClampToInt32(std::trunc(g * f - 100)) : ClampToInt32(std::trunc(amount));
}

void CSharpenAndBlur::BuildTables()
{
    // The amount table; a dark limit of 0 starts it at the upper branch.
    const int32_t D = std::min<int32_t>(DarkLimit, kMax14);
    // An amount of 0 or less fills the table with that same value at each level, so the dark limit
    // then has no effect.
    for (int i = 0; i < kLevels; ++i)
        AmountTable[size_t(i)] = SharpenAmount <= 0 ? SharpenAmount : AmountForLevel(i, SharpenAmount, D);

    // The noise table: no sharpening for details below N - w, a ramp to full weight at N.
    const int N = NoiseLimit;
    const int v = gDebugValues[41].load();
    // The ramp is a quarter of the limit wide, or 128 for limits below 512; debug value 41 sets it
    // in tenths of that quarter. A limit of 640 gives w = 160, and a detail of 560 gets the weight
    // 255 x 80 / 160 = 127. With w at 0 or less the first test takes each d below N, so the
    // division is never reached; with N = 0 all weights are 255.
    const int w = v != 0 ? (N / 4) * v / 10 : (N < 512 ? 128 : N / 4);
    NoiseRampStart = N - w;
    NoiseRampWidth = w;
    for (int d = 0; d < kLevels; ++d) {
        if (d < N - w)
            NoiseTable[size_t(d)] = 0;
        else if (d < N)
            NoiseTable[size_t(d)] = uint8_t(255 * (d - (N - w)) / w);
        else
            NoiseTable[size_t(d)] = 255;
    }
    BuildKernels();
    // Only a positive chroma sigma selects three channels. This has to be set before SetWidth,
    // which sizes the rows by it.
    Channels = ChromaSigma > 0 ? 3 : 1;
}

void CSharpenAndBlur::BuildKernels()
{
    // A sigma of 0 means no blur, but GaussWeight would make it flat. With 0.1 the neighbours'
    // weights truncate to 0 and the kernel becomes 0, 10000, 0, which returns the row unchanged.
    const double sL = LumaSigma == 0 ? 0.1 : LumaSigma;
    // A chroma sigma of exactly -1 borrows the luminance sigma.
    double sC = ChromaSigma == -1 ? sL : ChromaSigma;
    if (sC == 0)
        sC = 0.1;
    Taps = 0;
    LumaSum = ChromaSum = 0;
    auto add = [&](int i) {
        const uint32_t wL = GaussWeight(i, sL), wC = GaussWeight(i, sC);
        LumaKernel[Taps] = wL;
        ChromaKernel[Taps] = wC;
        LumaSum += wL;
        ChromaSum += wC;
        ++Taps;
    };
    // Keeps a tap while its weight in either kernel exceeds a tenth of the peak, so both kernels
    // share one tap count. Sigma 2 has 1053 at distance 3 and 183 at distance 4, hence 7 taps. The
    // weights are symmetric, so the count is odd, and the range -4..4 keeps it within kMaxTaps.
    for (int i = -4; i <= 4; ++i)
        if (GaussWeight(i, sL) > 1000 || GaussWeight(i, sC) > 1000)
            add(i);
    // Only the centre passed the threshold. The kernel is rebuilt from index 0 with its two
    // neighbours, as the fixed-size passes start at 3 taps.
    if (Taps < 3) {
        Taps = 0;
        LumaSum = ChromaSum = 0;
        for (int i = -1; i <= 1; ++i)
            add(i);
    }
    if (ChromaSigma != 0) {
        // The kernel with the smaller sum is scaled up to the larger sum, then both down when
        // a centre weight would not fit 16 bits.
        const bool lumaSmaller = LumaSum < ChromaSum;
        std::array<uint32_t, kMaxTaps>& smaller = lumaSmaller ? LumaKernel : ChromaKernel;
        const uint32_t larger = std::max(LumaSum, ChromaSum), smallest = std::min(LumaSum, ChromaSum);
        if (smallest != larger && smallest > 0) {
            // Example with luminance sigma 1 and chroma sigma 2: the sums are 17724 and 35038, the
            // ratio is about 1.977, and the luminance centre weight grows from 10000 to 19768.
            const float ratio = float(larger) / float(smallest);
            for (int k = 0; k < Taps; ++k)
                smaller[size_t(k)] = uint32_t(float(smaller[size_t(k)]) * ratio);
            LumaSum = ChromaSum = larger;
        }
        const size_t centre = size_t(Taps / 2);
        const uint32_t top = std::max(LumaKernel[centre], ChromaKernel[centre]);
        // Happens when a narrow kernel is matched to a very wide one: luminance 0.1 with chroma
        // sigma 5 lifts the centre to about 70752, and the factor brings it back to about 65000.
        // Each weight is truncated separately, so the sums are added up afresh.
        if (top > 65500) {
            const float factor = 65000.0f / float(top);
            LumaSum = ChromaSum = 0;
            for (size_t k = 0; k < size_t(Taps); ++k) {
                LumaKernel[k] = uint32_t(float(LumaKernel[k]) * factor);
                ChromaKernel[k] = uint32_t(float(ChromaKernel[k]) * factor);
                LumaSum += LumaKernel[k];
                ChromaSum += ChromaKernel[k];
            }
        }
    }
    HalfWidth = uint8_t((Taps - 1) / 2);
}

// ---- The passes ---------------------------------------------------------------------------------

namespace {

using SharpenSimd::sDivider;

// The constant tap count lets the compiler unroll the inner loop. The input starts at the left
// padding, so in[x] to in[x + kTaps - 1] are centred on pixel x. The sum fits 32 bits: samples are
// at most 16383 and the weights add up to at most 90000, which makes 1474470000.
template <int kTaps>
void HorizontalLuma(const uint16_t* in, uint16_t* out, int32_t width, const uint32_t* kernel, const sDivider& div)
{
    uint32_t k[kTaps];
    for (int t = 0; t < kTaps; ++t)
        k[t] = kernel[t];
    for (int32_t x = 0; x < width; ++x) {
        uint32_t sum = 0;
        for (int t = 0; t < kTaps; ++t)
            sum += uint32_t(in[x + t]) * k[t];
        out[x] = uint16_t(div.Fast(sum));
    }
}

// Same sum as HorizontalLuma, taken down a column: rows must hold kTaps pointers in kernel order,
// each to at least width samples.
template <int kTaps>
void VerticalLuma(const uint16_t* const* rows, uint16_t* out, int32_t width, const uint32_t* kernel,
                  const sDivider& div)
{
    uint32_t k[kTaps];
    const uint16_t* r[kTaps];
    for (int t = 0; t < kTaps; ++t) {
        k[t] = kernel[t];
        r[t] = rows[t];
    }
    for (int32_t x = 0; x < width; ++x) {
        uint32_t sum = 0;
        for (int t = 0; t < kTaps; ++t)
            sum += uint32_t(r[t][x]) * k[t];
        out[x] = uint16_t(div.Fast(sum));
    }
}

/// Calls pass with the tap count as a constant (3, 5, 7 or 9); false for any other count.
template <class Pass>
bool ByTaps(int taps, Pass&& pass)
{
    switch (taps) {
    case 3: pass(std::integral_constant<int, 3>()); return true;
    case 5: pass(std::integral_constant<int, 5>()); return true;
    case 7: pass(std::integral_constant<int, 7>()); return true;
    case 9: pass(std::integral_constant<int, 9>()); return true;
    default: return false;
    }
}

}  // namespace

void CSharpenAndBlur::HorizontalPass(int slot)
{
    const uint16_t* in = RingRow(slot);
    uint16_t* out = HorizRow(slot);
    const int taps = Taps;
    const sDivider luma(LumaSum), chroma(ChromaSum);
    if (Channels == 1) {
        // The generic lambda receives the tap count as a type, so decltype(n)::value can serve as
        // a template argument.
        const auto pass = [&](auto n) { HorizontalLuma<decltype(n)::value>(in, out, Width, LumaKernel.data(), luma); };
        // Fast is used only when the divider reports exact for this sum; otherwise the loop below
        // divides by the general operator.
        if (luma.exact && ByTaps(taps, pass))
            return;
        for (int32_t x = 0; x < Width; ++x) {
            uint32_t sum = 0;
            for (int k = 0; k < taps; ++k)
                sum += uint32_t(in[x + k]) * LumaKernel[size_t(k)];
            out[x] = uint16_t(luma(sum));
        }
        return;
    }
    for (int32_t x = 0; x < Width; ++x) {
        uint32_t sum[3] = {0, 0, 0};
        for (int k = 0; k < taps; ++k) {
            const uint16_t* p = in + size_t(x + k) * 3;
            sum[0] += uint32_t(p[0]) * LumaKernel[size_t(k)];
            sum[1] += uint32_t(p[1]) * ChromaKernel[size_t(k)];
            sum[2] += uint32_t(p[2]) * ChromaKernel[size_t(k)];
        }
        out[size_t(x) * 3] = uint16_t(luma(sum[0]));
        out[size_t(x) * 3 + 1] = uint16_t(chroma(sum[1]));
        out[size_t(x) * 3 + 2] = uint16_t(chroma(sum[2]));
    }
}

void CSharpenAndBlur::VerticalPass()
{
    const uint16_t* rows[kMaxTaps];
    // The newest row is in slot RingIndex, so the slot after it is the oldest. With 5 taps and
    // RingIndex 1 the order is 2, 3, 4, 0, 1, and the centre weight meets slot 4, the slot
    // WriteOutput takes as its centre.
    for (int k = 0; k < Taps; ++k)
        rows[k] = HorizRow((RingIndex + 1 + k) % Taps);
    const int taps = Taps;
    uint16_t* out = OutRow.data();
    const sDivider luma(LumaSum), chroma(ChromaSum);
    if (Channels == 1) {
        const auto pass = [&](auto n) { VerticalLuma<decltype(n)::value>(rows, out, Width, LumaKernel.data(), luma); };
        if (luma.exact && ByTaps(taps, pass))
            return;
        for (int32_t x = 0; x < Width; ++x) {
            uint32_t sum = 0;
            for (int k = 0; k < taps; ++k)
                sum += uint32_t(rows[k][x]) * LumaKernel[size_t(k)];
            out[x] = uint16_t(luma(sum));
        }
        return;
    }
    for (size_t i = 0; i < size_t(Width) * 3; ++i) {
        const bool first = i % 3 == 0;
        const std::array<uint32_t, kMaxTaps>& kernel = first ? LumaKernel : ChromaKernel;
        uint32_t sum = 0;
        for (int k = 0; k < taps; ++k)
            sum += uint32_t(rows[k][i]) * kernel[size_t(k)];
        out[i] = uint16_t(first ? luma(sum) : chroma(sum));
    }
}

// Runs the horizontal pass right on arrival, so each row is convolved horizontally once although
// it takes part in several output rows.
void CSharpenAndBlur::FeedRow(const uint16_t* input, int slot)
{
    const size_t n = size_t(Width);
    const size_t ch = size_t(Channels), hw = HalfWidth;
    uint16_t* row = RingRow(slot);
    // The pixels go behind room for HalfWidth padding pixels, which the loop below fills.
    uint16_t* data = row + hw * ch;
    if (Channels == 3) {
        CColorManager::SplitLumaChroma(input, data, KeepRow(slot), n);
        for (size_t i = 0; i < n * ch; i += ch)
            data[i] = std::min<uint16_t>(data[i], kMax14);
    } else {
        LuminanceRow(input, KeepRow(slot), data, n);
    }
    // Repeats the edge pixels so that the kernel needs no special case at the borders: with
    // HalfWidth 2 the pixels a b c become a a a b c c c. In chroma mode all three channels are
    // repeated.
    for (size_t k = 0; k < hw; ++k)
        for (size_t c = 0; c < ch; ++c) {
            row[k * ch + c] = data[c];
            data[(n + k) * ch + c] = data[(n - 1) * ch + c];
        }
    HorizontalPass(slot);
}

void CSharpenAndBlur::LuminanceRow(const uint16_t* input, uint16_t* kept, uint16_t* luma, size_t n)
{
    // The untouched RGB copy is what the sharpening change is added to later, once the row has
    // become the centre of the window.
    std::memcpy(kept, input, n * 3 * sizeof(uint16_t));
    CColorManager::WeightedLuminance(nullptr, input, luma, n);
    // Rows are 14-bit; a larger luminance is taken as 16383, which also keeps the kernels'
    // 32-bit sums from wrapping.
    for (size_t i = 0; i < n; ++i)
        luma[i] = std::min<uint16_t>(luma[i], kMax14);
}

// The slots must differ, as memcpy does not allow overlap; ProcessLine copies to the next slot of
// a ring of at least 3.
void CSharpenAndBlur::CopySlot(int from, int to)
{
    std::memcpy(RingRow(to), RingRow(from), RingStride * sizeof(uint16_t));
    std::memcpy(HorizRow(to), HorizRow(from), HorizStride * sizeof(uint16_t));
    std::memcpy(KeepRow(to), KeepRow(from), RowStride * sizeof(uint16_t));
}

int32_t CSharpenAndBlur::AmountAt(int level, int32_t x) const
{
    if (Position == nullptr)
        return AmountTable[size_t(level)];
    // The amount grows with the squared distance from the image centre, by C at the corners.
    const double dx = double(Position->OriginX) + x, dy = double(Position->OriginY) + RowsIn;
    // RadiusSquared is above 0 whenever a record is set, because Configure drops a record without
    // extent. The amount changes per pixel here, so the curve is computed directly instead of read
    // from the table.
    const double A = (dx * dx + dy * dy) / RadiusSquared * Position->CornerGain + SharpenAmount;
    return AmountForLevel(level, A, std::min<int32_t>(DarkLimit, kMax14));
}

void CSharpenAndBlur::WriteOutput(uint16_t* output, std::span<const float> localAmounts)
{
    // The blur in OutRow belongs to the row HalfWidth slots before the newest. Adding Taps keeps
    // the remainder from going negative: RingIndex 1 with 5 taps gives slot 4.
    const int centre = (RingIndex - HalfWidth + Taps) % Taps;
    const size_t ch = size_t(Channels);
    const uint16_t* luma = RingRow(centre) + size_t(HalfWidth) * ch;
    const uint16_t* kept = KeepRow(centre);
    const uint16_t* blurred = OutRow.data();
    const size_t n = size_t(Width);
    // The sharpening of pixel x: (Y0 - Yb) x amount x weight / 25500, the weight by the size
    // of the detail |Yb - level|.
    auto levelOf = [&](size_t x) { return std::min<int32_t>(luma[x * ch], kMax14); };
    auto delta = [&](size_t x, int32_t amount) {
        const int32_t y0 = luma[x * ch], yb = blurred[x * ch];
        const int32_t d = std::min(std::abs(yb - levelOf(x)), kMax14);
        // 25500 is 100 percent times the full weight 255. A luminance of 1000 over a blur of 900
        // with amount 50 and full weight adds 50. An amount of -100 cancels the whole difference,
        // so dark levels are softened towards the blur. The 64-bit product cannot overflow.
        return (int64_t(y0) - yb) * amount * NoiseTable[size_t(d)] / 25500;
    };
    if (Channels == 3) {
        CColorManager::MergeLumaChroma(blurred, kept, output, n);
        // With an amount below 1 the merged row is already the result. Local amounts are not read
        // in this mode.
        if (SharpenAmount < 1)
            return;
        for (size_t x = 0; x < n; ++x) {
            const int64_t dv = delta(x, AmountAt(levelOf(x), int32_t(x)));
            for (size_t c = 0; c < 3; ++c)
                output[x * 3 + c] = uint16_t(std::clamp<int64_t>(output[x * 3 + c] + dv, 0, kMax14));
        }
        return;
    }
    // ProcessLine has already passed such rows through when the chroma sigma is 0, so this is
    // reached with a negative one. The row comes out unchanged but HalfWidth rows late.
    if (SharpenAmount == 0 && localAmounts.empty()) {
        std::memcpy(output, kept, n * 3 * sizeof(uint16_t));
        return;
    }
    // The only route to the virtual SharpenRow: a position record or local amounts need an amount
    // per pixel, which the table cannot give.
    if (Position == nullptr && localAmounts.empty()) {
        SharpenRow(luma, blurred, kept, output, n);
        return;
    }
    for (size_t x = 0; x < n; ++x) {
        int32_t amount = AmountAt(levelOf(x), int32_t(x));
        if (!localAmounts.empty()) {
            const float local = localAmounts[x];
            // A NaN or infinite local amount adds nothing, and the clamp keeps the other values
            // small enough for the sum below.
            const double add = std::isfinite(local) ? std::trunc(std::clamp(double(local), -1e6, 1e6)) : 0.0;
            // With local amounts the total stays within 0..1000, so the negative amounts of dark
            // levels no longer soften: -100 from the table plus 30 gives 0.
            amount = int32_t(std::clamp(double(amount) + add, 0.0, 1000.0));
        }
        const int64_t dv = delta(x, amount);
        for (size_t c = 0; c < 3; ++c)
            output[x * 3 + c] = uint16_t(std::clamp<int64_t>(kept[x * 3 + c] + dv, 0, kMax14));
    }
}

void CSharpenAndBlur::SharpenRow(const uint16_t* luma, const uint16_t* blurred, const uint16_t* kept,
                                 uint16_t* output, size_t n)
{
    // The common case in one tight loop: the amount straight from the table. The change of
    // each pixel first (table lookups), then every sample in a loop that vectorises.
    // |dv| <= 16383 x 32767 x 255 / 25500: the sum with a sample fits 32 bits.
    const int32_t* amounts = AmountTable.data();
    const uint8_t* weights = NoiseTable.data();
    if (Changes.size() < n * 3)
        Changes.resize(n * 3);  // on first use: the vector rows have no need of it
    int32_t* change = Changes.data();
    for (size_t x = 0; x < n; ++x) {
        const int32_t y0 = luma[x], yb = blurred[x];
        const int32_t level = std::min(y0, kMax14);
        const int32_t d = std::min(std::abs(yb - level), kMax14);
        const int32_t dv = SharpenSimd::SharpenChange(y0, yb, amounts[level], weights[d]);
        // One change is stored for all three samples of a pixel, so the second loop runs over
        // plain arrays. Equal steps on red, green and blue keep their differences, except where a
        // sample hits the limits.
        change[x * 3] = change[x * 3 + 1] = change[x * 3 + 2] = dv;
    }
    for (size_t i = 0; i < n * 3; ++i)
        output[i] = SharpenSimd::SharpenedSample(kept[i], change[i]);
}

bool CSharpenAndBlur::ProcessLine(std::span<const uint16_t> input, std::span<uint16_t> output,
                                  std::span<const float> localAmounts)
{
    const size_t samples = size_t(Width) * 3;
    // All sizes are checked before any sample is read or the ring moves, so a refused row leaves
    // the run as it was. An empty output is allowed.
    if (Width <= 0 || input.size() < samples || (!output.empty() && output.size() < samples) ||
        (!localAmounts.empty() && localAmounts.size() < size_t(Width))) {
        DebugLog("Error! CSharpenAndBlur::ProcessLine() rows of %zu, %zu samples and %zu amounts for a width of %d "
                 "refused",
                 input.size(), output.size(), localAmounts.size(), Width);
        return false;
    }
    // Nothing to compute: the row is returned at once, without the delay of HalfWidth rows, and
    // neither the ring nor RowsIn is touched.
    if (SharpenAmount == 0 && localAmounts.empty() && ChromaSigma == 0) {
        if (!output.empty())
            std::memcpy(output.data(), input.data(), samples * sizeof(uint16_t));
        return true;
    }
    FeedRow(input.data(), RingIndex);
    // With 5 taps row 0 goes into slot 0 and is copied to slots 1 and 2; rows 1 and 2 then fill
    // slots 3 and 4. The window holds rows 0, 0, 0, 1, 2, whose centre is row 0, the first output.
    if (RowsIn == 0) {
        // The first row stands for the rows above the image as well.
        for (int k = 0; k < HalfWidth; ++k) {
            const int from = RingIndex;
            RingIndex = int16_t((RingIndex + 1) % Taps);
            CopySlot(from, RingIndex);
        }
    }
    bool wrote = false;
    // A call without an output still feeds the ring, so a caller can run in rows whose results it
    // does not want.
    if (!output.empty() && RowsIn >= HalfWidth) {
        VerticalPass();
        WriteOutput(output.data(), localAmounts);
        wrote = true;
    }
    // Counted after the output, because the test above and AmountAt read RowsIn as the index of
    // the row just fed.
    ++RowsIn;
    RingIndex = int16_t((RingIndex + 1) % Taps);
    return wrote;
}

void RegisterSharpener()
{
    // The image data's sharpener: the correction's settings at the output scale a (the
    // second parameter has no use here), with the vector passes where the processor has them.
    SetSharpenFilterMaker(
        [](int32_t lineWidth, CImageCorrection* correction, CImageData* imageData, double a,
           double, bool) -> std::shared_ptr<CSharpenAndBlur> {
            // Each call makes a new object with its own ring, which suits the rule of one stream
            // of rows per object.
            return std::make_shared<CSharpenAndBlurSSE>(lineWidth, correction, imageData, a);
        });
    RegisterSharpnessStage();
}
