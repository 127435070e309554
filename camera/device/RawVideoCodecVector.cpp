// The 6-bit path of the raw-video decoder with SSE2: the predictions of a window row depend
// only on the rows above it, so eight of them are computed at once with 16-bit multiplies
// summed into 32 bits; codes are taken from 32-bit words several at a time. It gives the
// same samples as the per-sample rule: sums of seven 16-bit coefficients times 12-bit
// samples stay within 31 bits, and a prediction in 0..4095 plus a table value saturated to
// 16 bits clamps to the same sample as the exact sum.
#include "camera/device/RawVideoCodec.h"

#if defined(__SSE2__)

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

namespace {

// Codes packed least significant bit first in little-endian 32-bit words. A word is fetched
// only when the bits held run short, so no word past the frame's last code is read.
class CCodeReader {
public:
    explicit CCodeReader(const uint8_t* in) : mIn(in) {}

    /// The next n bits (1..32).
    uint32_t Take(int n)
    {
        if (mHeld < n) {
            uint32_t word;
            std::memcpy(&word, mIn, 4);
            mIn += 4;
            mBits |= uint64_t(word) << mHeld;
            mHeld += 32;
        }
        const uint32_t v = uint32_t(mBits & ((uint64_t(1) << n) - 1));
        mBits >>= n;
        mHeld -= n;
        return v;
    }

private:
    const uint8_t* mIn;
    uint64_t mBits = 0;
    int mHeld = 0;
};

constexpr int kSampleMaximum = 4095;

}  // namespace

void CRawVideoCodec::DecodeSixBit(uint16_t* out, const uint8_t* in, const sWindow& w) const
{
    CCodeReader codes(in);
    const size_t width = size_t(mWidth);
    auto raw = [&](uint16_t* row, int x0, int x1) {
        int x = x0;
        for (; x + 2 <= x1; x += 2) {
            const uint32_t pair = codes.Take(24);
            row[x] = uint16_t(pair & 0xFFF);
            row[x + 1] = uint16_t(pair >> 12);
        }
        if (x < x1)
            row[x] = uint16_t(codes.Take(12));
    };
    auto single = [&](uint16_t* row, int x, int y) {
        row[x] = uint16_t(std::clamp(Predict(x, y) + mTable[codes.Take(6)], 0, kSampleMaximum));
    };

    // Coefficients for the seven neighbours, taken in pairs for _mm_madd_epi16: (x-2, y-2)
    // with (x, y-2), (x+2, y-2) with (x-1, y-3), (x+1, y-3) with (x-1, y-1), (x+1, y-1)
    // alone. Indexed by the parities of the row and of the group's first column, then pair,
    // then half (lanes 0-3, 4-7); classes 0 and 2 have no coefficient for the last four.
    __m128i coefficients[2][2][4][2];
    for (int yp = 0; yp < 2; ++yp) {
        for (int xp = 0; xp < 2; ++xp) {
            int16_t lanes[7][8];
            for (int i = 0; i < 8; ++i) {
                const int cls = ((xp + i) & 1) + yp;
                const int* c = cls == 0 ? mClass0 : mClass2;
                const int values[7] = {cls == 1 ? mClass1[0] : c[0], cls == 1 ? mClass1[1] : c[1],
                                       cls == 1 ? mClass1[2] : c[2], cls == 1 ? mClass1[3] : 0,
                                       cls == 1 ? mClass1[4] : 0,    cls == 1 ? mClass1[5] : 0,
                                       cls == 1 ? mClass1[6] : 0};
                for (int t = 0; t < 7; ++t)
                    lanes[t][i] = int16_t(values[t]);
            }
            for (int pair = 0; pair < 4; ++pair) {
                for (int half = 0; half < 2; ++half) {
                    int16_t v[8];
                    for (int j = 0; j < 4; ++j) {
                        v[2 * j] = lanes[2 * pair][4 * half + j];
                        v[2 * j + 1] = pair < 3 ? lanes[2 * pair + 1][4 * half + j] : int16_t(0);
                    }
                    coefficients[yp][xp][pair][half] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
                }
            }
        }
    }
    const __m128i rounding = _mm_set1_epi32(1 << (mShift - 1));
    const __m128i shift = _mm_cvtsi32_si128(mShift);
    const __m128i zero = _mm_setzero_si128();
    const __m128i maximum = _mm_set1_epi16(kSampleMaximum);
    auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };

    for (int y = 0; y < mHeight; ++y) {
        uint16_t* row = out + size_t(y) * width;
        if (y < w.top || y >= w.bottom) {
            raw(row, 0, mWidth);
            continue;
        }
        raw(row, 0, w.left);
        // Eight at a time where every neighbour lies in the frame; the edges sample by sample.
        const int first = y >= 3 ? std::max(w.left, 2) : w.right;
        const int last = y >= 3 ? std::min(w.right, mWidth - 2) : w.right;
        int x = w.left;
        for (; x < std::min(first, w.right); ++x)
            single(row, x, y);
        if (y >= 3) {
            const uint16_t* up1 = row - width;
            const uint16_t* up2 = up1 - width;
            const uint16_t* up3 = up2 - width;
            for (; x + 8 <= last; x += 8) {
                const __m128i(&c)[4][2] = coefficients[y & 1][x & 1];
                const __m128i terms[4][2] = {{load(up2 + x - 2), load(up2 + x)},
                                             {load(up2 + x + 2), load(up3 + x - 1)},
                                             {load(up3 + x + 1), load(up1 + x - 1)},
                                             {load(up1 + x + 1), zero}};
                __m128i sumLow = rounding, sumHigh = rounding;
                for (int pair = 0; pair < 4; ++pair) {
                    const __m128i a = terms[pair][0], b = terms[pair][1];
                    sumLow = _mm_add_epi32(sumLow, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c[pair][0]));
                    sumHigh = _mm_add_epi32(sumHigh, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c[pair][1]));
                }
                sumLow = _mm_sra_epi32(sumLow, shift);
                sumHigh = _mm_sra_epi32(sumHigh, shift);
                __m128i prediction = _mm_packs_epi32(sumLow, sumHigh);
                prediction = _mm_min_epi16(_mm_max_epi16(prediction, zero), maximum);

                const uint32_t low = codes.Take(24), high = codes.Take(24);
                alignas(16) int16_t residual[8];
                for (int j = 0; j < 4; ++j) {
                    residual[j] = mTable[(low >> (6 * j)) & 63];
                    residual[4 + j] = mTable[(high >> (6 * j)) & 63];
                }
                __m128i value = _mm_adds_epi16(prediction, _mm_load_si128(reinterpret_cast<const __m128i*>(residual)));
                value = _mm_min_epi16(_mm_max_epi16(value, zero), maximum);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), value);
            }
        }
        for (; x < w.right; ++x)
            single(row, x, y);
        raw(row, w.right, mWidth);
    }
}

#endif
