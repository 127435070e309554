#pragma once
// The lens of the lens benchmarks: one lens of real size on sensor type 8 (red and blue a few
// pixels apart at the corners, a barrel distortion, a fall-off), served by lens tables of
// its own, and the raw description of a capture with it.

#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"

#include <algorithm>
#include <memory>

constexpr int32_t kSensor = 8;
constexpr double kPitch = 6e-6;

class CBenchLensTables : public CLensTables {
public:
    bool FindLens(const sLensState&, const sLensIdentity&, int32_t, double, int32_t,
                  double out[kLensCoefficientCount]) override
    {
        const double c[kLensCoefficientCount] = {0.4, 0.002, 0, 0, 0, -0.3, -0.003, 0, 0, 0, -2, 0, 0.004, 0, 0};
        std::copy(c, c + kLensCoefficientCount, out);
        return true;
    }
    bool GetTiltDegrees(const sLensIdentity&, int32_t&) const override { return false; }
    bool GetTiltShift(const sLensIdentity&, double&, double&, double&) const override { return false; }
    bool GetFocalRowCoefficients(int32_t, double[kLensCoefficientCount], float) const override { return false; }
    int32_t FocalLengthFromCode(int32_t) const override { return 80; }
    void GetIllumination(const sLensState&, const sLensIdentity&, int32_t count, int32_t step, double* out) override
    {
        for (int32_t i = 0; i < count; ++i)
            out[i] = 1 + 0.0002 * (double(i) / step) * (double(i) / step);
    }
};

/// The description of a single shot with the lens; the lens tables are registered first.
inline const sRawDescription& BenchLensDescription()
{
    static const std::unique_ptr<sRawDescription> d = [] {
        SetLensTablesMaker([] { return std::make_unique<CBenchLensTables>(); });
        auto description = std::make_unique<sRawDescription>();
        description->exposureInfoKind = 2;
        description->exposureInfoBlock[8] = 36;
        description->exposureInfoBlock[14] = 75;
        description->ccdType = kSensor;
        return description;
    }();
    return *d;
}
