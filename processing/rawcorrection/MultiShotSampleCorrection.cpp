/*
 * Rebuilds one colour channel of a small block of interleaved three-channel pixels from the other
 * two, using the colour proportions of the window around it. The two public functions pick a
 * window, its mask and the channel roles, have WindowInside prove that every position lies in the
 * image, and only then call CorrectChannelFromRatios, which does no bounds checks itself. That
 * function works in place: it may first flatten channel A in the block, and its later passes read
 * the changed values.
 */
#include "processing/rawcorrection/MultiShotSampleCorrection.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The masks leave out the four corners and the target block: in the line masks the block's
// columns in every row, in the square masks only the block's square.
constexpr int32_t kLineMask2[5][10] = {
    {0, 1, 1, 1, 0, 0, 1, 1, 1, 0}, {1, 1, 2, 2, 0, 0, 2, 2, 1, 1}, {1, 2, 2, 2, 0, 0, 2, 2, 2, 1},
    {1, 1, 2, 2, 0, 0, 2, 2, 1, 1}, {0, 1, 1, 1, 0, 0, 1, 1, 1, 0},
};
// Seven rows of 16 with the gap at columns 6 to 9, matching column origin 6 and a block four wide.
// The code only tests entries for zero, so 1 and 2 count alike.
constexpr int32_t kLineMask4[7][16] = {
    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1},
    {1, 2, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2, 2, 1}, {1, 2, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2, 2, 1},
    {1, 2, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2, 2, 1}, {1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1},
    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0},
};
// The gap starts at column 2, row 2, which must stay equal to the origins that
// CorrectMultiShotBlock passes with this mask.
constexpr int32_t kBlockMask2[6][6] = {
    {0, 1, 1, 1, 1, 0}, {1, 2, 2, 2, 2, 1}, {1, 2, 0, 0, 2, 1},
    {1, 2, 0, 0, 2, 1}, {1, 2, 2, 2, 2, 1}, {0, 1, 1, 1, 1, 0},
};
// The gap covers columns and rows 4 to 7, in step with origins 4, 4 and a block of 4 x 4.
constexpr int32_t kBlockMask4[12][12] = {
    {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, {1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1}, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1},
    {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}, {1, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 1}, {1, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 1},
    {1, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 1}, {1, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 1}, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1},
    {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}, {1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
};

// Replaces a result by a strongly contrasting value, bright for a dark one and nearly black for a
// bright one, so that corrected samples stand out in the image.
uint16_t Mark(uint32_t value) { return value < 16383 ? 65000 : 10; }

// Window columns advance by stepA and rows by stepB. The origins are the window position of the
// target pixel, from which the block extends toward higher columns and rows. The mask is
// row-major, width * height entries.
struct sWindow {
    int32_t width, height, columnOrigin, rowOrigin;
    const int32_t* mask;
    int32_t blockWidth, blockHeight;
};

// A step in samples as whole pixels across (dx) and down (dy) the image.
bool StepInPixels(const sInterleavedImage16& image, int32_t step, int64_t& dx, int64_t& dy)
{
    // Rounding to the nearest row keeps short backward steps intact: with 3000 samples per row, a
    // step of 2997 becomes dy = 1, dx = -1, and a step of -3 becomes dy = 0, dx = -1. A remainder
    // that is no multiple of 3 would land on another channel, so it is refused. The row length
    // must not be zero, which WindowInside checks beforehand.
    const int64_t row = image.rowSamples;
    dy = int64_t(std::llround(double(step) / double(row)));
    const int64_t rest = step - dy * row;
    if (rest % 3 != 0)
        return false;
    dx = rest / 3;
    return true;
}

// Whether every position of the window and of the block lies inside the image. Positions are
// affine in the window's column and row, so the corners of their bounding range decide.
bool WindowInside(const char* caller, const sInterleavedImage16& image, const uint16_t* pixel, int32_t stepA,
                  int32_t stepB, const sWindow& w)
{
    const auto refuse = [&](const char* why) {
        DebugLog("Error! %s() %s; nothing corrected", caller, why);
        return false;
    };
    if (image.samples == nullptr || image.width <= 0 || image.height <= 0 ||
        int64_t(image.rowSamples) < 3 * int64_t(image.width))
        return refuse("no image");
    if (w.blockWidth < 1 || w.blockHeight < 1)
        return refuse("an empty block");
    // Addresses compared as integers: the target need not point into the image at all.
    const intptr_t bytes = intptr_t(reinterpret_cast<uintptr_t>(pixel) - reinterpret_cast<uintptr_t>(image.samples));
    // The division drops an odd byte, so the test below also checks the byte remainder; otherwise
    // a misaligned pointer would pass as the sample before it.
    const int64_t offset = bytes / intptr_t(sizeof(uint16_t));
    if (bytes < 0 || bytes % intptr_t(sizeof(uint16_t)) != 0 || offset >= int64_t(image.rowSamples) * image.height)
        return refuse("the target lies outside the image");
    const int64_t y0 = offset / image.rowSamples, rest = offset % image.rowSamples;
    // Besides samples of the second and third channel, this refuses a target in the padding behind
    // the last pixel of a row.
    if (rest % 3 != 0 || rest / 3 >= image.width)
        return refuse("the target is not the first sample of a pixel");
    const int64_t x0 = rest / 3;
    int64_t ax, ay, bx, by;
    if (!StepInPixels(image, stepA, ax, ay) || !StepInPixels(image, stepB, bx, by))
        return refuse("a step is not a whole number of pixels");
    // Offsets relative to the target, covering window and block together. The 10 x 5 window with
    // origin 4, 2 and a block of 2 x 1 gives columns -4 to 5 and rows -2 to 2; a block wider than
    // 6 would extend the column range.
    const int64_t columns[2] = {std::min(-w.columnOrigin, 0), std::max(w.width - w.columnOrigin, w.blockWidth) - 1};
    const int64_t rows[2] = {std::min(-w.rowOrigin, 0), std::max(w.height - w.rowOrigin, w.blockHeight) - 1};
    for (int64_t i : columns)
        for (int64_t j : rows) {
            const int64_t x = x0 + i * ax + j * bx, y = y0 + i * ay + j * by;
            if (x < 0 || x >= image.width || y < 0 || y >= image.height) {
                DebugLog("Error! %s() the window around pixel (%lld, %lld) reaches (%lld, %lld) outside the image of "
                         "%d x %d pixels; nothing corrected",
                         caller, (long long)x0, (long long)y0, (long long)x, (long long)y, image.width, image.height);
                return false;
            }
        }
    return true;
}

}  // namespace

// Estimates channel C of the block from A and B. The three pointers address the channels of the
// target pixel and the same offsets apply to each, so window position (columnOrigin, rowOrigin)
// and block position (0, 0) are both offset 0. The caller must have made sure that window and
// block lie inside the image. C is overwritten for the whole block, whereas A changes only when
// the window is flat.
void CorrectChannelFromRatios(uint16_t* pa, uint16_t* pb, uint16_t* pc, int32_t stepA, int32_t stepB,
                              int32_t windowWidth, int32_t windowHeight, int32_t columnOrigin, int32_t rowOrigin,
                              const int32_t* mask, int32_t blockWidth, int32_t blockHeight, bool mark)
{
    if (windowWidth <= 0 || windowHeight <= 0)
        return;
    const ptrdiff_t first = -ptrdiff_t(columnOrigin) * stepA - ptrdiff_t(rowOrigin) * stepB;
    const auto window = [&](int32_t i, int32_t j) { return first + ptrdiff_t(i) * stepA + ptrdiff_t(j) * stepB; };
    const auto block = [&](int32_t i, int32_t j) { return ptrdiff_t(i) * stepA + ptrdiff_t(j) * stepB; };
    const uint32_t n = uint32_t(windowWidth) * uint32_t(windowHeight);

    // Window statistics, unmasked.
    uint32_t sumA = 0, sumB = 0, sumAB = 0;
    double squaresA = 0, squaresB = 0;
    for (int32_t j = 0; j < windowHeight; ++j)
        for (int32_t i = 0; i < windowWidth; ++i) {
            const uint32_t a = pa[window(i, j)], b = pb[window(i, j)];
            sumA += a;
            sumB += b;
            sumAB += a + b;
            squaresA += double(a) * a;
            squaresB += double(b) * b;
        }
    // The mean of A + B splits positions into a dark class 0 (at or below it) and a bright class
    // 1. C takes no part, since it is the channel being replaced. The value is kept even if the
    // flat step below changes A.
    const uint32_t level = sumAB / n;

    // A flat window: the block's A samples become the window mean.
    if (n > 1) {
        const double meanA = double(sumA) / n, meanB = double(sumB) / n;
        const double varA = (squaresA - meanA * meanA * n) / (n - 1), varB = (squaresB - meanB * meanB * n) / (n - 1);
        // Variance is compared with the mean, so brighter windows may vary more: at a mean of 100
        // in both channels the variances must stay below 400 for A and 200 for B. An all-zero
        // window fails the strict comparison and is left alone.
        if (varA < 4 * meanA && varB < 2 * meanB) {
            const uint32_t flat = uint32_t(std::trunc(std::min(std::max(meanA, 0.0), 65535.0)));
            for (int32_t j = 0; j < blockHeight; ++j)
                for (int32_t i = 0; i < blockWidth; ++i)
                    pa[block(i, j)] = mark ? Mark(flat) : uint16_t(flat);
        }
    }

    // Colour proportions in 4096ths, per brightness class, over the masked positions whose
    // three channels are all non-zero.
    uint32_t pA[2] = {0, 0}, pB[2] = {0, 0}, pC[2] = {0, 0}, counted[2] = {0, 0};
    for (int32_t j = 0; j < windowHeight; ++j)
        for (int32_t i = 0; i < windowWidth; ++i) {
            if (mask[j * windowWidth + i] == 0)
                continue;
            const ptrdiff_t at = window(i, j);
            const uint32_t a = pa[at], b = pb[at], c = pc[at];
            if (a == 0 || b == 0 || c == 0)
                continue;
            const int32_t k = a + b > level ? 1 : 0;
            // For a = 1000, b = 2000, c = 1000 the total is 4001 and the shares become 1023, 2047
            // and 1023. The products fit 32 bits, as 4096 * 65535 is below 2^28.
            const uint32_t t = a + b + c + 1;
            pA[k] += 4096 * a / t;
            pB[k] += 4096 * b / t;
            pC[k] += 4096 * c / t;
            ++counted[k];
        }
    for (int32_t k = 0; k < 2; ++k)
        if (counted[k] != 0) {
            pA[k] /= counted[k];
            pB[k] /= counted[k];
            pC[k] /= counted[k];
        }

    // Class levels over all positions.
    uint32_t levelSum[2] = {0, 0}, levelCount[2] = {0, 0};
    for (int32_t j = 0; j < windowHeight; ++j)
        for (int32_t i = 0; i < windowWidth; ++i) {
            const uint32_t ab = uint32_t(pa[window(i, j)]) + pb[window(i, j)];
            const int32_t k = ab > level ? 1 : 0;
            levelSum[k] += ab;
            ++levelCount[k];
        }
    const uint32_t l0 = levelCount[0] != 0 ? levelSum[0] / levelCount[0] : 0;
    const uint32_t l1 = levelCount[1] != 0 ? levelSum[1] / levelCount[1] : 0;
    // A counted class also has positions in the level pass, so with both counted l1 lies above
    // level and l0 does not. That makes delta positive, and the unsigned subtractions below cannot
    // wrap.
    const bool twoClasses = l1 != l0 && counted[0] != 0 && counted[1] != 0;

    for (int32_t j = 0; j < blockHeight; ++j)
        for (int32_t i = 0; i < blockWidth; ++i) {
            const ptrdiff_t at = block(i, j);
            const uint32_t a = pa[at], b = pb[at];
            uint32_t r;
            if (twoClasses) {
                // Proportions interpolated between the two classes by the pixel's level.
                const uint32_t lo = std::min(l0, l1), hi = std::max(l0, l1);
                // The clamp gives pixels beyond a class level the pure proportions of that class.
                // With l0 = 2000 and l1 = 4000, a sum of 3000 gives x = 1000 of delta = 2000, an
                // even mix.
                const uint32_t x = std::clamp(a + b, lo, hi) - l0, delta = l1 - l0;
                const uint32_t sa = x * pA[1] + (delta - x) * pA[0];
                const uint32_t sb = x * pB[1] + (delta - x) * pB[0];
                const uint32_t kc = (x * pC[1] + (delta - x) * pC[0]) / delta;
                // sa and sb are shares still multiplied by delta; requiring at least delta keeps
                // both divisors at 1 or more. A and B each predict the pixel's total, and p is the
                // mean of the two.
                const uint32_t p = sa >= delta && sb >= delta ? (4096 * a / (sa / delta) + 4096 * b / (sb / delta)) >> 1 : 0;
                r = std::min<uint32_t>((p * kc) >> 12, 65535);
            } else {
                int32_t k = a + b > level ? 1 : 0;
                // A class without usable positions borrows the proportions of the other one. If
                // neither has any, the shares are 0 and so is the result.
                if (counted[k] == 0)
                    k = 1 - k;
                // With shares 1024, 2048 and 1024, a = 1000 and b = 2000 both predict a total of
                // 4000, and C becomes 4000 * 1024 >> 12 = 1000.
                const uint32_t p = pA[k] != 0 && pB[k] != 0 ? (4096 * a / pA[k] + 4096 * b / pB[k]) >> 1 : 0;
                r = std::min<uint32_t>((p * pC[k]) >> 12, 65535);
            }
            pc[at] = mark ? Mark(r) : uint16_t(r);
        }
}

// Corrects a run of shotCount pixels along stepA. Channel 1 always serves as A; flag chooses
// whether channel 0 (true) or channel 2 (false) is rebuilt from it and the remaining one. On false
// the image is unchanged.
bool CorrectMultiShotSample(const sInterleavedImage16& image, bool flag, uint16_t* pixel, int32_t stepA,
                            int32_t stepB, int32_t shotCount, bool mark)
{
    // Any count other than 4 takes the smaller window, while the block still spans shotCount
    // pixels.
    const sWindow w = shotCount == 4 ? sWindow{16, 7, 6, 3, &kLineMask4[0][0], shotCount, 1}
                                     : sWindow{10, 5, 4, 2, &kLineMask2[0][0], shotCount, 1};
    if (!WindowInside("CorrectMultiShotSample", image, pixel, stepA, stepB, w))
        return false;
    CorrectChannelFromRatios(pixel + 1, pixel + (flag ? 2 : 0), pixel + (flag ? 0 : 2), stepA, stepB, w.width,
                             w.height, w.columnOrigin, w.rowOrigin, w.mask, w.blockWidth, w.blockHeight, mark);
    return true;
}

// Corrects a square of count x count pixels. Mode 0 rebuilds channel 0 and mode 1 channel 1; any
// other mode rebuilds channel 2. Channel A, which a flat window may alter, is 0 in mode 1 and 1
// otherwise.
bool CorrectMultiShotBlock(const sInterleavedImage16& image, int32_t mode, uint16_t* pixel, int32_t stepA,
                           int32_t stepB, int32_t count, bool mark)
{
    const sWindow w = count == 4 ? sWindow{12, 12, 4, 4, &kBlockMask4[0][0], count, count}
                                 : sWindow{6, 6, 2, 2, &kBlockMask2[0][0], count, count};
    if (!WindowInside("CorrectMultiShotBlock", image, pixel, stepA, stepB, w))
        return false;
    // Channels A, B and C by mode.
    const int32_t a = mode == 1 ? 0 : 1, b = mode == 1 || mode == 0 ? 2 : 0, c = mode == 1 ? 1 : mode == 0 ? 0 : 2;
    CorrectChannelFromRatios(pixel + a, pixel + b, pixel + c, stepA, stepB, w.width, w.height, w.columnOrigin,
                             w.rowOrigin, w.mask, w.blockWidth, w.blockHeight, mark);
    return true;
}
