#pragma once
// The tables of closed-loop calibrations and colour LUTs:
// - the per-channel 16-bit tables of a closed-loop calibration may be stored reduced: n
//   entries taken at even steps of the 16-bit range; ExpandTable turns such a table back
//   into the full 65536-entry one;
// - chroma tables: one (Cb, Cr) node pair per grid node, rows of constant Cr, Cb fastest;
//   the identity table and the table continued beyond its grid with slope 1;
// - the affine map through which calibration records and LUT files store their neutral
//   vectors and matrices: stored = 2 (v - 1), read back as stored / 2 + 1.

#include <cstdint>
#include <vector>

/// Entry i of an n-entry table is the sample at x = i × (65536 / n) / 65536; with the closing
/// point (1, 1) the table is rebuilt by linear interpolation into 65536 entries. Tables of
/// fewer than 2 or more than 65535 entries, or whose length does not divide 65536, are left
/// unchanged.
void ExpandTable(std::vector<uint16_t>& table);

/// The stored form of a neutral-vector or matrix value, and the value of a stored one.
constexpr double MapStoredValue(double value) { return 2.0 * (value - 1.0); }
constexpr double UnmapStoredValue(double stored) { return stored * 0.5 + 1.0; }

/// The nCb x nCr grid from (cbS, crS) whose every node holds its own indices.
void FillIdentityTable(std::vector<double>& table, int32_t cbS, int32_t nCb, int32_t crS, int32_t nCr);

/// The grid (nCb x nCr nodes) placed at (ox, oy) of a width x height table and continued with
/// slope 1: a node k columns left of the grid takes the row's first Cb minus k and its Cr, one
/// right of it adds k; then every column (full width) continues upwards and downwards the
/// same way in Cr. The caller makes sure that the grid fits: 0 <= ox, ox + nCb <= width,
/// and likewise for oy.
std::vector<double> ExtendTableLinearly(const double* grid, int32_t nCb, int32_t nCr, int32_t ox, int32_t oy,
                                        int32_t width, int32_t height);
