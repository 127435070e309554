#pragma once
// The keystone geometry that the capture flow's preview files and the native export need of
// the lens and geometry layer: the warp of an 8-bit RGB preview, the perspective matrix of an
// image size and the outer rectangle of the warped, turned and mirrored image. The geometry
// layer registers its implementation at start-up; until then a preview or an export that
// asks for a keystone fails (logged) rather than showing the image uncorrected.

#include "core/foundation/Geometry.h"
#include "core/foundation/ScreenGeometry.h"

#include <cstdint>
#include <memory>
#include <vector>

struct sKeystoneParams;

class CKeystoneGeometry {
public:
    virtual ~CKeystoneGeometry() = default;
    /// The preview (width x height, 8-bit RGB) warped over its full rectangle limited by the
    /// relative crop, into out of outWidth x outHeight; false when it cannot be warped.
    virtual bool WarpRGB8(const uint8_t* pixels, int32_t width, int32_t height, const sKeystoneParams& params,
                          const CTemplateRect<double>& crop, std::vector<uint8_t>& out, int32_t& outWidth,
                          int32_t& outHeight) const = 0;
    /// The 3 x 3 perspective matrix (row-major m0..m8) of an image of width x height.
    virtual bool PerspectiveMatrix(double width, double height, const sKeystoneParams& params,
                                   double matrix[9]) const = 0;
    /// The outer rectangle (y up) of rect after the keystone of an image of width x height,
    /// the rotation in degrees and the mirror.
    virtual NSRect TransformedOuterRect(const NSRect& rect, double width, double height,
                                        const sKeystoneParams& params, double rotation, bool mirror) const = 0;
};

/// Registers (null: removes) the geometry.
void SetKeystoneGeometry(std::shared_ptr<const CKeystoneGeometry> geometry);
/// The registered geometry; null (logged with the caller's name) while none is.
std::shared_ptr<const CKeystoneGeometry> GetKeystoneGeometry(const char* caller);
