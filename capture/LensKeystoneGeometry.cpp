#include "capture/LensKeystoneGeometry.h"

#include "core/foundation/DebugManager.h"
#include "processing/lens/Keystone.h"
#include "processing/lens/KeystoneFilter.h"

#include <cmath>
#include <cstdlib>

namespace {

// The warped preview is an 8-bit bitmap like the one it came from: the same side and size
// limits as a preview read from a raw file.
constexpr int64_t kMaxSide = 65535;
constexpr uint64_t kMaxBytes = uint64_t(300000000) * 3;

bool Finite(const CTemplateRect<double>& r)
{
    return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

class CLensKeystoneGeometry : public CKeystoneGeometry {
public:
    bool WarpRGB8(const uint8_t* pixels, int32_t width, int32_t height, const sKeystoneParams& params,
                  const CTemplateRect<double>& crop, std::vector<uint8_t>& out, int32_t& outWidth,
                  int32_t& outHeight) const override
    {
        if (pixels == nullptr || width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) * 3 > kMaxBytes) {
            DebugLog("Error! CLensKeystoneGeometry::WarpRGB8() no preview to warp (%d x %d)", width, height);
            return false;
        }
        // A crop without width or height stands for the whole image, as in the unkeystoned
        // preview.
        CTemplateRect<double> relative = crop;
        if (!Finite(relative) || relative.right - relative.left < 0.00001 || relative.bottom - relative.top < 0.00001)
            relative = CTemplateRect<double>(0, 0, 1, 1);
        const CKeystone keystone(tKeyPoint(width, height), 1, params);
        if (!keystone.IsValid()) {
            DebugLog("Error! CLensKeystoneGeometry::WarpRGB8() the keystone of a %d x %d preview makes no mapping",
                     width, height);
            return false;
        }
        const CXRect dst = keystone.GetOutputPixelRect(relative);
        const int64_t w = int64_t(dst.right) - dst.left, h = int64_t(dst.bottom) - dst.top;
        if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || uint64_t(w) * uint64_t(h) * 3 > kMaxBytes) {
            DebugLog("Error! CLensKeystoneGeometry::WarpRGB8() the warped preview would be %lld x %lld pixels",
                     static_cast<long long>(w), static_cast<long long>(h));
            return false;
        }
        // The whole preview is at hand, so the source is the full image rather than the part
        // the crop needs.
        out.assign(size_t(w) * size_t(h) * 3, 0);
        keystone.Apply8(pixels, width * 3, CXPoint(width, height), out.data(), int32_t(w) * 3,
                        CXPoint(int32_t(w), int32_t(h)), CXRect(0, 0, width, height), dst);
        outWidth = int32_t(w);
        outHeight = int32_t(h);
        return true;
    }

    bool PerspectiveMatrix(double width, double height, const sKeystoneParams& params,
                           double matrix[9]) const override
    {
        if (matrix == nullptr || !(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
            DebugLog("Error! CLensKeystoneGeometry::PerspectiveMatrix() no matrix for an image of %g x %g", width,
                     height);
            return false;
        }
        // Mode 0: the export turns and mirrors after the keystone. The GPU filter resamples
        // the corrected image from the source, so it takes the inverse mapping.
        const CKeystone keystone(tKeyPoint(width, height), 0, params);
        if (!keystone.IsValid() || !keystone.GetInverse().IsFinite()) {
            DebugLog("Error! CLensKeystoneGeometry::PerspectiveMatrix() the keystone of %g x %g makes no mapping",
                     width, height);
            return false;
        }
        keystone.GetInverse().Get(matrix);
        return true;
    }

    NSRect TransformedOuterRect(const NSRect& rect, double width, double height, const sKeystoneParams& params,
                                double rotation, bool mirror) const override
    {
        // The rectangle is its own reference: the keystone's normalised coordinates are taken
        // on the image as it stands at this step of the export.
        const CKeystone keystone(tKeyPoint(width, height), 0, params);
        return KeystoneUtil::TransformedOuterRect(rect, rect, &keystone, rotation, mirror);
    }
};

}  // namespace

std::shared_ptr<const CKeystoneGeometry> NewLensKeystoneGeometry()
{
    return std::make_shared<CLensKeystoneGeometry>();
}

void RegisterKeystoneGeometry()
{
    SetKeystoneGeometry(NewLensKeystoneGeometry());
}
