/*
 * Wraps ICC profiles as RGB colour spaces and converts float RGBA pixels between them through
 * LittleCMS. The conversions to and from the working space, which is linear sRGB, use transforms
 * that each space makes on first use and keeps, while the static conversion between two spaces
 * makes and deletes its own. A space also holds its profile as bytes and can offer an 8-bit lookup
 * table when its conversion from working values treats each channel separately. Once-flags guard
 * the lazily made parts, so const spaces can be shared by threads.
 */
#include "processing/gpu/CIColorSpace.h"

#include "core/foundation/DebugManager.h"

#include <lcms2.h>

#include <cmath>
#include <mutex>

namespace cimg {

namespace {

// Takes over the curve: the profile gets its own copies, so the one curve listed for all three
// channels is freed exactly once here.
cmsHPROFILE MakeRgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve)
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};  // D65
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile;
}

}  // namespace

// Transforms made on first use. Made without the one-pixel cache, a LittleCMS transform may be
// run by several threads at once.
struct ColorSpace::sTransforms {
    std::once_flag once[kTransformCount];
    cmsHTRANSFORM made[kTransformCount] = {};
    std::once_flag tableOnce;
    std::vector<uint8_t> table;
    ~sTransforms()
    {
        for (cmsHTRANSFORM t : made)
            if (t)
                cmsDeleteTransform(t);
    }
};

// Takes ownership of the handle and closes it whether or not the space can be built. The space
// then works with a profile reopened from the serialised bytes, and the result is null if saving
// or reopening fails.
std::unique_ptr<ColorSpace> ColorSpace::FromProfile(void* profile, bool working)
{
    if (!profile)
        return nullptr;
    // The space computes with its profile as stored, so that the profile written into a file
    // describes exactly what its pixels were converted with.
    std::unique_ptr<ColorSpace> space(new ColorSpace);
    space->transforms_ = std::make_unique<sTransforms>();
    space->working_ = working;
    cmsUInt32Number size = 0;
    // The first call, without a buffer, only reports the size needed; the second fills the buffer.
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

// The working space itself: sRGB primaries with a gamma of 1.0, flagged as working so that
// FromWorking and ToWorking leave its pixels alone.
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
        // The gamma is 563/256 = 2.19921875, not a rounded 2.2.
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
    // The transforms here read and write RGBA floats, so a profile of another colour model, such
    // as CMYK or grey, is refused.
    bool rgb = cmsGetColorSpace(profile) == cmsSigRgbData;
    cmsCloseProfile(profile);
    if (!rgb)
        return nullptr;
    std::unique_ptr<ColorSpace> space(new ColorSpace);
    space->transforms_ = std::make_unique<sTransforms>();
    space->icc_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    space->profile_ = cmsOpenProfileFromMem(space->icc_.data(), static_cast<cmsUInt32Number>(length));
    return space->profile_ ? std::move(space) : nullptr;
}

ColorSpace::~ColorSpace()
{
    transforms_.reset();
    if (profile_)
        cmsCloseProfile(profile_);
}

bool ColorSpace::Convert(const ColorSpace& from, const ColorSpace& to, float* rgba, size_t count)
{
    // Identity is judged by address; two separate objects with equal profiles still go through a
    // transform.
    if (&from == &to || count == 0)
        return true;
    cmsHTRANSFORM transform = cmsCreateTransform(from.profile_, TYPE_RGBA_FLT, to.profile_, TYPE_RGBA_FLT,
                                                 INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
    if (!transform) {
        DebugLog("Error! cimg::ColorSpace::Convert() no transform");
        return false;
    }
    // Keeps each count within LittleCMS's 32-bit argument: 2,500,000 pixels run as 1,048,576
    // twice, then 402,848.
    constexpr size_t kChunk = 1 << 20;
    for (size_t done = 0; done < count; done += kChunk) {
        size_t n = count - done < kChunk ? count - done : kChunk;
        cmsDoTransform(transform, rgba + done * 4, rgba + done * 4, static_cast<cmsUInt32Number>(n));
    }
    cmsDeleteTransform(transform);
    return true;
}

void* ColorSpace::transform(eTransform kind) const
{
    sTransforms& t = *transforms_;
    // A failed creation also uses up the flag, so it is logged once and later calls get null
    // without a retry. Run turns that null into false.
    std::call_once(t.once[kind], [&] {
        void* working = LinearSRGB().profile_;
        switch (kind) {
        case kFromWorkingFloat:
            t.made[kind] = cmsCreateTransform(working, TYPE_RGBA_FLT, profile_, TYPE_RGBA_FLT, INTENT_PERCEPTUAL,
                                              cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
            break;
        case kToWorkingFloat:
            t.made[kind] = cmsCreateTransform(profile_, TYPE_RGBA_FLT, working, TYPE_RGBA_FLT, INTENT_PERCEPTUAL,
                                              cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
            break;
        case kTransformCount: break;
        }
        if (!t.made[kind])
            DebugLog("Error! cimg::ColorSpace no transform of kind %d", int(kind));
    });
    return t.made[kind];
}

bool ColorSpace::Run(void* transform, const void* in, void* out, size_t count)
{
    if (!transform)
        return false;
    constexpr size_t kChunk = 1 << 20;
    for (size_t done = 0; done < count; done += kChunk) {
        size_t n = count - done < kChunk ? count - done : kChunk;
        cmsDoTransform(transform, static_cast<const float*>(in) + done * 4, static_cast<float*>(out) + done * 4,
                       static_cast<cmsUInt32Number>(n));
    }
    return true;
}

bool ColorSpace::FromWorking(float* rgba, size_t count) const
{
    // Returns false only when the transform could not be made; the pixels are then unchanged.
    return working_ || count == 0 || Run(transform(kFromWorkingFloat), rgba, rgba, count);
}

bool ColorSpace::ToWorking(float* rgba, size_t count) const
{
    return working_ || count == 0 || Run(transform(kToWorkingFloat), rgba, rgba, count);
}

// Three runs of 65536 bytes, one per channel, indexed by the 16-bit working value: channel 2 at
// value 1000 is entry 132072. Null for the working space, without a transform, or when channels
// influence each other. The space owns the memory.
const uint8_t* ColorSpace::FromWorking8Table() const
{
    sTransforms& t = *transforms_;
    std::call_once(t.tableOnce, [&] {
        void* forward = transform(kFromWorkingFloat);
        if (working_ || !forward)
            return;
        // Each channel alone, and mixtures: the space is per channel when a mixture comes out as
        // its channels did alone.
        const float levels[] = {0.0f, 0.002f, 0.05f, 0.2f, 0.5f, 0.8f, 1.0f};
        constexpr size_t kLevels = sizeof(levels) / sizeof(levels[0]);
        std::vector<float> alone(kLevels * 3 * 4, 0.0f), mixed;
        for (size_t l = 0; l < kLevels; ++l)
            for (size_t c = 0; c < 3; ++c) {
                // Pixel l * 3 + c lights one channel only: level 4 (0.5) in channel 1 is pixel 13,
                // so float 53 is 0.5 and float 55 the alpha.
                alone[(l * 3 + c) * 4 + c] = levels[l];
                alone[(l * 3 + c) * 4 + 3] = 1.0f;
            }
        for (size_t a = 0; a < kLevels; ++a)
            for (size_t b = 0; b < kLevels; ++b) {
                // Varies the third channel along with the other two, so 49 mixtures suffice
                // instead of 343.
                size_t c = (a * 3 + b * 5 + 1) % kLevels;
                mixed.insert(mixed.end(), {levels[a], levels[b], levels[c], 1.0f});
            }
        // Run overwrites the mixtures in place, and the comparison needs their input levels.
        std::vector<float> mixedIn = mixed;
        Run(forward, alone.data(), alone.data(), kLevels * 3);
        Run(forward, mixed.data(), mixed.data(), mixed.size() / 4);
        auto single = [&](size_t level, size_t channel) { return alone[(level * 3 + channel) * 4 + channel]; };
        // The exact comparison ends only because the inputs are unaltered copies of entries in
        // levels; any other value would run past the array.
        auto levelOf = [&](float v) {
            size_t l = 0;
            while (levels[l] != v)
                ++l;
            return l;
        };
        for (size_t i = 0; i < mixed.size(); i += 4)
            for (size_t c = 0; c < 3; ++c)
                if (std::fabs(mixed[i + c] - single(levelOf(mixedIn[i + c]), c)) > 1e-4f)
                    return;
        // With the channels shown to be independent, one grey ramp yields all three curves in a
        // single run.
        std::vector<float> grey(65536 * 4);
        for (size_t q = 0; q < 65536; ++q) {
            float v = float(q) / 65535.0f;
            grey[q * 4] = grey[q * 4 + 1] = grey[q * 4 + 2] = v;
            grey[q * 4 + 3] = 1.0f;
        }
        Run(forward, grey.data(), grey.data(), 65536);
        t.table.resize(65536 * 3);
        for (size_t q = 0; q < 65536; ++q)
            for (size_t c = 0; c < 3; ++c) {
                float v = grey[q * 4 + c];
                // Clamps to 0..1 before rounding to nearest, since float output can leave that
                // range: 0.5 becomes 128, and 1.2 becomes 255.
                t.table[c * 65536 + q] = uint8_t((v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * 255.0f + 0.5f);
            }
    });
    return t.table.empty() ? nullptr : t.table.data();
}

}  // namespace cimg
