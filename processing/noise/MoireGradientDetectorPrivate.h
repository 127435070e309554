#pragma once
// What the gradient detector's plain unit shares with its AVX-512 unit: the constants of the
// measures and the row loops that take eight sites a step. Each lane does the plain measure's
// operations in the same order in double precision, and the integer class sums are the plain
// ones, so the map is the plain code's bit for bit. The vector unit is built for a wider target
// than this header's other users: nothing here is code a unit could compile and the linker
// then take for every unit.

#include <cstdint>

struct sMoireSiteParams {
    double lo = 0, hi = 0;      // the clamp of a neighbour difference, as factors of the centre
    double noise = 0;           // differences below this in magnitude count as 0
    double darkCentre = 0;      // centres below this give 0
    double dark = 0;            // class means below this give 0 (labelling variant)
    double o = 0, k4 = 0, z = 0, levelOffset = 0;  // labelling variant
    double gain = 0;            // variant without labelling
};

/// The green measure over the greens x, x + 2, ... of row `row` (rows up and down beside it),
/// eight a step while all eight lie before xEnd and their reads lie inside the width. Returns
/// the first green left for the plain loop.
int32_t MoireGreenRowAvx512(const uint16_t* up, const uint16_t* row, const uint16_t* down, float* out, int32_t x,
                            int32_t xEnd, int32_t width, const sMoireSiteParams& p);

/// The labelling variant of the red or blue measure over the sites x, x + 2, ... of a site row,
/// rows the window's seven rows (the site's in the middle); it sums the classes itself, and a
/// step whose classes all span little is 0 without sums. Same stepping and return as the green
/// loop.
int32_t MoireRedBlueLabellingRowAvx512(const uint16_t* const rows[7], float* out, int32_t x, int32_t xEnd,
                                       int32_t width, const sMoireSiteParams& p);

/// The variant without labelling over the sites x, x + 2, ... of a site row: rows as above, cols
/// the band's column sums e3, o2, o4 and their squares e3q, o2q, o4q, each width long. Same
/// stepping and return as the green loop.
int32_t MoireRedBlueWholeWindowRowAvx512(const uint16_t* const rows[7], const int64_t* const cols[6], float* out,
                                         int32_t x, int32_t xEnd, int32_t width, const sMoireSiteParams& p);

/// values[i] / n for whole numbers 0 <= values[i] < 2^52 and n 2^k times an odd number below 16,
/// as the measures' class statistics divide without the divider: the quotient of the division,
/// bit for bit. For the tests.
void MoireDivideAvx512(const double* values, double* quotients, int32_t count, int32_t n);

/// Moves a band's column sums down two rows over columns x .. end - 1, eight a step while
/// eight remain: rows are the rows gained and lost by E3, O2 and O4 in turn (gained first),
/// cols e3, e3q, o2, o2q, o4, o4q. Returns the first column left for the plain loop.
int32_t MoireAdvanceColumnsAvx512(const uint16_t* const rows[6], int64_t* const cols[6], int32_t x, int32_t end);
