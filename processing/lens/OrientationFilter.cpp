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

// One tile of the turned image. Along an output row the input pixel moves by a fixed step:
// 90 up a column of the input, 270 down a column, 180 back along a row.
template <uint32_t SPP>
void RotateTile(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t n, uint32_t x0,
                uint32_t x1, uint32_t y0, uint32_t y1)
{
    if (SPP != 0)
        n = SPP;
    const uint32_t w = in.fWidth, h = in.fHeight;
    const ptrdiff_t stride = ptrdiff_t(in.fSamplesPerRow);
    for (uint32_t y = y0; y < y1; ++y) {
        uint16_t* d = out.fData + size_t(y) * out.fSamplesPerRow + size_t(x0) * n;
        const uint16_t* s;
        ptrdiff_t step;
        if (rotation == 90) {
            s = in.fData + ptrdiff_t(h - 1 - x0) * stride + ptrdiff_t(y) * n;
            step = -stride;
        } else if (rotation == 270) {
            s = in.fData + ptrdiff_t(x0) * stride + ptrdiff_t(w - 1 - y) * n;
            step = stride;
        } else {
            s = in.fData + ptrdiff_t(h - 1 - y) * stride + ptrdiff_t(w - 1 - x0) * n;
            step = -ptrdiff_t(n);
        }
        for (uint32_t x = x0; x < x1; ++x, d += n, s += step)
            for (uint32_t c = 0; c < n; ++c)
                d[c] = s[c];
    }
}

template <uint32_t SPP>
void RotateTiles(const CBufferedImage& in, CBufferedImage& out, int32_t rotation, uint32_t spp)
{
    for (uint32_t tx = 0; tx < out.fWidth; tx += kTile)
        for (uint32_t ty = 0; ty < out.fHeight; ty += kTileRows)
            RotateTile<SPP>(in, out, rotation, spp, tx, std::min(out.fWidth, tx + kTile), ty,
                            std::min(out.fHeight, ty + kTileRows));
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
