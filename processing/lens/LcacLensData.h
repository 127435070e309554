#pragma once
// CLcacLensData: the only reader of the built-in lens tables. A lens info owns one; FindLens
// matches the lens's setup (lens record, focus step, accessories, tilt position) and keeps
// its index, and the illumination requests that follow blend and smooth the fall-off curve
// of that setup at the capture's aperture. FocalLengthFromCode turns the cameras'
// logarithmic focal codes into millimetres for the whole program.
//
// Any 32 bytes of lens data give a lookup or false; no byte reaches outside a table. The
// object is not thread-safe: the illumination requests are serialised by the illumination
// cache's lock.

#include "core/records/LensInfo.h"
#include "processing/lens/LcacTables.h"

#include <cstdint>
#include <memory>

class CLcacLensData : public CLensTables {
public:
    static constexpr int32_t kMaxCurve = 46;

    /// Over the tables in use (GetLcacTables) or the given set.
    CLcacLensData();
    explicit CLcacLensData(std::shared_ptr<const sLcacTables> tables);
    ~CLcacLensData() override;

    static int32_t FocalLengthFromCodeValue(int32_t code);

    bool FindLens(const sLensState& state, const sLensIdentity& identity, int32_t tiltPosition,
                  double colorTemperature, int32_t level, double out[kLensCoefficientCount]) override;
    bool GetTiltDegrees(const sLensIdentity& identity, int32_t& degrees) const override;
    bool GetTiltShift(const sLensIdentity& identity, double& shift, double& tilt, double& rotation) const override;
    bool GetFocalRowCoefficients(int32_t level, double out[kLensCoefficientCount], float focal) const override;
    int32_t FocalLengthFromCode(int32_t code) const override { return FocalLengthFromCodeValue(code); }
    /// Through the process-wide illumination cache, under the illumination lock.
    void GetIllumination(const sLensState& state, const sLensIdentity& identity, int32_t count, int32_t step,
                         double* out) override;
    /// The distortion zoom and the older distortion offset of the aberration model.
    double DistortionZoom(int32_t width, int32_t height, const double coefficients[kLensCoefficientCount],
                          double& zoom, double pitchMeters) const override;
    double DistortionOffset(int32_t width, int32_t height, const double coefficients[kLensCoefficientCount],
                            double pitchMeters) const override;

    /// The blended curve of the stored setup at the state's aperture (thousandths at 0, 1, ...
    /// mm). False without a stored setup; noData when that aperture has no fall-off data.
    bool GetIlluminationCurve(const sLensState& state, bool& noData, int32_t& count, const uint8_t*& positions,
                         const uint16_t*& values);
    /// Smooths the last blended curve towards the centre with n weights; the result stays in
    /// the object (GetFilteredCurve).
    void FilterIlluminationCurve(int32_t n, const double* weights);
    const double* GetFilteredCurve() const { return filtered_; }
    int32_t GetCurveLength() const { return curveLength_; }
    int32_t GetSetupIndex() const { return setupIndex_; }

private:
    void GetApertureCoefficients(uint32_t first, uint32_t count, uint8_t code, double out[10]) const;
    void BlendIlluminationCurves(uint8_t codeLo, uint8_t codeHi, uint8_t code, const sLcacIllum& lo,
                                 const sLcacIllum& hi);

    std::shared_ptr<const sLcacTables> tables_;
    int32_t setupIndex_ = kLcacNoEntry;
    int32_t knotCount_ = 0;
    int32_t curveLength_ = 0;
    uint8_t positions_[kMaxCurve] = {};
    uint16_t curve_[kMaxCurve] = {};
    double filtered_[kMaxCurve] = {};
};
