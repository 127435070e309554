#pragma once
// CBayerGridMap: a coarse grid of per-channel values (red, first green, second green, blue)
// laid over a Bayer image, one grid point every fResX x fResY pixels, read back at any pixel by
// bilinear interpolation, with a small text form ("<name>.txt").
//
// Values are 32-bit floats; each grid row holds fNbOfGridPoints_X points of fChannelCount
// values, the channels of a point together in channel order. Text files are outside input:
// the reader takes float grids (element type 5) only, with sizes bounded so that the grid stays
// small, and leaves nothing half-believed (ReadFromFile's -1 leaves the object to be destroyed).

#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <string>
#include <vector>

class CBayerGridMap {
public:
    enum { kRed = 0, kGreen1 = 1, kGreen2 = 2, kBlue = 3 };
    /// The most grid points a grid may hold (a 100-megapixel image at 8-pixel resolution).
    static constexpr int64_t kMaxPoints = int64_t(1) << 21;

    CBayerGridMap() = default;

    /// (width + res - 1) / res points on each axis; channels holds four presence bytes (Red,
    /// Green1, Green2, Blue; non-zero present). kVarInvalidParam, nothing allocated, for an
    /// element type other than 1, 3, 5, 6, a size or resolution below 1, no channel, or a grid
    /// above kMaxPoints; kErrorOutOfMemory when the values cannot be allocated.
    ResultCode Init(int32_t width, int32_t height, int32_t resX, int32_t resY, int32_t absOfsX, int32_t absOfsY,
                    const uint8_t channels[4], int32_t elementType);
    /// width / res + 1 points on each axis; the first channelCount channels are present.
    ResultCode Init(int32_t width, int32_t height, int32_t resX, int32_t resY, int32_t absOfsX, int32_t absOfsY,
                    int32_t channelCount, int32_t elementType);

    /// Selects the two grid rows around image row y and their weights; false when y lies below
    /// the last grid row.
    bool SelectRow(int32_t y);
    /// The value of one channel at image column x in the selected rows. corners flags the
    /// corners (p0 top-left, p1 top-right, p2 bottom-left, p3 bottom-right) the caller wants;
    /// flags of corners holding no value (not above 2^-23) are cleared. usedCorners receives the
    /// number of corners that carried weight. 0 without a selected row.
    double Interpolate(int32_t x, int32_t channel, uint8_t corners[4], int32_t* usedCorners) const;

    /// The grid as text into "<name>.txt": in the debug dump folder for a bare name, else at
    /// the path given. 0, or -1 when the grid is empty or the file cannot be written.
    int32_t WriteToFile(const std::string& name) const;
    /// A grid of WriteToFile's form from "<name>.txt" (resolved the same way) into an object
    /// fresh from the constructor. 0, or -1 (logged) on the first line that does not match, an
    /// element type other than 5, sizes or counts below 1 or too large, or no channel.
    int32_t ReadFromFile(const std::string& name);

    /// 1 when a < b (or b is not above 0), else trunc(a / b + 0.1).
    static int32_t GetDecimationFactor(double a, double b);
    /// Where "<name>.txt" lives (see WriteToFile).
    static std::string GridFilePath(const std::string& name);

    /// Value of channel slot c (0..fChannelCount-1) of grid point (column, row).
    float& At(int32_t column, int32_t row, int32_t c)
    {
        return fData[size_t(row) * size_t(fRowValues) + size_t(column) * size_t(fChannelCount) + size_t(c)];
    }
    float At(int32_t column, int32_t row, int32_t c) const
    {
        return fData[size_t(row) * size_t(fRowValues) + size_t(column) * size_t(fChannelCount) + size_t(c)];
    }
    bool IsEmpty() const { return fData.empty(); }

    int32_t fNbOfGridPoints_X = 0;
    int32_t fNbOfGridPoints_Y = 0;
    int32_t fResX = 0;
    int32_t fResY = 0;
    int32_t fabsOfsX = 0;
    int32_t fabsOfsY = 0;
    int32_t fCenterOfsX = 0;
    int32_t fCenterOfsY = 0;
    int32_t fChannelCount = 0;
    int32_t fRowValues = 0;
    int32_t fRowBytes = 0;
    uint8_t fChannels[4] = {0, 0, 0, 0};
    std::vector<float> fMinimum;
    std::vector<float> fMaximum;
    std::vector<float> fMean;
    std::vector<float> fStdDev;
    int32_t fElementType = 0;
    std::vector<float> fData;
    /// Offsets (in values) of the selected rows in fData; -1 before a selection.
    int64_t fRow0 = -1;
    int64_t fRow1 = -1;
    double fWeightRow0 = -1;
    double fWeightRow1 = -1;

private:
    ResultCode Allocate(int32_t pointsX, int32_t pointsY, int32_t resX, int32_t resY, int32_t absOfsX,
                        int32_t absOfsY, const uint8_t channels[4], int32_t elementType);
};

/// The integer ratio between the sizes of two grid maps: 1 when a < b, else trunc(a / b + 0.1)
/// (GetDecimationFactor).
inline int32_t GridSizeRatio(int32_t a, int32_t b)
{
    return CBayerGridMap::GetDecimationFactor(double(a), double(b));
}
