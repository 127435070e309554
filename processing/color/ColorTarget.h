#pragma once
// CColorTargetBase: the analysis of a colour chart held as patch images of one pixel per
// patch (columns x rows): the reference and measured colours the target driver hands in, the
// working colours derived from them, per-patch weights and flags. It derives the exposure
// scale and white-balance gains, weighs the patches and keeps three 16-bit tone curves;
// each chart type fits its colour matrix in FitColorMatrix.

#include "core/foundation/Matrix3x.h"
#include "core/foundation/Matrix3x3.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <memory>
#include <vector>

class CGenImage;

class CColorTargetBase {
public:
    /// The patch images: three doubles a patch, five for the weights, five bytes for the
    /// flags (byte 0: 1 when the patch takes part in the colour fit).
    enum eImageKind : int32_t {
        kReference = 0,
        kMeasured = 1,
        kWorking = 2,
        kWeights = 3,
        kFlags = 4,
        kFitted = 5,
        kResidual = 6,
    };
    /// Result of NormalizeWeights when the weights spread more than three times.
    static constexpr ResultCode kWarningWeightsSpread = MakeResultStatus(225, 2);
    static constexpr int32_t kCurveLength = 65536;

    CColorTargetBase(int32_t columns, int32_t rows);
    virtual ~CColorTargetBase();
    CColorTargetBase(const CColorTargetBase&) = delete;
    CColorTargetBase& operator=(const CColorTargetBase&) = delete;

    /// Copies of the three tone curves.
    virtual std::vector<uint16_t> GetRedCurve() const { return fCurves[0]; }
    virtual std::vector<uint16_t> GetGreenCurve() const { return fCurves[1]; }
    virtual std::vector<uint16_t> GetBlueCurve() const { return fCurves[2]; }
    /// The image of a kind; null for a kind not held (the working image before a fit).
    virtual CGenImage* GetImage(int32_t kind) const;
    /// The three-channel image of a kind as a list of patch colours (column form, patch
    /// index row * columns + column); empty for a kind without three channels.
    virtual CMatrix3x GetPatchColors(int32_t kind) const;
    /// Fits the chart: exposure, white balance (the gains to `gains`), and what the chart
    /// type adds.
    virtual ResultCode FitColorMatrix(CVector3& gains) = 0;
    virtual double GetExposureScale() const { return fExposureScale; }
    /// Each tone curve becomes the 65536 values 0 to 65535.
    virtual void ResetCurves();
    virtual int32_t GetFitPatchCount() const = 0;

    /// Replaces the reference or measured image by a three-channel double copy of `image`
    /// (double, float or 16-bit samples, at least three channels), which must have the
    /// chart's columns and rows. False (nothing changed) otherwise.
    bool SetPatchImage(int32_t kind, const CGenImage& image);

    int32_t GetColumns() const { return fColumns; }
    int32_t GetRows() const { return fRows; }
    const CVector3& GetWhiteBalanceGains() const { return fGains; }
    const CMatrix3x3& GetColorMatrix() const { return fColorMatrix; }
    /// The N handed to the standard and the reproduction table of a closed-loop calibration.
    int32_t GetStandardLutN() const { return fStandardLutN; }
    int32_t GetReproLutN() const { return fReproLutN; }
    /// Sample c of patch (column, row) of a double image; the image must be held.
    double& At(int32_t kind, int32_t column, int32_t row, int32_t c) const;
    /// Byte c of patch (column, row) of the flag image.
    uint8_t& FlagAt(int32_t column, int32_t row, int32_t c) const;

protected:
    /// Every working colour multiplied by its weight channel 0.
    void ApplyWeights();
    /// exposure scale = reference channel 1 x 65536 / measured channel 1 at the exposure
    /// patch, when both are non-zero.
    void ComputeExposureScale();
    /// Weight channel 0 = the mean over the channels of (reference / reference of the
    /// white-balance patch) / working colour; channels with a zero divisor are left out.
    void ComputePatchWeights();
    /// Gains (G / R, 1, G / B) of the white-balance patch's working colour, then every working
    /// colour times (gain R, 1, gain B) / 65536. kWarningSourceImageUnderExposed when the
    /// largest working value was below 11000, kWarningSourceImageOverExposed above 65534.
    ResultCode ComputeWhiteBalance();
    /// Weight channel 0 = (channel 1 + channel 2) / the same at the exposure patch;
    /// kWarningWeightsSpread when the largest is over three times the smallest (at least 1e-4).
    ResultCode NormalizeWeights();
    /// The working image becomes a copy of the measured one.
    void ResetWorking();

    int32_t fColumns;
    int32_t fRows;
    int32_t fStandardLutN = 15;
    int32_t fReproLutN = 5;
    double fLargeSampleFraction = 0;
    double fSmallSampleFraction = 0;
    int32_t fExposureColumn = 0;
    int32_t fExposureRow = 0;
    int32_t fWhiteColumn = 0;
    int32_t fWhiteRow = 0;
    double fExposureScale = 1.0;
    CVector3 fGains{1, 1, 1};
    CMatrix3x3 fColorMatrix;
    std::unique_ptr<CGenImage> fImages[7];
    std::vector<uint16_t> fCurves[3];
};
