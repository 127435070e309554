// The decoder of raw-video frames, sample by sample, and the scaling that follows it.
#include "camera/device/RawVideoCodec.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Turns a packed stream of codes into samples and optionally scales them to 16 bits in place. The
// setters store the coefficients, residual table, bit depths, window and size; Decode checks them
// against the input, points mPixels at the output buffer and walks the frame row by row. That
// order matters because Predict reads its neighbours back from the rows just written. Scaling or
// gains come last, over the finished frame.
void CRawVideoCodec::SetCoefficients(int set, const int16_t* values)
{
    mShift = 15;
    if (set == 0) {
        std::copy(values, values + 3, mClass0);
    } else if (set == 1) {
        // The incoming values start with the two neighbours three rows up: values[0] lands in
        // mClass1[3], which Predict applies at (-1, -3), and values[2] in mClass1[0], applied at
        // (-2, -2).
        static constexpr int kOrder[7] = {3, 4, 0, 1, 2, 5, 6};
        for (int i = 0; i < 7; ++i)
            mClass1[kOrder[i]] = values[i];
    } else if (set == 3) {
        std::copy(values, values + 3, mClass2);
    }
}

void CRawVideoCodec::SetResidualTable(const int16_t* values, size_t count) { mTable.assign(values, values + count); }

void CRawVideoCodec::SetBits(int codeBits, int sampleBits)
{
    mCodeBits = codeBits;
    // 12 bits give 4095. A depth outside 1..16 gives 0, which clamps every decoded sample to 0.
    mMaximum = sampleBits >= 1 && sampleBits <= 16 ? (1 << sampleBits) - 1 : 0;
}

void CRawVideoCodec::SetPredictionWindow(int left, int right, int top, int bottom)
{
    mCrop[0] = left, mCrop[1] = right, mCrop[2] = top, mCrop[3] = bottom;
    // Predict reaches two columns to either side and three rows up, but never down, so the bottom
    // stays. A crop of 0..10 by 0..10 gives columns 2..7 and rows 3..9.
    mWindow = {left + 2, right - 2, top + 3, bottom};
}

void CRawVideoCodec::SetSize(int width, int height)
{
    mWidth = width;
    mHeight = height;
}

CRawVideoCodec::sWindow CRawVideoCodec::FrameWindow() const
{
    sWindow w = {std::max(mWindow.left, 0), std::min(mWindow.right, mWidth), std::max(mWindow.top, 0),
                 std::min(mWindow.bottom, mHeight)};
    // An empty result is all zeros, so that FrameBytes multiplies zero extents and not negative
    // ones.
    if (w.right <= w.left || w.bottom <= w.top)
        return {};
    return w;
}

// Samples in the window cost one code, the others two. For a 10 × 10 frame with a 6 × 7 window and
// 6-bit codes that is 58 × 12 + 42 × 6 = 948 bits, rounded up to 30 words or 120 bytes.
uint64_t CRawVideoCodec::FrameBytes() const
{
    if (mWidth <= 0 || mHeight <= 0 || mCodeBits <= 0)
        return 0;
    const sWindow w = FrameWindow();
    const uint64_t all = uint64_t(mWidth) * uint64_t(mHeight);
    const uint64_t inside = uint64_t(w.right - w.left) * uint64_t(w.bottom - w.top);
    const uint64_t bits = 2 * uint64_t(mCodeBits) * (all - inside) + uint64_t(mCodeBits) * inside;
    return 4 * ((bits + 31) / 32);
}

// Coefficients are fractions of 2^mShift, and the sum starts at half a unit to round. With shift
// 15, coefficients 16384, 8192, 8192 and neighbours 1000, 2000, 2000 predict 1500. The rows above
// y must already hold their decoded, unscaled samples.
int CRawVideoCodec::Predict(int x, int y) const
{
    // 64 bits: the same sums as 32 bits for 12-bit samples, and no overflow for wider ones.
    int64_t acc = int64_t(1) << (mShift - 1);
    auto add = [&](int dx, int dy, int c) {
        const int nx = x + dx, ny = y + dy;
        // Neighbours beyond the left, right or top edge add nothing. No bottom test is needed, as
        // every dy is negative.
        if (nx >= 0 && nx < mWidth && ny >= 0)
            acc += int64_t(c) * int64_t(mPixels[size_t(ny) * size_t(mWidth) + size_t(nx)]);
    };
    // Both parities even is class 0, both odd class 2, mixed class 1. Steps of two keep a sample's
    // parities; the odd steps of class 1 flip both, which still lands on class 1.
    const int cls = (x & 1) + (y & 1);
    if (cls == 1) {
        add(-2, -2, mClass1[0]), add(0, -2, mClass1[1]), add(2, -2, mClass1[2]);
        add(-1, -3, mClass1[3]), add(1, -3, mClass1[4]);
        add(-1, -1, mClass1[5]), add(1, -1, mClass1[6]);
    } else {
        const int* c = cls == 0 ? mClass0 : mClass2;
        add(-2, -2, c[0]), add(0, -2, c[1]), add(2, -2, c[2]);
    }
    return int(std::clamp<int64_t>(acc >> mShift, 0, mMaximum));
}

bool CRawVideoCodec::DecodeFrame(uint16_t* out, const uint8_t* in, uint64_t inSize, int width, int height,
                                 bool scaleTo16, const double* gains)
{
    return Decode(out, in, inSize, width, height, scaleTo16, gains, true);
}

bool CRawVideoCodec::DecodeFramePerSample(uint16_t* out, const uint8_t* in, uint64_t inSize, int width, int height,
                                          bool scaleTo16, const double* gains)
{
    return Decode(out, in, inSize, width, height, scaleTo16, gains, false);
}

bool CRawVideoCodec::Decode(uint16_t* out, const uint8_t* in, uint64_t inSize, int width, int height, bool scaleTo16,
                            const double* gains, bool vector)
{
    // The table must have exactly 2^n entries so that every n-bit code has one: 64 for 6 bits.
    if (mCodeBits < 1 || mCodeBits > 15 || mTable.size() != (size_t(1) << mCodeBits) || width <= 0 || height <= 0)
        return false;
    // FrameBytes measures the member size, so the new size goes in before the check and is taken
    // back if the input is too short. After a successful decode it stays.
    const int savedWidth = mWidth, savedHeight = mHeight;
    mWidth = width;
    mHeight = height;
    if (inSize < FrameBytes()) {
        mWidth = savedWidth;
        mHeight = savedHeight;
        return false;
    }
    mPixels = out;
    const sWindow w = FrameWindow();
#if defined(__SSE2__)
    // The vector path keeps every sum in 32 bits and every sample in signed 16 bits: true
    // for 6-bit codes of 12-bit samples.
    if (vector && mCodeBits == 6 && mMaximum == 4095)
        DecodeSixBit(out, in, w);
    else
        DecodeSamples(out, in, w);
#else
    (void)vector;
    DecodeSamples(out, in, w);
#endif
    // Scaling waits for the whole frame because predictions need unscaled samples. Gains have no
    // effect unless scaleTo16 is set.
    if (scaleTo16) {
        if (gains != nullptr)
            ApplyGains(out, gains);
        else if (vector)
            ScaleTo16(out, size_t(width) * size_t(height));
        else
            ScaleSamples(out, size_t(width) * size_t(height));
    }
    return true;
}

void CRawVideoCodec::DecodeSamples(uint16_t* out, const uint8_t* in, const sWindow& w) const
{
    // The bit position runs on across row ends; rows are not padded.
    uint64_t bit = 0;
    // Codes are packed least significant bit first; FrameBytes bounds every read.
    auto read = [&](int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++bit)
            v |= uint32_t(in[bit >> 3] >> (bit & 7) & 1) << k;
        return v;
    };
    for (int y = 0; y < mHeight; ++y) {
        for (int x = 0; x < mWidth; ++x) {
            int value = 0;
            // Both branches advance the same bit position, so this test must agree with the window
            // FrameBytes counted, or every later code is misread.
            if (x >= w.left && x < w.right && y >= w.top && y < w.bottom)
                value = Predict(x, y) + mTable[read(mCodeBits)];
            else
                value = int(read(2 * mCodeBits));
            out[size_t(y) * size_t(mWidth) + size_t(x)] = uint16_t(std::clamp(value, 0, mMaximum));
        }
    }
}

void CRawVideoCodec::ScaleSamples(uint16_t* samples, size_t count) const
{
    if (mCodeBits < 1 || mCodeBits > 15)
        return;
    // Rounding the factor down keeps the product of the largest 2n-bit sample within 32 bits. For
    // n = 6 it is 1048824, which takes 4095 to 65535 and 2048 to 32775.
    const uint32_t m = uint32_t((uint64_t(1) << 32) - 32768) / uint32_t((uint64_t(1) << (2 * mCodeBits)) - 1);
    for (size_t i = 0; i < count; ++i)
        samples[i] = uint16_t(uint32_t(samples[i] * m) >> 16);
}

void CRawVideoCodec::ScaleTo16(uint16_t* samples, size_t count) const
{
    if (mCodeBits < 1 || mCodeBits > 15)
        return;
    size_t i = 0;
#if defined(__SSE2__)
    // (v × m) >> 16 in 32 bits is v × high + (v × low) >> 16 in 16 bits, m = high << 16 | low.
    const uint32_t m = uint32_t((uint64_t(1) << 32) - 32768) / uint32_t((uint64_t(1) << (2 * mCodeBits)) - 1);
    // For n = 6 the factor splits into high 16 and low 248: 4095 gives 65520 + 15 = 65535, as in
    // ScaleSamples. The signed casts only carry the bit patterns.
    const __m128i high = _mm_set1_epi16(int16_t(uint16_t(m >> 16)));
    const __m128i low = _mm_set1_epi16(int16_t(uint16_t(m)));
    for (; i + 8 <= count; i += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(samples + i);
        const __m128i v = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_add_epi16(_mm_mullo_epi16(v, high), _mm_mulhi_epu16(v, low)));
    }
#endif
    // Takes the last samples that do not fill a group of eight, or all of them without SSE2.
    ScaleSamples(samples + i, count - i);
}

void CRawVideoCodec::ClampSamples(int16_t* samples, size_t count) const
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = int16_t(std::clamp<int>(samples[i], 0, mMaximum));
}

void CRawVideoCodec::ApplyGains(uint16_t* samples, const double* gains) const
{
    if (mCodeBits < 1 || mCodeBits > 15)
        return;
    const double maximum = double((uint64_t(1) << (2 * mCodeBits)) - 1);
    uint64_t mg[3];
    // The upper bound is 2^48, so that a 16-bit sample times the factor cannot overflow 64 bits.
    for (int i = 0; i < 3; ++i)
        mg[i] = uint64_t(std::clamp(std::trunc(gains[i] * 4294967295.0 / maximum), 0.0, 281474976710656.0));
    const uint64_t mp = uint64_t(std::trunc(4294967295.0 / maximum));
    for (int y = 0; y < mHeight; ++y) {
        // The crop as given is tested, not the smaller prediction window, so raw-coded samples at
        // the crop's edges get gains too.
        const bool cropRow = y >= mCrop[2] && y < mCrop[3];
        for (int x = 0; x < mWidth; ++x) {
            const bool inside = cropRow && x >= mCrop[0] && x < mCrop[1];
            // Gains are indexed by class. With 6-bit codes a gain of 2 gives the factor 2097664:
            // 1000 becomes 32007, while 3000 is cut to 65535.
            const uint64_t m = inside ? mg[(x & 1) + (y & 1)] : mp;
            uint16_t& v = samples[size_t(y) * size_t(mWidth) + size_t(x)];
            v = uint16_t(std::min<uint64_t>(65535, (uint64_t(v) * m) >> 16));
        }
    }
}
