/*
 * Mirrors, rotates and crops 8-bit RGB images whose rows follow each other without gaps. RotateRGB
 * splits its angle into a quarter turn and a residual, then passes one image buffer through Turn,
 * Pad and up to three row shears, while w and h follow the current shape. Shears move pixels along
 * rows only, so the middle one runs between two opposite quarter turns. MirrorRGB and CropRGB work
 * inside the caller's buffer instead.
 */
#include "capture/PreviewRotation.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PixelOrientation.h"
#include "core/foundation/RotationCrop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Orientation codes of the quarter turns.
constexpr unsigned short kTurnHalf = 3;
constexpr unsigned short kTurnClockwise = 6;
constexpr unsigned short kTurnCounterClockwise = 8;

// The largest preview the rotation holds (each stage allocates a copy).
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

int32_t RoundHalfAway(double v)
{
    // Halves move away from zero before the cast cuts the fraction: 2.5 becomes floor(3.0) = 3 and
    // -2.5 becomes ceil(-3.0) = -3.
    return int32_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

// Turns width x height into a new buffer; width and height follow the turn.
std::vector<uint8_t> Turn(std::vector<uint8_t>& source, int32_t& width, int32_t& height, unsigned short code)
{
    std::vector<uint8_t> turned(source.size());
    OrientRGB8(width, height, source.data(), turned.data(), code);
    // Codes 5 to 8 exchange rows and columns. The swap has to follow OrientRGB8, which takes the
    // size of the source.
    if (code >= 5)
        std::swap(width, height);
    return turned;
}

// A symmetric mirror of index i into 0..n-1 for i within one mirror length of the range
// (-1 reads 0, n reads n - 1): the border is never wider than the image.
int32_t Reflect(int32_t i, int32_t n)
{
    // With n = 4, index -2 reads 1, 5 reads 2 and 7 reads 0. One reflection is enough only for
    // -n..2n-1.
    if (i < 0)
        return -i - 1;
    if (i >= n)
        return 2 * n - 1 - i;
    return i;
}

// The image with a border of px columns and py rows filled by mirroring it at its edges.
std::vector<uint8_t> Pad(const std::vector<uint8_t>& source, int32_t width, int32_t height, int32_t px, int32_t py)
{
    const int32_t w = width + 2 * px;
    const int32_t h = height + 2 * py;
    std::vector<uint8_t> padded(size_t(w) * size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = source.data() + size_t(Reflect(y - py, height)) * size_t(width) * 3;
        uint8_t* out = padded.data() + size_t(y) * size_t(w) * 3;
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(out + size_t(x) * 3, row + size_t(Reflect(x - px, width)) * 3, 3);
    }
    return padded;
}

}  // namespace

void MirrorRGB(uint8_t* buffer, int32_t width, int32_t height)
{
    if (buffer == nullptr || width < 2 || height <= 0)
        return;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = buffer + size_t(y) * size_t(width) * 3;
        // The indexes meet in the middle, so the centre pixel of an odd width stays where it is.
        for (int32_t i = 0, j = width - 1; i < j; ++i, --j)
            std::swap_ranges(row + size_t(i) * 3, row + size_t(i) * 3 + 3, row + size_t(j) * 3);
    }
}

std::vector<uint8_t> RotateRGB(const uint8_t* buffer, int32_t width, int32_t height, int32_t& outWidth,
                               int32_t& outHeight, double angle)
{
    outWidth = 0;
    outHeight = 0;
    // The product is taken in 64 bits so that two large sides cannot wrap around and pass the
    // limit. The sizes are already 0 here, which matches the empty result.
    if (buffer == nullptr || width <= 0 || height <= 0 || !std::isfinite(angle) ||
        uint64_t(width) * uint64_t(height) > kMaxPixels) {
        DebugLog("Error! RotateRGB() no preview to turn (%d x %d, %g degrees)", int(width), int(height), angle);
        return {};
    }
    // The target size comes from the untouched width, height and full angle, because w and h below
    // change with the quarter turn, the border and the shears.
    const tRelativeRect bounds = RotatedBoundingRect(tRelativeRect(0, 0, width, height), angle);
    const int32_t targetWidth = RoundHalfAway(bounds.right - bounds.left);
    const int32_t targetHeight = RoundHalfAway(bounds.bottom - bounds.top);

    constexpr double pi = std::numbers::pi;
    // fmod keeps the sign of the angle, so a negative one is lifted into the positive turn: -90
    // degrees becomes 270.
    double theta = std::fmod(angle * pi / 180.0, 2 * pi);
    if (theta < 0)
        theta += 2 * pi;
    const int octant = int(theta / (pi / 4));
    unsigned short code = 1;
    double residual = theta;
    // Each pair of octants lies around one quarter turn, which keeps the residual within 45
    // degrees. For example, 100 degrees falls in octant 2: a counterclockwise quarter turn with 10
    // degrees left over.
    switch (octant) {
    case 1:
    case 2:
        code = kTurnCounterClockwise;
        residual = theta - pi / 2;
        break;
    case 3:
    case 4:
        code = kTurnHalf;
        residual = theta - pi;
        break;
    case 5:
    case 6:
        code = kTurnClockwise;
        residual = theta - 3 * pi / 2;
        break;
    case 7:
        residual = theta - 2 * pi;
        break;
    default:
        break;
    }
    // A missing debug manager or a value below 1 selects all six stages.
    int32_t stages = gDebugManager != nullptr ? gDebugManager->GetInt("debugRotation", 0) : 0;
    if (stages < 1)
        stages = 6;

    std::vector<uint8_t> image(buffer, buffer + size_t(width) * size_t(height) * 3);
    int32_t w = width;
    int32_t h = height;
    image = Turn(image, w, h, code);
    // A residual under 0.0001 radians skips the border and the shears, so a plain quarter turn
    // returns its pixels without resampling.
    if (std::fabs(residual) >= 0.0001 && stages != 1) {
        // The border is limited to the image's own side because Reflect mirrors only once.
        const int32_t px = std::min(4, w);
        const int32_t py = std::min(4, h);
        image = Pad(image, w, h, px, py);
        w += 2 * px;
        h += 2 * py;
        // A rotation by r equals shears by tan(r/2), sin(r) and tan(r/2) along rows, columns and
        // rows. At 45 degrees tan(r/2) is about 0.414, so each shear stays moderate.
        const double tanHalf = std::tan(residual / 2);
        auto shear = [&](double factor) {
            int32_t sheared = 0;
            image = ShearRGB8Rows(image.data(), w, h, &sheared, factor);
            w = sheared;
        };
        if (stages >= 3)
            shear(-tanHalf);
        if (stages >= 4 && !image.empty()) {
            // The quarter turn lays the columns out as rows for the sine shear; the clockwise turn
            // of the next stage sets the image upright again.
            image = Turn(image, w, h, kTurnCounterClockwise);
            shear(-std::sin(residual));
        }
        if (stages >= 5 && !image.empty()) {
            image = Turn(image, w, h, kTurnClockwise);
            shear(-tanHalf);
        }
        if (image.empty())
            return {};
        // The border and the shears leave extra margin, which a centred window removes: w = 110
        // with a target of 100 starts at x0 = 5. An excess of one pixel alone does not trigger the
        // cut, and the clamp covers a side that is already smaller than its target.
        if (stages >= 6 && (w > targetWidth + 1 || h > targetHeight + 1)) {
            const int32_t cw = std::clamp(targetWidth, 1, w);
            const int32_t ch = std::clamp(targetHeight, 1, h);
            const int32_t x0 = (w - cw) / 2;
            const int32_t y0 = (h - ch) / 2;
            std::vector<uint8_t> window(size_t(cw) * size_t(ch) * 3);
            for (int32_t y = 0; y < ch; ++y)
                std::memcpy(window.data() + size_t(y) * size_t(cw) * 3,
                            image.data() + (size_t(y0 + y) * size_t(w) + size_t(x0)) * 3, size_t(cw) * 3);
            image = std::move(window);
            w = cw;
            h = ch;
        }
    }
    outWidth = w;
    outHeight = h;
    return image;
}

void CropRGB(uint8_t* buffer, int32_t width, int32_t height, const CTemplateRect<double>& rect, int32_t& outWidth,
             int32_t& outHeight)
{
    // Set before the early returns, so an unchanged image reports its full size.
    outWidth = width;
    outHeight = height;
    if (buffer == nullptr || width <= 0 || height <= 0)
        return;
    if (rect.right - rect.left >= 1 && rect.bottom - rect.top >= 1)
        return;
    // Edges that are not numbers count as 0 (the comparisons below are false for them).
    auto edge = [](double relative, int32_t size, int32_t lowest) {
        const double v = relative * size;
        const int32_t highest = size - 1;
        if (!(v > lowest))
            return lowest;
        // The limit is compared as a double first, so a huge value never reaches the integer cast.
        return v >= highest ? highest : std::max(lowest, int32_t(v));
    };
    const int32_t x0 = edge(rect.left, width, 0);
    const int32_t y0 = edge(rect.top, height, 0);
    // The left edge is the lower limit for the right one, so at least one column remains even when
    // the edges are reversed. Width 100 with 0.25 to 0.75 keeps columns 25 to 75, which is 51.
    const int32_t x1 = edge(rect.right, width, x0);
    const int32_t y1 = edge(rect.bottom, height, y0);
    const size_t rowBytes = size_t(x1 - x0 + 1) * 3;
    // Rows go from top to bottom because a packed row never ends beyond the start of the next
    // source row; memmove handles the overlap within a row.
    for (int32_t y = y0; y <= y1; ++y)
        std::memmove(buffer + size_t(y - y0) * rowBytes, buffer + (size_t(y) * size_t(width) + size_t(x0)) * 3,
                     rowBytes);
    outWidth = x1 - x0 + 1;
    outHeight = y1 - y0 + 1;
}
