// Images with an embedded ICC profile into sRGB, over LittleCMS 2.

#include "ImageSourcePrivate.h"
#include "core/foundation/DebugManager.h"
#include "platform/colorsync/ColorSync.h"

#include <lcms2.h>
#include <memory>

namespace imageio {

namespace {

struct sProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct sTransformCloser {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};

}  // namespace

// Converts the pixels in place. Until the transform exists nothing has been written, so an early
// return leaves the image as it was decoded, with its own colours.
void ConvertToSRGB(sRGB8Image& image, const std::vector<uint8_t>& profile)
{
    if (image.IsEmpty() || !colorsync::CheckProfileHeader(profile.data(), profile.size()))
        return;
    // The pixels are packed RGB triples; a profile for grey or CMYK data cannot describe them and
    // is passed over.
    std::unique_ptr<void, sProfileCloser> source(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
    if (source == nullptr || cmsGetColorSpace(source.get()) != cmsSigRgbData)
        return;
    std::unique_ptr<void, sProfileCloser> srgb(cmsCreate_sRGBProfile());
    if (srgb == nullptr)
        return;
    std::unique_ptr<void, sTransformCloser> transform(
        cmsCreateTransform(source.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    if (transform == nullptr) {
        DebugLog("Warning! CImageSource: the image's ICC profile gives no transform to sRGB; colours kept");
        return;
    }
    // Going row by row keeps the pixel count handed to LittleCMS within its 32-bit parameter, and
    // the 64-bit row offset keeps the multiplication from wrapping on very large images.
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.pixels.data() + uint64_t(y) * image.width * 3;
        cmsDoTransform(transform.get(), row, row, image.width);
    }
}

}  // namespace imageio
