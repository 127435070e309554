// The 2-D transforms against FFTW 3 (repacked into the package's layout) and against direct
// double-precision sums of their definitions.

#include "core/image/FFT2D.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// A rows x cols array of doubles with its row pointers.
struct sArray {
    // The row pointers aim into data's own storage, so data must not be resized afterwards, and a
    // copy of the struct would still point at the original's rows. The elements start at zero.
    sArray(int32_t r, int32_t c) : rows(r), cols(c), data(size_t(r) * c), pointers(size_t(r))
    {
        for (int32_t i = 0; i < r; ++i)
            pointers[size_t(i)] = data.data() + size_t(i) * c;
    }
    double& at(int32_t r, int32_t c) { return data[size_t(r) * cols + c]; }
    double** rowPointers() { return pointers.data(); }
    int32_t rows, cols;
    std::vector<double> data;
    std::vector<double*> pointers;
};

// Copies in place, which keeps the row pointers valid; v may not be longer than a.data.
void Fill(sArray& a, const std::vector<double>& v)
{
    std::copy(v.begin(), v.end(), a.data.begin());
}

// Work tables sized from the longer side. For 512 x 256 that is 26 integers and 772 doubles,
// enough for the 256 + 512 table entries that such transforms record in ip[0] and ip[1]. Both
// vectors start as zeros, so the first transform finds no tables and builds them.
struct sWork {
    explicit sWork(int32_t n1, int32_t n2)
        : ip(size_t(std::sqrt(double(std::max(n1, n2))) + 4), 0), w(size_t(std::max(n1, n2)) * 3 / 2 + 4, 0.0)
    {
    }
    std::vector<int32_t> ip;
    std::vector<double> w;
};

// A given seed repeats the same values on each run, so a failing case can be reproduced.
std::vector<double> Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = d(rng);
    return v;
}

// b must be at least as long as a, since a alone sets the loop's length.
double MaxAbsDiff(const std::vector<double>& a, const std::vector<double>& b)
{
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Direct separable 2-D complex sum with kernel exp(sign 2 pi i (j1 k1 / n1 + j2 k2 / n2)).
std::vector<cplx> DirectDft(const std::vector<cplx>& x, int32_t n1, int32_t n2, int sign)
{
    std::vector<cplx> rows(x.size()), out(x.size());
    // The kernel has period n in jk, so reducing jk first keeps the angle below one full turn,
    // where cos and sin lose no accuracy to a large argument.
    auto kernel = [sign](int64_t jk, int32_t n) {
        const double t = 2.0 * kPi * double(jk % n) / n;
        return cplx(std::cos(t), sign * std::sin(t));
    };
    // Each axis needs just n distinct roots of unity, and the sums look them up by (j k) mod n:
    // for n = 8, j = 3 and k = 5 use entry 15 % 8 = 7.
    std::vector<cplx> k2table(static_cast<size_t>(n2)), k1table(static_cast<size_t>(n1));
    for (int32_t i = 0; i < n2; ++i)
        k2table[size_t(i)] = kernel(i, n2);
    for (int32_t i = 0; i < n1; ++i)
        k1table[size_t(i)] = kernel(i, n1);
    // Rows first, then columns over the row results. This takes n1 n2 (n1 + n2) products instead
    // of (n1 n2)^2: about 1e8 rather than 1.7e10 for 512 x 256.
    for (int32_t r = 0; r < n1; ++r)
        for (int32_t k = 0; k < n2; ++k) {
            cplx s = 0;
            for (int32_t j = 0; j < n2; ++j)
                s += x[size_t(r) * n2 + j] * k2table[size_t((int64_t(j) * k) % n2)];
            rows[size_t(r) * n2 + k] = s;
        }
    for (int32_t c = 0; c < n2; ++c)
        for (int32_t k = 0; k < n1; ++k) {
            cplx s = 0;
            for (int32_t j = 0; j < n1; ++j)
                s += rows[size_t(j) * n2 + c] * k1table[size_t((int64_t(j) * k) % n1)];
            out[size_t(k) * n2 + c] = s;
        }
    return out;
}

// The half spectrum X[k1][k2], 0 <= k2 <= n2/2, of the package's packed real layout, and back.
std::vector<cplx> PackedToHalf(const std::vector<double>& a, int32_t n1, int32_t n2)
{
    // Real input gives a Hermitian spectrum, so columns 0 to n2/2 determine the rest. That is one
    // column more than the n2/2 pairs a packed row can hold, and columns 0 and n2/2 therefore
    // share pair 0, using the redundancy between rows k1 and n1 - k1.
    const int32_t h = n2 / 2 + 1;
    std::vector<cplx> x(size_t(n1) * h);
    auto A = [&](int32_t r, int32_t c) { return a[size_t(r) * n2 + c]; };
    for (int32_t k1 = 0; k1 < n1; ++k1) {
        // The columns in between are plain (real, imaginary) pairs: k2 = 3 lies at doubles 6 and 7
        // of its row.
        for (int32_t k2 = 1; k2 < n2 / 2; ++k2)
            x[size_t(k1) * h + k2] = cplx(A(k1, 2 * k2), A(k1, 2 * k2 + 1));
        cplx first, last;
        // In these two rows the bins of columns 0 and n2/2 are their own mirror images and so are
        // real, which lets one pair hold both.
        if (k1 == 0 || k1 == n1 / 2) {
            first = A(k1, 0);
            last = A(k1, 1);
        } else if (k1 < n1 / 2) {
            // Column 0 comes from the row itself, column n2/2 from the mirrored row with its parts
            // swapped and the imaginary one negated. For n1 = 8 and k1 = 3, last is (5, 1) - i (5,
            // 0).
            first = cplx(A(k1, 0), A(k1, 1));
            last = cplx(A(n1 - k1, 1), -A(n1 - k1, 0));
        } else {
            // Upper rows are the conjugates of the lower ones. For n1 = 8 and k1 = 5, first is the
            // conjugate of the value at row 3, and last is (5, 1) + i (5, 0), the conjugate of
            // what row 3 gets above.
            first = cplx(A(n1 - k1, 0), -A(n1 - k1, 1));
            last = cplx(A(k1, 1), A(k1, 0));
        }
        x[size_t(k1) * h] = first;
        x[size_t(k1) * h + n2 / 2] = last;
    }
    return x;
}

// Inverse of PackedToHalf. Columns 0 and n2/2 are read only in rows 0 to n1/2; their upper rows
// are taken to be conjugate mirrors, so x must come from real data for nothing to be lost.
std::vector<double> HalfToPacked(const std::vector<cplx>& x, int32_t n1, int32_t n2)
{
    const int32_t h = n2 / 2 + 1;
    std::vector<double> a(size_t(n1) * n2);
    auto A = [&](int32_t r, int32_t c) -> double& { return a[size_t(r) * n2 + c]; };
    auto X = [&](int32_t r, int32_t c) { return x[size_t(r) * h + c]; };
    for (int32_t k1 = 0; k1 < n1; ++k1)
        for (int32_t k2 = 1; k2 < n2 / 2; ++k2) {
            A(k1, 2 * k2) = X(k1, k2).real();
            A(k1, 2 * k2 + 1) = X(k1, k2).imag();
        }
    // Row k1 keeps column 0, and row n1 - k1 takes column n2/2 with the real part second and the
    // negated imaginary part first, matching the reads in PackedToHalf.
    for (int32_t k1 = 1; k1 < n1 / 2; ++k1) {
        A(k1, 0) = X(k1, 0).real();
        A(k1, 1) = X(k1, 0).imag();
        A(n1 - k1, 1) = X(k1, n2 / 2).real();
        A(n1 - k1, 0) = -X(k1, n2 / 2).imag();
    }
    // The four self-mirrored bins are real, so their imaginary parts, at most rounding noise from
    // a computed spectrum, are dropped.
    A(0, 0) = X(0, 0).real();
    A(0, 1) = X(0, n2 / 2).real();
    A(n1 / 2, 0) = X(n1 / 2, 0).real();
    A(n1 / 2, 1) = X(n1 / 2, n2 / 2).real();
    return a;
}

// The full Hermitian spectrum of a half spectrum.
std::vector<cplx> HalfToFull(const std::vector<cplx>& x, int32_t n1, int32_t n2)
{
    const int32_t h = n2 / 2 + 1;
    std::vector<cplx> f(size_t(n1) * n2);
    // A column past n2/2 is the conjugate of the bin mirrored in both axes: in 8 x 8, (3, 6) reads
    // (5, 2). The modulo keeps row 0 on itself instead of reading row n1.
    for (int32_t k1 = 0; k1 < n1; ++k1)
        for (int32_t k2 = 0; k2 < n2; ++k2)
            f[size_t(k1) * n2 + k2] = k2 < h ? x[size_t(k1) * h + k2]
                                             : std::conj(x[size_t((n1 - k1) % n1) * h + (n2 - k2)]);
    return f;
}

// For each kind n2 counts doubles per row, so a kComplex row holds n2/2 complex values while the
// other kinds hold n2 real ones.
enum class eKind { kComplex, kReal, kCosine, kSine };

struct sCase {
    int32_t n1, n2;
};
// 1024 x 16: columns long enough that the transform across rows runs its first passes block
// by block and the last over the whole strip, on whole strips of columns.
const sCase kSizes[] = {{8, 8}, {16, 32}, {32, 8}, {512, 256}, {1024, 16}};

// The package transform of the input.
std::vector<double> Ours(eKind kind, int32_t n1, int32_t n2, int sign, const std::vector<double>& in)
{
    // The transforms work in place, so they run on a copy and leave the input for the reference
    // calculations.
    sArray a(n1, n2);
    Fill(a, in);
    // A second array of the same shape, needed by the cosine and sine calls alone.
    sArray t(n1, n2);
    // Fresh zeroed tables for each call make every case build its own; reuse of tables is tested
    // separately.
    sWork work(n1, n2);
    bool ok = false;
    switch (kind) {
    case eKind::kComplex:
        ok = cdft2d(n1, n2, sign, a.rowPointers(), work.ip.data(), work.w.data());
        break;
    case eKind::kReal:
        ok = rdft2d(n1, n2, sign, a.rowPointers(), work.ip.data(), work.w.data());
        break;
    case eKind::kCosine:
        ok = ddct2d(n1, n2, sign, a.rowPointers(), t.rowPointers(), work.ip.data(), work.w.data());
        break;
    case eKind::kSine:
        ok = ddst2d(n1, n2, sign, a.rowPointers(), t.rowPointers(), work.ip.data(), work.w.data());
        break;
    }
    // A refusal is recorded without stopping, so the caller's comparison still runs on whatever
    // the array holds.
    EXPECT_TRUE(ok);
    return a.data;
}

// FFTW's transform of the input, brought to the package's definition and layout.
std::vector<double> Fftw(eKind kind, int32_t n1, int32_t n2, int sign, const std::vector<double>& in)
{
    std::vector<double> out(in.size());
    if (kind == eKind::kComplex) {
        std::vector<cplx> buffer(in.size() / 2);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = cplx(in[2 * i], in[2 * i + 1]);
        // FFTW's forward kernel has the negative exponent, so a positive sign maps to
        // FFTW_BACKWARD. Neither side scales the result. FFTW_ESTIMATE leaves the arrays untouched
        // while planning, which matters because the buffer is already filled.
        fftw_plan p = fftw_plan_dft_2d(n1, n2 / 2, reinterpret_cast<fftw_complex*>(buffer.data()),
                                       reinterpret_cast<fftw_complex*>(buffer.data()),
                                       sign > 0 ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
        fftw_execute(p);
        fftw_destroy_plan(p);
        for (size_t i = 0; i < buffer.size(); ++i) {
            out[2 * i] = buffer[i].real();
            out[2 * i + 1] = buffer[i].imag();
        }
        return out;
    }
    if (kind == eKind::kReal) {
        const int32_t h = n2 / 2 + 1;
        std::vector<cplx> half(size_t(n1) * h);
        if (sign > 0) {
            std::vector<double> src = in;
            fftw_plan p = fftw_plan_dft_r2c_2d(n1, n2, src.data(), reinterpret_cast<fftw_complex*>(half.data()),
                                               FFTW_ESTIMATE);
            fftw_execute(p);
            fftw_destroy_plan(p);
            for (cplx& c : half)
                c = std::conj(c);  // the package's kernel is exp(+...)
            return HalfToPacked(half, n1, n2);
        }
        // The packed input belongs to the exp(+...) convention, while c2r expects a spectrum made
        // with exp(-...); conjugating converts it. c2r overwrites its input, here a local array.
        half = PackedToHalf(in, n1, n2);
        for (cplx& c : half)
            c = std::conj(c);
        fftw_plan p = fftw_plan_dft_c2r_2d(n1, n2, reinterpret_cast<fftw_complex*>(half.data()), out.data(),
                                           FFTW_ESTIMATE);
        fftw_execute(p);
        fftw_destroy_plan(p);
        // FFTW sums over the full spectrum, and the package's inverse is defined as half of that.
        for (double& v : out)
            v *= 0.5;
        return out;
    }
    // Cosine and sine: FFTW's REDFT/RODFT kinds carry a factor 2 per dimension, and its
    // type-III forms weight the first (cosine) or last (sine) input once, not twice.
    std::vector<double> src(in.size());
    for (int32_t r = 0; r < n1; ++r)
        for (int32_t c = 0; c < n2; ++c) {
            double v = in[size_t(r) * n2 + c];
            // Doubling the first input along each axis gives it the same factor 2 as the others.
            // The corner gets 4, and the final 0.25 then leaves the unweighted sum.
            if (sign > 0 && kind == eKind::kCosine)
                v *= (r == 0 ? 2.0 : 1.0) * (c == 0 ? 2.0 : 1.0);
            if (sign > 0 && kind == eKind::kSine) {
                // A[j] = a[j % n] at FFTW position j - 1; A[n] counts twice.
                const int32_t rr = (r + n1 - 1) % n1, cc = (c + n2 - 1) % n2;
                v *= (r == 0 ? 2.0 : 1.0) * (c == 0 ? 2.0 : 1.0);
                src[size_t(rr) * n2 + cc] = v;
                continue;
            }
            src[size_t(r) * n2 + c] = v;
        }
    // The negative sign selects the type-II transforms and the positive sign type III, the same
    // kind along both axes.
    fftw_r2r_kind k = kind == eKind::kCosine ? (sign > 0 ? FFTW_REDFT01 : FFTW_REDFT10)
                                             : (sign > 0 ? FFTW_RODFT01 : FFTW_RODFT10);
    std::vector<double> res(in.size());
    fftw_plan p = fftw_plan_r2r_2d(n1, n2, src.data(), res.data(), k, k, FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    for (int32_t r = 0; r < n1; ++r)
        for (int32_t c = 0; c < n2; ++c) {
            int32_t rr = r, cc = c;
            if (kind == eKind::kSine && sign < 0) {  // S[k] at a[k % n] is FFTW's output k - 1
                rr = (r + 1) % n1;
                cc = (c + 1) % n2;
            }
            // Removes the factor 2 of each dimension. For sine with n1 = 8 and sign < 0, FFTW's
            // row 7 is S[8] and lands in row 0.
            out[size_t(rr) * n2 + cc] = 0.25 * res[size_t(r) * n2 + c];
        }
    return out;
}

// The definitions summed directly (separably) in double precision.
std::vector<double> Direct(eKind kind, int32_t n1, int32_t n2, int sign, const std::vector<double>& in)
{
    if (kind == eKind::kComplex) {
        std::vector<cplx> x(in.size() / 2);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = cplx(in[2 * i], in[2 * i + 1]);
        auto y = DirectDft(x, n1, n2 / 2, sign);
        std::vector<double> out(in.size());
        for (size_t i = 0; i < y.size(); ++i) {
            out[2 * i] = y[i].real();
            out[2 * i + 1] = y[i].imag();
        }
        return out;
    }
    if (kind == eKind::kReal) {
        if (sign > 0) {
            // Widens the reals to complex values with zero imaginary parts so that the general sum
            // can be used.
            std::vector<cplx> x(in.begin(), in.end());
            auto y = DirectDft(x, n1, n2, +1);
            std::vector<cplx> half(size_t(n1) * (n2 / 2 + 1));
            for (int32_t r = 0; r < n1; ++r)
                for (int32_t c = 0; c <= n2 / 2; ++c)
                    half[size_t(r) * (n2 / 2 + 1) + c] = y[size_t(r) * n2 + c];
            return HalfToPacked(half, n1, n2);
        }
        // The sum needs all n1 n2 bins, so the half spectrum is first completed by symmetry. The
        // imaginary parts then cancel, and half the real part is the package's result.
        auto full = HalfToFull(PackedToHalf(in, n1, n2), n1, n2);
        auto y = DirectDft(full, n1, n2, -1);
        std::vector<double> out(in.size());
        for (size_t i = 0; i < y.size(); ++i)
            out[i] = 0.5 * y[i].real();
        return out;
    }
    // 1-D kernels of the cosine and sine transforms, applied along rows and then columns.
    auto transform = [&](const std::vector<double>& x, int32_t n) {
        std::vector<double> y(static_cast<size_t>(n));
        for (int32_t k = 0; k < n; ++k) {
            double s = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                // The half step sits on the input index for sign < 0 and on the output index
                // otherwise. Sine at index 0 would be zero throughout, so that slot carries index
                // n instead, where for sign < 0 the factors alternate 1, -1, 1.
                if (kind == eKind::kCosine)
                    s += x[size_t(j)] *
                         (sign < 0 ? std::cos(kPi * (j + 0.5) * k / n) : std::cos(kPi * j * (k + 0.5) / n));
                else if (sign < 0)  // S[k] for k = 1 .. n, S[n] stored at 0
                    s += x[size_t(j)] * std::sin(kPi * (j + 0.5) * (k == 0 ? n : k) / n);
                else  // A[j] for j = 1 .. n, A[n] at 0
                    s += x[size_t(j)] * std::sin(kPi * (j == 0 ? n : j) * (k + 0.5) / n);
            }
            y[size_t(k)] = s;
        }
        return y;
    };
    std::vector<double> a = in;
    for (int32_t r = 0; r < n1; ++r) {
        std::vector<double> row(a.begin() + size_t(r) * n2, a.begin() + size_t(r + 1) * n2);
        auto y = transform(row, n2);
        std::copy(y.begin(), y.end(), a.begin() + size_t(r) * n2);
    }
    // Columns are gathered from the finished row results, so this pass must come second as written
    // and completes the 2-D sum.
    for (int32_t c = 0; c < n2; ++c) {
        std::vector<double> col(static_cast<size_t>(n1));
        for (int32_t r = 0; r < n1; ++r)
            col[size_t(r)] = a[size_t(r) * n2 + c];
        auto y = transform(col, n1);
        for (int32_t r = 0; r < n1; ++r)
            a[size_t(r) * n2 + c] = y[size_t(r)];
    }
    return a;
}

const char* Name(eKind k)
{
    switch (k) {
    case eKind::kComplex:
        return "complex";
    case eKind::kReal:
        return "real";
    case eKind::kCosine:
        return "cosine";
    case eKind::kSine:
        return "sine";
    }
    return "";
}

}  // namespace

TEST(FFT2DTest, EveryKindAndDirectionAgreesWithFftwAndDirectSums)
{
    // Advances with each case, so no two cases share their random input.
    uint32_t seed = 1;
    for (eKind kind : {eKind::kComplex, eKind::kReal, eKind::kCosine, eKind::kSine}) {
        for (const sCase& size : kSizes) {
            for (int sign : {+1, -1}) {
                // Also labels a failure raised inside Ours, which does not know the test's loop
                // position.
                SCOPED_TRACE(std::string(Name(kind)) + " " + std::to_string(size.n1) + "x" + std::to_string(size.n2) +
                             " sign " + std::to_string(sign));
                const auto in = Random(size_t(size.n1) * size.n2, seed++);
                const auto ours = Ours(kind, size.n1, size.n2, sign, in);
                // Sums of random terms grow roughly with the square root of their number, and the
                // limits grow with them. At 8 x 8 the scale is 8, giving 8e-10 against FFTW and a
                // looser 8e-9 against the direct sums, which gather more rounding error.
                const double scale = std::sqrt(double(size.n1) * size.n2);
                EXPECT_LT(MaxAbsDiff(ours, Fftw(kind, size.n1, size.n2, sign, in)), 1e-11 * scale * 10);
                EXPECT_LT(MaxAbsDiff(ours, Direct(kind, size.n1, size.n2, sign, in)), 1e-9 * scale);
            }
        }
    }
}

TEST(FFT2DTest, RealRoundTripScalesByHalfTheSize)
{
    const auto in = Random(64, 7);
    sArray a(8, 8);
    Fill(a, in);
    sWork work(8, 8);
    ASSERT_TRUE(rdft2d(8, 8, +1, a.rowPointers(), work.ip.data(), work.w.data()));
    // Runs on the spectrum just written in place, with the tables the first call left in work.
    ASSERT_TRUE(rdft2d(8, 8, -1, a.rowPointers(), work.ip.data(), work.w.data()));
    // Forward and inverse together multiply by n1 n2 / 2, here 8 * 8 / 2 = 32.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_NEAR(a.data[i], 32.0 * in[i], 1e-12);
}

TEST(FFT2DTest, DeltaTransformsToAFlatSpectrum)
{
    sArray a(8, 16);
    // At the origin the kernel is 1 for each frequency, so each bin of the spectrum equals this
    // single sample.
    a.at(0, 0) = 1.0;
    sWork work(8, 16);
    ASSERT_TRUE(rdft2d(8, 16, +1, a.rowPointers(), work.ip.data(), work.w.data()));
    // Every R is 1 and every I is 0; in the packed layout that is 1 at every real part
    // position and 0 at every imaginary one, with the column pair 0 holding R values at
    // (0, 0), (0, 1), (4, 0), (4, 1), R at (k, 0) and (8 - k, 1), and 0 at (k, 1), (8 - k, 0).
    const auto expected = HalfToPacked(std::vector<cplx>(8 * 9, cplx(1.0, 0.0)), 8, 16);
    EXPECT_LT(MaxAbsDiff(a.data, expected), 1e-15);
}

TEST(FFT2DTest, TablesBuiltForALargerSizeServeASmallerOneUnchanged)
{
    sWork work(512, 256);
    sArray big(512, 256);
    Fill(big, Random(big.data.size(), 11));
    // Run for the tables it leaves behind, not for its result. The array serves as its own second
    // argument too.
    ASSERT_TRUE(ddct2d(512, 256, -1, big.rowPointers(), big.rowPointers(), work.ip.data(), work.w.data()));
    ASSERT_TRUE(rdft2d(512, 256, +1, big.rowPointers(), work.ip.data(), work.w.data()));
    const auto ip = work.ip;
    const auto w = work.w;
    // The table lengths as makewt and makect record them: 256 for the first table and 512 for the
    // cosine table behind it.
    EXPECT_EQ(ip[0], 256);
    EXPECT_EQ(ip[1], 512);
    for (eKind kind : {eKind::kComplex, eKind::kReal, eKind::kCosine, eKind::kSine}) {
        SCOPED_TRACE(Name(kind));
        const auto in = Random(16 * 32, 12);
        sArray a(16, 32);
        Fill(a, in);
        switch (kind) {
        case eKind::kComplex:
            ASSERT_TRUE(cdft2d(16, 32, +1, a.rowPointers(), work.ip.data(), work.w.data()));
            break;
        case eKind::kReal:
            ASSERT_TRUE(rdft2d(16, 32, +1, a.rowPointers(), work.ip.data(), work.w.data()));
            break;
        case eKind::kCosine:
            ASSERT_TRUE(ddct2d(16, 32, +1, a.rowPointers(), a.rowPointers(), work.ip.data(), work.w.data()));
            break;
        case eKind::kSine:
            ASSERT_TRUE(ddst2d(16, 32, +1, a.rowPointers(), a.rowPointers(), work.ip.data(), work.w.data()));
            break;
        }
        // Exact comparison of the whole tables, doubles included: a smaller transform must read
        // them without rebuilding or rescaling an entry.
        EXPECT_EQ(work.ip, ip);
        EXPECT_EQ(work.w, w);
        EXPECT_LT(MaxAbsDiff(a.data, Direct(kind, 16, 32, +1, in)), 1e-10);
    }
}

TEST(FFT2DTest, TableBuildersFollowTheirDefinitions)
{
    std::vector<int32_t> ip(8, 0);
    // 16 doubles for makewt's table, followed by 8 for makect's.
    std::vector<double> w(16 + 8, 0.0);
    makewt(16, ip.data(), w.data());
    EXPECT_EQ(ip[0], 16);
    EXPECT_EQ(ip[1], 1);
    // Pair q holds exp(i q pi / 16) at the bit-reversed position of q among 8 pairs.
    const int reversed[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // For example q = 1, binary 001, reverses to 100 = 4, so w[8] and w[9] hold the cosine and
    // sine of pi / 16.
    for (int q = 0; q < 8; ++q) {
        EXPECT_NEAR(w[size_t(2 * reversed[q])], std::cos(q * kPi / 16), 1e-15) << q;
        EXPECT_NEAR(w[size_t(2 * reversed[q] + 1)], std::sin(q * kPi / 16), 1e-15) << q;
    }
    // Goes behind the first 16 doubles so that both tables share w, and replaces the 1 that makewt
    // left in ip[1].
    makect(8, ip.data(), w.data() + 16);
    EXPECT_EQ(ip[1], 8);
    EXPECT_DOUBLE_EQ(w[16], 0.5);
    EXPECT_NEAR(w[16 + 4], 0.5 * std::cos(kPi / 4), 1e-15);
    // Cosines run up from the front and sines down from the back: j = 1 checks w[17] and w[23].
    // They meet at the middle entry tested above, where both are equal.
    for (int j = 1; j < 4; ++j) {
        EXPECT_NEAR(w[size_t(16 + j)], 0.5 * std::cos(j * kPi / 16), 1e-15);
        EXPECT_NEAR(w[size_t(16 + 8 - j)], 0.5 * std::sin(j * kPi / 16), 1e-15);
    }
}

TEST(FFT2DTest, SizesThatAreNotPowersOfTwoAreRefused)
{
    sArray a(6, 8);
    sWork work(8, 8);
    const auto before = a.data;
    EXPECT_FALSE(rdft2d(6, 8, 1, a.rowPointers(), work.ip.data(), work.w.data()));
    // The array has just 6 row pointers, so the size has to be refused before any row is touched.
    EXPECT_FALSE(cdft2d(8, 6, 1, a.rowPointers(), work.ip.data(), work.w.data()));
    // 8 x 8 is an accepted size, so here the refusal is due to the null row arrays.
    EXPECT_FALSE(ddct2d(8, 8, 1, nullptr, nullptr, work.ip.data(), work.w.data()));
    // The class reports an unusable size through IsValid() rather than from its constructor.
    EXPECT_FALSE(CFFT2D(12, 8).IsValid());
    EXPECT_EQ(a.data, before);
}

TEST(FFT2DTest, StateTransformsWithItsOwnTables)
{
    CFFT2D state(32, 64);
    ASSERT_TRUE(state.IsValid());
    // Element 0 is 0 here, unlike a used ip array, whose element 0 holds a table length.
    EXPECT_EQ(state.fBitReversal[0], 0);
    sArray a(32, 64);
    const auto in = Random(a.data.size(), 5);
    Fill(a, in);
    ASSERT_TRUE(state.Real(+1, a.rowPointers()));
    EXPECT_LT(MaxAbsDiff(a.data, Fftw(eKind::kReal, 32, 64, +1, in)), 1e-11);
    // Takes the spectrum left in a by the forward call, so the comparison with FFTW has to come
    // before it.
    ASSERT_TRUE(state.Real(-1, a.rowPointers()));
    // The round trip scales by 32 * 64 / 2 = 1024. ASSERT ends the test at the first mismatch
    // instead of reporting up to 2048 of them.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(a.data[i], in[i] * 32 * 64 / 2, 1e-9);
}
