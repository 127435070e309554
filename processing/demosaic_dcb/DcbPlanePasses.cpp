// The small passes of the main pass over fImageDir: green at the red and blue sites again
// from the colour differences two sites away, the chroma post passes that rebuild red and
// blue from the neighbours' mean plus the pixel's own green detail, and the copies between
// the work image, the float planes and the trace map. Every double stored into 16 bits goes
// through Dcb::ToSample; the two passes keep to integers.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <algorithm>
#include <vector>

namespace {

// The passes' results are C + (sum G - sum C) / 4 and mean8(X) + G - mean8(G), exact in
// double and then clamped and truncated toward zero. With t the numerator of the quarter or
// eighth, that is t <= 0 ? 0 : min(t >> shift, 65535) in integers, without leaving them.
inline uint16_t ClampShifted(int32_t t, int shift)
{
    if (t <= 0)
        return 0;
    const int32_t v = t >> shift;
    return uint16_t(v < 65535 ? v : 65535);
}

// The post pass, in row order and in place: for the pixels already visited (the whole row
// above, the pixel to the left) the new red and blue enter the means. The eight-neighbour
// sums come from three running column sums, corrected as each pixel is rewritten, so each
// sample is read about once; the sums are exact integers, so the order does not matter.
template <bool kOnlyInterpolated>
void PostPass(CDcbInterpolation& dcb)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    uint16_t* image = dcb.fImageDir.get();
    if (image == nullptr || h < 5 || w < 5)
        return;
    for (int32_t r = 2; r <= h - 3; ++r) {
        const uint16_t* up = image + int64_t(r - 1) * w * 4;
        uint16_t* row = image + int64_t(r) * w * 4;
        const uint16_t* down = image + int64_t(r + 1) * w * 4;
        auto column = [&](int32_t c, int q) { return int32_t(up[c * 4 + q]) + row[c * 4 + q] + down[c * 4 + q]; };
        int32_t left[3], mid[3], right[3];
        for (int q = 0; q < 3; ++q) {
            left[q] = column(1, q);
            mid[q] = column(2, q);
            right[q] = column(3, q);
        }
        for (int32_t c = 2; c <= w - 3; ++c) {
            uint16_t* px = row + int64_t(c) * 4;
            // 8 x (G - mean8(G)); each colour is then (sum8(X) + detail8) / 8.
            const int32_t detail8 = 8 * int32_t(px[1]) - (left[1] + mid[1] + right[1] - px[1]);
            const int own = CDcbInterpolation::ColorAt(r, c);
            for (int q = 0; q <= 2; q += 2) {
                if (kOnlyInterpolated && q == own)
                    continue;
                const uint16_t value = ClampShifted(left[q] + mid[q] + right[q] - px[q] + detail8, 3);
                mid[q] += int32_t(value) - int32_t(px[q]);
                px[q] = value;
            }
            for (int q = 0; q < 3; ++q) {
                left[q] = mid[q];
                mid[q] = right[q];
                right[q] = column(c + 2, q);
            }
        }
    }
}

// A row's red and blue chains over the columns from (even) .. to, from the row's sums and
// the new values red and blue of the pixel on the left: each new value an eighth of the
// pixel's sum and the left pixel's new value. keepEvenRed, keepOddBlue: the site colour of the
// row (red at even columns of even rows, blue at odd columns of odd rows) is kept.
// Only for columns whose red and blue sums all lie in 0 .. 7 x 65536: with the value on the
// left (a sample) in 0 .. 65535 the eighth's argument lies in 0 .. 8 x 65536 - 1, where
// ClampShifted(t, 3) is the shift alone, and every new value is a sample again.
template <bool kKeepEvenRed, bool kKeepOddBlue>
void PostChains(uint16_t* row, const int32_t* sums, int32_t from, int32_t to, int32_t& red, int32_t& blue)
{
    auto step = [&](int32_t c, bool keepRed, bool keepBlue) {
        uint16_t* px = row + int64_t(c) * 4;
        const int32_t* sum = sums + int64_t(c) * 4;
        if (keepRed) {
            red = px[0];
        } else {
            red = (sum[0] + red) >> 3;
            px[0] = uint16_t(red);
        }
        if (keepBlue) {
            blue = px[2];
        } else {
            blue = (sum[2] + blue) >> 3;
            px[2] = uint16_t(blue);
        }
    };
    int32_t c = from;  // even
    for (; c + 1 <= to; c += 2) {
        step(c, kKeepEvenRed, false);
        step(c + 1, false, kKeepOddBlue);
    }
    if (c <= to)
        step(c, kKeepEvenRed, false);
}

// The post pass with the sums of each row from Dcb::PostPassSums512 (only where
// CandidateVectorWidth is 512): what is left in row order is each colour's chain along the
// row (in a block where a clamp can act, through Dcb::ClampedPostChains512). The sums read
// the row above as this pass left it, the row and the one below as they were.
constexpr int32_t kPostBlock = 64;

// Block `from` of row r: its sums, then its chains.
template <bool kOnlyInterpolated>
void PostPassBlock(uint16_t* image, int32_t w, int32_t r, int32_t from, int32_t* sums, int32_t& red, int32_t& blue)
{
    uint16_t* row = image + int64_t(r) * w * 4;
    const int32_t to = std::min(from + kPostBlock - 1, w - 3);
    const bool keepRed = kOnlyInterpolated && (r & 1) == 0, keepBlue = kOnlyInterpolated && (r & 1) == 1;
    if (Dcb::PostPassSums512(row - int64_t(w) * 4, row, row + int64_t(w) * 4, from, to, sums))
        Dcb::ClampedPostChains512(row, sums, from, to, keepRed, keepBlue, red, blue);
    else if (keepRed)
        PostChains<true, false>(row, sums, from, to, red, blue);
    else if (keepBlue)
        PostChains<false, true>(row, sums, from, to, red, blue);
    else
        PostChains<false, false>(row, sums, from, to, red, blue);
}

template <bool kOnlyInterpolated>
void PostPassRow(uint16_t* image, int32_t w, int32_t r, int32_t* sums)
{
    const uint16_t* row = image + int64_t(r) * w * 4;
    int32_t red = row[4];
    int32_t blue = row[4 + 2];
    for (int32_t from = 2; from <= w - 3; from += kPostBlock)
        PostPassBlock<kOnlyInterpolated>(image, w, r, from, sums, red, blue);
}

// The full post pass two rows at a time, the lower row two blocks behind the upper one: its
// sums read the upper row's new values only up to the column after its block, which the
// upper row's block before has written, and the upper row's sums read the lower row's old
// values only from the column before its block on, which the lower row reaches two blocks
// later. Where a clamp can act in either block, both rows' chains step together.
void PostPassRowPairs(uint16_t* image, int32_t w, int32_t h, int32_t* sumsA, int32_t* sumsB)
{
    constexpr int32_t kLag = 2;
    const int32_t blocks = (w - 5) / kPostBlock + 1;  // of the columns 2 .. w - 3
    const int64_t stride = int64_t(w) * 4;
    int32_t r = 2;
    for (; r + 1 <= h - 3; r += 2) {
        uint16_t* a = image + int64_t(r) * stride;
        uint16_t* b = a + stride;
        int32_t redA = a[4], blueA = a[4 + 2], redB = b[4], blueB = b[4 + 2];
        for (int32_t k = 0; k < blocks + kLag; ++k) {
            const bool hasA = k < blocks, hasB = k >= kLag;
            const int32_t fromA = 2 + k * kPostBlock, toA = std::min(fromA + kPostBlock - 1, w - 3);
            const int32_t fromB = fromA - kLag * kPostBlock, toB = std::min(fromB + kPostBlock - 1, w - 3);
            const bool clampA = hasA && Dcb::PostPassSums512(a - stride, a, b, fromA, toA, sumsA);
            const bool clampB = hasB && Dcb::PostPassSums512(a, b, b + stride, fromB, toB, sumsB);
            if (hasA && hasB && (clampA || clampB)) {
                Dcb::ClampedPostChainPair512(a, sumsA, fromA, toA, redA, blueA, b, sumsB, fromB, toB, redB, blueB);
                continue;
            }
            if (hasA && clampA)
                Dcb::ClampedPostChains512(a, sumsA, fromA, toA, false, false, redA, blueA);
            else if (hasA)
                PostChains<false, false>(a, sumsA, fromA, toA, redA, blueA);
            if (hasB && clampB)
                Dcb::ClampedPostChains512(b, sumsB, fromB, toB, false, false, redB, blueB);
            else if (hasB)
                PostChains<false, false>(b, sumsB, fromB, toB, redB, blueB);
        }
    }
    if (r <= h - 3)
        PostPassRow<false>(image, w, r, sumsA);
}

template <bool kOnlyInterpolated>
void PostPassRows(CDcbInterpolation& dcb)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    uint16_t* image = dcb.fImageDir.get();
    if (image == nullptr || h < 5 || w < 5)
        return;
    // A block's sums are made just before its chains, so that both share the processor.
    std::vector<int32_t> sums(size_t(w) * 4 * (kOnlyInterpolated ? 1 : 2));
    if constexpr (!kOnlyInterpolated) {
        PostPassRowPairs(image, w, h, sums.data(), sums.data() + int64_t(w) * 4);
    } else {
        for (int32_t r = 2; r <= h - 3; ++r)
            PostPassRow<true>(image, w, r, sums.data());
    }
}

}  // namespace

void CDcbInterpolation::DoNyquist()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr || h < 5)
        return;
    const int64_t up = int64_t(2) * w * 4;
    for (int32_t r = 2; r <= h - 3; ++r) {
        const int own = ColorAt(r, r);
        const int32_t first = 2 + (r & 1);
        if (first >= w - 2)
            continue;
        // In place: the greens two rows up and two columns left are already the new ones; the
        // one on the left is the value just written, kept in a register.
        int32_t leftG = image[(int64_t(r) * w + first - 2) * 4 + 1];
        for (int32_t c = first; c < w - 2; c += 2) {
            uint16_t* px = image + (int64_t(r) * w + c) * 4;
            const int32_t sumG = int32_t(px[1 - up]) + px[1 + up] + leftG + px[1 + 8];
            const int32_t sumC = int32_t(px[own - up]) + px[own + up] + px[own - 8] + px[own + 8];
            const uint16_t g = ClampShifted(4 * int32_t(px[own]) + sumG - sumC, 2);
            px[1] = g;
            leftG = g;
        }
    }
}

void CDcbInterpolation::DoPp()
{
    if (Dcb::CandidateVectorWidth() >= 512)
        PostPassRows<false>(*this);
    else
        PostPass<false>(*this);
}

void CDcbInterpolation::DoPpInterpolOnly()
{
    if (Dcb::CandidateVectorWidth() >= 512)
        PostPassRows<true>(*this);
    else
        PostPass<true>(*this);
}

void CDcbInterpolation::ColorPlaneToImage(const float* plane)
{
    uint16_t* image = fImageDir.get();
    if (plane == nullptr || image == nullptr)
        return;
    const uint64_t pixels = PixelCount();
    for (uint64_t p = 0; p < pixels; ++p) {
        image[p * 4] = Dcb::ToSample(plane[p * 3]);
        image[p * 4 + 2] = Dcb::ToSample(plane[p * 3 + 2]);
    }
}

void CDcbInterpolation::ImageToColorPlane(float* plane, const uint16_t* pixels)
{
    if (plane == nullptr || pixels == nullptr)
        return;
    const uint64_t count = PixelCount();
    for (uint64_t p = 0; p < count; ++p) {
        plane[p * 3] = pixels[p * 4];
        plane[p * 3 + 2] = pixels[p * 4 + 2];
    }
}

void CDcbInterpolation::PlaneToImage(const float* plane, uint16_t* pixels)
{
    if (plane == nullptr || pixels == nullptr)
        return;
    const uint64_t count = PixelCount();
    for (uint64_t p = 0; p < count; ++p) {
        for (int q = 0; q < 3; ++q)
            pixels[p * 4 + q] = Dcb::ToSample(plane[p * 3 + q]);
    }
}

void CDcbInterpolation::ApplyDirectionMap(int32_t* out, const int32_t* a, const int32_t* b)
{
    const uint16_t* image = fImageDir.get();
    if (out == nullptr || a == nullptr || b == nullptr || image == nullptr)
        return;
    const int32_t w = fDirWidth;
    for (int32_t r = 0; r < fDirHeight; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            const int64_t p = int64_t(r) * w + c;
            const int32_t* source = image[p * 4 + 3] != 0 ? b : a;
            const int own = ColorAt(r, c);
            // A green site takes red and blue; a red or blue site green and the other colour.
            const int first = own == 1 ? 0 : 1;
            const int second = own == 1 ? 2 : 2 - own;
            out[p * 3 + first] = source[p * 3 + first];
            out[p * 3 + second] = source[p * 3 + second];
        }
    }
}

void CDcbInterpolation::FillTraceDirection(const uint16_t* pixels, int32_t k, uint8_t* trace)
{
    if (pixels == nullptr || trace == nullptr || k < 0 || k > 2)
        return;
    const uint64_t count = PixelCount();
    for (uint64_t p = 0; p < count; ++p)
        trace[p * 3 + uint64_t(k)] = uint8_t(0u - (pixels[p * 4 + 3] & 0xFFu));
}
