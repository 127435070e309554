#pragma once
// CLensCorrection: the lens of a tilt/shift capture as a regular grid of correction nodes
// over the sensor. Each node carries the red and blue lateral displacements, the distortion
// displacement (in sensor pixels, x right, y down; the offset to the source position to
// sample) and the fall-off gain - 1 at its point. A tilted lens makes these depend on where a
// point lies against the tilt axis, so the values come from a small model that blends 21
// coefficient blocks, one per whole degree of tilt position.
//
// The model works in millimetres on the sensor, x right and y up from the bottom edge. The
// last built grid is kept process-wide and reused while the inputs stay equal; the
// lens-correction lock (handed over at set-up, else made at first use) serialises every
// construction, and a build asks for the fall-off curve while holding it (lock order:
// lens correction, illumination, the illumination cache's own).
//
// Debug keys: "LCNoHTSCache" (no reuse), "LCNoScale" (no frame filling of the distortion),
// "LCMark" (marks in the gain), "LCRedComp" and "LCBlueComp" (red and blue in percent; set
// keys also turn reuse off).

#include "core/foundation/Geometry.h"
#include "core/foundation/Mutex.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CBufferedImage;
class CLensInfo;

constexpr int32_t kLensGainSamples = 4500;

using tTiltBlocks = std::array<std::array<double, 20>, 21>;

struct sLensGridNode {
    float redDx = 0, redDy = 0;
    float distortionDx = 0, distortionDy = 0;
    float blueDx = 0, blueDy = 0;
    float gainMinus1 = 0;
};

/// One evaluation of the model at a point (mm; displacements in mm, y up).
struct sTiltShiftSample {
    double redDx = 0, redDy = 0, blueDx = 0, blueDy = 0, distortionDx = 0, distortionDy = 0, gainMinus1 = 0;
};

struct sTiltShiftModel {
    double pivot = 67.0;
    double rotation = 0, tilt = 0;
    double centreX = 0, centreY = 0;
    double slope = 0, intercept = 0;
    double sinTilt = 0, cosTilt = 1;
    std::vector<float> gain = std::vector<float>(kLensGainSamples, 1.0f);
    tTiltBlocks blocks{};
    bool anyDebug = false, mark = false;
    int32_t redPercent = 0, bluePercent = 0;
};

struct sLensGrid {
    std::vector<sLensGridNode> nodes;  // row-major over the node rectangle, edges included
    int32_t border = 1;
    sTiltShiftModel model;
    CXRect distortionBounds, chromaticBounds;
    tTiltBlocks blocks{};
    std::vector<float> gain = std::vector<float>(kLensGainSamples, 1.0f);
    int32_t width = 0, height = 0;  // sensor pixels, width the larger
    uint16_t spacing = 0;
    double pitch = 0;  // mm
    bool hasTiltShift = false;
    double tilt = 0, shift = 0, rotation = 0, fourth = 100;
    bool noScale = false;
    /// Node columns and rows (the rectangle's first and last included).
    int32_t columns = 0, rows = 0;

    /// (-border, -border, ceil(width / spacing) + border, ceil(height / spacing) + border).
    CXRect NodeRect() const;
    sLensGridNode& At(int32_t column, int32_t row) { return nodes[size_t(row) * size_t(columns) + size_t(column)]; }
    const sLensGridNode& At(int32_t column, int32_t row) const
    {
        return nodes[size_t(row) * size_t(columns) + size_t(column)];
    }
};

/// Node spacing and the sensor pixels per output pixel of a sensor and output size.
struct sGridSpacing {
    int32_t spacing = 16;
    int32_t pixelsPerOutput = 1;
};
sGridSpacing ComputeGridSpacing(int32_t sensorWidth, int32_t sensorHeight, int32_t outputWidth, int32_t outputHeight);

void SetTiltShiftModel(sTiltShiftModel& model, double tilt, double shift, double rotation, double widthMm,
                       double heightMm);
sTiltShiftSample EvaluateTiltShiftModel(const sTiltShiftModel& model, double x, double y, bool distortionOnly);
/// Rotates the nodes by 0, 90, 180 or 270 degrees (clockwise on the image), turning every
/// displacement with them, and the bounds.
void RotateLensGrid(sLensGrid& grid, int32_t angle);
CXRect RotateBoundsRect(const CXRect& bounds, int32_t angle);
/// Builds the nodes of a grid whose inputs are set.
void BuildLensGrid(sLensGrid& grid);

class CLensCorrection {
public:
    /// flags: 1 red/blue displacement, 2 distortion, 4 fall-off gain. Without a lens info there
    /// is no grid.
    CLensCorrection(int32_t sensorType, const CLensInfo* lens, int32_t flags, int32_t outputWidth,
                    int32_t outputHeight, int32_t orientation, int32_t shotCount);
    /// A correction over a grid made elsewhere (scale: output pixels to node indices).
    CLensCorrection(std::unique_ptr<sLensGrid> grid, int32_t flags, double scale);
    virtual ~CLensCorrection();
    CLensCorrection(const CLensCorrection&) = delete;
    CLensCorrection& operator=(const CLensCorrection&) = delete;

    const sLensGrid* GetGrid() const { return grid_.get(); }
    double GetScale() const { return scale_; }
    int32_t GetFlags() const { return flags_; }
    /// The extreme distortion displacements along the edges of a pixel rectangle.
    CXRect GetEdgeBounds(const CXRect& rect) const;
    /// The extreme distortion displacements over all nodes of a pixel rectangle.
    CXRect GetDisplacementBounds(const CXRect& rect) const;
    /// The largest chromatic displacement in pixels, plus 6.
    int32_t GetChromaticMargin() const;

    // Image operations on 16-bit data (mosaics one sample per pixel, red at even rows and
    // columns, blue at odd ones; RGB three interleaved samples). Every output is the four-point
    // Lagrange cubic at the displaced position, clamped to its four nearest source samples;
    // reads beyond the source are held at its edge. Objects without a grid change nothing.

    /// Copies the source's destination region into the destination, then resamples the red
    /// and blue sites (parity from the destination region's corner).
    void CorrectBayerChromatic(const CBufferedImage& source, const CXRect& sourceRegion, CBufferedImage& destination,
                               const CXRect& destinationRegion) const;
    /// In place over packed mosaic rows of the image rectangle, every row of the region
    /// (parity from the image's corner), through a window of rows.
    void CorrectBayerChromaticRows(uint16_t* rows, const CXRect& imageRect, const CXRect& region) const;
    /// All three channels at the distortion-displaced position.
    void CorrectDistortion(const CBufferedImage& source, const CXRect& sourceRegion, CBufferedImage& destination,
                           const CXRect& destinationRegion) const;
    /// One channel: 0 distortion and red, 1 distortion, 2 distortion and blue.
    void CorrectChannel(const CBufferedImage& source, const CXRect& sourceRegion, CBufferedImage& destination,
                        const CXRect& destinationRegion, int32_t channel) const;
    /// One channel with its chromatic displacement alone: 0 red, any other blue.
    void CorrectChannelChromatic(const CBufferedImage& source, const CXRect& sourceRegion,
                                 CBufferedImage& destination, const CXRect& destinationRegion, int32_t channel) const;
    /// In place over the packed RGB rows of the region: chromatic (flag 1), gain (4), then
    /// distortion (2) of the destination rows.
    void CorrectRows(uint16_t* rows, const CXRect& region, const CXRect& destination, double amountPercent) const;
    /// The fall-off gain on pixels first..end - 1 of image row y; row points at pixel first.
    void ApplyGainRow(uint16_t* row, int32_t y, int32_t first, int32_t end, double amount) const;
    /// ApplyGainRow for rows firstRow..endRow - 1 of packed rows that start at (first, firstRow).
    void ApplyGainRows(uint16_t* rows, int32_t firstRow, int32_t endRow, int32_t first, int32_t end,
                       double amount) const;
    /// A preview of packed RGB: nearest-node gain (flag 4) and bilinear distortion (flag 2),
    /// under the lens-correction lock.
    void CorrectPreview(uint16_t* image, int32_t width, int32_t height, int32_t flags, double amountPercent) const;

private:
    double scale_ = 1;
    int32_t flags_ = 0;
    std::unique_ptr<sLensGrid> grid_;
};

/// Corrects a packed RGB preview through a grid of the reference size; always true.
bool ApplyLensCorrection(uint16_t* image, int32_t width, int32_t height, int32_t referenceWidth,
                         int32_t referenceHeight, int32_t sensorType, float orientation, const CLensInfo* lens,
                         int32_t flags, double amountPercent, int32_t shotCount);

void SetLensCorrectionCacheMutex(std::unique_ptr<CXMutex> mutex);
void FreeLensCorrectionCache();
/// How many grids have been built (not copied from the cache) in this process.
int64_t GetLensGridBuilds();
