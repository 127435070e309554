/*
 * Holds a coarse value grid in one flat float array and blends the four grid points around a
 * pixel, leaving out points that hold no value. Both Init forms and the file reader set the
 * geometry through Allocate, which also drops any row selection. Reading takes two steps:
 * SelectRow stores the row offsets and vertical weights in the object, then Interpolate adds the
 * horizontal part for each column and channel. As the selection is shared state, it must be
 * renewed whenever the image row changes.
 */
#include "processing/demosaic_interp/BayerGridMap.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

namespace {

// Bytes per element of a type code; 0 marks an unknown code, which Allocate rejects.
int32_t ElementSize(int32_t type)
{
    switch (type) {
    case 1:
        return 2;
    case 3:
    case 5:
        return 4;
    case 6:
        return 8;
    default:
        return 0;
    }
}

// These limits keep the 32-bit sums in Allocate from overflowing: the largest centre offset is
// 2^28 + 2^19.
constexpr int32_t kMaxResolution = 1 << 20;
constexpr int32_t kMaxOffset = 1 << 28;
// This is 2^-23, used both as the smallest value that counts as present and as the smallest weight
// that matters.
constexpr double kEps = 1.1920928955078125e-07;

struct sFileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Checks every argument before touching a member, so a rejected call leaves the existing grid as
// it was.
ResultCode CBayerGridMap::Allocate(int32_t pointsX, int32_t pointsY, int32_t resX, int32_t resY, int32_t absOfsX,
                                   int32_t absOfsY, const uint8_t channels[4], int32_t elementType)
{
    const int32_t size = ElementSize(elementType);
    int32_t count = 0;
    for (int c = 0; c < 4; ++c)
        count += channels[c] != 0 ? 1 : 0;
    if (size == 0 || count == 0 || pointsX < 1 || pointsY < 1 || resX < 1 || resY < 1 || resX > kMaxResolution ||
        resY > kMaxResolution || std::abs(int64_t(absOfsX)) > kMaxOffset || std::abs(int64_t(absOfsY)) > kMaxOffset ||
        int64_t(pointsX) * pointsY > kMaxPoints)
        return kVarInvalidParam;
    fNbOfGridPoints_X = pointsX;
    fNbOfGridPoints_Y = pointsY;
    fResX = resX;
    fResY = resY;
    fabsOfsX = absOfsX;
    fabsOfsY = absOfsY;
    // Added to a pixel coordinate before dividing by the resolution. With resolution 8 and offset
    // 0 it is 4, so pixel 4 falls exactly on grid point 1.
    fCenterOfsX = absOfsX + resX / 2;
    fCenterOfsY = absOfsY + resY / 2;
    for (int c = 0; c < 4; ++c)
        fChannels[c] = channels[c] != 0 ? 1 : 0;
    fChannelCount = count;
    // Present channels are packed without gaps, so a channel index is a slot: with only red and
    // blue present, blue is slot 1. The point limit bounds this at 2^23 values, and the byte count
    // below at 2^26.
    fRowValues = pointsX * count;
    fRowBytes = fRowValues * size;
    fElementType = elementType;
    // Values are read as floats; 8-byte elements get two float slots each.
    const size_t slots = size_t(std::max(1, size / 4));
    try {
        fData.assign(size_t(fRowValues) * size_t(pointsY) * slots, 0.0f);
        fMinimum.assign(size_t(count), 0.0f);
        fMaximum.assign(size_t(count), 0.0f);
        fMean.assign(size_t(count), 0.0f);
        fStdDev.assign(size_t(count), 0.0f);
    } catch (const std::bad_alloc&) {
        // An empty fData is what SelectRow, Interpolate and WriteToFile test, so a partly
        // allocated grid is refused by all three.
        fData.clear();
        return kErrorOutOfMemory;
    }
    // Offsets selected in an earlier grid could point outside the new one.
    fRow0 = fRow1 = -1;
    fWeightRow0 = fWeightRow1 = -1;
    return kVarOK;
}

ResultCode CBayerGridMap::Init(int32_t width, int32_t height, int32_t resX, int32_t resY, int32_t absOfsX,
                               int32_t absOfsY, const uint8_t channels[4], int32_t elementType)
{
    if (width < 1 || height < 1 || resX < 1 || resY < 1)
        return kVarInvalidParam;
    // Rounds up in 64 bits so the sum cannot overflow: width 96 at resolution 8 gives 12 points,
    // width 97 gives 13.
    return Allocate(int32_t((int64_t(width) + resX - 1) / resX), int32_t((int64_t(height) + resY - 1) / resY), resX,
                    resY, absOfsX, absOfsY, channels, elementType);
}

ResultCode CBayerGridMap::Init(int32_t width, int32_t height, int32_t resX, int32_t resY, int32_t absOfsX,
                               int32_t absOfsY, int32_t channelCount, int32_t elementType)
{
    if (width < 1 || height < 1 || resX < 1 || resY < 1 || channelCount < 1 || channelCount > 4)
        return kVarInvalidParam;
    uint8_t channels[4] = {0, 0, 0, 0};
    for (int c = 0; c < channelCount; ++c)
        channels[c] = 1;
    // Has one point more than the rounded-up form when the size divides evenly: width 96 at
    // resolution 8 gives 13.
    return Allocate(width / resX + 1, height / resY + 1, resX, resY, absOfsX, absOfsY, channels, elementType);
}

// Stores offsets and weights for later Interpolate calls; a false return leaves the previous
// selection in place.
bool CBayerGridMap::SelectRow(int32_t y)
{
    if (fData.empty())
        return false;
    const int64_t yy = int64_t(y) + fCenterOfsY;
    const int64_t r = std::max<int64_t>(yy / fResY, 0);
    if (r >= fNbOfGridPoints_Y)
        return false;
    // On the last grid row both offsets are equal, so the two weights add up on the same values.
    fRow0 = r * fRowValues;
    fRow1 = (r + 1 < fNbOfGridPoints_Y ? r + 1 : r) * fRowValues;
    // With fResY 8 and fCenterOfsY 4, row 6 gives yy = 10: grid row 1, remainder 2, weights 0.75
    // and 0.25. A negative yy has a negative remainder, and the cap then gives row 0 the full
    // weight.
    fWeightRow0 = std::min(1.0, 1.0 - double(yy % fResY) / fResY);
    fWeightRow1 = 1 - fWeightRow0;
    return true;
}

// Builds bilinear weights, drops corners that are unwanted or hold no value, and rescales the
// rest. The corners array is both input and output, so it must be set again before each call.
double CBayerGridMap::Interpolate(int32_t x, int32_t channel, uint8_t corners[4], int32_t* usedCorners) const
{
    if (usedCorners != nullptr)
        *usedCorners = 0;
    if (fData.empty() || fRow0 < 0 || fRow1 < 0 || channel < 0 || channel >= fChannelCount)
        return 0;
    const int64_t xx = int64_t(x) + fCenterOfsX;
    const int64_t c = xx / fResX;
    const int64_t last = fNbOfGridPoints_X - 1;
    // Both columns are kept inside the grid: columns past either edge use the edge point.
    const int64_t c0 = std::clamp<int64_t>(c, 0, last);
    int64_t c1 = c < -1 ? 0 : c + 1;
    c1 = std::clamp<int64_t>(c1 >= fNbOfGridPoints_X ? c0 : c1, 0, last);
    const double wx0 = std::min(1.0, 1.0 - double(xx % fResX) / fResX);
    const double wx1 = 1 - wx0;
    double w[4] = {wx0 * fWeightRow0, wx1 * fWeightRow0, wx0 * fWeightRow1, wx1 * fWeightRow1};
    const double p[4] = {fData[size_t(fRow0 + c0 * fChannelCount + channel)],
                         fData[size_t(fRow0 + c1 * fChannelCount + channel)],
                         fData[size_t(fRow1 + c0 * fChannelCount + channel)],
                         fData[size_t(fRow1 + c1 * fChannelCount + channel)]};
    int32_t usable = 0, used = 0;
    for (int k = 0; k < 4; ++k) {
        if (corners[k] == 0)
            continue;
        if (p[k] > kEps) {
            ++usable;
            if (w[k] > kEps)
                ++used;
        } else {
            // The flag is cleared even when the corner has no weight, so the caller learns which
            // points are empty.
            corners[k] = 0;
            if (w[k] < kEps)
                ++usable;
        }
    }
    if (usedCorners != nullptr)
        *usedCorners = used;
    if (usable == 0 || used == 0)
        return 0;
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
        if (corners[k] == 0 && w[k] > kEps)
            w[k] = 0;
        sum += w[k];
    }
    // Without rescaling, a missing corner would darken the result: three corners of 100 with
    // weights 0.5625, 0.1875 and 0.1875 sum to 93.75, and dividing by 0.9375 restores 100.
    if (used < 4 && sum > 0)
        for (double& v : w)
            v /= sum;
    return p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3];
}

std::string CBayerGridMap::GridFilePath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name + ".txt";
    return CGenImage::GetDumpFolder() + name + ".txt";
}

int32_t CBayerGridMap::WriteToFile(const std::string& name) const
{
    if (fData.empty() || fMinimum.empty())
        return -1;
    // The file appears whole or not at all: written beside it, then renamed over it.
    const std::string path = GridFilePath(name);
    const std::string temporary = path + ".part";
    std::unique_ptr<std::FILE, sFileClose> f(std::fopen(temporary.c_str(), "w"));
    if (f == nullptr) {
        DebugLog("Error! CBayerGridMap::WriteToFile() cannot open %s", temporary.c_str());
        return -1;
    }
    std::FILE* out = f.get();
    std::fprintf(out, "fNbOfGridPoints_X=%d,fNbOfGridPoints_Y=%d\n", fNbOfGridPoints_X, fNbOfGridPoints_Y);
    std::fprintf(out, "fResX=%d,fResY=%d\n", fResX, fResY);
    std::fprintf(out, "fabsOfsX=%d,fabsOfsY=%d\n", fabsOfsX, fabsOfsY);
    std::fprintf(out, "Red=%d,Green1=%d,Green2=%d,Blue=%d\n", fChannels[0], fChannels[1], fChannels[2], fChannels[3]);
    std::fprintf(out, "ElementType=%d\n", fElementType);
    std::fprintf(out, "Minimum=%12.10f, Maximum=%12.10f, Mean=%12.10f, StdDev=%12.10f\n", double(fMinimum[0]),
                 double(fMaximum[0]), double(fMean[0]), double(fStdDev[0]));
    for (int32_t r = 0; r < fNbOfGridPoints_Y; ++r) {
        for (int32_t i = 0; i < fNbOfGridPoints_X; ++i)
            std::fprintf(out, "%12.10f ", double(fData[size_t(r) * size_t(fNbOfGridPoints_X) + size_t(i)]));
        std::fprintf(out, "\n");
    }
    // Buffered output may fail only when flushed, so the flush comes before the error test, and
    // the file is closed before the rename.
    const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    f.reset();
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        DebugLog("Error! CBayerGridMap::WriteToFile() cannot write %s", path.c_str());
        std::remove(temporary.c_str());
        return -1;
    }
    return 0;
}

// Parses the header in the order WriteToFile prints it, and lets Allocate check the sizes before
// any value is stored.
int32_t CBayerGridMap::ReadFromFile(const std::string& name)
{
    const std::string path = GridFilePath(name);
    std::unique_ptr<std::FILE, sFileClose> f(std::fopen(path.c_str(), "r"));
    auto fail = [&](const char* what) {
        DebugLog("Error! CBayerGridMap::ReadFromFile() %s: %s", path.c_str(), what);
        return -1;
    };
    if (f == nullptr)
        return fail("cannot open");
    std::FILE* in = f.get();
    int32_t nx = 0, ny = 0, rx = 0, ry = 0, ox = 0, oy = 0, type = 0;
    int32_t flags[4] = {0, 0, 0, 0};
    if (std::fscanf(in, "fNbOfGridPoints_X=%d,fNbOfGridPoints_Y=%d\n", &nx, &ny) != 2)
        return fail("grid points");
    if (std::fscanf(in, "fResX=%d,fResY=%d\n", &rx, &ry) != 2)
        return fail("resolution");
    if (std::fscanf(in, "fabsOfsX=%d,fabsOfsY=%d\n", &ox, &oy) != 2)
        return fail("offsets");
    if (std::fscanf(in, "Red=%d,Green1=%d,Green2=%d,Blue=%d\n", &flags[0], &flags[1], &flags[2], &flags[3]) != 4)
        return fail("channels");
    if (std::fscanf(in, "ElementType=%d\n", &type) != 1)
        return fail("element type");
    // Only float grids are written; other element sizes would not hold the floats read below.
    if (type != 5)
        return fail("element type not 5");
    const uint8_t channels[4] = {uint8_t(flags[0] != 0), uint8_t(flags[1] != 0), uint8_t(flags[2] != 0),
                                 uint8_t(flags[3] != 0)};
    if (Allocate(nx, ny, rx, ry, ox, oy, channels, type) != kVarOK)
        return fail("sizes, offsets or channels out of range");
    float mn = 0, mx = 0, mean = 0, sd = 0;
    if (std::fscanf(in, "Minimum=%f, Maximum=%f, Mean=%f, StdDev=%f\n", &mn, &mx, &mean, &sd) != 4)
        return fail("statistics");
    // Slot 0 exists because Allocate refuses a grid without channels.
    fMinimum[0] = mn;
    fMaximum[0] = mx;
    fMean[0] = mean;
    fStdDev[0] = sd;
    const size_t values = size_t(nx) * size_t(ny);
    // The %f conversion skips leading white space, so the writer's padding and line breaks need no
    // handling.
    for (size_t i = 0; i < values; ++i)
        if (std::fscanf(in, "%f ", &fData[i]) != 1)
            return fail("values");
    return 0;
}

int32_t CBayerGridMap::GetDecimationFactor(double a, double b)
{
    if (a < b || !(b > 0))
        return 1;
    // The 0.1 lets a ratio just under an integer round up: 2.95 gives 3, 2.85 gives 2. The cap
    // comes before the conversion because a double beyond the int32_t range has no defined result.
    return int32_t(std::min(std::trunc(a / b + 0.1), 2147483647.0));
}
