#pragma once
// sStitchRecipe: how the seam between the separately read halves of a sensor is joined. The
// seam correction finds and applies it; raw files and capture records only carry it. The
// meaning of the values belongs to the seam correction: the records keep them as they are.

#include <cstdint>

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

/// sSplitRecipe: how each of the three seam groups of a sensor read out in halves is
/// corrected. A group has a strategy and four sub-blocks; a sub-block uses the first n + 1 of
/// its three coefficients, and n = 255 marks it unused.
struct sSplitRecipe {
    static constexpr int kGroups = 3;
    static constexpr int kSubBlocks = 4;
    static constexpr uint8_t kUnused = 255;

    struct sSubBlock {
        uint8_t n = kUnused;
        double coef[3] = {0, 0, 0};

        bool operator==(const sSubBlock& other) const
        {
            return n == other.n && coef[0] == other.coef[0] && coef[1] == other.coef[1] && coef[2] == other.coef[2];
        }
    };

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
