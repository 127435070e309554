#pragma once
// The software form of the correction that a four-output CCD back normally runs in its FPGA,
// for shots it delivers uncorrected in readout order: per-output linearisation and
// readout-line correction while the four outputs are sorted into image order, a per-row dark
// level fitted on each quadrant's dark columns, the gain and dark-current planes, the pixel
// corrections and, for a pair of shots, the subtraction of the dark frame.

#include "processing/rawcorrection/LinearRegression.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"

#include <cstdint>
#include <span>

class CRawTiffHeader;

/// The dark-column fit of one sorted frame: a line fit per quadrant of the dark level along
/// the rows, the residual deviation about it and the level of the vertical overclock rows.
class CDarkColumnFit {
public:
    CDarkColumnFit(const CQuadCcdCorrection& correction, int32_t rawWidth, int32_t rawHeight,
                   std::span<const int16_t> sorted);
    /// Fits the four quadrants; residuals and means may be null.
    void Fit(double slopes[4], double intercepts[4], double residuals[4], double means[4]);

private:
    int32_t Row(int q, int32_t j) const;
    const CQuadCcdCorrection& fCorrection;
    int32_t fRawWidth, fRawHeight;
    std::span<const int16_t> fSorted;
    CLinearRegression fFits[4];
};

/// Corrects one shot (source in readout or image order, raw width x height samples) into
/// image (the calibration's width x height in the output form). mode < 0: a single shot;
/// 0: the first shot of a pair, kept uncorrected; > 0: the dark frame of a pair. Writes the
/// capture's raw-correction flags, default crop, raw size and black level 512. The number of
/// output bytes, 0 on failure (nothing written to the capture).
int32_t CorrectMultiShotFrame(CQuadCcdCorrection& correction, std::span<uint16_t> image,
                              std::span<uint16_t> source, CRawTiffHeader* rawFile, int32_t mode);

/// FpgaCorrect into output (working form) and, with means given, the pixel corrections with
/// the doubled overclock means as dark levels.
void CorrectCcdFrame(CQuadCcdCorrection& correction, std::span<int16_t> output, std::span<const uint16_t> source,
                     int32_t rawWidth, int32_t rawHeight, double seconds, double means[4], double intercepts[4],
                     double slopes[4], double residuals[4]);
/// CorrectCcdFrame, then the conversion to the output form.
void CorrectCcdFrameToOutput(CQuadCcdCorrection& correction, std::span<uint16_t> output,
                             std::span<const uint16_t> source, int32_t rawWidth, int32_t rawHeight, double seconds);
/// Sorts and corrects the readout, fits the dark columns and applies the dark levels with the
/// gain and dark-current planes: into output (working form, the calibration's size) or, with
/// an empty output, into the sorted frame itself, which is then discarded.
void FpgaCorrect(CQuadCcdCorrection& correction, std::span<int16_t> output, int32_t rawWidth, int32_t rawHeight,
                 std::span<const uint16_t> source, double means[4], double intercepts[4], double seconds,
                 double slopes[4], double residuals[4]);
/// Whether the four samples at row 100, columns 100 to 103 differ in their two lowest bits;
/// false for a frame too small to hold them.
bool IsReadoutOrder(std::span<const uint16_t> source, int32_t rawWidth, int32_t rawHeight);
/// Image order to readout order, into destination or, when it is empty, in place.
void ToReadoutOrder(const CQuadCcdCorrection& correction, std::span<uint16_t> destination,
                    std::span<uint16_t> source, int32_t rawWidth, int32_t rawHeight);
