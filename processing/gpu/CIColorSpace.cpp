#include "processing/gpu/CIColorSpace.h"

#include "core/foundation/DebugManager.h"

#include <lcms2.h>

#include <mutex>

namespace cimg {

namespace {

cmsHPROFILE MakeRgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve)
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};  // D65
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile;
}

}  // namespace

std::unique_ptr<ColorSpace> ColorSpace::FromProfile(void* profile, bool working)
{
    if (!profile)
        return nullptr;
    // The space computes with its profile as stored, so that the profile written into a file
    // describes exactly what its pixels were converted with.
    std::unique_ptr<ColorSpace> space(new ColorSpace);
    space->working_ = working;
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        space->icc_.resize(size);
        cmsSaveProfileToMem(profile, space->icc_.data(), &size);
        space->profile_ = cmsOpenProfileFromMem(space->icc_.data(), size);
    }
    cmsCloseProfile(profile);
    if (!space->profile_)
        return nullptr;
    return space;
}

const ColorSpace& ColorSpace::SRGB()
{
    static const ColorSpace* space = FromProfile(cmsCreate_sRGBProfile(), false).release();
    return *space;
}

const ColorSpace& ColorSpace::LinearSRGB()
{
    static const ColorSpace* space = [] {
        const cmsCIExyYTRIPLE primaries = {{0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
        return FromProfile(MakeRgbProfile(primaries, cmsBuildGamma(nullptr, 1.0)), true).release();
    }();
    return *space;
}

const ColorSpace& ColorSpace::AdobeRGB1998()
{
    static const ColorSpace* space = [] {
        const cmsCIExyYTRIPLE primaries = {{0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
        return FromProfile(MakeRgbProfile(primaries, cmsBuildGamma(nullptr, 563.0 / 256.0)), false).release();
    }();
    return *space;
}

std::unique_ptr<ColorSpace> ColorSpace::FromICC(const void* data, size_t length)
{
    if (!data || length == 0 || length > UINT32_MAX)
        return nullptr;
    cmsHPROFILE profile = cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(length));
    if (!profile)
        return nullptr;
    bool rgb = cmsGetColorSpace(profile) == cmsSigRgbData;
    cmsCloseProfile(profile);
    if (!rgb)
        return nullptr;
    std::unique_ptr<ColorSpace> space(new ColorSpace);
    space->icc_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    space->profile_ = cmsOpenProfileFromMem(space->icc_.data(), static_cast<cmsUInt32Number>(length));
    return space->profile_ ? std::move(space) : nullptr;
}

ColorSpace::~ColorSpace()
{
    if (profile_)
        cmsCloseProfile(profile_);
}

bool ColorSpace::Convert(const ColorSpace& from, const ColorSpace& to, float* rgba, size_t count)
{
    if (&from == &to || count == 0)
        return true;
    cmsHTRANSFORM transform = cmsCreateTransform(from.profile_, TYPE_RGBA_FLT, to.profile_, TYPE_RGBA_FLT,
                                                 INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
    if (!transform) {
        DebugLog("Error! cimg::ColorSpace::Convert() no transform");
        return false;
    }
    constexpr size_t kChunk = 1 << 20;
    for (size_t done = 0; done < count; done += kChunk) {
        size_t n = count - done < kChunk ? count - done : kChunk;
        cmsDoTransform(transform, rgba + done * 4, rgba + done * 4, static_cast<cmsUInt32Number>(n));
    }
    cmsDeleteTransform(transform);
    return true;
}

}  // namespace cimg
