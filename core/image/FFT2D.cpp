#include "core/image/FFT2D.h"

#include "core/foundation/DebugManager.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Complex columns per strip of the transforms across rows: a strip of every row fits in the
// second-level cache, and the butterflies run along its rows.
constexpr int32_t kStrip = 8;

bool IsPowerOfTwo(int32_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

int32_t Log2(int32_t n)
{
    int32_t b = 0;
    while ((int32_t(1) << b) < n)
        ++b;
    return b;
}

uint32_t ReverseBits(uint32_t v, int32_t bits)
{
    uint32_t r = 0;
    for (int32_t i = 0; i < bits; ++i) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

// Everything one transform needs, read once from the work arrays: natural-order twiddles
// for the complex lengths it uses and the bit-reversal permutations.
struct sPlan {
    // tw[k] = exp(sign 2 pi i k / n) as (re, im), k = 0 .. n/2 - 1.
    static std::vector<double> Twiddles(int32_t n, int32_t sign, const int32_t* ip, const double* w)
    {
        std::vector<double> tw(size_t(std::max(n, 2)));
        const int32_t nw = ip[0];
        const int32_t bits = Log2(std::max(nw / 2, 1));
        auto quarter = [&](int32_t k, double& c, double& s) {  // k < n/4
            const int64_t q = int64_t(k) * 2 * nw / n;
            if (q == 0) {
                c = 1.0;
                s = 0.0;
                return;
            }
            const uint32_t pos = ReverseBits(uint32_t(q), bits);
            c = w[2 * pos];
            s = w[2 * pos + 1];
        };
        for (int32_t k = 0; k < n / 2; ++k) {
            double c, s;
            if (k < n / 4 || n < 4) {
                quarter(k, c, s);
            } else {
                double c1, s1;
                quarter(k - n / 4, c1, s1);
                c = -s1;
                s = c1;
            }
            tw[size_t(2 * k)] = c;
            tw[size_t(2 * k + 1)] = sign >= 0 ? s : -s;
        }
        return tw;
    }

    // The pairs (i, j), i < j, that a bit-reversal permutation of n elements swaps.
    static std::vector<std::pair<int32_t, int32_t>> Swaps(int32_t n)
    {
        std::vector<std::pair<int32_t, int32_t>> swaps;
        const int32_t bits = Log2(n);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = int32_t(ReverseBits(uint32_t(i), bits));
            if (i < j)
                swaps.emplace_back(i, j);
        }
        return swaps;
    }
};

// Complex values are held one to an SSE2 register, (re, im). A product by w = (wr, wi) is
// x wr + swap(x) (-wi, wi): the same two products and one sum per part as the scalar
// formula, so the results do not depend on the vector form.
struct sTwiddle {
    __m128d re;  // (wr, wr)
    __m128d im;  // (-wi, wi)

    sTwiddle(double wr, double wi) : re(_mm_set1_pd(wr)), im(_mm_set_pd(wi, -wi)) {}
    __m128d Times(__m128d x) const
    {
        return _mm_add_pd(_mm_mul_pd(x, re), _mm_mul_pd(_mm_shuffle_pd(x, x, 1), im));
    }
};

// The butterflies of two radix-2 stages at once (halves h and 2h) on four points a, b, c, d
// that lie h apart, as one radix-4 butterfly: with w = W(4h)^k, b, c and d are turned by
// w^2, w and w^3, and W(4h)^h is s4 i, where s4 is the sign of the transform.
struct sRadix4 {
    sTwiddle w1, w2, w3;  // w^2, w, w^3
    __m128d s4i;          // (-s4, s4): a product by s4 i after swapping the parts

    sRadix4(const double* w1, const double* w2, double w3r, double w3i, double s4)
        : w1(w1[0], w1[1]), w2(w2[0], w2[1]), w3(w3r, w3i), s4i(_mm_set_pd(s4, -s4))
    {
    }

    void operator()(double* a, double* b, double* c, double* d) const
    {
        const __m128d tb = w1.Times(_mm_loadu_pd(b)), tc = w2.Times(_mm_loadu_pd(c));
        const __m128d td = w3.Times(_mm_loadu_pd(d)), va = _mm_loadu_pd(a);
        Finish(a, b, c, d, _mm_add_pd(va, tb), _mm_sub_pd(va, tb), _mm_add_pd(tc, td), _mm_sub_pd(tc, td));
    }

    // The same with k = 0, where every twiddle is 1.
    void Plain(double* a, double* b, double* c, double* d) const
    {
        const __m128d vb = _mm_loadu_pd(b), vd = _mm_loadu_pd(d);
        const __m128d va = _mm_loadu_pd(a), vc = _mm_loadu_pd(c);
        Finish(a, b, c, d, _mm_add_pd(va, vb), _mm_sub_pd(va, vb), _mm_add_pd(vc, vd), _mm_sub_pd(vc, vd));
    }

private:
    void Finish(double* a, double* b, double* c, double* d, __m128d a1, __m128d b1, __m128d tc, __m128d u) const
    {
        const __m128d e = _mm_mul_pd(_mm_shuffle_pd(u, u, 1), s4i);
        _mm_storeu_pd(a, _mm_add_pd(a1, tc));
        _mm_storeu_pd(c, _mm_sub_pd(a1, tc));
        _mm_storeu_pd(b, _mm_add_pd(b1, e));
        _mm_storeu_pd(d, _mm_sub_pd(b1, e));
    }
};

// The sign of the transform the twiddles were made for: W^(n/4) is s i.
double QuarterSign(const std::vector<double>& tw, int32_t n)
{
    return tw[size_t(2 * (n / 4) + 1)] >= 0 ? 1.0 : -1.0;
}

// The radix-2 butterfly that starts a transform with an odd number of stages, on the
// `doubles` doubles of two points: lo[j], hi[j] become lo + hi, lo - hi.
inline void Radix2(double* lo, double* hi, int32_t doubles)
{
    for (int32_t c = 0; c < doubles; c += 2) {
        const __m128d u = _mm_loadu_pd(lo + c), v = _mm_loadu_pd(hi + c);
        _mm_storeu_pd(lo + c, _mm_add_pd(u, v));
        _mm_storeu_pd(hi + c, _mm_sub_pd(u, v));
    }
}

// The first half of the radix-4 passes of an n-point transform: 2 after the radix-2 pass
// that an odd number of stages starts with, 1 otherwise.
int32_t FirstHalf(int32_t n)
{
    return Log2(n) % 2 == 1 ? 2 : 1;
}

// The butterflies of every radix-4 pass of an n-point transform, pass after pass, h of them
// for the pass of half h, made once per transform from the plan's twiddles.
std::vector<sRadix4> Butterflies(int32_t n, const std::vector<double>& tw)
{
    std::vector<sRadix4> all;
    if (n < 4)
        return all;
    const double s4 = QuarterSign(tw, n);
    for (int32_t h = FirstHalf(n); 4 * h <= n; h *= 4) {
        const int32_t step = n / (4 * h);
        for (int32_t k = 0; k < h; ++k) {
            // W^(q + n/2) = -W^q past the table's half turn.
            const int32_t q3 = 3 * k * step;
            const double* w3 = tw.data() + 2 * (q3 < n / 2 ? q3 : q3 - n / 2);
            const double s3 = q3 < n / 2 ? 1.0 : -1.0;
            all.emplace_back(tw.data() + 4 * k * step, tw.data() + 2 * k * step, s3 * w3[0], s3 * w3[1], s4);
        }
    }
    return all;
}

// One radix-4 pass of half h over the points from..to (a multiple of 4h apart).
template <typename At>
void Radix4Pass(int32_t h, int32_t from, int32_t to, const sRadix4* bf, int32_t doubles, At at)
{
    for (int32_t base = from; base < to; base += 4 * h) {
        for (int32_t k = 0; k < h; ++k) {
            double* pa = at(base + k);
            double* pb = at(base + k + h);
            double* pc = at(base + k + 2 * h);
            double* pd = at(base + k + 3 * h);
            if (k == 0) {
                for (int32_t c = 0; c < doubles; c += 2)
                    bf[0].Plain(pa + c, pb + c, pc + c, pd + c);
            } else {
                for (int32_t c = 0; c < doubles; c += 2)
                    bf[k](pa + c, pb + c, pc + c, pd + c);
            }
        }
    }
}

// The butterfly passes of a transform of n points after bit reversal: the radix-2 pass an odd
// number of stages starts with, then the radix-4 passes. Point p of the transform is the
// `doubles` doubles at at(p), every complex value among them transformed alike (one for a
// row, a strip of columns for the columns). The passes whose blocks of 4h points fit in the
// first-level cache are run block after block, each block taken through all of them while
// it is there; the wider passes follow over all n points.
template <typename At>
void ButterflyPasses(int32_t n, const std::vector<sRadix4>& butterflies, int32_t doubles, At at)
{
    constexpr size_t kCacheBytes = 32 * 1024;
    const int32_t first = FirstHalf(n);
    int32_t span = first;  // points per block of the passes run block by block
    size_t inBlock = 0;    // their butterflies
    while (4 * span <= n && size_t(4 * span) * size_t(doubles) * sizeof(double) <= kCacheBytes) {
        inBlock += size_t(span);
        span *= 4;
    }
    for (int32_t block = 0; block < n; block += span) {
        if (first == 2) {
            for (int32_t p = block; p < block + span; p += 2)
                Radix2(at(p), at(p + 1), doubles);
        }
        const sRadix4* bf = butterflies.data();
        for (int32_t h = first; 4 * h <= span; bf += h, h *= 4)
            Radix4Pass(h, block, block + span, bf, doubles, at);
    }
    const sRadix4* bf = butterflies.data() + inBlock;
    for (int32_t h = span / 4 >= first ? span : first; 4 * h <= n; bf += h, h *= 4)
        Radix4Pass(h, 0, n, bf, doubles, at);
}

// One complex transform of n interleaved values in place: bit reversal, then the butterflies
// with the plan's twiddles, two radix-2 stages per pass (one plain radix-2 pass first for an
// odd number of stages).
void ComplexRow(double* x, int32_t n, const std::vector<sRadix4>& butterflies,
                const std::vector<std::pair<int32_t, int32_t>>& swaps)
{
    for (const auto& [i, j] : swaps) {
        const __m128d u = _mm_loadu_pd(x + 2 * i), v = _mm_loadu_pd(x + 2 * j);
        _mm_storeu_pd(x + 2 * i, v);
        _mm_storeu_pd(x + 2 * j, u);
    }
    ButterflyPasses(n, butterflies, 2, [x](int32_t p) { return x + 2 * p; });
}

// The complex transform across the n1 rows for every complex column of the rows (m of them),
// strip by strip: each strip is gathered in bit-reversed row order, transformed and written back.
void ComplexColumns(double** a, int32_t n1, int32_t m, const std::vector<double>& tw)
{
    if (n1 < 2)
        return;
    const int32_t bits = Log2(n1);
    std::vector<int32_t> order(static_cast<size_t>(n1));
    for (int32_t r = 0; r < n1; ++r)
        order[size_t(r)] = int32_t(ReverseBits(uint32_t(r), bits));
    const std::vector<sRadix4> butterflies = Butterflies(n1, tw);
    std::vector<double> strip(size_t(n1) * kStrip * 2);
    for (int32_t c0 = 0; c0 < m; c0 += kStrip) {
        const int32_t width = std::min(kStrip, m - c0);
        const int32_t doubles = 2 * width;
        const int32_t stride = 2 * kStrip;
        // Whole strips are copied with a constant size, which the compiler turns into a few
        // vector moves instead of a library call per row.
        const bool whole = width == kStrip;
        for (int32_t r = 0; r < n1; ++r) {
            const double* src = a[order[size_t(r)]] + 2 * c0;
            if (whole)
                std::memcpy(strip.data() + size_t(r) * stride, src, sizeof(double) * 2 * kStrip);
            else
                std::copy(src, src + doubles, strip.data() + size_t(r) * stride);
        }
        auto row = [&](int32_t r) { return strip.data() + size_t(r) * stride; };
        if (whole)
            ButterflyPasses(n1, butterflies, 2 * kStrip, row);
        else
            ButterflyPasses(n1, butterflies, doubles, row);
        for (int32_t r = 0; r < n1; ++r) {
            if (whole)
                std::memcpy(a[r] + 2 * c0, row(r), sizeof(double) * 2 * kStrip);
            else
                std::copy(row(r), row(r) + doubles, a[r] + 2 * c0);
        }
    }
}

// The twiddles W = exp(2 pi i k / n) of the real transform's split, 0 < k <= n/4, from the
// cosine table (twice its half cosines and sines; i at k = n/4), and their conjugates for
// the inverse.
struct sRealTwiddles {
    std::vector<sTwiddle> forward, inverse;

    sRealTwiddles(int32_t n, const int32_t* ip, const double* w)
    {
        const double* c = w + ip[0];
        const int32_t stride = n >= 8 ? ip[1] / (n / 4) : 0;  // table entries per step of 2 pi / n
        const int32_t nc = n / 4;
        forward.reserve(size_t(nc) + 1);
        inverse.reserve(size_t(nc) + 1);
        for (int32_t k = 0; k <= nc; ++k) {
            double wr = 0.0, wi = 1.0;
            if (k != 0 && k != nc) {
                wr = 2.0 * c[size_t(k) * stride];
                wi = 2.0 * c[size_t(nc - k) * stride];
            }
            forward.emplace_back(wr, wi);
            inverse.emplace_back(wr, -wi);
        }
    }
};

// (x, -y): the conjugate of a complex value.
inline __m128d Conjugate(__m128d v)
{
    return _mm_xor_pd(v, _mm_set_pd(-0.0, 0.0));
}

// Real transform with kernel exp(+2 pi i j k / n) of one row in place, packed: a[0] = X0,
// a[1] = X(n/2), a[2k], a[2k+1] = X(k). The row is taken as n/2 complex values first.
void RealForwardRow(double* x, int32_t n, const std::vector<sRadix4>& tw,
                    const std::vector<std::pair<int32_t, int32_t>>& swaps, const sRealTwiddles& rt)
{
    const int32_t m = n / 2;
    ComplexRow(x, m, tw, swaps);
    const double z0r = x[0], z0i = x[1];
    x[0] = z0r + z0i;
    x[1] = z0r - z0i;
    const __m128d half = _mm_set1_pd(0.5), flip = _mm_set_pd(-1.0, 1.0);
    for (int32_t k = 1; k <= m / 2; ++k) {
        const int32_t j = m - k;
        const __m128d z = _mm_loadu_pd(x + 2 * k), yc = Conjugate(_mm_loadu_pd(x + 2 * j));
        // E = (Z_k + conj Z_j) / 2, O = (Z_k - conj Z_j) / 2i, X_k = E + W O, X_j = conj(E - W O).
        const __m128d e = _mm_mul_pd(half, _mm_add_pd(z, yc));
        const __m128d d = _mm_sub_pd(z, yc);
        const __m128d o = _mm_mul_pd(half, _mm_mul_pd(_mm_shuffle_pd(d, d, 1), flip));
        const __m128d p = rt.forward[size_t(k)].Times(o);
        _mm_storeu_pd(x + 2 * k, _mm_add_pd(e, p));
        if (j != k)
            _mm_storeu_pd(x + 2 * j, Conjugate(_mm_sub_pd(e, p)));
    }
}

// The inverse of RealForwardRow's layout without the scale: the row becomes
// (1/2) sum over all k of Re(X_k exp(-2 pi i j k / n)), that is n/2 times the real row.
void RealInverseRow(double* x, int32_t n, const std::vector<sRadix4>& twInverse,
                    const std::vector<std::pair<int32_t, int32_t>>& swaps, const sRealTwiddles& rt)
{
    const int32_t m = n / 2;
    const double a0 = x[0], a1 = x[1];
    x[0] = 0.5 * (a0 + a1);
    x[1] = 0.5 * (a0 - a1);
    const __m128d half = _mm_set1_pd(0.5), flip = _mm_set_pd(1.0, -1.0);
    for (int32_t k = 1; k <= m / 2; ++k) {
        const int32_t j = m - k;
        const __m128d xk = _mm_loadu_pd(x + 2 * k), yc = Conjugate(_mm_loadu_pd(x + 2 * j));
        // E = (X_k + conj X_j) / 2, O = conj(W) (X_k - conj X_j) / 2, Z_k = E + i O,
        // Z_j = conj(E) + i conj(O).
        const __m128d e = _mm_mul_pd(half, _mm_add_pd(xk, yc));
        const __m128d o = rt.inverse[size_t(k)].Times(_mm_mul_pd(half, _mm_sub_pd(xk, yc)));
        const __m128d os = _mm_shuffle_pd(o, o, 1);
        _mm_storeu_pd(x + 2 * k, _mm_add_pd(e, _mm_mul_pd(os, flip)));
        if (j != k)
            _mm_storeu_pd(x + 2 * j, _mm_add_pd(Conjugate(e), os));
    }
    ComplexRow(x, m, twInverse, swaps);
}

// Builds the tables a transform needs: the sine/cosine table for complex lengths up to
// max(2 n1, n2) / 2 and, when nc > 0, a cosine table of at least nc entries.
void EnsureTables(int32_t n1, int32_t n2, int32_t nc, int32_t* ip, double* w)
{
    const int32_t n = std::max(2 * n1, n2);
    if (n > 4 * ip[0])
        makewt(n / 4, ip, w);
    if (nc > ip[1])
        makect(nc, ip, w + ip[0]);
}

bool CheckSizes(const char* name, int32_t n1, int32_t n2, int32_t min1, double** a, const int32_t* ip,
                const double* w)
{
    if (a == nullptr || ip == nullptr || w == nullptr || n1 < min1 || n2 < 2 || !IsPowerOfTwo(n1) ||
        !IsPowerOfTwo(n2) || n1 > (1 << 24) || n2 > (1 << 24)) {
        DebugLog("Error! %s() sizes %d x %d are not powers of two or arrays are missing", name, n1, n2);
        return false;
    }
    return true;
}

// The column pair 0 of the real transform holds, after the transform across rows, the
// spectra D + i N of the rows' constant and alternating terms; these two unpack it into the
// package's layout and back.
void UnpackColumnPair(double** a, int32_t n1)
{
    for (int32_t i = 1; i < n1 / 2; ++i) {
        const int32_t j = n1 - i;
        const double zr = a[i][0], zi = a[i][1], yr = a[j][0], yi = a[j][1];
        a[i][0] = 0.5 * (zr + yr);
        a[i][1] = 0.5 * (zi - yi);
        a[j][0] = 0.5 * (zr - yr);
        a[j][1] = 0.5 * (zi + yi);
    }
}

void PackColumnPair(double** a, int32_t n1)
{
    for (int32_t i = 1; i < n1 / 2; ++i) {
        const int32_t j = n1 - i;
        const double dr = a[i][0], di = a[i][1], nr = a[j][0], ni = a[j][1];
        a[i][0] = dr + nr;
        a[j][0] = dr - nr;
        a[i][1] = di + ni;
        a[j][1] = ni - di;
    }
}

// One-dimensional cosine and sine transforms of length n (>= 2) through the real transform
// of the even-odd reordered sequence.
class CTrig1D {
public:
    CTrig1D(int32_t n, const int32_t* ip, const double* w)
        : n_(n), tw_(Butterflies(n / 2, sPlan::Twiddles(n / 2, +1, ip, w))),
          twInverse_(Butterflies(n / 2, sPlan::Twiddles(n / 2, -1, ip, w))),
          swaps_(sPlan::Swaps(n / 2)), rt_(n, ip, w), c_(w + ip[0]), stride_(ip[1] / n), v_(size_t(n))
    {
    }

    // y_k = sum x_j cos(pi (j + 1/2) k / n).
    void Dct2(double* x)
    {
        const int32_t n = n_;
        for (int32_t m = 0; m < n / 2; ++m) {
            v_[size_t(m)] = x[2 * m];
            v_[size_t(n - 1 - m)] = x[2 * m + 1];
        }
        RealForwardRow(v_.data(), n, tw_, swaps_, rt_);
        x[0] = v_[0];
        x[n / 2] = v_[1] * Cos(n / 2);
        for (int32_t k = 1; k < n / 2; ++k) {
            const double r = v_[size_t(2 * k)], i = v_[size_t(2 * k + 1)];
            x[k] = r * Cos(k) - i * Sin(k);
            x[n - k] = r * Cos(n - k) + i * Sin(n - k);
        }
    }

    // y_k = sum x_j cos(pi j (k + 1/2) / n).
    void Dct3(double* x)
    {
        const int32_t n = n_;
        v_[0] = 2.0 * x[0];
        v_[1] = 2.0 * Cos(n / 2) * x[n / 2];
        for (int32_t k = 1; k < n / 2; ++k) {
            // V_k = exp(i phi_k) (x_k - i x_{n-k}); the packed spectrum holds its conjugate.
            const double c = Cos(k), s = Sin(k);
            const double p = x[k], q = x[n - k];
            v_[size_t(2 * k)] = c * p + s * q;
            v_[size_t(2 * k + 1)] = -(s * p - c * q);
        }
        RealInverseRow(v_.data(), n, twInverse_, swaps_, rt_);
        for (int32_t m = 0; m < n / 2; ++m) {
            x[2 * m] = v_[size_t(m)];
            x[2 * m + 1] = v_[size_t(n - 1 - m)];
        }
    }

    void Dst2(double* x)
    {
        for (int32_t j = 1; j < n_; j += 2)
            x[j] = -x[j];
        Dct2(x);
        std::reverse(x + 1, x + n_);
    }

    void Dst3(double* x)
    {
        std::reverse(x + 1, x + n_);
        Dct3(x);
        for (int32_t k = 1; k < n_; k += 2)
            x[k] = -x[k];
    }

private:
    // cos and sin of pi k / (2n) for 0 <= k < n (sin for k >= 1).
    double Cos(int32_t k) const { return 2.0 * c_[size_t(k) * stride_]; }
    double Sin(int32_t k) const { return 2.0 * c_[size_t(n_ - k) * stride_]; }

    int32_t n_;
    std::vector<sRadix4> tw_, twInverse_;
    std::vector<std::pair<int32_t, int32_t>> swaps_;
    sRealTwiddles rt_;
    const double* c_;
    int32_t stride_;
    std::vector<double> v_;
};

enum class eTrigKind { kCosine, kSine };

bool Trig2D(const char* name, eTrigKind kind, int32_t n1, int32_t n2, int32_t sign, double** a, int32_t* ip,
            double* w)
{
    if (!CheckSizes(name, n1, n2, 2, a, ip, w))
        return false;
    EnsureTables(n1, n2, std::max(n1, n2), ip, w);
    CTrig1D rows(n2, ip, w);
    CTrig1D columns(n1, ip, w);
    auto apply = [&](CTrig1D& t, double* x) {
        if (kind == eTrigKind::kCosine)
            sign >= 0 ? t.Dct3(x) : t.Dct2(x);
        else
            sign >= 0 ? t.Dst3(x) : t.Dst2(x);
    };
    for (int32_t r = 0; r < n1; ++r)
        apply(rows, a[r]);
    std::vector<double> column(static_cast<size_t>(n1));
    for (int32_t c = 0; c < n2; ++c) {
        for (int32_t r = 0; r < n1; ++r)
            column[size_t(r)] = a[r][c];
        apply(columns, column.data());
        for (int32_t r = 0; r < n1; ++r)
            a[r][c] = column[size_t(r)];
    }
    return true;
}

}  // namespace

void makewt(int32_t nw, int32_t* ip, double* w)
{
    ip[0] = nw;
    ip[1] = 1;
    if (nw <= 2)
        return;
    const int32_t nwh = nw / 2;
    const double delta = std::atan(1.0) / nwh;
    w[0] = 1.0;
    w[1] = 0.0;
    w[nwh] = std::cos(delta * nwh);
    w[nwh + 1] = w[nwh];
    for (int32_t j = 2; j <= nwh - 2; j += 2) {
        const double c = std::cos(delta * j);
        const double s = std::sin(delta * j);
        w[j] = c;
        w[j + 1] = s;
        w[nw - j] = s;
        w[nw - j + 1] = c;
    }
    // The bit-reversal table of the nw / 2 pairs: offsets (in doubles) of the reversed
    // high-order bits, grown one bit at a time while four times the count stays below the size.
    int32_t* table = ip + 2;
    table[0] = 0;
    int32_t size = nw;
    int32_t count = 1;
    while (4 * count < size) {
        size /= 2;
        for (int32_t j = 0; j < count; ++j)
            table[count + j] = table[j] + size;
        count *= 2;
    }
    const int32_t pairs = nw / 2;
    const int32_t bits = Log2(pairs);
    for (int32_t i = 0; i < pairs; ++i) {
        const int32_t j = int32_t(ReverseBits(uint32_t(i), bits));
        if (i < j) {
            std::swap(w[2 * i], w[2 * j]);
            std::swap(w[2 * i + 1], w[2 * j + 1]);
        }
    }
}

void makect(int32_t nc, int32_t* ip, double* c)
{
    ip[1] = nc;
    if (nc <= 1)
        return;
    const int32_t nch = nc / 2;
    const double delta = std::atan(1.0) / nch;
    c[0] = 0.5;
    c[nch] = 0.5 * std::cos(delta * nch);
    for (int32_t j = 1; j < nch; ++j) {
        c[j] = 0.5 * std::cos(delta * j);
        c[nc - j] = 0.5 * std::sin(delta * j);
    }
}

bool cdft2d(int32_t n1, int32_t n2, int32_t sign, double** a, int32_t* ip, double* w)
{
    if (!CheckSizes("cdft2d", n1, n2, 1, a, ip, w))
        return false;
    EnsureTables(n1, n2, 0, ip, w);
    const int32_t m = n2 / 2;
    const auto twRow = Butterflies(m, sPlan::Twiddles(m, sign, ip, w));
    const auto swaps = sPlan::Swaps(m);
    for (int32_t r = 0; r < n1; ++r)
        ComplexRow(a[r], m, twRow, swaps);
    ComplexColumns(a, n1, m, sPlan::Twiddles(n1, sign, ip, w));
    return true;
}

bool rdft2d(int32_t n1, int32_t n2, int32_t sign, double** a, int32_t* ip, double* w)
{
    if (!CheckSizes("rdft2d", n1, n2, 2, a, ip, w))
        return false;
    EnsureTables(n1, n2, n2 / 4, ip, w);
    const int32_t m = n2 / 2;
    const auto swaps = sPlan::Swaps(m);
    const sRealTwiddles rt(n2, ip, w);
    if (sign >= 0) {
        const auto twRow = Butterflies(m, sPlan::Twiddles(m, +1, ip, w));
        for (int32_t r = 0; r < n1; ++r)
            RealForwardRow(a[r], n2, twRow, swaps, rt);
        ComplexColumns(a, n1, m, sPlan::Twiddles(n1, +1, ip, w));
        UnpackColumnPair(a, n1);
    } else {
        PackColumnPair(a, n1);
        ComplexColumns(a, n1, m, sPlan::Twiddles(n1, -1, ip, w));
        const auto twRow = Butterflies(m, sPlan::Twiddles(m, -1, ip, w));
        for (int32_t r = 0; r < n1; ++r)
            RealInverseRow(a[r], n2, twRow, swaps, rt);
    }
    return true;
}

bool ddct2d(int32_t n1, int32_t n2, int32_t sign, double** a, double** /*t*/, int32_t* ip, double* w)
{
    return Trig2D("ddct2d", eTrigKind::kCosine, n1, n2, sign, a, ip, w);
}

bool ddst2d(int32_t n1, int32_t n2, int32_t sign, double** a, double** /*t*/, int32_t* ip, double* w)
{
    return Trig2D("ddst2d", eTrigKind::kSine, n1, n2, sign, a, ip, w);
}

CFFT2D::CFFT2D(int32_t rows, int32_t columns)
{
    if (!IsPowerOfTwo(rows) || !IsPowerOfTwo(columns) || rows < 2 || columns < 2 || rows > (1 << 24) ||
        columns > (1 << 24)) {
        DebugLog("Error! CFFT2D::CFFT2D() sizes %d x %d are not powers of two of at least 2", rows, columns);
        return;
    }
    // Room for the tables of every transform of these sizes: the sine/cosine table of
    // max(2 rows, cols) / 4 entries and a cosine table of up to max(rows, cols) behind it.
    const int64_t largest = std::max(rows, columns);
    const int64_t nw = std::max<int64_t>(2 * int64_t(rows), columns) / 4;
    fTrigTableCount = size_t(std::max<int64_t>({nw, rows / 4, columns / 2}) + largest);
    fBitReversalCount = size_t(std::sqrt(double(std::max<int64_t>({rows / 2, columns, rows}) + 0.5))) + 3;
    fBitReversal = static_cast<int32_t*>(std::calloc(fBitReversalCount, sizeof(int32_t)));
    fTrigTable = static_cast<double*>(std::calloc(fTrigTableCount, sizeof(double)));
    if (fBitReversal == nullptr || fTrigTable == nullptr) {
        DebugLog("Error! CFFT2D::CFFT2D() no memory for %d x %d", rows, columns);
        std::free(fBitReversal);
        std::free(fTrigTable);
        fBitReversal = nullptr;
        fTrigTable = nullptr;
        return;
    }
    fRows = rows;
    fColumns = columns;
}

CFFT2D::~CFFT2D()
{
    std::free(fBitReversal);
    std::free(fTrigTable);
}

bool CFFT2D::Real(int32_t sign, double** rows)
{
    if (!IsValid())
        return false;
    return rdft2d(fRows, fColumns, sign, rows, fBitReversal, fTrigTable);
}
