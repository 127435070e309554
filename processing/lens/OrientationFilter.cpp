#include "processing/lens/OrientationFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

int32_t Rotation(int32_t angle)
{
    switch (angle % 360) {
    case 90:
    case -270:
        return 90;
    case 180:
    case -180:
        return 180;
    case 270:
    case -90:
        return 270;
    default:
        return 0;
    }
}

// Tiles of 32 x 32 pixels keep both the rows read and the rows written in the cache (and
// their pages in the TLB): a quarter turn reads the input down its columns. The tiles go
// down a column of tiles first, so that a quarter turn reads the same input rows from one
// tile to the next. Wider or flatter tiles, and rows of tiles first, measured slower.
constexpr uint32_t kTile = 32;
constexpr uint32_t kTileRows = 32;

// One pixel of three samples as one eight-byte move: the two bytes past the pixel belong to
// the next pixel of the same row, which a later move writes again. The last pixel of a tile
// row is always moved exactly, so nothing is written past a row, and a read goes past its
// pixel only where another pixel of the image follows.
inline void MoveWide(uint16_t* d, const uint16_t* s)
{
    uint64_t v;
    std::memcpy(&v, s, sizeof v);
    std::memcpy(d, &v, sizeof v);
}

// Where output pixel (x, y) of a quarter turn reads the input: 90 up a column of the input,
// 270 down a column.
inline const uint16_t* QuarterSource(const CBufferedImage& in, int32_t rotation, uint32_t n, uint32_t x, uint32_t y)
{
    if (rotation == 90)
        return in.fData + size_t(in.fHeight - 1 - x) * in.fSamplesPerRow + size_t(y) * n;
    return in.fData + size_t(x) * in.fSamplesPerRow + size_t(in.fWidth - 1 - y) * n;
}

// One tile of a quarter turn. Along an output row the input pixel moves by a fixed step.
template <uint32_t SPP>
void RotateTile(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t n, uint32_t x0,
                uint32_t x1, uint32_t y0, uint32_t y1)
{
    if (SPP != 0)
        n = SPP;
    const ptrdiff_t stride = ptrdiff_t(in.fSamplesPerRow);
    const ptrdiff_t step = rotation == 90 ? -stride : stride;
    for (uint32_t y = y0; y < y1; ++y) {
        uint16_t* d = out.fData + size_t(y) * out.fSamplesPerRow + size_t(x0) * n;
        const uint16_t* s = QuarterSource(in, rotation, n, x0, y);
        uint32_t x = x0;
        // The turn by 90 reads the last input column at the last output row, where an
        // eight-byte read would pass the end of the image.
        if (SPP == 3 && (rotation == 270 || y + 1 < in.fWidth))
            for (; x + 1 < x1; ++x, d += 3, s += step)
                MoveWide(d, s);
        for (; x < x1; ++x, d += n, s += step)
            for (uint32_t c = 0; c < n; ++c)
                d[c] = s[c];
    }
}

// The memory of the next tile is asked for while this one is turned: its output rows lie a
// row of the image apart and its input rows too, and no hardware prefetcher follows such
// steps, so without this every tile waits for its lines.
void PrefetchTile(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t n, uint32_t x0,
                  uint32_t x1, uint32_t y0, uint32_t y1)
{
    const size_t rowBytes = size_t(x1 - x0) * n * sizeof(uint16_t);
    for (uint32_t y = y0; y < y1; ++y) {
        const char* d = reinterpret_cast<const char*>(out.fData + size_t(y) * out.fSamplesPerRow + size_t(x0) * n);
        for (size_t b = 0; b < rowBytes + 63; b += 64)
            __builtin_prefetch(d + b, 1, 3);
    }
    // The input span of one output column range: columns y0 .. y1 - 1 (90) or the mirrored
    // ones (270) of each input row the tile reads.
    const size_t spanBytes = size_t(y1 - y0) * n * sizeof(uint16_t);
    const uint32_t firstColumn = rotation == 90 ? y0 : in.fWidth - y1;
    for (uint32_t x = x0; x < x1; ++x) {
        const uint32_t row = rotation == 90 ? in.fHeight - 1 - x : x;
        const char* s =
            reinterpret_cast<const char*>(in.fData + size_t(row) * in.fSamplesPerRow + size_t(firstColumn) * n);
        for (size_t b = 0; b < spanBytes + 63; b += 64)
            __builtin_prefetch(s + b, 0, 3);
    }
}

// The half turn: output row y is input row H - 1 - y read backwards, both walked in order.
template <uint32_t SPP>
void RotateHalf(const CBufferedImage& in, CBufferedImage& out, uint32_t n)
{
    if (SPP != 0)
        n = SPP;
    const uint32_t w = in.fWidth, h = in.fHeight;
    for (uint32_t y = 0; y < h; ++y) {
        uint16_t* d = out.fData + size_t(y) * out.fSamplesPerRow;
        const uint16_t* s = in.fData + size_t(h - 1 - y) * in.fSamplesPerRow + size_t(w - 1) * n;
        uint32_t x = 0;
        // The first output pixel reads the last pixel of its input row exactly, and so does
        // the last one (written exactly, so that nothing lands past the row).
        if (SPP == 3 && w > 2) {
            for (uint32_t c = 0; c < 3; ++c)
                d[c] = s[c];
            for (x = 1, d += 3, s -= 3; x + 1 < w; ++x, d += 3, s -= 3)
                MoveWide(d, s);
        }
        for (; x < w; ++x, d += n, s -= n)
            for (uint32_t c = 0; c < n; ++c)
                d[c] = s[c];
    }
}

template <uint32_t SPP>
void RotateTiles(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t spp)
{
    if (rotation == 180) {
        RotateHalf<SPP>(in, out, spp);
        return;
    }
    for (uint32_t tx = 0; tx < out.fWidth; tx += kTile) {
        const uint32_t x1 = std::min(out.fWidth, tx + kTile);
        for (uint32_t ty = 0; ty < out.fHeight; ty += kTileRows) {
            const uint32_t y1 = std::min(out.fHeight, ty + kTileRows);
            if (y1 < out.fHeight)
                PrefetchTile(in, out, rotation, spp, tx, x1, y1, std::min(out.fHeight, y1 + kTileRows));
            RotateTile<SPP>(in, out, rotation, spp, tx, x1, ty, y1);
        }
    }
}

}  // namespace

COrientationFilter::COrientationFilter(int32_t angle, int32_t outputWidth, int32_t outputHeight,
                                       CTaskQueues* progress)
    : CImageFilter("Orientation", 0.1, progress),
      rotation_(Rotation(angle)),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight)
{
}

COrientationFilter::~COrientationFilter() = default;

void COrientationFilter::Rotate(const CBufferedImage& source, CBufferedImage& destination, int32_t rotation)
{
    switch (source.fSamplesPerPixel) {
    case 1:
        RotateTiles<1>(source, destination, rotation, 1);
        break;
    case 3:
        RotateTiles<3>(source, destination, rotation, 3);
        break;
    default:
        RotateTiles<0>(source, destination, rotation, source.fSamplesPerPixel);
        break;
    }
}

std::shared_ptr<CBufferedImage> COrientationFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                                 CBufferedImage* output)
{
    (void)rect;
    if (source == nullptr || rotation_ == 0)
        return source;
    if (source->fData == nullptr)
        return nullptr;
    const bool quarter = rotation_ != 180;
    const uint32_t width = quarter ? source->fHeight : source->fWidth;
    const uint32_t height = quarter ? source->fWidth : source->fHeight;
    std::shared_ptr<CBufferedImage> result;
    if (output != nullptr && output->fData != nullptr && output->fWidth == width && output->fHeight == height &&
        output->fSamplesPerPixel == source->fSamplesPerPixel)
        result = std::shared_ptr<CBufferedImage>(output, [](CBufferedImage*) {});
    else
        result = CBufferedImage::New(width, height, source->fSamplesPerPixel);
    if (result == nullptr || result->fData == nullptr) {
        DebugLog("Error! COrientationFilter::FilterResult() no %u x %u image for the turn", width, height);
        return nullptr;
    }
    Rotate(*source, *result, rotation_);
    return result;
}

CXRect COrientationFilter::GetSourceRect(const CXRect& r)
{
    const int32_t ow = outputWidth_, oh = outputHeight_;
    switch (rotation_) {
    case 90:
        return CXRect(r.top, ow - r.right, r.bottom, ow - r.left);
    case 180:
        return CXRect(ow - r.right, oh - r.bottom, ow - r.left, oh - r.top);
    case 270:
        return CXRect(oh - r.bottom, r.left, oh - r.top, r.right);
    default:
        return r;
    }
}

CMirrorFilter::CMirrorFilter(int32_t fullWidth, CTaskQueues* progress)
    : CImageFilter("mirror", 0.05, progress), fullWidth_(fullWidth)
{
}

CMirrorFilter::~CMirrorFilter() = default;

bool CMirrorFilter::FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context)
{
    (void)context;
    if (image.fData == nullptr)
        return false;
    const uint32_t n = image.fSamplesPerPixel;
    const uint32_t width = uint32_t(std::clamp<int64_t>(int64_t(rect.right) - rect.left, 0, image.fWidth));
    const uint32_t rows = uint32_t(std::clamp<int64_t>(int64_t(rect.bottom) - rect.top, 0, image.fHeight));
    std::vector<uint16_t> line(size_t(width) * n);
    for (uint32_t y = 0; y < rows; ++y) {
        uint16_t* row = image.fData + size_t(y) * image.fSamplesPerRow;
        std::memcpy(line.data(), row, line.size() * sizeof(uint16_t));
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(row + size_t(x) * n, line.data() + size_t(width - 1 - x) * n, n * sizeof(uint16_t));
    }
    return true;
}

CXRect CMirrorFilter::GetSourceRect(const CXRect& r)
{
    return CXRect(fullWidth_ - r.right, r.top, fullWidth_ - r.left, r.bottom);
}

void RegisterGeometryStages()
{
    RegisterStageConstructor("COrientationFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<COrientationFilter>(int32_t(args.GetNumber("orientation", 0)),
                                                    int32_t(args.GetNumber("width", 0)),
                                                    int32_t(args.GetNumber("height", 0)));
    });
    RegisterStageConstructor("CMirrorFilter", [](const CStageArgs& args) -> std::shared_ptr<CImageFilter> {
        return std::make_shared<CMirrorFilter>(int32_t(args.GetNumber("width", 0)));
    });
}
