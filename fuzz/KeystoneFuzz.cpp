// Keystone values arrive in settings archives (sidecars, setups, raw files): a setting's
// correction and description make the keystone parameters, and its guide points the estimate
// from guides. Whatever the values (NaN, infinities, 1e308), the geometry's rectangles stay
// finite, a crop fitted under the keystone stays within 0..1, and a warp of a small image
// writes only black or the source's values.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/BufferedImage.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "processing/lens/KeystoneCrop.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint32_t kWidth = 24, kHeight = 16;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    std::unique_ptr<CKeyCoderMac> coder;
    try {
        coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size));
    } catch (const std::runtime_error&) {
        return 0;  // not an archive
    }
    CImageSetting setting;
    setting.ReadKeys(*coder);
    const CImageCorrection* correction = setting.GetCorrection();
    const CImageDescription* description = setting.GetDescription();
    if (correction == nullptr || description == nullptr)
        return 0;
    const sKeystoneParams params(correction, description, 55);

    auto image = CBufferedImage::New(kWidth, kHeight, 3);
    // Fills 24 * 16 * 3 = 1152 samples with 100 to 1251. None is 0, so a 0 in the output can only
    // be black and never a copied source value.
    for (size_t i = 0; i < size_t(kWidth) * kHeight * 3; ++i)
        image->fData[i] = uint16_t(100 + i);
    const uint16_t lowest = 100, highest = uint16_t(100 + kWidth * kHeight * 3 - 1);
    auto out = CBufferedImage::New(20, 14, 3);
    for (int mode : {0, 1}) {
        const CKeystone k(tKeyPoint(kWidth, kHeight), mode, params);
        const tKeyRect outer = k.GetOuterRect();
        Check(std::isfinite(outer.left) && std::isfinite(outer.top) && std::isfinite(outer.right) &&
              std::isfinite(outer.bottom));
        const tKeyRect& crop = description->RelativeCrop;
        const sKeystoneCropCentre centre = k.GetCropCentre(crop);
        for (bool fit : {false, true}) {
            const tKeyRect r = k.FitCropRect(centre, fit);
            // Written as comparisons that must be true, so a NaN edge fails as well: NaN >= 0 is
            // false.
            Check(r.left >= 0 && r.top >= 0 && r.right <= 1 && r.bottom <= 1);
        }
        const std::vector<tKeyPoint> quad = k.GetOutline();
        (void)MaxEdgeRatio(quad, RectCorners(k.RelativeToOuter(crop)), Centroid(quad));
        (void)ConstrainCropMove(quad, k.RelativeToOuter(crop), {0.3, -0.2});

        // The same three-pixel margin goes into the rectangle and into the bounds it is combined
        // with (-3 to 27 across, -3 to 19 down); change them together.
        CXRect src(k.GetInputPixelRect(crop), CXRect(0, 0, kWidth, kHeight));
        src.Inset(-3, -3);
        src = CXRect(src, CXRect(-3, -3, kWidth + 3, kHeight + 3));
        const CXRect dst = k.GetOutputPixelRect(crop);
        std::unique_ptr<CBufferedImage> source = image->CopyRect(src, false);
        if (source == nullptr)
            continue;
        // The output image is shared by both modes. Without clearing it, samples left by mode 0
        // would lie in the accepted range and hide what mode 1 did not write.
        for (size_t i = 0; i < size_t(20 * 14 * 3); ++i)
            out->fData[i] = 0;
        k.Apply(*source, src, *out, dst, 1);
        for (size_t i = 0; i < size_t(20 * 14 * 3); ++i)
            Check(out->fData[i] == 0 || (out->fData[i] >= lowest && out->fData[i] <= highest));
    }
    tKeyPoint guides[4];
    for (int i = 0; i < 4; ++i)
        guides[i] = {correction->KeyGuide[i].x, correction->KeyGuide[i].y};
    const sKeystoneParams estimate =
        CKeystone::EstimateFromGuides(3, guides, int(kWidth), int(kHeight), params.FieldOfView, params.Rotation);
    // The negated form lets NaN through, since NaN > 100 is false, and stops only a magnitude that
    // is really above 100, infinity included.
    Check(!(std::fabs(estimate.VerticalOffset) > 100) && !(std::fabs(estimate.HorizontalOffset) > 100));
    return 0;
}
