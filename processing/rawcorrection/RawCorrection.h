#pragma once
// The per-capture state of the sensor-level raw correction: the rings of lines and defect
// bits that the streaming correction works through, and the dark noise measured on the
// masked margins of a raw buffer.

#include <array>
#include <cstdint>
#include <memory>

class CQuadCcdCorrection;
class CXRect;
struct sQFBadColumn;
struct sQFCalibrationHeader;
struct sDiffusionWeights;

/// The trimmed standard deviation of a 16-bit histogram (65536 bins), keeping keep samples
/// (a negative keep keeps 4/5). Changes the two bins at which it trims; -1 with at most one
/// sample left.
double HistogramTrimmedStdDev(int32_t* histogram, int64_t keep);

class CRawCorrection {
public:
    CRawCorrection() = default;
    CRawCorrection(const CRawCorrection&) = delete;
    CRawCorrection& operator=(const CRawCorrection&) = delete;

    /// Slots of width rounded up to a multiple of 8 pixels; the contents are unset.
    void AllocateLineBuffer(int32_t width, int32_t lines);
    /// (width + 31) / 32 words per slot; the contents are unset.
    void AllocateDefectBits(int32_t width, int32_t lines);
    /// The slot of line n (n modulo the slot count); null before allocation.
    uint16_t* GetLine(int64_t n) const;
    uint32_t* GetDefectLine(int64_t n) const;
    int32_t GetLineStride() const { return fLineStride; }
    int32_t GetLineCount() const { return fLineCount; }
    int32_t GetDefectWordsPerLine() const { return fDefectWordsPerLine; }
    int32_t GetDefectLineCount() const { return fDefectLineCount; }

    /// Measures the dark noise of the four margins left and right of inner inside outer
    /// (upper and lower halves), in a buffer of stride pixels per line. mode 1 gives one
    /// averaged value, 4 the four regional values.
    void CalculateNoiseLevels(const uint16_t* image, int32_t stride, const CXRect& outer, const CXRect& inner,
                              int32_t mode);
    /// Copies the valid noise levels; 0 (with a warning) when none was measured.
    int32_t GetNoiseLevels(double* out) const;
    void SetNoiseLevel(double noise);
    /// The trimmed (9/10) standard deviation of a rectangle's pixels, or -1.
    double GetBlackStdDev(const uint16_t* image, int32_t stride, const CXRect& rect) const;
    /// Takes the four quadrant noise levels of a CCD calibration; the noise level is the
    /// root of their sum of squares when all four are positive, else 0.
    void SetNoiseFromCalibration(const std::array<double, 4>& levels);
    void SetNoiseFromCalibration(const CQuadCcdCorrection& calibration);

    /// The black statistics at the start of a capture: for the four-output CCD sensors the
    /// spot threshold from the current noise level (doubled); otherwise, when a black block
    /// is set, the noise level and spot threshold measured on it (from the sensor's overscan
    /// column when useOverscan). Returns the pixels the block occupies (0 without one).
    /// Without a measurement only a level set explicitly (count 1) is kept.
    int32_t StartImage(const uint16_t* buffer, const sQFCalibrationHeader& header, bool enabled, bool useOverscan);
    /// MeasureBlackLineStatistics into this object's spot threshold and noise level.
    void MeasureBlackLines(const uint16_t* buffer, int32_t& darkScale, int16_t channelOffsets[4],
                           int16_t* columnOffsets, const uint16_t* darkMap, const uint16_t* const tables[2],
                           const sQFCalibrationHeader& header, int32_t overscanStart, int32_t stride);
    /// Corrects pixel x of line (line number y) of a kind-9 bad column by the offset its
    /// column shows against the columns two to each side over this line and the eleven
    /// below it (which must exist), when the area is flat and the offset alternates with
    /// the line parity. Changes the pixel by at most 250 and never to 65535.
    void CorrectColumnOffset(int32_t x, int32_t y, uint16_t* line, int32_t stride, const sQFBadColumn& record,
                             bool upper);

    uint16_t GetNoiseLevel() const { return fNoiseLevel; }
    uint16_t GetNoiseLevelCount() const { return fNoiseLevelCount; }
    void SetNoiseLevelCount(uint16_t count) { fNoiseLevelCount = count; }
    int16_t GetSpotThreshold() const { return fSpotThreshold; }
    void SetSpotThreshold(int16_t threshold) { fSpotThreshold = threshold; }
    int32_t GetBlackBlockWidth() const { return fBlackBlockWidth; }
    int32_t GetBlackBlockHeight() const { return fBlackBlockHeight; }
    void SetBlackBlock(int32_t width, int32_t height)
    {
        fBlackBlockWidth = width;
        fBlackBlockHeight = height;
    }

    // Defective columns.
    /// Rebuilds the two vertically adjacent pixels of a defective column that belong to the
    /// line pair starting at the even `line`: (column, line) and (column, line + 1) for an
    /// even column, (column, line + 1) and (column, line + 2) for an odd one. pixels points at
    /// the first pixel of `line` in a buffer of `lines` lines (0 ... lines - 1) of stride
    /// pixels. Returns false with the buffer unchanged for an odd line, while the column
    /// correction is switched off, or when the neighbourhood (six lines above the pair, seven
    /// below, and a margin of 5 columns) leaves the buffer, logged once per capture.
    bool CorrectColumns(int32_t line, uint16_t* pixels, int32_t stride, int32_t column, int32_t lines);
    /// Reads the calibration text's "NOCOLUMNCORRECTION" for the capture that begins, and
    /// logs the next neighbourhood that leaves the buffer again. Called at the start of every
    /// capture; until then the text's switch counts as off.
    void ReadColumnCorrectionSwitch();

    // Diffusion profile: three control triples (top, middle, bottom) by which the down
    // weights of the diffusion correction fall over the height of the image.
    void SetDiffusionProfile(const int16_t table[9]);
    const int16_t* GetDiffusionProfile() const { return fDiffusionProfile; }
    /// Lowers the two down weights of line y of an image of lines lines by the profile.
    void ApplyDiffusionProfile(sDiffusionWeights& weights, int32_t lines, int32_t y) const;

private:
    int16_t fDiffusionProfile[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::unique_ptr<uint16_t[]> fLineBuffer;
    int32_t fLineStride = 0;
    int32_t fLineCount = 0;
    std::unique_ptr<uint32_t[]> fDefectBits;
    int32_t fDefectWordsPerLine = 0;
    int32_t fDefectLineCount = 0;
    uint16_t fNoiseLevel = 0;
    uint16_t fNoiseLevelCount = 0;
    double fNoiseLevels[4] = {0, 0, 0, 0};
    int16_t fSpotThreshold = 0;
    int32_t fBlackBlockWidth = 0;
    int32_t fBlackBlockHeight = 0;
    bool fNoColumnCorrection = false;
    bool fColumnRangeLogged = false;
};
