#include "processing/lens/ImageView.h"

#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kUnsigned16 = 1;

void RequireUnsigned16(const CGenImage& image)
{
    if (image.GetElementType() != kUnsigned16 || image.fBuffer.pV == nullptr)
        throw std::logic_error(imageview::kTypeError);
}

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
    const double wf = std::exp(-1.5 * 1.5 / (2 * sigma * sigma));
    const double wn = std::exp(-0.5 * 0.5 / (2 * sigma * sigma));
    const double norm = 2 * (wf + wn);
    return {uint32_t(wn / norm * 65535.9), uint32_t(wf / norm * 65535.9)};
}

// One row of pixels halved: in has 2 * outCount pixels of c samples.
void HalveRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t c, const sHalfWeights& w)
{
    if (inCount == 1) {
        std::copy(in, in + c, out);
        return;
    }
    if (inCount == 2) {
        for (int32_t s = 0; s < c; ++s)
            out[s] = uint16_t((uint32_t(in[s]) + in[c + s]) >> 1);
        return;
    }
    const int32_t outCount = inCount / 2;
    const uint32_t sum = w.nearW + w.farW;
    for (int32_t s = 0; s < c; ++s) {
        out[s] = uint16_t((sum * in[s] + w.nearW * in[c + s] + w.farW * in[2 * c + s]) >> 16);
        const int32_t l = inCount - 1;
        out[(outCount - 1) * c + s] =
            uint16_t((sum * in[l * c + s] + w.nearW * in[(l - 1) * c + s] + w.farW * in[(l - 2) * c + s]) >> 16);
    }
    for (int32_t x = 1; x < outCount - 1; ++x) {
        const uint16_t* p = in + 2 * x * c;
        uint16_t* o = out + x * c;
        for (int32_t s = 0; s < c; ++s)
            o[s] = uint16_t((w.nearW * (uint32_t(p[s]) + p[c + s]) + w.farW * (uint32_t(p[s - c]) + p[2 * c + s])) >> 16);
    }
}

// The same rule across rows: four input rows (the two outer ones folded at the edges) into one.
void HalveRows(const uint16_t* farA, const uint16_t* nearA, const uint16_t* nearB, const uint16_t* farB,
               uint16_t* out, size_t count, const sHalfWeights& w)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = uint16_t((w.nearW * (uint32_t(nearA[i]) + nearB[i]) + w.farW * (uint32_t(farA[i]) + farB[i])) >> 16);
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
    const double a = std::exp(-0.25 / (2 * sigma * sigma));
    const double b = std::exp(-2.25 / (2 * sigma * sigma));
    const double c = std::exp(-6.25 / (2 * sigma * sigma));
    const double sum = a + b + c;
    return {uint32_t(std::lround(a / sum * 32768)), uint32_t(std::lround(b / sum * 32768)),
            uint32_t(std::lround(c / sum * 32768))};
}

// Output sample pair of input x from (x - 1, x, x + 1), edge neighbours folded onto the pixel.
void DoubleRow(const uint16_t* in, uint16_t* out, int32_t inCount, int32_t c, const sDoubleWeights& w)
{
    for (int32_t x = 0; x < inCount; ++x) {
        const uint16_t* p = in + x * c;
        uint16_t* o = out + 2 * x * c;
        for (int32_t s = 0; s < c; ++s) {
            const uint32_t m = p[s];
            const uint32_t l = x > 0 ? p[s - c] : m;
            const uint32_t r = x + 1 < inCount ? p[c + s] : m;
            o[s] = uint16_t((w.w0 * m + w.w1 * l + w.w2 * r) >> 15);
            o[c + s] = uint16_t((w.w0 * m + w.w2 * l + w.w1 * r) >> 15);
        }
    }
}

void DoubleRows(const uint16_t* up, const uint16_t* mid, const uint16_t* down, uint16_t* outA, uint16_t* outB,
                size_t count, const sDoubleWeights& w)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t m = mid[i], u = up[i], d = down[i];
        outA[i] = uint16_t((w.w0 * m + w.w1 * u + w.w2 * d) >> 15);
        outB[i] = uint16_t((w.w0 * m + w.w2 * u + w.w1 * d) >> 15);
    }
}

std::unique_ptr<CGenImage> NewImage(int32_t width, int32_t height, int32_t channels)
{
    auto image = std::make_unique<CGenImage>(width, height, channels, kUnsigned16, CGenImage::kUninitialised, nullptr);
    if (!image->IsValid())
        throw std::length_error("UImageView: image of that size cannot be allocated");
    return image;
}

}  // namespace

CRGBView UImageView::FromGenImage(const CGenImage& image)
{
    if (image.GetElementType() != kUnsigned16 || image.fChannels != 3)
        throw std::logic_error(imageview::kTypeError);
    return CRGBView(image.fBuffer.pUS, image.fWidth, image.fHeight, image.fLineBytes / 2);
}

CImageView<float, 1> UImageView::FromVector(std::vector<float>& values, int32_t width, int32_t height)
{
    if (width < 0 || height < 0 || values.size() != size_t(width) * size_t(height))
        throw std::logic_error(imageview::kVectorSizeError);
    return CImageView<float, 1>(values.data(), width, height, width);
}

std::unique_ptr<CGenImage> UImageView::Downscale2x(const CGenImage& source, double sigma)
{
    RequireUnsigned16(source);
    const CGenImage* input = &source;
    std::unique_ptr<CGenImage> even;
    if (source.fWidth % 2 != 0 || source.fHeight % 2 != 0) {
        even = std::make_unique<CGenImage>(0, source.fWidth + source.fWidth % 2, 0, source.fHeight + source.fHeight % 2,
                                           source, nullptr, 1);
        RequireUnsigned16(*even);
        input = even.get();
    }
    const int32_t c = input->fChannels;
    const int32_t width = input->fWidth, height = input->fHeight;
    const sHalfWeights w = HalfWeights(sigma);
    std::unique_ptr<CGenImage> half = NewImage(width / 2, height, c);
    for (int32_t y = 0; y < height; ++y)
        HalveRow(Row16(*input, y), Row16(*half, y), width, c, w);
    even.reset();
    std::unique_ptr<CGenImage> result = NewImage(width / 2, height / 2, c);
    const size_t count = size_t(width / 2) * c;
    const int32_t outHeight = height / 2;
    for (int32_t y = 0; y < outHeight; ++y) {
        uint16_t* out = Row16(*result, y);
        if (height == 2) {
            const uint16_t* a = Row16(*half, 0);
            const uint16_t* b = Row16(*half, 1);
            for (size_t i = 0; i < count; ++i)
                out[i] = uint16_t((uint32_t(a[i]) + b[i]) >> 1);
            continue;
        }
        // At the first and last output rows the outer tap folds onto the edge row.
        const int32_t r0 = std::max(2 * y - 1, 0), r3 = std::min(2 * y + 2, height - 1);
        const int32_t n0 = y == 0 ? 0 : 2 * y, n1 = y == outHeight - 1 ? height - 1 : 2 * y + 1;
        if (y == 0)
            HalveRows(Row16(*half, 0), Row16(*half, 1), Row16(*half, 0), Row16(*half, 2), out, count, w);
        else if (y == outHeight - 1)
            HalveRows(Row16(*half, height - 1), Row16(*half, height - 2), Row16(*half, height - 1),
                      Row16(*half, height - 3), out, count, w);
        else
            HalveRows(Row16(*half, r0), Row16(*half, n0), Row16(*half, n1), Row16(*half, r3), out, count, w);
    }
    return result;
}

std::unique_ptr<CGenImage> UImageView::Upscale2x(const CGenImage& source, double sigma)
{
    RequireUnsigned16(source);
    const int32_t c = source.fChannels;
    const int32_t width = source.fWidth, height = source.fHeight;
    const sDoubleWeights w = DoubleWeights(sigma);
    std::unique_ptr<CGenImage> wide = NewImage(width * 2, height, c);
    for (int32_t y = 0; y < height; ++y)
        DoubleRow(Row16(source, y), Row16(*wide, y), width, c, w);
    std::unique_ptr<CGenImage> result = NewImage(width * 2, height * 2, c);
    const size_t count = size_t(width) * 2 * c;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* mid = Row16(*wide, y);
        const uint16_t* up = y > 0 ? Row16(*wide, y - 1) : mid;
        const uint16_t* down = y + 1 < height ? Row16(*wide, y + 1) : mid;
        DoubleRows(up, mid, down, Row16(*result, 2 * y), Row16(*result, 2 * y + 1), count, w);
    }
    return result;
}

COwnedImageView<uint16_t, 1> UImageView::UpscaleMax2x(const CImageView<uint16_t, 1>& source)
{
    COwnedImageView<uint16_t, 1> result(source.fWidth * 2, source.fHeight * 2);
    if (source.fWidth == 0 || source.fHeight == 0)
        return result;
    const int32_t lastX = source.fWidth - 1, lastY = source.fHeight - 1;
    for (int32_t y = 0; y < result.fHeight; ++y) {
        const uint16_t* a = source.Row(std::min(y / 2, lastY));
        const uint16_t* b = source.Row(std::min(y / 2 + 1, lastY));
        uint16_t* out = result.Row(y);
        for (int32_t x = 0; x < result.fWidth; ++x) {
            const int32_t x0 = std::min(x / 2, lastX), x1 = std::min(x / 2 + 1, lastX);
            out[x] = std::max(std::max(a[x0], a[x1]), std::max(b[x0], b[x1]));
        }
    }
    return result;
}
