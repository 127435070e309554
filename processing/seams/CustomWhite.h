#pragma once
// CCustomWhite: a flat-field calibration held as a coarse grid of white-reference levels
// (R, G1, G2, B per grid point) with its placement on the sensor, the user's options and the
// lens state of the white capture. At render time the grid turns into gains that even out
// light fall-off and colour shading of crops and previews.
//
// Grids come from settings, sidecars, gain-map files and DNG GainMap opcodes, so every size
// and level is checked before it is used: each side 1 to kMaxGridSide, the point count
// bounded, gains finite and positive.

#include "core/foundation/Geometry.h"
#include "core/records/ImageCorrectionObjects.h"

#include <cstdint>
#include <string>
#include <vector>

class CKeyCoder;
struct sDngOpcode;

class CCustomWhite : public CCustomWhiteValues {
public:
    /// Largest number of grid columns or rows accepted from any source.
    static constexpr int32_t kMaxGridSide = 4096;
    /// Largest number of grid points (columns x rows) accepted from any source.
    static constexpr int64_t kMaxGridPoints = int64_t(1) << 22;

    /// Gains of one crop, as CorrectCropData lays them out: a grid extended around the crop,
    /// four floats a point (R, G1, G2, B), and its placement in image pixels.
    struct sCropGains {
        std::vector<float> gains;
        int32_t columns = 0;      // points a row of `gains`
        int32_t rows = 0;         // rows of `gains`
        int32_t firstColumn = 0;  // the point the kernels start from
        int32_t firstRow = 0;
        int32_t cellWidth = 0;  // image pixels between grid columns
        int32_t cellHeight = 0;
        int32_t x0 = 0;  // image position of the point at (firstColumn, firstRow)
        int32_t y0 = 0;
    };

    /// The defaults; reads "DumpCW" and "LogCW".
    CCustomWhite();
    /// From a DNG GainMap opcode and the image rectangle it covers. Anything but a usable
    /// three-plane map leaves an object without a grid, with a warning.
    CCustomWhite(const sDngOpcode& opcode, int32_t left, int32_t top, int32_t right, int32_t bottom);
    /// A copy turned by the nearest quarter turn of `angle` degrees (0 for a plain copy).
    CCustomWhite(const CCustomWhite& source, int32_t angle);
    ~CCustomWhite() override;

    CCustomWhite(const CCustomWhite&) = delete;
    CCustomWhite& operator=(const CCustomWhite&) = delete;

    // The keyed form under the correction's "CustomWhite": 0 done, -1 failed. While the
    // reference flag is set it is only "GUID" (0).
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    // What the image correction asks of its custom white.
    int32_t GetDataVersion() override { return fVersion; }
    int32_t GetGridWidth() override { return fWidth; }
    int32_t GetGridHeight() override { return fHeight; }
    bool HasGainData() override { return HasGrid(); }
    std::string GetName() override { return fName; }
    std::string GetGUID() override { return fGUID; }
    /// A plain copy (angle 0), not a reference.
    std::unique_ptr<CCustomWhiteValues> Clone() const override;

    /// The preview gains at 1/20 of the sensor size; empty without a grid.
    virtual std::vector<float> CalculateGainWithAlpha(int32_t* columns, int32_t* rows, int32_t sensorType,
                                                      int32_t orientation, int32_t strength);
    /// Corrects one crop of 16-bit data in place; `data` points at the crop's first sample and
    /// rows are `samplesPerRow` apart. False when the custom white or the crop is refused.
    virtual bool CorrectCrop(uint16_t* data, CXRect crop, int32_t samplesPerRow, bool averageGreens);
    /// Corrects a 16-bit RGB preview (three samples a pixel) in place.
    virtual bool PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t sensorType,
                                   int32_t orientation, int32_t strength);

    /// The gain grid, columns x rows points of four floats (R, G1, G2, B with allowRGB, else
    /// R, G, B and 1); empty without a grid or when a level is not positive.
    std::vector<float> CalculateGain(int32_t columns, int32_t rows, int32_t sensorType, int32_t orientation,
                                     bool allowRGB, bool useGridSpacing);
    /// The gains of a crop and their placement; false without a grid or with a cell under one
    /// pixel.
    bool CorrectCropData(CXRect crop, sCropGains& out);
    /// CorrectCropData and the kernel that fits the image.
    bool ApplyCorrection(uint16_t* data, CXRect crop, int32_t samplesPerRow);

    /// Places the grid's centre on the middle of the image rectangle.
    void SetImageRect(CXRect rect, int32_t scale);
    bool SetSensorInfo(int32_t shotCount, int32_t components, int32_t imageOrientation, int32_t blackOffset,
                       bool multiShotMerged, int32_t strength, int32_t sensorType);
    int32_t GetStrength() const { return fStrength; }
    void SetStrength(int32_t strength) { fStrength = strength; }
    /// Mixes the second grid into the first: first x (1 - alpha) + second x alpha.
    void AlphaBlendCW(double alpha);
    /// A 32-bit content hash for cache identifiers: the option flags, then the grid through
    /// FNV-1a with its width, height and version.
    uint32_t GetHash() const;

    bool HasGrid() const { return !fRGGBData.empty(); }
    /// Replaces the grid: width x height points of four samples each. False (nothing changed)
    /// for a size outside the bounds or a sample count that does not match.
    bool SetGrid(int32_t width, int32_t height, std::vector<uint16_t> samples);
    /// True for a grid size inside the bounds.
    static bool IsGridSizeAccepted(int64_t width, int64_t height);

    int32_t fVersion = 2;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fCenterX = -1;
    int32_t fCenterY = -1;
    int32_t fOrientation = 0;
    int32_t fCellSizeX = 100;
    int32_t fCellSizeY = 100;
    double fHSize = 0;
    double fVSize = 0;
    int32_t fScale = 1;
    double fColorWeights[3] = {0.333333333, 0.33333334, 0.333333333};
    std::vector<uint16_t> fRGGBData;   // fWidth x fHeight x 4, empty for none
    std::vector<uint16_t> fRGGBData2;  // the other end of alpha blending, empty for none
    int32_t fFocusSegment = -1;
    double fFocalLength = 0;
    std::string fName;
    std::string fSerialNum;
    bool fUseCenterAsRef = false;
    bool fAdjustColors = true;
    bool fAdjustLight = false;
    bool fDirectGains = false;
    bool fAverageGreens = false;
    double fGainScale = 1;
    int32_t fStrength = 100;
    std::string fGUID;
    bool fDump = false;
    int32_t fLogLevel = 0;
    int32_t fShotCount = 0;
    int32_t fComponents = 0;
    int32_t fImageOrientation = -1;
    int32_t fBlackOffset = 0;
    bool fVideo = false;
    bool fMultiShotMerged = false;
    int32_t fSensorType = 0;
    /// The widest vector loops the crop kernels may use (512, 256, or 128 for SSE2 alone);
    /// the processor's own limit applies on top. Tests narrow it to compare the loops.
    int32_t fVectorWidth = 512;

protected:
    /// The four reference levels the gains aim at; F counts both greens at full weight.
    void ReferenceLevels(bool fullWeight, double ref[4]) const;
    /// Normalises four levels by strength and options (left as they are for direct gains);
    /// returns false for a level sum that is not positive.
    bool NormaliseLevel(double level[4], bool fullWeight, bool directGains) const;
    /// Averages G1 and G2 of the grid in place.
    void AverageGridGreens();
    /// Divides every value by the smallest gain when the rules ask for it.
    static void DivideByMinGain(std::vector<float>& gains, float minGain);
};

/// Turns a gain grid into 16-bit samples for dumps; shared with the tile-grid variant.
void DumpGainGrid(const std::vector<float>& gains, int32_t columns, int32_t rows, const char* name);
/// Reads a debug switch or value; the value is the key's when present, else the default.
bool CwKeySet(const char* name);
double CwKeyValue(const char* name, double defaultValue);
