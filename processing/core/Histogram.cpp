/*
 * Finds the dark and bright clip points by summing the bins inward from one end until the sum
 * passes a limit taken from the total count.
 */
#include "processing/core/Histogram.h"

double CHistogram::Limit(double clipPercent) const
{
    double total = 0;
    for (uint32_t count : fBins)
        total += count;
    return total * (clipPercent == 0 ? 0.008 : clipPercent / 100.0);
}

int32_t CHistogram::GetShadowPoint(double clipPercent) const
{
    const double limit = Limit(clipPercent);
    double sum = 0;
    for (int32_t i = 0; i < 256; ++i) {
        sum += fBins[size_t(i)];
        // Strictly greater, so an empty histogram gives 255 here and 0 from the bright end.
        if (sum > limit)
            return i;
    }
    return 255;
}

int32_t CHistogram::GetHighlightPoint(double clipPercent) const
{
    const double limit = Limit(clipPercent);
    double sum = 0;
    for (int32_t i = 255; i >= 0; --i) {
        sum += fBins[size_t(i)];
        if (sum > limit)
            return i;
    }
    return 0;
}
