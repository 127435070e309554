/*
 * Reduces red and blue fringes beside sharp edges of a 16-bit three-channel image and leaves green
 * as it is. FilterResult prepares the output and hands three-sample input of the same size to Run;
 * other input is copied through. Run takes signed gradients in both directions, turns each into a
 * mask of edge peaks and nearby fringe pixels, then corrects twice: on the transposed image, and
 * on that result turned back. EdgeMask and Defringe scan along rows, so gradient, mask and image
 * must share one orientation and size. Allocation and size faults travel as exceptions to
 * FilterResult.
 */
#include "processing/lens/ColorFringeFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "processing/lens/FalseColorFringeFilter.h"
#include "processing/lens/FalseColorFringeSimd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

#include "processing/lens/FringeRows.inc"

constexpr int32_t kUnsigned16 = 1;
constexpr int32_t kSigned16 = 2;
constexpr uint16_t kPeak = 65535;
// Labels count down from here by one per pixel away from the peak. The readers of the mask test
// only for non-zero, so Defringe treats peak and fringe pixels alike.
constexpr uint16_t kFirstFringe = 32767;
// Equals the widest gap two 16-bit samples can have, so an absent candidate never beats a present
// one with a smaller gap.
constexpr int32_t kMissing = 65535;

// The key's value when it is set.
bool KeyValue(const char* key, double& value)
{
    // Without a manager every key counts as unset, and callers use their fallback.
    return gDebugManager != nullptr && gDebugManager->LookupValue(key, value);
}

int32_t KeyInt(const char* key, int32_t fallback)
{
    double value = 0;
    // The fraction is dropped toward zero: a key of 2.9 gives 2, one of -2.9 gives -2.
    return KeyValue(key, value) ? int32_t(std::trunc(value)) : fallback;
}

double KeyDouble(const char* key, double fallback)
{
    double value = 0;
    return KeyValue(key, value) ? value : fallback;
}

// T is not checked against the image's element type; the caller must pick the matching one.
template <class T>
T* Row(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<T*>(image.GetRow(y));
}

// The samples start at zero, which EdgeMask and Sobel rely on: they write only some samples and
// leave the rest as "unmarked" or "no gradient".
std::unique_ptr<CGenImage> Plane(int32_t width, int32_t height, int32_t type)
{
    auto plane = std::make_unique<CGenImage>(width, height, 3, type, CGenImage::kZeroed, nullptr);
    if (!plane->IsValid())
        throw std::length_error("CColorFringeFilter: plane cannot be allocated");
    return plane;
}

// Turns a null result into an exception, so that Run needs no checks and FilterResult can fall
// back to the input.
std::unique_ptr<CGenImage> Transposed(const CGenImage& image)
{
    std::unique_ptr<CGenImage> t = image.Transpose();
    if (t == nullptr)
        throw std::length_error("CColorFringeFilter: image cannot be transposed");
    return t;
}

// One component of a marked run's correction: the candidate from the ratio range (when used)
// and the one from the difference range; the one leaving the smaller difference to green wins.
uint16_t Correct(int64_t g, int64_t c, bool useRatio, double qmin, double qmax, int64_t dmin, int64_t dmax)
{
    std::optional<int64_t> ratio, difference;
    if (useRatio) {
        // Adding 1 to both sides keeps a green of 0 from dividing by zero. Defringe builds qmin
        // and qmax with the same offset, so the values are comparable.
        const double q = (double(c) + 1) / (double(g) + 1);
        if (q < qmin)
            ratio = int64_t(double(g) * qmin);
        else if (q > qmax)
            ratio = int64_t(double(g) * qmax);
    }
    if (g - c < dmin)
        difference = g - dmin;
    else if (g - c > dmax)
        difference = g - dmax;
    // A missing candidate counts as leaving the largest difference.
    const int64_t ratioGap = ratio ? std::abs(g - *ratio) : kMissing;
    const int64_t differenceGap = difference ? std::abs(g - *difference) : kMissing;
    const std::optional<int64_t>& chosen = ratioGap < differenceGap ? ratio : difference;
    // With no candidate the sample already lies in the ranges in use and stays as it is. The clamp
    // is needed because a difference candidate can leave the sample range: g = 100 with dmin = 500
    // gives -400, stored as 0, and g = 65000 with dmax = -2000 gives 67000, stored as 65535.
    return chosen ? uint16_t(std::clamp<int64_t>(*chosen, 0, 65535)) : uint16_t(c);
}

}  // namespace

CColorFringeFilter::CColorFringeFilter(CTaskQueues* progress, double scale)
    : CImageFilter("whitebalance", 1.0, progress), fScale(scale)
{
    // A scale of 2 gives 1280; a scale of 4000 truncates to 0 and is raised to 1 below.
    fTransitionThreshold = KeyInt("ColorFringeTransitionThreshold", int32_t(2560 / scale));
    // The threshold also divides the relative gradient: it must stay positive.
    fTransitionThreshold = std::max(fTransitionThreshold, 1);
    // Both limits apply to gradients signed along the edge. At 0 they still reject a pixel in
    // which a channel runs against the edge.
    fMedGradThreshold = KeyInt("ColorFringeMedGradThr", 0);
    fMinGradThreshold = KeyInt("ColorFringeMinGradThr", 0);
    fMaxRelGrad = KeyDouble("ColorFringeMaxRelGradThr", 7.0);
    fLogLevel = KeyInt("LogColorFringe", 0);
    fDumpLevel = KeyInt("DumpColorFringe", 0);
    fMaxFringeWidth = KeyInt("ColorFringeMaxWidth", 8);
    fUseRatio = !IsDebugKeySet("ColorFringeNoUseRatio");
    fMaxColorDif = KeyDouble("ColorFringeMaxColorDif", 32768.0);
    if (fLogLevel > 0)
        DebugLog("ColorFringeFilter: TransitionThr=%d MinGradThr=%d fMaxFringeWidth=%d", fTransitionThreshold,
                 fMinGradThreshold, fMaxFringeWidth);
}

void CColorFringeFilter::Dump(const CGenImage& image, const std::string& name) const
{
    if (fDumpLevel > 0)
        image.DumpRaw(name.c_str());
}

std::shared_ptr<CBufferedImage> CColorFringeFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                                 CBufferedImage* output)
{
    if (source == nullptr || source->fData == nullptr || rect.IsEmpty())
        return nullptr;
    std::shared_ptr<CBufferedImage> result;
    // A caller's buffer is used only if size and sample count match. The empty deleter leaves
    // ownership with the caller, so the returned pointer is valid only as long as that buffer.
    if (output != nullptr && output->fData != nullptr && int64_t(output->fWidth) == rect.GetWidth() &&
        int64_t(output->fHeight) == rect.GetHeight() && output->fSamplesPerPixel == source->fSamplesPerPixel)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(uint32_t(rect.GetWidth()), uint32_t(rect.GetHeight()), source->fSamplesPerPixel);
    if (result == nullptr)
        return nullptr;
    if (fDumpLevel > 0)
        CGenImage(int32_t(source->fWidth), int32_t(source->fHeight), int32_t(source->fSamplesPerPixel), kUnsigned16,
                  CGenImage::kWrap, source->fData, int32_t(source->fSamplesPerRow * 2))
            .DumpRaw("ColorFringeInp");
    try {
        if (source->fSamplesPerPixel != 3) {
            CopyInputRect(*source, 0, 0, *result);
        } else if (source->fWidth != result->fWidth || source->fHeight != result->fHeight) {
            DebugLog("Error! CColorFringeFilter::FilterResult() input %ux%u for a request of %ux%u; the input is passed on",
                     source->fWidth, source->fHeight, result->fWidth, result->fHeight);
            CopyInputRect(*source, 0, 0, *result);
        } else {
            Run(*source, *result);
        }
    } catch (const std::exception& e) {
        DebugLog("Error! CColorFringeFilter::FilterResult() %s; the input is passed on", e.what());
        // Run may have written part of the result before the fault; the copy replaces it with
        // input samples.
        CopyInputRect(*source, 0, 0, *result);
    }
    if (fDumpLevel > 0) {
        char name[64];
        std::snprintf(name, sizeof(name), "ColorFringeThr%d", fTransitionThreshold);
        CGenImage(int32_t(result->fWidth), int32_t(result->fHeight), int32_t(result->fSamplesPerPixel), kUnsigned16,
                  CGenImage::kWrap, result->fData, int32_t(result->fSamplesPerRow * 2))
            .DumpRaw(name);
    }
    return result;
}

void CColorFringeFilter::Run(const CBufferedImage& input, CBufferedImage& output) const
{
    const CGenImage image(int32_t(input.fWidth), int32_t(input.fHeight), 3, kUnsigned16, CGenImage::kWrap, input.fData,
                          int32_t(input.fSamplesPerRow * 2));
    CGenImage result(int32_t(output.fWidth), int32_t(output.fHeight), 3, kUnsigned16, CGenImage::kWrap, output.fData,
                     int32_t(output.fSamplesPerRow * 2));
    // Both masks come from the input, before either correction.
    std::unique_ptr<CGenImage> horizontalMask, verticalMask, transposed;
    {
        // Kernel A compares the rows above and below, so its gradient runs down the columns.
        // Transposing it together with the image lets EdgeMask follow a column as a row. The block
        // releases the gradients before the correction planes are allocated.
        const std::unique_ptr<CGenImage> gh = DirectionalSobel(image, kKernelA, "horiz");
        const std::unique_ptr<CGenImage> gv = DirectionalSobel(image, kKernelB, "vertic");
        const std::unique_ptr<CGenImage> ghT = Transposed(*gh);
        transposed = Transposed(image);
        horizontalMask = EdgeMask(fTransitionThreshold, *ghT, *transposed, "Hor");
        verticalMask = EdgeMask(fTransitionThreshold, *gv, image, "Ver");
    }
    // This plane has the swapped size: a 600 x 400 input needs 400 x 600 here.
    const std::unique_ptr<CGenImage> first = Plane(transposed->fWidth, transposed->fHeight, kUnsigned16);
    Defringe(*transposed, *horizontalMask, *first, "Hor");
    transposed.reset();
    horizontalMask.reset();
    // Back in the input's orientation, as verticalMask and result are; Defringe throws if the
    // sizes differ.
    const std::unique_ptr<CGenImage> back = Transposed(*first);
    Defringe(*back, *verticalMask, result, "Ver");
}

std::unique_ptr<CGenImage> CColorFringeFilter::DirectionalSobel(const CGenImage& image, eKernel kernel,
                                                                const char* label) const
{
    std::unique_ptr<CGenImage> gradient = Plane(image.fWidth, image.fHeight, kSigned16);
    DirectionalSobel(image, kernel, label, *gradient);
    return gradient;
}

void CColorFringeFilter::DirectionalSobel(const CGenImage& image, eKernel kernel, const char* label,
                                          CGenImage& gradient) const
{
    const int32_t w = image.fWidth, h = image.fHeight;
    if (gradient.fWidth != w || gradient.fHeight != h || gradient.fChannels != 3 || gradient.GetElementType() != kSigned16 ||
        image.fChannels != 3 || image.GetElementType() != kUnsigned16)
        throw std::runtime_error("CColorFringeFilter::DirectionalSobel: gradient and image differ in size or type");
    const bool vectors = FringeSimd::Enabled();
    const size_t rowBytes = size_t(w) * 3 * sizeof(int16_t);
    for (int32_t y = 0; y < h; ++y) {
        int16_t* out = Row<int16_t>(gradient, y);
        // The border pixels are 0 (all of a row narrower than 3 pixels).
        if (y == 0 || y + 1 >= h || w < 3) {
            std::memset(out, 0, rowBytes);
            continue;
        }
        // The row functions below are given only the inner samples, and the caller's plane may
        // hold old values, so the border is cleared here.
        std::fill(out, out + 3, int16_t(0));
        std::fill(out + 3 * (w - 1), out + 3 * w, int16_t(0));
        const uint16_t* up = Row<const uint16_t>(image, y - 1);
        const uint16_t* mid = Row<const uint16_t>(image, y);
        const uint16_t* down = Row<const uint16_t>(image, y + 1);
        // The range counts samples, not pixels: a width of 5 gives 3 to 11, which is pixels 1 to
        // 3. Kernel A needs no middle row because its weights there are zero.
        if (kernel == kKernelA)
            (vectors ? FringeSimd::SobelAcross : SobelAcrossLoop)(up, down, out, 3, 3 * (w - 1));
        else
            (vectors ? FringeSimd::SobelAlong : SobelAlongLoop)(up, mid, down, out, 3, 3 * (w - 1));
    }
    Dump(gradient, std::string("Sobel") + label);
}

std::unique_ptr<CGenImage> CColorFringeFilter::Sobel(const CGenImage& image) const
{
    std::unique_ptr<CGenImage> magnitude = Plane(image.fWidth, image.fHeight, kUnsigned16);
    const int32_t w = image.fWidth, h = image.fHeight;
    // The bounds start reversed so that the first sample replaces both. An image without inner
    // pixels logs them unchanged.
    double lo[3] = {65535, 65535, 65535}, hi[3] = {0, 0, 0};
    for (int32_t y = 1; y + 1 < h; ++y) {
        const uint16_t* up = Row<const uint16_t>(image, y - 1);
        const uint16_t* mid = Row<const uint16_t>(image, y);
        const uint16_t* down = Row<const uint16_t>(image, y + 1);
        uint16_t* out = Row<uint16_t>(*magnitude, y);
        for (int32_t i = 3; i < 3 * (w - 1); ++i) {
            // Double arithmetic matters here: a weighted sum can reach 262140, and its square
            // would overflow 32 bits.
            const double gy =
                (double(down[i - 3]) + 2 * down[i] + down[i + 3]) - (double(up[i - 3]) + 2 * up[i] + up[i + 3]);
            const double gx =
                (double(up[i + 3]) + 2 * mid[i + 3] + down[i + 3]) - (double(up[i - 3]) + 2 * mid[i - 3] + down[i - 3]);
            // For example, gx = 30000 and gy = 40000 give 50000, while 60000 and 60000 give about
            // 84853, stored as 65535.
            const double m = std::min(std::sqrt(gx * gx + gy * gy), 65535.0);
            out[i] = uint16_t(m);
            lo[i % 3] = std::min(lo[i % 3], m);
            hi[i % 3] = std::max(hi[i % 3], m);
        }
    }
    if (fLogLevel > 0)
        DebugLog("CColorFringeFilter::Sobel min=%g %g %g, max= %g %g %g", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    Dump(*magnitude, "Sobel");
    return magnitude;
}

std::unique_ptr<CGenImage> CColorFringeFilter::EdgeMask(int32_t threshold, const CGenImage& gradient,
                                                        const CGenImage& image, const char* label) const
{
    const int32_t w = image.fWidth, h = image.fHeight;
    if (gradient.fWidth != w || gradient.fHeight != h)
        throw std::runtime_error("CColorFringeFilter::EdgeMask: gradient and image differ in size");
    std::unique_ptr<CGenImage> mask = Plane(w, h, kUnsigned16);
    // Callers may pass any threshold. Keeping it at 1 or more ensures that v[2] is positive when
    // isFringe divides by it.
    threshold = std::max(threshold, 1);
    for (int32_t y = 1; y + 1 < h; ++y) {
        const int16_t* g = Row<const int16_t>(gradient, y);
        const uint16_t* p = Row<const uint16_t>(image, y);
        uint16_t* m = Row<uint16_t>(*mask, y);
        // Green alone finds the edges and their peaks; red and blue join in only when the pixels
        // around a peak are judged.
        const auto green = [&](int32_t x) { return int32_t(g[3 * x + 1]); };
        int32_t j = 1;
        while (j < w - 1) {
            int32_t s;
            if (green(j) > threshold)
                s = 1;
            else if (green(j) < -threshold)
                s = -1;
            else {
                ++j;
                continue;
            }
            // Climbs while the gradient does not weaken, so a flat top ends at its last pixel.
            // With a threshold of 2560 and greens 0, 3000, 5000, 5000, 4000 the climb starts at
            // index 1 and the peak is index 3.
            while (j + 1 < w - 1 && (s > 0 ? green(j + 1) >= green(j) : green(j + 1) <= green(j)))
                ++j;
            const int32_t peak = j;
            int32_t strongest = 0;
            for (int32_t c = 1; c < 3; ++c)
                if (std::abs(int32_t(g[3 * peak + c])) > std::abs(int32_t(g[3 * peak + strongest])))
                    strongest = c;
            const int32_t peakGradient = g[3 * peak + strongest];
            const int32_t dGR = int32_t(p[3 * peak + 1]) - p[3 * peak];
            const int32_t dGB = int32_t(p[3 * peak + 1]) - p[3 * peak + 2];
            m[3 * peak + 1] = kPeak;
            const auto isFringe = [&](int32_t n) {
                // Measures how far the pixel's differences to green lie from the peak's. With dGR
                // = 1000 and dGB = 500, a pixel whose differences are -3000 and 3500 gives dr =
                // 4000 and db = -3000, a distance of 5000, within the default limit.
                const double dr = dGR - (int32_t(p[3 * n + 1]) - p[3 * n]);
                const double db = dGB - (int32_t(p[3 * n + 1]) - p[3 * n + 2]);
                if (std::sqrt(dr * dr + db * db) > fMaxColorDif)
                    return false;
                // Multiplying by s makes gradients along the edge positive; after sorting, v holds
                // the smallest, middle and largest. On a falling edge -3000, -2000, 100 become
                // -100, 2000, 3000, and the default minimum of 0 rejects the pixel because of
                // -100.
                int32_t v[3] = {s * g[3 * n], s * g[3 * n + 1], s * g[3 * n + 2]};
                std::sort(v, v + 3);
                // Gradients from DirectionalSobel are 0 in the first and last column, so pixels
                // there fail this test and are not marked.
                if (v[2] < threshold)
                    return false;
                if (peakGradient / v[2] > fMaxRelGrad)
                    return false;
                return v[0] >= fMinGradThreshold && v[1] >= fMedGradThreshold;
            };
            uint16_t label16 = kFirstFringe;
            for (int32_t n = peak - 1, marked = 0; n >= 0 && marked < fMaxFringeWidth; --n, ++marked) {
                // Stops one pixel short of an earlier run. The pixel left unmarked keeps the two
                // runs apart and gives Defringe a reference for both.
                if (n >= 1 && m[3 * (n - 1) + 1] != 0)
                    break;
                if (!isFringe(n))
                    break;
                m[3 * n + 1] = label16--;
            }
            label16 = kFirstFringe;
            int32_t last = peak;
            // Nothing further right is marked yet, so no gap test is needed. The bound allows one
            // pixel more than on the left: up to 9 at the default width of 8.
            for (int32_t n = peak + 1, marked = 0; n <= w - 1 && marked < fMaxFringeWidth + 1; ++n, ++marked) {
                last = n;
                if (!isFringe(n))
                    break;
                m[3 * n + 1] = label16--;
            }
            // Resuming two pixels on keeps at least one unmarked pixel before the next peak. With
            // the peak at 10, pixel 11 marked and 12 rejected, the scan goes on at 14.
            j = last + 2;
        }
    }
    Dump(*mask, std::string("EdgeMask") + label);
    return mask;
}

void CColorFringeFilter::Defringe(const CGenImage& source, const CGenImage& mask, CGenImage& destination,
                                  const char* label) const
{
    const int32_t w = source.fWidth, h = source.fHeight;
    if (mask.fWidth != w || mask.fHeight != h || destination.fWidth != w || destination.fHeight != h)
        throw std::runtime_error("CColorFringeFilter::Defringe: planes differ in size");
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* s = Row<const uint16_t>(source, y);
        const uint16_t* m = Row<const uint16_t>(mask, y);
        uint16_t* d = Row<uint16_t>(destination, y);
        int32_t j = 0;
        while (j < w) {
            if (m[3 * j + 1] == 0) {
                std::copy(s + 3 * j, s + 3 * j + 3, d + 3 * j);
                ++j;
                continue;
            }
            int32_t end = j;
            // Afterwards end is one past the run, so it is also the index of the right reference
            // when it lies inside the row.
            while (end < w && m[3 * end + 1] != 0)
                ++end;
            // The run is copied first because the correction below reads and rewrites red and blue
            // in the destination. If the whole row is marked there is no reference, and this copy
            // is the final result.
            std::copy(s + 3 * j, s + 3 * end, d + 3 * j);
            // A run at the start or end of the row has one reference inside: it serves as both.
            const int32_t before = j > 0 ? j - 1 : end < w ? end : -1;
            const int32_t after = end < w ? end : before;
            if (before >= 0) {
                const uint16_t* l = s + 3 * before;
                const uint16_t* q = s + 3 * after;
                // The references span the allowed range. With red 999 and 2999 at green 1999 on
                // both sides, the ratios are 0.5 and 1.5 and the differences 1000 and -1000. A run
                // pixel with green 1000 and red 2500 gets the candidates 1500 by ratio and 2000 by
                // difference; 1500 is closer to green and is stored.
                const double rl = (l[0] + 1.0) / (l[1] + 1.0), rq = (q[0] + 1.0) / (q[1] + 1.0);
                const double bl = (l[2] + 1.0) / (l[1] + 1.0), bq = (q[2] + 1.0) / (q[1] + 1.0);
                const int32_t dl = int32_t(l[1]) - l[0], dq = int32_t(q[1]) - q[0];
                const int32_t el = int32_t(l[1]) - l[2], eq = int32_t(q[1]) - q[2];
                // Green is not written and both references lie outside the run, so the pixels are
                // corrected independently of each other.
                for (int32_t n = j; n < end; ++n) {
                    uint16_t* o = d + 3 * n;
                    const int32_t g = o[1];
                    o[0] = Correct(g, o[0], fUseRatio, std::min(rl, rq), std::max(rl, rq), std::min(dl, dq),
                                   std::max(dl, dq));
                    o[2] = Correct(g, o[2], fUseRatio, std::min(bl, bq), std::max(bl, bq), std::min(el, eq),
                                   std::max(el, eq));
                }
            }
            j = end;
        }
    }
    Dump(destination, std::string("Defringe") + label);
}
