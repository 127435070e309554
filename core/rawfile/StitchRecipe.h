#pragma once
// sStitchRecipe: how the seam between the separately read halves of a sensor is joined. The
// seam correction finds and applies it; raw files and capture records only carry it. The
// meaning of the values belongs to the seam correction: the records keep them as they are.

#include <cstdint>

/// The seam models shared by the recipes and the seam corrections. The stitch correction
/// uses 0 to 3; the split correction all of them. FORCE_RE_DETECTION: no usable recipe.
enum eSeamModel : uint8_t {
    eNoCorrection = 0,   // no seam, nothing to correct
    eChannelOffset = 1,  // one additive offset per Bayer channel
    eGlobalNOrder = 2,   // one polynomial in the pixel value
    eYCorrection = 3,    // one polynomial along the seam (in the row)
    eYChannel = 4,       // four polynomials along the seam, one per channel
    eChanPoly = 5,       // four polynomials in the value, one per channel
    FORCE_RE_DETECTION = 25,
};

/// A seam polynomial has at most three coefficients.
constexpr int32_t MAXPOLYORDER = 2;

/// A polynomial of a recipe: coef[0] + coef[1] x + coef[2] x^2 up to its order; 255 marks a
/// slot that was never filled.
struct sRecipePoly {
    uint8_t order = 255;
    double coef[3] = {0, 0, 0};

    bool operator==(const sRecipePoly& other) const
    {
        return order == other.order && coef[0] == other.coef[0] && coef[1] == other.coef[1] &&
               coef[2] == other.coef[2];
    }
};

struct sStitchRecipe {
    /// The strategy that stands for "not detected yet".
    static constexpr uint8_t kNotDetected = 25;

    uint8_t stitchStrategy = kNotDetected;
    uint8_t polyOrder = 255;
    /// The strategy's parameters (offsets or polynomial coefficients).
    double values[4] = {0, 0, 0, 0};

    bool operator==(const sStitchRecipe& other) const
    {
        return stitchStrategy == other.stitchStrategy && polyOrder == other.polyOrder &&
               values[0] == other.values[0] && values[1] == other.values[1] && values[2] == other.values[2] &&
               values[3] == other.values[3];
    }
};

/// sSplitRecipe: how each of the three seams of a split sensor (the vertical seam above and
/// below the horizontal one, and the horizontal seam) is corrected: a strategy and four
/// polynomials, one per Bayer channel. Channel offsets keep the offset as coef[0] of order
/// 0; the common polynomials of strategies 2 and 3 stand in all four.
struct sSplitRecipe {
    static constexpr int kGroups = 3;
    static constexpr int kSubBlocks = 4;
    static constexpr uint8_t kUnused = 255;

    using sSubBlock = sRecipePoly;

    uint8_t strategy[kGroups] = {sStitchRecipe::kNotDetected, sStitchRecipe::kNotDetected,
                                 sStitchRecipe::kNotDetected};
    sSubBlock groups[kGroups][kSubBlocks];

    bool operator==(const sSplitRecipe& other) const
    {
        for (int g = 0; g < kGroups; ++g) {
            if (strategy[g] != other.strategy[g])
                return false;
            for (int b = 0; b < kSubBlocks; ++b) {
                if (!(groups[g][b] == other.groups[g][b]))
                    return false;
            }
        }
        return true;
    }
};

/// A plain copy of the whole recipe.
inline void CopySplitRecipe(sSplitRecipe& destination, const sSplitRecipe& source) { destination = source; }
