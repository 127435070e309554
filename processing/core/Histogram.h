#pragma once
// CHistogram: 256 bins of counts, zeroed on construction, with the clip points of its dark
// and bright ends.

#include <array>
#include <cstddef>
#include <cstdint>

class CHistogram {
public:
    CHistogram() { fBins.fill(0); }
    virtual ~CHistogram() = default;

    /// The first bin from the dark end at which the cumulative count exceeds clip percent of
    /// the total (0.008 of the total when clip is 0); 255 when none does.
    int32_t GetShadowPoint(double clipPercent) const;
    /// The same from the bright end; 0 when none does.
    int32_t GetHighlightPoint(double clipPercent) const;

    std::array<uint32_t, 256> fBins;

private:
    double Limit(double clipPercent) const;
};
