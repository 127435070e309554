/*
 * Sets up a 6 by 4 colour chart with its Lab references and calibrates it without fitting a colour
 * matrix. The constructor picks the patches that the base class steps read, and FitColorMatrix
 * runs those steps on a fresh copy of the measured colours, so these have to be set first.
 */
#include "processing/color/ColorTargetCC.h"

namespace {

// (L*, a*, b*) of the patches, column by column (rows 0 to 3 of column 0, then column 1 ...).
const double kReferenceLab[24][3] = {
    {38.02, 12.21, 14.37},  {61.74, 27.61, 58.22},   {29.66, 27.41, -51.15}, {96.0, -0.0002, 0.0002},
    {66.37, 13.07, 16.99},  {41.22, 17.61, -43.16},  {55.48, -41.1, 33.63},  {81.35, -0.0002, 0.0001},
    {51.04, 0.36, -22.19},  {51.61, 42.91, 14.73},   {41.22, 50.94, 25.94},  {66.67, -0.0002, 0.0001},
    {43.21, -16.87, 21.96}, {30.88, 26.07, -23.5},   {81.35, -3.92, 79.11},  {51.61, -0.0001, 0.0001},
    {56.39, 12.61, -25.49}, {72.43, -28.41, 59.48},  {51.61, 48.96, -15.81}, {35.98, -0.0001, 0.0001},
    {71.62, -30.59, 1.14},  {71.62, 12.37, 67.05},   {51.61, -21.65, -26.65}, {20.44, -0.0001, 0.0001},
};

}  // namespace

CColorTargetCC::CColorTargetCC() : CColorTargetBase(6, 4)
{
    fStandardLutN = 2;
    fReproLutN = 2;
    fLargeSampleFraction = 0.75;
    fSmallSampleFraction = 0.33;
    fExposureColumn = 3;
    fExposureRow = 3;
    fWhiteColumn = 2;
    fWhiteRow = 3;
    for (int32_t c = 0; c < 6; ++c)
        for (int32_t r = 0; r < 4; ++r) {
            // The table runs down the columns, hence c * 4 + r: the white-balance patch (2, 3) is
            // entry 11, L* 66.67.
            for (int32_t k = 0; k < 3; ++k)
                At(kReference, c, r, k) = kReferenceLab[c * 4 + r][k];
            FlagAt(c, r, 0) = r < 3 ? 1 : 0;
        }
}

CColorTargetCC::~CColorTargetCC() = default;

ResultCode CColorTargetCC::FitColorMatrix(CVector3& gains)
{
    ResetWorking();
    ComputeExposureScale();
    // Held until the end, because an exposure warning does not stop the remaining steps.
    const ResultCode result = ComputeWhiteBalance();
    ComputePatchWeights();
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t c = 0; c < fColumns; ++c) {
            At(kWeights, c, r, 1) = 1.0;
            At(kWeights, c, r, 2) = 1.0;
        }
    // With channels 1 and 2 at 1.0, channel 0 becomes (1 + 1) / (1 + 1) = 1, so ApplyWeights
    // changes nothing.
    NormalizeWeights();
    ApplyWeights();
    ResetCurves();
    gains = fGains;
    return result;
}
