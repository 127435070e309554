#pragma once
// The min/max noise reduction of a raw Bayer buffer: where the neighbourhood is darker than a
// threshold that grows with the noise level, each pixel is clamped into the range of its eight
// nearest pixels of the same colour (two rows and columns away). Works in place, on the rows as
// they lie; the outer ring of 2 x 2 cells and an odd last row never change.
//
// Two rules: the scalar one compares full values and counts the pixels it changes; the
// vector one (signed 16-bit compares, eight SSE2 lanes or sixteen AVX2 lanes at a time, with the
// same results) halves every value first, so a clamped result is even, and counts nothing.
// Which rule runs follows mEnableSIMD, so the output depends on it.

#include <cstdint>
#include <vector>

/// Asked every 25 cell rows with the progress fraction and the number of cell rows; true stops.
using MinMaxProgress = bool (*)(double fraction, double cellRows);

/// One run of the filter; the caller owns the record, usually on its stack.
struct CMinMaxNr {
    CMinMaxNr() = default;
    CMinMaxNr(const CMinMaxNr&) = delete;
    CMinMaxNr& operator=(const CMinMaxNr&) = delete;

    /// Mean brightness below which pixels are clamped (1024 to 32768).
    double fThreshold = 1024.0;
    MinMaxProgress fProgress = nullptr;
    /// Pixels changed by the scalar rule, added to by every run.
    int32_t fCorrected = 0;
    /// The caller's buffer, not owned.
    uint16_t* fBuffer = nullptr;
    int32_t fHalfWidth = 0;
    int32_t fHalfHeight = 0;
    /// Percent, 0 to 100; checked and kept, no rule reads it.
    float fStrength = 100.0f;
    /// Unfiltered copies of the rows around the one being filtered; empty outside a run.
    std::vector<uint16_t> fLines;
    bool mEnableSIMD = true;
    /// The vector rule may take sixteen lanes at a time with AVX2 where the processor has it
    /// (same results); off, it runs eight SSE2 lanes at a time.
    bool fAllowAVX2 = true;
};

/// The threshold for a noise level: 1024 below 35, rising piecewise linearly to 32768 at 250
/// and above (also for a level that is not a number); a level of exactly 0 keeps `current`.
double MinMaxThreshold(double noiseLevel, double current);

/// Filters buffer (width x height values, rows without padding) in place. Modes 0 to 2 reset
/// the threshold, strength and vector switch first; the vector rule runs when allowVector is
/// set and width and height are even. Returns 0 when done, 6 when the progress callback
/// stopped it (rows filtered so far stay filtered, the layout is restored), and 2 (logged,
/// buffer untouched) for a null buffer, a strength outside 0 to 100, an odd width or a
/// negative size.
int32_t MinMaxOnly(CMinMaxNr& record, uint16_t* buffer, int32_t width, int32_t height, MinMaxProgress progress,
                   uint32_t mode, double strength, double noiseLevel, bool allowVector);
