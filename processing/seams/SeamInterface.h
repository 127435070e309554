#pragma once
// The seam correction behind the raw files' and captures' stitch interface: it chooses the
// split or the stitch correction for the sensor, applies the recipes stored with the raw file
// or detects the seams anew, and keeps the recipes of the run in the interface.

#include "core/rawimage/RawImageFileServices.h"

#include <cstdint>

class CSplitBase;

class CSeamInterfaceService : public CStitchService {
public:
    bool Run(CStitchInterface& stitch, uint16_t* raw, int32_t width, int32_t height, int32_t bayerPhase,
             const sStitchSensorValues& values, bool readStored, bool* detected) override;

    /// Copies the model a correction chose into the recipes (either may be null). False
    /// (logged) without a correction or for a model a recipe cannot carry.
    static bool RetrieveCorrection(const CSplitBase* correction, sStitchRecipe* stitchRecipe,
                                   sSplitRecipe* splitRecipe);
    /// The limits of some camera backs (codes 50 to 52) on the two-half sensors 8, 9, 11 and
    /// 13. False (logged) for back model 0 or without a stitch correction where one is needed.
    static bool SetBackSpecificParams(int32_t ccdType, int32_t backModel, CSplitBase* correction);
    /// Traces the channel means of the four quadrants of a phase-0 raw buffer and their
    /// differences across the seams; false for an empty buffer.
    static bool LogSplitQuadrantStats(const uint16_t* buffer, int32_t width, int32_t height);
    /// Hands a stored recipe to the correction of its kind: true when a model is to be
    /// applied.
    static bool HandOver(const sStitchRecipe& recipe, CSplitBase& correction);
    static bool HandOver(const sSplitRecipe& recipe, CSplitBase& correction, int32_t logLevel);
};
