// The colour passes of the correlation demosaic: the opposite colour at red and blue sites,
// and red and blue at green sites, each a colour-to-green ratio carried along the direction
// that the green passes chose, from the two side lines that follow the centre line best.
//
// Samples are named by (row, column) offsets from the site: m the Bayer sample there, g the
// green of the output pixel there, c (green-site kernels) the wanted colour, from the Bayer
// sample where that offset is a site of the colour, else from the output pixel.

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/image/RGBImage.h"
#include "processing/demosaic_interp/DemosaicCorrelatPrivate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

// Lines of zeros give side scores that are not numbers, and the weight rule relies on them.
#if defined(__FAST_MATH__)
#error "the colour kernels need IEEE comparisons: build without -ffast-math"
#endif

using correlat::kC;
using correlat::kCandidates;
using correlat::kG;
using correlat::kM;
using correlat::kSides;
using correlat::LineCv;
using correlat::MeanSd;
using correlat::MoireRule;
using correlat::NeutralPull;
using correlat::sTap;
using correlat::sTaps;
using correlat::ToSample;

namespace {

constexpr double kFltEps = 1.1920928955078125e-7;

struct sOppLine {
    sTaps a, b, c, d, e;
};
struct sRatioDir {
    sTaps g, c, l, r;
};
struct sSiteTable {
    sTaps b, c, d, e;
};

// A tap of samples (kM) or greens (kG), which every kernel reads alike: its source (0 the
// Bayer buffer, 1 the output pixels), row and element offset within the row.
struct sResolvedTap {
    uint8_t src;
    int8_t dr;
    int16_t col;
};
struct sResolvedTaps {
    uint8_t n;
    sResolvedTap t[5];
};
// As sSite reads a tap of samples or greens.
constexpr sResolvedTaps Resolve(const sTaps& taps)
{
    sResolvedTaps r{taps.n, {}};
    for (int k = 0; k < taps.n; ++k) {
        const sTap t = taps.t[k];
        const bool bayer = t.kind == kM;
        r.t[k] = {uint8_t(bayer ? 0 : 1), t.dr, int16_t(bayer ? t.dc : 3 * t.dc + 1)};
    }
    return r;
}

// Lines of the opposite-colour kernel by direction code (0-13, then 16-31): centre line A,
// side lines B and C, the colour samples D (with B) and E (with C).
constexpr sOppLine kOppLines[30] = {
    /*  0 */ {{5, {{-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}, {1, 0, kM}, {2, 0, kG}}}, {5, {{-2, -1, kM}, {-1, -1, kG}, {0, -1, kM}, {1, -1, kG}, {2, -1, kM}}}, {5, {{-2, 1, kM}, {-1, 1, kG}, {0, 1, kM}, {1, 1, kG}, {2, 1, kM}}}, {2, {{-1, -1, kM}, {1, -1, kM}}}, {2, {{-1, 1, kM}, {1, 1, kM}}}},
    /*  1 */ {{5, {{0, -2, kG}, {0, -1, kM}, {0, 0, kG}, {0, 1, kM}, {0, 2, kG}}}, {5, {{-1, -2, kM}, {-1, -1, kG}, {-1, 0, kM}, {-1, 1, kG}, {-1, 2, kM}}}, {5, {{1, -2, kM}, {1, -1, kG}, {1, 0, kM}, {1, 1, kG}, {1, 2, kM}}}, {2, {{-1, -1, kM}, {-1, 1, kM}}}, {2, {{1, -1, kM}, {1, 1, kM}}}},
    /*  2 */ {{5, {{-4, 0, kG}, {-3, 0, kM}, {-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}}}, {5, {{-4, -1, kM}, {-3, -1, kG}, {-2, -1, kM}, {-1, -1, kG}, {0, -1, kM}}}, {5, {{-4, 1, kM}, {-3, 1, kG}, {-2, 1, kM}, {-1, 1, kG}, {0, 1, kM}}}, {2, {{-1, -1, kM}, {-3, -1, kM}}}, {2, {{-1, 1, kM}, {-3, 1, kM}}}},
    /*  3 */ {{5, {{0, -4, kG}, {0, -3, kM}, {0, -2, kG}, {0, -1, kM}, {0, 0, kG}}}, {5, {{-1, -4, kM}, {-1, -3, kG}, {-1, -2, kM}, {-1, -1, kG}, {-1, 0, kM}}}, {5, {{1, -4, kM}, {1, -3, kG}, {1, -2, kM}, {1, -1, kG}, {1, 0, kM}}}, {2, {{-1, -3, kM}, {-1, -1, kM}}}, {2, {{1, -3, kM}, {1, -1, kM}}}},
    /*  4 */ {{5, {{0, 4, kG}, {0, 3, kM}, {0, 2, kG}, {0, 1, kM}, {0, 0, kG}}}, {5, {{-1, 4, kM}, {-1, 3, kG}, {-1, 2, kM}, {-1, 1, kG}, {-1, 0, kM}}}, {5, {{1, 4, kM}, {1, 3, kG}, {1, 2, kM}, {1, 1, kG}, {1, 0, kM}}}, {2, {{-1, 3, kM}, {-1, 1, kM}}}, {2, {{1, 3, kM}, {1, 1, kM}}}},
    /*  5 */ {{5, {{4, 0, kG}, {3, 0, kM}, {2, 0, kG}, {1, 0, kM}, {0, 0, kG}}}, {5, {{4, -1, kM}, {3, -1, kG}, {2, -1, kM}, {1, -1, kG}, {0, -1, kM}}}, {5, {{4, 1, kM}, {3, 1, kG}, {2, 1, kM}, {1, 1, kG}, {0, 1, kM}}}, {2, {{1, -1, kM}, {3, -1, kM}}}, {2, {{1, 1, kM}, {3, 1, kM}}}},
    /*  6 */ {{5, {{-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}, {0, -1, kM}, {0, -2, kG}}}, {5, {{-3, -1, kG}, {-2, -1, kM}, {-1, -1, kG}, {-1, -2, kM}, {-1, -3, kG}}}, {5, {{-1, 1, kG}, {0, 1, kM}, {1, 1, kG}, {1, 0, kM}, {1, -1, kG}}}, {3, {{-3, -1, kM}, {-1, -3, kM}, {-1, -1, kM}}}, {3, {{-1, 1, kM}, {1, -1, kM}, {1, 1, kM}}}},
    /*  7 */ {{5, {{-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}, {0, 1, kM}, {0, 2, kG}}}, {5, {{-3, 1, kG}, {-2, 1, kM}, {-1, 1, kG}, {-1, 2, kM}, {-1, 3, kG}}}, {5, {{-1, -1, kG}, {0, -1, kM}, {1, -1, kG}, {1, 0, kM}, {1, 1, kG}}}, {3, {{-3, 1, kM}, {-1, 3, kM}, {-1, 1, kM}}}, {3, {{-1, -1, kM}, {1, 1, kM}, {1, -1, kM}}}},
    /*  8 */ {{5, {{2, 0, kG}, {1, 0, kM}, {0, 0, kG}, {0, -1, kM}, {0, -2, kG}}}, {5, {{3, -1, kG}, {2, -1, kM}, {1, -1, kG}, {1, -2, kM}, {1, -3, kG}}}, {5, {{1, 1, kG}, {0, 1, kM}, {-1, 1, kG}, {-1, 0, kM}, {-1, -1, kG}}}, {3, {{3, -1, kM}, {1, -3, kM}, {1, -1, kM}}}, {3, {{1, 1, kM}, {-1, -1, kM}, {-1, 1, kM}}}},
    /*  9 */ {{5, {{2, 0, kG}, {1, 0, kM}, {0, 0, kG}, {0, 1, kM}, {0, 2, kG}}}, {5, {{3, 1, kG}, {2, 1, kM}, {1, 1, kG}, {1, 2, kM}, {1, 3, kG}}}, {5, {{1, -1, kG}, {0, -1, kM}, {-1, -1, kG}, {-1, 0, kM}, {-1, 1, kG}}}, {3, {{3, 1, kM}, {1, 3, kM}, {1, 1, kM}}}, {3, {{1, -1, kM}, {-1, 1, kM}, {-1, -1, kM}}}},
    /* 10 */ {{5, {{-3, 0, kM}, {-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}, {1, 0, kM}}}, {5, {{-3, -1, kG}, {-2, -1, kM}, {-1, -1, kG}, {0, -1, kM}, {1, -1, kG}}}, {5, {{-3, 1, kG}, {-2, 1, kM}, {-1, 1, kG}, {0, 1, kM}, {1, 1, kG}}}, {3, {{-3, -1, kM}, {-1, -1, kM}, {1, -1, kM}}}, {3, {{-3, 1, kM}, {-1, 1, kM}, {1, 1, kM}}}},
    /* 11 */ {{5, {{0, -3, kM}, {0, -2, kG}, {0, -1, kM}, {0, 0, kG}, {0, 1, kM}}}, {5, {{-1, -3, kG}, {-1, -2, kM}, {-1, -1, kG}, {-1, 0, kM}, {-1, 1, kG}}}, {5, {{1, -3, kG}, {1, -2, kM}, {1, -1, kG}, {1, 0, kM}, {1, 1, kG}}}, {3, {{-1, -3, kM}, {-1, -1, kM}, {-1, 1, kM}}}, {3, {{1, -3, kM}, {1, -1, kM}, {1, 1, kM}}}},
    /* 12 */ {{5, {{0, 3, kM}, {0, 2, kG}, {0, 1, kM}, {0, 0, kG}, {0, -1, kM}}}, {5, {{-1, 3, kG}, {-1, 2, kM}, {-1, 1, kG}, {-1, 0, kM}, {-1, -1, kG}}}, {5, {{1, 3, kG}, {1, 2, kM}, {1, 1, kG}, {1, 0, kM}, {1, -1, kG}}}, {3, {{-1, 3, kM}, {-1, 1, kM}, {-1, -1, kM}}}, {3, {{1, 3, kM}, {1, 1, kM}, {1, -1, kM}}}},
    /* 13 */ {{5, {{3, 0, kM}, {2, 0, kG}, {1, 0, kM}, {0, 0, kG}, {-1, 0, kM}}}, {5, {{3, -1, kG}, {2, -1, kM}, {1, -1, kG}, {0, -1, kM}, {-1, -1, kG}}}, {5, {{3, 1, kG}, {2, 1, kM}, {1, 1, kG}, {0, 1, kM}, {-1, 1, kG}}}, {3, {{3, -1, kM}, {1, -1, kM}, {-1, -1, kM}}}, {3, {{3, 1, kM}, {1, 1, kM}, {-1, 1, kM}}}},
    /* 16 */ {{4, {{-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}, {1, 0, kM}}}, {4, {{-2, -1, kM}, {-1, -1, kG}, {0, -1, kM}, {1, -1, kG}}}, {4, {{-2, 1, kM}, {-1, 1, kG}, {0, 1, kM}, {1, 1, kG}}}, {2, {{-1, -1, kM}, {1, -1, kM}}}, {2, {{-1, 1, kM}, {1, 1, kM}}}},
    /* 17 */ {{4, {{0, -2, kG}, {0, -1, kM}, {0, 0, kG}, {0, 1, kM}}}, {4, {{-1, -2, kM}, {-1, -1, kG}, {-1, 0, kM}, {-1, 1, kG}}}, {4, {{1, -2, kM}, {1, -1, kG}, {1, 0, kM}, {1, 1, kG}}}, {2, {{-1, -1, kM}, {-1, 1, kM}}}, {2, {{1, -1, kM}, {1, 1, kM}}}},
    /* 18 */ {{4, {{0, 2, kG}, {0, 1, kM}, {0, 0, kG}, {0, -1, kM}}}, {4, {{-1, 2, kM}, {-1, 1, kG}, {-1, 0, kM}, {-1, -1, kG}}}, {4, {{1, 2, kM}, {1, 1, kG}, {1, 0, kM}, {1, -1, kG}}}, {2, {{-1, 1, kM}, {-1, -1, kM}}}, {2, {{1, 1, kM}, {1, -1, kM}}}},
    /* 19 */ {{4, {{2, 0, kG}, {1, 0, kM}, {0, 0, kG}, {-1, 0, kM}}}, {4, {{2, -1, kM}, {1, -1, kG}, {0, -1, kM}, {-1, -1, kG}}}, {4, {{2, 1, kM}, {1, 1, kG}, {0, 1, kM}, {-1, 1, kG}}}, {2, {{1, -1, kM}, {-1, -1, kM}}}, {2, {{1, 1, kM}, {-1, 1, kM}}}},
    /* 20 */ {{4, {{-3, 0, kM}, {-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}}}, {4, {{-3, -1, kG}, {-2, -1, kM}, {-1, -1, kG}, {0, -1, kM}}}, {4, {{-3, 1, kG}, {-2, 1, kM}, {-1, 1, kG}, {0, 1, kM}}}, {2, {{-1, -1, kM}, {-3, -1, kM}}}, {2, {{-1, 1, kM}, {-3, 1, kM}}}},
    /* 21 */ {{4, {{0, -3, kM}, {0, -2, kG}, {0, -1, kM}, {0, 0, kG}}}, {4, {{-1, -3, kG}, {-1, -2, kM}, {-1, -1, kG}, {-1, 0, kM}}}, {4, {{1, -3, kG}, {1, -2, kM}, {1, -1, kG}, {1, 0, kM}}}, {2, {{-1, -1, kM}, {-1, -3, kM}}}, {2, {{1, -1, kM}, {1, -3, kM}}}},
    /* 22 */ {{4, {{0, 3, kM}, {0, 2, kG}, {0, 1, kM}, {0, 0, kG}}}, {4, {{-1, 3, kG}, {-1, 2, kM}, {-1, 1, kG}, {-1, 0, kM}}}, {4, {{1, 3, kG}, {1, 2, kM}, {1, 1, kG}, {1, 0, kM}}}, {2, {{-1, 1, kM}, {-1, 3, kM}}}, {2, {{1, 1, kM}, {1, 3, kM}}}},
    /* 23 */ {{4, {{3, 0, kM}, {2, 0, kG}, {1, 0, kM}, {0, 0, kG}}}, {4, {{3, -1, kG}, {2, -1, kM}, {1, -1, kG}, {0, -1, kM}}}, {4, {{3, 1, kG}, {2, 1, kM}, {1, 1, kG}, {0, 1, kM}}}, {2, {{1, -1, kM}, {3, -1, kM}}}, {2, {{1, 1, kM}, {3, 1, kM}}}},
    /* 24 */ {{4, {{-2, -1, kM}, {-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}}}, {4, {{-3, 0, kM}, {-3, 1, kG}, {-2, 1, kM}, {-1, 1, kG}}}, {4, {{-1, -2, kM}, {-1, -1, kG}, {0, -1, kM}, {1, -1, kG}}}, {2, {{-1, 1, kM}, {-3, 1, kM}}}, {2, {{1, -1, kM}, {-1, -1, kM}}}},
    /* 25 */ {{4, {{-2, 1, kM}, {-2, 0, kG}, {-1, 0, kM}, {0, 0, kG}}}, {4, {{-3, 0, kM}, {-3, -1, kG}, {-2, -1, kM}, {-1, -1, kG}}}, {4, {{-1, 2, kM}, {-1, 1, kG}, {0, 1, kM}, {1, 1, kG}}}, {2, {{-1, -1, kM}, {-3, -1, kM}}}, {2, {{1, 1, kM}, {-1, 1, kM}}}},
    /* 26 */ {{4, {{-1, -2, kM}, {0, -2, kG}, {0, -1, kM}, {0, 0, kG}}}, {4, {{-2, -1, kM}, {-1, -1, kG}, {-1, 0, kM}, {-1, 1, kG}}}, {4, {{0, -3, kM}, {1, -3, kG}, {1, -2, kM}, {1, -1, kG}}}, {2, {{-1, 1, kM}, {-1, -1, kM}}}, {2, {{1, -1, kM}, {1, -3, kM}}}},
    /* 27 */ {{4, {{1, -2, kM}, {0, -2, kG}, {0, -1, kM}, {0, 0, kG}}}, {4, {{2, -1, kM}, {1, -1, kG}, {1, 0, kM}, {1, 1, kG}}}, {4, {{0, -3, kM}, {-1, -3, kG}, {-1, -2, kM}, {-1, -1, kG}}}, {2, {{1, 1, kM}, {1, -1, kM}}}, {2, {{-1, -1, kM}, {-1, -3, kM}}}},
    /* 28 */ {{4, {{-1, 2, kM}, {0, 2, kG}, {0, 1, kM}, {0, 0, kG}}}, {4, {{-2, 1, kM}, {-1, 1, kG}, {-1, 0, kM}, {-1, -1, kG}}}, {4, {{0, 3, kM}, {1, 3, kG}, {1, 2, kM}, {1, 1, kG}}}, {2, {{-1, -1, kM}, {-1, 1, kM}}}, {2, {{1, 1, kM}, {1, 3, kM}}}},
    /* 29 */ {{4, {{1, 2, kM}, {0, 2, kG}, {0, 1, kM}, {0, 0, kG}}}, {4, {{2, 1, kM}, {1, 1, kG}, {1, 0, kM}, {1, -1, kG}}}, {4, {{0, 3, kM}, {-1, 3, kG}, {-1, 2, kM}, {-1, 1, kG}}}, {2, {{1, -1, kM}, {1, 1, kM}}}, {2, {{-1, 1, kM}, {-1, 3, kM}}}},
    /* 30 */ {{4, {{2, -1, kM}, {2, 0, kG}, {1, 0, kM}, {0, 0, kG}}}, {4, {{3, 0, kM}, {3, 1, kG}, {2, 1, kM}, {1, 1, kG}}}, {4, {{1, -2, kM}, {1, -1, kG}, {0, -1, kM}, {-1, -1, kG}}}, {2, {{1, 1, kM}, {3, 1, kM}}}, {2, {{-1, -1, kM}, {1, -1, kM}}}},
    /* 31 */ {{4, {{2, 1, kM}, {2, 0, kG}, {1, 0, kM}, {0, 0, kG}}}, {4, {{3, 0, kM}, {3, -1, kG}, {2, -1, kM}, {1, -1, kG}}}, {4, {{1, 2, kM}, {1, 1, kG}, {0, 1, kM}, {-1, 1, kG}}}, {2, {{1, -1, kM}, {3, -1, kM}}}, {2, {{-1, 1, kM}, {1, 1, kM}}}},
};
// Constant-ratio directions at a green site: line greens G0-G2, colour values C0-C3, flank
// greens L0-L3 and R0-R3.
constexpr sRatioDir kRatioDirs[6] = {
    {{3, {{-2, 0, kM}, {0, 0, kM}, {2, 0, kM}}}, {4, {{-3, 0, kC}, {-1, 0, kC}, {1, 0, kC}, {3, 0, kC}}}, {4, {{-3, -1, kM}, {-1, -1, kM}, {1, -1, kM}, {3, -1, kM}}}, {4, {{-3, 1, kM}, {-1, 1, kM}, {1, 1, kM}, {3, 1, kM}}}},
    {{3, {{0, -2, kM}, {0, 0, kM}, {0, 2, kM}}}, {4, {{0, -3, kC}, {0, -1, kC}, {0, 1, kC}, {0, 3, kC}}}, {4, {{-1, -3, kM}, {-1, -1, kM}, {-1, 1, kM}, {-1, 3, kM}}}, {4, {{1, -3, kM}, {1, -1, kM}, {1, 1, kM}, {1, 3, kM}}}},
    {{3, {{-4, 0, kM}, {-2, 0, kM}, {0, 0, kM}}}, {4, {{-5, 0, kC}, {-3, 0, kC}, {-1, 0, kC}, {1, 0, kC}}}, {4, {{-5, -1, kM}, {-3, -1, kM}, {-1, -1, kM}, {1, -1, kM}}}, {4, {{-5, 1, kM}, {-3, 1, kM}, {-1, 1, kM}, {1, 1, kM}}}},
    {{3, {{0, -4, kM}, {0, -2, kM}, {0, 0, kM}}}, {4, {{0, -5, kC}, {0, -3, kC}, {0, -1, kC}, {0, 1, kC}}}, {4, {{-1, -5, kM}, {-1, -3, kM}, {-1, -1, kM}, {-1, 1, kM}}}, {4, {{1, -5, kM}, {1, -3, kM}, {1, -1, kM}, {1, 1, kM}}}},
    {{3, {{0, 0, kM}, {0, 2, kM}, {0, 4, kM}}}, {4, {{0, -1, kC}, {0, 1, kC}, {0, 3, kC}, {0, 5, kC}}}, {4, {{-1, -1, kM}, {-1, 1, kM}, {-1, 3, kM}, {-1, 5, kM}}}, {4, {{1, -1, kM}, {1, 1, kM}, {1, 3, kM}, {1, 5, kM}}}},
    {{3, {{0, 0, kM}, {2, 0, kM}, {4, 0, kM}}}, {4, {{-1, 0, kC}, {1, 0, kC}, {3, 0, kC}, {5, 0, kC}}}, {4, {{-1, -1, kM}, {1, -1, kM}, {3, -1, kM}, {5, -1, kM}}}, {4, {{-1, 1, kM}, {1, 1, kM}, {3, 1, kM}, {5, 1, kM}}}},
};
// Side lines and colour samples of a code when the wanted colour lies in the site's row.
constexpr sSiteTable kRowColour[14] = {
    {{5, {{-2, -1, kG}, {-1, -1, kM}, {0, -1, kG}, {1, -1, kM}, {2, -1, kG}}}, {5, {{-2, 1, kG}, {-1, 1, kM}, {0, 1, kG}, {1, 1, kM}, {2, 1, kG}}}, {3, {{-2, -1, kM}, {0, -1, kM}, {2, -1, kM}}}, {3, {{-2, 1, kM}, {0, 1, kM}, {2, 1, kM}}}},
    {{5, {{0, -2, kM}, {0, -1, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {5, {{0, -2, kM}, {0, -1, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {2, {{0, -1, kM}, {0, 1, kM}}}, {2, {{0, -1, kM}, {0, 1, kM}}}},
    {{5, {{-4, -1, kG}, {-3, -1, kM}, {-2, -1, kG}, {-1, -1, kM}, {0, -1, kG}}}, {5, {{-4, 1, kG}, {-3, 1, kM}, {-2, 1, kG}, {-1, 1, kM}, {0, 1, kG}}}, {3, {{0, -1, kM}, {-2, -1, kM}, {-4, -1, kM}}}, {3, {{0, 1, kM}, {-2, 1, kM}, {-4, 1, kM}}}},
    {{5, {{0, -4, kM}, {0, -3, kG}, {0, -2, kM}, {0, -1, kG}, {0, 0, kM}}}, {5, {{0, -4, kM}, {0, -3, kG}, {0, -2, kM}, {0, -1, kG}, {0, 0, kM}}}, {2, {{0, -3, kM}, {0, -1, kM}}}, {2, {{0, -3, kM}, {0, -1, kM}}}},
    {{5, {{0, 4, kM}, {0, 3, kG}, {0, 2, kM}, {0, 1, kG}, {0, 0, kM}}}, {5, {{0, 4, kM}, {0, 3, kG}, {0, 2, kM}, {0, 1, kG}, {0, 0, kM}}}, {2, {{0, 3, kM}, {0, 1, kM}}}, {2, {{0, 3, kM}, {0, 1, kM}}}},
    {{5, {{4, -1, kG}, {3, -1, kM}, {2, -1, kG}, {1, -1, kM}, {0, -1, kG}}}, {5, {{4, 1, kG}, {3, 1, kM}, {2, 1, kG}, {1, 1, kM}, {0, 1, kG}}}, {3, {{2, -1, kM}, {4, -1, kM}, {0, -1, kM}}}, {3, {{2, 1, kM}, {4, 1, kM}, {0, 1, kM}}}},
    {{5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {1, {{0, -1, kM}}}, {1, {{0, -1, kM}}}},
    {{5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {1, {{0, 1, kM}}}, {1, {{0, 1, kM}}}},
    {{5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {1, {{0, -1, kM}}}, {1, {{0, -1, kM}}}},
    {{5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {1, {{0, 1, kM}}}, {1, {{0, 1, kM}}}},
    {{5, {{-3, -1, kM}, {-2, -1, kG}, {-1, -1, kM}, {0, -1, kG}, {1, -1, kM}}}, {5, {{-3, 1, kM}, {-2, 1, kG}, {-1, 1, kM}, {0, 1, kG}, {1, 1, kM}}}, {2, {{-2, -1, kM}, {0, -1, kM}}}, {2, {{-2, 1, kM}, {0, 1, kM}}}},
    {{5, {{0, -3, kG}, {0, -2, kM}, {0, -1, kG}, {0, 0, kM}, {0, 1, kG}}}, {5, {{0, -3, kG}, {0, -2, kM}, {0, -1, kG}, {0, 0, kM}, {0, 1, kG}}}, {2, {{0, -3, kM}, {0, -1, kM}}}, {2, {{0, -3, kM}, {0, -1, kM}}}},
    {{5, {{0, 3, kG}, {0, 2, kM}, {0, 1, kG}, {0, 0, kM}, {0, -1, kG}}}, {5, {{0, 3, kG}, {0, 2, kM}, {0, 1, kG}, {0, 0, kM}, {0, -1, kG}}}, {2, {{0, 3, kM}, {0, 1, kM}}}, {2, {{0, 3, kM}, {0, 1, kM}}}},
    {{5, {{3, -1, kM}, {2, -1, kG}, {1, -1, kM}, {0, -1, kG}, {-1, -1, kM}}}, {5, {{3, 1, kM}, {2, 1, kG}, {1, 1, kM}, {0, 1, kG}, {-1, 1, kM}}}, {2, {{2, -1, kM}, {0, -1, kM}}}, {2, {{2, 1, kM}, {0, 1, kM}}}},
};
// The same when the wanted colour lies in the site's column.
constexpr sSiteTable kColumnColour[14] = {
    {{5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {1, 0, kG}, {2, 0, kM}}}, {5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {1, 0, kG}, {2, 0, kM}}}, {2, {{-1, 0, kM}, {1, 0, kM}}}, {2, {{-1, 0, kM}, {1, 0, kM}}}},
    {{5, {{-1, -2, kG}, {-1, -1, kM}, {-1, 0, kG}, {-1, 1, kM}, {-1, 2, kG}}}, {5, {{1, -2, kG}, {1, -1, kM}, {1, 0, kG}, {1, 1, kM}, {1, 2, kG}}}, {3, {{-1, -2, kM}, {-1, 0, kM}, {-1, 2, kM}}}, {3, {{1, -2, kM}, {1, 0, kM}, {1, 2, kM}}}},
    {{5, {{-4, 0, kM}, {-3, 0, kG}, {-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}}}, {5, {{-4, 0, kM}, {-3, 0, kG}, {-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}}}, {2, {{-3, 0, kM}, {-1, 0, kM}}}, {2, {{-3, 0, kM}, {-1, 0, kM}}}},
    {{5, {{-1, -4, kG}, {-1, -3, kM}, {-1, -2, kG}, {-1, -1, kM}, {-1, 0, kG}}}, {5, {{1, -4, kG}, {1, -3, kM}, {1, -2, kG}, {1, -1, kM}, {1, 0, kG}}}, {3, {{-1, -4, kM}, {-1, -2, kM}, {-1, 0, kM}}}, {3, {{1, -4, kM}, {1, -2, kM}, {1, 0, kM}}}},
    {{5, {{-1, 4, kG}, {-1, 3, kM}, {-1, 2, kG}, {-1, 1, kM}, {-1, 0, kG}}}, {5, {{1, 4, kG}, {1, 3, kM}, {1, 2, kG}, {1, 1, kM}, {1, 0, kG}}}, {3, {{-1, 4, kM}, {-1, 2, kM}, {-1, 0, kM}}}, {3, {{1, 4, kM}, {1, 2, kM}, {1, 0, kM}}}},
    {{5, {{4, 0, kM}, {3, 0, kG}, {2, 0, kM}, {1, 0, kG}, {0, 0, kM}}}, {5, {{4, 0, kM}, {3, 0, kG}, {2, 0, kM}, {1, 0, kG}, {0, 0, kM}}}, {2, {{1, 0, kM}, {3, 0, kM}}}, {2, {{1, 0, kM}, {3, 0, kM}}}},
    {{5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {1, {{-1, 0, kM}}}, {1, {{-1, 0, kM}}}},
    {{5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {5, {{-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {1, {{-1, 0, kM}}}, {1, {{-1, 0, kM}}}},
    {{5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, -1, kG}, {0, -2, kM}}}, {1, {{1, 0, kM}}}, {1, {{1, 0, kM}}}},
    {{5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {5, {{2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {0, 1, kG}, {0, 2, kM}}}, {1, {{1, 0, kM}}}, {1, {{1, 0, kM}}}},
    {{5, {{-3, 0, kG}, {-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {1, 0, kG}}}, {5, {{-3, 0, kG}, {-2, 0, kM}, {-1, 0, kG}, {0, 0, kM}, {1, 0, kG}}}, {2, {{-3, 0, kM}, {-1, 0, kM}}}, {2, {{-3, 0, kM}, {-1, 0, kM}}}},
    {{5, {{-1, -3, kM}, {-1, -2, kG}, {-1, -1, kM}, {-1, 0, kG}, {-1, 1, kM}}}, {5, {{1, -3, kM}, {1, -2, kG}, {1, -1, kM}, {1, 0, kG}, {1, 1, kM}}}, {2, {{-1, -2, kM}, {-1, 0, kM}}}, {2, {{1, -2, kM}, {1, 0, kM}}}},
    {{5, {{-1, 3, kM}, {-1, 2, kG}, {-1, 1, kM}, {-1, 0, kG}, {-1, -1, kM}}}, {5, {{1, 3, kM}, {1, 2, kG}, {1, 1, kM}, {1, 0, kG}, {1, -1, kM}}}, {2, {{-1, 2, kM}, {-1, 0, kM}}}, {2, {{1, 2, kM}, {1, 0, kM}}}},
    {{5, {{3, 0, kG}, {2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {-1, 0, kG}}}, {5, {{3, 0, kG}, {2, 0, kM}, {1, 0, kG}, {0, 0, kM}, {-1, 0, kG}}}, {2, {{1, 0, kM}, {3, 0, kM}}}, {2, {{1, 0, kM}, {3, 0, kM}}}},
};

// The tables whose entries the kernels choose while they run, resolved: the opposite-colour
// lines, the green-site tables, the constant-ratio directions' greens and flanks and the
// candidate lines, all of samples and greens.
struct sResolvedOpp {
    sResolvedTaps a, b, c, d, e;
};
struct sResolvedSite {
    sResolvedTaps b, c, d, e;
};
constexpr bool HasColourTaps(const sTaps& taps)
{
    for (int k = 0; k < taps.n; ++k)
        if (taps.t[k].kind != kM && taps.t[k].kind != kG)
            return true;
    return false;
}
constexpr bool OnlySamplesAndGreens()
{
    for (const sOppLine& l : kOppLines)
        for (const sTaps* t : {&l.a, &l.b, &l.c, &l.d, &l.e})
            if (HasColourTaps(*t))
                return false;
    for (const sSiteTable* table : {kRowColour, kColumnColour})
        for (int i = 0; i < 14; ++i)
            for (const sTaps* t : {&table[i].b, &table[i].c, &table[i].d, &table[i].e})
                if (HasColourTaps(*t))
                    return false;
    for (const sRatioDir& d : kRatioDirs)
        for (const sTaps* t : {&d.g, &d.l, &d.r})
            if (HasColourTaps(*t))
                return false;
    for (const sTaps& t : kCandidates)
        if (HasColourTaps(t))
            return false;
    return true;
}
static_assert(OnlySamplesAndGreens(), "the resolved taps read the same values in every kernel");
constexpr auto kOppResolved = [] {
    std::array<sResolvedOpp, std::size(kOppLines)> r{};
    for (size_t i = 0; i < r.size(); ++i) {
        const sOppLine& l = kOppLines[i];
        r[i] = {Resolve(l.a), Resolve(l.b), Resolve(l.c), Resolve(l.d), Resolve(l.e)};
    }
    return r;
}();
constexpr auto kRatioResolved = [] {
    std::array<std::array<sResolvedTaps, 3>, 6> r{};
    for (size_t d = 0; d < r.size(); ++d)
        r[d] = {Resolve(kRatioDirs[d].g), Resolve(kRatioDirs[d].l), Resolve(kRatioDirs[d].r)};
    return r;
}();
constexpr auto kCandidatesResolved = [] {
    std::array<sResolvedTaps, 14> r{};
    for (size_t j = 0; j < r.size(); ++j)
        r[j] = Resolve(kCandidates[j]);
    return r;
}();
constexpr auto ResolveSiteTable(const sSiteTable (&table)[14])
{
    std::array<sResolvedSite, 14> r{};
    for (size_t i = 0; i < 14; ++i)
        r[i] = {Resolve(table[i].b), Resolve(table[i].c), Resolve(table[i].d), Resolve(table[i].e)};
    return r;
}
constexpr auto kRowResolved = ResolveSiteTable(kRowColour);
constexpr auto kColumnResolved = ResolveSiteTable(kColumnColour);

// Where the values of a site's neighbourhood come from.
struct sSite {
    const uint16_t* m;        // the site's Bayer sample
    ptrdiff_t bw;             // Bayer row step
    const uint16_t* p;        // the site's output pixel (red element)
    const ptrdiff_t* outRow;  // output element offsets of rows -5..5, at index 5 + row
    int wanted;               // element of the wanted colour: 0 red, 2 blue
    bool cFromMosaicOnRow;    // c(0, dc) is a Bayer sample (else c(dr != 0, dc) is)
    const ptrdiff_t* bayerRow;  // Bayer sample offsets of rows -5..5, at index 5 + row

    [[gnu::always_inline]] double M(int dr, int dc) const { return m[dr * bw + dc]; }
    [[gnu::always_inline]] double G(int dr, int dc) const { return p[outRow[5 + dr] + 3 * dc + 1]; }
    [[gnu::always_inline]] double C(int dr, int dc) const
    {
        if ((dr == 0) == cFromMosaicOnRow)
            return M(dr, dc);
        return p[outRow[5 + dr] + 3 * dc + wanted];
    }
    [[gnu::always_inline]] double operator()(const sTap& t) const
    {
        return t.kind == kM ? M(t.dr, t.dc) : t.kind == kG ? G(t.dr, t.dc) : C(t.dr, t.dc);
    }
    [[gnu::always_inline]] void Gather(const sTaps& taps, double* v, int stride = 1) const
    {
        for (int k = 0; k < taps.n; ++k)
            v[k * stride] = (*this)(taps.t[k]);
    }
    // The taps of a table entry chosen while the kernel runs, resolved when compiled: each a
    // load from its source's row, without a test of its kind.
    [[gnu::always_inline]] void Gather(const sResolvedTaps& taps, double* v) const
    {
        const uint16_t* const base[2] = {m, p};
        const ptrdiff_t* const rows[2] = {bayerRow, outRow};
        for (int k = 0; k < taps.n; ++k) {
            const sResolvedTap t = taps.t[k];
            v[k] = base[t.src][rows[t.src][5 + t.dr] + t.col];
        }
    }
};

// A candidate line of a green site's deciding kernel against its two side lines: the side
// that follows it better (the first only when its score is below the second's), that score,
// the side's smoothness and the line's.
[[gnu::always_inline]] inline void ScoreCandidate(const double* cand, const double* s0, const double* s1,
                                                  double offsetFactor, int& side, double& score, double& sideCv,
                                                  double& lineCv)
{
    const correlat::sBestSide best = correlat::BestSideScore(correlat::SideParts(cand, s0, 5, offsetFactor),
                                                             correlat::SideParts(cand, s1, 5, offsetFactor), 5, true);
    side = best.which;
    score = best.score;
    sideCv = LineCv(best.which == 0 ? s0 : s1, 5);
    lineCv = LineCv(cand, 5);
}

double Sum(const double* v, int n)
{
    double s = 0;
    for (int k = 0; k < n; ++k)
        s += v[k];
    return s;
}

// The ratio estimate from centre line A and the side lines of a table entry: the two side
// ratios colour / green mixed by how badly each side follows A, times G, then pulled toward
// G where both ratios lie near 1. A, B and C hold n values (4 or 5).
template <int n>
double SideRatioEstimate(const double* A, const sSite& site, const sResolvedTaps& B, const sResolvedTaps& C,
                         const sResolvedTaps& D, const sResolvedTaps& E, double G, const double* T)
{
    double b[5], c[5], d[5], e[5];
    site.Gather(B, b);
    site.Gather(C, c);
    site.Gather(D, d);
    site.Gather(E, e);
    double sB = 0, sC = 0;
    correlat::SideScorePair<n>(A, b, c, T[27], sB, sC);
    const int q = D.n;
    double rB = 0, rC = 0;
    correlat::DividePair(n * Sum(d, D.n), q * Sum(b, n) + 0.5, n * Sum(e, E.n), q * Sum(c, n) + 0.5, rB, rC);
    const double sum = sB + sC;
    const double w = sum > kFltEps ? sB / sum : 0.5;
    const double estimate = (w * rC + (1 - w) * rB) * G;
    return NeutralPull(estimate, G, rB, rC, T[28], T[29], T[30]);
}

// Flat codes at a green site: the mean of the two nearest samples of the wanted colour (32),
// or that mean times the site's green over the greens at the same places (33). rowColour:
// the colour lies left and right of the site.
uint16_t FlatEstimate(int code, const sSite& site, bool rowColour, double G, double M, double W, const double* T)
{
    const int dr = rowColour ? 0 : 1, dc = rowColour ? 1 : 0;
    const double C = (site.M(-dr, -dc) + site.M(dr, dc)) * 0.5;
    if (code != CDemosaicCorrelat::kCodeRatio)
        return MoireRule(C, M, W);
    if (C <= T[42])
        return ToSample(G);
    const double g = (site.G(-dr, -dc) + site.G(dr, dc)) * 0.5;
    return MoireRule(G * C / g, M, W);
}

// The two ratio sets of one direction of the constant-ratio test: its greens (1 for a green of
// at most 0.1) over its colour samples from the first and from the second on (a colour of at
// most 0.5 leaves the green as it is), and their RatioCv.
void DirectionSets(const double* g, const double* c, correlat::sMeanSd* sets, double* setCv)
{
    double r0[3], r1[3];
    for (int k = 0; k < 3; ++k) {
        const double gk = g[k] > 0.1 ? g[k] : 1.0;
        r0[k] = c[k] > 0.5 ? gk / c[k] : gk;
        r1[k] = c[k + 1] > 0.5 ? gk / c[k + 1] : gk;
    }
    sets[0] = MeanSd(r0, 3);
    sets[1] = MeanSd(r1, 3);
    setCv[0] = correlat::RatioCv(sets[0]);
    setCv[1] = correlat::RatioCv(sets[1]);
}

bool IsFlatCode(int code)
{
    return code > 13;
}

// Whether estimate u (0 the first, 1 the second) counts in mix x second + (1 - mix) x first.
// SideRatioEstimate's estimates are always finite, so a weight of 0 makes the product a zero:
// leaving the estimate out (as 0) changes at most the sign of a zero result, which the moire
// rule and the conversion to a sample treat alike.
bool MixesIn(int u, double mix)
{
    return u == 0 ? mix != 1.0 : mix != 0.0;
}

}  // namespace

uint16_t CDemosaicCorrelat::InterpolateOppositeColour(const uint16_t* s, const uint16_t* pixel, const uint8_t* work,
                                                      double F, double W) const
{
    const double* T = fTuning;
    const sSite site{s, fBayerWidth, pixel, fOutRowAt, 0, true, fBayerRowAt};
    const double G = pixel[1];
    const int code = work[0];
    const double M = (F > 1e-5 && W > 0.1) ? G / F : -1.0;
    if (W > 0.9 && code == kCodeMoire)
        return ToSample(M);
    if (code == 14 || code == 15 || code > kCodeMoire)
        return ToSample(G);
    if (code == kCodeMoire && W > 0.1)
        return ToSample(M);
    const double diag = (site.M(-1, -1) + site.M(-1, 1) + site.M(1, -1) + site.M(1, 1)) * 0.25;
    if (code == kCodeFlat || code == kCodeMoire)
        return MoireRule(diag, M, W);
    if (code == kCodeRatio) {
        if (!(diag > T[43]))
            return ToSample(G);
        const double R = ((site.G(-1, -1) + site.G(-1, 1) + site.G(1, -1) + site.G(1, 1)) * 0.25) / diag;
        if (!(R > 0))
            return ToSample(G);
        return MoireRule(G / R, M, W);
    }
    const sResolvedOpp& line = kOppResolved[code < 14 ? code : code - 2];
    double A[5];
    site.Gather(line.a, A);
    return MoireRule(line.a.n == 5 ? SideRatioEstimate<5>(A, site, line.b, line.c, line.d, line.e, G, T)
                                    : SideRatioEstimate<4>(A, site, line.b, line.c, line.d, line.e, G, T),
                     M, W);
}

bool CDemosaicCorrelat::OppositeColourPass()
{
    int32_t rowEnd = 0, outFirst = 0, outEnd = 0, elemFirst = 0;
    const int32_t first = GetRowRange(6, 6, rowEnd, outFirst, outEnd, elemFirst);
    const int32_t u = (fBayerLeft < 6 || fOutStartElem < 18) ? 6 : 0;
    const int32_t cEnd = std::min(fBayerColLimit - u, fBayerWidth - 6);
    const uint16_t* bayer = fBayer->fBuffer.pUS;
    uint16_t* out = fRGB->fBuffer.pUS;
    for (int32_t y = first; y < rowEnd; ++y) {
        const int32_t outRow = y - fBayerTop;
        if (outRow == outEnd)
            break;
        SetOutputRowOffsets(outRow);
        SelectMoireRow(y);
        const bool redRow = (y & 1) == 0;
        int32_t x = fBayerLeft + u;
        x += (x & 1) != (redRow ? 0 : 1) ? 1 : 0;
        const int32_t end = redRow ? cEnd : cEnd - 1;
        const uint8_t* work = fWork->GetRow(y);
        uint16_t* rowOut = out + size_t(outRow) * size_t(fOutWidth) * 3;
        const uint16_t* rowIn = bayer + size_t(y) * size_t(fBayerWidth);
        const int wanted = redRow ? 2 : 0;
        for (; x < end; x += 2) {
            uint16_t* P = rowOut + size_t(x - fBayerLeft) * 3;
            double F = 0, W = 0;
            MoirePull(x, redRow ? 1 : 0, F, W);
            if (P[wanted] == 0)
                P[wanted] = InterpolateOppositeColour(rowIn + x, P, work + size_t(x) * 2, F, W);
        }
        if (redRow && (y & 255) == 0 && !Progress(2))
            return false;
    }
    SetOutputRowOffsets(8);
    return true;
}

uint16_t CDemosaicCorrelat::DecideRedAtGreen(const uint16_t* s, uint8_t* code0, uint8_t* code1, double& mix,
                                             double line[5], double F, double W, const uint16_t* pixel,
                                             bool redRow) const
{
    const double* T = fTuning;
    const sSite site{s, fBayerWidth, pixel, fOutRowAt, 0, redRow, fBayerRowAt};
    const double G = s[0];
    const double M = (F > 1e-5 && W > 0.1) ? G / F : -1.0;
    if (W > 0.9) {
        *code0 = *code1 = kCodeMoire;
        return ToSample(M);
    }
    // Red lies in the row on a red row, in the column on a blue row.
    const sResolvedSite* table = (redRow ? kRowResolved : kColumnResolved).data();

    // Scored in vector lanes with the other sites of its group of eight.
    const correlat::sCandidateLanes* group = fCandidateLanes;
    const ptrdiff_t lane = group != nullptr && group->first != nullptr && s >= group->first && s <= group->first + 14
                               ? (s - group->first) / 2
                               : -1;

    // Constant-ratio test.
    {
        double g[6][3];
        int best = 0;
        double q = 0, bestMean = 0;  // the best set's RatioCv and mean
        const bool setsInLanes = lane >= 0 && group->haveSets;
        if (setsInLanes) {
            // The lanes chose the best set: only its values are read.
            best = group->bestSet[lane];
            q = group->setCv[best][lane];
            bestMean = group->setMean[best][lane];
        } else {
            double cv[6][4];
            correlat::sMeanSd sets[12];
            double setCv[12];
            // One body per direction with its table entry known when compiled, so that every
            // tap's source and offset fold. The flank greens are read only for the best set.
            auto direction = [&]<size_t d>(std::integral_constant<size_t, d>) {
                site.Gather(kRatioDirs[d].g, g[d]);
                site.Gather(kRatioDirs[d].c, cv[d]);
                if (!fColourLanes)
                    DirectionSets(g[d], cv[d], sets + 2 * d, setCv + 2 * d);
            };
            [&]<size_t... D>(std::index_sequence<D...>) {
                (direction(std::integral_constant<size_t, D>()), ...);
            }(std::make_index_sequence<6>());
            if (fColourLanes) {
                // Set 2d + h in lane 2d + h: the greens of direction d over its colour samples
                // from the h-th on (lanes 12 to 15 unused).
                alignas(64) double greens[3][16], colours[3][16];
                for (int k = 0; k < 3; ++k)
                    for (int j = 12; j < 16; ++j)
                        greens[k][j] = colours[k][j] = 0;
                for (int d = 0; d < 6; ++d)
                    for (int h = 0; h < 2; ++h)
                        for (int k = 0; k < 3; ++k) {
                            greens[k][2 * d + h] = g[d][k];
                            colours[k][2 * d + h] = cv[d][k + h];
                        }
                correlat::RatioSetLanes(greens, colours, sets, setCv);
            }
            for (int k = 1; k < 12; ++k)
                if (setCv[k] < setCv[best])
                    best = k;
            q = setCv[best];
            bestMean = sets[best].mean;
        }
        if (!(q > T[38])) {
            const int d = best / 2, from = best & 1;
            if (setsInLanes)
                site.Gather(kRatioResolved[d][0], g[d]);
            double l[4], r[4];
            site.Gather(kRatioResolved[d][1], l);
            site.Gather(kRatioResolved[d][2], r);
            double S[3], U[3], V[3], X[3], Y[3];
            for (int k = 0; k < 3; ++k) {
                S[k] = g[d][k];
                U[k] = l[k + from];
                V[k] = r[k + from];
                X[k] = U[k] <= 0.5 ? S[k] : S[k] / U[k];
                Y[k] = V[k] <= 0.5 ? S[k] : S[k] / V[k];
            }
            const correlat::sMeanSd sx = MeanSd(X, 3), sy = MeanSd(Y, 3);
            const correlat::sMeanSd ss = MeanSd(S, 3), su = MeanSd(U, 3), sv = MeanSd(V, 3);
            double du = 0, dv = 0;
            for (int k = 0; k < 3; ++k) {
                du += std::fabs(S[k] - U[k]);
                dv += std::fabs(S[k] - V[k]);
            }
            du /= 3;
            dv /= 3;
            const bool fail = sx.mean < kFltEps || sx.sd / sx.mean < q || correlat::RatioCv(sy) < q ||
                              (ss.mean > su.mean - su.sd && ss.mean < su.mean + su.sd) ||
                              (ss.mean > sv.mean - sv.sd && ss.mean < sv.mean + sv.sd) || du < ss.sd * T[39] ||
                              dv < ss.sd * T[39] || (du / ss.mean < T[40] && dv / ss.mean < T[40]);
            if (!fail) {
                *code0 = *code1 = uint8_t(d);
                site.Gather(kCandidatesResolved[d], line);
                return MoireRule(G / bestMean, M, W);
            }
        }
    }

    // Candidate scoring.
    double cand[14][5], total[14];
    int best = 0, second = 1;
    if (lane >= 0 && group->haveChoice) {
        // Scored, totalled and chosen in vector lanes; only the two best lines are read.
        for (int j = 0; j < 14; ++j)
            total[j] = group->total[j][lane];
        best = group->best[lane];
        second = group->second[lane];
        for (int k = 0; k < 5; ++k) {
            cand[best][k] = group->cand[best][k][lane];
            cand[second][k] = group->cand[second][k][lane];
        }
    } else {
        double lineCv[14], sideCv[14], sideScore[14];
        int bestSide[14];
        if (fColourLanes) {
            // The lines gathered sample by sample, line j in lane j (lanes 14 and 15 unused),
            // and scored in vector lanes: the same values as the plain scores below.
            alignas(64) double lanes[3][5][16];
            for (auto& line : lanes)
                for (auto& sample : line)
                    sample[14] = sample[15] = 0;
            auto gather = [&]<size_t j>(std::integral_constant<size_t, j>) {
                site.Gather(kCandidates[j], cand[j]);
                for (int k = 0; k < 5; ++k)
                    lanes[0][k][j] = cand[j][k];
                site.Gather(kSides[j].s0, &lanes[1][0][j], 16);
                site.Gather(kSides[j].s1, &lanes[2][0][j], 16);
            };
            [&]<size_t... J>(std::index_sequence<J...>) {
                (gather(std::integral_constant<size_t, J>()), ...);
            }(std::make_index_sequence<14>());
            correlat::ScoreCandidateLanes(lanes[0], lanes[1], lanes[2], T[27], bestSide, sideScore, sideCv, lineCv);
        } else {
            auto candidate = [&]<size_t j>(std::integral_constant<size_t, j>) {
                site.Gather(kCandidates[j], cand[j]);
                double s0[5], s1[5];
                site.Gather(kSides[j].s0, s0);
                site.Gather(kSides[j].s1, s1);
                ScoreCandidate(cand[j], s0, s1, T[27], bestSide[j], sideScore[j], sideCv[j], lineCv[j]);
            };
            [&]<size_t... J>(std::index_sequence<J...>) {
                (candidate(std::integral_constant<size_t, J>()), ...);
            }(std::make_index_sequence<14>());
        }
        // The codes the green pass left at the four cross neighbours vote for vertical or
        // horizontal.
        const ptrdiff_t row = ptrdiff_t(2) * fBayerWidth;
        const uint8_t votes[4] = {code0[-row], code0[-2], code0[2], code0[row]};
        int zeros = 0, ones = 0;
        for (const uint8_t v : votes) {
            zeros += v == 0;
            ones += v == 1;
        }
        correlat::ChooseCandidates(sideCv, sideScore, lineCv, zeros >= 3, ones >= 3, T, total, best, second);
    }
    double w = 0;
    if (total[second] < T[6]) {
        const double sum = total[best] + total[second];
        w = sum < kFltEps ? 0.5 : total[best] / sum;
    }
    if ((best == 0 && second == 1) || (best == 1 && second == 0)) {
        bool agree = true;
        for (int k = 0; k < 3; ++k) {
            const double d = total[fDirTable[k + 3]] - total[fDirTable[k]];
            agree = agree && (best == 0 ? d >= 0.05 : d <= -0.05);
        }
        if (agree && w >= 1e-5)
            w = 0;
    }
    mix = w;
    if (total[best] > T[6]) {
        const int flatCode = G > T[42] ? kCodeRatio : kCodeFlat;
        *code0 = uint8_t(flatCode);
        return FlatEstimate(flatCode, site, redRow, G, M, W, T);
    }
    double estimate[2];
    for (int u = 0; u < 2; ++u) {
        const int code = u == 0 ? best : second;
        *(u == 0 ? code0 : code1) = uint8_t(code);
        std::copy_n(cand[code], 5, line);
        estimate[u] = MixesIn(u, mix) ? SideRatioEstimate<5>(line, site, table[code].b, table[code].c, table[code].d,
                                                          table[code].e, G, T)
                                      : 0.0;
    }
    return MoireRule(mix * estimate[1] + (1 - mix) * estimate[0], M, W);
}

uint16_t CDemosaicCorrelat::FollowBlueAtGreen(const uint16_t* s, const uint8_t* code0, const uint8_t* code1,
                                              const double line[5], const uint16_t* pixel, double mix, double F,
                                              double W, bool redRow) const
{
    const double* T = fTuning;
    const sSite site{s, fBayerWidth, pixel, fOutRowAt, 2, !redRow, fBayerRowAt};
    const double G = s[0];
    const double M = (F > 1e-5 && W > 0.1) ? G / F : -1.0;
    if (W > 0.9)
        return ToSample(M);
    // Blue lies in the column on a red row, in the row on a blue row.
    const bool rowColour = !redRow;
    const sResolvedSite* table = (rowColour ? kRowResolved : kColumnResolved).data();
    double estimate[2];
    for (int u = 0; u < 2; ++u) {
        const int code = u == 0 ? *code0 : *code1;
        if (IsFlatCode(code))
            return FlatEstimate(code == kCodeRatio ? kCodeRatio : kCodeFlat, site, rowColour, G, M, W, T);
        estimate[u] = MixesIn(u, mix) ? SideRatioEstimate<5>(line, site, table[code].b, table[code].c, table[code].d,
                                                          table[code].e, G, T)
                                      : 0.0;
    }
    return MoireRule(mix * estimate[1] + (1 - mix) * estimate[0], M, W);
}

uint16_t CDemosaicCorrelat::InterpolateRedAtGreenInRedRow(const uint16_t* site, uint8_t* code0, uint8_t* code1,
                                                          double& mix, double line[5], double F, double W,
                                                          const uint16_t* pixel) const
{
    return DecideRedAtGreen(site, code0, code1, mix, line, F, W, pixel, true);
}

uint16_t CDemosaicCorrelat::InterpolateRedAtGreenInBlueRow(const uint16_t* site, uint8_t* code0, uint8_t* code1,
                                                           double& mix, double line[5], double F, double W,
                                                           const uint16_t* pixel) const
{
    return DecideRedAtGreen(site, code0, code1, mix, line, F, W, pixel, false);
}

uint16_t CDemosaicCorrelat::InterpolateBlueAtGreenInRedRow(const uint16_t* site, const uint8_t* code0,
                                                           const uint8_t* code1, const double line[5],
                                                           const uint16_t* pixel, double mix, double F,
                                                           double W) const
{
    return FollowBlueAtGreen(site, code0, code1, line, pixel, mix, F, W, true);
}

uint16_t CDemosaicCorrelat::InterpolateBlueAtGreenInBlueRow(const uint16_t* site, const uint8_t* code0,
                                                            const uint8_t* code1, const double line[5],
                                                            const uint16_t* pixel, double mix, double F,
                                                            double W) const
{
    return FollowBlueAtGreen(site, code0, code1, line, pixel, mix, F, W, false);
}

void correlat::RatioSetsOfDirections(const double (*g)[3], const double (*c)[4], sMeanSd* sets, double* setCv)
{
    for (int d = 0; d < 6; ++d)
        DirectionSets(g[d], c[d], sets + 2 * d, setCv + 2 * d);
}

void correlat::ScoreCandidates(const double (*cand)[5], const double (*s0)[5], const double (*s1)[5],
                               double offsetFactor, int* side, double* score, double* sideCv, double* lineCv)
{
    for (int j = 0; j < 14; ++j)
        ScoreCandidate(cand[j], s0[j], s1[j], offsetFactor, side[j], score[j], sideCv[j], lineCv[j]);
}

bool CDemosaicCorrelat::GreenSiteColourPass()
{
    fColourLanes = ProcessorHasAvx512() && VectorCodeAllowed();
    const bool done = GreenSiteRows();
    fColourLanes = false;
    return done;
}

bool CDemosaicCorrelat::GreenSiteRows()
{
    int32_t rowEnd = 0, outFirst = 0, outEnd = 0, elemFirst = 0;
    const int32_t first = GetRowRange(6, 6, rowEnd, outFirst, outEnd, elemFirst);
    const int32_t right = fBayerColLimit;
    // A kernel reaches five columns to either side.
    const int32_t endRed = std::min(right + (right & 1) - 7, fBayerWidth - 6);
    const int32_t endBlue = std::min(right - (right & 1) - 6, fBayerWidth - 6);
    const uint16_t* bayer = fBayer->fBuffer.pUS;
    uint16_t* out = fRGB->fBuffer.pUS;
    double line[5] = {};  // carried from site to site, in order
    // With the colour lanes, the deciding kernel's lines and sets of eight sites at a time.
    std::unique_ptr<correlat::sCandidateLanes> lanes;
    // Lines 5 and 13 of the last groups of each colour's rows, for the groups two rows below:
    // the group whose first site lies in columns 16k .. 16k + 15 of a row of parity p at
    // p * rowRecords + k.
    std::vector<correlat::sCandidatesBelow> below;
    const size_t rowRecords = size_t(fBayerWidth) / 16 + 1;
    if (fColourLanes) {
        lanes = std::make_unique<correlat::sCandidateLanes>();
        below.resize(2 * rowRecords);
    }
    correlat::sCandidateLanes* group = lanes.get();
    fCandidateLanes = group;
    for (int32_t y = first; y < rowEnd; ++y) {
        const int32_t outRow = y - fBayerTop;
        SetOutputRowOffsets(outRow);
        SelectMoireRow(y);
        const bool redRow = (y & 1) == 0;
        int32_t x = fBayerLeft + 6;
        x += (x & 1) != (redRow ? 1 : 0) ? 1 : 0;
        const int32_t end = redRow ? endRed : endBlue;
        uint8_t* work = fWork->GetRow(y);
        uint16_t* rowOut = out + size_t(outRow) * size_t(fOutWidth) * 3;
        const uint16_t* rowIn = bayer + size_t(y) * size_t(fBayerWidth);
        if (group != nullptr)
            group->first = nullptr;
        for (; x < end; x += 2) {
            uint16_t* P = rowOut + size_t(x - fBayerLeft) * 3;
            // The next eight sites' candidate lines, ratio sets and choices in lanes, where all
            // eight lie in the row.
            if (group != nullptr && P[0] == 0 && (group->first == nullptr || rowIn + x > group->first + 14) &&
                x + 14 < end) {
                // Lines 1 and 11 come from the group 16 columns left where it was scored.
                constexpr ptrdiff_t kGroupStep = 2 * correlat::sCandidateLanes::kLanes;
                const bool afterLeft = group->first != nullptr && group->first + kGroupStep == rowIn + x;
                correlat::CandidateLanes(rowIn + x, fBayerWidth, P, fOutRowAt, fTuning[27], afterLeft, *group,
                                         &below[size_t(y & 1) * rowRecords + size_t(x) / 16]);
                correlat::ColourRatioLanes(rowIn + x, fBayerWidth, P, fOutRowAt, redRow, *group);
                // The cross neighbours' codes of each site, as the deciding kernel counts them.
                uint8_t votes0 = 0, votes1 = 0;
                const ptrdiff_t row = ptrdiff_t(2) * fBayerWidth;
                for (int j = 0; j < correlat::sCandidateLanes::kLanes; ++j) {
                    const uint8_t* c = work + size_t(x + 2 * j) * 2;
                    const uint8_t votes[4] = {c[-row], c[-2], c[2], c[row]};
                    int zeros = 0, ones = 0;
                    for (const uint8_t v : votes) {
                        zeros += v == 0;
                        ones += v == 1;
                    }
                    votes0 |= uint8_t((zeros >= 3 ? 1 : 0) << j);
                    votes1 |= uint8_t((ones >= 3 ? 1 : 0) << j);
                }
                correlat::ChooseCandidateLanes(votes0, votes1, fTuning, *group);
                group->first = rowIn + x;
            }
            double Fr = 0, Wr = 0, Fb = 0, W = 0;
            MoirePull(x, 0, Fr, Wr);
            MoirePull(x, 1, Fb, W);
            double mix = 1.0;
            uint8_t* c0 = work + size_t(x) * 2;
            if (P[0] == 0)
                P[0] = redRow ? InterpolateRedAtGreenInRedRow(rowIn + x, c0, c0 + 1, mix, line, Fr, W, P)
                              : InterpolateRedAtGreenInBlueRow(rowIn + x, c0, c0 + 1, mix, line, Fr, W, P);
            if (P[2] == 0)
                P[2] = redRow ? InterpolateBlueAtGreenInRedRow(rowIn + x, c0, c0 + 1, line, P, mix, Fb, W)
                              : InterpolateBlueAtGreenInBlueRow(rowIn + x, c0, c0 + 1, line, P, mix, Fb, W);
        }
        if (redRow && (y & 63) == 0 && !Progress(4)) {
            fCandidateLanes = nullptr;
            return false;
        }
    }
    fCandidateLanes = nullptr;
    SetOutputRowOffsets(8);
    return true;
}
