#pragma once
// The fill light's pixel loop over runs of columns that share their two node columns. For a
// run, the four node tables around it (two node rows, two node columns) are interleaved into
// one table of four floats per bin, with one entry more that repeats the last bin: a pixel
// reads the 32 bytes at bin k, which hold the four tables at k and at k1 = min(k, n - 2) + 1,
// instead of eight scattered floats. The values and the arithmetic are those of the plain
// loop, so the bits are the same.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace FillLightRuns {

constexpr int kEntry = 4;  // floats per bin of an interleaved table

/// One run of columns within one image row.
struct sRun {
    const float* table;    // (n + 1) x kEntry floats
    int n;                 // bins
    const float* weightX;  // the column weight fx of each pixel of the run
    float fy;              // the row weight
    double wR, wG, wB;     // luminance weights times the gains
    // RunAvx512 only: for each pixel, 2^52 plus the byte offset from table of its own table (a
    // double whose bits are those of 2^52 plus the offset), so that one call takes pixels of
    // several runs (a whole row) with no masked block where one run ends.
    const double* tableBase = nullptr;
    // RunAvx512 only: whether its clamps may be left out. No weight is below 0, so no luminance
    // is; every entry of the tables is within kGainBound, so no new sample reaches 2^31.
    bool nonNegative = false;
    bool bounded = false;
};

/// The floats of an interleaved table of n bins.
inline size_t TableSize(int n) { return (size_t(n) + 1) * kEntry; }

/// The largest magnitude of a gain table entry for sRun::bounded.
constexpr float kGainBound = 16384;

/// Fills table (TableSize(n) floats) from the node tables at (row0, x0), (row0, x1), (row1, x0)
/// and (row1, x1). Returns whether every entry is within kGainBound (none a NaN or an infinity).
inline bool Interleave(float* table, int n, const float* row0, const float* row1, size_t x0, size_t x1)
{
    const float *a = row0 + x0, *b = row0 + x1, *c = row1 + x0, *d = row1 + x1;
    int within = 1;
    for (size_t k = 0; k < size_t(n); ++k) {
        float* e = table + k * kEntry;
        e[0] = a[k], e[1] = b[k], e[2] = c[k], e[3] = d[k];
        within &= int(std::fabs(a[k]) <= kGainBound) & int(std::fabs(b[k]) <= kGainBound) &
                  int(std::fabs(c[k]) <= kGainBound) & int(std::fabs(d[k]) <= kGainBound);
    }
    std::copy_n(table + size_t(n - 1) * kEntry, kEntry, table + size_t(n) * kEntry);
    return within != 0;
}

/// Pixel i of the run at p (three samples), as the plain loop does it.
inline void Pixel(const sRun& run, size_t i, uint16_t* p)
{
    const double l = p[0] * run.wR + p[1] * run.wG + p[2] * run.wB;
    if (!(l < 65536))
        return;
    const int n = run.n;
    const double h = std::clamp(l * 1024 / 65535, 0.0, double(n - 1));
    const int k = int(h);
    const float t = float(h - k);
    const float* e = run.table + size_t(k) * kEntry;
    const float fx = run.weightX[i], fy = run.fy;
    const float top = (1 - fx) * (e[0] * (1 - t) + e[4] * t) + fx * (e[1] * (1 - t) + e[5] * t);
    const float bottom = (1 - fx) * (e[2] * (1 - t) + e[6] * t) + fx * (e[3] * (1 - t) + e[7] * t);
    const float gain = (1 - fy) * top + fy * bottom;
    for (int c = 0; c < 3; ++c)
        p[c] = uint16_t(std::min(std::max(float(p[c]) * gain, 0.1f), 65535.0f));
}

/// The count pixels of the run at p, eight at a time with AVX2 (FillLightAvx2.cpp, built for
/// processors that have it; call only where __builtin_cpu_supports("avx2")).
void RunAvx2(const sRun& run, uint16_t* p, size_t count);
/// The same sixteen at a time with AVX-512 (FillLightAvx512.cpp; call only where ProcessorHasAvx512()
/// and ExactBinQuotients(run.wR, run.wG, run.wB)), pixel i reading the table at run.table plus
/// the offset in run.tableBase[i] (run.tableBase must be given).
void RunAvx512(const sRun& run, uint16_t* p, size_t count);
/// The luminances of the count pixels at p as RunAvx512 computes them (call only where
/// ProcessorHasAvx512() and ExactBinQuotients(run.wR, run.wG, run.wB)).
void LuminancesAvx512(const sRun& run, const uint16_t* p, size_t count, double* l);
/// The n bin quotients l x 1024 / 65535 (rounded once, as the division gives them) as
/// RunAvx512 computes them, for l from luminance weights that ExactBinQuotients takes.
void BinQuotientsAvx512(const double* l, double* q, size_t n);

/// Whether RunAvx512's quotients are exact for luminances with these weights: each weight 0 or
/// of a magnitude within 2^-500 .. 2^500, so that every luminance of 16-bit samples is 0 or
/// far from underflow and overflow (and each weight times the powers of two its products use,
/// 2^-32 .. 2^52, is exact).
bool ExactBinQuotients(double wR, double wG, double wB);
/// The widest vector loop AddFillLight may take, in bits (512 unless limited; 256 keeps the
/// AVX2 loop, 0 the plain loop), for tests and benchmarks of the narrower loops.
void LimitVectorWidth(int bits);
int VectorWidthLimit();

}  // namespace FillLightRuns
