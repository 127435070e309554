/*
 * Halves and doubles 16-bit images and weight planes, and wraps existing pixel memory in views.
 * Each overload that returns a new image allocates it at the scaled size and forwards to the one
 * writing into a caller's output, which checks sizes before it writes. The Gaussian scalings work
 * in two passes: source rows are filtered horizontally into a CRowCache, then neighbouring cached
 * rows are combined vertically into the output. Weights and row buffers are local to a call, and
 * FringeSimd::Enabled() is asked once per scaling to choose between vector steps and plain loops.
 * The maximum upscaling also splits the two directions, but needs only one row buffer.
 */
#include "processing/lens/ImageView.h"

#include "core/image/GenImage.h"
#include "processing/lens/FalseColorFringeSimd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int32_t kUnsigned16 = 1;

void RequireUnsigned16(const CGenImage& image)
{
    // The type test comes with the null test because Row16 reinterprets the row bytes without
    // looking at either.
    if (image.GetElementType() != kUnsigned16 || image.fBuffer.pV == nullptr)
        throw std::logic_error(imageview::kTypeError);
}

// Valid only for an image that has passed RequireUnsigned16; y is not range-checked here, so
// callers clamp it first.
const uint16_t* Row16(const CGenImage& image, int32_t y) { return reinterpret_cast<const uint16_t*>(image.GetRow(y)); }
uint16_t* Row16(CGenImage& image, int32_t y) { return reinterpret_cast<uint16_t*>(image.GetRow(y)); }

// The halving weights: taps at 0.5 and 1.5 input pixels from the output centre, each over
// twice their sum, in 16-bit fixed point (truncated, so the four sum to a little below 65536).
struct sHalfWeights {
    uint32_t nearW;
    uint32_t farW;
};

sHalfWeights HalfWeights(double sigma)
{
    // The exponents are squared tap distances over 2 sigma squared. Sigma has to be large enough
    // that wf + wn stays above zero, because norm divides both weights.
    const double wf = std::exp(-1.5 * 1.5 / (2 * sigma * sigma));
    const double wn = std::exp(-0.5 * 0.5 / (2 * sigma * sigma));
    const double norm = 2 * (wf + wn);
    // Sigma 1 gives nearW 23955 and farW 8812, 65534 for the four taps. Since the four cannot
    // exceed 65535, a weighted sum of 65535 samples still fits 32 bits. The price of truncating is
    // a slight darkening: a flat 65535 comes out as 65533 here.
    return {uint32_t(wn / norm * 65535.9), uint32_t(wf / norm * 65535.9)};
}

#include "processing/lens/FringeRows.inc"

// One row of pixels halved: in has 2 * outCount pixels of c samples. vectors: RGB rows take
// the AVX-512 steps for their interior.
void HalveRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t c, const sHalfWeights& w, bool vectors)
{
    if (inCount == 1) {
        std::copy(in, in + c, out);
        return;
    }
    // Two pixels are averaged directly, since the edge formula further down reads a third pixel
    // that this row does not have.
    if (inCount == 2) {
        for (int32_t s = 0; s < c; ++s)
            out[s] = uint16_t((uint32_t(in[s]) + in[c + s]) >> 1);
        return;
    }
    const int32_t outCount = inCount / 2;
    int32_t x = 1;
    // The vector step starts at output pixel 1, as pixel 0 has no left neighbour, and returns the
    // index where the plain loop carries on.
    if (vectors && c == 3)
        x = FringeSimd::HalveRgbRow(in, out, inCount, x, w.nearW, w.farW);
    // Output pixel x is centred between inputs 2x and 2x + 1, so those are the near taps, and 2x -
    // 1 and 2x + 2 the far ones. Stopping before outCount - 1 keeps the last far tap inside the
    // row.
    for (; x < outCount - 1; ++x) {
        const uint16_t* p = in + 2 * x * c;
        uint16_t* o = out + x * c;
        for (int32_t s = 0; s < c; ++s)
            o[s] = uint16_t((w.nearW * (uint32_t(p[s]) + p[c + s]) + w.farW * (uint32_t(p[s - c]) + p[2 * c + s])) >> 16);
    }
    // The edge pixels last: the vector steps write past their own pixels.
    const uint32_t sum = w.nearW + w.farW;
    // The far tap that would fall outside lands on the edge pixel, which therefore weighs nearW +
    // farW. For inputs 1000, 0, 0 and sigma 1 the first output is 32767 * 1000 >> 16 = 499.
    for (int32_t s = 0; s < c; ++s) {
        out[s] = uint16_t((sum * in[s] + w.nearW * in[c + s] + w.farW * in[2 * c + s]) >> 16);
        const int32_t l = inCount - 1;
        out[(outCount - 1) * c + s] =
            uint16_t((sum * in[l * c + s] + w.nearW * in[(l - 1) * c + s] + w.farW * in[(l - 2) * c + s]) >> 16);
    }
}

// The same rule across rows: four input rows (the two outer ones folded at the edges) into one.
void HalveRows(const uint16_t* farA, const uint16_t* nearA, const uint16_t* nearB, const uint16_t* farB,
               uint16_t* out, size_t count, const sHalfWeights& w, bool vectors)
{
    // Each sample is combined only with those at the same position in the other rows, so the
    // channel count does not matter and the three-channel condition of HalveRow is not needed.
    // count is in samples, not pixels.
    if (vectors)
        FringeSimd::HalveRows(farA, nearA, nearB, farB, out, count, w.nearW, w.farW);
    else
        HalveRowsLoop(farA, nearA, nearB, farB, out, count, w.nearW, w.farW);
}

// The doubling weights: taps 0.5, 1.5 and 2.5 output pixels away, normalised, in 15-bit fixed
// point (rounded).
struct sDoubleWeights {
    uint32_t w0;  // 0.5
    uint32_t w1;  // 1.5
    uint32_t w2;  // 2.5
};

sDoubleWeights DoubleWeights(double sigma)
{
    // 0.25, 2.25 and 6.25 are the squares of the tap distances 0.5, 1.5 and 2.5.
    const double a = std::exp(-0.25 / (2 * sigma * sigma));
    const double b = std::exp(-2.25 / (2 * sigma * sigma));
    const double c = std::exp(-6.25 / (2 * sigma * sigma));
    const double sum = a + b + c;
    // Sigma 1 gives 23114, 8503 and 1151, which add up to 32768, so there a flat area keeps its
    // exact value after the shift by 15.
    return {uint32_t(std::lround(a / sum * 32768)), uint32_t(std::lround(b / sum * 32768)),
            uint32_t(std::lround(c / sum * 32768))};
}

// Output sample pair of input x from (x - 1, x, x + 1), edge neighbours folded onto the pixel.
void DoubleRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t c, const sDoubleWeights& w, bool vectors)
{
    // Writes output pixels 2x and 2x + 1. The first lies nearer the left neighbour and the second
    // nearer the right, so w1 and w2 swap between them. With sigma 1, a one-channel row 0, 1000
    // becomes 35, 259, 740, 964.
    const auto pixel = [&](int32_t x) {
        const uint16_t* p = in + x * c;
        uint16_t* o = out + 2 * x * c;
        for (int32_t s = 0; s < c; ++s) {
            const uint32_t m = p[s];
            const uint32_t l = x > 0 ? p[s - c] : m;
            const uint32_t r = x + 1 < inCount ? p[c + s] : m;
            o[s] = uint16_t((w.w0 * m + w.w1 * l + w.w2 * r) >> 15);
            o[c + s] = uint16_t((w.w0 * m + w.w2 * l + w.w1 * r) >> 15);
        }
    };
    int32_t x = 0;
    // Pixel 0 is done by the plain code because its left neighbour is folded, and the vector step
    // starts at 1. An empty row must not get here, as pixel(0) reads its first sample.
    if (vectors && c == 3 && inCount > 0) {
        pixel(0);
        x = FringeSimd::DoubleRgbRow(in, out, inCount, 1, w.w0, w.w1, w.w2);
    }
    for (; x < inCount; ++x)
        pixel(x);
}

void DoubleRows(const uint16_t* up, const uint16_t* mid, const uint16_t* down, uint16_t* outA, uint16_t* outB,
                size_t count, const sDoubleWeights& w, bool vectors)
{
    if (vectors)
        FringeSimd::DoubleRows(up, mid, down, outA, outB, count, w.w0, w.w1, w.w2);
    else
        DoubleRowsLoop(up, mid, down, outA, outB, count, w.w0, w.w1, w.w2);
}

// Filtered rows made on demand; the last `keep` of them (consecutive indices) are kept.
class CRowCache {
public:
    // samples is the length of one filtered row. The index -1 marks an empty slot, which works
    // because row numbers passed to Get are not negative.
    CRowCache(size_t samples, int32_t keep, std::function<void(int32_t, uint16_t*)> make)
        : fSamples(samples), fKeep(keep), fMake(std::move(make)), fBuffer(samples * size_t(keep)), fIndex(size_t(keep), -1)
    {
    }
    // Row y lives in slot y % fKeep and is made only if that slot holds another row. The returned
    // pointer stays good until a row with the same remainder is requested, so rows used together
    // must differ by less than fKeep.
    const uint16_t* Get(int32_t y)
    {
        const size_t slot = size_t(y % fKeep);
        uint16_t* row = fBuffer.data() + slot * fSamples;
        if (fIndex[slot] != y) {
            fMake(y, row);
            fIndex[slot] = y;
        }
        return row;
    }

private:
    size_t fSamples;
    int32_t fKeep;
    std::function<void(int32_t, uint16_t*)> fMake;
    std::vector<uint16_t> fBuffer;
    std::vector<int32_t> fIndex;
};

std::unique_ptr<CGenImage> NewImage(int32_t width, int32_t height, int32_t channels)
{
    // The samples start undefined; the scalings write every pixel of the image before it is
    // returned.
    auto image = std::make_unique<CGenImage>(width, height, channels, kUnsigned16, CGenImage::kUninitialised, nullptr);
    if (!image->IsValid())
        throw std::length_error("UImageView: image of that size cannot be allocated");
    return image;
}

// Throws unless out holds 16-bit samples of source's channel count in width x height pixels.
void RequireOutput(const CGenImage& source, const CGenImage& out, int32_t width, int32_t height)
{
    RequireUnsigned16(out);
    // A wrong channel count is reported as a type error, a wrong size as a consistency error, so
    // callers can tell them apart by exception class.
    if (out.fChannels != source.fChannels)
        throw std::logic_error(imageview::kTypeError);
    if (out.fWidth != width || out.fHeight != height)
        throw std::runtime_error(imageview::kConsistencyError);
}

}  // namespace

CRGBView UImageView::FromGenImage(const CGenImage& image)
{
    if (image.GetElementType() != kUnsigned16 || image.fChannels != 3)
        throw std::logic_error(imageview::kTypeError);
    // The view borrows the image's memory and its samples are writable even though the image is
    // const, so the image must outlive it and writes show up there.
    return CRGBView(image.fBuffer.pUS, image.fWidth, image.fHeight, image.fLineBytes / 2);
}

CImageView<float, 1> UImageView::FromVector(std::vector<float>& values, int32_t width, int32_t height)
{
    // Negative sizes are refused before the product, where they could wrap to a match: -1 by -1
    // gives 1 in size_t. The view keeps values.data(), so it does not survive a reallocation of
    // the vector.
    if (width < 0 || height < 0 || values.size() != size_t(width) * size_t(height))
        throw std::logic_error(imageview::kVectorSizeError);
    return CImageView<float, 1>(values.data(), width, height, width);
}

std::unique_ptr<CGenImage> UImageView::Downscale2x(const CGenImage& source, double sigma)
{
    // Checked before allocating, so a wrong source costs no memory. The size below has to agree
    // with the rounding in the other overload: width 5 gives 3 in both.
    RequireUnsigned16(source);
    std::unique_ptr<CGenImage> result =
        NewImage((source.fWidth + 1) / 2, (source.fHeight + 1) / 2, source.fChannels);
    Downscale2x(source, sigma, *result);
    return result;
}

void UImageView::Downscale2x(const CGenImage& source, double sigma, CGenImage& out)
{
    RequireUnsigned16(source);
    // An odd width or height counts as one more, repeating the last column or row.
    const int32_t c = source.fChannels;
    const int32_t width = source.fWidth + source.fWidth % 2, height = source.fHeight + source.fHeight % 2;
    RequireOutput(source, out, width / 2, height / 2);
    const bool vectors = FringeSimd::Enabled();
    const sHalfWeights w = HalfWeights(sigma);
    const size_t count = size_t(width / 2) * c;
    std::vector<uint16_t> extended(size_t(width) * c);
    // Four slots match the widest set of rows used at once, 2y - 1 to 2y + 2, which take different
    // slots. The window moves by two rows per output row, so each input row is filtered once.
    CRowCache rows(count, 4, [&](int32_t y, uint16_t* row) {
        // With an odd height the last requested row is one past the source, and the clamp repeats
        // the final row.
        const uint16_t* in = Row16(source, std::min(y, source.fHeight - 1));
        if (width != source.fWidth) {
            std::copy(in, in + size_t(source.fWidth) * c, extended.begin());
            std::copy(in + size_t(source.fWidth - 1) * c, in + size_t(source.fWidth) * c,
                      extended.begin() + std::ptrdiff_t(source.fWidth) * c);
            in = extended.data();
        }
        HalveRow(in, row, width, c, w, vectors);
    });
    const int32_t outHeight = height / 2;
    for (int32_t y = 0; y < outHeight; ++y) {
        uint16_t* o = Row16(out, y);
        // With only two rows both outer taps would fold, leaving equal weights, so the plain mean
        // is taken; the branch for the first row would ask for a third row.
        if (height == 2) {
            const uint16_t* a = rows.Get(0);
            const uint16_t* b = rows.Get(1);
            for (size_t i = 0; i < count; ++i)
                o[i] = uint16_t((uint32_t(a[i]) + b[i]) >> 1);
        } else if (y == 0) {
            // At the first and last output rows the outer tap folds onto the edge row.
            HalveRows(rows.Get(0), rows.Get(1), rows.Get(0), rows.Get(2), o, count, w, vectors);
        } else if (y == outHeight - 1) {
            HalveRows(rows.Get(height - 3), rows.Get(height - 2), rows.Get(height - 1), rows.Get(height - 1), o,
                      count, w, vectors);
        } else {
            HalveRows(rows.Get(2 * y - 1), rows.Get(2 * y), rows.Get(2 * y + 1), rows.Get(2 * y + 2), o, count, w,
                      vectors);
        }
    }
}

std::unique_ptr<CGenImage> UImageView::Upscale2x(const CGenImage& source, double sigma)
{
    RequireUnsigned16(source);
    std::unique_ptr<CGenImage> result = NewImage(source.fWidth * 2, source.fHeight * 2, source.fChannels);
    Upscale2x(source, sigma, *result);
    return result;
}

void UImageView::Upscale2x(const CGenImage& source, double sigma, CGenImage& out)
{
    RequireUnsigned16(source);
    const int32_t c = source.fChannels;
    const int32_t width = source.fWidth, height = source.fHeight;
    RequireOutput(source, out, width * 2, height * 2);
    const bool vectors = FringeSimd::Enabled();
    const sDoubleWeights w = DoubleWeights(sigma);
    const size_t count = size_t(width) * 2 * c;
    // Rows y - 1, y and y + 1 are in use together, hence three slots. At the top and bottom the
    // clamped neighbour is the middle row itself, which only returns the same pointer again.
    CRowCache rows(count, 3, [&](int32_t y, uint16_t* row) { DoubleRow(Row16(source, y), row, width, c, w, vectors); });
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* up = rows.Get(std::max(y - 1, 0));
        const uint16_t* mid = rows.Get(y);
        const uint16_t* down = rows.Get(std::min(y + 1, height - 1));
        DoubleRows(up, mid, down, Row16(out, 2 * y), Row16(out, 2 * y + 1), count, w, vectors);
    }
}

COwnedImageView<uint16_t, 1> UImageView::UpscaleMax2x(const CImageView<uint16_t, 1>& source)
{
    auto result = COwnedImageView<uint16_t, 1>::Uninitialised(source.fWidth * 2, source.fHeight * 2);
    UpscaleMax2x(source, result);
    return result;
}

void UImageView::UpscaleMax2x(const CImageView<uint16_t, 1>& source, const CImageView<uint16_t, 1>& out)
{
    if (!out.SameSize(source.fWidth * 2, source.fHeight * 2))
        throw std::runtime_error(imageview::kConsistencyError);
    // Without this, a zero width would make lastX -1, and the size_t casts below would turn it
    // into a huge count.
    if (source.fWidth == 0 || source.fHeight == 0)
        return;
    const bool vectors = FringeSimd::Enabled();
    // Output columns 2i and 2i + 1 look at input columns i and i + 1, and output rows 2j and
    // 2j + 1 at input rows j and j + 1: each output row pair is one row, written twice.
    const int32_t lastX = source.fWidth - 1, lastY = source.fHeight - 1;
    // Holds the larger of rows j and j + 1 for each column; taking the maximum of neighbouring
    // entries then covers the 2 x 2 block.
    std::vector<uint16_t> pairMax(size_t(source.fWidth));
    for (int32_t j = 0; j <= lastY; ++j) {
        const uint16_t* a = source.Row(j);
        const uint16_t* b = source.Row(std::min(j + 1, lastY));
        uint16_t* row = out.Row(2 * j);
        if (vectors) {
            FringeSimd::MaxRows(a, b, pairMax.data(), pairMax.size());
            FringeSimd::SpreadMax(pairMax.data(), row, size_t(lastX));
        } else {
            MaxRowsLoop(a, b, pairMax.data(), pairMax.size());
            SpreadMaxLoop(pairMax.data(), row, size_t(lastX));
        }
        // The last column has no right neighbour, so it is left out of the spread and filled here.
        // A single source row 3, 7, 5 gives 7, 7, 7, 7, 5, 5.
        row[2 * lastX] = row[2 * lastX + 1] = pairMax[size_t(lastX)];
        // Must follow the last column's assignment, as the copy takes the finished row in full.
        std::memcpy(out.Row(2 * j + 1), row, size_t(out.fWidth) * sizeof(uint16_t));
    }
}
