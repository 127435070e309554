#pragma once
// Two-dimensional discrete Fourier, cosine and sine transforms of power-of-two arrays of
// doubles, in place, unnormalised, with the definitions, sign conventions and packed layout
// of the radix-4 package fft4f2d (cdft2d, rdft2d, ddct2d, ddst2d), and its two work arrays:
//
//   ip: ip[0] the size nw the sine/cosine table was built for, ip[1] the size nc of the
//       cosine table, ip[2...] the bit-reversal table of the sine/cosine table. Setting
//       ip[0] = 0 makes the next transform build the tables.
//   w:  nw doubles: exp(i q pi / nw), q = 0 .. nw/2 - 1, as (cos, sin) pairs in bit-reversed
//       order of q; then nc doubles: 0.5 cos(j pi / (2 nc)), j = 0 .. nc - 1.
//
// Tables are rebuilt only when a transform needs larger ones; tables built for a larger size
// serve every smaller one unchanged. Data is rows (n1) row pointers of cols (n2) doubles.
//
// cdft2d, sign +1: X[k1][k2] = sum x[j1][j2] exp(+2 pi i j1 k1 / n1) exp(+2 pi i j2 k2 / m)
//   over an n1 x m complex array (m = n2 / 2, interleaved real and imaginary parts); sign -1
//   the same with exp(-...).
// rdft2d, sign +1: R + i I = sum a[j1][j2] exp(+2 pi i (j1 k1 / n1 + j2 k2 / n2)), packed as
//   a[k1][2 k2] = R[k1][k2], a[k1][2 k2 + 1] = I[k1][k2] (0 < k2 < n2/2); column pair 0
//   holds, for 0 < k1 < n1/2, a[k1][0] = R[k1][0], a[k1][1] = I[k1][0],
//   a[n1-k1][1] = R[k1][n2/2], a[n1-k1][0] = -I[k1][n2/2]; a[0][0] = R[0][0],
//   a[0][1] = R[0][n2/2], a[n1/2][0] = R[n1/2][0], a[n1/2][1] = R[n1/2][n2/2].
//   Sign -1 takes that layout back to (n1 n2 / 2) times the array.
// ddct2d, sign -1: C[k1][k2] = sum a cos(pi (j1 + 1/2) k1 / n1) cos(pi (j2 + 1/2) k2 / n2);
//   sign +1: C[k1][k2] = sum a cos(pi j1 (k1 + 1/2) / n1) cos(pi j2 (k2 + 1/2) / n2).
// ddst2d, sign -1: S[k1][k2] = sum a sin(pi (j1 + 1/2) k1 / n1) sin(pi (j2 + 1/2) k2 / n2)
//   for 0 < k <= n, stored at a[k1 % n1][k2 % n2]; sign +1: S[k1][k2] = sum over
//   1 <= j <= n of A[j1][j2] sin(pi j1 (k1 + 1/2) / n1) sin(pi j2 (k2 + 1/2) / n2) with
//   A[j1][j2] = a[j1 % n1][j2 % n2].
//
// Each returns false, doing nothing, for sizes that are not powers of two (n1 >= 1 and
// n2 >= 2 for cdft2d, both >= 2 for the others) or missing arrays. t, the work rows of the
// cosine and sine transforms, keeps the package's call shape; it is not written.

#include <cstdint>
#include <memory>

bool cdft2d(int32_t n1, int32_t n2, int32_t sign, double** a, int32_t* ip, double* w);
bool rdft2d(int32_t n1, int32_t n2, int32_t sign, double** a, int32_t* ip, double* w);
bool ddct2d(int32_t n1, int32_t n2, int32_t sign, double** a, double** t, int32_t* ip, double* w);
bool ddst2d(int32_t n1, int32_t n2, int32_t sign, double** a, double** t, int32_t* ip, double* w);
/// The sine/cosine table of nw entries (and its bit-reversal table in ip + 2); sets ip[0] = nw
/// and ip[1] = 1, so that the cosine table behind it is built again.
void makewt(int32_t nw, int32_t* ip, double* w);
/// The cosine table of nc entries at c (w + nw); sets ip[1] = nc.
void makect(int32_t nc, int32_t* ip, double* c);

/// The work arrays of the transforms for arrays of up to rows x cols doubles. The tables are
/// built by the first transform that needs them.
class CFFT2D {
public:
    CFFT2D(int32_t rows, int32_t columns);
    ~CFFT2D();
    CFFT2D(const CFFT2D&) = delete;
    CFFT2D& operator=(const CFFT2D&) = delete;

    /// False when the sizes were refused (not powers of two of at least 2, or too large).
    bool IsValid() const { return fBitReversal != nullptr; }
    /// The real transform (rdft2d) of rows x cols doubles in place, with the given sign.
    bool Real(int32_t sign, double** rows);

    int32_t* fBitReversal = nullptr;
    double* fTrigTable = nullptr;
    int32_t fRows = 0;
    int32_t fColumns = 0;

    size_t fBitReversalCount = 0;
    size_t fTrigTableCount = 0;
};
