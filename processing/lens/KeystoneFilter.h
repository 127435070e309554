#pragma once
// CKeystoneFilter ("keystone"): the stage of the render chains that applies the keystone, the
// fine rotation and the mirroring of an image (a CKeystone of mode 1). Its output is the outer
// rectangle of the corrected image at the source's scale, pixel (0, 0) the outer rectangle's
// top-left corner; any rectangle of it is made by pulling the source area it needs and warping
// that.
//
// KeystoneUtil::TransformedOuterRect gives the export the extent of an image after keystone,
// mirroring and rotation.

#include "core/foundation/Geometry.h"
#include "core/foundation/ScreenGeometry.h"
#include "processing/core/ImageFilter.h"
#include "processing/lens/Keystone.h"

#include <memory>
#include <mutex>

class CKeystoneFilter : public CImageFilter {
public:
    /// The full image size (W, H) and its keystone parameters, their rotation and mirror
    /// included.
    CKeystoneFilter(const CXPoint& size, CTaskQueues* progress, sKeystoneParams params);
    ~CKeystoneFilter() override;

    /// The source rectangle an output rectangle needs: its corners mapped back, clipped to
    /// the image, then grown by the margin (so up to 3 pixels outside the image). A rectangle
    /// that maps past the image asks for one pixel at the image's nearest corner (its output
    /// is black). Also kept as the last source rectangle.
    CXRect GetSourceRect(const CXRect& rect) override;
    /// The warped rectangle, into output when it has the rectangle's size and 3 samples a
    /// pixel, else into a new image; the source is released. Null (logged) for an empty
    /// rectangle or a source that is no RGB image.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    using CImageFilter::FilterResult;

    /// The outer rectangle with its top and bottom negated (y down).
    tKeyRect GetOuterRectYDown() const;
    /// Pixels per normalised unit: max(W, H) / 2.
    double GetScale() const;
    /// The rectangle of the latest GetSourceRect.
    CXRect GetLastSourceRect() const;
    const CKeystone& GetKeystone() const { return *Keystone; }

private:
    CXRect SourceRectOf(const CXRect& rect) const;

    std::unique_ptr<CKeystone> Keystone;
    CXRect ImageRect;
    mutable std::mutex LastSourceMutex;  // guards LastSourceRect
    CXRect LastSourceRect;
    int Margin = 3;
};

class KeystoneUtil {
public:
    /// The bounding rectangle of an outer rectangle (y up, origin and size) after the keystone
    /// (when given; its normalised coordinates taken on the reference rectangle), the mirror
    /// about the vertical centre line and the rotation in degrees (counter-clockwise) about
    /// the centre of the keystoned bounds.
    static NSRect TransformedOuterRect(const NSRect& outer, const NSRect& reference, const CKeystone* keystone,
                                       double rotation, bool mirror);
};

/// Registers "CKeystoneFilter" with the stage table and the output size of rotated and
/// keystoned raw files.
void RegisterKeystoneServices();
