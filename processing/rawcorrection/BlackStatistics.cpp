/*
 * Derives the noise level, the spot threshold and the residual black of a capture from its black
 * samples. CRawCorrection::StartImage chooses the route: the stored level for some sensor types, a
 * measurement of the black block when there is one, or otherwise the old or cleared values.
 * CRawCorrection::MeasureBlackLines instead hands the dark lines to MeasureBlackLineStatistics,
 * which compares their spread with that of the dark map. Both measurements first take off each
 * line's overscan level per column parity. Levels travel as 16.16 fixed point, and fNoiseLevel
 * keeps just the integer half.
 */
#include "processing/rawcorrection/BlackStatistics.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "core/image/GenImage.h"
#include "core/image/Statistics.h"
#include "processing/rawcorrection/ColumnProfile.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/RawCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// For 7, 3 and 5 the inner terms are min(7, 3) = 3 and min(max(7, 3), 5) = 5, and the larger one,
// 5, is the median.
int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Converts to 16.16 with saturation: 2.5 becomes 163840. Both limits are tested before the cast,
// because converting a double outside the target's range is undefined.
uint32_t NoiseLevel16(double sd)
{
    const double v = std::round(65536.0 * sd);
    return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

// A deviation of 5 gives 3 x 25 = 75, and one of 9 would give 243 and is cut to 200. The cut comes
// before the cast, so a large deviation cannot overflow 16 bits.
int16_t SpotThreshold(double sd)
{
    return int16_t(std::min(std::round(3.0 * sd * sd), 200.0));
}

// Sums of values and squares as they are kept beside the measurement: 32 bits and a carry
// byte each, 40 bits in all.
struct sWideSums {
    int64_t sum = 0;
    uint64_t squares = 0;
    uint32_t n = 0;

    void Add(int32_t v)
    {
        sum += v;
        // The product is formed in 64 bits, since the square of 65535 no longer fits a signed
        // 32-bit integer.
        squares += uint64_t(int64_t(v) * v);
        ++n;
    }
    float StdDev() const
    {
        // Bits 32 to 39 of a sum become its carry byte, signed for the values so that a negative
        // sum survives: -1 is passed as carry -1 and low word 4294967295, which add up to -1
        // again.
        return StdDevFromWideSums(uint8_t(squares >> 32), uint32_t(squares), int8_t(sum >> 32), uint32_t(sum), n);
    }
};

}  // namespace

void StartBlockBlackCorrection(const uint16_t* buffer, uint32_t& noiseLevel, int16_t& spotThreshold,
                               const sQFCalibrationHeader& header, int32_t overscanStart, int32_t width,
                               int32_t height, bool fromLevel)
{
    if (fromLevel) {
        if (noiseLevel == 0)
            DebugTrace("Warning! StartBlockBlackCorrection() noiseLevel=%d\n", 0);
        // The level returns from 16.16 to a plain deviation first. The buffer and the block size
        // are not read on this path, so they may be null and zero.
        spotThreshold = SpotThreshold(noiseLevel / 65536.0);
        return;
    }
    CStatMinMax<int> statistics("BlockBlack_BlkStat");
    const int32_t rawWidth = header.fRawWidth, imageLeft = header.fImageLeft;
    // The header's margins are doubled wherever they become pixel columns, so a difference of 3
    // places the image 6 columns into the line.
    const int32_t shift = int32_t(header.fImageLeft) - int32_t(header.fReadoutLeft);
    if (buffer != nullptr && width > 0 && height > 0 && IsDebugKeySet("DumpBSD")) {
        char name[64];
        std::snprintf(name, sizeof name, "bsdL%dT%dR%dB%d", 2 * shift + 2 * imageLeft, 4, 2 * shift + rawWidth,
                      height - 2);
        CGenImage::DumpRawBuffer(width, height, buffer, name);
    }
    if (buffer != nullptr && width > 0 && height - 2 >= 5 && 2 * imageLeft < rawWidth) {
        const uint16_t* reference = buffer + int64_t(height - 1) * width;
        // Columns of the image part of each line, inside the block's width.
        const int32_t first = std::max(2 * shift + 2 * imageLeft, 0);
        const int32_t end = std::min(2 * shift + rawWidth, width);
        for (int32_t y = 4; y <= height - 3; ++y) {
            const uint16_t* line = buffer + int64_t(y) * width;
            int32_t offsets[2];
            // The parities are levelled separately, as a constant gap between the two would
            // otherwise count as noise. Without an overscan both offsets are 0 and the raw values
            // are used.
            MeasureOverscanOffsets(offsets, line, overscanStart, width);
            // Columns saturated in the reference line count on the first line only.
            const uint16_t limit = y == 4 ? 65535 : 0xFFF0;
            for (int32_t x = first; x < end; ++x)
                if (reference[x] <= limit)
                    statistics.Add(int32_t(line[x]) - offsets[x & 1]);
        }
    }
    sStatValues result;
    if (!statistics.ComputeStat(result, false)) {
        DebugLog("Warning! StartBlockBlackCorrection() no black samples in a block of %d x %d: noise level 0", width,
                 height);
        noiseLevel = 0;
        spotThreshold = 0;
        return;
    }
    const double sd = result.sd;
    if (sd < 1)
        DebugTrace(" StartBlockBlackCorrection() stdDev=%g\n", sd);
    noiseLevel = NoiseLevel16(sd);
    spotThreshold = SpotThreshold(sd);
}

// The index j counts from overscanStart, while the callers pick an offset by column & 1, so
// overscanStart has to be even for the two to agree.
void MeasureOverscanOffsets(int32_t offsets[2], const uint16_t* line, int32_t overscanStart, int32_t stride)
{
    const int32_t a = overscanStart;
    for (int32_t j = 0; j < 2; ++j) {
        offsets[j] = 0;
        if (a <= 0 || a + j >= stride)
            continue;
        // Counts the columns a + j, a + j + 2 and so on below stride. With a = 100 and stride =
        // 110 both parities get 5 samples: 100 to 108 and 101 to 109.
        const int32_t samples = (stride - a - 1 - j) / 2 + 1;
        if (samples < 3)
            continue;
        const uint16_t* s = line + a + j;
        int64_t sum = 0;
        // A single outlier never becomes the median of its three, so it cannot pull the mean. The
        // samples yield two medians fewer than their number, hence the divisor below.
        for (int32_t k = 2; k < samples; ++k)
            sum += Median3(s[2 * (k - 2)], s[2 * (k - 1)], s[2 * k]);
        offsets[j] = int32_t(sum / (samples - 2));
    }
}

// The samples 1, 2 and 3 have the sum 6 and the squares 14, so the variance is (14 - 36 / 3) / 2 =
// 1. The divisor n - 1 is why fewer than two samples return 0.
float StdDevFromWideSums(uint8_t squaresCarry, uint32_t squaresLow, int8_t sumCarry, uint32_t sumLow, uint32_t n)
{
    if (n <= 1)
        return 0;
    // In double: the sums reach 40 bits, beyond what a float holds exactly.
    const double squares = double(squaresCarry) * 4294967296.0 + double(squaresLow);
    const double sum = double(sumCarry) * 4294967296.0 + double(sumLow);
    const double variance = (squares - sum * sum / n) / (double(n) - 1);
    // Rounding can leave a variance slightly below zero, whose root would be NaN.
    return variance > 0 ? float(std::sqrt(variance)) : 0.0f;
}

void MeasureBlackLineStatistics(const uint16_t* buffer, int32_t& darkScale, int16_t channelOffsets[4],
                                int16_t* columnOffsets, const uint16_t* darkMap, const uint16_t* const tables[2],
                                const sQFCalibrationHeader& header, int32_t overscanStart, int32_t stride,
                                uint32_t& noiseLevel, int16_t& spotThreshold)
{
    // The results are cleared before the checks so that an early return leaves defined values.
    // columnOffsets is not cleared, because it is read as input and then added to.
    darkScale = 0;
    noiseLevel = 0;
    spotThreshold = 0;
    std::fill(channelOffsets, channelOffsets + 4, int16_t(0));
    const int32_t dark = header.fDarkLineCount, rawWidth = header.fRawWidth;
    const int32_t shift = int32_t(header.fImageLeft) - int32_t(header.fReadoutLeft);
    const int32_t imageRow = int32_t(header.fImageTop) - int32_t(header.fReadoutTop);
    const int32_t a = overscanStart, left = 2 * shift;
    const int32_t overscanColumns = stride - std::max(a, 0);
    if (buffer == nullptr || darkMap == nullptr || dark < 5 || overscanColumns < 5 || left < 0 || imageRow < 0 ||
        left >= stride) {
        DebugLog("Warning! MeasureBlackLineStatistics() %d dark lines, %d overscan columns, first column %d, image "
                 "line %d: nothing measured",
                 dark, overscanColumns, left, imageRow);
        return;
    }
    const int32_t columns = std::min(rawWidth, stride - left);
    // With an overscan, every second column is taken, which keeps the raw samples to one parity
    // and the gap between the channels out of their spread.
    const int32_t step = a > 0 ? 2 : 1;
    // The first image line serves as the reference for saturated columns, so the buffer must reach
    // beyond the dark lines to that line.
    const uint16_t* reference = buffer + int64_t(imageRow) * stride;
    sWideSums corrected, map, raw;
    int64_t offsetSums[2] = {0, 0}, accumulators[2] = {0, 0};
    int32_t parityLines[2] = {0, 0}, measured = 0;
    int32_t threshold = 0;
    for (int32_t y = 4; y < dark; ++y) {
        const uint16_t* line = buffer + int64_t(y) * stride;
        int32_t off[2];
        MeasureOverscanOffsets(off, line, a, stride);
        offsetSums[0] += off[0];
        offsetSums[1] += off[1];
        ++measured;
        for (int32_t x = std::max(a, 0); x < stride; x += step)
            raw.Add(line[x]);
        if (y == 4) {
            // Twice the mean of the running medians of up to 130 samples from the image's
            // first column.
            const int32_t samples = std::min(130, (stride - 1 - left) / step + 1);
            int64_t sum = 0;
            for (int32_t k = 2; k < samples; ++k)
                sum += Median3(line[left + (k - 2) * step], line[left + (k - 1) * step], line[left + k * step]);
            threshold = samples > 2 ? int32_t((2 * sum) / (samples - 2)) : 0;
        }
        const uint16_t limit = y == 4 ? 65535 : 0xFFF0;
        int32_t recent[2][2] = {{0, 0}, {0, 0}}, counts[2] = {0, 0};
        int64_t medianSums[2] = {0, 0};
        for (int32_t i = 0; i < columns; ++i) {
            const int32_t x = left + i;
            const int32_t v = line[x];
            // The map has fRawWidth values per line and no margin, so it is indexed by i and not
            // by the buffer column x.
            const int32_t mapSample = int32_t(darkMap[int64_t(y) * rawWidth + i]) - 2048;
            if (reference[x] > limit) {
                if (v < threshold)
                    map.Add(mapSample);
                continue;
            }
            const int p = x & 1;
            const int32_t index = v - off[p];
            int32_t level = 0;
            // A value at or below its overscan level counts as 0 and skips the table. Larger ones
            // are limited to the last of the 65536 entries.
            if (index > 0)
                level = tables != nullptr && tables[p] != nullptr ? tables[p][std::min(index, 65535)] : index;
            // The offsets are kept in readout order, the even channel from the left and the odd
            // one from the right. For a width of 8, columns 0, 2, 4, 6 use entries 0 to 3 and
            // columns 1, 3, 5, 7 use 7 down to 4. Since left is even, i and x have the same
            // parity.
            const int32_t e = level - columnOffsets[p == 0 ? i / 2 : rawWidth - 1 - i / 2];
            if (counts[p] >= 2)
                medianSums[p] += Median3(recent[p][0], recent[p][1], e);
            recent[p][0] = recent[p][1];
            recent[p][1] = e;
            ++counts[p];
            if (v < threshold) {
                corrected.Add(e);
                map.Add(mapSample);
            }
        }
        for (int p = 0; p < 2; ++p) {
            if (counts[p] > 2) {
                // Adds the line's mean of medians, where half the divisor is added first to round
                // a positive sum to nearest.
                accumulators[p] += (medianSums[p] + (counts[p] - 2) / 2) / (counts[p] - 2);
                ++parityLines[p];
            }
        }
    }
    const double sdC = corrected.StdDev(), sdM = map.StdDev(), sdR = raw.StdDev();
    // The readout noise plus a margin of 2.5 is taken off in quadrature. With sdC = 5 and sdR =
    // 0.5 the excess is sqrt(25 - 9) = 4; a map deviation of 8 then gives a dark scale of 4 / 8 x
    // 4096 = 2048.
    const double excess = sdC > sdR + 2.5 ? std::sqrt(sdC * sdC - (sdR + 2.5) * (sdR + 2.5)) : 0.0;
    // A flat dark map gives no scale rather than a division by zero.
    darkScale = sdM > 0 ? int32_t(std::round(excess / sdM * 4096)) : 0;
    noiseLevel = NoiseLevel16(excess);
    for (int p = 0; p < 2; ++p) {
        if (parityLines[p] == 0) {
            DebugLog("Warning! MeasureBlackLineStatistics() no dark line holds three values of parity %d", p);
            continue;
        }
        channelOffsets[p] = int16_t((parityLines[p] / 2 + accumulators[p]) / parityLines[p]);
    }
    channelOffsets[2] = channelOffsets[0];
    channelOffsets[3] = channelOffsets[1];

    // The dark lines in readout order (the even channel from the left, the odd one mirrored
    // from the right) give the rises of defective columns.
    if (a <= 0)
        return;
    // The means cover the lines from 4 on, yet are taken off all dark lines below.
    const int32_t mean[2] = {int32_t(offsetSums[0] / measured), int32_t(offsetSums[1] / measured)};
    std::vector<uint16_t> image(size_t(a) * size_t(dark), 0);
    for (int32_t y = 0; y < dark; ++y) {
        const uint16_t* line = buffer + int64_t(y) * stride;
        uint16_t* out = image.data() + int64_t(y) * a;
        // For a = 6, columns 0, 2, 4 go to 0, 1, 2 and columns 1, 3, 5 to 5, 4, 3. The added 1000
        // keeps values below the mean from being cut at zero.
        for (int32_t j = 0; j < a / 2; ++j) {
            out[j] = uint16_t(std::clamp(int32_t(line[2 * j]) - mean[0] + 1000, 0, 65535));
            out[a - 1 - j] = uint16_t(std::clamp(int32_t(line[2 * j + 1]) - mean[1] + 1000, 0, 65535));
        }
    }
    const int32_t rectWidth = a - 2 * shift;
    if (rectWidth <= 0)
        return;
    std::vector<uint16_t> rise(size_t(rectWidth), 0);
    uint16_t variance = 0, columnThreshold = 0, count = 0;
    FindDefectColumns(image.data(), a, CXRect(shift, 1, a - shift, dark), nullptr, rise.data(), &variance,
                      &columnThreshold, &count);
    // The two outermost columns on either side of the rectangle are left out, and the sum is
    // limited to the 16 bits of an offset.
    for (int32_t k = 2; k <= rectWidth - 3 && k < rawWidth; ++k)
        if (rise[size_t(k)] != 0)
            columnOffsets[k] = int16_t(std::clamp(int32_t(columnOffsets[k]) + rise[size_t(k)], -32768, 32767));
    spotThreshold = int16_t(std::min<int32_t>(columnThreshold, 200));
}

int32_t CRawCorrection::StartImage(const uint16_t* buffer, const sQFCalibrationHeader& header, bool enabled,
                                   bool useOverscan)
{
    // The calibration text's column switch is read once for the capture that begins.
    ReadColumnCorrectionSwitch();
    // Saved before the reset because it decides at the end whether the previous level stays. A
    // block measurement also leaves the count at 1.
    const uint16_t oldCount = fNoiseLevelCount;
    fNoiseLevelCount = 0;
    if (enabled) {
        if (IsSensorType12Or14Or16(header.fSensorType)) {
            // The stored integer level is moved up to 16.16. A level of 3 gives the threshold 3 x
            // 9 = 27, which is doubled to 54 below.
            uint32_t level = uint32_t(fNoiseLevel) << 16;
            fSpotThreshold = 0;
            StartBlockBlackCorrection(buffer, level, fSpotThreshold, header, 0, 0, 0, true);
            fSpotThreshold = int16_t(fSpotThreshold * 2);
            return 0;
        }
        if (fBlackBlockWidth > 0 && fBlackBlockHeight > 0 && buffer != nullptr) {
            const int32_t overscan = useOverscan ? GetSensorOverscanColumn(header.fSensorType) : 0;
            uint32_t level = 0;
            StartBlockBlackCorrection(buffer, level, fSpotThreshold, header, overscan, fBlackBlockWidth,
                                      fBlackBlockHeight, false);
            // A level of 163840 is stored here as 2, while the fNoiseLevels entries keep the full
            // 2.5.
            fNoiseLevel = uint16_t(level >> 16);
            std::fill(std::begin(fNoiseLevels), std::end(fNoiseLevels), level / 65536.0);
            fNoiseLevelCount = 1;
            // The number of pixels in the block is returned; the other paths return 0.
            return fBlackBlockWidth * fBlackBlockHeight;
        }
    }
    // Only a level set explicitly (count 1) survives a capture without a measurement.
    if (oldCount != 1) {
        fNoiseLevel = 0;
        fSpotThreshold = 0;
    }
    return 0;
}

void CRawCorrection::MeasureBlackLines(const uint16_t* buffer, int32_t& darkScale, int16_t channelOffsets[4],
                                       int16_t* columnOffsets, const uint16_t* darkMap,
                                       const uint16_t* const tables[2], const sQFCalibrationHeader& header,
                                       int32_t overscanStart, int32_t stride)
{
    uint32_t level = 0;
    MeasureBlackLineStatistics(buffer, darkScale, channelOffsets, columnOffsets, darkMap, tables, header,
                               overscanStart, stride, level, fSpotThreshold);
    // The fraction is dropped, as in StartImage, so an excess noise below 1 is stored as 0.
    fNoiseLevel = uint16_t(level >> 16);
}
