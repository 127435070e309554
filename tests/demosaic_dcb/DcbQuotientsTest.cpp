// The vector rows' quotients without the divider against the division itself, to the bit: whole
// divisors of the windows and means (and larger ones) over numerators of every magnitude and
// sign, the ends of the range the short form takes and what lies beyond it (infinities, values
// that are not a number, the subnormals, signed zeros), and the short form's two steps alone
// over the numerators of their range; whole numbers over whole divisors that share one
// inverse, in doubles and in floats; quotients compared with a limit, which the division
// settles only near the limit.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbQuotients512.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quotients {

#define LG_TEST512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

uint64_t Bits(double v)
{
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Eight numerators at a time through WholeDivisorQuotient, or through its two steps alone
// (WholeDivisorQuotientInRange) for numerators known to lie in their range.
LG_TEST512 std::vector<double> ByWholeDivisor(const std::vector<double>& x, double b, bool checked)
{
    std::vector<double> out(x.size());
    const __m512d d = _mm512_set1_pd(b);
    const __m512d y = _mm512_set1_pd(1 / b);
    for (size_t i = 0; i < x.size(); i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(int64_t(x.size() - i));
        const __m512d v = _mm512_maskz_loadu_pd(m, x.data() + i);
        _mm512_mask_storeu_pd(out.data() + i, m,
                              checked ? Dcb::WholeDivisorQuotient(v, d, y) : Dcb::WholeDivisorQuotientInRange(v, d, y));
    }
    return out;
}

// Eight numerators at a time over divisors of their own through WholeDivisorQuotient.
LG_TEST512 std::vector<double> ByWholeDivisors(const std::vector<double>& x, const std::vector<double>& b)
{
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(int64_t(x.size() - i));
        const __m512d v = _mm512_maskz_loadu_pd(m, x.data() + i);
        const __m512d d = _mm512_mask_loadu_pd(_mm512_set1_pd(1), m, b.data() + i);
        _mm512_mask_storeu_pd(out.data() + i, m, Dcb::WholeDivisorQuotient(v, d, Dcb::WholeInverse(d)));
    }
    return out;
}

// Eight pairs at a time through WholeInverse and WholeQuotient, the divisors also checked by
// WholeDivisors.
LG_TEST512 std::vector<double> ByWholeQuotient(const std::vector<double>& a, const std::vector<double>& b,
                                               std::vector<bool>& accepted)
{
    std::vector<double> out(a.size());
    accepted.assign(a.size(), false);
    for (size_t i = 0; i < a.size(); i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(int64_t(a.size() - i));
        const __m512d x = _mm512_maskz_loadu_pd(m, a.data() + i);
        const __m512d d = _mm512_mask_loadu_pd(_mm512_set1_pd(1), m, b.data() + i);
        const __mmask8 whole = Dcb::WholeDivisors(m, d);
        for (size_t k = 0; k < 8 && i + k < a.size(); ++k)
            accepted[i + k] = (whole >> k) & 1;
        _mm512_mask_storeu_pd(out.data() + i, m, Dcb::WholeQuotient(x, d, Dcb::WholeInverse(d)));
    }
    return out;
}

TEST(DcbQuotients, WholeDivisorGivesTheDivisionsBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The edges of the short form's range and what lies outside it.
    std::vector<double> x = {0.0,     -0.0,          inf,           -inf,          nan,
                             0x1p-960, -0x1p-960,    0x1p1000,      -0x1p1000,     std::nextafter(0x1p-960, 0.0),
                             0x1p1010, 5e-324,       -2.2e-308,     1.7976931348623157e308,
                             1,        3,            9,             -27,           1.0 / 3};
    std::mt19937_64 rng(77);
    // Numerators of every magnitude and sign, whole ones, and sums of a few floats as the
    // windows take them.
    for (int i = 0; i < 40000; ++i) {
        const double mantissa = double(rng() >> 11) * 0x1p-53 + 0.5;
        switch (i % 4) {
        case 0: x.push_back(std::ldexp(rng() & 1 ? -mantissa : mantissa, int(rng() % 400) - 200)); break;
        case 1: x.push_back(double(int64_t(rng() % 2000001) - 1000000)); break;
        case 2: x.push_back(std::ldexp(mantissa, int(rng() % 1960) - 960)); break;
        default: {
            double sum = 0;
            for (int k = 0; k < 9; ++k)
                sum += double(float(std::ldexp(double(int64_t(rng() % 200001) - 100000), int(rng() % 30) - 40)));
            x.push_back(sum);
        }
        }
    }
    // The two steps alone take the numerators of their range and +0.
    std::vector<double> inRange;
    for (const double v : x) {
        if ((std::fabs(v) >= 0x1p-960 && std::fabs(v) <= 0x1p1000) || Bits(v) == 0)
            inRange.push_back(v);
    }
    for (const double b : {1.0, 3.0, 5.0, 9.0, 15.0, 25.0, 49.0, 63.0, 93.0, 1023.0, 65536.0 * 3, 0x1p40 - 1}) {
        for (const bool checked : {true, false}) {
            const std::vector<double>& numerators = checked ? x : inRange;
            const std::vector<double> q = ByWholeDivisor(numerators, b, checked);
            int wrong = 0;
            for (size_t i = 0; i < numerators.size(); ++i) {
                const double want = numerators[i] / b;
                if (Bits(q[i]) != Bits(want) && wrong++ < 5)
                    ADD_FAILURE() << numerators[i] << " / " << b << ": " << q[i] << ", the division " << want;
            }
            EXPECT_EQ(wrong, 0) << "divisor " << b << (checked ? "" : ", the two steps alone");
        }
    }
    // Each numerator over a divisor of its own, as the write-back's normalisers are.
    std::vector<double> divisors(x.size());
    for (double& b : divisors)
        b = double(1 + rng() % (rng() & 1 ? 196605 : uint64_t(1) << 26));
    const std::vector<double> q = ByWholeDivisors(x, divisors);
    int wrong = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = x[i] / divisors[i];
        if (Bits(q[i]) != Bits(want) && wrong++ < 5)
            ADD_FAILURE() << x[i] << " / " << divisors[i] << ": " << q[i] << ", the division " << want;
    }
    EXPECT_EQ(wrong, 0) << "divisors of each lane";
}

TEST(DcbQuotients, WholeQuotientsShareOneInverse)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    std::vector<double> a;
    std::vector<double> b;
    std::mt19937_64 rng(5);
    // Whole numbers as the chroma passes divide them (sample differences over R + G + B), up
    // to the largest the form takes; quotients one below and above a whole or half one.
    for (int i = 0; i < 60000; ++i) {
        const int64_t limit = i % 3 == 0 ? 196606 : i % 3 == 1 ? 65536 : int64_t(1) << 26;
        const double d = double(1 + int64_t(rng() % uint64_t(limit)));
        double n = double(int64_t(rng() % uint64_t(2 * limit + 1)) - limit);
        if (i % 5 == 0)
            n = std::floor(d * double(rng() % 64) / 2) + (rng() & 1 ? 1 : -1);
        if (std::fabs(n) >= 0x1p26)
            n = std::copysign(0x1p26 - 1, n);
        a.push_back(n);
        b.push_back(d);
    }
    for (const auto& [n, d] : {std::pair<double, double>{0.0, 7}, {-0.0, 7}, {-65535, 1}, {65535, 196605},
                               {0x1p26 - 1, 0x1p26}, {-(0x1p26 - 1), 3}, {6, 4}, {3, 6}}) {
        a.push_back(n);
        b.push_back(d);
    }
    std::vector<bool> accepted;
    const std::vector<double> q = ByWholeQuotient(a, b, accepted);
    int wrong = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(accepted[i]) << b[i];
        const double want = a[i] / b[i];
        if (Bits(q[i]) != Bits(want) && wrong++ < 5)
            ADD_FAILURE() << a[i] << " / " << b[i] << ": " << q[i] << ", the division " << want;
    }
    EXPECT_EQ(wrong, 0);
}

// Sixteen float pairs at a time through the float WholeQuotient.
LG_TEST512 std::vector<float> ByFloatQuotient(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); i += 16) {
        const __mmask16 m = Dcb::FirstLanes16(int64_t(a.size() - i));
        const __m512 x = _mm512_maskz_loadu_ps(m, a.data() + i);
        const __m512 d = _mm512_mask_loadu_ps(_mm512_set1_ps(1), m, b.data() + i);
        _mm512_mask_storeu_ps(out.data() + i, m, Dcb::WholeQuotient(x, d, _mm512_div_ps(_mm512_set1_ps(1), d)));
    }
    return out;
}

TEST(DcbQuotients, FloatWholeQuotientsShareOneInverse)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    std::vector<float> a = {0.0f, -0.0f, 65535, -65535, float((1 << 20) - 1), 3, 1};
    std::vector<float> b = {7, 7, 196605, 1, float(1 << 20), 6, 3};
    std::mt19937 rng(11);
    // Sample differences over R + G + B, and whole numbers up to the largest the form takes.
    for (int i = 0; i < 200000; ++i) {
        const bool samples = i % 2 == 0;
        a.push_back(float(int32_t(rng() % (samples ? 131071u : 2097151u)) - (samples ? 65535 : 1048575)));
        b.push_back(float(1 + rng() % (samples ? 196605u : 1048576u)));
    }
    const std::vector<float> q = ByFloatQuotient(a, b);
    int wrong = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const float want = a[i] / b[i];
        uint32_t got = 0, expected = 0;
        std::memcpy(&got, &q[i], 4);
        std::memcpy(&expected, &want, 4);
        if (got != expected && wrong++ < 5)
            ADD_FAILURE() << a[i] << " / " << b[i] << ": " << q[i] << ", the division " << want;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(DcbQuotients, OnlyWholeDivisorsInRangeAreTaken)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    struct sCase {
        double divisor;
        bool whole;
    };
    const sCase cases[] = {{1, true},         {196605, true},   {0x1p26, true}, {0x1p26 + 1, false},
                           {0.5, false},      {0, false},       {-3, false},    {2.5, false},
                           {1e300, false},    {std::numeric_limits<double>::infinity(), false},
                           {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const sCase& c : cases) {
        std::vector<bool> accepted;
        ByWholeQuotient({1.0}, {c.divisor}, accepted);
        EXPECT_EQ(accepted[0], c.whole) << c.divisor;
    }
}

// Quotients compared with a limit, eight at a time through QuotientCompare under each of the
// four compares, against the division and the compare itself; lanes outside the given ones
// (every third) must come back clear.
struct sCompared {
    double x, d, c;
};

template <int kCompare>
LG_TEST512 std::vector<bool> ByQuotientCompare(const std::vector<sCompared>& cases)
{
    std::vector<bool> out(cases.size());
    for (size_t i = 0; i < cases.size(); i += 8) {
        alignas(64) double x[8] = {}, d[8] = {}, c[8] = {};
        __mmask8 m = 0;
        for (size_t k = 0; k < 8 && i + k < cases.size(); ++k) {
            x[k] = cases[i + k].x;
            d[k] = cases[i + k].d;
            c[k] = cases[i + k].c;
            m = __mmask8(m | ((i + k) % 3 != 2 ? 1u << k : 0u));
        }
        const __mmask8 r = Dcb::QuotientCompare<kCompare>(m, _mm512_load_pd(x), _mm512_load_pd(d), _mm512_load_pd(c));
        for (size_t k = 0; k < 8 && i + k < cases.size(); ++k)
            out[i + k] = (r >> k) & 1;
    }
    return out;
}

template <int kCompare>
void ExpectPlainCompares(const std::vector<sCompared>& cases, const char* name)
{
    const std::vector<bool> got = ByQuotientCompare<kCompare>(cases);
    int wrong = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const double q = cases[i].x / cases[i].d;
        const double c = cases[i].c;
        const bool holds = kCompare == _CMP_LT_OQ ? q < c : kCompare == _CMP_LE_OQ ? q <= c
                           : kCompare == _CMP_GT_OQ ? q > c : q >= c;
        const bool want = holds && i % 3 != 2;
        if (got[i] != want && ++wrong <= 5)
            ADD_FAILURE() << name << ": " << cases[i].x << " / " << cases[i].d << " against " << c;
    }
    EXPECT_EQ(wrong, 0) << name;
}

TEST(DcbQuotients, QuotientComparesAreTheDivisionsCompares)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<sCompared> cases;
    // Quotients equal to the limit, and numerators a few steps either side of the limit's
    // product: the rounding decides these, so the division must. Divisors and limits of the
    // filters (whole numbers + 1, the tolerances 2.4, 2.6, 3) and random ones.
    std::mt19937_64 rng(20261219);
    std::uniform_real_distribution<double> unit(0.5, 2);
    const double divisors[] = {3, 2.4, 2.6, 7, 196606, 0.3, 1.0 / 3};
    for (int round = 0; round < 4000; ++round) {
        const double d = round < 700 ? divisors[round % 7] : std::ldexp(unit(rng), int(rng() % 80) - 40);
        const double c = round % 5 == 0 ? double(rng() % 1000) + 1 : std::ldexp(unit(rng), int(rng() % 80) - 40);
        const double p = c * d;
        double below = p, above = p;
        cases.push_back({p, d, c});
        for (int k = 0; k < 3; ++k) {
            below = std::nextafter(below, -inf);
            above = std::nextafter(above, inf);
            cases.push_back({below, d, c});
            cases.push_back({above, d, c});
        }
        // Clearly apart on both sides.
        cases.push_back({p * 1.001, d, c});
        cases.push_back({p * 0.999, d, c});
    }
    // Numerators of every kind: zeros, negatives, infinities, NaN, subnormals, huge.
    const double numerators[] = {0.0, -0.0, -1, -inf, inf, nan, 0x1p-1074, 0x1p-1022, 1e300, 21, 7};
    // Divisors and limits out of the range the bounds take: zero, negative, tiny, huge,
    // subnormal, infinite, NaN, next to the range's ends.
    const double others[] = {0.0, -3, -2.4, 0x1p-401, 0x1p401, 0x1p-400, 0x1p400, 0x1p-1070, 1e308, inf, -inf, nan, 3,
                             7};
    for (const double x : numerators) {
        for (const double d : others) {
            for (const double c : others)
                cases.push_back({x, d, c});
        }
    }
    // A negative limit at the quotient itself, and limits and divisors out of range with
    // numerators at their products.
    for (const double d : others) {
        for (const double c : others) {
            const double p = c * d;
            cases.push_back({p, d, c});
            cases.push_back({std::nextafter(p, inf), d, c});
            cases.push_back({std::nextafter(p, -inf), d, c});
        }
    }
    ExpectPlainCompares<_CMP_LT_OQ>(cases, "<");
    ExpectPlainCompares<_CMP_LE_OQ>(cases, "<=");
    ExpectPlainCompares<_CMP_GT_OQ>(cases, ">");
    ExpectPlainCompares<_CMP_GE_OQ>(cases, ">=");
}

}  // namespace quotients
