#pragma once
// CColorTargetCC: the classic 24-patch colour checker, six columns by four rows with the
// neutral row last (white to black). Its calibration derives the exposure scale and the
// white-balance gains and resets the tone curves; it fits no colour matrix.

#include "processing/color/ColorTarget.h"

class CColorTargetCC : public CColorTargetBase {
public:
    static constexpr int32_t kFitPatchCount = 18;

    /// The chart's reference Lab values and fit flags (the chromatic rows 0 to 2).
    CColorTargetCC();
    ~CColorTargetCC() override;

    /// Exposure from the patch (3, 3), white balance from (2, 3), unit weights, identity
    /// curves; the gains go to `gains`. The white balance's result code.
    ResultCode FitColorMatrix(CVector3& gains) override;
    int32_t GetFitPatchCount() const override { return kFitPatchCount; }
};
