// The row operations of the vector methods on hand-made corrections and hand-checked rows,
// the SSE2 group paths against the portable ones, and the transform state.

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/BitMap32Buffer.h"
#include "core/image/ColorCorrection.h"
#include "core/image/FFT2D.h"
#include "core/image/VectorMethods.h"
#include "core/image/VectorMethodsPrivate.h"

#include <emmintrin.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace {

// Y = mean of R, G, B; U = R - G; V = B - G; the chroma table holds (u index, v index), so the
// interpolated (A, B) is the clamped table position itself.
CColorCorrection MakeCorrection(int32_t chromaScale, double desatHigh, double desatLow)
{
    CColorCorrection cc;
    cc.fForwardMatrix = CMatrix3x3(1.0 / 3, 1.0 / 3, 1.0 / 3, 1, -1, 0, 0, -1, 1);
    cc.fInverseMatrix = CMatrix3x3(0, 1, 0, 0, 0, 1, 0, 0.5, 0.5);
    cc.fDesatHigh = desatHigh;
    cc.fDesatLow = desatLow;
    cc.fTableULow = -32;
    cc.fTableUHigh = 32;
    cc.fTableVLow = -32;
    cc.fTableVHigh = 32;
    cc.fChromaScale = chromaScale;
    std::vector<double> table;
    for (int32_t v = 0; v < cc.TableHeight(); ++v)
        for (int32_t u = 0; u < cc.TableWidth(); ++u) {
            table.push_back(u);
            table.push_back(v);
        }
    cc.SetChromaTable(std::move(table));
    cc.fCurve1.resize(CColorCorrection::kCurveSize);
    cc.fCurve2.resize(CColorCorrection::kCurveSize);
    for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i) {
        cc.fCurve1[i] = uint16_t(i);
        cc.fCurve2[i] = uint16_t(i);
    }
    cc.fLumHigh = 1000;
    cc.fLumLow = 100;
    cc.fLumLin = 0.001;
    cc.fLumQuad = 0;
    cc.fLumConst = 0;
    cc.fLumLowSlope = 0.001;
    return cc;
}

struct sDebugValue {
    explicit sDebugValue(uint16_t v) { gDebugValues[37] = v; }
    ~sDebugValue() { gDebugValues[37] = 0; }
};

std::vector<uint16_t> Correct(CVectorMethods& vm, const CColorCorrection& cc, std::vector<uint16_t> in, bool skip)
{
    std::vector<uint16_t> out(in.size(), 7);
    EXPECT_TRUE(vm.ColorCorrectRow(cc, out.data(), in.data(), int32_t(in.size() / 3), skip));
    return out;
}

// The colour correction of one pixel as the portable routine once computed it a pixel at a
// time; the row routine must give the same samples bit for bit.
template <vectormethods::eOutputMode mode, bool skipLuminanceLimit>
void ReferencePixel(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k, double R, double G,
                    double B, uint16_t* out)
{
    using vectormethods::CurveIndex;
    const double Y = k.m[0] * R + k.m[1] * G + k.m[2] * B;
    if (!(Y > 0.0)) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    const double U = k.m[3] * R + k.m[4] * G + k.m[5] * B;
    const double V = k.m[6] * R + k.m[7] * G + k.m[8] * B;
    const double sum = R + G + B;
    const double dev3 =
        std::max(std::max(std::fabs(3.0 * R - sum), std::fabs(3.0 * G - sum)), std::fabs(3.0 * B - sum));
    const double ramp = (dev3 / sum - cc.fDesatLow) * k.rampScale;
    double f = sum * cc.fDesatHigh > dev3 ? ramp : 1.0;
    if constexpr (!skipLuminanceLimit) {
        const double mid = cc.fLumLin * Y + cc.fLumQuad * Y * Y + cc.fLumConst;
        const double low = cc.fLumLowSlope * Y;
        const double L = Y > cc.fLumHigh ? 1.0 : (Y > cc.fLumLow ? mid : low);
        f = std::min(L, f);
    }
    f = std::max(0.0, f);
    const double sy = k.s / Y;
    const double tu = U * sy - cc.fTableULow, tv = V * sy - cc.fTableVLow;
    const double u = tu > 0.0 ? (tu < k.uMax ? tu : k.uMax) : 0.0;
    const double v = tv > 0.0 ? (tv < k.vMax ? tv : k.vMax) : 0.0;
    const int32_t iu = int32_t(u), iv = int32_t(v);
    const double fu = u - iu, fv = v - iv;
    const double* t = cc.GetChromaTable().data() + 2 * (size_t(iv) * k.width + iu);
    const double* t2 = t + 2 * k.width;
    const double a0 = t[0] + fu * (t[2] - t[0]), a1 = t2[0] + fu * (t2[2] - t2[0]);
    const double b0 = t[1] + fu * (t[3] - t[1]), b1 = t2[1] + fu * (t2[3] - t2[1]);
    const double A = a0 + fv * (a1 - a0);
    const double Bq = b0 + fv * (b1 - b0);
    const double P = Y * f * A, Q = Y * f * Bq;
    const uint16_t ir = CurveIndex(Y + k.n[0] * P + k.n[1] * Q);
    const uint16_t ig = CurveIndex(Y + k.n[2] * P + k.n[3] * Q);
    const uint16_t ib = CurveIndex(Y + k.n[4] * P + k.n[5] * Q);
    const uint16_t* c1 = cc.fCurve1.data();
    const uint16_t* c2 = cc.fCurve2.data();
    if constexpr (mode == vectormethods::kMatrixOutput) {
        const double r = c1[ir], g = c1[ig], b = c1[ib];
        out[0] = c2[CurveIndex(1.26915 * r - 0.10988 * g - 0.15994 * b)];
        out[1] = c2[CurveIndex(-0.13881 * r + 1.13687 * g + 0.00194 * b)];
        out[2] = c2[CurveIndex(0.00011 * r - 0.06228 * g + 1.06672 * b)];
    } else if constexpr (mode == vectormethods::kLuminanceOutput) {
        const double yc = std::min(Y, 65535.0);
        const double d = c1[CurveIndex(yc)] - yc;
        out[0] = c2[CurveIndex(Y + k.n[0] * P + k.n[1] * Q + d)];
        out[1] = c2[CurveIndex(Y + k.n[2] * P + k.n[3] * Q + d)];
        out[2] = c2[CurveIndex(Y + k.n[4] * P + k.n[5] * Q + d)];
    } else if constexpr (mode == vectormethods::kCurve2Output) {
        const double r = c1[ir], g = c1[ig], b = c1[ib];
        const double lum = std::clamp(0.29876 * r + 0.58661 * g + 0.11463 * b, 0.0, 65535.0);
        const double d = c2[CurveIndex(lum)] - lum;
        out[0] = uint16_t(std::clamp(r + d, 0.0, 65535.0));
        out[1] = ig == 0 ? 0 : uint16_t(std::clamp(g + d, 0.0, 65535.0));
        out[2] = uint16_t(std::clamp(b + d, 0.0, 65535.0));
    } else {
        out[0] = c1[ir];
        out[1] = c1[ig];
        out[2] = c1[ib];
    }
}

template <vectormethods::eOutputMode mode>
std::vector<uint16_t> ReferenceRow(const CColorCorrection& cc, const std::vector<uint16_t>& in, bool skip)
{
    const vectormethods::sCorrectionConstants k(cc);
    std::vector<uint16_t> out(in.size());
    for (size_t i = 0; i < in.size(); i += 3) {
        if (skip)
            ReferencePixel<mode, true>(cc, k, in[i], in[i + 1], in[i + 2], &out[i]);
        else
            ReferencePixel<mode, false>(cc, k, in[i], in[i + 1], in[i + 2], &out[i]);
    }
    return out;
}

// A random correction: the forward matrix may give negative luminance, the ramp may run
// either way (by the trial's parity), the table is of odd sizes with values of both signs.
CColorCorrection RandomCorrection(std::mt19937& rng, int trial)
{
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::uniform_int_distribution<int> sample(0, 65535);
    CColorCorrection cc;
    double m[9], n[9];
    for (int i = 0; i < 9; ++i) {
        m[i] = uniform(-0.6, 1.0);
        n[i] = uniform(-2.0, 2.0);
    }
    cc.fForwardMatrix = CMatrix3x3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    cc.fInverseMatrix = CMatrix3x3(n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]);
    cc.fDesatHigh = uniform(0.2, 1.5);
    cc.fDesatLow = trial % 2 == 0 ? uniform(-0.3, 0.1) : cc.fDesatHigh + uniform(0.1, 0.5);
    cc.fTableULow = -int32_t(rng() % 40);
    cc.fTableUHigh = cc.fTableULow + 1 + int32_t(rng() % 60);
    cc.fTableVLow = -int32_t(rng() % 40);
    cc.fTableVHigh = cc.fTableVLow + 1 + int32_t(rng() % 60);
    cc.fChromaScale = 1 + int32_t(rng() % 200);
    std::vector<double> table;
    for (int32_t i = 0; i < 2 * cc.TableWidth() * cc.TableHeight(); ++i)
        table.push_back(uniform(-100.0, 100.0));
    cc.SetChromaTable(std::move(table));
    cc.fCurve1.resize(CColorCorrection::kCurveSize);
    cc.fCurve2.resize(CColorCorrection::kCurveSize);
    for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i) {
        cc.fCurve1[i] = uint16_t(sample(rng));
        cc.fCurve2[i] = uint16_t(sample(rng));
    }
    cc.fLumHigh = uniform(5000, 40000);
    cc.fLumLow = uniform(0, 5000);
    cc.fLumLin = uniform(0, 1e-4);
    cc.fLumQuad = uniform(-1e-9, 1e-9);
    cc.fLumConst = uniform(-0.1, 0.1);
    cc.fLumLowSlope = uniform(0, 2e-4);
    return cc;
}

// The SSE2 row as its groups of four were first written, one group after the other: the
// group path must give the same samples bit for bit. The pixels after the last group are
// the portable routine's.
void ReferenceSimdRow(const CColorCorrection& cc, uint16_t* out, const uint16_t* in, int32_t count, bool skip)
{
    const vectormethods::sCorrectionConstants k(cc);
    auto set = [](double v) { return _mm_set1_ps(float(v)); };
    auto lerp = [](__m128 x, __m128 y, __m128 t) { return _mm_add_ps(x, _mm_mul_ps(t, _mm_sub_ps(y, x))); };
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), third = _mm_set1_ps(1.0f / 3.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const int32_t groups = count / 4;
    for (int32_t g = 0; g < groups; ++g) {
        const uint16_t* p = in + 12 * g;
        __m128 R = _mm_setr_ps(p[0], p[3], p[6], p[9]), G = _mm_setr_ps(p[1], p[4], p[7], p[10]);
        __m128 B = _mm_setr_ps(p[2], p[5], p[8], p[11]);
        auto row = [&](int r) {
            return _mm_add_ps(_mm_add_ps(_mm_mul_ps(set(k.m[3 * r]), R), _mm_mul_ps(set(k.m[3 * r + 1]), G)),
                              _mm_mul_ps(set(k.m[3 * r + 2]), B));
        };
        const __m128 Y = _mm_max_ps(row(0), one), U = row(1), V = row(2);
        const __m128 mean = _mm_mul_ps(_mm_add_ps(_mm_add_ps(R, G), B), third);
        const __m128 dev = _mm_max_ps(_mm_max_ps(_mm_and_ps(_mm_sub_ps(R, mean), absMask),
                                                 _mm_and_ps(_mm_sub_ps(G, mean), absMask)),
                                      _mm_and_ps(_mm_sub_ps(B, mean), absMask));
        const __m128 ramp = _mm_mul_ps(_mm_sub_ps(_mm_div_ps(dev, mean), set(cc.fDesatLow)), set(k.rampScale));
        const __m128 ramped = _mm_cmpgt_ps(_mm_mul_ps(mean, set(cc.fDesatHigh)), dev);
        __m128 f = _mm_or_ps(_mm_and_ps(ramped, ramp), _mm_andnot_ps(ramped, one));
        if (!skip) {
            const __m128 mid = _mm_add_ps(
                _mm_add_ps(_mm_mul_ps(set(cc.fLumLin), Y), _mm_mul_ps(set(cc.fLumQuad), _mm_mul_ps(Y, Y))),
                set(cc.fLumConst));
            const __m128 low = _mm_mul_ps(set(cc.fLumLowSlope), Y);
            const __m128 aboveLow = _mm_cmpge_ps(Y, set(cc.fLumLow)), aboveHigh = _mm_cmpge_ps(Y, set(cc.fLumHigh));
            __m128 L = _mm_or_ps(_mm_and_ps(aboveLow, mid), _mm_andnot_ps(aboveLow, low));
            L = _mm_or_ps(_mm_and_ps(aboveHigh, one), _mm_andnot_ps(aboveHigh, L));
            f = _mm_min_ps(L, f);
        }
        f = _mm_max_ps(f, zero);
        const __m128 sy = _mm_div_ps(set(k.s), Y);
        const __m128 u = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_mul_ps(U, sy), set(cc.fTableULow)), set(k.uMax)), zero);
        const __m128 v = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_mul_ps(V, sy), set(cc.fTableVLow)), set(k.vMax)), zero);
        alignas(16) int32_t iu[4], iv[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(iu), _mm_cvttps_epi32(u));
        _mm_store_si128(reinterpret_cast<__m128i*>(iv), _mm_cvttps_epi32(v));
        const __m128 fu = _mm_sub_ps(u, _mm_cvtepi32_ps(_mm_cvttps_epi32(u)));
        const __m128 fv = _mm_sub_ps(v, _mm_cvtepi32_ps(_mm_cvttps_epi32(v)));
        // Corner c of lane l: (a, b) of cell (iu + c % 2, iv + c / 2), made floats.
        alignas(16) float a[4][4], b[4][4];
        for (int l = 0; l < 4; ++l)
            for (int c = 0; c < 4; ++c) {
                const double* t = cc.GetChromaTable().data() + 2 * (size_t(iv[l] + c / 2) * k.width + size_t(iu[l] + c % 2));
                a[c][l] = float(t[0]);
                b[c][l] = float(t[1]);
            }
        auto corner = [](float (&x)[4][4], int c) { return _mm_load_ps(x[c]); };
        const __m128 A = lerp(lerp(corner(a, 0), corner(a, 1), fu), lerp(corner(a, 2), corner(a, 3), fu), fv);
        const __m128 Bq = lerp(lerp(corner(b, 0), corner(b, 1), fu), lerp(corner(b, 2), corner(b, 3), fu), fv);
        const __m128 yf = _mm_mul_ps(Y, f);
        const __m128 P = _mm_mul_ps(yf, A), Q = _mm_mul_ps(yf, Bq);
        for (int c = 0; c < 3; ++c) {
            const __m128 x = _mm_add_ps(Y, _mm_add_ps(_mm_mul_ps(set(k.n[2 * c]), P), _mm_mul_ps(set(k.n[2 * c + 1]), Q)));
            alignas(16) int32_t index[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(index),
                            _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(x, _mm_set1_ps(65535.0f)), zero)));
            for (int l = 0; l < 4; ++l)
                out[12 * g + 3 * l + c] = cc.fCurve1[size_t(index[l])];
        }
    }
    if (4 * groups < count)
        CVectorMethods().ColorCorrectRow(cc, out + 12 * groups, in + 12 * groups, count - 4 * groups, skip);
}

// count random pixels with black, grey, saturated and dim ones among them.
std::vector<uint16_t> RandomRow(std::mt19937& rng, int32_t count)
{
    std::uniform_int_distribution<int> sample(0, 65535);
    std::vector<uint16_t> in(3 * size_t(count));
    for (uint16_t& s : in)
        s = uint16_t(sample(rng));
    const uint16_t fixed[][3] = {{0, 0, 0}, {1000, 1000, 1000}, {65535, 65535, 65535}, {1, 0, 0}, {0, 0, 3}};
    for (size_t f = 0; f < std::size(fixed) && f < size_t(count); ++f) {
        const size_t at = 3 * ((f * 37) % size_t(count));
        std::copy(fixed[f], fixed[f] + 3, in.begin() + std::ptrdiff_t(at));
    }
    return in;
}

}  // namespace

TEST(VectorMethodsTest, PortableRowEqualsThePixelByPixelReferenceOnRandomRows)
{
    std::mt19937 rng(37);
    CVectorMethods portable;
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        const CColorCorrection cc = RandomCorrection(rng, trial);
        for (int32_t count : {1, 2, 63, 64, 65, 130, 1001}) {
            SCOPED_TRACE(count);
            const std::vector<uint16_t> in = RandomRow(rng, count);
            for (bool skip : {false, true}) {
                SCOPED_TRACE(skip);
                for (uint16_t mode : {0, 15, 30, 45}) {
                    SCOPED_TRACE(mode);
                    sDebugValue value(mode);
                    std::vector<uint16_t> expected;
                    switch (vectormethods::OutputModeOf(mode)) {
                    case vectormethods::kMatrixOutput:
                        expected = ReferenceRow<vectormethods::kMatrixOutput>(cc, in, skip);
                        break;
                    case vectormethods::kLuminanceOutput:
                        expected = ReferenceRow<vectormethods::kLuminanceOutput>(cc, in, skip);
                        break;
                    case vectormethods::kCurve2Output:
                        expected = ReferenceRow<vectormethods::kCurve2Output>(cc, in, skip);
                        break;
                    default:
                        expected = ReferenceRow<vectormethods::kDefaultOutput>(cc, in, skip);
                        break;
                    }
                    EXPECT_EQ(Correct(portable, cc, in, skip), expected);
                    auto row = in;
                    ASSERT_TRUE(portable.ColorCorrectRow(cc, row.data(), row.data(), count, skip));
                    EXPECT_EQ(row, expected);
                }
            }
        }
    }
}

// The SSE2 instances of both group widths: sixteen (AVX-512, where the processor has it) and
// four.
struct sGroupWidths {
    sGroupWidths() { narrow.SetWidestColorGroup(4); }
    CVectorMethodsSSE2 wide;
    CVectorMethodsSSE2 narrow;
};

TEST(VectorMethodsTest, SimdRowEqualsItsGroupByGroupReferenceOnRandomRows)
{
    // Lengths around the groups of four and of sixteen, the batches of 64 and of 128 pixels;
    // the debug output modes take the portable routine in every pixel.
    std::mt19937 rng(38);
    CVectorMethods portable;
    sGroupWidths widths;
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        CColorCorrection cc = RandomCorrection(rng, trial);
        cc.fUseSIMD = true;
        for (int32_t count : {1, 3, 4, 5, 7, 8, 15, 16, 17, 20, 63, 64, 65, 67, 127, 128, 129, 145, 255, 257, 1001}) {
            SCOPED_TRACE(count);
            const std::vector<uint16_t> in = RandomRow(rng, count);
            for (bool skip : {false, true}) {
                SCOPED_TRACE(skip);
                for (uint16_t mode : {0, 15, 30, 45}) {
                    SCOPED_TRACE(mode);
                    sDebugValue value(mode);
                    std::vector<uint16_t> expected(in.size());
                    if (mode == 0)
                        ReferenceSimdRow(cc, expected.data(), in.data(), count, skip);
                    else
                        expected = Correct(portable, cc, in, skip);
                    for (CVectorMethodsSSE2* simd : {&widths.wide, &widths.narrow}) {
                        SCOPED_TRACE(simd == &widths.wide ? "sixteen" : "four");
                        EXPECT_EQ(Correct(*simd, cc, in, skip), expected);
                        auto row = in;
                        ASSERT_TRUE(simd->ColorCorrectRow(cc, row.data(), row.data(), count, skip));
                        EXPECT_EQ(row, expected);
                    }
                }
            }
        }
    }
}

TEST(VectorMethodsTest, RowAfterCurvesEqualsTheCorrectionOfALookedUpCopy)
{
    // Every instance, every group width, the debug output modes and the portable switch;
    // lengths around the groups, the batches and the portable routine's blocks of 1024 pixels;
    // curves whose ends are 0 and 65535, rows with black, saturated and random pixels.
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> sample(0, 65535);
    CVectorMethods portable;
    sGroupWidths widths;
    std::vector<uint16_t> curve[3];
    for (auto& c : curve) {
        c.resize(CColorCorrection::kCurveSize);
        for (uint16_t& v : c)
            v = uint16_t(sample(rng));
        c.front() = 65535;
        c.back() = 0;
    }
    const uint16_t* curves[3] = {curve[0].data(), curve[1].data(), curve[2].data()};
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        CColorCorrection cc = RandomCorrection(rng, trial);
        for (int32_t count : {1, 3, 4, 15, 16, 17, 129, 1023, 1024, 1025, 2071}) {
            SCOPED_TRACE(count);
            std::vector<uint16_t> in = RandomRow(rng, count);
            in.back() = 65535;
            std::vector<uint16_t> copy = in;
            for (size_t i = 0; i < copy.size(); ++i)
                copy[i] = curve[i % 3][copy[i]];
            for (bool simdFlag : {true, false})
                for (uint16_t mode : {0, 30}) {
                    SCOPED_TRACE(::testing::Message() << "flag " << simdFlag << " mode " << mode);
                    cc.fUseSIMD = simdFlag;
                    sDebugValue value(mode);
                    const bool skip = (count + mode) % 2 == 0;
                    // The portable instance corrects every pixel as the portable routine does.
                    const std::vector<uint16_t> byPortable = Correct(portable, cc, copy, skip);
                    std::vector<uint16_t> byGroups = byPortable;
                    if (mode == 0 && simdFlag)
                        ReferenceSimdRow(cc, byGroups.data(), copy.data(), count, skip);
                    for (CVectorMethods* vm : {static_cast<CVectorMethods*>(&widths.wide),
                                               static_cast<CVectorMethods*>(&widths.narrow), &portable}) {
                        SCOPED_TRACE(vm == &portable ? "portable" : vm == &widths.wide ? "sixteen" : "four");
                        const std::vector<uint16_t>& expected = vm == &portable ? byPortable : byGroups;
                        std::vector<uint16_t> out(in.size(), 7);
                        ASSERT_TRUE(vm->ColorCorrectRowAfterCurves(cc, out.data(), in.data(), count, skip, curves));
                        EXPECT_EQ(out, expected);
                        std::vector<uint16_t> row = in;
                        ASSERT_TRUE(vm->ColorCorrectRowAfterCurves(cc, row.data(), row.data(), count, skip, curves));
                        EXPECT_EQ(row, expected);
                    }
                }
        }
    }

    // Refused, nothing written: a correction that does not match its limits, and no curves.
    CColorCorrection bad = MakeCorrection(10, 0.5, 0);
    bad.SetChromaTable(std::vector<double>(10, 0.0));
    bad.fUseSIMD = true;
    const uint16_t* none[3] = {curves[0], nullptr, curves[2]};
    const std::vector<uint16_t> in = RandomRow(rng, 40);
    for (CVectorMethods* vm :
         {static_cast<CVectorMethods*>(&widths.wide), static_cast<CVectorMethods*>(&widths.narrow), &portable}) {
        std::vector<uint16_t> out(in.size(), 7);
        EXPECT_FALSE(vm->ColorCorrectRowAfterCurves(bad, out.data(), in.data(), 40, false, curves));
        CColorCorrection good = MakeCorrection(10, 0.5, 0);
        good.fUseSIMD = true;
        EXPECT_FALSE(vm->ColorCorrectRowAfterCurves(good, out.data(), in.data(), 40, false, none));
        EXPECT_FALSE(vm->ColorCorrectRowAfterCurves(good, out.data(), in.data(), 40, false, nullptr));
        EXPECT_EQ(out, std::vector<uint16_t>(in.size(), 7));
    }
}

TEST(VectorMethodsTest, SimdRowsReadTheTableLastSet)
{
    // The groups read a single-precision copy of the table: a table set again, or a correction
    // copied and then given another table, must reach them.
    std::mt19937 rng(39);
    CVectorMethodsSSE2 simd;
    CColorCorrection cc = RandomCorrection(rng, 0);
    cc.fUseSIMD = true;
    const int32_t count = 257;
    const std::vector<uint16_t> in = RandomRow(rng, count);
    const std::vector<uint16_t> first = Correct(simd, cc, in, true);

    CColorCorrection copy = cc;
    std::vector<double> other = cc.GetChromaTable();
    for (double& x : other)
        x = -x + 3.0;
    copy.SetChromaTable(other);
    std::vector<uint16_t> expected(in.size());
    ReferenceSimdRow(copy, expected.data(), in.data(), count, true);
    EXPECT_EQ(Correct(simd, copy, in, true), expected);
    EXPECT_NE(expected, first);
    EXPECT_EQ(Correct(simd, cc, in, true), first) << "the original keeps its table";

    cc.SetChromaTable(other);
    EXPECT_EQ(Correct(simd, cc, in, true), expected);
    ASSERT_EQ(cc.GetChromaTableSingle().size(), other.size());
    for (size_t i = 0; i < other.size(); ++i)
        ASSERT_EQ(cc.GetChromaTableSingle()[i], float(other[i])) << i;
}

TEST(VectorMethodsTest, ColorCorrectionOfHandMadePixels)
{
    CVectorMethods portable;
    // Black stays black.
    auto cc = MakeCorrection(10, 0.5, -0.25);
    EXPECT_EQ(Correct(portable, cc, {0, 0, 0}, false), (std::vector<uint16_t>{0, 0, 0}));

    // Grey with the skip flag: dev 0 gives f = 0.25 / 0.75; U = V = 0 is table position
    // (32, 32), so P = Q = 1000 f 32 and R' = G' = B' = 1000 + P / 10.
    const double f = 0.25 / 0.75, p = 1000 * f * 32;
    const auto grey = Correct(portable, cc, {1000, 1000, 1000}, true);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(grey[size_t(c)], 1000 + p / 10, 1.0) << c;

    // Without the skip flag the luminance limit (1 above 1000, 0.001 Y above 100) takes over.
    const auto limited = Correct(portable, cc, {500, 500, 500}, false);
    const double f2 = std::min(0.001 * 500, f);
    EXPECT_NEAR(limited[0], 500 + 500 * f2 * 32 / 10, 1.0);

    // Chroma beyond the table is held at its last cell but one: u = 63 for a strong red.
    auto wide = MakeCorrection(100, 0.5, 0.0);
    const auto red = Correct(portable, wide, {60000, 100, 100}, true);
    const double Y = 60200.0 / 3;
    EXPECT_NEAR(red[0], Y + 0.01 * 63 * Y, 1.0);
    EXPECT_NEAR(red[1], Y + 0.01 * 32 * Y, 1.0);
    EXPECT_NEAR(red[2], Y + 0.005 * (63 + 32) * Y, 1.0);
}

TEST(VectorMethodsTest, DebugValue37SelectsTheOutputMode)
{
    CVectorMethodsSSE2 vm;
    auto cc = MakeCorrection(10, 0.5, -0.25);
    cc.fUseSIMD = true;
    for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i) {
        cc.fCurve1[i] = uint16_t(std::min<size_t>(i + 100, 65535));
        cc.fCurve2[i] = uint16_t(i / 2);
    }
    // The grey pixel of the test above: R' = G' = B' = 2066.67 before the curves.
    const double rp = 1000 + 1000 * (0.25 / 0.75) * 32 / 10;
    const double r = std::trunc(rp) + 100;  // C1 at the index
    struct sCase {
        uint16_t mode;
        double expected[3];
    };
    const double lum = std::clamp(0.29876 * r + 0.58661 * r + 0.11463 * r, 0.0, 65535.0);
    const double d40 = std::trunc(std::trunc(lum) / 2) - lum;
    const sCase cases[] = {
        {0, {r, r, r}},
        {30, {std::trunc(std::trunc(rp + 100) / 2), std::trunc(std::trunc(rp + 100) / 2),
              std::trunc(std::trunc(rp + 100) / 2)}},
        {15,
         {std::trunc(std::trunc(1.26915 * r - 0.10988 * r - 0.15994 * r) / 2),
          std::trunc(std::trunc(-0.13881 * r + 1.13687 * r + 0.00194 * r) / 2),
          std::trunc(std::trunc(0.00011 * r - 0.06228 * r + 1.06672 * r) / 2)}},
        {40, {std::trunc(r + d40), std::trunc(r + d40), std::trunc(r + d40)}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.mode);
        sDebugValue value(c.mode);
        // Five pixels: a group of four and one left for the portable routine.
        const auto out = Correct(vm, cc, std::vector<uint16_t>(15, 1000), true);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i % 3], c.mode == 0 && i < 12 ? 1.0 : 0.0) << i;
    }
}

TEST(VectorMethodsTest, SimdGroupsStayWithinOneCurveIndexOfThePortablePath)
{
    CVectorMethods portable;
    CVectorMethodsSSE2 simd;
    auto cc = MakeCorrection(20, 0.6, 0.1);
    cc.fLumHigh = 20000;
    cc.fLumLow = 2000;
    cc.fLumLin = 3e-5;
    cc.fLumQuad = 1e-9;
    cc.fLumConst = 0.05;
    cc.fLumLowSlope = 1e-4;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(0, 65535);
    std::vector<uint16_t> in(3 * 1003);
    for (uint16_t& s : in)
        s = uint16_t(d(rng));
    in[0] = in[1] = in[2] = 0;
    for (bool skip : {false, true}) {
        cc.fUseSIMD = true;
        const auto a = Correct(portable, cc, in, skip);
        const auto b = Correct(simd, cc, in, skip);
        // The black first pixel is computed with Y raised to 1 in a group, where the portable
        // path writes black (checked in SimdGroupsFollowTheirOwnRules).
        int worst = 0;
        for (size_t i = 3; i < a.size(); ++i)
            worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
        EXPECT_LE(worst, 1) << skip;
        EXPECT_EQ(a[0], 0);
        EXPECT_GE(b[0], 1);
        // In place gives the same row.
        auto row = in;
        ASSERT_TRUE(simd.ColorCorrectRow(cc, row.data(), row.data(), 1003, skip));
        EXPECT_EQ(row, b);
        // Without the flag, or with the switch off, the portable routine converts every pixel.
        cc.fUseSIMD = false;
        EXPECT_EQ(Correct(simd, cc, in, skip), a);
        cc.fUseSIMD = true;
        SetSimdEnabled(false);
        EXPECT_EQ(Correct(simd, cc, in, skip), a);
        SetSimdEnabled(true);
    }
}

TEST(VectorMethodsTest, SimdGroupsFollowTheirOwnRules)
{
    CVectorMethodsSSE2 simd;
    // Black pixels: groups of four raise Y to 1 and give the grey of the table; the pixels
    // left over, and lines shorter than a group, stay black.
    auto cc = MakeCorrection(10, 0.5, -0.25);
    cc.fUseSIMD = true;
    const std::vector<uint16_t> seven = Correct(simd, cc, std::vector<uint16_t>(3 * 7, 0), true);
    for (size_t p = 0; p < 7; ++p)
        for (size_t c = 0; c < 3; ++c) {
            if (p < 4)
                EXPECT_GE(seven[3 * p + c], 1) << p << "," << c;
            else
                EXPECT_EQ(seven[3 * p + c], 0) << p << "," << c;
        }
    EXPECT_EQ(Correct(simd, cc, std::vector<uint16_t>(3 * 3, 0), true), std::vector<uint16_t>(9, 0));

    // Y exactly at the thresholds: a group takes 1 at T1 and the polynomial at T2; the
    // portable path takes the polynomial at T1 and the slope at T2. Y = R, chroma 0, F = 1
    // before the limit, so R' = Y + 3.2 Y L for the limit L.
    auto edge = MakeCorrection(10, 0.0, -0.25);
    edge.fForwardMatrix = CMatrix3x3(1, 0, 0, 1, -1, 0, 0, -1, 1);
    edge.fUseSIMD = true;
    edge.fLumHigh = 1000;
    edge.fLumLow = 100;
    edge.fLumLin = 0.0005;
    edge.fLumLowSlope = 0.001;
    struct sCase {
        uint16_t y;
        uint16_t group, tail;
    } cases[] = {{1000, 4200, 2600}, {100, 116, 132}};
    for (const sCase& c : cases) {
        const std::vector<uint16_t> out = Correct(simd, edge, std::vector<uint16_t>(3 * 5, c.y), false);
        EXPECT_NEAR(out[0], c.group, 1) << c.y;
        EXPECT_NEAR(out[3 * 3], c.group, 1) << c.y;
        EXPECT_NEAR(out[3 * 4], c.tail, 1) << c.y;
    }

    // Tables whose cell index does not fit 16 bits take the portable path: black stays black.
    auto big = [](int32_t vHigh) {
        CColorCorrection t = MakeCorrection(10, 0.5, -0.25);
        t.fTableULow = -128;
        t.fTableUHigh = 127;
        t.fTableVLow = -128;
        t.fTableVHigh = vHigh;
        t.SetChromaTable(std::vector<double>(size_t(2) * t.TableWidth() * t.TableHeight(), 0.0));
        t.fUseSIMD = true;
        return t;
    };
    const std::vector<uint16_t> black(3 * 4, 0);
    EXPECT_GE(Correct(simd, big(128), black, true)[0], 1);               // 255 x 256 cells
    EXPECT_EQ(Correct(simd, big(129), black, true), black);              // 256 x 256 cells
}

TEST(VectorMethodsTest, CorrectionsThatDoNotMatchTheirLimitsAreRefused)
{
    auto cc = MakeCorrection(10, 0.5, 0);
    cc.SetChromaTable(std::vector<double>(10, 0.0));
    std::vector<uint16_t> row{1, 2, 3, 4, 5, 6};
    const auto before = row;
    EXPECT_FALSE(gVectorMethods->ColorCorrectRow(cc, row.data(), row.data(), 2, false));
    EXPECT_EQ(row, before);
    auto flat = MakeCorrection(10, 0.5, 0);
    flat.fTableUHigh = flat.fTableULow;  // one entry per row: no cell to interpolate in
    EXPECT_FALSE(gVectorMethods->ColorCorrectRow(flat, row.data(), row.data(), 2, false));
}

TEST(VectorMethodsTest, MatrixConversions)
{
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<uint16_t> in{40000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 65535, 0, 30000};
    CVectorMethods portable;
    CVectorMethodsSSE2 simd;
    for (CVectorMethods* vm : {&portable, static_cast<CVectorMethods*>(&simd)}) {
        std::vector<int16_t> out(15);
        vm->MatrixRGBTruncated(out.data(), in.data(), 5, identity);
        EXPECT_EQ(out[0], int16_t(40000 - 65536));  // the low 16 bits: it wraps
        EXPECT_EQ(out[12], -1);
        EXPECT_EQ(out[14], 30000);
        EXPECT_EQ(out[4], 4);
    }
    // Random matrices: the SSE2 groups agree with the double-precision routine within one.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(-2, 2);
    float m[9];
    for (float& v : m)
        v = d(rng);
    std::vector<uint16_t> px(3 * 101);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint16_t(i * 613);
    std::vector<int16_t> a(px.size()), b(px.size());
    CVectorMethods().MatrixRGBTruncated(a.data(), px.data(), 101, m);
    CVectorMethodsSSE2().MatrixRGBTruncated(b.data(), px.data(), 101, m);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_LE(std::abs(int16_t(a[i] - b[i])), 1) << i;

    // Every pixel of the SSE2 groups (eights, then a four) is the single-precision product
    // (m0 r + m1 g) + m2 b rounded to nearest, its low 16 bits kept; the last count % 4
    // pixels are the portable routine's. Coefficients up to 3 make sums wrap often.
    {
        std::uniform_real_distribution<float> wide(-3, 3);
        float mw[9];
        for (float& v : mw)
            v = wide(rng);
        std::uniform_int_distribution<int> sample(0, 65535);
        for (int32_t count : {8, 12, 15, 327}) {
            SCOPED_TRACE(count);
            std::vector<uint16_t> row(size_t(3 * count));
            for (uint16_t& v : row)
                v = uint16_t(sample(rng));
            std::vector<int16_t> simdOut(row.size()), portableOut(row.size());
            CVectorMethodsSSE2().MatrixRGBTruncated(simdOut.data(), row.data(), count, mw);
            CVectorMethods().MatrixRGBTruncated(portableOut.data(), row.data(), count, mw);
            const int32_t grouped = count - count % 4;
            for (int32_t p = 0; p < count; ++p)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = size_t(3 * p + c);
                    const float r = row[size_t(3 * p)], g = row[size_t(3 * p + 1)], b = row[size_t(3 * p + 2)];
                    const float product = (mw[3 * c] * r + mw[3 * c + 1] * g) + mw[3 * c + 2] * b;
                    const int16_t expect =
                        p < grouped ? int16_t(uint16_t(int64_t(std::nearbyint(product)))) : portableOut[i];
                    ASSERT_EQ(simdOut[i], expect) << "pixel " << p << " channel " << c;
                }
        }
    }

    // Groups round to nearest (ties to even), the portable tail truncates: 3.5, 2.5, 3.7.
    const float halves[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.37f};
    const std::vector<uint16_t> seven = {7, 5, 10, 7, 5, 10, 7, 5, 10, 7, 5, 10, 7, 5, 10, 7, 5, 10, 7, 5, 10};
    std::vector<int16_t> rounded(seven.size());
    simd.MatrixRGBTruncated(rounded.data(), seven.data(), 7, halves);
    for (size_t p = 0; p < 7; ++p) {
        const std::vector<int16_t> expect = p < 4 ? std::vector<int16_t>{4, 2, 4} : std::vector<int16_t>{3, 2, 3};
        EXPECT_EQ(std::vector<int16_t>(rounded.begin() + 3 * p, rounded.begin() + 3 * p + 3), expect) << p;
    }

    const float twice[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    std::vector<uint16_t> clamped(3);
    const uint16_t src[3] = {40000, 100, 0};
    gVectorMethods->MatrixRGBClamped(clamped.data(), src, 1, twice);
    EXPECT_EQ(clamped, (std::vector<uint16_t>{65535, 200, 0}));

    // Desaturation: a grey pixel of mean >= 100 below d is pulled fully to its grey.
    const float w[3] = {0.3f, 0.6f, 0.1f};
    const float tint[9] = {1.2f, 0, 0, 0, 1, 0, 0, 0, 0.8f};
    std::vector<uint16_t> des(3);
    const uint16_t greyPx[3] = {1000, 1000, 1000};
    gVectorMethods->MatrixDesaturateRow(des.data(), greyPx, 1, tint, w, 0, 10, 0.05f, 0.1f);
    EXPECT_EQ(des, (std::vector<uint16_t>{1000, 1000, 1000}));
}

TEST(VectorMethodsTest, RowOperationsOnHandCheckedRows)
{
    CVectorMethods vm;
    {  // Five-point filter: only the left weight, so every output repeats its left neighbour;
       // the first one, with no neighbour, repeats itself.
        const uint16_t a[4] = {9, 9, 9, 9}, b[4] = {10, 20, 65535, 40}, c[4] = {9, 9, 9, 9};
        const int32_t left[5] = {0, 4, 0, 0, 0}, right[5] = {0, 0, 0, 4, 0};
        uint16_t out[4];
        vm.FilterRawRowPair(out, a, b, c, left, right, 2, 4);
        EXPECT_EQ(out[0], 10);     // even: left of 0 held at 0
        EXPECT_EQ(out[1], 65535);  // odd: the right neighbour, 65535 * 4 >> 2
        EXPECT_EQ(out[2], 65535);  // saturated centre passes
        EXPECT_EQ(out[3], 40);     // odd: right of the last held at the last
    }
    {  // A flat image is left as it is by the sharpening, up to the row ends.
        std::vector<int16_t> flat(3 * 3);
        for (int x = 0; x < 3; ++x) {
            flat[size_t(3 * x)] = 5000;
            flat[size_t(3 * x + 1)] = 10;
            flat[size_t(3 * x + 2)] = -10;
        }
        const int16_t* rows[5] = {flat.data(), flat.data(), flat.data(), flat.data(), flat.data()};
        const float weights[6] = {0.2f, 0.1f, 0.05f, 0.025f, 0.0125f, 0.0f};  // the 25 taps sum to 1
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::vector<uint16_t> out(9);
        vm.SharpenAndMatrixRow(out.data(), rows, 3, identity, weights, 0.5f);
        for (int x = 0; x < 3; ++x) {
            EXPECT_NEAR(out[size_t(3 * x)], 5000, 1) << x;
            EXPECT_EQ(out[size_t(3 * x + 1)], 10);
            EXPECT_EQ(out[size_t(3 * x + 2)], 0);  // negative b limited to 0
        }
    }
    {  // Ratios of uniform triplets, the quad's ends included.
        std::vector<int16_t> row;
        for (int k = 0; k < 4; ++k)
            row.insert(row.end(), {200, 100, 50});
        int32_t o1[4], o2[4];
        vm.MedianRatioQuad(o1, o2, row.data(), row.data(), row.data());
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(o1[k], 100);
            EXPECT_EQ(o2[k], 50);
        }
        vm.MeanRatioQuad(o1, o2, row.data(), row.data(), row.data());
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(o1[k], 100);  // five ratios of 0.5 times 0.2 * 200
            EXPECT_EQ(o2[k], 50);
        }
    }
    {
        const uint32_t levels[4] = {100, 200, 300, 300}, values[4] = {77, 3000, 3000, 4000000},
                       scales[4] = {1, 200, 100, 1000};
        uint32_t out[4];
        vm.BlendHighlightQuad(out, levels, values, scales);
        EXPECT_EQ(out[0], 77u);
        EXPECT_EQ(out[1], 3000u);
        EXPECT_EQ(out[2], 550u);  // t = 128: (128 * 100 + 1000 * 128) >> 8
        EXPECT_EQ(out[3], 65535u);
    }
    {
        const uint32_t values[4] = {100u << 16, 300u << 16, 200u << 16, 50u << 16};
        const uint32_t refs[4] = {0, 0, 400u << 16, 0}, scales[4] = {0, 0, 200u << 16, 0};
        uint16_t mx, mn, mean;
        vm.QuadMinMaxMean(&mx, &mn, &mean, values, refs, scales);
        EXPECT_EQ(mn, 50);
        EXPECT_EQ(mx, 400);  // 200 * 400 / 200
        EXPECT_EQ(mean, (100 + 300 + 400 + 50) / 4);
    }
}

TEST(VectorMethodsTest, RawRowCorrections)
{
    CVectorMethods vm;
    {
        uint16_t row[4] = {1000, 2000, 65000, 50};
        const int16_t offsets[4] = {0, 0, 0, 0};
        const uint16_t gains[4] = {32768, 32768, 32768, 32768};
        uint16_t black[4] = {100, 100, 100, 100};
        uint32_t sums[2];
        std::vector<int32_t> reported;
        auto cb = [](void* user, int32_t pos) { static_cast<std::vector<int32_t>*>(user)->push_back(pos); };
        vm.CorrectRawRowPair(row, offsets, gains, 4, black, 5, 0, sums, 8192, 16384, cb, &reported);
        EXPECT_EQ(row[0], 900);
        EXPECT_EQ(row[1], 3800);  // odd factor 2
        EXPECT_EQ(row[2], 64900);
        EXPECT_EQ(row[3], 0);
        EXPECT_EQ(sums[0], 900u + 64900u);
        EXPECT_EQ(sums[1], 3800u);
        EXPECT_EQ(black[0], 105);
        EXPECT_EQ(reported, (std::vector<int32_t>{2}));
    }
    {
        CBitMap32Buffer bitmap(8, 4);
        uint16_t row[3] = {65535, 1100, 50};
        uint16_t second[3] = {500, 65535, 10};
        const int16_t offsets[3] = {0, 0, 0};
        const uint16_t gains[3] = {32768, 16384, 32768};
        vm.CorrectRawRow(&bitmap, row, 100, 0, second, 0, offsets, gains, 0, 3, 2);
        EXPECT_TRUE(bitmap.TestBit(0, 2));
        EXPECT_FALSE(bitmap.TestBit(1, 2));
        EXPECT_EQ(row[0], 65435);
        EXPECT_EQ(row[1], 500);  // (1100 - 100) * 16384 >> 15
        EXPECT_EQ(row[2], 0);
    }
    {
        CBitMap32Buffer bitmap(8, 4);
        const uint16_t dark1[4] = {10, 10, 10, 10}, dark2[4] = {50, 50, 50, 50};
        const int32_t threshold[4] = {5, 5, 0, 0};
        sDarkMap map{dark1, dark2, threshold, 4};
        sRowContext ctx;
        vm.SetRowContext(&ctx, &bitmap, &map, 0, 0, 1, 1);
        EXPECT_EQ(ctx.columnOffset, 1);
        uint16_t row[4] = {1000, 1000, 65535, 1000};
        const uint16_t reference[4] = {0, 400, 0, 0};
        const int16_t offsets[4] = {0, 0, 0, 0};
        const uint16_t gains[4] = {32768, 32768, 32768, 32768};
        vm.CorrectRawRowWithDarkMap(ctx, reference, row, 0, 0, nullptr, offsets, gains, 4, 2);
        EXPECT_EQ(row[0], 950);   // column 1, row 3 above threshold 5: the second dark row
        EXPECT_EQ(row[1], 600);   // the reference sample
        EXPECT_EQ(row[2], 65535); // marked, unchanged
        EXPECT_EQ(row[3], 1000);  // column 4 is outside the map: no dark value
        EXPECT_TRUE(bitmap.TestBit(2, 2));
    }
}

TEST(VectorMethodsTest, TransformStateIsKeptForEqualSizesAndReplacedOtherwise)
{
    CVectorMethods vm;
    EXPECT_EQ(vm.GetFFT(), nullptr);
    std::vector<double> data(8 * 8, 0.0);
    std::vector<double*> rows(8);
    for (int r = 0; r < 8; ++r)
        rows[size_t(r)] = data.data() + 8 * r;
    data[0] = 1.0;
    ASSERT_TRUE(vm.FFT2D(8, 8, false, rows.data()));
    const CFFT2D* first = vm.GetFFT();
    ASSERT_NE(first, nullptr);
    // A delta has R = 1 and I = 0 everywhere; in the packed layout the real parts sit at the
    // even columns from 2, in column 0 of rows 0 to 4 and in column 1 of rows 0, 4 and 5 to 7.
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const bool real = (c >= 2 && c % 2 == 0) || (c == 0 && r <= 4) || (c == 1 && (r == 0 || r >= 4));
            EXPECT_NEAR(data[size_t(8 * r + c)], real ? 1.0 : 0.0, 1e-15) << r << "," << c;
        }
    }
    ASSERT_TRUE(vm.FFT2D(8, 8, true, rows.data()));
    EXPECT_EQ(vm.GetFFT(), first);
    EXPECT_NEAR(data[0], 32.0, 1e-12);
    EXPECT_TRUE(vm.PrepareFFT2D(16, 8));
    EXPECT_EQ(vm.GetFFT()->fRows, 16);
    EXPECT_FALSE(vm.PrepareFFT2D(12, 8));
    EXPECT_EQ(vm.GetFFT(), nullptr);
    vm.ReleaseFFT2D();
    EXPECT_EQ(vm.GetFFT(), nullptr);
}

TEST(VectorMethodsTest, FreeFunctions)
{
    EXPECT_EQ(ClampBetween(10, 2, 11), 10);
    EXPECT_EQ(ClampBetween(10, 2, 1), 2);
    double x = 1, y = 1, z = 1;
    ScaleByFixedWhite(x, y, z);
    EXPECT_DOUBLE_EQ(z, 0.95566);
    x = 1, y = 0, z = 0;
    ConvertByFixedMatrix(x, y, z);
    EXPECT_DOUBLE_EQ(x, 1.073);
    EXPECT_DOUBLE_EQ(z, -0.0003599);
    uint32_t bits[2] = {0, 0};
    uint16_t row[33];
    std::fill(row, row + 33, uint16_t(200));
    row[1] = 65535;
    row[32] = 65535;
    const int16_t offsets[33] = {};
    std::vector<uint16_t> gains(33, 2);
    CorrectRawRowMarkSaturated(bits, row, 100, 0, offsets, gains.data(), 1, 33);
    EXPECT_EQ(bits[0], 0x40000000u);
    EXPECT_EQ(bits[1], 0x80000000u);
    EXPECT_EQ(row[0], 100);
    EXPECT_EQ(row[1], 65435);
    sRowPairSums sums;
    const uint16_t samples[6] = {1, 2, 3, 4, 5, 6};
    AccumulateRowPairs(&sums, samples, 2, true, 3);
    EXPECT_EQ(sums.even, 9u);
    EXPECT_EQ(sums.odd, 12u);
    AccumulateRowPairs(&sums, samples, 2, false, 1);
    EXPECT_EQ(sums.even, 10u);
}
