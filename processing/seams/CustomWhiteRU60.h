#pragma once
// CCustomWhiteRU60: the custom white of the sensors read out in tiles (types 12 and 14). Its
// grid is a fixed tile grid of 47 x 34 sensor pixels placed so that every vertical read-out
// seam falls on a tile border; the crop kernel never blends gains across a seam border. It
// also carries the seam geometry that the seamless correction uses.

#include "processing/seams/CustomWhite.h"

#include <cstdint>
#include <functional>
#include <vector>

class CCustomWhiteRU60 : public CCustomWhite {
public:
    /// Where the crop kernel places grid column 0 and row 0, and what it subtracts from the
    /// seam rows and columns of a turned copy.
    struct sCropOrigin {
        int32_t leftStart = -33;
        int32_t topStart = -12;
        int32_t rowOffset = 0;
        int32_t columnOffset = 0;
    };

    /// The base copy at angle 0 plus every tile-grid field.
    CCustomWhiteRU60(const CCustomWhiteRU60& source);
    /// From any custom white turned by `angle`; with takeRU60Data the seam values of a tile-grid
    /// source follow the turn.
    CCustomWhiteRU60(const CCustomWhite& source, int32_t angle, bool takeRU60Data);
    ~CCustomWhiteRU60() override;
    /// A copy of the same kind, tile-grid fields included.
    std::unique_ptr<CCustomWhiteValues> Clone() const override;

    using CCustomWhite::ApplyCorrection;
    using CCustomWhite::CalculateGain;

    /// The tile grid's gains in Bayer form (R, G1, G2, B) with allowRGB, else R, G, B and 1,
    /// turned by orientation - fOrientation without interpolation; empty without a grid,
    /// below version 200, for a size that does not match the turn, or a level that is not
    /// positive.
    std::vector<float> CalculateGain(int32_t columns, int32_t rows, int32_t orientation, bool allowRGB);
    bool CorrectCrop(uint16_t* data, CXRect crop, int32_t samplesPerRow, bool averageGreens) override;

    /// The preview grid over the whole sensor, one cell a tile (or 1/20 of the sensor under
    /// "useScale20Prev"), in RGB form; empty without a grid. The tile sizes go to the cell
    /// outputs when given. Above version 200 the plain custom white's grid.
    std::vector<float> CalculateGainWithAlpha(int32_t* columns, int32_t* rows, int32_t sensorType,
                                              int32_t orientation, double* cellWidth, double* cellHeight,
                                              int32_t strength);
    std::vector<float> CalculateGainWithAlpha(int32_t* columns, int32_t* rows, int32_t sensorType,
                                              int32_t orientation, int32_t strength) override;
    /// Stretches the preview grid over a 16-bit RGB preview (rows packed) and multiplies it in,
    /// never blending across a seam. A preview not larger than the steps' reductions is left
    /// unchanged, logged.
    bool PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t sensorType, int32_t orientation,
                           int32_t strength) override;
    /// The tile-grid kernel: gains blended bilinearly inside cells, never across a seam
    /// border. `data` points at the crop's first sample; leftStart and topStart are the pixel
    /// positions where grid column 0 and row 0 begin.
    bool ApplyCorrection(uint16_t* data, CXRect crop, int32_t lineWidth, int32_t leftStart, int32_t topStart);
    /// The grid origin and seam offsets CorrectCrop uses for a copy held at `orientation`, the
    /// debug keys applied.
    static sCropOrigin CropOrigin(int32_t orientation);

    // The four strips of raw data across the seams, by index 0 to 3; -1 outside.
    static int32_t GetSeamStripX(int32_t index);
    static int32_t GetSeamStripY(int32_t index);
    static int32_t GetSeamStripWidth(int32_t index, int32_t rawWidth);
    static int32_t GetSeamStripHeight(int32_t index, int32_t rawHeight);

    /// The in-place seamless correction the kernel hands over to under "CWSeamlessOld":
    /// (custom white, buffer, line width, height, seam row, three seam columns) -> success.
    /// The seamless correction registers it; while none is registered the hand-over fails,
    /// logged.
    using tSeamlessInPlace =
        std::function<bool(const CCustomWhiteRU60&, uint16_t*, int32_t, int32_t, int32_t, const int32_t*)>;
    static void SetSeamlessInPlace(tSeamlessInPlace correction);

    int32_t fTileSizeX = 47;
    int32_t fTileSizeY = 34;
    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    bool fMarkStitch = false;
    int32_t fStitchX[3] = {2266, 4522, 6778};
    int32_t fStitchCol[3] = {48, 96, 144};
    int32_t fStitchOfsX = 10;
    int32_t fStitchY[3] = {3366, -34, -34};
    int32_t fStitchRow[3] = {99, -1, -1};
    int32_t fSeamLessOfsCorrX = 0;
    int32_t fSeamLessOfsCorrY = 0;
    std::vector<float> fPreviewSeamGain;
    uint64_t fPreviewSeamGainSize = 0;

private:
    void SetTileGridValues();
};
