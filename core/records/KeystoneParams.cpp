// The keystone parameters of an image: made from its correction and description, and the
// tests the geometry and the chain builders ask of them.
#include "core/records/ImageCorrection.h"

#include "core/records/ImageDescription.h"

#include <cmath>
#include <numbers>

sKeystoneParams::sKeystoneParams(const CImageCorrection* correction, const CImageDescription* description,
                                 double fieldOfView)
{
    if (description != nullptr) {
        Rotation = description->Rotation;
        Mirror = description->GetMirror();
    }
    if (correction != nullptr) {
        VerticalOffset = correction->KeyVerticalOffset;
        HorizontalOffset = correction->KeyHorizontalOffset;
        Aspect = correction->KeyAspect;
        Amount = double(correction->KeyAmount);
    }
    FieldOfView = fieldOfView;
}

bool sKeystoneParams::IsNeutral() const
{
    constexpr double kLimit = 0.001;
    return std::fabs(VerticalOffset * Amount) < kLimit && std::fabs(HorizontalOffset * Amount) < kLimit &&
           std::fabs(Aspect) < kLimit && std::fabs(std::fmod(Rotation + 180, 360) - 180) < kLimit && !Mirror;
}

double KeystoneOffsetFromAngle(double degrees)
{
    return 100.0 * std::tan(degrees * std::numbers::pi / 180.0);
}
