// The low-resolution clarity pyramid of a whole image, and the normalisation it shares with
// clarity on an area.
#include "processing/tone/clarity/PyramidCol.h"

#include "core/foundation/DebugManager.h"
#include "processing/tone/clarity/ClarityPrivate.h"
#include "processing/tone/clarity/HalfScaleI.h"
#include "processing/tone/clarity/ResidualPyramid.h"

#include <algorithm>
#include <cmath>

using clarity_detail::MaxSample;
using clarity_detail::RowOf;

namespace {

constexpr double kMaxScale = 64.0;

// Visits fWidth samples per row, so it covers an image fully only when that has one 16-bit
// channel.
template <class F>
void ForEachSample(CGenImage& image, F f)
{
    for (int32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* r = RowOf<uint16_t>(image, y);
        for (int32_t x = 0; x < image.fWidth; ++x)
            r[x] = f(r[x]);
    }
}

// Takes ownership, so a caller that still needs its image passes a copy. The first failed halving
// ends the loop and gives null; with times 0 the input comes back unchanged.
std::unique_ptr<CGenImage> Halved(const CClarity& clarity, std::unique_ptr<CGenImage> image, int times)
{
    for (int i = 0; i < times && image != nullptr; ++i)
        image = DownscaleI(clarity, *image);
    return image;
}

}  // namespace

// The smallest term wins: maximum 20000 and greyRef 5734 give 3.113 and 2.0001, so the grey
// reference sets the scale.
double GetClarityScale(int32_t maximum, int32_t greyRef)
{
    double scale = kMaxScale;
    if (greyRef > 0)
        scale = std::min(scale, 11468.625 / greyRef);
    if (maximum > 0)
        scale = std::min(scale, 62258.25 / maximum);
    return scale;
}

// Counts all values, then adds up the counts from 65535 downwards until the share is reached, and
// returns one less than the value where that happens. For 10000 samples and 0.4 per cent the
// target is 40; if the 40th brightest sample is 60000, the result is 59999.
uint16_t FindHistogramPercentile(const CGenImage& image, double percent)
{
    if (!IsGrayImage16(image, "FindHistogramPercentile()"))
        return 65535;
    std::vector<uint64_t> counts(65536, 0);
    for (int32_t y = 0; y < image.fHeight; ++y) {
        const uint16_t* r = RowOf<uint16_t>(image, y);
        for (int32_t x = 0; x < image.fWidth; ++x)
            ++counts[r[x]];
    }
    const double samples = double(image.fWidth) * double(image.fHeight);
    // NaN needs its own test, because std::clamp would let it through and its conversion to an
    // integer is undefined.
    const double share = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    const uint64_t target = uint64_t(samples * share / 100.0);
    if (target == 0)
        return 65535;
    uint64_t sum = 0;
    for (int32_t v = 65535; v >= 0; --v) {
        sum += counts[size_t(v)];
        if (sum >= target)
            return uint16_t(std::max(v - 1, 0));
    }
    return 0;
}

uint16_t CClarity::CreatePyramidCol(const CGenImage& gray, int first, int last,
                                    const std::shared_ptr<CPyramidCol>& pyramid, int greyRef)
{
    if (pyramid == nullptr || first < 0 || first > 5 || last <= first || last - first > 16 || greyRef < 1 ||
        greyRef > 65535 || !IsGrayImage16(gray, "CClarity::CreatePyramidCol()")) {
        DebugLog("Error! CClarity::CreatePyramidCol() cannot build levels %d ... %d with grey reference %d "
                 "(pyramid %p, image %dx%d)",
                 first, last, greyRef, static_cast<void*>(pyramid.get()), gray.fWidth, gray.fHeight);
        return 0;
    }
    // A: the image cropped (or grown, repeating its edges) to whole cells of s x s, so that
    // every halving down to C and every level of an area's pyramid line up with it.
    const int32_t s = 1 << (5 - first);
    // Rounds up to a multiple of s: with first = 2, s is 8 and a width of 1001 becomes 1008. The
    // 64-bit sum cannot overflow before the side check.
    const int64_t cropWidth = (int64_t(gray.fWidth) + s - 1) / s * s;
    const int64_t cropHeight = (int64_t(gray.fHeight) + s - 1) / s * s;
    if (cropWidth > CGenImage::kMaxSide || cropHeight > CGenImage::kMaxSide) {
        DebugLog("Error! CClarity::CreatePyramidCol() %dx%d cannot grow to whole %d-pixel cells", gray.fWidth,
                 gray.fHeight, s);
        return 0;
    }
    auto a = std::make_unique<CGenImage>(0, int32_t(cropWidth), 0, int32_t(cropHeight), gray, nullptr, 1);
    // C is made from a copy, since A is needed again at full resolution for the curves.
    std::unique_ptr<CGenImage> c = Halved(*this, std::make_unique<CGenImage>(*a, CGenImage::kCopy), last - first);
    if (!a->IsValid() || c == nullptr) {
        DebugLog("Error! CClarity::CreatePyramidCol() %dx%d could not be halved %d times", gray.fWidth, gray.fHeight,
                 last - first);
        return 0;
    }
    uint16_t m = MaxSample(*c);
    if (gDebugManager->IsKeySet("clMaxVal")) {
        m = uint16_t(gDebugManager->GetInt("clMaxVal", 0));
        if (m == 0)
            m = FindHistogramPercentile(*a, 0.4);
    }
    const double scale = GetClarityScale(m, greyRef);
    // Derived back from the scale rather than taken from m, so that it also reflects a scale set
    // by the grey reference: m = 20000 with greyRef 5734 gives 31127.
    const uint16_t maximum = uint16_t(std::min(62258.25 / scale, 65535.0));

    auto normalise = [scale](uint16_t v) { return uint16_t(std::min(v * scale, 65535.0)); };
    ForEachSample(*a, normalise);
    ForEachSample(*c, normalise);
    // The gamma that keeps the grey reference at 0.175 of full scale, folded into the tone
    // table: with the default square root this is (k / 65535)^(gamma / 2).
    const int32_t t = std::clamp(int32_t(scale * greyRef), 1, 65534);
    const double gamma = std::max(-1.742969305058623 / std::log(t / 65535.0), 0.25);
    // Overwrites the member table, so the gamma lands on top of what it held at the call, and
    // later readers of fToneTable on this object see the combined curve.
    for (uint16_t& entry : fToneTable)
        entry = uint16_t(std::pow(entry / 65535.0, gamma) * 65535.0);
    auto tone = [this](uint16_t v) { return fToneTable[v]; };
    ForEachSample(*a, tone);
    ForEachSample(*c, tone);

    const int minSize = gDebugManager->GetInt("CLPyramidMinSize", 4);
    ImageList gaussian, residuals;
    MakePyramidI(*this, *c, fMaxLevels, minSize, gaussian, residuals);
    if (gaussian.empty())
        return 0;
    // Copied before the loop, which changes the residuals in place; the caller gets both states.
    ImageList original;
    for (const auto& level : residuals)
        original.push_back(std::make_unique<CGenImage>(*level, CGenImage::kCopy));

    // Every curve remaps A at its own resolution; the result is halved to C's size and its
    // detail accumulated into the residuals.
    const uint32_t delta16 = GetDelta16();
    const int firstLevel = int(std::clamp<int64_t>(fStartLevel, 0, INT32_MAX));
    for (const sDiscCurve& curve : fDiscCurves) {
        // The curve has to run before the halving: for a non-linear curve, averaging first and
        // mapping afterwards gives different values.
        auto mapped = std::make_unique<CGenImage>(*a, CGenImage::kUninitialised);
        for (int32_t y = 0; y < a->fHeight; ++y) {
            const uint16_t* src = RowOf<uint16_t>(*a, y);
            uint16_t* r = RowOf<uint16_t>(*mapped, y);
            for (int32_t x = 0; x < a->fWidth; ++x)
                r[x] = curve.fCurve[src[x]];
        }
        mapped = Halved(*this, std::move(mapped), last - first);
        if (mapped == nullptr)
            return 0;
        AccumulateRemappedLevel(delta16, curve.fCenter, firstLevel, int(gaussian.size()), std::move(mapped), gaussian,
                                residuals);
    }

    // The caller's pyramid is touched only from here on, so every return of 0 above leaves it as
    // it was.
    pyramid->remapped.clear();
    pyramid->gaussian = std::move(gaussian);
    pyramid->residuals = std::move(original);
    pyramid->remapped = std::move(residuals);
    pyramid->maxValue = maximum;
    return maximum;
}
