/*
 * Gathers the count, mean, standard deviation, minimum and maximum of each channel of an
 * interleaved 16-bit image. One pass over the pixels collects the extremes, sums and sums of
 * squares, and a loop over the channels then turns the sums into results. The caller supplies one
 * record per image channel, and a false return leaves the records untouched.
 */
#include "core/image/ChannelStats.h"

#include "core/foundation/DebugManager.h"
#include "core/image/GenImage.h"

#include <cmath>
#include <vector>

bool CGenImage::GetChannelStats(const CGenImage& image, sChannelStats* stats)
{
    if (image.fWidth <= 0 || image.fHeight <= 0 || stats == nullptr)
        return false;
    if (image.fBuffer.pV == nullptr || image.fType != 1 || image.fChannels <= 0) {
        DebugTrace("Error! CGenImage::GetChannelStats() needs a 16-bit image with a buffer (type %d)", image.fType);
        return false;
    }
    const int32_t channels = image.fChannels;
    std::vector<double> sum(size_t(channels), 0.0);
    std::vector<double> squares(size_t(channels), 0.0);
    const uint16_t* first = reinterpret_cast<const uint16_t*>(image.GetRow(0));
    for (int32_t c = 0; c < channels; ++c) {
        stats[c].min = first[c];
        stats[c].max = first[c];
    }
    for (int32_t y = 0; y < image.fHeight; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(image.GetRow(y));
        for (int32_t x = 0; x < image.fWidth; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                const double v = row[x * channels + c];
                sum[size_t(c)] += v;
                squares[size_t(c)] += v * v;
                if (v < stats[c].min)
                    stats[c].min = v;
                if (v > stats[c].max)
                    stats[c].max = v;
            }
        }
    }
    bool negative = false;
    const double count = double(image.fWidth) * double(image.fHeight);
    for (int32_t c = 0; c < channels; ++c) {
        // Multiplied in 64 bits because 50000 x 50000 = 2500000000 passes the int32 range, though
        // it still fits the unsigned count.
        stats[c].count = uint32_t(int64_t(image.fWidth) * image.fHeight);
        stats[c].mean = sum[size_t(c)] / count;
        // Mean of the squares minus square of the mean: values 1 and 3 give 10 / 2 - 2 * 2 = 1. In
        // a nearly constant channel rounding can push this just below 0, and sd then carries that
        // negative value instead of a NaN.
        const double variance = squares[size_t(c)] / count - stats[c].mean * stats[c].mean;
        if (variance < 0)
            negative = true;
        stats[c].sd = variance >= 0 ? std::sqrt(variance) : variance;
    }
    if (negative) {
        auto sd = [&](int32_t c) { return c < channels ? stats[c].sd : 0.0; };
        DebugTrace("Warning! invalid variances in CMosaicImage::GetStats() %g %g %g %g", sd(0), sd(1), sd(2), sd(3));
    }
    return true;
}
