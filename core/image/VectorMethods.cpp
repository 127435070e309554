/*
 * Corrects, filters and converts rows of 16-bit image samples: raw rows lose their black level and
 * take offsets and gains, and interleaved three-channel rows go through matrices, sharpening,
 * ratio filters or a table-driven colour correction. Most functions work only on the buffers they
 * are given; the instance behind gVectorMethods also keeps one FFT object for reuse between calls.
 * Colour correction is the longest path: ColorCorrectRow checks the tables, derives constants and
 * picks a CorrectRow variant, which passes blocks of up to 64 pixels through BlockPositions,
 * BlockChannels and BlockOutput in that order. These three share one sCorrectBlock, each reading
 * what the earlier ones left there.
 */
#include "core/image/VectorMethods.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/ColorCorrection.h"
#include "core/image/FFT2D.h"
#include "core/image/VectorMethodsPrivate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// The one instance; a pointer to it is a constant, so gVectorMethods is set before any code
// of any unit runs.
CVectorMethodsSSE2 sVectorMethods;

uint16_t Limit(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

// The inner max keeps the upper bound from falling below 0, as std::clamp needs ordered bounds; a
// count of 0 therefore gives index 0.
int32_t ClampIndex(int32_t i, int32_t count)
{
    return std::clamp(i, 0, std::max(count - 1, 0));
}

// (n, p, q) triplet k of a row of four, the index limited to the four.
struct sTriplet {
    double n, p, q;
};
sTriplet Triplet(const int16_t* row, int32_t k)
{
    // Neighbours outside the quad repeat its edge: k = -1 reads triplet 0 and k = 4 reads triplet
    // 3, so a row needs just twelve samples.
    k = std::clamp(k, 0, 3);
    return {double(row[3 * k]), double(row[3 * k + 1]), double(row[3 * k + 2])};
}

// The larger of the lower of a and b, and c capped at the higher. For 5, 1, 3 that is max(1,
// min(5, 3)) = 3.
double Median3(double a, double b, double c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Pixels of a row converted together. Each step of the conversion runs over the whole block
// in a loop of its own without branches, which the compiler turns into vector code; only the
// table and curve reads go a pixel at a time. The block's numbers stay in the first-level cache.
constexpr int32_t kCorrectBlock = 64;

struct sCorrectBlock {
    /// The input samples, R G B after each other as in the row.
    alignas(16) double rgb[3 * kCorrectBlock];
    // Luminance and chroma weight. fu and fv serve twice: first the unlimited table position, then
    // the fraction inside the cell once iu and iv hold its whole part.
    alignas(16) double y[kCorrectBlock], yf[kCorrectBlock], fu[kCorrectBlock], fv[kCorrectBlock];
    alignas(16) int32_t iu[kCorrectBlock], iv[kCorrectBlock];
    /// Y f times the interpolated (a, b) of each pixel, pixel after pixel.
    alignas(16) double pq[2 * kCorrectBlock];
    /// Y + the chroma's share of each channel before the curve, and its curve index.
    alignas(16) double x[3][kCorrectBlock];
    alignas(16) int32_t index[3][kCorrectBlock];
};

// The luminance, the chroma weight Y f and the table position of each pixel. A pixel whose Y
// is not positive is computed too (its divisions give infinities or NaN, which the position's
// limits turn into a cell inside the table) and written black at the end. Three loops, each
// with few enough constants to keep them in registers.
template <bool skipLuminanceLimit>
void BlockPositions(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k, sCorrectBlock& q,
                    int32_t n)
{
    {
        // Y and the table position before its limits (kept in fu and fv for the next loop).
        const double m0 = k.m[0], m1 = k.m[1], m2 = k.m[2], m3 = k.m[3], m4 = k.m[4], m5 = k.m[5];
        const double m6 = k.m[6], m7 = k.m[7], m8 = k.m[8], s = k.s;
        const double uLow = cc.fTableULow, vLow = cc.fTableVLow;
        for (int32_t i = 0; i < n; ++i) {
            const double R = q.rgb[3 * i], G = q.rgb[3 * i + 1], B = q.rgb[3 * i + 2];
            const double Y = m0 * R + m1 * G + m2 * B;
            const double U = m3 * R + m4 * G + m5 * B;
            const double V = m6 * R + m7 * G + m8 * B;
            // Dividing by Y makes the table position independent of brightness: doubling R, G and
            // B doubles U and V but halves sy.
            const double sy = s / Y;
            q.y[i] = Y;
            q.fu[i] = U * sy - uLow;
            q.fv[i] = V * sy - vLow;
        }
    }
    {
        // At most the last cell but one (a NaN stays), then at least 0 (a NaN fails the test and
        // is 0). Each limit is one selection between variables, which the compiler keeps a
        // single min or mask instead of merging the two into a chain of masks.
        const double uMax = k.uMax, vMax = k.vMax;
        for (int32_t i = 0; i < n; ++i) {
            const double tu = q.fu[i], tv = q.fv[i];
            const double mu = uMax < tu ? uMax : tu, mv = vMax < tv ? vMax : tv;
            const double u = mu > 0.0 ? mu : 0.0;
            const double v = mv > 0.0 ? mv : 0.0;
            // The limited position is not negative, so the cast rounds down: 12.75 becomes cell 12
            // with fraction 0.75. A position held at uMax has fraction 0.
            const int32_t iu = int32_t(u), iv = int32_t(v);
            q.iu[i] = iu;
            q.iv[i] = iv;
            q.fu[i] = u - iu;
            q.fv[i] = v - iv;
        }
    }
    const double t1 = cc.fDesatHigh, t2 = cc.fDesatLow, rampScale = k.rampScale;
    const double lumHigh = cc.fLumHigh, lumLow = cc.fLumLow, lumLin = cc.fLumLin, lumQuad = cc.fLumQuad;
    const double lumConst = cc.fLumConst, lumSlope = cc.fLumLowSlope;
    for (int32_t i = 0; i < n; ++i) {
        const double R = q.rgb[3 * i], G = q.rgb[3 * i + 1], B = q.rgb[3 * i + 2];
        const double Y = q.y[i];
        // The deviation from the mean and the mean, both times 3: exact in integers, and their
        // ratio is dev / mean without dividing by 3.
        const double sum = R + G + B;
        // For 100, 200, 300 the sum is 600 and dev3 is 300, a ratio of 0.5, the same as a
        // deviation of 100 over a mean of 200.
        const double dev3 =
            std::max(std::max(std::fabs(3.0 * R - sum), std::fabs(3.0 * G - sum)), std::fabs(3.0 * B - sum));
        // Rises from 0 at the low desaturation limit to 1 at the high one. With limits 0.1 and
        // 0.3, a ratio of 0.2 gives (0.2 - 0.1) * 5 = 0.5.
        const double ramp = (dev3 / sum - t2) * rampScale;
        // Compares by multiplication, so an all-zero pixel, whose ramp is NaN, fails the test and
        // takes 1.0 instead.
        double f = sum * t1 > dev3 ? ramp : 1.0;
        if constexpr (!skipLuminanceLimit) {
            const double mid = lumLin * Y + lumQuad * Y * Y + lumConst;
            const double low = lumSlope * Y;
            // The cap on the chroma weight by luminance: none above lumHigh, a quadratic between
            // the limits, a line through zero below. The smaller of cap and ramp wins.
            const double L = Y > lumHigh ? 1.0 : (Y > lumLow ? mid : low);
            f = f < L ? f : L;
        }
        // Below the low limit the ramp is negative; unlimited, it would turn the chroma to its
        // opposite instead of removing it.
        f = f > 0.0 ? f : 0.0;
        q.yf[i] = Y * f;
    }
}

// The chroma of each pixel interpolated in the table, and each channel before the curve.
// A pixel's a and b are interpolated side by side, so that each corner is read as its pair.
void BlockChannels(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k, sCorrectBlock& q,
                   int32_t n)
{
    const double* table = cc.GetChromaTable().data();
    const size_t width = size_t(k.width);
    for (int32_t i = 0; i < n; ++i) {
        // The table holds (a, b) pairs, width pairs to a row of V. With width 40, iv = 2 and iu =
        // 5, the cell's first corner is at 2 * (80 + 5) = 170.
        const double* t = table + 2 * (size_t(q.iv[i]) * width + size_t(q.iu[i]));
        const double* t2 = t + 2 * width;
        const double fu = q.fu[i], fv = q.fv[i], yf = q.yf[i];
        // Both results before either is stored: a store between the loads, which could reach
        // the table as far as the compiler knows, would keep it from pairing them.
        double pq[2];
        for (int c = 0; c < 2; ++c) {
            // Interpolates along U in the two neighbouring table rows, then along V between the
            // two results.
            const double low = t[c] + fu * (t[2 + c] - t[c]);
            const double high = t2[c] + fu * (t2[2 + c] - t2[c]);
            pq[c] = yf * (low + fv * (high - low));
        }
        q.pq[2 * i] = pq[0];
        q.pq[2 * i + 1] = pq[1];
    }
    const double n0 = k.n[0], n1 = k.n[1], n2 = k.n[2], n3 = k.n[3], n4 = k.n[4], n5 = k.n[5];
    for (int32_t i = 0; i < n; ++i) {
        const double P = q.pq[2 * i], Q = q.pq[2 * i + 1];
        const double Y = q.y[i];
        // P and Q carry the weight Y f, so a pixel with f = 0 gets Y in all three channels and
        // comes out grey. The factors n already contain the division that undoes the chroma scale.
        q.x[0][i] = Y + n0 * P + n1 * Q;
        q.x[1][i] = Y + n2 * P + n3 * Q;
        q.x[2][i] = Y + n4 * P + n5 * Q;
    }
    // CurveIndex, with its upper limit a variable and taken first, so that each limit stays one
    // selection (a min, then a mask) as in the positions above.
    const double top = k.indexLimit;
    for (int c = 0; c < 3; ++c)
        for (int32_t i = 0; i < n; ++i) {
            const double x = q.x[c][i];
            const double limited = top < x ? top : x;
            q.index[c][i] = int32_t(limited > 0.0 ? limited : 0.0);
        }
}

// The output pixels of the block through the curves as the output mode says.
template <vectormethods::eOutputMode mode>
void BlockOutput(const CColorCorrection& cc, const sCorrectBlock& q, uint16_t* out, int32_t n)
{
    using vectormethods::CurveIndex;
    const uint16_t* c1 = cc.fCurve1.data();
    const uint16_t* c2 = cc.fCurve2.data();
    for (int32_t i = 0; i < n; ++i, out += 3) {
        const double Y = q.y[i];
        // Written as a negation so that a NaN luminance is black as well. The indices computed for
        // such a pixel go unused.
        if (!(Y > 0.0)) {
            out[0] = out[1] = out[2] = 0;
            continue;
        }
        const int32_t ir = q.index[0][i], ig = q.index[1][i], ib = q.index[2][i];
        if constexpr (mode == vectormethods::kMatrixOutput) {
            const double r = c1[ir], g = c1[ig], b = c1[ib];
            // The matrix works on values that have been through the first curve, and its results
            // index the second. Its rows sum to 0.99933, 1.00000 and 1.00455, so equal channels
            // stay nearly equal.
            out[0] = c2[CurveIndex(1.26915 * r - 0.10988 * g - 0.15994 * b)];
            out[1] = c2[CurveIndex(-0.13881 * r + 1.13687 * g + 0.00194 * b)];
            out[2] = c2[CurveIndex(0.00011 * r - 0.06228 * g + 1.06672 * b)];
        } else if constexpr (mode == vectormethods::kLuminanceOutput) {
            const double yc = std::min(Y, 65535.0);
            // The change the first curve makes to the luminance is added to all three channels,
            // which keeps their differences. If Y = 1000 maps to 1200, each channel rises by 200
            // before the second curve.
            const double d = c1[CurveIndex(yc)] - yc;
            out[0] = c2[CurveIndex(q.x[0][i] + d)];
            out[1] = c2[CurveIndex(q.x[1][i] + d)];
            out[2] = c2[CurveIndex(q.x[2][i] + d)];
        } else if constexpr (mode == vectormethods::kCurve2Output) {
            const double r = c1[ir], g = c1[ig], b = c1[ib];
            // The weights sum to 1, so a grey pixel's luminance is its own value. Here the second
            // curve is read at the luminance alone, and its change d is then added to each
            // channel.
            const double lum = std::clamp(0.29876 * r + 0.58661 * g + 0.11463 * b, 0.0, 65535.0);
            const double d = c2[CurveIndex(lum)] - lum;
            out[0] = uint16_t(std::clamp(r + d, 0.0, 65535.0));
            // A green whose index into the first curve is 0 stays 0 even when d is positive; red
            // and blue take d in every case.
            out[1] = ig == 0 ? 0 : uint16_t(std::clamp(g + d, 0.0, 65535.0));
            out[2] = uint16_t(std::clamp(b + d, 0.0, 65535.0));
        } else {
            out[0] = c1[ir];
            out[1] = c1[ig];
            out[2] = c1[ib];
        }
    }
}

// Mode and limit flag are template arguments, so their tests vanish from the pixel loops. A count
// of 150 runs as blocks of 64, 64 and 22 pixels.
template <vectormethods::eOutputMode mode, bool skipLuminanceLimit>
void CorrectRow(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k, uint16_t* out,
                const uint16_t* in, int32_t count)
{
    sCorrectBlock q;
    for (int32_t start = 0; start < count; start += kCorrectBlock) {
        const int32_t n = std::min(kCorrectBlock, count - start);
        // The whole block is read before any of it is written: out may be in.
        const uint16_t* p = in + 3 * size_t(start);
        for (int32_t i = 0; i < 3 * n; ++i)
            q.rgb[i] = p[i];
        BlockPositions<skipLuminanceLimit>(cc, k, q, n);
        BlockChannels(cc, k, q, n);
        BlockOutput<mode>(cc, q, out + 3 * size_t(start), n);
    }
}

// Cuts toward zero within -32767..32767. NaN, the one value not equal to itself, is caught first
// because std::clamp would let it through to the integer conversion.
int32_t LimitSigned(double v)
{
    if (!(v == v))
        return 0;
    return int32_t(std::clamp(v, -32767.0, 32767.0));
}

}  // namespace

CVectorMethods* gVectorMethods = &sVectorMethods;


// Defined here, where CFFT2D is a complete type, because destroying fFFT needs its destructor.
CVectorMethods::~CVectorMethods() = default;

void* CVectorMethods::PassPointer(void* pointer)
{
    return pointer;
}

// Subtracts a per-column black level and a scaled offset, then applies the column gain and a
// factor chosen by column parity. The sums are taken from the finished, limited values, and
// sums[0] and sums[1] are overwritten, not added to.
void CVectorMethods::CorrectRawRowPair(uint16_t* row, const int16_t* offsets, const uint16_t* gains, int32_t count,
                                       uint16_t* blackRow, int16_t increment, int32_t offsetFactor, uint32_t* sums,
                                       uint32_t evenFactor, uint32_t oddFactor, tSaturationCallback callback,
                                       void* userData)
{
    uint32_t sum[2] = {0, 0};
    for (int32_t i = 0; i < count; ++i) {
        // The black level is read before the increment is stored, so the increment takes effect
        // with the next row that uses blackRow.
        const int32_t g = blackRow[i];
        if (increment != 0)
            blackRow[i] = uint16_t(g + increment);
        // Tests the raw sample, so it has to come before row[i] is overwritten. The callback gets
        // the column; the sample is still corrected afterwards.
        if (row[i] >= 65000 && callback != nullptr)
            callback(userData, i);
        const int32_t d = int32_t(row[i]) - g - ((int32_t(offsets[i]) * offsetFactor) >> 12);
        uint32_t result = 0;
        if (d > 0) {
            // A gain of 32768 means 1.0 and a parity factor of 8192 means 1.0. For d = 1000, gain
            // 49152 and factor 16384 the steps give 1500, then 3000.
            const uint64_t scaled = (uint64_t(d) * gains[i]) >> 15;
            result = uint32_t(std::min<uint64_t>(65535, (scaled * ((i & 1) != 0 ? oddFactor : evenFactor)) >> 13));
        }
        row[i] = uint16_t(result);
        // Each 32-bit sum holds 65537 samples of 65535 before it would wrap, which bounds the row
        // at about 131000 columns at full scale.
        sum[i & 1] += result;
    }
    sums[0] = sum[0];
    sums[1] = sum[1];
}

void CVectorMethods::MatrixRGBClamped(uint16_t* out, const uint16_t* in, int32_t count, const float* m)
{
    for (int32_t i = 0; i < count; ++i) {
        // All three inputs are read before any output is stored, so out may be the same row as in.
        const float r = in[3 * i], g = in[3 * i + 1], b = in[3 * i + 2];
        for (int c = 0; c < 3; ++c) {
            const float v = (m[3 * c] * r + m[3 * c + 1] * g) + m[3 * c + 2] * b;
            // The limits are tested before the cast, since converting a float outside the target's
            // range is undefined. A NaN fails both tests and gives 0.
            out[3 * i + c] = v >= 65535.0f ? 65535 : (v > 0.0f ? uint16_t(v) : 0);
        }
    }
}

// Keeps a single transform object, reused while the size stays the same; alternating between two
// sizes builds a new one at each change. After a failure none is kept, so the next call tries
// again.
bool CVectorMethods::PrepareFFT2D(int32_t rows, int32_t columns)
{
    if (fFFT != nullptr && fFFT->fRows == rows && fFFT->fColumns == columns)
        return true;
    fFFT = std::make_unique<CFFT2D>(rows, columns);
    if (!fFFT->IsValid()) {
        fFFT.reset();
        return false;
    }
    return true;
}

void CVectorMethods::ReleaseFFT2D()
{
    fFFT.reset();
}

// Prepares the transform itself, so calling PrepareFFT2D beforehand only moves the set-up cost to
// an earlier moment. The object stays for later calls until ReleaseFFT2D or another size replaces
// it.
bool CVectorMethods::FFT2D(int32_t rows, int32_t columns, bool inverse, double** rowPointers)
{
    if (!PrepareFFT2D(rows, columns) || rowPointers == nullptr)
        return false;
    return fFFT->Real(inverse ? -1 : +1, rowPointers);
}

void CVectorMethods::BlendHighlightQuad(uint32_t* out, const uint32_t* levels, const uint32_t* values,
                                        const uint32_t* scales)
{
    for (int k = 0; k < 4; ++k) {
        const uint64_t v = levels[k], r = values[k], w = scales[k];
        uint64_t result;
        // Levels under 128 pass the value through unchanged, which also keeps zero out of the
        // divisions below.
        if (v < 128) {
            result = r;
        } else if (3 * w >= 2 * v) {
            result = (w * r) / v;
        } else {
            // Here w / v is below 2/3, so t stays within 0..256 and 256 - t cannot wrap. It mixes
            // w with the scaled value: v = 1000, w = 500, r = 2000 give t = 192 and (64 * 500 +
            // 192 * 1000) / 256 = 875. As w / v nears 2/3, t nears 256 and the result meets the
            // branch above.
            const uint64_t t = (384 * w) / v;
            result = ((256 - t) * w + ((r * w) / v) * t) >> 8;
        }
        out[k] = uint32_t(std::min<uint64_t>(result, 65535));
    }
}

void CVectorMethods::MatrixRGBTruncated(int16_t* out, const uint16_t* in, int32_t count, const float* m)
{
    for (int32_t i = 0; i < count; ++i) {
        const double r = in[3 * i], g = in[3 * i + 1], b = in[3 * i + 2];
        for (int c = 0; c < 3; ++c) {
            const double v = (double(m[3 * c]) * r + double(m[3 * c + 1]) * g) + double(m[3 * c + 2]) * b;
            // Truncated toward zero, low 16 bits kept: the result wraps instead of clamping.
            const double t = std::clamp(std::trunc(v), -9.0e15, 9.0e15);
            out[3 * i + c] = int16_t(uint16_t(uint64_t(int64_t(t == t ? t : 0.0))));
        }
    }
}

// Sharpens channel 0 against a weighted 5x5 neighbourhood and then applies the matrix, with
// channels 1 and 2 taken as they are. rows[2] is the row being processed, and all five pointers
// are read for every pixel. out must not be one of these rows, since later pixels still read the
// earlier samples as neighbours.
void CVectorMethods::SharpenAndMatrixRow(uint16_t* out, const int16_t* const rows[5], int32_t count,
                                         const float* m, const float* weights, float amount)
{
    const double w0 = weights[0], w1 = weights[1], w2 = weights[2], w3 = weights[3], w4 = weights[4],
                 w5 = weights[5];
    for (int32_t x = 0; x < count; ++x) {
        // Channel 0 of the neighbour (dx, dy), as a signed sample, the column held at the row ends.
        auto L0 = [&](int32_t dx, int32_t dy) { return double(rows[2 + dy][3 * ClampIndex(x + dx, count)]); };
        auto C = [&](int32_t dx, int32_t dy, int c) { return double(rows[2 + dy][3 * ClampIndex(x + dx, count) + c]); };
        const double L = double(uint16_t(rows[2][3 * x]));
        const double corners = L0(-2, -2) + L0(2, -2) + L0(-2, 2) + L0(2, 2);
        const double knights = L0(-1, -2) + L0(1, -2) + L0(-1, 2) + L0(1, 2) + L0(-2, -1) + L0(2, -1) +
                               L0(-2, 1) + L0(2, 1);
        const double far = L0(0, -2) + L0(0, 2) + L0(-2, 0) + L0(2, 0);
        const double diagonals = L0(-1, -1) + L0(1, -1) + L0(-1, 1) + L0(1, 1);
        const double cross = L0(0, -1) + L0(0, 1) + L0(-1, 0) + L0(1, 0);
        // The weights go by distance from the centre and cover 1 + 4 + 4 + 4 + 8 + 4 = 25 samples.
        // When the weights over all 25 sum to 1, a flat area gives P = L and stays unchanged.
        const double P = w5 * corners + (w4 * knights + (w3 * far + (w2 * diagonals + (w0 * L + w1 * cross))));
        const double A1 = std::fabs(C(0, 0, 1) + C(0, -1, 1) + C(0, 1, 1) + C(-1, 0, 1) + C(1, 0, 1));
        const double A2 = std::fabs(C(0, 0, 2) + C(0, -1, 2) + C(0, 1, 2) + C(-1, 0, 2) + C(1, 0, 2));
        double Ls = L;
        // Where both channel sums over the cross exceed P, the ordinary sharpening is replaced.
        // With a positive amount and P = 100, a larger sum of 180 gives d = 80 and a negative g,
        // leaving L alone; a sum of 500 gives d = 400 and g = 0.75 * amount. d is above 0 here, so
        // the division is defined.
        if (A1 > P && A2 > P) {
            const double d = std::max(A1, A2) - P;
            const double g = amount - P * amount / d;
            if (g > 0)
                Ls = L + (L - d) * g;
        } else {
            // Moves L away from the local mean: L = 1000, P = 900 and an amount of 0.5 give 1050.
            Ls = L + (L - P) * amount;
        }
        const double a = rows[2][3 * x + 1], b = rows[2][3 * x + 2];
        for (int c = 0; c < 3; ++c) {
            const double v = double(m[3 * c]) * Ls + double(m[3 * c + 1]) * a + double(m[3 * c + 2]) * b;
            out[3 * x + c] = vectormethods::CurveIndex(v);
        }
    }
}

// Takes p / n and q / n over the 3x3 triplets around each of four positions, reduces them by
// medians and multiplies back by the centre's n. This restores p and q at the centre's own level
// while dropping outlying ratios.
void CVectorMethods::MedianRatioQuad(int32_t* out1, int32_t* out2, const int16_t* rowA, const int16_t* rowB,
                                     const int16_t* rowC)
{
    const int16_t* rows[3] = {rowA, rowB, rowC};
    for (int32_t k = 0; k < 4; ++k) {
        double pm[3], qm[3];
        double others = 0.0;
        for (int r = 0; r < 3; ++r) {
            double p[3], q[3];
            for (int j = 0; j < 3; ++j) {
                const sTriplet t = Triplet(rows[r], k - 1 + j);
                // An n below 1 counts as ratio 0, which avoids a division by zero but still takes
                // part in the median.
                p[j] = t.n < 1 ? 0.0 : t.p / t.n;
                q[j] = t.n < 1 ? 0.0 : t.q / t.n;
                if (r != 1 || j != 1)
                    others += t.n;
            }
            // A median per row, then the median of those three, can differ from the median of all
            // nine: rows (1, 2, 9), (3, 4, 5), (6, 7, 8) give 4, not 5.
            pm[r] = Median3(p[0], p[1], p[2]);
            qm[r] = Median3(q[0], q[1], q[2]);
        }
        const double c = Triplet(rowB, k).n;
        const double e = others / 8.0;
        // A centre darker than the mean of its eight neighbours is damped further. With c = 50, e
        // = 100 and a median ratio of 0.4 the result is 0.4 * 50 * 0.5 = 10.
        const double f = c < e ? c / e : 1.0;
        out1[k] = LimitSigned(Median3(pm[0], pm[1], pm[2]) * c * f);
        out2[k] = LimitSigned(Median3(qm[0], qm[1], qm[2]) * c * f);
    }
}

void CVectorMethods::MeanRatioQuad(int32_t* out1, int32_t* out2, const int16_t* rowA, const int16_t* rowB,
                                   const int16_t* rowC)
{
    for (int32_t k = 0; k < 4; ++k) {
        const sTriplet five[5] = {Triplet(rowA, k), Triplet(rowB, k - 1), Triplet(rowB, k), Triplet(rowB, k + 1),
                                  Triplet(rowC, k)};
        double s1 = 0.0, s2 = 0.0;
        for (const sTriplet& t : five) {
            // Triplets with n of 128 or less add nothing, yet the factor 0.2 below still divides
            // by five. With c = 1000 and three usable ratios of 0.5 the result is 300, not 500.
            if (t.n > 128) {
                s1 += t.p / t.n;
                s2 += t.q / t.n;
            }
        }
        const double c = Triplet(rowB, k).n;
        // No limit is needed: with n above 128 a ratio stays under 255 in size, so the product
        // with a 16-bit c fits easily in 32 bits.
        out1[k] = int32_t(s1 * (0.2 * c));
        out2[k] = int32_t(s2 * (0.2 * c));
    }
}

void CVectorMethods::MatrixDesaturateRow(uint16_t* out, const uint16_t* in, int32_t count, const float* m,
                                         const float* w, float a, float b, float c, float d)
{
    for (int32_t i = 0; i < count; ++i) {
        const double R = in[3 * i], G = in[3 * i + 1], B = in[3 * i + 2];
        double o[3];
        for (int k = 0; k < 3; ++k)
            o[k] = double(m[3 * k]) * R + double(m[3 * k + 1]) * G + double(m[3 * k + 2]) * B;
        const double Y = double(w[0]) * o[0] + double(w[1]) * o[1] + double(w[2]) * o[2];
        if (Y < b) {
            // Dark pixels are drawn toward their own luminance Y. For a positive b, t is 0 at Y =
            // a and below, where all three channels become Y.
            const double t = std::max(0.0, (Y - a) / b);
            for (double& v : o)
                v = t * v + (1.0 - t) * Y;
        }
        const double mean = (R + G + B) / 3.0;
        const double dev = std::max({std::fabs(R - mean), std::fabs(G - mean), std::fabs(B - mean)});
        // Judges nearness to grey on the input samples, not on the matrix results. An all-zero
        // pixel fails this strict test, so dev / mean below never divides by zero.
        if (dev < mean * d) {
            // Under a mean of 100 a near-grey pixel becomes fully grey. Otherwise k falls from 1
            // at ratio c to 0 at ratio d: with c = 0.05 and d = 0.15, a ratio of 0.1 gives 0.5.
            const double k = mean < 100 ? 1.0 : std::min(1.0, (double(d) - dev / mean) / (double(d) - c));
            const double grey = (o[0] + o[1] + o[2]) / 3.0;
            for (double& v : o)
                v = (1.0 - k) * v + k * grey;
        }
        for (int k = 0; k < 3; ++k)
            out[3 * i + k] = vectormethods::CurveIndex(o[k]);
    }
}

void CVectorMethods::CorrectRawRow(CBitMap32Buffer* bitmap, uint16_t* row, int32_t black, int32_t gainFactor,
                                   uint16_t* secondRow, int32_t offsetFactor, const int16_t* offsets,
                                   const uint16_t* gains, int32_t shift, int32_t count, int32_t rowNumber)
{
    // Gains have 15 fraction bits, and each step of shift doubles the result: at shift 0 a gain of
    // 32768 leaves the sample as it is, at shift 1 it doubles it.
    const int32_t down = 15 - std::clamp(shift, 0, 15);
    for (int32_t i = 0; i < count; ++i) {
        // Has to look at the raw sample before it is overwritten. The pixel is marked but still
        // corrected like the others.
        if (row[i] == 65535 && bitmap != nullptr)
            bitmap->SetBit(i, rowNumber);
        int64_t d = row[i] > black ? int64_t(row[i]) - black : 0;
        // A share of the signal, gainFactor / 65536, is added here and taken from the same column
        // of secondRow. With d = 1000 and gainFactor 6554, h is 100.
        const int64_t h = (d * gainFactor) >> 16;
        d += h;
        // A 65535 in secondRow is left alone, so that it can still be recognised as saturated when
        // that row is processed.
        if (secondRow != nullptr && secondRow[i] != 65535)
            secondRow[i] = uint16_t(std::max<int64_t>(0, secondRow[i] - h));
        d -= (int64_t(offsets[i]) * offsetFactor) >> 12;
        d = Limit(d);
        row[i] = Limit((int64_t(gains[i]) * d) >> down);
    }
}

// The context keeps the bitmap and dark map as pointers, so both have to outlive every row
// corrected with it.
void CVectorMethods::SetRowContext(sRowContext* context, CBitMap32Buffer* saturation, const sDarkMap* darkMap,
                                   int32_t offsetFactor, int32_t shift, int32_t rowOffset, int32_t columnOffset)
{
    *context = {saturation, darkMap, offsetFactor, shift, rowOffset, columnOffset};
}

// Works like CorrectRawRow, but takes the level to subtract from a reference row or, failing that,
// from the dark map plus a fixed black level.
void CVectorMethods::CorrectRawRowWithDarkMap(const sRowContext& context, const uint16_t* referenceRow,
                                              uint16_t* row, int32_t gainFactor, int32_t black, uint16_t* secondRow,
                                              const int16_t* offsets, const uint16_t* gains, int32_t count,
                                              int32_t rowNumber)
{
    const int32_t down = 15 - std::clamp(context.shift, 0, 15);
    const sDarkMap* map = context.darkMap;
    for (int32_t i = 0; i < count; ++i) {
        // Unlike in CorrectRawRow, a saturated sample keeps its 65535 and leaves secondRow
        // untouched.
        if (row[i] == 65535) {
            if (context.saturation != nullptr)
                context.saturation->SetBit(i, rowNumber);
            continue;
        }
        int64_t d;
        // A reference of 0 means there is none for this column. Where one exists, it replaces dark
        // map and black level, and the column offset is not applied either.
        if (referenceRow != nullptr && referenceRow[i] != 0) {
            d = std::max<int64_t>(0, int64_t(row[i]) - referenceRow[i]);
            const int64_t h = (d * gainFactor) >> 16;
            d += h;
            if (secondRow != nullptr && secondRow[i] != 65535)
                secondRow[i] = uint16_t(std::max<int64_t>(0, secondRow[i] - h));
        } else {
            int64_t t = 0;
            const int32_t column = i + context.columnOffset;
            if (map != nullptr && map->thresholdRow != nullptr && column >= 0 && column < map->width) {
                // Each column has its own row threshold that selects the dark row. With rowNumber
                // 5, rowOffset 10 and a threshold of 20, 15 is below it and darkRow2 is used.
                // Columns outside the map subtract 0.
                const bool above = rowNumber + context.rowOffset < map->thresholdRow[column];
                const uint16_t* dark = above ? map->darkRow2 : map->darkRow1;
                t = dark != nullptr ? dark[column] : 0;
            }
            d = std::max<int64_t>(0, int64_t(row[i]) - t);
            d = std::max<int64_t>(0, d - black);
            const int64_t h = (int64_t(gainFactor) * d) >> 16;
            if (secondRow != nullptr && secondRow[i] != 65535)
                secondRow[i] = uint16_t(std::max<int64_t>(0, secondRow[i] - h));
            d = Limit(d + h - ((int64_t(context.offsetFactor) * offsets[i]) >> 12));
        }
        row[i] = Limit((d * gains[i]) >> down);
    }
}

void CVectorMethods::QuadMinMaxMean(uint16_t* maxOut, uint16_t* minOut, uint16_t* meanOut, const uint32_t* values,
                                    const uint32_t* references, const uint32_t* scales)
{
    uint32_t v[4], low = 0xFFFFFFFF, high = 0;
    for (int k = 0; k < 4; ++k) {
        // The upper 16 bits of each input are the sample. The minimum is settled in this loop,
        // from the unscaled values alone, while the maximum goes on to include the scaled ones.
        v[k] = values[k] >> 16;
        low = std::min(low, v[k]);
        high = std::max(high, v[k]);
    }
    // The mean comes from the values after scaling. The bound 262144 is 4 * 65536, from which a
    // quarter of the sum no longer fits in 16 bits.
    uint64_t sum = 0;
    for (int k = 0; k < 4; ++k) {
        const uint32_t scale = scales[k] >> 16;
        // Scales of 100 or less leave the value as it is, which also excludes a division by zero.
        // A value of 30000 with reference 2000 and scale 1000 becomes 60000.
        if (scale > 100)
            v[k] = uint32_t((uint64_t(v[k]) * (references[k] >> 16)) / scale);
        high = std::max(high, v[k]);
        sum += v[k];
    }
    *minOut = uint16_t(low);
    *maxOut = uint16_t(high);
    *meanOut = sum < 262144 ? uint16_t(sum >> 2) : 65535;
}

// A five-point cross filter in fixed point, where a weight of 1 << shift means 1.0. Columns of odd
// and even index have their own weights. out must not be rowB, because the next column still reads
// this one as its left neighbour.
void CVectorMethods::FilterRawRowPair(uint16_t* out, const uint16_t* rowA, const uint16_t* rowB,
                                      const uint16_t* rowC, const int32_t* evenWeights, const int32_t* oddWeights,
                                      int32_t shift, int32_t count)
{
    shift = std::clamp(shift, 0, 31);
    for (int32_t i = 0; i < count; ++i) {
        // A saturated centre is passed on as 65535, so later steps can still recognise it.
        if (rowB[i] == 65535) {
            out[i] = 65535;
            continue;
        }
        const int32_t* w = (i & 1) != 0 ? oddWeights : evenWeights;  // above, left, centre, right, below
        const int64_t v = int64_t(w[0]) * rowA[i] + int64_t(w[2]) * rowB[i] + int64_t(w[4]) * rowC[i] +
                          int64_t(w[1]) * rowB[ClampIndex(i - 1, count)] +
                          int64_t(w[3]) * rowB[ClampIndex(i + 1, count)];
        // Compared in 64 bits before shifting; even at shift 31 the bound is 2 to the power 47 and
        // cannot overflow.
        if (v < 0)
            out[i] = 0;
        else if (v < (int64_t(65536) << shift))
            out[i] = uint16_t(v >> shift);
        else
            out[i] = 65535;
    }
}

// Corrects one row, in place if out equals in. When the tables do not fit the limits it logs,
// returns false and leaves out untouched.
bool CVectorMethods::ColorCorrectRow(const CColorCorrection& cc, uint16_t* out, const uint16_t* in, int32_t count,
                                     bool skipLuminanceLimit)
{
    if (!cc.IsUsable()) {
        DebugLog("Error! CVectorMethods::ColorCorrectRow() chroma table or curves do not match the limits "
                 "U %d..%d V %d..%d",
                 cc.fTableULow, cc.fTableUHigh, cc.fTableVLow, cc.fTableVHigh);
        return false;
    }
    using namespace vectormethods;
    const sCorrectionConstants k(cc);
    // The mode is read once per call, so a change of the debug value cannot split the pixels of
    // one call between modes. Relaxed order is enough because no other data depends on that value.
    const eOutputMode mode = OutputModeOf(gDebugValues[37].load(std::memory_order_relaxed));
    switch (mode) {
    case kMatrixOutput:
        if (skipLuminanceLimit)
            CorrectRow<kMatrixOutput, true>(cc, k, out, in, count);
        else
            CorrectRow<kMatrixOutput, false>(cc, k, out, in, count);
        break;
    case kLuminanceOutput:
        if (skipLuminanceLimit)
            CorrectRow<kLuminanceOutput, true>(cc, k, out, in, count);
        else
            CorrectRow<kLuminanceOutput, false>(cc, k, out, in, count);
        break;
    case kCurve2Output:
        if (skipLuminanceLimit)
            CorrectRow<kCurve2Output, true>(cc, k, out, in, count);
        else
            CorrectRow<kCurve2Output, false>(cc, k, out, in, count);
        break;
    default:
        if (skipLuminanceLimit)
            CorrectRow<kDefaultOutput, true>(cc, k, out, in, count);
        else
            CorrectRow<kDefaultOutput, false>(cc, k, out, in, count);
        break;
    }
    return true;
}

bool CVectorMethods::ColorCorrectRowAfterCurves(const CColorCorrection& cc, uint16_t* out, const uint16_t* in,
                                                int32_t count, bool skipLuminanceLimit,
                                                const uint16_t* const curves[3])
{
    if (curves == nullptr || curves[0] == nullptr || curves[1] == nullptr || curves[2] == nullptr) {
        DebugLog("Error! CVectorMethods::ColorCorrectRowAfterCurves() no curves");
        return false;
    }
    // Leaves the message and the false result to ColorCorrectRow, which returns before touching
    // the row.
    if (!cc.IsUsable())
        return ColorCorrectRow(cc, out, in, count, skipLuminanceLimit);
    // Blocks of whole groups of sixteen: the pixels of a block make the same groups, and the
    // last block the same rest, as in the whole row.
    constexpr int32_t kBlock = 1024;
    // The curves' results go into this buffer, so in is left unchanged unless out is the same row.
    // Any 16-bit sample can index a curve, so each curve needs 65536 entries.
    uint16_t block[3 * kBlock];
    for (int32_t start = 0; start < count; start += kBlock) {
        const int32_t n = std::min(kBlock, count - start);
        const uint16_t* p = in + 3 * size_t(start);
        for (int32_t i = 0; i < 3 * n; i += 3) {
            block[i] = curves[0][p[i]];
            block[i + 1] = curves[1][p[i + 1]];
            block[i + 2] = curves[2][p[i + 2]];
        }
        ColorCorrectRow(cc, out + 3 * size_t(start), block, n, skipLuminanceLimit);
    }
    return true;
}

vectormethods::sCorrectionConstants::sCorrectionConstants(const CColorCorrection& cc)
{
    for (int i = 0; i < 9; ++i)
        m[i] = cc.fForwardMatrix.GetElement(i);
    s = cc.fChromaScale;
    // Leaves out elements 0, 3 and 6, the first column, whose factor for Y BlockChannels takes as
    // 1. Dividing the others by s undoes the chroma scale applied in BlockPositions.
    const int32_t inverse[6] = {1, 2, 4, 5, 7, 8};
    for (int i = 0; i < 6; ++i)
        n[i] = cc.fInverseMatrix.GetElement(inverse[i]) / s;
    width = cc.TableWidth();
    // One below the distance between the limits, so that the neighbour iu + 1 stays in the table:
    // limits -10 and 20 give uMax = 29, and the neighbour is at most 30. vMax works alike.
    uMax = cc.fTableUHigh - cc.fTableULow - 1;
    vMax = cc.fTableVHigh - cc.fTableVLow - 1;
    // The two desaturation limits have to differ, or this scale is infinite.
    rampScale = 1.0 / (cc.fDesatHigh - cc.fDesatLow);
}

// Accepts the bounds in either order: ClampBetween(10, 2, 15) gives 10.
int32_t ClampBetween(int32_t a, int32_t b, int32_t x)
{
    return std::clamp(x, std::min(a, b), std::max(a, b));
}

// Here shift is the right shift itself, whereas CorrectRawRow subtracts its shift from 15. Bits
// are only ever set, so the caller has to clear the bitmap first.
void CorrectRawRowMarkSaturated(uint32_t* bitmap, uint16_t* row, int32_t black, int32_t offsetFactor,
                                const int16_t* offsets, const uint16_t* gains, int32_t shift, int32_t count)
{
    shift = std::clamp(shift, 0, 31);
    for (int32_t i = 0; i < count; ++i) {
        if (row[i] == 65535)
            bitmap[i / 32] |= 1u << (31 - i % 32);
        const int64_t d = int64_t(row[i]) - black - ((int64_t(offsetFactor) * offsets[i]) >> 12);
        // Results stop at 65534, so no corrected sample can be mistaken for a saturated 65535. A
        // negative d ends at 0.
        row[i] = uint16_t(std::clamp<int64_t>((int64_t(gains[i]) * d) >> shift, 0, 65534));
    }
}

// weights holds two sets of five, the first for even columns and the second for odd ones. The
// stride counts samples, and the rows before and after in must be readable, as only the columns
// are held at the ends.
void CrossFilterRowPair(uint16_t* out, const uint16_t* in, int32_t rowStride, const int32_t* weights, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t* w = weights + ((i & 1) != 0 ? 5 : 0);  // a, b, c, d, e
        const int64_t up = in[i - rowStride], down = in[i + rowStride];
        const int64_t left = in[ClampIndex(i - 1, count)], right = in[ClampIndex(i + 1, count)];
        const int64_t v = (int64_t(w[2]) + 1) * (w[0] * up + w[1] * left) + w[3] * right + w[4] * down;
        out[i] = uint16_t(std::clamp<int64_t>(v, 0, 65534));
    }
}

// Adds samples of even and odd index to separate sums, continuing from the record unless reset is
// set. The group count starts at 0 in every call, so a continuing call needs row to point at the
// first group not yet added.
void AccumulateRowPairs(sRowPairSums* record, const uint16_t* row, int32_t group, bool reset, int32_t groups)
{
    uint64_t even = reset ? 0 : record->even;
    uint64_t odd = reset ? 0 : record->odd;
    if (reset)
        record->groupsDone = 0;
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t i = 0; i < group; ++i) {
            // Parity runs on from the start of row, not of the group: with groups of 3, the first
            // sample of the second group has index 3 and goes to the odd sum.
            const int64_t index = int64_t(g) * group + i;
            ((index & 1) != 0 ? odd : even) += row[index];
        }
        // The record is brought up to date after each group, so its sums always match groupsDone
        // at that point.
        record->even = even;
        record->odd = odd;
        ++record->groupsDone;
    }
}

void ScaleByFixedWhite(double& x, double& y, double& z)
{
    x *= 0.932;
    y *= 0.984;
    z *= 0.95566;
}

void ConvertByFixedMatrix(double& x, double& y, double& z)
{
    // All three results are formed before any is stored, as each needs the old x, y and z. The
    // rows sum to 1 or very nearly so, which leaves three equal inputs almost unchanged.
    const double a = 1.073 * x - 0.074 * y + 0.001 * z;
    const double b = -0.009 * x + 1.015 * y - 0.006 * z;
    const double c = -0.0003599 * x - 0.041 * y + 1.041 * z;
    x = a;
    y = b;
    z = c;
}
