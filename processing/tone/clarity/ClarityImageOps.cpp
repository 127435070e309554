/*
 * Splits a float RGB image into a grey image and per-channel ratios, and multiplies such ratios by
 * a changed grey image to get colour back. ToGrayscale supplies a grey, ColorRatio divides by one
 * into a new image, and ApplyColorRatio turns that ratio image into RGB in place, so the ratios
 * are gone afterwards. Both ratio functions check their pair of images with Match before any row
 * is touched. DiscreteLevels shares no data with the rest.
 */
#include "processing/tone/clarity/ClarityImageOps.h"

#include "core/foundation/DebugManager.h"
#include "processing/color/ColorCalculator.h"
#include "processing/tone/clarity/ClarityPrivate.h"

#include <algorithm>

using clarity_detail::RowOf;

namespace {

constexpr int32_t kFloat = 5;
constexpr int32_t kWideRGB = 2;
constexpr int32_t kD50 = 3;

bool IsFloatImage(const CGenImage& image, int32_t channels)
{
    return image.IsValid() && image.fType == kFloat && image.fChannels == channels;
}

// A 3-channel float image and a grey float image of its size.
bool Match(const CGenImage& rgb, const CGenImage& gray, const char* caller)
{
    // Equal sizes let the callers take the loop bounds from one image and use them for the rows of
    // both.
    if (IsFloatImage(rgb, 3) && IsFloatImage(gray, 1) && rgb.fWidth == gray.fWidth && rgb.fHeight == gray.fHeight)
        return true;
    DebugLog("Error! %s needs a 3-channel and a 1-channel float image of one size (%dx%d %d/%d, %dx%d %d/%d)", caller,
             rgb.fWidth, rgb.fHeight, rgb.fChannels, rgb.fType, gray.fWidth, gray.fHeight, gray.fChannels, gray.fType);
    return false;
}

}  // namespace

std::unique_ptr<CGenImage> ToGrayscale(const CGenImage& rgb, int method)
{
    if (!IsFloatImage(rgb, 3) || method < 0 || method > 2) {
        DebugLog("Error! ToGrayscale() needs a 3-channel float image and method 0, 1 or 2 (%dx%d %d/%d, method %d)",
                 rgb.fWidth, rgb.fHeight, rgb.fChannels, rgb.fType, method);
        return nullptr;
    }
    auto gray = std::make_unique<CGenImage>(rgb.fWidth, rgb.fHeight, 1, kFloat, CGenImage::kUninitialised, nullptr);
    CColorCalculator calculator;
    for (int32_t y = 0; y < rgb.fHeight; ++y) {
        const float* s = RowOf<float>(rgb, y);
        float* g = RowOf<float>(*gray, y);
        for (int32_t x = 0; x < rgb.fWidth; ++x, s += 3) {
            const float r = s[0], gr = s[1], b = s[2];
            switch (method) {
            case 0:
                g[x] = b * 0.11402f + (gr * 0.58704f + r * 0.29894f);
                break;
            case 1:
                g[x] = (r + gr + b) / 3.0f;
                break;
            default:
                // The calculator is loaded anew for each pixel, so one object serves the whole
                // image; x of its Lab value is the lightness.
                calculator.SetRGB(r, gr, b, kWideRGB);
                g[x] = float(calculator.GetLab(kD50).x);
                break;
            }
        }
    }
    return gray;
}

std::unique_ptr<CGenImage> ColorRatio(const CGenImage& rgb, const CGenImage& gray)
{
    if (!Match(rgb, gray, "ColorRatio()"))
        return nullptr;
    auto ratio = std::make_unique<CGenImage>(rgb.fWidth, rgb.fHeight, 3, kFloat, CGenImage::kUninitialised, nullptr);
    for (int32_t y = 0; y < rgb.fHeight; ++y) {
        const float* s = RowOf<float>(rgb, y);
        const float* g = RowOf<float>(gray, y);
        float* r = RowOf<float>(*ratio, y);
        // A pixel (200, 100, 50) over a grey of 100 gives (2, 1, 0.5). The test for 0 keeps a
        // division by zero from putting infinities or NaN into the ratios.
        for (int32_t x = 0; x < rgb.fWidth; ++x)
            for (int c = 0; c < 3; ++c)
                r[3 * x + c] = g[x] != 0 ? s[3 * x + c] / g[x] : 0.0f;
    }
    return ratio;
}

bool ApplyColorRatio(CGenImage& ratio, const CGenImage& gray)
{
    if (!Match(ratio, gray, "ApplyColorRatio()"))
        return false;
    for (int32_t y = 0; y < ratio.fHeight; ++y) {
        const float* g = RowOf<float>(gray, y);
        float* r = RowOf<float>(ratio, y);
        // Ratios (2, 1, 0.5) at a new grey of 150 become (300, 150, 75). A pixel with the ratios
        // (0, 0, 0) stays black at whatever finite grey it now has.
        for (int32_t x = 0; x < ratio.fWidth; ++x)
            for (int c = 0; c < 3; ++c)
                r[3 * x + c] = std::clamp(r[3 * x + c] * g[x], 0.0f, 65535.0f);
    }
    return true;
}

std::vector<float> DiscreteLevels(int n)
{
    std::vector<float> levels;
    if (n < 1)
        return levels;
    levels.resize(size_t(n));
    // Dividing by n - 1 puts the last level at 1: n = 5 gives 0, 0.25, 0.5, 0.75, 1.
    for (int j = 0; j < n; ++j)
        levels[size_t(j)] = n > 1 ? float(j) / float(n - 1) : 0.0f;
    return levels;
}
