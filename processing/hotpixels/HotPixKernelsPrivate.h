#pragma once
// Helpers the hot-pixel kernel files share.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace HotPix {

/// A double truncated toward zero and clamped to int32 (0 for NaN), so that no threshold
/// conversion is undefined, whatever the parameters.
inline int32_t TruncToInt32(double x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return int32_t(x);
}

/// Whether any of n samples is 0, four samples at a time: a 64-bit word holds a zero 16-bit
/// lane exactly when (w - 0x0001...) & ~w has the top bit of some lane set.
inline bool HasZeroSample(const uint16_t* v, int64_t n)
{
    constexpr uint64_t kOnes = 0x0001000100010001ull, kTops = 0x8000800080008000ull;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t w;
        std::memcpy(&w, v + i, sizeof w);
        if (((w - kOnes) & ~w & kTops) != 0)
            return true;
    }
    for (; i < n; ++i)
        if (v[i] == 0)
            return true;
    return false;
}

/// HasZeroSample sixteen samples at a time, on processors with AVX2 only.
bool HasZeroSampleAvx2(const uint16_t* v, int64_t n);

/// The line analysis of the ridge limits. Line k runs from the centre through near[k] (one
/// pixel away) to far[k] (two away); lines k and 7 - k point in opposite directions. A line
/// whose far value is below 1 takes no part.
struct sRidgeLines {
    double maxNear = 0;   // the largest near value (at least near[0])
    double maxFar = 0;    // the largest far value (at least far[0])
    double gap = 0;       // the largest near - far, at least 0
    double lineTerm = 0;  // the largest extrapolation (at least 1), raised across a ridge, lowered in a valley
    double extrapolation = 1;  // the largest extrapolation alone (at least 1)
    int32_t nRidge = 0;        // opposite line pairs that both fall away from the centre
    int32_t nValley = 0;       // opposite line pairs that both rise away from the centre
};
sRidgeLines RidgeLines(const double near[8], const double far[8], double maxRidgeContrib);

/// Zeros among the 25 pixels of the 5 x 5 window around p (all colours).
int32_t WindowZeros(const uint16_t* p, int64_t s, int64_t e = 1);

// The neighbourhoods and limits that the single-shot kernels and the multi-shot ones share.
// Each reads the same sample of the neighbouring pixels: e samples between neighbouring
// pixels of a row (1 in a plain mosaic, the shot count in a multi-shot image), s between rows.

/// I8, the nearest greens of a green site: (-2,0) (-1,-1) (-1,1) (0,-2) (0,2) (1,-1) (1,1) (2,0).
void GreenRing(const uint16_t* p, int64_t e, int64_t s, uint16_t v[8]);
/// The exact median of I8 and the centre (M9).
uint16_t MedianM9(const uint16_t* p, int64_t e, int64_t s);
/// D16: the outer green ring O8 followed by I8.
void DetailSet(const uint16_t* p, int64_t e, int64_t s, uint16_t v[16]);
/// The outer ring of a red or blue site: (-4,0) (-2,-2) (-2,+2) (0,-4) (0,+4) (+2,-2) (+2,+2) (+4,0).
void OuterRing(const uint16_t* p, int64_t e, int64_t s, uint16_t v[8]);

/// R8, B16 = R8 + C8 and B24 = B16 + N8 of a green site as doubles, with H and V samples
/// scaled to green.
struct sGreenLists {
    double b24[24];
    const double* R8() const { return b24; }
    const double* N8() const { return b24 + 16; }
};
/// The green lists with H and V scaled by the blend of the phase's default ratios and the
/// local ones, the defaults weighing with the coefficient of variation cv.
sGreenLists BlendedGreenLists(const uint16_t* p, int64_t e, int64_t s, double cv, int32_t phase, bool noCross);

/// The dark limit of a green site.
double DarkLimitG(const uint16_t* p, int64_t e, int64_t s, bool twin, double sdFactAll);

struct sDarkRBParams {
    bool twin;
    double sdFactAll;
    double ratioLow;
    double diffMinMaxFact;
};
/// The dark limit of a red or blue site.
double DarkLimitRB(const uint16_t* p, int64_t e, int64_t s, bool useMedian, const sDarkRBParams& params);

/// Writes the green fill value to out and fills the zero direct neighbours that are zero in
/// both images with their ring estimate; o is the row step of the output.
void HotPixReplaceG(const uint16_t* p, int64_t e, int64_t s, uint16_t* out, int64_t o, bool useMedian);

// The layout of the red/blue colour model of a multi-shot image.

/// One partner of a shot: the shot whose sample at the pixel offset (dy, dx) sees the same
// scene point.
struct sPartner {
    int32_t shot, dy, dx;
};
// Partners A, B and D (the diagonal) of shots 0 to 3, by shot-offset pattern.
inline constexpr sPartner kPartners[2][4][3] = {
    {{{1, -1, 0}, {2, 0, 1}, {3, -1, 1}},
     {{0, 1, 0}, {3, 0, 1}, {2, 1, 1}},
     {{3, -1, 0}, {0, 0, -1}, {1, -1, -1}},
     {{2, 1, 0}, {1, 0, -1}, {0, 1, -1}}},
    {{{2, -1, 0}, {1, 0, -1}, {3, -1, -1}},
     {{0, 0, 1}, {3, -1, 0}, {2, -1, 1}},
     {{3, 0, -1}, {0, 1, 0}, {1, 1, -1}},
     {{2, 0, 1}, {1, 1, 0}, {0, 1, 1}}},
};
// The twelve same-colour neighbour samples of the colour model: shot and offset.
inline constexpr sPartner kNeighbours[12] = {{1, -2, 0}, {2, 0, 2},  {3, -2, 0}, {3, -2, 2}, {3, 0, 2}, {1, -2, -2},
                                             {0, 0, -2}, {1, 0, -2}, {0, 2, -2}, {0, 2, 0},  {2, 2, 0}, {2, 2, 2}};
// The margin of the red/blue shortcut around the edges of the ratio band, relative to its scale
// (RedBlueMayBeHot).
inline constexpr double kRatioMargin = 1e-4;
// The eight same-colour neighbours of a red or blue pixel.
inline constexpr int32_t kRing8[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};

/// The thresholds of the neighbour test of a red or blue sample (KeptByNeighboursRB).
struct sNeighbourGate {
    bool twin;
    int32_t diffLevel, neighbourUpper, neighbourLower, brightThreshold;
};

/// Bit k set when the red or blue sample of shot k (of n) at p + k is not zero and not kept by
/// its neighbours; e is the step between pixels, s between rows.
uint32_t RedBlueOpenShots(const uint16_t* p, int32_t n, int64_t e, int64_t s, const sNeighbourGate& gate);
/// The same for four shots (e = 4), the four samples of a pixel side by side in one vector.
uint32_t RedBlueOpenShots4(const uint16_t* p, int64_t s, const sNeighbourGate& gate);

/// The first test of a non-zero green sample, with the ratio band of the pixel's multi-shot
/// mean (ratioLow, ratioHigh) only: kept when close to its left neighbour and not brighter
/// (gated: neither marked nor twin detection), or (multiMean) inside the band.
struct sGreenGate {
    int32_t diffLevel, brightThreshold;
    bool gated, multiMean;
    int32_t ratioLow, ratioHigh;
};
/// Bit k set when the green sample of shot k (of four, e = 4) at p + k is not zero and not kept
/// by that test.
uint32_t GreenOpenShots4(const uint16_t* p, const sGreenGate& gate);
/// The sum of the four shots of the four diagonal neighbours of the four-shot pixel at p; s
/// the row stride.
int64_t DiagonalSum4(const uint16_t* p, int64_t s);

/// The edges of the ratio test of the red/blue shortcut: a ratio above hi + band or below
/// lo - band lies outside the band, one within band of either edge leaves the answer open.
struct sRatioEdges {
    double hi, lo, band;
};
/// Whether some shot k set in open, of the n-shot red or blue pixel at p, has both ratios
/// (p[k] + 1) / (p[partnerOfs[k][i]] + 1), in single precision, outside on the same side, or
/// any of its ratios near an edge.
bool RatiosOutsideOrUnsure(const uint16_t* p, int32_t n, const int32_t (*partnerOfs)[2], uint32_t open,
                           const sRatioEdges& edges);
/// The same for four shots, the four shots in the lanes of one vector.
bool RatiosOutsideOrUnsure4(const uint16_t* p, const int32_t (*partnerOfs)[2], uint32_t open,
                            const sRatioEdges& edges);

/// The largest float at or below (down) and the smallest at or above (up) each of four doubles,
/// NaN staying NaN, on processors with AVX2 only: the edges that the vector red/blue shortcut
/// compares its single-precision ratios with.
void FloatBounds4(const double x[4], float down[4], float up[4]);

/// The first test of the green pass over a row of four-shot pixels (CFourShotRows::GreenRow):
/// GreenOpenShots4 of an unmarked pixel, its ratio band fRatioLow and fRatioHigh times the
/// mean of its diagonal neighbours' sixteen samples, each truncated as TruncToInt32 does.
struct sGreenRowGate {
    int32_t diffLevel, brightThreshold;
    bool twin, multiMean;
    double ratioLow, ratioHigh;
};

/// The shortcuts of the green and the red/blue pass of a four-shot image a row of the pass at a
/// time, eight pixels a vector with AVX2. Each row is split once into its eight planes (both
/// column parities, four shots); for the red/blue shortcut the ratios of every red or blue
/// sample to its two partners are divided once, as the colour model of a pixel reads those of
/// twelve pixels around it and its own. The answers equal the scalar tests' bit for bit. Rows
/// may come in any order (the pass's, top down, reuses the most); the planes and ratios of the
/// rows around the last one asked take up to 160 bytes per pixel of the image's width. One
/// object serves one pass: the image must not change while it is used.
class CFourShotRows {
public:
    /// Whether the vector form may run here: AVX2, vectors enabled and no "nosimd" key.
    static bool Allowed();
    /// Over an image of width x height pixels of four shots (row stride 4 width), which stays
    /// the caller's.
    CFourShotRows(const uint16_t* image, int32_t width, int32_t height, bool horizontalFirst);
    /// Over rows that row(y) gives, each of 4 width samples; a row is asked for when a row
    /// three rows above or below it or nearer is asked for.
    CFourShotRows(std::function<const uint16_t*(int32_t)> row, int32_t width, int32_t height, bool horizontalFirst);
    /// RedBlueMayBeHot of the pass's red and blue pixels of row y (6 <= y <= height - 6), at
    /// x = 6 + (y & 1) + 2 n: flags[n] is set to whether the pixel may be hot, for the n below
    /// the count returned, a multiple of eight; the caller asks the scalar test for the rest.
    /// least is the smaller of the two colour-ratio thresholds and must be above 0.
    int32_t RedBlueRow(int32_t y, const sNeighbourGate& gate, double least, uint8_t* flags);
    /// The green pass's first test of the unmarked pixels of row y (6 <= y <= height - 6), at
    /// x = 7 - (y & 1) + 2 n: flags[n] is set when some shot is left open, for the n below the
    /// count returned, a multiple of eight.
    int32_t GreenRow(int32_t y, const sGreenRowGate& gate, uint8_t* flags);

private:
    const uint16_t* Plane(int32_t y, int32_t parity, int32_t shot);
    const float* Ratios(int32_t y, int32_t shot, int32_t which);
    void Split(int32_t y);
    void Divide(int32_t y);

    static constexpr int32_t kPlaneRows = 8;  // rows y - 3 .. y + 3 of a row y
    static constexpr int32_t kRatioRows = 6;  // rows y - 2 .. y + 2
    std::function<const uint16_t*(int32_t)> fRow;
    int32_t fWidth, fHeight;
    int64_t fPlaneSize;  // the samples of a plane, with room for the last vector's reach
    int32_t fPartners[4][2][3];  // shot, dy, dx of each shot's partners A and B
    std::vector<uint16_t> fPlanes;
    std::vector<float> fRatios;  // made by the first red/blue row
    int32_t fPlaneRow[kPlaneRows];
    int32_t fRatioRow[kRatioRows];
};

}  // namespace HotPix
