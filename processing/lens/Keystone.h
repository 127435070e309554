#pragma once
// CKeystone: the keystone geometry of one image size and one set of keystone parameters. It
// re-projects the image as if the camera had been turned towards the subject (a rotation by
// the tilt about an axis in the image plane, blended with the identity by the amount),
// stretches it by the aspect and, in a non-zero mode, also undoes the image's fine rotation
// and mirroring. The result is a projective mapping in normalised coordinates and the point
// and rectangle mappings built on it; the warp resamples images through it.
//
// Coordinates, all in doubles:
// - pixels: origin at the top-left corner of the full W x H image, y down; m = max(W, H);
// - normalised (y down): u = (x - W/2) * 2/m, v = (y - H/2) * 2/m, the long side -1..1; the
//   mappings act here;
// - normalised y up: (u, -v); the outer rectangles use it, their top the larger y;
// - relative: fractions 0..1 of the outer bounds of the corrected image, 0 at the left and
//   top edges (the relative crop of an image description).
//
// A keystone whose parameters make no proper mapping (a NaN or infinity, a singular matrix,
// an image without size) maps with the identity (logged), and every rectangle is limited to
// finite values before it becomes whole pixels.

#include "core/foundation/Geometry.h"
#include "core/foundation/Matrix3x3.h"
#include "core/records/ImageCorrection.h"

#include <cstdint>
#include <functional>
#include <vector>

class CBufferedImage;

using tKeyPoint = CTemplatePoint<double>;
using tKeyRect = CTemplateRect<double>;

/// A crop kept by its centre: the centre mapped back into the source image (normalised) and
/// the crop relative to its centre (normalised y up).
struct sKeystoneCropCentre {
    tKeyPoint Centre;
    tKeyRect Rect;
};

class CKeystone {
public:
    /// The size in pixels (x width, y height); a non-zero mode folds the rotation and mirror
    /// of the parameters into the mapping.
    CKeystone(const tKeyPoint& size, int mode, sKeystoneParams params);
    virtual ~CKeystone();
    CKeystone(const CKeystone&) = default;
    CKeystone& operator=(const CKeystone&) = default;

    // Mappings: (x', y', w') = M (x, y, 1), the point (x'/w', y'/w').
    tKeyPoint MapForward(const tKeyPoint& p) const;
    tKeyPoint MapInverse(const tKeyPoint& p) const;
    /// The same for y-up points: y negated, mapped, negated again.
    tKeyPoint MapForwardYUp(const tKeyPoint& p) const;
    tKeyPoint MapInverseYUp(const tKeyPoint& p) const;
    /// W / H; 0 for an image without height.
    double GetAspectRatio() const;

    // Rectangles.
    /// The bounds of the corrected image, normalised y up; all zero for an image without size.
    tKeyRect GetOuterRect() const;
    /// The outer rectangle in pixels: only its absolute width and height are meaningful (its
    /// top is the larger value, as in the y-up rectangle).
    CXRect GetOuterPixelRect() const;
    /// A relative crop in normalised y-down coordinates of the corrected image.
    tKeyRect CropToNormalized(const tKeyRect& crop) const;
    /// A normalised y-down rectangle in pixels, each edge rounded to nearest, ties to even.
    CXRect NormalizedToPixels(const tKeyRect& r) const;
    /// The pixels of the corrected image that a render of the crop produces.
    CXRect GetOutputPixelRect(const tKeyRect& crop) const;
    /// The pixels of the source image that such a render needs (callers intersect it with
    /// the image and grow it by their interpolation margin).
    CXRect GetInputPixelRect(const tKeyRect& crop) const;
    /// The bounding box of a normalised y-down rectangle's corners mapped back or forward.
    tKeyRect InverseBounds(const tKeyRect& r) const;
    tKeyRect ForwardBounds(const tKeyRect& r) const;
    /// Relative rectangle to normalised y up, and back.
    tKeyRect RelativeToOuter(const tKeyRect& rel) const;
    tKeyRect OuterToRelative(const tKeyRect& r) const;
    /// The crop's centre mapped back into the source and the crop about it; all zero for a
    /// crop without width or height.
    sKeystoneCropCentre GetCropCentre(const tKeyRect& rel) const;
    /// The outline of the corrected image: the four image corners mapped forward, y up.
    std::vector<tKeyPoint> GetOutline() const;

    // Crop fitting and guides.
    /// The relative crop (0..1) that keeps a crop centre record on the same part of the
    /// picture under this keystone; with fit set, shrunk about the outline's centroid until
    /// it lies inside the outline. The whole image for a record without size.
    tKeyRect FitCropRect(const sKeystoneCropCentre& record, bool fit) const;
    /// Keystone parameters that make four guide points (normalised y down) parallel (mode 1
    /// guide0-guide1 with guide3-guide2, mode 2 guide1-guide2 with guide0-guide3) or
    /// rectangular (mode 3). Field of view 0 searches it. Zero offsets with amount 80 when
    /// no parameters bring the guides within 10 degrees.
    static sKeystoneParams EstimateFromGuides(int mode, const tKeyPoint guides[4], int width, int height, double fov,
                                              double rotation);

    // Warps. Rectangles are in the keystone's pixel coordinates: the source buffer holds
    // srcRect (its pixel (0, 0) is (srcRect.left, srcRect.top)), the destination buffer
    // dstRect, scaled to the destination's size. Both hold three interleaved channels.
    // Positions that do not map inside the source get black.
    /// Separable four-by-four Lagrange cubic, its values kept within the four nearest
    /// samples; the rows are split over up to threads standard threads (0: one per hardware
    /// thread) and joined before it returns. Rows whose thread cannot be started are warped
    /// on the calling thread.
    void Apply(const CBufferedImage& source, const CXRect& srcRect, CBufferedImage& destination,
               const CXRect& dstRect, unsigned threads = 0) const;
    /// The same on 8-bit buffers (strides in bytes), on the calling thread.
    void Apply8(const uint8_t* source, int32_t sourceStride, const CXPoint& sourceSize, uint8_t* destination,
                int32_t destinationStride, const CXPoint& destinationSize, const CXRect& srcRect,
                const CXRect& dstRect) const;
    /// Nearest neighbour, one destination pixel per pixel of dstRect, on the calling thread.
    void ApplyNearest(const CBufferedImage& source, const CXRect& srcRect, CBufferedImage& destination,
                      const CXRect& dstRect) const;
    /// Test seam: asked before each worker thread of Apply starts (its chunk index); false
    /// makes that start fail as a thread the system refuses. Empty: every start goes ahead.
    static void SetThreadStartGate(std::function<bool(unsigned chunk)> gate);

    // Building blocks.
    /// The projective mapping that takes dst[i] to src[i]; the identity (logged) when either
    /// quad is degenerate or the result is not finite.
    static CMatrix3x3 HomographyFromQuads(const tKeyPoint src[4], const tKeyPoint dst[4]);
    /// The stretch of an aspect in percent along the axes of the image turned by the rotation
    /// in degrees (the unturned axes with the debug key "AspectBeforeRotation"), mirrored
    /// when asked.
    static CMatrix3x3 AspectMatrix(double aspect, bool mirror, double rotation);
    /// sx = s (1 + k), sy = s (1 - k) with k = c / (2 + |c|), c = aspect / 100.
    static void AspectScaleFactors(double s, double aspect, double& sx, double& sy);

    const tKeyPoint& GetSize() const { return Size; }
    int GetMode() const { return Mode; }
    const CMatrix3x3& GetForward() const { return Forward; }
    const CMatrix3x3& GetInverse() const { return Inverse; }
    const CMatrix3x3& GetPixelInverse() const { return PixelInverse; }
    /// False when the parameters made no proper mapping and the identity stands in.
    bool IsValid() const { return Valid; }

private:
    void BuildMatrices(const sKeystoneParams& params);

    tKeyPoint Size;
    CMatrix3x3 Forward;
    int Mode = 0;
    CMatrix3x3 Inverse;
    CMatrix3x3 PixelInverse;
    bool Valid = true;
};

// Small vector and homogeneous helpers.
CVector3 ToHomogeneous(const tKeyPoint& p);
tKeyPoint FromHomogeneous(const CVector3& v);
double Dot(const tKeyPoint& a, const tKeyPoint& b);
double Cross(const tKeyPoint& a, const tKeyPoint& b);
double Length(const tKeyPoint& a);
