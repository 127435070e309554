#pragma once
// CLensDiffusion: the three coefficients of the raw correction's diffusion filter for a lens,
// from the built-in diffusion values (one per focus step of a lens, focal position and
// accessory). A lens the table does not carry takes the nearest record; an empty table has
// no value (-1) and the lookup is false.

#include <cstdint>

class CLensDiffusion {
public:
    virtual ~CLensDiffusion() = default;

    /// From the 32 bytes of lens data. Returns whether a value was found; value gets it (-1
    /// without).
    static bool GetDiffusion(double out[3], const uint8_t lensData[32], double* value = nullptr);
    /// The default lens: 80 mm, no accessories, focus step 14.
    static bool GetDefaultDiffusion(double out[3], double* value = nullptr);

    static bool GetCoefficients(double out[3], int32_t focalMin, int32_t focalMax, int32_t focal, int32_t extension,
                                bool converter, int32_t step, double* value = nullptr);
    static double LookUp(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t extension, bool converter,
                         int32_t step);
    /// The matching record, else the nearest; -1 for an empty table.
    static int32_t FindRecord(int32_t focalMin, int32_t focalMax, int32_t focal, int32_t accessory);
};
