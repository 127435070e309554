/*
 * Converts between rectangle text and numbers, maps a requested rectangle to whole pixels of the
 * full image, and encodes a tile's pixels as JPEG. The result of ParseRect is the request TileRect
 * takes, while TileJpeg works on samples already rendered. The functions share no state, and they
 * report unusable input by an empty result.
 */
#include "app/mobile/MobileTile.h"

#include "core/foundation/DebugManager.h"

#include <lcms2.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace MobileTile {

namespace {

// unique_ptr calls these closers only for handles that aren't null, so each return in TileJpeg
// releases just what was opened.
struct sProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct sTransformCloser {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct sTurboCloser {
    void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::optional<sRect> ParseRect(const std::string& text)
{
    sRect r;
    char tail = 0;
    // The final %c detects trailing text: a character after the closing braces makes the count 5,
    // and the text is refused.
    if (std::sscanf(text.c_str(), " {{ %lf , %lf } , { %lf , %lf }}%c", &r.x, &r.y, &r.width, &r.height, &tail) != 4)
        return std::nullopt;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        return std::nullopt;
    return r;
}

std::string RectText(const sRect& rect)
{
    char text[160];
    // 17 significant digits bring back the same double when read again. Four numbers of at most 24
    // characters plus the punctuation fit the buffer.
    std::snprintf(text, sizeof text, "{{%.17g, %.17g}, {%.17g, %.17g}}", rect.x, rect.y, rect.width, rect.height);
    return text;
}

std::optional<sPixelRect> TileRect(const sRect& request, double width, double height, double cropLeft, double cropTop)
{
    const double values[] = {request.x, request.y, request.width, request.height, width, height, cropLeft, cropTop};
    for (double v : values) {
        if (!std::isfinite(v))
            return std::nullopt;
    }
    if (request.width <= 0 || request.height <= 0 || width < 1 || height < 1 || width > 1e6 || height > 1e6)
        return std::nullopt;
    if (request.width > kMaxTileSide || request.height > kMaxTileSide || std::fabs(request.x) > 1e7 ||
        std::fabs(request.y) > 1e7)
        return std::nullopt;
    // nearbyint rounds halves to even in the default rounding mode.
    const double originX = std::nearbyint(width * cropLeft), originY = std::nearbyint(height * cropTop);
    // Edges are rounded, not the size, so neighbouring requests meet without gap or overlap: one
    // ending at 10.4 and one starting there both use 10. With width 6000 and cropLeft 0.1 the
    // origin is 600, so x = 10.5 and a width of 100 give left 610 and right 710.
    double left = std::nearbyint(request.x) + originX, top = std::nearbyint(request.y) + originY;
    double right = std::nearbyint(request.x + request.width) + originX;
    double bottom = std::nearbyint(request.y + request.height) + originY;
    left = std::max(left, 0.0);
    top = std::max(top, 0.0);
    right = std::min(right, std::floor(width));
    bottom = std::min(bottom, std::floor(height));
    // Catches requests wholly outside the image and those that round to nothing. What passes lies
    // between 0 and 1e6, so the casts below fit.
    if (left >= right || top >= bottom)
        return std::nullopt;
    return sPixelRect{int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
}

std::vector<uint8_t> TileJpeg(const std::vector<uint16_t>& rgb, uint32_t width, uint32_t height,
                              const std::vector<uint8_t>& workingProfile)
{
    const uint64_t pixels = uint64_t(width) * height;
    if (width == 0 || height == 0 || width > uint32_t(kMaxTileSide) || height > uint32_t(kMaxTileSide) ||
        rgb.size() < pixels * 3)
        return {};
    std::vector<uint8_t> bytes(size_t(pixels * 3));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(rgb[i] >> 8);
    if (!workingProfile.empty()) {
        std::unique_ptr<void, sProfileCloser> source(
            cmsOpenProfileFromMem(workingProfile.data(), cmsUInt32Number(workingProfile.size())));
        std::unique_ptr<void, sProfileCloser> srgb(cmsCreate_sRGBProfile());
        // Declared after the profiles, so it is destroyed before they are closed.
        std::unique_ptr<void, sTransformCloser> transform;
        if (source && srgb)
            transform.reset(cmsCreateTransform(source.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
        if (!transform) {
            DebugLog("Error! MobileTile::TileJpeg() the working colour space does not convert to sRGB");
            return {};
        }
        // Converting in place works because input and output both use three bytes per pixel.
        cmsDoTransform(transform.get(), bytes.data(), bytes.data(), cmsUInt32Number(pixels));
    }
    std::unique_ptr<void, sTurboCloser> encoder(tjInitCompress());
    if (!encoder)
        return {};
    // Starting from null lets the library allocate the output, which is why it must be released
    // with tjFree, on failure as well.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder.get(), bytes.data(), int(width), 0, int(height), TJPF_RGB, &jpeg, &size, TJSAMP_420, 75,
                    0) != 0) {
        DebugLog("Error! MobileTile::TileJpeg() %s", tjGetErrorStr2(encoder.get()));
        tjFree(jpeg);
        return {};
    }
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

}  // namespace MobileTile
