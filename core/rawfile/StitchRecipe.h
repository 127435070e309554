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
