#pragma once
// The seamless correction of the sensors read out in sections (the tile-grid custom white):
// after the flat field a crop can still show small level steps along the sensor's row seam
// and its three column seams. Each seam is measured in a narrow strip of raw data that
// straddles it (SeamLessVert for the row seam, SeamlessHori for a column seam), which gives
// a near and a far gain curve per Bayer channel; the correction blends them into the crop
// with ramps on both sides of the seam.
//
// Strips, crops and their sizes come from files of any size: every read and write stays
// inside the strip, crop or array it belongs to, whatever the seams, crop, orientation or
// debug keys.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <vector>

class CCustomWhiteRU60;
class CMosaicImage;
struct sCwSmlData;

/// The gain curves of the four seams (0 the row seam, 1 to 3 the column seams), near and far
/// side, one array per Bayer channel in split order (red, green1, green2, blue).
struct sSeamGains {
    std::vector<double> near[4][4];
    std::vector<double> far[4][4];

    bool operator==(const sSeamGains& other) const;
};

/// Measures a row seam in a strip: seam is the first mosaic row after it. Writes one gain
/// per channel column into near[c] and far[c] (each at least strip width / 2 long). False,
/// writing nothing, when the strip has no buffer or the seam leaves no row on a side.
bool SeamLessVert(const CCustomWhiteRU60& white, const CMosaicImage& strip, int32_t seam, double* const near[4],
                  double* const far[4]);
/// The same for a column seam; one gain per channel row (arrays of strip height / 2).
bool SeamlessHori(const CCustomWhiteRU60& white, const CMosaicImage& strip, int32_t seam, double* const near[4],
                  double* const far[4]);

/// Measures the four seams on the small data's strips (flat-field corrected in place first)
/// and corrects the crop: data is the crop's first sample, rows lineWidth samples apart.
/// False for no small data, strips that cannot serve, or a crop that is refused. The gains of
/// an image are kept for its later crops (see SeamGainCache).
bool DoCWSeamless(CCustomWhiteRU60& white, uint16_t* data, CXRect crop, int32_t lineWidth, sCwSmlData* smallData);
/// Blends the gain table into the crop; nAlong and nAcross are the last valid indices of the
/// arrays of the seams along rows and along columns. False, changing nothing, when a near
/// array is missing or too short, or for a refused crop.
bool CWSeamlessCorrect(const CCustomWhiteRU60& white, CXRect crop, uint16_t* data, int32_t lineWidth, int32_t nAlong,
                       int32_t nAcross, const sSeamGains& gains);
/// Measures and corrects directly on a buffer of lineWidth x height samples, with the seams
/// given relative to it; the ranges are clamped to the buffer. The result of the last column
/// seam's detection.
bool SeamlessCorrectInPlace(const CCustomWhiteRU60& white, int32_t lineWidth, int32_t height, uint16_t* data,
                            int32_t row, const int32_t* columns, int32_t columnCount);

/// The kept seam gains, for tests and benchmarks: how many measurements were made and reused
/// since the last reset, and a reset that forgets every kept result.
struct sSeamGainCacheCounts {
    int64_t measured = 0;
    int64_t reused = 0;
};
sSeamGainCacheCounts SeamGainCacheCounts();
void ResetSeamGainCache();
