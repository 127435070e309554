#pragma once
// Helpers shared by the passes and kernels of the correlation demosaic.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace correlat {

/// 2^-23, the guard of the ratios and weights.
constexpr double kEps = 1.1920928955078125e-7;

/// A computed value as a 16-bit sample: 65535 above, 0 below 0 and for a value that is not a
/// number, else truncated toward zero. The comparisons come before the conversion, so no
/// out-of-range double is ever converted.
inline uint16_t ToSample(double v)
{
    if (v >= 65535.0)
        return 65535;
    if (v > 0.0)
        return uint16_t(v);
    return 0;
}

/// Held to [0, 1]; a value that is not a number stays one (the callers' weight rule relies on
/// it).
inline double Clamp01(double v)
{
    if (v < 0.0)
        return 0.0;
    if (v > 1.0)
        return 1.0;
    return v;
}

/// Mean and population deviation of n values (sum and sum of squares, in order).
struct sMeanSd {
    double mean = 0;
    double sd = 0;
};
inline sMeanSd MeanSd(const double* v, int n)
{
    double s = 0, q = 0;
    for (int k = 0; k < n; ++k) {
        s += v[k];
        q += v[k] * v[k];
    }
    const double mean = s / n;
    const double var = q / n - mean * mean;
    return {mean, var > 0 ? std::sqrt(var) : 0.0};
}

// The green kernel's lines, by (row, column) offsets from the site. C is the site's colour, G
// green, X the opposite colour: C at even offsets in both directions, X at odd ones, G
// elsewhere.
struct sOfs {
    int8_t dy, dx;
};

// A line of family A or C: its own-colour samples first (the site first), then the others.
struct sLine {
    int8_t nOwn;
    int8_t nOther;
    sOfs own[3];
    sOfs other[3];
    sOfs shift[2];   // the two partners
    bool diagShift;  // partners are shifted diagonally: own-colour positions hold X there
};

inline constexpr sOfs kCols[2] = {{0, -1}, {0, 1}};
inline constexpr sOfs kRows[2] = {{-1, 0}, {1, 0}};
inline constexpr sOfs kMain[2] = {{-1, -1}, {1, 1}};
inline constexpr sOfs kAnti[2] = {{-1, 1}, {1, -1}};

inline constexpr sLine kFamilyA[14] = {
    {3, 2, {{0, 0}, {-2, 0}, {2, 0}}, {{-1, 0}, {1, 0}}, {kCols[0], kCols[1]}, false},
    {3, 2, {{0, 0}, {0, -2}, {0, 2}}, {{0, -1}, {0, 1}}, {kRows[0], kRows[1]}, false},
    {3, 2, {{0, 0}, {-2, 0}, {-4, 0}}, {{-1, 0}, {-3, 0}}, {kCols[0], kCols[1]}, false},
    {3, 2, {{0, 0}, {0, -2}, {0, -4}}, {{0, -1}, {0, -3}}, {kRows[0], kRows[1]}, false},
    {3, 2, {{0, 0}, {0, 2}, {0, 4}}, {{0, 1}, {0, 3}}, {kRows[0], kRows[1]}, false},
    {3, 2, {{0, 0}, {2, 0}, {4, 0}}, {{1, 0}, {3, 0}}, {kCols[0], kCols[1]}, false},
    {3, 2, {{0, 0}, {-2, 0}, {0, -2}}, {{-1, 0}, {0, -1}}, {kMain[0], kMain[1]}, true},
    {3, 2, {{0, 0}, {-2, 0}, {0, 2}}, {{-1, 0}, {0, 1}}, {kAnti[0], kAnti[1]}, true},
    {3, 2, {{0, 0}, {2, 0}, {0, -2}}, {{1, 0}, {0, -1}}, {kAnti[0], kAnti[1]}, true},
    {3, 2, {{0, 0}, {2, 0}, {0, 2}}, {{1, 0}, {0, 1}}, {kMain[0], kMain[1]}, true},
    {2, 3, {{0, 0}, {-2, 0}}, {{-3, 0}, {-1, 0}, {1, 0}}, {kCols[0], kCols[1]}, false},
    {2, 3, {{0, 0}, {0, -2}}, {{0, -3}, {0, -1}, {0, 1}}, {kRows[0], kRows[1]}, false},
    {2, 3, {{0, 0}, {0, 2}}, {{0, -1}, {0, 1}, {0, 3}}, {kRows[0], kRows[1]}, false},
    {2, 3, {{0, 0}, {2, 0}}, {{-1, 0}, {1, 0}, {3, 0}}, {kCols[0], kCols[1]}, false},
};

inline constexpr sLine kFamilyC[16] = {
    {2, 2, {{0, 0}, {-2, 0}}, {{-1, 0}, {1, 0}}, {kCols[0], kCols[1]}, false},
    {2, 2, {{0, 0}, {0, -2}}, {{0, -1}, {0, 1}}, {kRows[0], kRows[1]}, false},
    {2, 2, {{0, 0}, {0, 2}}, {{0, -1}, {0, 1}}, {kRows[0], kRows[1]}, false},
    {2, 2, {{0, 0}, {2, 0}}, {{-1, 0}, {1, 0}}, {kCols[0], kCols[1]}, false},
    {2, 2, {{0, 0}, {-2, 0}}, {{-1, 0}, {-3, 0}}, {kCols[0], kCols[1]}, false},
    {2, 2, {{0, 0}, {0, -2}}, {{0, -1}, {0, -3}}, {kRows[0], kRows[1]}, false},
    {2, 2, {{0, 0}, {0, 2}}, {{0, 1}, {0, 3}}, {kRows[0], kRows[1]}, false},
    {2, 2, {{0, 0}, {2, 0}}, {{1, 0}, {3, 0}}, {kCols[0], kCols[1]}, false},
    {2, 2, {{0, 0}, {-2, 0}}, {{-1, 0}, {-2, -1}}, {kAnti[0], kAnti[1]}, true},
    {2, 2, {{0, 0}, {-2, 0}}, {{-1, 0}, {-2, 1}}, {kMain[0], kMain[1]}, true},
    {2, 2, {{0, 0}, {0, -2}}, {{0, -1}, {-1, -2}}, {kAnti[0], kAnti[1]}, true},
    {2, 2, {{0, 0}, {0, -2}}, {{0, -1}, {1, -2}}, {kMain[0], kMain[1]}, true},
    {2, 2, {{0, 0}, {0, 2}}, {{0, 1}, {-1, 2}}, {kMain[0], kMain[1]}, true},
    {2, 2, {{0, 0}, {0, 2}}, {{0, 1}, {1, 2}}, {kAnti[0], kAnti[1]}, true},
    {2, 2, {{0, 0}, {2, 0}}, {{1, 0}, {2, -1}}, {kMain[0], kMain[1]}, true},
    {2, 2, {{0, 0}, {2, 0}}, {{1, 0}, {2, 1}}, {kAnti[0], kAnti[1]}, true},
};

// The two colour samples perpendicular to each family-A line, whose quotients with the site
// tell whether the line runs along an edge of the colour.
inline constexpr sOfs kReference[14][2] = {
    {{0, -2}, {0, 2}},  {{-2, 0}, {2, 0}},  {{0, -2}, {0, 2}}, {{-2, 0}, {2, 0}}, {{-2, 0}, {2, 0}},
    {{0, -2}, {0, 2}},  {{-2, -2}, {2, 2}}, {{-2, 2}, {2, -2}}, {{-2, 2}, {2, -2}}, {{-2, -2}, {2, 2}},
    {{0, -2}, {0, 2}},  {{-2, 0}, {2, 0}},  {{-2, 0}, {2, 0}}, {{0, -2}, {0, 2}},
};

// The diagonals of family B: three C and two X samples, and their four partners of greens.
inline constexpr sOfs kDiagonal[2][5] = {{{0, 0}, {-2, -2}, {2, 2}, {-1, -1}, {1, 1}},
                                         {{0, 0}, {-2, 2}, {2, -2}, {-1, 1}, {1, -1}}};
inline constexpr sOfs kDiagonalShift[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
// Beside each diagonal, the parallel lines of C and X two samples away on either side.
inline constexpr sOfs kDiagonalSide[2][6] = {{{0, -2}, {1, -1}, {2, 0}, {-2, 0}, {-1, 1}, {0, 2}},
                                             {{0, 2}, {1, 1}, {2, 0}, {-2, 0}, {-1, -1}, {0, -2}}};

// The constant-ratio records: three C samples and the four greens around them.
inline constexpr sOfs kRatioC[6][3] = {{{-2, 0}, {0, 0}, {2, 0}},  {{0, -2}, {0, 0}, {0, 2}},
                                       {{-4, 0}, {-2, 0}, {0, 0}}, {{0, -4}, {0, -2}, {0, 0}},
                                       {{0, 0}, {0, 2}, {0, 4}},   {{0, 0}, {2, 0}, {4, 0}}};
inline constexpr sOfs kRatioG[6][4] = {{{-3, 0}, {-1, 0}, {1, 0}, {3, 0}},  {{0, -3}, {0, -1}, {0, 1}, {0, 3}},
                                       {{-5, 0}, {-3, 0}, {-1, 0}, {1, 0}}, {{0, -5}, {0, -3}, {0, -1}, {0, 1}},
                                       {{0, -1}, {0, 1}, {0, 3}, {0, 5}},   {{-1, 0}, {1, 0}, {3, 0}, {5, 0}}};

// The colour kernels' taps by (row, column) offset from the site and source: kM the Bayer
// sample there, kG the green of the output pixel there, kC the wanted colour (from the Bayer
// sample where that offset is a site of the colour, else from the output pixel).
enum : uint8_t { kM = 0, kG = 1, kC = 2 };
struct sTap {
    int8_t dr, dc;
    uint8_t kind;
};
struct sTaps {
    uint8_t n;
    sTap t[5];
};
struct sSidePair {
    sTaps s0, s1;
};
// The two side lines of each candidate line.
inline constexpr sSidePair kSides[14] = {
    {{5, {{0, -1, kG}, {-2, -1, kG}, {2, -1, kG}, {-1, -1, kM}, {1, -1, kM}}}, {5, {{0, 1, kG}, {-2, 1, kG}, {2, 1, kG}, {-1, 1, kM}, {1, 1, kM}}}},
    {{5, {{-1, 0, kG}, {-1, -2, kG}, {-1, 2, kG}, {-1, -1, kM}, {-1, 1, kM}}}, {5, {{1, 0, kG}, {1, -2, kG}, {1, 2, kG}, {1, -1, kM}, {1, 1, kM}}}},
    {{5, {{0, -1, kG}, {-2, -1, kG}, {-4, -1, kG}, {-1, -1, kM}, {-3, -1, kM}}}, {5, {{0, 1, kG}, {-2, 1, kG}, {-4, 1, kG}, {-1, 1, kM}, {-3, 1, kM}}}},
    {{5, {{-1, 0, kG}, {-1, -2, kG}, {-1, -4, kG}, {-1, -1, kM}, {-1, -3, kM}}}, {5, {{1, 0, kG}, {1, -2, kG}, {1, -4, kG}, {1, -1, kM}, {1, -3, kM}}}},
    {{5, {{-1, 0, kG}, {-1, 2, kG}, {-1, 4, kG}, {-1, 1, kM}, {-1, 3, kM}}}, {5, {{1, 0, kG}, {1, 2, kG}, {1, 4, kG}, {1, 1, kM}, {1, 3, kM}}}},
    {{5, {{0, -1, kG}, {2, -1, kG}, {4, -1, kG}, {1, -1, kM}, {3, -1, kM}}}, {5, {{0, 1, kG}, {2, 1, kG}, {4, 1, kG}, {1, 1, kM}, {3, 1, kM}}}},
    {{5, {{-1, -1, kM}, {-3, -1, kM}, {-1, -3, kM}, {-2, -1, kG}, {-1, -2, kG}}}, {5, {{1, 1, kM}, {-1, 1, kM}, {1, -1, kM}, {0, 1, kG}, {1, 0, kG}}}},
    {{5, {{-1, 1, kM}, {-3, 1, kM}, {-1, 3, kM}, {-2, 1, kG}, {-1, 2, kG}}}, {5, {{1, -1, kM}, {-1, -1, kM}, {1, 1, kM}, {0, -1, kG}, {1, 0, kG}}}},
    {{5, {{-1, 1, kM}, {1, 1, kM}, {-1, -1, kM}, {0, 1, kG}, {-1, 0, kG}}}, {5, {{1, -1, kM}, {3, -1, kM}, {1, -3, kM}, {2, -1, kG}, {1, -2, kG}}}},
    {{5, {{-1, -1, kM}, {1, -1, kM}, {-1, 1, kM}, {0, -1, kG}, {-1, 0, kG}}}, {5, {{1, 1, kM}, {3, 1, kM}, {1, 3, kM}, {2, 1, kG}, {1, 2, kG}}}},
    {{5, {{0, -1, kG}, {-2, -1, kG}, {-3, -1, kM}, {-1, -1, kM}, {1, -1, kM}}}, {5, {{0, 1, kG}, {-2, 1, kG}, {-3, 1, kM}, {-1, 1, kM}, {1, 1, kM}}}},
    {{5, {{-1, 0, kG}, {-1, -2, kG}, {-1, -3, kM}, {-1, -1, kM}, {-1, 1, kM}}}, {5, {{1, 0, kG}, {1, -2, kG}, {1, -3, kM}, {1, -1, kM}, {1, 1, kM}}}},
    {{5, {{-1, 0, kG}, {-1, 2, kG}, {-1, -1, kM}, {-1, 1, kM}, {-1, 3, kM}}}, {5, {{1, 0, kG}, {1, 2, kG}, {1, -1, kM}, {1, 1, kM}, {1, 3, kM}}}},
    {{5, {{0, -1, kG}, {2, -1, kG}, {-1, -1, kM}, {1, -1, kM}, {3, -1, kM}}}, {5, {{0, 1, kG}, {2, 1, kG}, {-1, 1, kM}, {1, 1, kM}, {3, 1, kM}}}},
};

// The candidate green lines through a green site.
inline constexpr sTaps kCandidates[14] = {
    {5, {{0, 0, kM}, {-2, 0, kM}, {2, 0, kM}, {-1, 0, kG}, {1, 0, kG}}},
    {5, {{0, 0, kM}, {0, -2, kM}, {0, 2, kM}, {0, -1, kG}, {0, 1, kG}}},
    {5, {{0, 0, kM}, {-2, 0, kM}, {-4, 0, kM}, {-1, 0, kG}, {-3, 0, kG}}},
    {5, {{0, 0, kM}, {0, -2, kM}, {0, -4, kM}, {0, -1, kG}, {0, -3, kG}}},
    {5, {{0, 0, kM}, {0, 2, kM}, {0, 4, kM}, {0, 1, kG}, {0, 3, kG}}},
    {5, {{0, 0, kM}, {2, 0, kM}, {4, 0, kM}, {1, 0, kG}, {3, 0, kG}}},
    {5, {{0, 0, kM}, {-2, 0, kM}, {0, -2, kM}, {-1, 0, kG}, {0, -1, kG}}},
    {5, {{0, 0, kM}, {-2, 0, kM}, {0, 2, kM}, {-1, 0, kG}, {0, 1, kG}}},
    {5, {{0, 0, kM}, {2, 0, kM}, {0, -2, kM}, {1, 0, kG}, {0, -1, kG}}},
    {5, {{0, 0, kM}, {2, 0, kM}, {0, 2, kM}, {1, 0, kG}, {0, 1, kG}}},
    {5, {{0, 0, kM}, {-2, 0, kM}, {-3, 0, kG}, {-1, 0, kG}, {1, 0, kG}}},
    {5, {{0, 0, kM}, {0, -2, kM}, {0, -3, kG}, {0, -1, kG}, {0, 1, kG}}},
    {5, {{0, 0, kM}, {0, 2, kM}, {0, -1, kG}, {0, 1, kG}, {0, 3, kG}}},
    {5, {{0, 0, kM}, {2, 0, kM}, {-1, 0, kG}, {1, 0, kG}, {3, 0, kG}}},
};

/// Mean, deviation and coefficient of variation (RatioCv) of a set of ratios.
struct sRatioSet {
    double mean, sd, cv;
};

// Measures of one line (its samples scaled to the green level) and of its best partner.
// The green kernel leaves its 30 line measures uninitialised: MeasureLine and the family's cost
// loop write every field that the kernel reads.
struct sMeasure {
    double f;
    double estimate;
    double cv;
    double mean;
    double sd;
    double mismatch;   // with the best partner
    double partnerCv;  // of the best partner
    double partnerMean[4];
    double partnerCvs[4];
    int bestPartner;
    double cost;
};
/// What the green kernel of one site hands to the site two columns right in the same row:
/// the ratio sets of its horizontal records through and right of the site, which are that
/// site's records through and left of it, sample for sample and in the same order.
struct sGreenRowCache {
    const uint16_t* site = nullptr;  // the site they belong to; null: none
    sRatioSet centre[2] = {};
    sRatioSet right[2] = {};
    // Family A's lines 4 and 12 of the site lineSite and whether their sums were valid.
    const uint16_t* lineSite = nullptr;
    sMeasure lines[2] = {};
    bool linesValid[2] = {};
};

/// The line measures of family A or C (MeasureLine of the green kernel), or of family B's two
/// diagonals, for eight sites of a row two columns apart, field by field, the site first + 2j
/// in lane j. Lines of families A and C have two partners, the diagonals four.
struct sLaneMeasures {
    static constexpr int kLanes = 8;
    double f[16][kLanes];
    double estimate[16][kLanes];
    double cv[16][kLanes];
    double mean[16][kLanes];
    double sd[16][kLanes];
    double mismatch[16][kLanes];
    double partnerCv[16][kLanes];
    double partnerMean[16][4][kLanes];
    double partnerCvs[16][4][kLanes];
    int8_t bestPartner[16][kLanes];
    // Families A and C: the line's groups sum to more than `one`; family B: the diagonal's.
    bool valid[16][kLanes];
    // Family B only: the green at the site along the diagonal.
    double green[2][kLanes];
    // Families A and C: over the lines in order, the largest cv (from 0) and the smallest and
    // largest f (from line 0's), as std::max and std::min take them.
    double cvMax[kLanes];
    double fMin[kLanes];
    double fMax[kLanes];
    // The first lines of the smallest and of the largest f.
    int8_t fMinLine[kLanes];
    int8_t fMaxLine[kLanes];
    // Family A only: whether the groups of every family-C line sum to more than `one` (the
    // green kernel's validC, which it needs before family C is measured).
    bool validC[kLanes];
    // Families A and C: whether the groups of every line of the family are valid.
    bool allValid[kLanes];
    // Families A and C: the lines' costs as the green kernel takes them (FamilyCosts), so that
    // the kernel reads only the costs and the two cheapest lines, and those two (TwoCheapest).
    double cost[16][kLanes];
    int8_t cheapest[kLanes];
    int8_t nextCheapest[kLanes];
    // Family A only: the first line of the smallest cv.
    int8_t smoothest[kLanes];
    // Family A's lines whose partners lie one column left and right of them: the values of the
    // right partner, which is the left partner of the site two columns right (the next lane,
    // or lane 0 of the group 16 columns right). Lines 3, 4 and 12 (partners one row up and
    // down): the values of the lower partner, the upper one of the site two rows down.
    double rightPartner[16][5][kLanes];

    /// Line i of lane j as the kernel's record (the fields its measure writes).
    void Get(int i, int j, int partners, sMeasure& m) const
    {
        m.f = f[i][j];
        m.estimate = estimate[i][j];
        m.cv = cv[i][j];
        m.mean = mean[i][j];
        m.sd = sd[i][j];
        m.mismatch = mismatch[i][j];
        m.partnerCv = partnerCv[i][j];
        for (int p = 0; p < partners; ++p) {
            m.partnerMean[p] = partnerMean[i][p][j];
            m.partnerCvs[p] = partnerCvs[i][p][j];
        }
        m.bestPartner = bestPartner[i][j];
    }
};

/// Family A's lines 5 and 13 of a group of eight sites (its lane 0 at first), as sLaneMeasures
/// holds them, with the values of their right partners, kept for the group two rows below
/// (MeasureFamilyABLanes): there lines 0 and 10 read the samples of these lines in the same
/// order but for their first two own-colour samples, swapped, and so do their partners. Also
/// the partners one row below family A's lines 3, 4 and 12 and family B's diagonals, which are
/// there, sample for sample, the partners one row above the same lines.
struct sLaneLinesBelow {
    static constexpr int kLanes = sLaneMeasures::kLanes;
    const uint16_t* first = nullptr;  // null: none kept
    double f[2][kLanes];
    double cv[2][kLanes];
    double mean[2][kLanes];
    double sd[2][kLanes];
    double mismatch[2][kLanes];
    double partnerCv[2][kLanes];
    double partnerMean[2][2][kLanes];
    double partnerCvs[2][2][kLanes];
    double rightPartner[2][5][kLanes];
    int8_t bestPartner[2][kLanes];
    bool valid[2][kLanes];
    // Lines 3, 4 and 12: the lower partner's values, mean and cv; diagonals: mean and cv.
    double lowerPartner[3][5][kLanes];
    double lowerMean[3][kLanes];
    double lowerCv[3][kLanes];
    double diagonalLowerMean[2][kLanes];
    double diagonalLowerCv[2][kLanes];
};

/// The constant-ratio records' twelve ratio sets (RatioSet) of eight sites, as sLaneMeasures,
/// and the sites' local contrast: the mean of the LineCv of the four greens of the cross and
/// of the four diagonal neighbours.
struct sLaneRatioSets {
    double mean[12][sLaneMeasures::kLanes];
    double sd[12][sLaneMeasures::kLanes];
    double cv[12][sLaneMeasures::kLanes];
    double contrast[sLaneMeasures::kLanes];
    // The first set of the smallest cv.
    int8_t best[sLaneMeasures::kLanes];
};

/// The green kernel's fallback beyond the cross mean at a site whose families are all valid:
/// whether the rings around the site put a ridge above it (take), and then the estimate
/// from the local ratio that the kernel takes without moire guidance (else the site).
struct sRidge {
    bool take = false;
    double estimate = 0;
};
/// The rings of the fallback: the greens around the cross, the site's colour two steps away
/// and the eight neighbours, each ring in order around the site.
inline constexpr sOfs kOuterG[8] = {{-2, -1}, {-2, 1}, {-1, 2}, {1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}};
inline constexpr sOfs kRingC[8] = {{-2, 0}, {-2, 2}, {0, 2}, {2, 2}, {2, 0}, {2, -2}, {0, -2}, {-2, -2}};
inline constexpr sOfs kInner[8] = {{-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};
/// The same for the eight sites site + 2j of a group, lane j (RidgeLanes).
struct sLaneRidge {
    bool take[8];
    double estimate[8];
};

/// The green pass's group of eight sites of a row (first, first + 2, ..., first + 14) whose
/// ratio sets and family-A, -B and -C measures are taken in vector lanes, each part when the
/// first of its sites needs it. They depend only on the Bayer samples, which the green pass
/// does not change.
struct sGreenLanes {
    const uint16_t* first = nullptr;  // the site of lane 0; null: no group
    const uint16_t* firstOfA = nullptr;  // the site of lane 0 of the group whose family A a holds
    // The last site a group may start at: the loads of its lanes read up to five rows below
    // and 20 columns right of it, which must stay inside the Bayer buffer.
    const uint16_t* lastFirst = nullptr;
    bool haveSets = false;
    bool haveAB = false;
    bool haveC = false;
    // Where the green kernel asked FamilyCAboveLanes (haveCAbove), the lanes it found.
    bool haveCAbove = false;
    uint8_t cAbove = 0;
    // The fallback's ridge of the sites, where RidgeLanes took it (haveRidge).
    bool haveRidge = false;
    sLaneRidge ridge;
    sLaneRatioSets sets;
    sLaneMeasures a;
    sLaneMeasures b;
    sLaneMeasures c;
    // Lines 5 and 13 of the groups of the last row of each colour whose families A and B were
    // measured, one record for each 16 columns: the group whose lane 0 lies in columns 16k ..
    // 16k + 15 of a row of parity p at index p * rowRecords + k (linesBelow.size() is
    // 2 * rowRecords), the rows counted from bayer, the Bayer buffer's first sample. Empty:
    // none are kept.
    const uint16_t* bayer = nullptr;
    std::vector<sLaneLinesBelow> linesBelow;
    size_t rowRecords = 0;
};

// The parts of the green kernel for the eight sites site + 2j, rows bw apart, in AVX-512
// lanes: each lane the same operations in the same order as the plain kernel, so the results
// are its own bit for bit. Only for processors with AVX-512.
/// a[j] / b[j] for eight lanes by the candidate lanes' division from fused multiply-adds:
/// the correctly rounded quotients.
void DivideLanes(const double* a, const double* b, double* q);
/// The 11 x 11 samples around site, rows bw apart, as doubles row by row (the green kernel's
/// window), eleven at a time; reads only those samples.
void LoadWindowLanes(const uint16_t* site, ptrdiff_t bw, double* v);
/// The constant-ratio records' ratio sets, in the kernel's order, and the local contrast.
void RatioSetLanes(const uint16_t* site, ptrdiff_t bw, sLaneRatioSets& out);
/// Family A's 14 line measures (MeasureLine) and their costs, with whether every family-C
/// line's groups are valid, and family B's two diagonals. tuning: the kernel's 45 values (the
/// costs' thresholds and weights). afterLeft: a and b hold families A and B of the group 16
/// columns left (site - 16) with the same arguments, whose lines 4 and 12 give lines 1 and 11
/// here, and whose partners right of its last site are the partners left of the first here.
/// below, where given: where it holds lines 5 and 13 of the group two rows up (below->first is
/// site - 2 bw) measured with the same arguments, lines 0 and 10 are taken from there; then it
/// keeps this group's lines 5 and 13 (or none, where `one` and the offset factor leave the
/// quotients their range tests: MeasuresInRange).
void MeasureFamilyABLanes(const uint16_t* site, ptrdiff_t bw, double one, double offsetFactor, double pullDown,
                          double pullUp, const double* tuning, bool afterLeft, sLaneMeasures& a, sLaneMeasures& b,
                          sLaneLinesBelow* below = nullptr);
/// Ridge for the eight sites site + 2j in lanes, lane j.
void RidgeLanes(const uint16_t* site, ptrdiff_t bw, const double* T, double maxRidge, sLaneRidge& out);
/// Family C's 16 line measures and their costs.
void MeasureFamilyCLanes(const uint16_t* site, ptrdiff_t bw, double one, double offsetFactor, const double* tuning,
                         sLaneMeasures& out);
/// The lanes (bit j for the site site + 2j) where every family-C line's smoothness (LineCv of
/// its values) or both of its partners' smoothness lie above limit (0, or from 2^-500 up),
/// as MeasureFamilyCLanes would measure them: there every family-C cost is above limit while
/// the cost rule's weight T[18] and penalty factor T[26] are not negative. Decided from the
/// lines' moments without their square roots; a lane too near the limit counts as not above.
uint8_t FamilyCAboveLanes(const uint16_t* site, ptrdiff_t bw, double one, double limit);
/// The constant-ratio test of a green site's deciding colour kernel: its twelve ratio sets
/// (mean and deviation) and their RatioCv, set j in lane j. greens and colours hold each set's
/// three greens and three colour samples (lanes 12 to 15 are ignored); a green of at most 0.1
/// counts as 1, a colour of at most 0.5 leaves the green as it is.
void RatioSetLanes(const double (*greens)[16], const double (*colours)[16], sMeanSd* sets, double* setCv);
/// The same sets from the plain code, from the six directions' three greens and four colour
/// samples (set 2d + h over the colours from the h-th on).
void RatioSetsOfDirections(const double (*g)[3], const double (*c)[4], sMeanSd* sets, double* setCv);

/// The flat-area pass at 16 sites of a row inside its zones, x .. x + 15 (site: the Bayer
/// sample of x, out: its output pixel): each site the plain pass's tests and values, in lanes
/// of eight sites of a colour. redRow: the row holds red; greenFirst: x is a green site; flat:
/// the pass's limit. Reads up to two rows and 18 columns from the site, as the plain pass does
/// for the last of them.
void NoGradientLanes(const uint16_t* site, ptrdiff_t bw, uint16_t* out, bool redRow, bool greenFirst, double flat);

/// The scores of a green site's 14 candidate lines (the deciding colour kernel), lane j for
/// line j: cand, s0 and s1 hold the lines and their two side lines sample by sample (lanes 14
/// and 15 are ignored). For each line: the side that follows it better (0 or 1), that side's
/// score, the side's LineCv and the line's.
void ScoreCandidateLanes(const double (*cand)[16], const double (*s0)[16], const double (*s1)[16],
                         double offsetFactor, int* side, double* score, double* sideCv, double* lineCv);
/// The scores of the 14 candidate lines (as ScoreCandidateLanes gives them) at eight green
/// sites of a row, first + 2j in lane j, with the lines' samples, which the deciding kernel
/// hands on to the following one.
struct sCandidateLanes {
    static constexpr int kLanes = 8;
    const uint16_t* first = nullptr;  // the Bayer sample of lane 0's site; null: no group
    double cand[14][5][kLanes];
    double score[14][kLanes];
    double sideCv[14][kLanes];
    double lineCv[14][kLanes];
    // The lines' totals (side smoothness, weighted score and own smoothness, the cross votes
    // and the penalties applied) and the two best lines, where ChooseCandidateLanes took them.
    bool haveChoice = false;
    double total[14][kLanes];
    int8_t best[kLanes];
    int8_t second[kLanes];
    // The constant-ratio test's twelve ratio sets and their RatioCv (RatioSetsOfDirections),
    // where ColourRatioLanes took them.
    bool haveSets = false;
    double setMean[12][kLanes];
    double setSd[12][kLanes];
    double setCv[12][kLanes];
    // The first set of the smallest RatioCv.
    int8_t bestSet[kLanes];
};
/// Candidate lines 5 and 13 of a group of eight green sites (its lane 0 at first): their
/// scores and side and own smoothness as CandidateLanes leaves them, kept for the group two
/// rows below, whose lines 0 and 10 and their side lines read the same taps in the same order
/// but for their first two, swapped.
struct sCandidatesBelow {
    static constexpr int kLanes = sCandidateLanes::kLanes;
    const uint16_t* first = nullptr;  // null: none kept
    double score[2][kLanes];
    double sideCv[2][kLanes];
    double lineCv[2][kLanes];
};
/// The candidate lines of the eight green sites site + 2j (pixel: lane 0's output pixel, red
/// element; outRow: the output element offsets of rows -5..5, at index 5 + row) gathered and
/// scored in lanes, each lane the values of ScoreCandidates at its site. Reads only samples
/// and greens that the eight sites' lines read, and the ones between them in their rows.
/// afterLeft: out holds the lines of the group 16 columns left (site - 16) with the same
/// greens and offset factor, whose lines 4 and 12 give lines 1 and 11 here. below, where
/// given: where it holds lines 5 and 13 of the group two rows up (below->first is site - 2 bw)
/// with the same greens and offset factor, lines 0 and 10 are scored from there; then it keeps
/// this group's lines 5 and 13 (or none, where the offset factor leaves the quotients their
/// range tests).
void CandidateLanes(const uint16_t* site, ptrdiff_t bw, const uint16_t* pixel, const ptrdiff_t* outRow,
                    double offsetFactor, bool afterLeft, sCandidateLanes& out, sCandidatesBelow* below = nullptr);
/// The deciding kernel's totals of the scored lines of CandidateLanes and its two best lines
/// at the eight sites, lane by lane as the kernel takes them: votes0 and votes1 flag the lanes
/// where at least three of the four cross neighbours' codes are 0 (halving line 0's
/// smoothness) or, failing that, 1 (line 1's); T: the kernel's tuning.
void ChooseCandidateLanes(uint8_t votes0, uint8_t votes1, const double* T, sCandidateLanes& out);
/// The constant-ratio test's ratio sets at the eight green sites of CandidateLanes, when the
/// wanted colour is red (element 0 of the output pixels): the greens along the site's column
/// and row over the red samples beside them, from the Bayer buffer in the row on a red row
/// (redRow) and in the column on a blue row, else from the output pixels. Each quotient of a
/// green and a colour sample is taken once for the sets that share it.
void ColourRatioLanes(const uint16_t* site, ptrdiff_t bw, const uint16_t* pixel, const ptrdiff_t* outRow, bool redRow,
                      sCandidateLanes& out);
/// The same scores from the plain code, the lines given line by line.
void ScoreCandidates(const double (*cand)[5], const double (*s0)[5], const double (*s1)[5], double offsetFactor,
                     int* side, double* score, double* sideCv, double* lineCv);

// The plain parts of the green kernel at one site, the references of the lanes.
/// The ridge at site, rows bw apart (reads two rows and columns around it); T: the kernel's
/// tuning (T[42], T[43]); maxRidge: the ridge's limit in deviations of the inner ring.
sRidge Ridge(const uint16_t* site, ptrdiff_t bw, const double* T, double maxRidge);
/// The twelve ratio sets of the constant-ratio records and the local contrast.
void RatioSets(const uint16_t* site, ptrdiff_t bw, sRatioSet* out, double& contrast);
/// Family B's two diagonals, the green along each and whether its groups are valid.
void MeasureDiagonals(const uint16_t* site, ptrdiff_t bw, double one, double offsetFactor, double pullDown,
                      double pullUp, sMeasure* out, double* green, bool* valid);
/// Family A's 14 line measures (familyC false) or family C's 16 and whether each line's
/// groups are valid.
void MeasureFamilyLines(const uint16_t* site, ptrdiff_t bw, bool familyC, double one, double offsetFactor,
                        sMeasure* out, bool* valid);
/// The costs of family A's 14 lines (familyC false) or family C's 16, measured at site (m), as
/// the green kernel weighs them: smoothness, mismatch with the best partner, the partner's
/// smoothness and the colour penalties, plus 10 for each rule a line breaks (family C: times
/// 10).
void FamilyCosts(const uint16_t* site, ptrdiff_t bw, bool familyC, const sMeasure* m, const double* tuning,
                 double* cost);

/// The two cheapest of n costs: the first of the smallest, then the first of the smallest of
/// the others (the earliest on ties).
inline void TwoCheapest(const double* cost, int n, int& best, int& second)
{
    // Selections rather than branches, the smallest cost so far kept beside its index: the
    // costs' order is hard to predict.
    best = 0;
    double low = cost[0];
    for (int k = 1; k < n; ++k) {
        const bool lower = cost[k] < low;
        best = lower ? k : best;
        low = lower ? cost[k] : low;
    }
    second = best == 0 ? 1 : 0;
    low = cost[second];
    for (int k = 0; k < n; ++k) {
        const bool lower = k != best && cost[k] < low;
        second = lower ? k : second;
        low = lower ? cost[k] : low;
    }
}

/// The deciding colour kernel's choice among its 14 scored candidate lines: each line's total
/// is its side's smoothness (sideCv) plus its weighted side score (score x T[18]) and its own
/// smoothness, line 0's halved when at least three of the cross neighbours vote for it
/// (vote0), else line 1's (vote1), plus 10 when the roughest line as the votes left it is
/// below T[3] or the line's own is at least T[2]; best is the first line of the smallest
/// total (line 1 on a tie of the first two), second the best of the others as the kernel
/// keeps it.
inline void ChooseCandidates(const double* sideCv, const double* score, const double* lineCvIn, bool vote0, bool vote1,
                             const double* T, double* total, int& best, int& second)
{
    double lineCv[14];
    int maxIdx = 0;
    for (int j = 0; j < 14; ++j) {
        lineCv[j] = lineCvIn[j];
        if (lineCv[j] > lineCv[maxIdx])
            maxIdx = j;
    }
    if (vote0)
        lineCv[0] *= 0.5;
    else if (vote1)
        lineCv[1] *= 0.5;
    const double maxCv = lineCv[maxIdx];
    for (int j = 0; j < 14; ++j) {
        total[j] = sideCv[j] + (score[j] * T[18] + lineCv[j]);
        if (maxCv < T[3] || lineCv[j] >= T[2])
            total[j] += 10;
    }
    best = total[1] <= total[0] ? 1 : 0;
    second = 1 - best;
    for (int j = 2; j < 14; ++j) {
        if (total[j] < total[best]) {
            second = best;
            best = j;
        } else if (total[j] < total[second]) {
            second = j;
        }
    }
}

/// Coefficient of variation of a set of ratios: sd / mean above a mean of 0.001, else
/// 1000 x sd when sd is at least 0.001 and 1 otherwise.
inline double RatioCv(const sMeanSd& s)
{
    if (s.mean > 0.001)
        return s.sd / s.mean;
    return s.sd >= 0.001 ? s.sd * 1000.0 : 1.0;
}

/// Smoothness of a line of n values: sd / mean when the mean exceeds 0.9, else sd; the sd
/// counts as 0 when the values span less than 1.
inline double LineCv(const double* v, int n, double* meanOut = nullptr, double* sdOut = nullptr)
{
    double lo = v[0], hi = v[0];
    for (int k = 1; k < n; ++k) {
        lo = v[k] < lo ? v[k] : lo;
        hi = v[k] > hi ? v[k] : hi;
    }
    sMeanSd s = MeanSd(v, n);
    if (hi - lo < 1.0)
        s.sd = 0;
    if (meanOut != nullptr)
        *meanOut = s.mean;
    if (sdOut != nullptr)
        *sdOut = s.sd;
    return s.mean > 0.9 ? s.sd / s.mean : s.sd;
}

/// The parts of a side score (SideScoreOfMeans): the sum of squares q and the sum of the means
/// s, so that the score is Clamp01(sqrt(q / n) / s).
struct sSideParts {
    double q = 0;
    double s = 0;
};
inline sSideParts SidePartsOfMeans(const double* a, const double* b, int n, double factor, double ma, double mb)
{
    const double o = (ma - mb) * factor;
    double q = 0;
    for (int k = 0; k < n; ++k) {
        const double d = a[k] - o - b[k];
        q += d * d;
    }
    return {q, ma + mb};
}

/// SidePartsOfMeans with the means summed here.
inline sSideParts SideParts(const double* a, const double* b, int n, double factor)
{
    double ma = 0, mb = 0;
    for (int k = 0; k < n; ++k) {
        ma += a[k];
        mb += b[k];
    }
    return SidePartsOfMeans(a, b, n, factor, ma / n, mb / n);
}

inline double SideScoreOfParts(const sSideParts& p, int n)
{
    return Clamp01(std::sqrt(p.q / n) / p.s);
}

/// How badly a side line of n values follows line a, given their means: the RMS of
/// a[k] - o - b[k], o being factor x (ma - mb), over (ma + mb), held to [0, 1] (not a number
/// when both lines are 0).
inline double SideScoreOfMeans(const double* a, const double* b, int n, double factor, double ma, double mb)
{
    return SideScoreOfParts(SidePartsOfMeans(a, b, n, factor, ma, mb), n);
}

/// The better of two side scores, the same value and choice as computing both and comparing
/// them: the second when its score is below the first's (onTie1: not above it), else the
/// first. Most pairs differ clearly: when q0 s1^2 and q1 s0^2 (positive sums) differ by more
/// than a part in 10^9, the order of the exact quotients is known, and the few roundings of
/// either score (a few parts in 10^16) cannot reverse it or make the scores equal; then only
/// the smaller score is taken, unless the limit of 1 holds it (the loser could be held to
/// the same 1).
struct sBestSide {
    double score;
    int which;
};
inline sBestSide BestSideScore(const sSideParts& p0, const sSideParts& p1, int n, bool onTie1)
{
    if (p0.s > 0 && p1.s > 0) {
        constexpr double kClear = 1.0 - 1e-9;
        const double a = p0.q * (p1.s * p1.s), b = p1.q * (p0.s * p0.s);
        if (a < b * kClear) {
            const double v = SideScoreOfParts(p0, n);
            if (v < 1.0)
                return {v, 0};
        } else if (b < a * kClear) {
            const double v = SideScoreOfParts(p1, n);
            if (v < 1.0)
                return {v, 1};
        }
    }
    const double v0 = SideScoreOfParts(p0, n), v1 = SideScoreOfParts(p1, n);
    const bool second = onTie1 ? !(v0 < v1) : v1 < v0;
    return second ? sBestSide{v1, 1} : sBestSide{v0, 0};
}

/// SideScoreOfMeans with the means summed here.
inline double SideScore(const double* a, const double* b, int n, double factor)
{
    return SideScoreOfParts(SideParts(a, b, n, factor), n);
}

/// a0 / b0 and a1 / b1, the correctly rounded quotients, on x86-64 in the two lanes of one
/// division.
inline void DividePair(double a0, double b0, double a1, double b1, double& q0, double& q1)
{
#if defined(__SSE2__)
    const __m128d q = _mm_div_pd(_mm_set_pd(a1, a0), _mm_set_pd(b1, b0));
    q0 = _mm_cvtsd_f64(q);
    q1 = _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
#else
    q0 = a0 / b0;
    q1 = a1 / b1;
#endif
}

/// SideScore of line a against side line b and against side line c (n values each), with a's
/// mean taken once: on x86-64 the two sides in the two lanes of one vector, each lane by the
/// same correctly rounded operations in the same order as SideScore, so that the divisions
/// and square roots of both sides go together; the same values elsewhere by SideScore.
template <int n>
inline void SideScorePair(const double* a, const double* b, const double* c, double factor, double& sb, double& sc)
{
#if defined(__SSE2__)
    double sa = 0;
    for (int k = 0; k < n; ++k)
        sa += a[k];
    const double ma = sa / n;
    const __m128d count = _mm_set1_pd(n);
    __m128d sum = _mm_setzero_pd();
    for (int k = 0; k < n; ++k)
        sum = _mm_add_pd(sum, _mm_set_pd(c[k], b[k]));
    const __m128d mean = _mm_div_pd(sum, count), mav = _mm_set1_pd(ma);
    const __m128d o = _mm_mul_pd(_mm_sub_pd(mav, mean), _mm_set1_pd(factor));
    __m128d q = _mm_setzero_pd();
    for (int k = 0; k < n; ++k) {
        const __m128d d = _mm_sub_pd(_mm_sub_pd(_mm_set1_pd(a[k]), o), _mm_set_pd(c[k], b[k]));
        q = _mm_add_pd(q, _mm_mul_pd(d, d));
    }
    const __m128d score = _mm_div_pd(_mm_sqrt_pd(_mm_div_pd(q, count)), _mm_add_pd(mav, mean));
    sb = Clamp01(_mm_cvtsd_f64(score));
    sc = Clamp01(_mm_cvtsd_f64(_mm_unpackhi_pd(score, score)));
#else
    sb = SideScore(a, b, n, factor);
    sc = SideScore(a, c, n, factor);
#endif
}

/// The pull toward the site's green when both side ratios lie near 1 (within lo..hi) and
/// differ: t = min((larger / (eps + smaller) - 1) x gain, 1).
inline double NeutralPull(double estimate, double G, double rB, double rC, double gain, double lo, double hi)
{
    constexpr double kFltEps = 1.1920928955078125e-7;
    if (rC > rB && rB < hi && rC > lo) {
        const double t = std::fmin((rC / (kFltEps + rB) - 1.0) * gain, 1.0);
        return estimate * (1.0 - t) + G * t;
    }
    if (rB > rC && rC < hi && rB > lo) {
        const double t = std::fmin((rB / (kFltEps + rC) - 1.0) * gain, 1.0);
        return estimate * (1.0 - t) + G * t;
    }
    return estimate;
}

/// The moire rule that ends every colour kernel: the moire estimate M where the weight W is
/// above 0.1 and M exists, else the estimate (M when it is negative), clamped.
inline uint16_t MoireRule(double estimate, double M, double W)
{
    if (W > 0.1 && M >= 0)
        estimate = M;
    else if (estimate < 0)
        estimate = M;
    return ToSample(estimate);
}

}  // namespace correlat
