#pragma once
// The dark correction of CMOS backs: a model loaded from the back's ".CCD" calibration file,
// the black levels and dark profiles measured on the capture's masked border, the
// correction of every line against them (black level, row and column profiles or stored
// dark maps, gain map and a pedestal) and the fill of the calibration's blemishes.
//
// Profile mode measures horizontal and vertical dark profiles on the border; map mode uses
// the stored dark maps and the coarse tile map, scaled by the capture's gain and dark
// factors. Diagnostics go to the log, the large tables only under the debug key "DumpBSD".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct sQFCalibrationHeader;

struct sCmosDarkModel {
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    /// Black level per Bayer channel, (row parity * 2) + column parity.
    int32_t fBlack[4] = {0, 0, 0, 0};
    // Profile mode: the horizontal profiles of even and odd lines (per column) and the
    // vertical profiles of the left and right reference bands per column parity (per line).
    std::vector<int16_t> fRowDarkA, fRowDarkB;
    std::vector<int16_t> fLeftProfile, fLeftProfileOdd, fRightProfile, fRightProfileOdd;
    /// Columns where the blend from the left to the right vertical profile starts and ends.
    int32_t fBlendStart = 9999999;
    int32_t fBlendEnd = 9999999;
    // Map mode: the two dark maps (a signed byte per pixel), their scales (Q16), the coarse
    // tile map with its row stride, tile size and scale, and the divisor of the dark fit.
    std::vector<int8_t> fDarkMap1, fDarkMap2;
    int32_t fDarkScale = 0;
    int32_t fMap1Scale = 0;
    std::vector<int8_t> fTileMap;
    int32_t fTileStride = 0;
    int32_t fTileSize = 0;
    int32_t fTileScale = 0;
    int32_t fNormaliser = 0;
    bool fProfileMode = true;
    /// Map mode ignores all maps.
    bool fNoMaps = false;
    /// The top 96 lines are corrected too and a line runs from column 2 to 8373.
    bool fFullWidth = false;
    /// Gain per pixel, Q15 (32768 = 1).
    std::vector<int16_t> fGainMap;
    /// Per calibration line: an unused value, the count n, then n pairs (column, flags).
    std::vector<uint16_t> fBlemishList;
    int32_t fBlemishLine = -1;
    size_t fBlemishCursor = 0;
    /// The back the model was loaded for; its captures share the repeated-capture checksum.
    uint32_t fSerialNumber = 0;
};

/// Loads the model of the back named by header.fSerialNumber from its ".CCD" file in the
/// support folder. False (model without maps) when the file is missing or its sizes,
/// offsets, entry count, maps or blemish groups do not fit the file. The header is read only.
bool LoadCmosDarkModel(sCmosDarkModel& model, const sQFCalibrationHeader& header, bool secondTileSection,
                       double gainFactor, double darkFactor, double exposureSeconds);
/// Frees the arrays of the current mode and switches to profile or map mode.
void SetCmosDarkModelMode(sCmosDarkModel& model, bool profileMode);
/// Measures the black levels and, in profile mode, the dark profiles, or, in map mode with a
/// tile map, the scale of dark map 2, on raw (stride samples a line, at least fHeight lines).
void CMosDark(std::span<const uint16_t> raw, int32_t stride, sCmosDarkModel& model);
/// Corrects one line of pixels samples (destination and source may be the same line).
void CorrectCmosDarkLine(uint16_t* destination, const uint16_t* source, int32_t pixels, int32_t pedestal,
                         const sCmosDarkModel& model, int32_t line);
/// Fills the blemishes of line y in place; line points at that line of a buffer of stride
/// samples a line that holds the lines y - 2 .. y + 2.
void CorrectBlemishLine(uint16_t* line, int32_t stride, sCmosDarkModel& model, int32_t y);
/// In-place moving average over every step-th neighbour, times scale, rounded half away
/// from zero and limited to -16384 .. 16383; nothing for a window below 1.
void SmoothProfile(int16_t* profile, int32_t length, int32_t step, int32_t window, double scale);
