/*
 * Replaces coloured fringes near hue edges by blending a recovered colour, and at high amounts
 * some grey, into pixels whose hue lies in the purple or green range. FilterResult picks the
 * result buffer and calls Run, which works at full or half size. Run smooths a copy of the image,
 * marks and cleans its hue edges, and turns the distance to the nearest edge into a weight per
 * pixel. Those weights must be taken before ColorRecovery changes the working image. The recovered
 * colours and weights are then brought back to input size and mixed with the untouched input.
 */
#include "processing/lens/FalseColorFringeFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/lens/ColorRecovery.h"
#include "processing/lens/FalseColorFringeSimd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#include "processing/lens/FringeRows.inc"

constexpr int32_t kDefringeParameter = kAdjustmentDefringe;
// Pixels added on each side of the requested rectangle, before GetSourceRect aligns it.
constexpr int32_t kSourceMargin = 50;
constexpr double kSigma = 1.5;
constexpr int32_t kDiffusionPasses = 15;
constexpr int32_t kMinHueStep = 4;
// Offset of a pixel that has met no marked pixel yet. Offsets saturate here, so they stay valid
// indexes into the 256 by 256 table of Lengths.
constexpr uint8_t kFar = 254;

// The diffusion flux trunc(x / (1 + (|x| / 50)^4)). It is 0 for every |x| of 184 and more
// (it falls once |x| passes 38), so the table holds -kFluxReach..kFluxReach and differences
// beyond are clamped onto its zero ends: a table that stays in the first-level cache.
constexpr int32_t kFluxReach = 200;

// Small differences pass almost whole and large ones fade out: x = 50 gives q = 1 and 50 / 2 = 25,
// while x = 184 gives just under 1 and truncates to 0. The peak is 28, so the values fit int8_t.
int32_t FluxOf(int32_t x)
{
    const double q = std::abs(x) / 50.0;
    return int32_t(std::trunc(x / (1 + q * q * q * q)));
}

// Returns a pointer to the middle of the table, so it can be indexed directly with negative
// differences down to -kFluxReach. The table is built on the first call and lives until the
// program ends.
const int8_t* Flux()
{
    static const std::vector<int8_t> table = [] {
        std::vector<int8_t> t(2 * kFluxReach + 1);
        for (int32_t x = -kFluxReach; x <= kFluxReach; ++x)
            t[size_t(x + kFluxReach)] = int8_t(FluxOf(x));
        return t;
    }();
    return table.data() + kFluxReach;
}

int32_t Flux(const int8_t* flux, int32_t d) { return flux[std::clamp(d, -kFluxReach, kFluxReach)]; }

// Square roots of dx^2 + dy^2 for offsets 0..255.
const float* Lengths()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(256 * 256);
        for (int32_t dy = 0; dy < 256; ++dy)
            for (int32_t dx = 0; dx < 256; ++dx)
                t[size_t(dy) * 256 + dx] = float(std::sqrt(double(dx * dx + dy * dy)));
        return t;
    }();
    return table.data();
}

// Adds one pixel to an offset and saturates: 252 gives 253, and both 253 and 254 give 254.
// Wrapping round to 0 would make a far pixel look like a marked one.
uint8_t Step(uint8_t v) { return v >= 253 ? kFar : uint8_t(v + 1); }

int32_t Square(uint8_t v) { return int32_t(v) * v; }

// One row's three steps: from the row before (null for the first row), then left to right
// from the left neighbour, then right to left. Each step offers a pixel its neighbour's
// offset one pixel longer and takes it when it is not longer than its own. The row before is
// not changed by this row, so its offers can all be made first (they are independent); the
// walks then carry the last pixel's offset and squared length, so that each step is a few
// additions and one comparison ((d + 1)^2 = d^2 + 2 d + 1, and a far offset stays far).
// `lengths` holds width squared lengths for the walks; vectors: the offers from the row before
// take the AVX-512 steps.
void PropagateRow(uint8_t* row, const uint8_t* before, int32_t width, int32_t* lengths, bool vectors)
{
    // The offers from the row before, and the squared lengths.
    for (int32_t x = vectors ? FringeSimd::OfferRow(row, before, width, lengths) : 0; x < width; ++x) {
        // The loop starts at the index OfferRow returned, so it handles the pixels the vector
        // steps left over, or the whole row without them.
        if (before != nullptr) {
            // Each pixel is a pair of absolute offsets, dx then dy, to a marked pixel. Coming from
            // the adjacent row only dy grows, so (1, 0) there is offered here as (1, 1).
            const uint8_t cx = before[2 * x], cy = Step(before[2 * x + 1]);
            const bool take = Square(cx) + Square(cy) <= Square(row[2 * x]) + Square(row[2 * x + 1]);
            row[2 * x] = take ? cx : row[2 * x];
            row[2 * x + 1] = take ? cy : row[2 * x + 1];
        }
        lengths[x] = Square(row[2 * x]) + Square(row[2 * x + 1]);
    }
    const auto walk = [&](int32_t x, int32_t end, int32_t step) {
        // These three values are the offset and squared length of the pixel just left behind. They
        // are carried along so that the next step need not read them back from the row.
        int32_t dx = row[2 * x], dy = row[2 * x + 1], length = lengths[x];
        for (x += step; x != end; x += step) {
            // At kFar the offset stops growing, and the length must then stay as it is too.
            // Otherwise it would no longer equal dx^2 + dy^2. For (3, 2) the length 13 becomes 13
            // + 7 = 20, which is 4^2 + 2^2.
            const int32_t near = dx < kFar ? 1 : 0;
            const int32_t cx = dx + near, cl = length + near * (2 * dx + 1);
            const bool take = cl <= lengths[x];
            // When the offer loses, the walk goes on from this pixel's own offset, so a nearer
            // marked pixel takes over from here.
            dx = take ? cx : row[2 * x];
            dy = take ? dy : row[2 * x + 1];
            length = take ? cl : lengths[x];
            row[2 * x] = uint8_t(dx);
            row[2 * x + 1] = uint8_t(dy);
            lengths[x] = length;
        }
    };
    // For a width of 0 the first walk would step to x = 1, never meet its end at 0 and run out of
    // the row.
    if (width > 1) {
        walk(0, width, 1);
        // Runs on the results of the first walk, so that marked pixels to the right can reach
        // those on their left.
        walk(width - 1, -1, -1);
    }
}

int32_t HueDistance(int32_t a, int32_t b)
{
    // Hues lie on a circle, so the shorter way round counts: 350 and 10 differ by 340 directly but
    // are 20 degrees apart.
    const int32_t d = std::abs(a - b);
    return std::min(d, 360 - d);
}

// +weight for a pair of neighbours whose hues both exist and differ by 4 degrees or more.
int32_t Vote(int32_t a, int32_t b, int32_t weight)
{
    return a >= 0 && b >= 0 && HueDistance(a, b) >= kMinHueStep ? weight : -weight;
}

// Moves each channel by a quarter of the summed flux from its four neighbours. If only the right
// one differs, by 50, the flux is 25 and the value moves by 25 / 4 = 6. Differences of 184 and
// more add nothing, so strong edges stay sharp. The pixel must have all four neighbours, and
// stride counts 16-bit samples.
void DiffuseSample(uint16_t* p, int64_t stride, const int8_t* flux)
{
    for (int c = 0; c < 3; ++c, ++p) {
        const int32_t v = *p;
        const int32_t sum =
            Flux(flux, p[3] - v) + Flux(flux, p[-3] - v) + Flux(flux, p[-stride] - v) + Flux(flux, p[stride] - v);
        *p = uint16_t(std::clamp(v + sum / 4, 0, 65535));
    }
}

// One pass of the diffusion over the image without its border, row after row: each pixel
// takes the new values of its left and upper neighbours and the old ones of the others.
void DiffusionPass(const CRGBView& image)
{
    const int8_t* flux = Flux();
    const int32_t w = image.fWidth, h = image.fHeight;
    const int64_t stride = image.fStride;
    for (int32_t y = 1; y + 1 < h; ++y) {
        uint16_t* p = image.Pixel(1, y);
        for (int32_t x = 1; x + 1 < w; ++x, p += 3)
            DiffuseSample(p, stride, flux);
    }
}

double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// The part of a range's weight at distance d for the local amount offset: 1 inside the core
// radius, falling linearly to 0 over the next unit of amount. `core` says the pixel is a core.
double RangePart(const sFringeRange& range, double local, double d, bool& core)
{
    // Turns amounts into distances in working pixels. The constructor puts the working factor into
    // distanceScale, so at half size the radius is half as many pixels and covers the same part of
    // the input.
    const double f = CFalseColorFringeFilter::kRadiusPerAmount / range.distanceScale;
    // The ramp is centred on the amount: for amount 10 and no local value it runs from 9.5 f to
    // 10.5 f, and a distance of 10 f gives 0.5.
    const double lo = Clamp(range.amount + local - 0.5, 0, 90) * f;
    const double hi = Clamp(range.amount + local + 0.5, 0, 90) * f;
    if (d < lo) {
        core = true;
        return 1;
    }
    // Both ends clamp to the same value once the total reaches 90.5, or falls to -0.5 or below.
    // The test hi > lo then avoids a division by zero and leaves a hard edge.
    return d <= hi && hi > lo ? (hi - d) / (hi - lo) : 0;
}

// Scales the share to 0..65535. A pixel in the core of either range gets the full weight at once;
// otherwise the parts of overlapping ranges add up and are capped at 1. Pixels without a hue get
// 0.
uint16_t Weight(const uint16_t* rgb, double local, double d, const sFringeRange& purple, const sFringeRange& green)
{
    const double h = CFalseColorFringeFilter::GetHue(rgb);
    if (h < 0)
        return 0;
    double part = 0;
    bool core = false;
    if (purple.amount > 0 && purple.Contains(h)) {
        part += RangePart(purple, local, d, core);
        if (core)
            return 65535;
    }
    if (green.amount > 0 && green.Contains(h)) {
        part += RangePart(green, local, d, core);
        if (core)
            return 65535;
    }
    return uint16_t(Clamp(part * 65535, 0, 65535));
}

// fStride counts 16-bit samples while CGenImage is given the row step in bytes, hence the factor
// 2.
CGenImage Wrap(const CRGBView& view)
{
    return CGenImage(view.fWidth, view.fHeight, 3, 1, CGenImage::kWrap, view.fData, view.fStride * 2);
}

}  // namespace

// Tests from < h <= to, where the range may run past 360. With from = 300 and to = 380, a hue of
// 10 is read as 370 and lies inside, while 290 becomes 650 and lies outside. A negative h means no
// hue and is in no range.
bool sFringeRange::Contains(double h) const
{
    if (h < 0)
        return false;
    const double unwrapped = h < from ? h + 360 : h;
    return from < unwrapped && unwrapped <= to;
}

// Copies the part of input that starts at (x, y), clipped to what both images hold. Output pixels
// beyond that overlap are not written, and nothing is copied when the channel counts differ or the
// start lies outside the input.
void CopyInputRect(const CBufferedImage& input, int32_t x, int32_t y, CBufferedImage& output)
{
    // The signs are tested before the casts to uint32_t, which would turn a negative position into
    // a large positive one.
    if (input.fData == nullptr || output.fData == nullptr || input.fSamplesPerPixel != output.fSamplesPerPixel ||
        x < 0 || y < 0 || uint32_t(x) >= input.fWidth || uint32_t(y) >= input.fHeight)
        return;
    const uint32_t width = std::min(output.fWidth, input.fWidth - uint32_t(x));
    const uint32_t height = std::min(output.fHeight, input.fHeight - uint32_t(y));
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(output.fData + size_t(row) * output.fSamplesPerRow,
                    input.GetPixelPtr(x, int32_t(y + row)), size_t(width) * input.fSamplesPerPixel * 2);
}

CFalseColorFringeFilter::CFalseColorFringeFilter(int32_t purpleAmount, int32_t greenAmount, bool fullResolution,
                                                 CTaskQueues* progress, double purpleFrom, double purpleTo,
                                                 double greenFrom, double greenTo, double scale)
    : CImageFilter("defringeFilter", 1.0, progress), fWorkingFactor(fullResolution ? 1 : 2)
{
    // A range that crosses 0 degrees gets 360 added to its end, the form Contains expects: from
    // 300 to 20 is stored as 300 to 380.
    fPurple = {double(purpleAmount), purpleFrom, purpleTo < purpleFrom ? purpleTo + 360 : purpleTo,
               fWorkingFactor * scale};
    fGreen = {double(greenAmount), greenFrom, greenTo < greenFrom ? greenTo + 360 : greenTo, fWorkingFactor * scale};
}

// The area of input needed for rect. FilterResult calls this again to find where rect starts
// inside the source, so the source must have been cut out with the same rule.
CXRect CFalseColorFringeFilter::GetSourceRect(const CXRect& rect)
{
    CXRect r(rect.left - kSourceMargin, rect.top - kSourceMargin, rect.right + kSourceMargin,
             rect.bottom + kSourceMargin);
    // Left and top become multiples of 4: a rectangle starting at 103 gives 53, then 52.
    r.left = r.left / 4 * 4;
    r.top = r.top / 4 * 4;
    // The size is kept even because at working factor 2 the image is halved and doubled again, and
    // must then match the input's size.
    if (r.GetWidth() % 2 != 0)
        ++r.right;
    if (r.GetHeight() % 2 != 0)
        ++r.bottom;
    return r;
}

// Returns null for a missing source, an empty rectangle or a failed allocation. If the processing
// throws, the result holds a plain copy of the input instead.
std::shared_ptr<CBufferedImage> CFalseColorFringeFilter::FilterResult(CXRect rect,
                                                                      std::shared_ptr<CBufferedImage> source,
                                                                      CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr || rect.IsEmpty())
        return nullptr;
    std::shared_ptr<CBufferedImage> result;
    // The caller's buffer is used only when its size and channel count fit exactly. The empty
    // deleter leaves ownership with the caller, so the returned pointer must not be used after
    // that buffer is gone.
    if (output != nullptr && output->fData != nullptr && int64_t(output->fWidth) == rect.GetWidth() &&
        int64_t(output->fHeight) == rect.GetHeight() && output->fSamplesPerPixel == source->fSamplesPerPixel)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), source->fSamplesPerPixel);
    if (result == nullptr)
        return nullptr;
    const CXRect sourceRect = GetSourceRect(rect);
    try {
        Run(rect, sourceRect, *source, *result);
    } catch (const std::exception& e) {
        DebugLog("Error! CFalseColorFringeFilter::FilterResult() %s; the input is passed on", e.what());
        CopyInputRect(*source, std::max(0, rect.left - sourceRect.left), std::max(0, rect.top - sourceRect.top),
                      *result);
    }
    return result;
}

// Input starts at the top left of sourceRect, and output covers rect. Images without three
// channels, with nothing to adjust or too small to process are copied through.
void CFalseColorFringeFilter::Run(const CXRect& rect, const CXRect& sourceRect, const CBufferedImage& input,
                                  CBufferedImage& output)
{
    // Position of the output's first pixel inside the input: for rect.left = 103 the source starts
    // at 52, so ox is 51.
    const int32_t ox = std::max(0, rect.left - sourceRect.left), oy = std::max(0, rect.top - sourceRect.top);
    if (input.fSamplesPerPixel != 3) {
        CopyInputRect(input, ox, oy, output);
        return;
    }
    const int32_t k = fWorkingFactor;
    CGenImage wrapped(int32_t(input.fWidth), int32_t(input.fHeight), 3, 1, CGenImage::kWrap, input.fData,
                      int32_t(input.fSamplesPerRow * 2));
    const CRGBView inputView = UImageView::FromGenImage(wrapped);
    // The part the output takes; throws when the input does not cover it.
    inputView.SubView(ox, oy, int32_t(output.fWidth), int32_t(output.fHeight));

    const bool local = IsLocalAdjustmentUsed(fContext, kDefringeParameter, sourceRect);
    std::vector<float> localValues;
    CImageView<float, 1> localView;
    if (local) {
        const CXRect scaled = sourceRect / double(k);
        // Local values are fetched at working resolution here, since they are first read next to
        // working pixels.
        localValues = ApplyReverseTransforms(fContext, kDefringeParameter, uint32_t(k), sourceRect);
        localView = UImageView::FromVector(localValues, scaled.GetWidth(), scaled.GetHeight());
    }
    // With local values in use the amounts alone do not decide, so the work goes on even when both
    // are 0.
    if (!(fPurple.amount > 0) && !(fGreen.amount > 0) && !local) {
        CopyInputRect(input, ox, oy, output);
        return;
    }

    // These two own the pixels that working refers to, so they are declared outside the branches
    // and must live as long as it does.
    COwnedRGBView owned;
    std::unique_ptr<CGenImage> halved;
    CRGBView working;
    if (k >= 2) {
        halved = UImageView::Downscale2x(wrapped, kSigma);
        working = UImageView::FromGenImage(*halved);
    } else {
        // Full size needs a copy, because the recovery changes working while the final blend still
        // reads the original input.
        owned = COwnedRGBView(inputView);
        working = owned;
    }
    if (local)
        UImageView::CheckConsistent(localView, working);
    // 16 input pixels in working units: 16 at full size, 8 at half. A working image must be larger
    // than twice this in both directions, so at least 33 or 17 pixels.
    const int32_t margin = 16 / k;
    if (working.fWidth <= 2 * margin || working.fHeight <= 2 * margin) {
        CopyInputRect(input, ox, oy, output);
        return;
    }

    // Distance in working pixels from each pixel to the nearest hue edge that is left after
    // cleaning.
    const COwnedImageView<float, 1> distance = DistanceTransform(CleanMask(HueEdgeMask(working)));
    COwnedImageView<uint16_t, 1> weights(working.fWidth, working.fHeight, 0);
    COwnedMaskView recoveryMask(working.fWidth, working.fHeight, 0);
    for (int32_t y = 0; y < working.fHeight; ++y) {
        const uint16_t* p = working.Row(y);
        for (int32_t x = 0; x < working.fWidth; ++x, p += 3) {
            const double a = local ? *localView.Pixel(x, y) : 0.0;
            const uint16_t w = Weight(p, a, *distance.Pixel(x, y), fPurple, fGreen);
            *weights.Pixel(x, y) = w;
            *recoveryMask.Pixel(x, y) = w != 0;
        }
    }
    // Only pixels with a weight other than 0 are marked for recovery. Both numbers are divided by
    // k, giving 16 and 50 at full size and 8 and 25 at half.
    ColorRecovery(margin, 50 / k, working, recoveryMask);

    std::unique_ptr<CGenImage> doubled;
    COwnedImageView<uint16_t, 1> doubledWeights;
    // At factor 1 these views already have the input's size. At factor 2 they are pointed at the
    // doubled images, whose owners are declared above so that they outlive the branch.
    CRGBView recovered = working;
    CImageView<uint16_t, 1> weightView = weights;
    if (k >= 2) {
        doubled = UImageView::Upscale2x(Wrap(working), kSigma);
        recovered = UImageView::FromGenImage(*doubled);
        doubledWeights = UImageView::UpscaleMax2x(weights);
        weightView = doubledWeights;
        if (local) {
            // The final loop reads local values by input pixel, so they are fetched again at
            // factor 1. The view must be rebuilt with them, as it still describes the half-size
            // values.
            localValues = ApplyReverseTransforms(fContext, kDefringeParameter, 1, sourceRect);
            localView = UImageView::FromVector(localValues, sourceRect.GetWidth(), sourceRect.GetHeight());
            UImageView::CheckConsistent(localView, inputView);
        }
    }
    UImageView::CheckConsistent(recovered, inputView);
    UImageView::CheckConsistent(weightView, inputView);

    for (uint32_t y = 0; y < output.fHeight; ++y) {
        uint16_t* out = output.fData + size_t(y) * output.fSamplesPerRow;
        const int32_t sy = int32_t(y) + oy;
        for (uint32_t x = 0; x < output.fWidth; ++x, out += 3) {
            const int32_t sx = int32_t(x) + ox;
            const uint16_t* in = inputView.Pixel(sx, sy);
            const uint16_t n = *weightView.Pixel(sx, sy);
            const auto [l, m] = FringeStrength(in, local ? *localView.Pixel(sx, sy) : 0.0, fPurple, fGreen);
            // The weight comes from the hue in the working image and the strength from the hue of
            // the input pixel, so a pixel changes only when both are above 0.
            const double v = m * n / 65535.0;
            if (!(v > 0)) {
                std::copy(in, in + 3, out);
                continue;
            }
            const uint16_t* r = recovered.Pixel(sx, sy);
            const RGB16 candidate = RecoverColor({in[0], in[1], in[2]}, {r[0], r[1], r[2]}, true);
            // The pixel's own brightness as grey, with weights that sum to 1, scaled by the share
            // that the recovered colour leaves.
            const double w = (1 - l) * (0.21 * in[0] + 0.72 * in[1] + 0.07 * in[2]);
            for (int c = 0; c < 3; ++c)
                out[c] = uint16_t(Clamp(v * (candidate[c] * l + w) + (1 - v) * in[c], 0, 65535));
        }
    }
}

// Hue in degrees from 0 to below 360, or kNoHue for black and for colours whose spread is under 5
// % of the largest channel. (1000, 960, 960) has a spread of 4 % and so no hue. Callers recognise
// this by a negative value.
double CFalseColorFringeFilter::GetHue(const uint16_t* rgb)
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
    const double c = hi - lo;
    // Black is tested first to avoid dividing by zero. Past this line c is above 0, so the
    // divisions below are defined.
    if (hi == 0 || c / hi < 0.05)
        return kNoHue;
    // Where blue exceeds green the angle is negative and gets 360 added: (100, 50, 75) gives -25 *
    // 60 / 50 = -30, so 330.
    if (r == hi)
        return (g - b) * 60 / c + (g < b ? 360 : 0);
    if (g == hi)
        return (b - r) * 60 / c + 120;
    return (r - g) * 60 / c + 240;
}

// Defined here, where sHueEdgeScratch is a complete type, because creating and deleting the blocks
// needs its full definition. A scratch that has been moved from holds no blocks.
CHueEdgeScratch::CHueEdgeScratch() : fBlocks(std::make_unique<FringeSimd::sHueEdgeScratch>()) {}
CHueEdgeScratch::~CHueEdgeScratch() = default;
CHueEdgeScratch::CHueEdgeScratch(CHueEdgeScratch&&) noexcept = default;
CHueEdgeScratch& CHueEdgeScratch::operator=(CHueEdgeScratch&&) noexcept = default;

COwnedMaskView CFalseColorFringeFilter::HueEdgeMask(const CRGBView& image)
{
    auto mask = COwnedMaskView::Uninitialised(image.fWidth, image.fHeight);
    CHueEdgeScratch scratch;
    HueEdgeMask(image, mask, scratch);
    return mask;
}

// Marks a pixel with 1 where the hues around it differ. The scratch is passed in so that a caller
// can use it for several images.
void CFalseColorFringeFilter::HueEdgeMask(const CRGBView& image, const CMaskView& mask, CHueEdgeScratch& scratch)
{
    UImageView::CheckConsistent(mask, image);
    const int32_t w = image.fWidth, h = image.fHeight;
    if (w == 0 || h == 0)
        return;
    // The border pixels are 0; the steps below write the others.
    std::memset(mask.Row(0), 0, size_t(w));
    std::memset(mask.Row(h - 1), 0, size_t(w));
    for (int32_t y = 1; y + 1 < h; ++y)
        mask.Row(y)[0] = mask.Row(y)[w - 1] = 0;
    // With fewer than three rows or columns every pixel is a border pixel, and all of them are
    // already 0.
    if (w < 3 || h < 3)
        return;
    if (FringeSimd::Enabled()) {
        // The job carries the same pass count, flux table and hue step as the plain loops, so a
        // change to these constants reaches both paths. If the call returns false, the loops below
        // do the work.
        const FringeSimd::sHueEdgeJob job = {image.fData, image.fStride, w,          h,           mask.fData,
                                             mask.fStride, kDiffusionPasses, Flux(), kFluxReach, kMinHueStep};
        if (FringeSimd::HueEdgeMask(job, scratch.Blocks()))
            return;
    }
    // Diffusion works in place, so it runs on a copy and the caller's image stays unchanged.
    COwnedRGBView smooth(image);
    for (int32_t pass = 0; pass < kDiffusionPasses; ++pass)
        DiffusionPass(smooth);
    COwnedImageView<int32_t, 1> hues(w, h);
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* p = smooth.Row(y);
        for (int32_t x = 0; x < w; ++x, p += 3)
            *hues.Pixel(x, y) = int32_t(GetHue(p));
    }
    for (int32_t y = 1; y + 1 < h; ++y) {
        const int32_t* up = hues.Row(y - 1);
        const int32_t* mid = hues.Row(y);
        const int32_t* down = hues.Row(y + 1);
        uint8_t* out = mask.Row(y);
        for (int32_t x = 1; x + 1 < w; ++x) {
            const int32_t nw = up[x - 1], n = up[x], ne = up[x + 1];
            const int32_t we = mid[x - 1], ea = mid[x + 1];
            const int32_t sw = down[x - 1], s = down[x], se = down[x + 1];
            // The weights of the twelve pairs add up to 16, so the sum is above 0 only when
            // differing pairs hold more than half. With hue 10 in the left column and 50 in the
            // other two, the sum is 4 and the pixel is marked; equal hues give -16. The centre
            // pixel's own hue does not take part.
            const int32_t sum = Vote(nw, ne, 1) + Vote(sw, se, 1) + Vote(nw, sw, 1) + Vote(ne, se, 1) +
                                Vote(n, we, 1) + Vote(n, ea, 1) + Vote(s, we, 1) + Vote(s, ea, 1) + Vote(n, s, 2) +
                                Vote(we, ea, 2) + Vote(nw, se, 2) + Vote(ne, sw, 2);
            out[x] = sum > 0;
        }
    }
}

COwnedMaskView CFalseColorFringeFilter::CleanMask(const CMaskView& mask)
{
    auto clean = COwnedMaskView::Uninitialised(mask.fWidth, mask.fHeight);
    CleanMask(mask, clean);
    return clean;
}

// The two masks must not share memory: the plain loop reads mask rows y - 1 to y + 1 after earlier
// rows of clean have been written. The outer rows and, in that loop, the outer columns are set to
// 0.
void CFalseColorFringeFilter::CleanMask(const CMaskView& mask, const CMaskView& clean)
{
    UImageView::CheckConsistent(clean, mask);
    const int32_t w = mask.fWidth, h = mask.fHeight;
    if (w == 0 || h == 0)
        return;
    std::memset(clean.Row(0), 0, size_t(w));
    std::memset(clean.Row(h - 1), 0, size_t(w));
    if (FringeSimd::Enabled()) {
        FringeSimd::CleanMask(mask.fData, mask.fStride, clean.fData, clean.fStride, w, h);
        return;
    }
    for (int32_t y = 1; y + 1 < h; ++y) {
        uint8_t* out = clean.Row(y);
        out[0] = out[w - 1] = 0;
        CleanRowLoop(mask.Row(y - 1), mask.Row(y), mask.Row(y + 1), out, 1, w);
    }
}

COwnedImageView<float, 1> CFalseColorFringeFilter::DistanceTransform(const CMaskView& mask)
{
    auto distance = COwnedImageView<float, 1>::Uninitialised(mask.fWidth, mask.fHeight);
    DistanceTransform(mask, distance);
    return distance;
}

// One pass down and one pass up carry offsets to the marked pixels, and the lengths are looked up
// at the end. With a single marked pixel, its right neighbour gets (1, 0), and the pixel below
// that gets (1, 1) and so 1.41. If nothing is marked, the offsets stay at (254, 254) and each
// distance is about 359.2.
void CFalseColorFringeFilter::DistanceTransform(const CMaskView& mask, const CImageView<float, 1>& distance)
{
    UImageView::CheckConsistent(distance, mask);
    const int32_t w = mask.fWidth, h = mask.fHeight;
    // Rows enter the forward walk as they are marked, and leave the backward walk final.
    auto offsets = COwnedImageView<uint8_t, 2>::Uninitialised(w, h);
    // Work space for one row. PropagateRow fills it anew on every call, so nothing is carried
    // between rows.
    std::vector<int32_t> lengths(static_cast<size_t>(w));
    const bool vectors = FringeSimd::Enabled();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* m = mask.Row(y);
        uint8_t* o = offsets.Row(y);
        for (int32_t x = 0; x < w; ++x)
            o[2 * x] = o[2 * x + 1] = m[x] != 0 ? 0 : kFar;
        PropagateRow(o, y > 0 ? offsets.Row(y - 1) : nullptr, w, lengths.data(), vectors);
    }
    const float* roots = Lengths();
    for (int32_t y = h - 1; y >= 0; --y) {
        uint8_t* o = offsets.Row(y);
        // Going upwards, the row below plays the part of the row before. It is already final, so
        // its offers include marked pixels from further down.
        PropagateRow(o, y < h - 1 ? offsets.Row(y + 1) : nullptr, w, lengths.data(), vectors);
        float* d = distance.Row(y);
        for (int32_t x = 0; x < w; ++x)
            d[x] = roots[size_t(o[2 * x + 1]) * 256 + o[2 * x]];
    }
}

// Returns the share of recovered colour against grey, then the overall strength. Both are 0 for a
// pixel without a hue or outside both ranges, and purple wins where the ranges overlap.
std::pair<double, double> CFalseColorFringeFilter::FringeStrength(const uint16_t* rgb, double local,
                                                                  const sFringeRange& purple,
                                                                  const sFringeRange& green)
{
    const double h = GetHue(rgb);
    if (h < 0)
        return {0, 0};
    const sFringeRange* range = purple.Contains(h) ? &purple : green.Contains(h) ? &green : nullptr;
    if (range == nullptr)
        return {0, 0};
    const double g = Clamp(local + range->amount, 0, 100);
    // Up to an amount of 90 the colour share is 1; at 100 it is 1 - 10 * 0.03 = 0.7, leaving 30 %
    // grey. The strength starts at 0.85 for amount 0 and reaches 1 at amount 10.
    return {Clamp(1 - (g - 90) * 0.03, 0, 1), Clamp(0.015 * g + 0.85, 0, 1)};
}
