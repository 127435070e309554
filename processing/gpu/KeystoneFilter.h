#pragma once
// KeystoneFilter ("VNKeystone", "Varnelholm Keystone"): the export's keystone on the GPU path.
// It resamples its input through a projective mapping K given column by column
// ("inputColumn1" .. "inputColumn3", each (X, Y, Z)), which takes a point of the corrected
// image to the point of the source, both in the keystone's normalised y-down coordinates
// (origin at the centre of the input's extent, the long side -1..1); the export sets the
// columns from CKeystone's inverse of mode 0. The output shape is the input's extent mapped
// forward; the kernel follows the debug key "ksViewInterpol", read at each output request:
// absent or 2 the eight-tap cubic, 1 bilinear, any other value eight-tap Lanczos 3.
//
// No input, an input without extent, a singular or non-finite K, or no kernels give the
// empty image (logged).

#include "core/foundation/Matrix3x3.h"
#include "processing/gpu/CIFilter.h"

#include <memory>
#include <vector>

namespace cimg {

class KeystoneFilter : public Filter {
public:
    /// Loads the three kernels when the class holds none yet.
    KeystoneFilter();
    /// A new filter (the name is not examined).
    static std::shared_ptr<KeystoneFilter> filterWithName(const std::string& name);

    Image outputImage() override;

    /// B = T(c) S(s/2) F K F S(2/s) T(-c) with c the extent's centre, s its longer side and F
    /// the flip of y: the map from a destination pixel (y up) to its source pixel. False for
    /// an extent without size or a B that is not finite.
    static bool MatrixB(const CMatrix3x3& K, const Rect& extent, CMatrix3x3& B);
    /// (x, y) through the rows of a projective map: (r1 . p, r2 . p) / (r3 . p), p = (x, y, 1).
    static void ApplyMatrixWithPoint(double x, double y, const CMatrix3x3& rows, double& outX, double& outY);
    static double Dot(const CVector3& a, const CVector3& b);
    /// The region of an image argument that a destination rectangle needs: the whole weight
    /// image (512 x 2) for argument 1, else the destination's corners mapped by B, each bound
    /// taken from the two corners of its edge, intersected with the extent and grown by 3.
    static Rect RegionOf(int index, const Rect& destRect, const CMatrix3x3& B, const Rect& extent);

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

}  // namespace cimg
