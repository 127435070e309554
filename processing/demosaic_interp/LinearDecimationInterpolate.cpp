#include "processing/demosaic_interp/LinearDecimationInterpolate.h"

#include "core/image/IIRFilter.h"
#include "core/image/RowFilters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

int32_t HalfRounded(int32_t v)
{
    const int32_t h = std::max(v, 0) / 2;
    return (h + 7) / 8 * 8;
}

/// A zero-filled plane, or null when it cannot be allocated (IsValid reports it).
template <class T>
std::unique_ptr<T[]> NewPlane(size_t n)
{
    try {
        return std::make_unique<T[]>(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

/// Luminance S >> 2 and the differences ((X - G) 32768) / (S + 1), S = R + 2G + B. The
/// quotients are below 2^16 with a numerator below 2^31: the truncated double quotient is
/// the integer one.
inline void StoreCell(int32_t R, int32_t G, int32_t B, uint16_t& lum, int16_t& cr, int16_t& cb)
{
    const int32_t S = R + 2 * G + B;
    lum = uint16_t(S >> 2);
    const double d = double(S + 1);
    cr = int16_t(int32_t(double((R - G) * 32768) / d));
    cb = int16_t(int32_t(double((B - G) * 32768) / d));
}

/// The 3 x 3 median of RowFilters works on unsigned samples: flipping the sign bit maps the
/// signed order onto the unsigned one.
void FlipSign(int16_t* plane, int32_t rows, int32_t columns, int64_t rowLength)
{
    for (int32_t y = 0; y < rows; ++y) {
        auto* p = reinterpret_cast<uint16_t*>(plane + y * rowLength);
        for (int32_t x = 0; x < columns; ++x)
            p[x] ^= 0x8000u;
    }
}

}  // namespace

CLinearDecimationInterpolate::CLinearDecimationInterpolate(int32_t width, int32_t height)
    : fFullWidth(width), fHalfWidth(HalfRounded(width)), fHalfHeight(HalfRounded(height))
{
    fRowLength = 2 * fHalfWidth;
    if (fHalfWidth == 0 || fHalfHeight == 0)
        return;
    const size_t n = size_t(fRowLength) * size_t(2 * fHalfHeight);
    fLuminance = NewPlane<uint16_t>(n);
    fChromaR = NewPlane<int16_t>(n);
    fChromaB = NewPlane<int16_t>(n);
    fChromaRSmooth = NewPlane<int16_t>(n);
    fChromaBSmooth = NewPlane<int16_t>(n);
    if (!fLuminance || !fChromaR || !fChromaB || !fChromaRSmooth || !fChromaBSmooth)
        return;
    const size_t quadrant = size_t(fHalfHeight) * size_t(fRowLength) + size_t(fHalfWidth);
    fHalfLum = fLuminance.get() + quadrant;
    fHalfChromaR = fChromaR.get() + quadrant;
    fHalfChromaB = fChromaB.get() + quadrant;
    fHalfChromaRSmooth = fChromaRSmooth.get() + quadrant;
    fHalfChromaBSmooth = fChromaBSmooth.get() + quadrant;
}

CLinearDecimationInterpolate::~CLinearDecimationInterpolate() = default;

bool CLinearDecimationInterpolate::IsValid()
{
    return fHalfLum != nullptr && fHalfChromaR != nullptr && fHalfChromaB != nullptr &&
           fHalfChromaRSmooth != nullptr && fHalfChromaBSmooth != nullptr;
}

const int16_t* CLinearDecimationInterpolate::GetChromaRed()
{
    return Smoothed() ? fChromaRSmooth.get() : fChromaR.get();
}

const int16_t* CLinearDecimationInterpolate::GetChromaBlue()
{
    return Smoothed() ? fChromaBSmooth.get() : fChromaB.get();
}

int32_t CLinearDecimationInterpolate::GetMargin() { return fColorFilter <= 0 ? 4 : std::min(fColorFilter, 40) + 8; }

void CLinearDecimationInterpolate::Interpolate(const uint16_t* mosaic, int32_t width, int32_t height)
{
    const int32_t w = std::min(width, 2 * fHalfWidth) & ~1;
    const int32_t hh = std::min(height, 2 * fHalfHeight) / 2;
    if (mosaic == nullptr || !IsValid() || w < 2 || hh < 1 || w > fFullWidth)
        return;
    CellValues(mosaic, w / 2, hh);
    Clean();
    if (fColorFilter > 0) {
        C2DIIRFilter2Order_Short smooth(fHalfWidth, fHalfHeight, 12, fRowLength);
        const tIIR2Fixed coefficients = GetIIRCoefficientsFixed(std::min(fColorFilter, 40) + 4, 12);
        smooth.Filter(fHalfChromaR, fHalfChromaRSmooth, coefficients);
        smooth.Filter(fHalfChromaB, fHalfChromaBSmooth, coefficients);
    }
    Double(w, hh);
}

void CLinearDecimationInterpolate::CellValues(const uint16_t* mosaic, int32_t n, int32_t hh)
{
    const int64_t F = fFullWidth, L = fRowLength;
    const int32_t w = 2 * n;
    for (int32_t i = 0; i < hh; ++i) {
        const uint16_t* r0 = mosaic + 2 * i * F;
        const uint16_t* r1 = r0 + F;
        uint16_t* lum = fHalfLum + i * L;
        int16_t* cr = fHalfChromaR + i * L;
        int16_t* cb = fHalfChromaB + i * L;
        if (i == 0 || i == hh - 1) {
            for (int32_t j = 0; j < n; ++j) {
                const int32_t x = 2 * j;
                StoreCell(r0[x], (r1[x] + r0[x + 1]) >> 1, r1[x + 1], lum[j], cr[j], cb[j]);
            }
            continue;
        }
        const uint16_t* rm = r0 - F;
        const uint16_t* r2 = r0 + 2 * F;
        // Cells whose neighbours lie outside the tile take the nearest sample of the same
        // colour inside it (they lie in the margin).
        auto cell = [&](int32_t j, auto at) {
            const int32_t x = 2 * j;
            const int32_t R = (at(r0, x + 2) + at(r2, x) + 2 * at(r0, x)) >> 2;
            const int32_t B = (at(r1, x - 1) + at(rm, x + 1) + 2 * at(r1, x + 1)) >> 2;
            const int32_t G = (((at(r0, x - 1) + at(r2, x + 1) + 2 * at(r0, x + 1)) >> 2) +
                               ((at(r1, x + 2) + at(rm, x) + 2 * at(r1, x)) >> 2)) >>
                              1;
            StoreCell(R, G, B, lum[j], cr[j], cb[j]);
        };
        auto inside = [](const uint16_t* row, int32_t x) { return int32_t(row[x]); };
        auto mirrored = [w](const uint16_t* row, int32_t x) {
            return int32_t(row[x < 0 ? x + 2 : (x >= w ? x - 2 : x)]);
        };
        cell(0, mirrored);
        for (int32_t j = 1; j < n - 1; ++j)
            cell(j, inside);
        if (n > 1)
            cell(n - 1, mirrored);
    }
}

void CLinearDecimationInterpolate::Clean()
{
    // Over the whole half planes, whatever the tile's size: filter every row first, then
    // keep the filtered pair where it is the smaller colour difference.
    const int64_t L = fRowLength;
    const int32_t columns = fHalfWidth - 2;
    FlipSign(fHalfChromaR, fHalfHeight, fHalfWidth, L);
    FlipSign(fHalfChromaB, fHalfHeight, fHalfWidth, L);
    for (int32_t y = 1; y < fHalfHeight - 1; ++y) {
        FilterRow3x3(reinterpret_cast<const uint16_t*>(fHalfChromaR + y * L),
                     reinterpret_cast<uint16_t*>(fHalfChromaRSmooth + y * L), int32_t(L), columns);
        FilterRow3x3(reinterpret_cast<const uint16_t*>(fHalfChromaB + y * L),
                     reinterpret_cast<uint16_t*>(fHalfChromaBSmooth + y * L), int32_t(L), columns);
    }
    FlipSign(fHalfChromaR, fHalfHeight, fHalfWidth, L);
    FlipSign(fHalfChromaB, fHalfHeight, fHalfWidth, L);
    if (fHalfHeight > 2) {
        FlipSign(fHalfChromaRSmooth + L, fHalfHeight - 2, columns, L);
        FlipSign(fHalfChromaBSmooth + L, fHalfHeight - 2, columns, L);
    }
    for (int32_t y = 1; y < fHalfHeight - 1; ++y) {
        int16_t* r = fHalfChromaR + y * L;
        int16_t* b = fHalfChromaB + y * L;
        const int16_t* fr = fHalfChromaRSmooth + y * L;
        const int16_t* fb = fHalfChromaBSmooth + y * L;
        for (int32_t x = 0; x < columns; ++x)
            // In 32 bits: |-32768| + |-32768| would wrap in 16.
            if (std::abs(int32_t(fr[x])) + std::abs(int32_t(fb[x])) < std::abs(int32_t(r[x])) + std::abs(int32_t(b[x]))) {
                r[x] = fr[x];
                b[x] = fb[x];
            }
    }
}

void CLinearDecimationInterpolate::Double(int32_t w, int32_t hh)
{
    const int64_t L = fRowLength;
    const bool smooth = Smoothed();
    const int32_t n = w / 2;
    auto spread = [&](auto* half, auto* full) {
        // Row 2i is written from half row i, which lies at row fHalfHeight + i: rows above it
        // are free once their half rows were read, so the top-down order is safe.
        for (int32_t i = 0; i < hh; ++i) {
            const auto* src = half + i * L;
            auto* dst = full + 2 * i * L;
            for (int32_t j = 0; j < n; ++j) {
                dst[2 * j] = src[j];
                dst[2 * j + 1] = src[j];
            }
            std::memcpy(dst + L, dst, size_t(w) * sizeof(*dst));
        }
    };
    spread(fHalfLum, fLuminance.get());
    if (smooth) {
        spread(fHalfChromaRSmooth, fChromaRSmooth.get());
        spread(fHalfChromaBSmooth, fChromaBSmooth.get());
    } else {
        spread(fHalfChromaR, fChromaR.get());
        spread(fHalfChromaB, fChromaB.get());
    }
}
