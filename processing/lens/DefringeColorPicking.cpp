// The defringe suggestion for a picked point: which of two hue classes (purple or green) the
// fringe pixels near the point's hue edges belong to, their hue span, and the smallest amount
// whose core radius reaches the farthest of them.

#include "core/image/BufferedImage.h"
#include "processing/lens/FalseColorFringeFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// The radius that amount 90 reaches at scale 1: pixels farther from a hue edge are not fringe.
constexpr double kMaxFringeDistance = 21.727922;
// In degrees; a wider class span is narrowed to just below this.
constexpr double kMaxSpan = 172;

// The count covers only the 5 x 5 pixels around the picked point and decides between the classes;
// the distance and hue bounds cover the whole patch. The bounds hold nothing until seen is set.
struct sClassStats {
    int32_t count = 0;
    double farthest = 0;
    double smallest = 0;
    double largest = 0;
    bool seen = false;
};

}  // namespace

// The picked point is the patch's centre, (radius, radius). The result holds amount, first hue and
// last hue, at 0..2 for purple and 3..5 for green; at most one triple is filled, and -1 means no
// suggestion.
std::array<float, 6> PickDefringeColors(const CBufferedImage& patch, int32_t radius,
                                        std::pair<double, double> purpleSearch,
                                        std::pair<double, double> greenSearch)
{
    std::array<float, 6> result;
    result.fill(-1);
    const int32_t side = 2 * radius + 1;
    if (radius < 0 || patch.fData == nullptr || patch.fSamplesPerPixel != 3 || patch.fWidth < uint32_t(side) ||
        patch.fHeight < uint32_t(side))
        return result;
    const CRGBView view(patch.fData, side, side, int32_t(patch.fSamplesPerRow));
    const COwnedImageView<float, 1> distance = CFalseColorFringeFilter::DistanceTransform(
        CFalseColorFringeFilter::CleanMask(CFalseColorFringeFilter::HueEdgeMask(view)));
    const sFringeRange search[2] = {{0, purpleSearch.first, purpleSearch.second, 1},
                                    {0, greenSearch.first, greenSearch.second, 1}};
    sClassStats stats[2];
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
            const double h = CFalseColorFringeFilter::GetHue(view.Pixel(x, y));
            const double d = *distance.Pixel(x, y);
            if (h < 0 || d > kMaxFringeDistance)
                continue;
            // Purple is tested first, so a hue in both ranges counts as purple.
            const int which = search[0].Contains(h) ? 0 : search[1].Contains(h) ? 1 : -1;
            if (which < 0)
                continue;
            // In a range from 270, hues 350 and 10 become 350 and 370: a span of 20, not 340.
            const double unwrapped = h < search[which].from ? h + 360 : h;
            sClassStats& s = stats[which];
            if (std::max(std::abs(x - radius), std::abs(y - radius)) < 3)
                ++s.count;
            s.farthest = std::max(s.farthest, d);
            s.smallest = s.seen ? std::min(s.smallest, unwrapped) : unwrapped;
            s.largest = s.seen ? std::max(s.largest, unwrapped) : unwrapped;
            s.seen = true;
        }
    // A tie, including no fringe pixel near the point, gives no suggestion.
    if (stats[0].count == stats[1].count)
        return result;
    const int which = stats[0].count > stats[1].count ? 0 : 1;
    sClassStats& s = stats[which];
    const double from = search[which].from, to = search[which].to;
    const double span = s.largest - s.smallest;
    if (span > kMaxSpan) {
        // Each step takes one degree off: a span of 178 needs 7 steps and ends at 171. If just one
        // end lies on its search bound, it stays and the other moves in; otherwise both move by
        // half.
        const int32_t steps = int32_t(std::floor(span - kMaxSpan)) + 1;
        for (int32_t i = 0; i < steps; ++i) {
            if (s.smallest > from && s.largest == to) {
                s.smallest += 1;
            } else if (s.smallest == from && s.largest < to) {
                s.largest -= 1;
            } else {
                s.smallest += 0.5;
                s.largest -= 0.5;
            }
        }
    }
    // Bounds 365 and 380 become 5 and 20, while 350 and 370 stay, so the end can exceed 360.
    const double hueFrom = std::fmod(s.smallest, 360.0);
    const double hueTo = hueFrom + std::fmod(s.largest - hueFrom + 360, 360.0);
    // A farthest distance of 7.5 gives 31.07, rounded up to 32; beyond about 13.28 the amount is
    // held at 55.
    const double amount =
        std::clamp(std::ceil(s.farthest / 2.414213562373095 / 0.1), 10.0, 55.0);
    result[3 * which] = float(amount);
    result[3 * which + 1] = float(hueFrom);
    result[3 * which + 2] = float(hueTo);
    return result;
}
