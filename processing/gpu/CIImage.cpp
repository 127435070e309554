/*
 * Builds images as chains of shared recipe nodes and turns kernel texts into kernels that can be
 * applied to them. Each operation wraps the current node in a new one and works out its extent at
 * once, while pixels are computed only when drawOnData() or newRenderedImage() hands the recipe to
 * a Context. Coordinates have y pointing up, and bitmaps are stored bottom row first as
 * premultiplied floats. Kernels copy their CPU twins from a process-wide table when they are
 * created, so twins must be registered before the text is loaded.
 */
#include "processing/gpu/CIImage.h"

#include "core/foundation/DebugManager.h"
#include "processing/gpu/CIColorSpace.h"
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIFilter.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/MetalDevice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace cimg {

namespace {

// Origin and size are chosen so that the far edge, DBL_MAX / 4, is still finite and edge
// arithmetic on the infinite rectangle does not overflow.
constexpr double kInfiniteOrigin = -DBL_MAX / 4;
constexpr double kInfiniteSize = DBL_MAX / 2;
constexpr uint32_t kMaxBitmapSize = 65535;

// Maps the full 16-bit integer range to 0 to 1, so 65535 becomes 1.0; the value is not read as a
// half float.
float HalfToFloatUnit(uint16_t v)
{
    return static_cast<float>(v) / 65535.0f;
}

}  // namespace

// Rect.

Rect Rect::Infinite()
{
    return {kInfiniteOrigin, kInfiniteOrigin, kInfiniteSize, kInfiniteSize};
}

bool Rect::IsInfinite() const
{
    return width >= kInfiniteSize && height >= kInfiniteSize;
}

bool Rect::IsEmpty() const
{
    // The negated comparisons also count a NaN width or height as empty, which width <= 0 would
    // not.
    return !(width > 0) || !(height > 0) || std::isnan(x) || std::isnan(y);
}

bool Rect::IsFinite() const
{
    // The sums are tested too, since two finite numbers can still overflow to infinity at the far
    // edge.
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && !IsInfinite() &&
           std::isfinite(x + width) && std::isfinite(y + height);
}

Rect Rect::Intersect(const Rect& other) const
{
    if (IsInfinite())
        return other;
    if (other.IsInfinite())
        return *this;
    double x0 = std::max(x, other.x);
    double y0 = std::max(y, other.y);
    double x1 = std::min(MaxX(), other.MaxX());
    double y1 = std::min(MaxY(), other.MaxY());
    // Rectangles that merely touch have x1 equal to x0 and count as not overlapping.
    if (!(x1 > x0) || !(y1 > y0))
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::Integral() const
{
    if (IsInfinite() || IsEmpty())
        return *this;
    double x0 = std::floor(x);
    double y0 = std::floor(y);
    // Rounds the edges, not the size. With x 0.9 and width 1.2 the far edge is 2.1, giving 0 to 3;
    // rounding the width alone would give 2 and lose the last column.
    return {x0, y0, std::ceil(MaxX()) - x0, std::ceil(MaxY()) - y0};
}

// AffineTransform.

AffineTransform AffineTransform::Translation(double dx, double dy)
{
    return {1, 0, 0, 1, dx, dy};
}

AffineTransform AffineTransform::Rotation(double radians)
{
    double c = std::cos(radians);
    double s = std::sin(radians);
    // With y up, positive angles turn counterclockwise: at 90 degrees (1, 0) goes to (0, 1).
    return {c, s, -s, c, 0, 0};
}

AffineTransform AffineTransform::Scale(double sx, double sy)
{
    return {sx, 0, 0, sy, 0, 0};
}

// Applies this transform first and n second. Translation(1, 0).Then(Scale(2, 2)) moves the origin
// to x = 2, while the reverse order moves it to x = 1.
AffineTransform AffineTransform::Then(const AffineTransform& n) const
{
    return {a * n.a + b * n.c,          a * n.b + b * n.d,          c * n.a + d * n.c,
            c * n.b + d * n.d,          tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

AffineTransform AffineTransform::Inverted() const
{
    double det = a * d - b * c;
    // A transform that flattens the plane has no inverse; the all-zero result sends every point to
    // the origin instead of dividing by zero.
    if (det == 0 || !std::isfinite(det))
        return {0, 0, 0, 0, 0, 0};
    double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    // The offset must be undone before the linear part, so it passes through the inverse matrix.
    // For scale 2 with tx 4 the inverse is 0.5 with tx -2: 3 goes to 10 and back to 3.
    return {ia, ib, ic, id, -(tx * ia + ty * ic), -(tx * ib + ty * id)};
}

void AffineTransform::Apply(double px, double py, double& outX, double& outY) const
{
    outX = a * px + c * py + tx;
    outY = b * px + d * py + ty;
}

Rect AffineTransform::ApplyToRect(const Rect& r) const
{
    // Kept as it is, because scaling by 0.5, for instance, would shrink the sides below
    // kInfiniteSize and the rectangle would no longer count as infinite.
    if (r.IsInfinite())
        return r;
    if (r.IsEmpty())
        return {};
    double xs[4], ys[4];
    Apply(r.x, r.y, xs[0], ys[0]);
    Apply(r.MaxX(), r.y, xs[1], ys[1]);
    Apply(r.x, r.MaxY(), xs[2], ys[2]);
    Apply(r.MaxX(), r.MaxY(), xs[3], ys[3]);
    // The result is the upright box around the four moved corners. A unit square turned by 45
    // degrees gets a box about 1.41 wide, so chained rotations can enlarge the extent beyond the
    // picture.
    double x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    double y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    return {x0, y0, x1 - x0, y1 - y0};
}

size_t BytesPerPixel(ePixelFormat format)
{
    switch (format) {
    case ePixelFormat::kRGBAf: return 16;
    case ePixelFormat::kRGBA16: return 8;
    case ePixelFormat::kRGBA8: return 4;
    }
    return 16;
}

// Image.

Image::Image() : node_(std::make_shared<sNode>()) {}

Image Image::FromBitmap(const void* data, size_t rowBytes, uint32_t width, uint32_t height, ePixelFormat format,
                        const ColorSpace* colorSpace)
{
    size_t bpp = BytesPerPixel(format);
    // Rows may be longer than the pixels need, and the padding is skipped. The size limit also
    // bounds the allocation below.
    if (!data || width == 0 || height == 0 || width > kMaxBitmapSize || height > kMaxBitmapSize ||
        rowBytes < size_t{width} * bpp) {
        DebugLog("Error! cimg::Image::FromBitmap() refused %u x %u with %zu bytes a row", width, height, rowBytes);
        return Image();
    }
    auto pixels = std::make_shared<std::vector<float>>(size_t{width} * height * 4);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t row = 0; row < height; ++row) {
        // Row 0 of the bitmap is the top: y = height - 1.
        float* out = pixels->data() + size_t{height - 1 - row} * width * 4;
        const uint8_t* in = bytes + size_t{row} * rowBytes;
        for (size_t i = 0; i < size_t{width} * 4; ++i) {
            switch (format) {
            case ePixelFormat::kRGBAf: memcpy(&out[i], in + i * 4, 4); break;
            case ePixelFormat::kRGBA16: {
                uint16_t v;
                // Copied bytewise because caller memory need not be aligned for 16-bit values.
                memcpy(&v, in + i * 2, 2);
                out[i] = HalfToFloatUnit(v);
                break;
            }
            case ePixelFormat::kRGBA8: out[i] = static_cast<float>(in[i]) / 255.0f; break;
            }
        }
    }
    // The conversion must see straight colour, so alpha is divided out before it and multiplied
    // back after it: 0.25 at alpha 0.5 is converted as 0.5, then halved. Opaque pixels skip both
    // steps. Pixels with alpha 0 are not divided, and the second pass sets their colour to 0.
    if (colorSpace && !colorSpace->isWorkingSpace()) {
        std::vector<float>& px = *pixels;
        size_t count = size_t{width} * height;
        for (size_t i = 0; i < count; ++i) {
            float alpha = px[i * 4 + 3];
            if (alpha > 0 && alpha != 1)
                for (int k = 0; k < 3; ++k)
                    px[i * 4 + k] /= alpha;
        }
        colorSpace->ToWorking(px.data(), count);
        for (size_t i = 0; i < count; ++i) {
            float alpha = px[i * 4 + 3];
            if (alpha != 1)
                for (int k = 0; k < 3; ++k)
                    px[i * 4 + k] = alpha > 0 ? px[i * 4 + k] * alpha : 0.0f;
        }
    }
    auto node = std::make_shared<sNode>();
    node->kind = sNode::kBitmap;
    node->extent = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    node->pixels = std::move(pixels);
    node->width = width;
    node->height = height;
    return Image(std::move(node));
}

Image Image::Constant(const Vec4& color)
{
    auto node = std::make_shared<sNode>();
    node->kind = sNode::kConstant;
    // A constant has no edges, so it must be cropped before newRenderedImage() will accept it.
    node->extent = Rect::Infinite();
    node->color = color;
    return Image(std::move(node));
}

Rect Image::extent() const
{
    return node_->extent;
}

bool Image::isEmpty() const
{
    return node_->kind == sNode::kEmpty || node_->extent.IsEmpty();
}

Image Image::imageByApplyingTransform(const AffineTransform& transform) const
{
    if (isEmpty())
        return Image();
    auto node = std::make_shared<sNode>();
    node->kind = sNode::kResample;
    node->input = node_;
    // The inverse is stored because resampling starts from an output pixel and looks up where it
    // came from in the input.
    node->inverse = transform.Inverted();
    node->filter = eFilterMode::kLinear;
    node->extent = transform.ApplyToRect(extent());
    // The infinite extent is allowed through, but an extent that overflowed or collapsed to
    // nothing gives the empty image.
    if (node->extent.IsEmpty() || (!node->extent.IsInfinite() && !node->extent.IsFinite()))
        return Image();
    return Image(std::move(node));
}

Image Image::imageByCroppingToRect(const Rect& rect) const
{
    if (rect.IsInfinite())
        return *this;
    // Cropping can only shrink an image, except that an infinite one takes on the rectangle
    // itself. The cut keeps fractional edges; rounding is left to the callers that need whole
    // pixels.
    Rect cut = extent().Intersect(rect);
    if (isEmpty() || cut.IsEmpty() || !cut.IsFinite())
        return Image();
    auto node = std::make_shared<sNode>();
    node->kind = sNode::kResample;
    node->input = node_;
    node->identity = true;
    node->crop = true;
    node->cropRect = cut;
    node->extent = cut;
    return Image(std::move(node));
}

Image Image::imageByClampingToExtent() const
{
    Rect e = extent();
    if (isEmpty() || e.IsInfinite())
        return *this;
    auto node = std::make_shared<sNode>();
    node->kind = sNode::kResample;
    node->input = node_;
    node->identity = true;
    node->clamp = true;
    // The clamping area is rounded out to whole pixels, while the new extent becomes infinite. A
    // result meant for newRenderedImage() therefore needs a crop afterwards.
    node->clampRect = e.Integral();
    node->extent = Rect::Infinite();
    return Image(std::move(node));
}

Image Image::imageByApplyingFilterChain(const std::vector<std::shared_ptr<Filter>>& filters) const
{
    Image current = *this;
    for (const auto& filter : filters) {
        if (!filter || !filter->isEnabled())
            continue;
        // This writes to the filter object itself, which keeps the input recipe until the next
        // call. The same filter must not run in two chains at once, since its value map has no
        // lock.
        filter->setValue("inputImage", current);
        current = filter->outputImage();
    }
    return current;
}

Image Image::imageByApplyingFilterChain(const std::vector<std::shared_ptr<Filter>>& filters, int32_t) const
{
    // The integer has no effect on the result.
    return imageByApplyingFilterChain(filters);
}

Image Image::imageByRotating(float degrees, bool alignCorner) const
{
    Rect e = extent();
    double cx = e.x + e.width / 2;
    double cy = e.y + e.height / 2;
    AffineTransform r = AffineTransform::Rotation(static_cast<double>(degrees) * M_PI / 180.0);
    // Without alignCorner the centre moves to the origin, turns and moves back, so the image spins
    // in place: 100 x 50 turned by 90 degrees covers about x 25 to 75 and y -25 to 75. With
    // alignCorner the offsets used here drop out, because the box is shifted to the origin below
    // and the same turn ends as 50 x 100 at (0, 0).
    AffineTransform t = alignCorner ? AffineTransform::Translation(cx, cy) : AffineTransform::Translation(-cx, -cy);
    Image rotated = imageByApplyingTransform(t.Then(r).Then(AffineTransform::Translation(cx, cy)));
    if (!alignCorner || rotated.isEmpty())
        return rotated;
    Rect re = rotated.extent();
    return rotated.imageByApplyingTransform(AffineTransform::Translation(-re.x, -re.y));
}

Image Image::imageByMirroring() const
{
    Rect e = extent();
    double m = e.x + e.width / 2;
    // Each x becomes 2m - x. For an image from 10 to 14, m is 12, so 10 and 14 change places and
    // the extent stays the same.
    return imageByApplyingTransform({-1, 0, 0, 1, 2 * m, 0});
}

Image Image::imageByRotating(double degrees, const Rect& relativeCrop) const
{
    Image image = *this;
    // A full crop without rotation returns the image where it stands; other non-empty results are
    // moved to the origin at the end.
    if (degrees != 0)
        image = imageByRotating(static_cast<float>(degrees), false);
    else if (relativeCrop == Rect{0, 0, 1, 1})
        return *this;
    Rect e = image.extent();
    // The fractions refer to the box after rotation, with y measured from its bottom. For a width
    // of 101, x 0.25 and width 0.5 give 25.25 to 75.75, rounded out to 25 to 76. The crop then
    // limits this to the image.
    Rect cut = Rect{e.x + e.width * relativeCrop.x, e.y + e.height * relativeCrop.y, e.width * relativeCrop.width,
                    e.height * relativeCrop.height}
                   .Integral();
    Image cropped = image.imageByCroppingToRect(cut);
    if (cropped.isEmpty())
        return cropped;
    Rect ce = cropped.extent();
    return cropped.imageByApplyingTransform(AffineTransform::Translation(-ce.x, -ce.y));
}

bool Image::drawOnData(void* data, int32_t rowBytes, const Rect& fromRect) const
{
    if (!data || rowBytes <= 0)
        return false;
    // Truncating here keeps the Context, which rounds sizes up, from writing past the caller's
    // area: a width of 10.7 fills 10 columns, not 11. A side below 1 becomes 0 and the render
    // fails.
    Rect r{fromRect.x, fromRect.y, std::trunc(fromRect.width), std::trunc(fromRect.height)};
    Context context;
    if (!context.render(*this, r, data, static_cast<size_t>(rowBytes), ePixelFormat::kRGBA8, &ColorSpace::SRGB()))
        return false;
    // RGBA to ARGB, row by row.
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t row = 0; row < static_cast<size_t>(r.height); ++row) {
        uint8_t* p = bytes + row * static_cast<size_t>(rowBytes);
        for (size_t i = 0; i < static_cast<size_t>(r.width); ++i, p += 4) {
            // Alpha is saved first, and the colours shift from the back so that none is
            // overwritten before it is copied: 1 2 3 4 becomes 4 1 2 3.
            uint8_t a = p[3];
            p[3] = p[2];
            p[2] = p[1];
            p[1] = p[0];
            p[0] = a;
        }
    }
    return true;
}

std::unique_ptr<sRenderedImage> Image::newRenderedImage(const ColorSpace& colorSpace) const
{
    Rect e = extent();
    if (isEmpty() || !e.IsFinite())
        return nullptr;
    // Moving to the origin before rounding avoids an extra column or row. An extent from 0.5 to
    // 10.5 becomes 0 to 10, ten pixels, where rounding it in place would give eleven.
    Image moved = (e.x != 0 || e.y != 0) ? imageByApplyingTransform(AffineTransform::Translation(-e.x, -e.y)) : *this;
    Rect r = moved.extent().Integral();
    // Checked before the casts and the allocation, which would otherwise take sizes that do not
    // fit.
    if (r.width > kMaxBitmapSize || r.height > kMaxBitmapSize) {
        DebugLog("Error! cimg::Image::newRenderedImage() refused %g x %g", r.width, r.height);
        return nullptr;
    }
    auto image = std::make_unique<sRenderedImage>();
    image->width = static_cast<uint32_t>(r.width);
    image->height = static_cast<uint32_t>(r.height);
    image->rgba.resize(size_t{image->width} * image->height * 4);
    Context context;
    if (!context.render(moved, r, image->rgba.data(), size_t{image->width} * 16, ePixelFormat::kRGBAf, &colorSpace))
        return nullptr;
    return image;
}

// Sampler and kernels.

Sampler::Sampler(const Image& image, eFilterMode filter, eWrapMode wrap)
    : image_(wrap == eWrapMode::kClamp ? image.imageByClampingToExtent() : image), filter_(filter)
{
}

// A missing argument list, an index past its end or an argument of another type all read as zero,
// so a twin that asks for the wrong type gets 0 without any notice. The two methods below work
// alike.
float KernelEnv::floatArg(size_t i) const
{
    const float* v = args && i < args->size() ? std::get_if<float>(&(*args)[i]) : nullptr;
    return v ? *v : 0.0f;
}

Vec2 KernelEnv::vec2Arg(size_t i) const
{
    const Vec2* v = args && i < args->size() ? std::get_if<Vec2>(&(*args)[i]) : nullptr;
    return v ? *v : Vec2{};
}

Vec4 KernelEnv::vec4Arg(size_t i) const
{
    const Vec4* v = args && i < args->size() ? std::get_if<Vec4>(&(*args)[i]) : nullptr;
    return v ? *v : Vec4{0, 0, 0, 0};
}

namespace {

struct sTwins {
    std::mutex mutex;
    std::map<std::string, KernelTwin> twins;
    std::map<std::string, KernelRowTwin> rowTwins;
    // Keyed by the complete text, so loading the same text again finds the same number and library
    // name.
    std::map<std::string, int> sourceIds;
};

sTwins& Twins()
{
    static sTwins* twins = new sTwins;  // kept until exit with the kernels that use it
    return *twins;
}

}  // namespace

// Source placed before each kernel text. lg_rect holds the output tile's origin in xy and its size
// in zw; LG_PIXEL ends work items beyond that size, and LG_DEST_COORD gives pixel centres. In a
// sampler's info, xy is subtracted as the input tile's origin and a z of 0 selects nearest
// reading.
const std::string& Kernel::kernelPrelude()
{
    // Linear reading subtracts 0.5 because texel centres lie at halves: with origin 0, position
    // 3.5 returns texel 3 alone and 4.0 the average of texels 3 and 4. Contraction is off so that
    // products and sums are rounded separately instead of being fused.
    static const std::string prelude = R"CL(
#pragma OPENCL FP_CONTRACT OFF
#define LG_KERNEL_ARGS __write_only image2d_t lg_out, int4 lg_rect
#define LG_SAMPLER(name) __read_only image2d_t name, float4 name##_info
#define LG_PIXEL int2 lg_g = (int2)((int)get_global_id(0), (int)get_global_id(1)); \
    if (lg_g.x >= lg_rect.z || lg_g.y >= lg_rect.w) return;
#define LG_DEST_COORD ((float2)((float)(lg_rect.x + lg_g.x) + 0.5f, (float)(lg_rect.y + lg_g.y) + 0.5f))
#define LG_WRITE(v) write_imagef(lg_out, lg_g, (v))
#define LG_SAMPLE(name, pos) lg_sample(name, name##_info, (pos))
__constant sampler_t lg_texel = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;
inline float4 lg_fetch(read_only image2d_t img, int x, int y) { return read_imagef(img, lg_texel, (int2)(x, y)); }
inline float4 lg_sample(read_only image2d_t img, float4 info, float2 p)
{
    if (info.z == 0.0f)
        return lg_fetch(img, (int)floor(p.x) - (int)info.x, (int)floor(p.y) - (int)info.y);
    float u = (p.x - 0.5f) - info.x;
    float v = (p.y - 0.5f) - info.y;
    float i0 = floor(u);
    float j0 = floor(v);
    float fx = u - i0;
    float fy = v - j0;
    int i = (int)i0;
    int j = (int)j0;
    float gx = 1.0f - fx;
    float gy = 1.0f - fy;
    float4 a = lg_fetch(img, i, j);
    float4 b = lg_fetch(img, i + 1, j);
    float4 c = lg_fetch(img, i, j + 1);
    float4 d = lg_fetch(img, i + 1, j + 1);
    return (a * gx + b * fx) * gy + (c * gx + d * fx) * fy;
}
)CL";
    return prelude;
}

// Replaces an earlier twin of the same name. Kernels that already exist keep the twin they copied.
void Kernel::registerTwin(const std::string& name, KernelTwin twin)
{
    sTwins& twins = Twins();
    std::lock_guard<std::mutex> lock(twins.mutex);
    twins.twins[name] = std::move(twin);
}

void Kernel::registerRowTwin(const std::string& name, KernelRowTwin twin)
{
    sTwins& twins = Twins();
    std::lock_guard<std::mutex> lock(twins.mutex);
    twins.rowTwins[name] = std::move(twin);
}

std::vector<std::shared_ptr<Kernel>> Kernel::kernelsWithString(const std::string& text)
{
    std::vector<std::shared_ptr<Kernel>> kernels;
    std::vector<std::string> names = MetalKernelNames(text);
    if (names.empty())
        return kernels;
    std::string sourceName;
    {
        sTwins& twins = Twins();
        std::lock_guard<std::mutex> lock(twins.mutex);
        // The number is the map's size before insertion, so the first text becomes "cimg-0" and
        // the next new one "cimg-1". For a known text nothing is inserted and the old number is
        // used.
        auto [it, added] = twins.sourceIds.emplace(text, static_cast<int>(twins.sourceIds.size()));
        sourceName = "cimg-" + std::to_string(it->second);
        for (const std::string& name : names) {
            auto kernel = std::make_shared<Kernel>();
            kernel->name_ = name;
            kernel->sourceName_ = sourceName;
            auto twin = twins.twins.find(name);
            if (twin != twins.twins.end())
                kernel->twin_ = twin->second;
            auto rowTwin = twins.rowTwins.find(name);
            if (rowTwin != twins.rowTwins.end())
                kernel->rowTwin_ = rowTwin->second;
            kernels.push_back(std::move(kernel));
        }
        // The library for this text has its name already; only the new Kernel objects are needed.
        if (!added)
            return kernels;
    }
    // The prelude has to come first, since the text uses its macros.
    MetalDevice::registerLibrarySource(sourceName, kernelPrelude() + text);
    return kernels;
}

std::shared_ptr<Kernel> Kernel::make(const std::string& name, const std::string& text, KernelTwin twin)
{
    for (auto& kernel : kernelsWithString(text)) {
        if (kernel->name_ == name) {
            // Only this kernel object gets the given twin; the shared table is unchanged. The row
            // twin is cleared so that one registered under the same name cannot stand in for the
            // twin passed here.
            kernel->twin_ = std::move(twin);
            kernel->rowTwin_ = nullptr;
            return kernel;
        }
    }
    DebugLog("Error! cimg::Kernel::make() the text defines no kernel %s", name.c_str());
    return nullptr;
}

Image Kernel::apply(const Rect& extent, RoiCallback roi, const std::vector<Argument>& args) const
{
    if (extent.IsEmpty() || (!extent.IsInfinite() && !extent.IsFinite()))
        return Image();
    auto node = std::make_shared<sNode>();
    node->kind = sNode::kKernel;
    node->extent = extent;
    // The node holds its own copy, so the recipe remains valid after the caller's kernel is gone.
    auto self = std::make_shared<Kernel>(*this);
    node->kernel = std::move(self);
    node->args = args;
    // Without a callback each input is asked for exactly the output area. That suits kernels that
    // read only the pixel they write; one that reads neighbours must supply a callback that widens
    // the rectangle.
    node->roi = roi ? std::move(roi) : [](int, const Rect& r) { return r; };
    return Image(std::move(node));
}

Image Kernel::apply(const Rect& extent, std::shared_ptr<const KernelDefinition> definition,
                    const std::vector<Argument>& args) const
{
    if (!definition)
        return apply(extent, RoiCallback(), args);
    // The definition and arguments are captured by value because the callback lives in the node
    // and is called long after this function returns.
    return apply(
        extent, [definition, args](int index, const Rect& r) { return definition->regionOf(index, r, args); },
        args);
}

}  // namespace cimg
